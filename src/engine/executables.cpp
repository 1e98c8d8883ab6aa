/*
 * Looks up the two external programs on disk, fixed folders first and the search path second;
 * nothing is remembered, so each call notices files added or removed since.
 */
#include "engine/executables.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "base/process.h"

namespace velmora {
namespace {

#ifdef _WIN32
const QString EXE_SUFFIX = QStringLiteral(".exe");
#else
const QString EXE_SUFFIX;
#endif

bool is_executable_file(const QString& path) {
  const QFileInfo info(path);
  // Without a suffix, "ffmpeg" beside the program may be the folder of that name, which can carry
  // the execute permission too; the file test rejects it.
  return info.isFile() && info.isExecutable();
}

}  // namespace

QString resolve_engine_executable(const QString& engine_folder) {
  const QString own = QDir(engine_folder).filePath(engine_executable_name());
  if (QFileInfo(own).isFile()) return own;
  const QString installed = find_on_search_path(QStringLiteral("yt-dlp"));
  if (!installed.isEmpty()) return installed;
  return own;
}

std::optional<QString> find_ffmpeg() {
  const QString name = QStringLiteral("ffmpeg") + EXE_SUFFIX;
  // Qt knows the program's folder only while an application object exists; without one, just the
  // search path is tried.
  if (QCoreApplication::instance()) {
    const QDir app(QCoreApplication::applicationDirPath());
    for (const QString& candidate : {app.filePath(name), app.filePath(QStringLiteral("ffmpeg/") + name)}) {
      if (is_executable_file(candidate)) return candidate;
    }
  }
  const QString found = find_on_search_path(QStringLiteral("ffmpeg"));
  if (!found.isEmpty()) return found;
  return std::nullopt;
}

}  // namespace velmora
