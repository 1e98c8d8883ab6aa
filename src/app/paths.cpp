/*
 * Derives the data locations from a single root by joining names, so asking for a path touches no
 * disk. Folders come into being only through ensure_exists, which get_runtime_paths calls before
 * it hands the record out. Databases and the settings file are merely named here, not created.
 */
#include "app/paths.h"

#include <QDir>
#include <QStandardPaths>

#include "base/engine_files.h"
#include "base/errors.h"

namespace velmora {
namespace {

QString below(const QString& root, const QString& name) {
  return QDir(root).filePath(name);
}

// mkpath also creates missing parents and succeeds for a folder that already exists, which makes
// repeated calls harmless.
void make_folder(const QString& path) {
  if (!QDir().mkpath(path)) throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(path));
}

}  // namespace

QString RuntimePaths::database() const {
  return below(root, QStringLiteral("queue.sqlite3"));
}
QString RuntimePaths::twitch_database() const {
  return below(root, QStringLiteral("twitch.sqlite3"));
}
QString RuntimePaths::live_database() const {
  return below(root, QStringLiteral("live.sqlite3"));
}
QString RuntimePaths::import_database() const {
  return below(root, QStringLiteral("imports.sqlite3"));
}
QString RuntimePaths::settings() const {
  return below(root, QStringLiteral("settings.json"));
}
QString RuntimePaths::logs() const {
  return below(root, QStringLiteral("logs"));
}
QString RuntimePaths::engine_dir() const {
  return below(root, QStringLiteral("engine"));
}
// With root "/d" and an executable named "yt-dlp" this gives "/d/engine/yt-dlp". The previous
// executable shares that folder, so creating engine_dir covers both.
QString RuntimePaths::engine_executable() const {
  return below(engine_dir(), engine_executable_name());
}
QString RuntimePaths::previous_engine_executable() const {
  return below(engine_dir(), previous_engine_executable_name());
}
QString RuntimePaths::application_updates() const {
  return below(root, QStringLiteral("updates"));
}
QString RuntimePaths::youtube_verification_profiles() const {
  return below(root, QStringLiteral("youtube-verification"));
}

// The first folder that fails ends the run with an exception, and those created before it stay.
// Taking root first makes an unusable root the one named in the error.
void RuntimePaths::ensure_exists() const {
  make_folder(root);
  for (const QString& folder : {logs(), engine_dir(), application_updates(), youtube_verification_profiles()})
    make_folder(folder);
}

QString default_data_directory() {
#ifdef _WIN32
  // Built by hand: Qt's application data location would use the application
  // name "Ferrowin", and the roaming profile is not where this data belongs.
  QString local = qEnvironmentVariable("LOCALAPPDATA");
  // An unset and an empty variable are treated alike, falling back to the usual place below the
  // home directory.
  if (local.isEmpty()) local = QDir::home().filePath(QStringLiteral("AppData/Local"));
  return QDir(local).filePath(QStringLiteral("Velmora/Velmora Downloader"));
#else
  // The generic location carries no organization or application name, so both folder levels are
  // added here and do not depend on what the application calls itself.
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
      .filePath(QStringLiteral("Velmora/Velmora Downloader"));
#endif
}

RuntimePaths get_runtime_paths() {
  RuntimePaths paths{default_data_directory()};
  paths.ensure_exists();
  return paths;
}

}  // namespace velmora
