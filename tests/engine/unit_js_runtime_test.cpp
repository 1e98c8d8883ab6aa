/*
 * Checks which JavaScript runtime is chosen for the engine and when it reaches the engine's
 * command line. The fixture narrows PATH to one folder, and the tests place dummy programs there
 * or beside a fake engine. Two conditions have to meet before arguments appear: a runtime is
 * found, and the engine knows the --js-runtimes option.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "engine/engine.h"
#include "engine/js_runtime.h"
#include "fake_yt_dlp.h"
#include "support.h"

namespace velmora {
namespace {

using test::FakeYtDlp;
using test::ScopedEnv;
using test::TempDir;

QString make_program(const QString& path) {
  test::write_text(path, QStringLiteral("#!/bin/sh\nexit 0\n"));
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
  return path;
}

// A search path that holds python3 (for the fake engine) and whatever the test adds.
class Runtimes : public ::testing::Test {
 protected:
  Runtimes() {
    // The real interpreter, not a version manager's shell shim that needs more of the search path.
    QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo::exists(python)) python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // A link is enough, and it keeps the interpreter's neighbours, such as a node in the same
    // system folder, off the narrowed search path.
    QFile::link(python, bin_.file(QStringLiteral("python3")));
    env_.set("PATH", bin_.path());
  }
  TempDir bin_;
  ScopedEnv env_;
};

TEST_F(Runtimes, RuntimeBesideTheEngineWinsAndDenoBeatsNode) {
  FakeYtDlp beside({});
  make_program(beside.folder() + QStringLiteral("/node"));
  const QString deno = make_program(beside.folder() + QStringLiteral("/deno"));
  // This third candidate must lose to both programs beside the engine; the second half of the test
  // relies on it.
  make_program(bin_.file(QStringLiteral("node")));
  EXPECT_EQ(locate_javascript_runtime(beside.path()), QStringLiteral("deno:") + deno);
  EXPECT_TRUE(engine_supports_js_runtimes(beside.path()));
  EXPECT_EQ(javascript_runtime_arguments(beside.path()),
            (QStringList{QStringLiteral("--js-runtimes"), QStringLiteral("deno:") + deno}));

  // This engine has no runtime in its own folder, so the lookup falls through to the node on PATH.
  FakeYtDlp on_path({});
  EXPECT_EQ(
      javascript_runtime_arguments(on_path.path()),
      (QStringList{QStringLiteral("--js-runtimes"), QStringLiteral("node:") + bin_.file(QStringLiteral("node"))}));
}

TEST_F(Runtimes, NoRuntimeGivesNoArgumentsOnAnyCommandLine) {
  FakeYtDlp engine({});
  EXPECT_TRUE(javascript_runtime_arguments(engine.path()).isEmpty());
  DownloadRequest request;
  request.source = QStringLiteral("Artist - Title");
  request.media_type = QStringLiteral("audio");
  request.format_or_quality = QStringLiteral("mp3");
  request.output_directory = bin_.path();
  EXPECT_FALSE(
      DownloadEngine(engine.path(), QString()).build_command(request).contains(QStringLiteral("--js-runtimes")));
}

TEST_F(Runtimes, AnEngineWithoutTheOptionGetsNoRuntime) {
  // The help text mentions "--no-js", so a loose search for "js" would wrongly report support.
  FakeYtDlp old_engine({}, QStringLiteral("Usage: yt-dlp [OPTIONS] URL\n  --no-js  nothing here\n"));
  const QString deno = make_program(old_engine.folder() + QStringLiteral("/deno"));
  // The runtime is still located here; it is the missing option that keeps the arguments empty.
  EXPECT_EQ(locate_javascript_runtime(old_engine.path()), QStringLiteral("deno:") + deno);
  EXPECT_FALSE(engine_supports_js_runtimes(old_engine.path()));
  EXPECT_TRUE(javascript_runtime_arguments(old_engine.path()).isEmpty());
  // A path without a program counts as an engine without support, not as an error.
  EXPECT_FALSE(engine_supports_js_runtimes(bin_.file(QStringLiteral("missing-engine"))));
}

}  // namespace
}  // namespace velmora
