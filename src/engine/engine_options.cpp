#include "engine/engine_options.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <mutex>

#include "base/process.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr qsizetype REMEMBERED_ENGINES = 8;

// Per engine (path and modification time): every option it was asked about
// and whether it knows it.
std::mutex cache_mutex;
QHash<QString, QHash<QString, bool>> known_options;

QString engine_key(const QString& engine_path) {
  const QFileInfo info(engine_path);
  const QString canonical = info.canonicalFilePath();
  const QString path = canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
  return path + QLatin1Char('\n') + QString::number(info.lastModified().toMSecsSinceEpoch());
}

// What the cache says about `names`: the first refused option, or whether
// every one of them is known.
struct CacheAnswer {
  std::optional<QString> refused;
  bool complete = true;
};

CacheAnswer cached_answer(const QHash<QString, bool>& cache, const QStringList& names) {
  CacheAnswer answer;
  for (const QString& name : names) {
    const auto it = cache.constFind(name);
    if (it == cache.constEnd()) {
      answer.complete = false;
    } else if (!it.value()) {
      answer.refused = name;
      return answer;
    }
  }
  return answer;
}

}  // namespace

QStringList engine_option_names(const QStringList& arguments) {
  static const QRegularExpression option(QStringLiteral("^--[A-Za-z0-9][A-Za-z0-9-]*$"));
  QStringList names;
  for (const QString& argument : arguments) {
    if (option.match(argument).hasMatch()) names << argument;
  }
  return names;
}

std::optional<QString> refused_engine_option(const QString& output) {
  // The engine's option parser: "yt-dlp: error: no such option: --js-runtimes".
  static const QRegularExpression refusal(QStringLiteral("no such option: (-[^\\s]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = refusal.match(output);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1);
}

std::optional<QString> first_unknown_engine_option(const QString& engine_path, const QStringList& arguments,
                                                   const EventFlag* cancel) {
  if (!QFileInfo(engine_path).isFile()) return std::nullopt;
  const QStringList names = engine_option_names(arguments);
  const QString key = engine_key(engine_path);
  {
    std::lock_guard guard(cache_mutex);
    const CacheAnswer answer = cached_answer(known_options.value(key), names);
    if (answer.refused || answer.complete) return answer.refused;
  }

  ProcessOutcome outcome;
  try {
    ProcessSpec spec;
    spec.program = engine_path;
    spec.arguments = arguments;
    spec.merge_output = true;
    outcome = run_to_completion(SystemProcessRunner::instance(), spec, 20s, cancel, 20ms);
  } catch (const ProcessStartError&) {
    return std::nullopt;
  }
  if (outcome.timed_out || outcome.cancelled || !outcome.exit_code) return std::nullopt;

  const std::optional<QString> refused = refused_engine_option(outcome.lines.join(QLatin1Char('\n')));
  std::lock_guard guard(cache_mutex);
  if (!known_options.contains(key) && known_options.size() >= REMEMBERED_ENGINES) known_options.clear();
  QHash<QString, bool>& cache = known_options[key];
  // The parser reads the options in order and stops at the first it does not
  // know: those before it are known, those after it are still open.
  for (const QString& name : names) {
    if (refused && name == *refused) break;
    cache.insert(name, true);
  }
  if (refused) cache.insert(*refused, false);
  return refused;
}

QString unknown_engine_option_message(const QString& option) {
  return QStringLiteral("Die Download-Engine kennt die Option %1 nicht. Bitte die Download-Engine aktualisieren.")
      .arg(option);
}

}  // namespace velmora
