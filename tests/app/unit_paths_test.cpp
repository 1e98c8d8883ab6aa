/*
 * Fixes the names and places of the application's files below one root folder, and checks what
 * creating that folder tree leaves on disk. The first test compares path texts only. The others
 * work in temporary folders, where get_runtime_paths() finds its root through XDG_DATA_HOME and
 * ensure_exists() may be repeated without changing what is there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "app/paths.h"
#include "base/errors.h"
#include "support.h"

namespace velmora {
namespace {

// Lists files and folders at all depths relative to root, hidden ones included so that stray files
// show up. Sorted because QDirIterator promises no order.
QStringList tree(const QString& root) {
  QStringList entries;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) entries << QDir(root).relativeFilePath(it.next());
  entries.sort();
  return entries;
}

TEST(RuntimePaths, EveryLocationLiesBelowTheRoot) {
  const RuntimePaths paths{QStringLiteral("/data/V")};
  const std::vector<std::pair<QString, QString>> cases = {
      {paths.database(), QStringLiteral("/data/V/queue.sqlite3")},
      {paths.twitch_database(), QStringLiteral("/data/V/twitch.sqlite3")},
      {paths.live_database(), QStringLiteral("/data/V/live.sqlite3")},
      {paths.import_database(), QStringLiteral("/data/V/imports.sqlite3")},
      {paths.settings(), QStringLiteral("/data/V/settings.json")},
      {paths.logs(), QStringLiteral("/data/V/logs")},
      {paths.engine_dir(), QStringLiteral("/data/V/engine")},
      {paths.engine_executable(), QStringLiteral("/data/V/engine/yt-dlp")},
      {paths.previous_engine_executable(), QStringLiteral("/data/V/engine/yt-dlp.previous")},
      {paths.application_updates(), QStringLiteral("/data/V/updates")},
      {paths.youtube_verification_profiles(), QStringLiteral("/data/V/youtube-verification")},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(RuntimePaths, FreshAccountGetsTheFoldersAndNoFiles) {
  test::TempDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  const RuntimePaths paths = get_runtime_paths();
  // Removed as soon as the paths are known, so later tests in the same process do not pick up this
  // temporary folder.
  qunsetenv("XDG_DATA_HOME");

  EXPECT_EQ(paths.root, home.file(QStringLiteral("Velmora/Velmora Downloader")));
  const QStringList expected = {QStringLiteral("engine"), QStringLiteral("logs"), QStringLiteral("updates"),
                                QStringLiteral("youtube-verification")};
  // An exact match, so a database or settings file created too early would fail here as well.
  EXPECT_EQ(tree(paths.root), expected);

  // A second call, and one with something already inside, changes nothing.
  test::write_text(QDir(paths.logs()).filePath(QStringLiteral("2026-01-01.log")), QStringLiteral("[x] y\n"));
  paths.ensure_exists();
  paths.ensure_exists();
  // The log path is appended last but sorts directly after "logs", hence the second sort before
  // comparing with tree().
  QStringList with_log = expected + QStringList{QStringLiteral("logs/2026-01-01.log")};
  with_log.sort();
  EXPECT_EQ(tree(paths.root), with_log);
}

TEST(RuntimePaths, FolderThatCannotBeCreatedFails) {
  test::TempDir dir;
  test::write_text(dir.file(QStringLiteral("file")), QStringLiteral("x"));
  // "file" is a regular file, so no folder can be made beneath it, whatever rights the user
  // running the test has.
  EXPECT_THROW(RuntimePaths{dir.file(QStringLiteral("file/data"))}.ensure_exists(), FileError);
}

}  // namespace
}  // namespace velmora
