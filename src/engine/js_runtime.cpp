#include "engine/js_runtime.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <mutex>

#include "base/process.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr qsizetype REMEMBERED_RUNTIME_ENGINES = 8;

#ifdef _WIN32
const QString RUNTIME_EXE_SUFFIX = QStringLiteral(".exe");
#else
const QString RUNTIME_EXE_SUFFIX;
#endif

std::mutex runtime_cache_mutex;
QHash<QString, QString> runtime_cache;  // resolved engine path -> "<name>:<path>" or empty
QHash<QString, bool> support_cache;     // engine path + modification time -> knows the option

QString resolved_engine_path(const QString& engine_path) {
  const QFileInfo info(engine_path);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString find_runtime(const QString& engine_path) {
  const QDir folder = QFileInfo(resolved_engine_path(engine_path)).dir();
  for (const QString& name : {QStringLiteral("deno"), QStringLiteral("node")}) {
    const QString beside = folder.filePath(name + RUNTIME_EXE_SUFFIX);
    if (QFileInfo(beside).isFile()) return name + QLatin1Char(':') + QDir::toNativeSeparators(beside);
  }
  for (const QString& name : {QStringLiteral("deno"), QStringLiteral("node")}) {
    const QString found = find_on_search_path(name);
    if (!found.isEmpty()) return name + QLatin1Char(':') + QDir::toNativeSeparators(found);
  }
  return QString();
}

}  // namespace

QString locate_javascript_runtime(const QString& engine_path) {
  const QString key = resolved_engine_path(engine_path);
  {
    std::lock_guard guard(runtime_cache_mutex);
    const auto it = runtime_cache.constFind(key);
    if (it != runtime_cache.constEnd()) return it.value();
  }
  const QString runtime = find_runtime(engine_path);
  std::lock_guard guard(runtime_cache_mutex);
  if (runtime_cache.size() >= REMEMBERED_RUNTIME_ENGINES) runtime_cache.clear();
  runtime_cache.insert(key, runtime);
  return runtime;
}

bool engine_supports_js_runtimes(const QString& engine_path) {
  const QFileInfo info(engine_path);
  if (!info.isFile()) return false;
  // A replaced engine (update or rollback) has a new modification time and is asked again.
  const QString key =
      resolved_engine_path(engine_path) + QLatin1Char('\n') + QString::number(info.lastModified().toMSecsSinceEpoch());
  {
    std::lock_guard guard(runtime_cache_mutex);
    const auto it = support_cache.constFind(key);
    if (it != support_cache.constEnd()) return it.value();
  }
  bool supported = false;
  try {
    ProcessSpec spec;
    spec.program = engine_path;
    spec.arguments = {QStringLiteral("--help")};
    // An engine that cannot answer is remembered as not knowing the option,
    // so a broken executable is not asked again for every job.
    const ProcessOutcome outcome = run_to_completion(SystemProcessRunner::instance(), spec, 10s);
    supported = !outcome.timed_out && outcome.exit_code == 0 &&
                outcome.lines.join(QLatin1Char('\n')).contains(QLatin1String("--js-runtimes"));
  } catch (const ProcessStartError&) {
    return false;
  }
  std::lock_guard guard(runtime_cache_mutex);
  if (support_cache.size() >= REMEMBERED_RUNTIME_ENGINES) support_cache.clear();
  support_cache.insert(key, supported);
  return supported;
}

QStringList javascript_runtime_arguments(const QString& engine_path) {
  const QString runtime = locate_javascript_runtime(engine_path);
  if (runtime.isEmpty()) return {};
  // Builds older than the option reject every command line that carries it.
  if (!engine_supports_js_runtimes(engine_path)) return {};
  return {QStringLiteral("--js-runtimes"), runtime};
}

}  // namespace velmora
