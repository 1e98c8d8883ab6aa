/*
 * Checks how the engine and ffmpeg programs are found and how the verification browser is
 * launched, with small shell scripts in temporary folders in place of the real programs. The tests
 * first point PATH or LOCALAPPDATA at those folders, then add scripts step by step and compare the
 * path that the lookup returns. The launched script leaves a record of its arguments, which the
 * test waits for and reads back.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "engine/browser_auth.h"
#include "engine/executables.h"
#include "fake_yt_dlp.h"
#include "support.h"

namespace velmora {
namespace {

using test::ScopedEnv;
using test::TempDir;

QString make_script(const QString& path, const QString& body) {
  test::write_text(path, QStringLiteral("#!/bin/sh\n") + body);
  // The execute bits are added to the permissions the file already has; without them a Unix system
  // would not run the script.
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
  return path;
}

TEST(EngineExecutable, EngineFolderWinsOverTheSearchPath) {
  TempDir engine_folder;
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path());
  const QString own = engine_folder.file(engine_executable_name());
  EXPECT_EQ(resolve_engine_executable(engine_folder.path()), own) << "nothing anywhere: the expected place";
  const QString packaged = make_script(bin.file(QStringLiteral("yt-dlp")), QStringLiteral("exit 0\n"));
  EXPECT_EQ(resolve_engine_executable(engine_folder.path()), packaged);
  // The packaged script stays in place, so this step shows precedence and not mere presence.
  make_script(own, QStringLiteral("exit 0\n"));
  EXPECT_EQ(resolve_engine_executable(engine_folder.path()), own);

  EXPECT_FALSE(find_ffmpeg().has_value());
  const QString ffmpeg = make_script(bin.file(QStringLiteral("ffmpeg")), QStringLiteral("exit 0\n"));
  EXPECT_EQ(find_ffmpeg(), ffmpeg);
}

TEST(VerificationBrowser, StartsAsAnIndependentProcessWithTheBuiltCommand) {
  TempDir profile_root;
  TempDir local;
  ScopedEnv env;
  env.set("LOCALAPPDATA", local.path());
  const QString record = local.file(QStringLiteral("arguments.txt"));
  // The script writes to a .tmp file and renames it when complete, so the wait below cannot see a
  // half-written record.
  make_script(local.file(QStringLiteral("Google/Chrome/Application/chrome.exe")),
              QStringLiteral("for a in \"$@\"; do echo \"$a\"; done > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(record));
  const QString profile = verification_profile_path(profile_root.path(), QStringLiteral("chrome"));
  const QString link = QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345");
  EXPECT_GT(launch_verification_browser(QStringLiteral("chrome"), profile, link), 0);
  // The browser runs on its own; its record appears once it has started.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(record); }, 30000)) << "the browser never started";
  // "$@" leaves out the program itself, so the first element of the command is dropped before
  // comparing.
  const QStringList expected = verification_browser_command(QStringLiteral("chrome"), profile, link).mid(1);
  EXPECT_EQ(test::read_text(record).split(u'\n', Qt::SkipEmptyParts), expected);
}

}  // namespace
}  // namespace velmora
