// The live probe command run by the real engine against the local server:
// the engine must accept every switch we pass, and our classification must
// read its real output.

#include <gtest/gtest.h>

#include "base/process.h"
#include "live/live_platforms.h"
#include "support.h"

namespace velmora {
namespace {

// Keeps the raw outcome beside the classification made from it, so a test can check the exit code
// and print the engine's own error text when the reading is not the expected one.
struct ProbeRun {
  ProcessOutcome outcome;
  LiveProbeResult result;
};

ProbeRun run_probe(const QString& local_url) {
  const LivePlatformAdapter& youtube = live_platforms().get(QStringLiteral("youtube"));
  QStringList command = youtube.build_yt_dlp_probe_command(find_on_search_path(QStringLiteral("yt-dlp")),
                                                           QStringLiteral("https://youtu.be/AbCdEf12345"));
  // Only the source changes: the local server stands in for the site.
  command.last() = local_url;
  ProcessSpec spec;
  // takeFirst() also removes the program from the list, so it has to run before the rest is copied
  // as the arguments.
  spec.program = command.takeFirst();
  spec.arguments = command;
  // The classifier takes normal output and error output as two separate arguments, so the streams
  // must not be mixed.
  spec.merge_output = false;
  ProbeRun run;
  run.outcome = run_to_completion(SystemProcessRunner::instance(), spec, std::chrono::seconds(120));
  // An outcome without an exit code is passed on as -1, which cannot be mistaken for the 0 of a
  // successful run.
  run.result = youtube.classify_yt_dlp_probe(std::nullopt, run.outcome.lines.join(u'\n'), run.outcome.error_output,
                                             run.outcome.exit_code.value_or(-1));
  return run;
}

class LiveProbeContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp"))) << "the real engine is required";
    test::make_media(dir_.path(), QStringLiteral("AbCdEf12345.mp4"), QStringLiteral("video"), 1);
    server_ = std::make_unique<test::LocalHttpServer>(dir_.path());
  }
  test::TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder it serves still exists.
  std::unique_ptr<test::LocalHttpServer> server_;
};

TEST_F(LiveProbeContract, RecordedMediaReadsAsOfflineWithItsIdentity) {
  const ProbeRun run = run_probe(server_->url(QStringLiteral("/AbCdEf12345.mp4")));
  ASSERT_EQ(run.outcome.exit_code, 0) << run.outcome.error_output.toStdString();
  EXPECT_EQ(run.result.status, LiveProbeStatus::Offline);
  EXPECT_EQ(run.result.stream_id, QStringLiteral("AbCdEf12345"));
  EXPECT_EQ(run.result.title, QStringLiteral("AbCdEf12345"));
  EXPECT_FALSE(run.result.diagnostic);
}

TEST_F(LiveProbeContract, FailuresWithoutMetadataKeepTheEngineWords) {
  struct Case {
    QString path;
    QString words;
  };
  for (const Case& c : {Case{"/missing/AbCdEf12345.mp4", "404"}, Case{"/status/503/AbCdEf12345.mp4", "503"}}) {
    const ProbeRun run = run_probe(server_->url(c.path));
    EXPECT_NE(run.outcome.exit_code, 0);
    EXPECT_EQ(run.result.status, LiveProbeStatus::Error) << c.path.toStdString();
    // Stops the test here when there is no diagnostic, because the next line dereferences it.
    ASSERT_TRUE(run.result.diagnostic);
    EXPECT_TRUE(run.result.diagnostic->contains(c.words)) << run.result.diagnostic->toStdString();
  }
}

}  // namespace
}  // namespace velmora
