// Recording plans run by the real Streamlink, yt-dlp and ffmpeg against a live
// HLS stream that ffmpeg publishes on 127.0.0.1. Only the link of a plan is
// swapped for the local stream; everything else is the plan as built.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "engine/executables.h"
#include "live/recording.h"
#include "live_publisher.h"
#include "support.h"

namespace velmora {
namespace {

using test::describe_media;
using test::LivePublisher;

// Builds a channel in memory, without a store: the id is a fixed 1 and the key doubles as the
// display name.
LiveChannel channel_for(const QString& platform, const QString& key, const QString& url) {
  LiveChannel c;
  c.id = 1;
  c.platform = platform;
  c.channel_key = key;
  c.canonical_url = url;
  c.display_name = key;
  return c;
}

struct RunResult {
  // Stays at -999 when the process never ends within the time limit, so a check for 0 fails in
  // that case too.
  int exit_code = -999;
  QStringList lines;
  // The largest size seen while polling, not the last one, so it still holds after the output
  // shrinks or is moved away.
  qint64 size_while_recording = 0;
};

// One publisher and one server run for the whole suite, because a live stream is slow to start.
// Each test still gets its own dir_ and launcher_, since GoogleTest builds a new fixture object
// per test, so recordings of different tests never meet.
class RecordingContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::have_program(QStringLiteral("streamlink")));
    ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
    ASSERT_TRUE(find_ffmpeg().has_value());
    web_ = new test::TempDir();
    publisher_ = new LivePublisher(web_->file(QStringLiteral("www")));
    server_ = new test::LocalHttpServer(web_->file(QStringLiteral("www")));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server and the publisher both work in a folder inside web_,
    // so web_ goes last.
    delete server_;
    delete publisher_;
    delete web_;
  }

  static QString stream_url() { return server_->url(QStringLiteral("/live.m3u8")); }

  RecordingPlanOptions options(const QString& link) const {
    RecordingPlanOptions o;
    o.url = link;
    o.stream_id = QStringLiteral("v42");
    // Braces and percent signs have a meaning in the output templates of Streamlink and yt-dlp.
    // The title carries both, so a plan that fails to escape them ends up with a wrong file name.
    o.title = QStringLiteral("Evening {stream} 100%");
    o.output_directory = dir_.file(QStringLiteral("Live"));
    o.temporary_directory = dir_.file(QStringLiteral("temp"));
    o.yt_dlp_path = find_on_search_path(QStringLiteral("yt-dlp"));
    o.streamlink_command_prefix = QStringList{find_on_search_path(QStringLiteral("streamlink"))};
    o.ffmpeg_path = find_ffmpeg();
    return o;
  }

  // The plan's command with its link replaced by the local stream. Streamlink
  // needs the "hls://" prefix: a bare address names no plugin.
  static QStringList local_command(const RecordingCommandPlan& plan, const QString& canonical_link) {
    QStringList command = plan.command;
    // Matches a whole argument, not a part of one. When the link is absent, indexOf() gives -1;
    // the test is marked as failed and the command is returned unchanged instead of being indexed
    // out of range.
    const qsizetype at = command.indexOf(canonical_link);
    EXPECT_GE(at, 0) << "the plan does not carry the link";
    if (at >= 0) {
      command[at] = plan.backend == u"streamlink" ? QStringLiteral("hls://") + stream_url() : stream_url();
    }
    return command;
  }

  // Runs a command until it ends by itself or `stop_after_ms` passes; then asks it to terminate.
  // With a plan the time counts from the moment its recording output appears:
  // a loaded machine can take seconds to start the tool, and the files must
  // still hold `stop_after_ms` of the broadcast.
  RunResult run(const QStringList& command, const RecordingCommandPlan* plan, int stop_after_ms) {
    RunResult result;
    auto process = launcher_.start(command);
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer recording;
    // Without a plan there is no output to watch, so the recording clock starts together with the
    // process.
    if (!plan) recording.start();
    bool asked = false;
    // The hard limit: 70 seconds for a stop after 10000 ms. The -1 used for finalising gives just
    // under a minute.
    while (clock.elapsed() < stop_after_ms + 60000) {
      result.lines += process->drain_lines();
      if (plan) {
        result.size_while_recording = std::max(result.size_while_recording, recording_output_size(*plan));
        // Starts once, at the first size above zero. Starting it again on a later pass would keep
        // resetting the time recorded.
        if (!recording.isValid() && result.size_while_recording > 0) recording.start();
      }
      if (const auto code = process->poll()) {
        result.exit_code = *code;
        // Lines printed between the drain above and the exit would otherwise be lost.
        result.lines += process->drain_lines();
        return result;
      }
      const bool recorded_long_enough = recording.isValid() && recording.elapsed() >= stop_after_ms;
      // A negative stop_after_ms means the process is never asked to stop. With 10000 the request
      // comes 10 seconds after output appears, or 40 seconds after launch at the latest, which
      // leaves 30 seconds of the limit for shutting down.
      if (!asked && stop_after_ms >= 0 && (recorded_long_enough || clock.elapsed() >= stop_after_ms + 30000)) {
        process->terminate();
        // The request is sent once; the loop then keeps draining and polling so that the tool can
        // close its files and exit by itself.
        asked = true;
      }
      QThread::msleep(100);
    }
    ADD_FAILURE() << "process did not end: " << command.join(u' ').toStdString();
    return result;
  }

  // Finalises with the plan's own ffmpeg command and moves the file into place.
  QString finish(const RecordingCommandPlan& plan) {
    // A plan may have no finalising command; its recording is then moved as it is.
    if (const auto finalize = finalize_command_for(plan)) {
      const RunResult done = run(*finalize, nullptr, -1);
      EXPECT_EQ(done.exit_code, 0) << done.lines.join(u'\n').toStdString();
    }
    const QString placed = move_recording_into_place(plan);
    // Only after the move, because this clears what the plan left in the working folder. The
    // returned path can differ from plan.destination when that name is already taken.
    remove_recording_output(plan);
    return placed;
  }

  // Lines that do not parse as progress are skipped, so the tool's whole output can be passed in.
  static std::vector<RecordingProgress> progress_of(const QStringList& lines) {
    std::vector<RecordingProgress> found;
    for (const QString& line : lines) {
      if (const auto progress = parse_progress_line(line)) found.push_back(*progress);
    }
    return found;
  }

  // Static because SetUpTestSuite() runs before any fixture object exists. These are owning
  // pointers, freed in TearDownTestSuite().
  static test::TempDir* web_;
  static LivePublisher* publisher_;
  static test::LocalHttpServer* server_;
  test::TempDir dir_;
  PopenProcessLauncher launcher_;
};

test::TempDir* RecordingContract::web_ = nullptr;
LivePublisher* RecordingContract::publisher_ = nullptr;
test::LocalHttpServer* RecordingContract::server_ = nullptr;

// Twice the 5 seconds that the duration checks ask for, which leaves room for a stretch lost at
// the start or at the stop.
constexpr int RECORD_MS = 10000;

TEST_F(RecordingContract, TwitchPlansRecordWithStreamlinkAndStopIntoPlayableFiles) {
  const LivePlatformAdapter& twitch = live_platforms().get(QStringLiteral("twitch"));
  const QString link = QStringLiteral("https://www.twitch.tv/somestreamer");
  const LiveChannel channel = channel_for(QStringLiteral("twitch"), QStringLiteral("somestreamer"), link);
  struct Case {
    QString container;
    QString quality;
    QString expected_format;
  };
  // The two cases differ in container, so their destinations differ in extension and the second
  // does not run into the file of the first.
  for (const Case& c : {Case{QStringLiteral("mkv"), QStringLiteral("720p"), QStringLiteral("format_name=matroska")},
                        Case{QStringLiteral("ts"), QStringLiteral("best"), QStringLiteral("format_name=mpegts")}}) {
    SCOPED_TRACE(c.container.toStdString());
    RecordingPlanOptions o = options(link);
    o.video_container = c.container;
    o.quality = c.quality;
    const RecordingCommandPlan plan = build_recording_plan(twitch, channel, o);
    ASSERT_EQ(plan.backend, QStringLiteral("streamlink"));
    // Runs before the launch, since both cases use the same stream id and the same working folder.
    set_aside_earlier_attempt(plan);
    const RunResult recorded = run(local_command(plan, link), &plan, RECORD_MS);
    EXPECT_GT(recorded.size_while_recording, 50000) << recorded.lines.join(u'\n').toStdString();
    // Streamlink's progress reports speeds.
    bool speed = false;
    // One sample with a positive speed is enough; a sample without a speed counts as 0.
    for (const auto& p : progress_of(recorded.lines)) speed = speed || p.speed_bytes_per_second.value_or(0) > 0;
    EXPECT_TRUE(speed) << recorded.lines.join(u'\n').toStdString();

    const QString placed = finish(plan);
    EXPECT_EQ(placed, plan.destination);
    EXPECT_GT(test::media_duration(placed), 5.0);
    const QString media = describe_media(placed);
    EXPECT_TRUE(media.contains(c.expected_format)) << media.toStdString();
    EXPECT_TRUE(media.contains(QStringLiteral("codec_type=video"))) << media.toStdString();
    EXPECT_TRUE(media.contains(QStringLiteral("codec_type=audio"))) << media.toStdString();
  }

  // Recording the same broadcast again keeps the first file and adds " (2)".
  RecordingPlanOptions o = options(link);
  // Same title, stream id and container as the second case above, so the destination is already
  // occupied.
  o.video_container = QStringLiteral("ts");
  const RecordingCommandPlan again = build_recording_plan(twitch, channel, o);
  run(local_command(again, link), &again, 4000);
  const QString second = finish(again);
  // The plan still names the occupied path, and only the returned path carries the number. That is
  // why the next line can measure the earlier file through again.destination. The braces and the
  // percent sign must also have come through unchanged.
  EXPECT_EQ(second, QFileInfo(again.destination).path() + QStringLiteral("/Evening {stream} 100% [v42] (2).ts"));
  EXPECT_GT(test::media_duration(again.destination), 5.0);
  EXPECT_GT(test::media_duration(second), 1.0);
}

TEST_F(RecordingContract, YouTubePlansRecordWithYtDlpAndStopIntoPlayableFiles) {
  const LivePlatformAdapter& youtube = live_platforms().get(QStringLiteral("youtube"));
  const QString link = QStringLiteral("https://www.youtube.com/@SomeChannel/live");
  const LiveChannel channel = channel_for(QStringLiteral("youtube"), QStringLiteral("@SomeChannel"), link);
  struct Case {
    RecordingMode mode;
    QString expected;
    bool video;
  };
  // The video case leaves the container at its default, which has to come out as Matroska.
  for (const Case& c : {Case{RecordingMode::video, QStringLiteral("format_name=matroska"), true},
                        Case{RecordingMode::audio, QStringLiteral("codec_name=flac"), false}}) {
    SCOPED_TRACE(to_text(c.mode).toStdString());
    RecordingPlanOptions o = options(link);
    o.mode = c.mode;
    o.audio_format = QStringLiteral("flac");
    const RecordingCommandPlan plan = build_recording_plan(youtube, channel, o);
    ASSERT_EQ(plan.backend, QStringLiteral("yt-dlp"));
    const RunResult recorded = run(local_command(plan, link), &plan, RECORD_MS);
    // What yt-dlp writes while recording is found and measured.
    EXPECT_GT(recorded.size_while_recording, 50000) << recorded.lines.join(u'\n').toStdString();
    // Has to be checked before finish(), which removes the output; the last check of the loop
    // expects the opposite.
    EXPECT_TRUE(find_recording_output(plan).has_value());

    const QString placed = finish(plan);
    EXPECT_EQ(placed, plan.destination);
    EXPECT_GT(test::media_duration(placed), 5.0);
    const QString media = describe_media(placed);
    EXPECT_TRUE(media.contains(c.expected)) << media.toStdString();
    // Compares in both directions: the video recording must have a video stream, and the audio
    // recording must not have one.
    EXPECT_EQ(media.contains(QStringLiteral("codec_type=video")), c.video) << media.toStdString();
    // Nothing of the recording is left in the working folder.
    EXPECT_EQ(find_recording_output(plan), std::nullopt);
  }
}

TEST_F(RecordingContract, BroadcastThatEndsIsSavedByBothBackends) {
  // A broadcast of its own, which ends while both backends record it.
  test::TempDir web;
  // The shared publisher cannot be used here, because ending it would take the broadcast away from
  // the other tests of the suite.
  LivePublisher publisher(web.file(QStringLiteral("www")));
  test::LocalHttpServer server(web.file(QStringLiteral("www")));
  const QString local = server.url(QStringLiteral("/live.m3u8"));

  const QString twitch_link = QStringLiteral("https://www.twitch.tv/ending");
  RecordingPlanOptions o = options(twitch_link);
  const RecordingCommandPlan streamlink_plan =
      build_recording_plan(live_platforms().get(QStringLiteral("twitch")),
                           channel_for(QStringLiteral("twitch"), QStringLiteral("ending"), twitch_link), o);
  const QString youtube_link = QStringLiteral("https://www.youtube.com/@Ending/live");
  // Starts again from fresh options, so nothing set for the Twitch plan carries over. This plan
  // asks for MP4, while the other keeps the default container.
  o = options(youtube_link);
  o.video_container = QStringLiteral("mp4");
  const RecordingCommandPlan yt_dlp_plan =
      build_recording_plan(live_platforms().get(QStringLiteral("youtube")),
                           channel_for(QStringLiteral("youtube"), QStringLiteral("@Ending"), youtube_link), o);

  // local_command() would insert the address of the shared server, so the links are replaced by
  // hand with the one of this test.
  QStringList streamlink_command = streamlink_plan.command;
  streamlink_command[streamlink_command.indexOf(twitch_link)] = QStringLiteral("hls://") + local;
  QStringList yt_dlp_command = yt_dlp_plan.command;
  yt_dlp_command[yt_dlp_command.indexOf(youtube_link)] = local;
  auto streamlink = launcher_.start(streamlink_command);
  auto yt_dlp = launcher_.start(yt_dlp_command);
  QStringList streamlink_lines, yt_dlp_lines;
  // The broadcast ends once both have recorded a stretch of it. The time
  // counts from the moment each one's output appears: a loaded machine can
  // take seconds to start the tools, and both files must still hold it.
  QElapsedTimer streamlink_recording, yt_dlp_recording;
  // A timer that was never started is not valid, so a tool that has written nothing yet cannot
  // count as having recorded enough.
  const auto recorded_long_enough = [](const QElapsedTimer& since) {
    return since.isValid() && since.elapsed() >= 8000;
  };
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 120000 &&
         !(recorded_long_enough(streamlink_recording) && recorded_long_enough(yt_dlp_recording))) {
    streamlink_lines += streamlink->drain_lines();
    yt_dlp_lines += yt_dlp->drain_lines();
    if (!streamlink_recording.isValid() && recording_output_size(streamlink_plan) > 0) streamlink_recording.start();
    if (!yt_dlp_recording.isValid() && recording_output_size(yt_dlp_plan) > 0) yt_dlp_recording.start();
    // poll() holds a value as soon as a process has ended, whatever its code, so an exit with 0
    // also leaves the loop.
    if (streamlink->poll() || yt_dlp->poll()) break;  // ended early: the checks below tell why
    QThread::msleep(100);
  }
  // Expectations instead of assertions, so that the broadcast is still ended and both tools are
  // still drained when one of them wrote nothing.
  EXPECT_TRUE(streamlink_recording.isValid())
      << "Streamlink wrote nothing: " << streamlink_lines.join(u'\n').toStdString();
  EXPECT_TRUE(yt_dlp_recording.isValid()) << "yt-dlp wrote nothing: " << yt_dlp_lines.join(u'\n').toStdString();
  // Neither tool is asked to terminate in this test: each has to notice the end of the playlist
  // and exit by itself.
  publisher.end();

  std::optional<int> streamlink_code, yt_dlp_code;
  // Waits up to 600 passes of 100 ms, about a minute. Both codes are read again on each pass, so
  // poll() has to keep returning the code of a process that ended earlier than the other.
  for (int i = 0; i < 600 && !(streamlink_code && yt_dlp_code); ++i) {
    streamlink_lines += streamlink->drain_lines();
    yt_dlp_lines += yt_dlp->drain_lines();
    streamlink_code = streamlink->poll();
    yt_dlp_code = yt_dlp->poll();
    QThread::msleep(100);
  }
  // Collects what was printed after the last drain in the loop, including the closing progress
  // line that the byte check needs.
  streamlink_lines += streamlink->drain_lines();
  yt_dlp_lines += yt_dlp->drain_lines();
  // An empty optional does not equal 0, so a tool that is still running after the wait fails here
  // as well.
  EXPECT_EQ(streamlink_code, 0) << streamlink_lines.join(u'\n').toStdString();
  EXPECT_EQ(yt_dlp_code, 0) << yt_dlp_lines.join(u'\n').toStdString();

  // yt-dlp reports its byte count when the download ends.
  bool bytes = false;
  for (const auto& p : progress_of(yt_dlp_lines)) bytes = bytes || p.downloaded_bytes.value_or(0) > 50000;
  EXPECT_TRUE(bytes) << yt_dlp_lines.join(u'\n').toStdString();

  // Iterates over pointers so that the format check below can tell the plans apart by address.
  for (const RecordingCommandPlan* plan : {&streamlink_plan, &yt_dlp_plan}) {
    SCOPED_TRACE(plan->backend.toStdString());
    const QString placed = finish(*plan);
    EXPECT_GT(test::media_duration(placed), 5.0);
    const QString media = describe_media(placed);
    // ffprobe reports MP4 under a list of related format names that begins with "mov,mp4", so only
    // the start of that list is matched.
    EXPECT_TRUE(media.contains(plan == &yt_dlp_plan ? QStringLiteral("format_name=mov,mp4")
                                                    : QStringLiteral("format_name=matroska")))
        << media.toStdString();
  }
}

}  // namespace
}  // namespace velmora
