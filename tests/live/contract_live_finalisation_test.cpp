// The finishing of a recording run by the real ffmpeg: two pieces of one
// broadcast (a dropped connection and its reconnect), written as MPEG-TS the
// way Streamlink writes them, become one playable file in the chosen container.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "live/live_finalisation.h"
#include "live/recording.h"
#include "support.h"

namespace velmora {
namespace {

void make_ts(const QString& path, int seconds) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QProcess ffmpeg;
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-hide_banner"),
                QStringLiteral("-loglevel"),
                QStringLiteral("error"),
                QStringLiteral("-f"),
                QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("testsrc=size=160x90:rate=25:duration=%1").arg(seconds),
                QStringLiteral("-f"),
                QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds),
                QStringLiteral("-c:v"),
                QStringLiteral("libx264"),
                QStringLiteral("-preset"),
                QStringLiteral("ultrafast"),
                QStringLiteral("-c:a"),
                QStringLiteral("aac"),
                QStringLiteral("-f"),
                QStringLiteral("mpegts"),
                path});
  ASSERT_TRUE(ffmpeg.waitForFinished(60000));
  ASSERT_EQ(ffmpeg.exitCode(), 0);
}

int run(const QStringList& command) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(command.front(), command.mid(1));
  process.waitForFinished(120000);
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(LiveFinalisationContract, TwoPiecesOfOneBroadcastBecomeOnePlayableFile) {
  ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  test::TempDir dir;
  LiveChannel channel;
  channel.id = 1;
  channel.platform = QStringLiteral("twitch");
  channel.channel_key = QStringLiteral("someone");
  channel.canonical_url = QStringLiteral("https://www.twitch.tv/someone");
  RecordingPlanOptions options;
  options.url = channel.canonical_url;
  options.stream_id = QStringLiteral("4711");
  options.title = QStringLiteral("It's live");  // a quote the concat list must escape
  options.output_directory = dir.file(QStringLiteral("Live"));
  options.yt_dlp_path = QStringLiteral("yt-dlp");
  options.streamlink_command_prefix = QStringList{QStringLiteral("streamlink")};
  options.ffmpeg_path = find_on_search_path(QStringLiteral("ffmpeg"));
  options.temporary_directory = dir.file(QStringLiteral("temp"));
  const RecordingCommandPlan plan =
      build_recording_plan(live_platforms().get(QStringLiteral("twitch")), channel, options);
  ASSERT_TRUE(plan.finalize_command);

  make_ts(plan.working_destination, 3);
  const QStringList pieces = set_aside_earlier_attempt(plan);  // what a reconnect does first
  ASSERT_EQ(pieces.size(), 1);
  make_ts(plan.working_destination, 2);

  const FinalisationWork work = prepare_finalisation(plan, pieces, options.ffmpeg_path);
  ASSERT_TRUE(work.command);
  ASSERT_EQ(run(*work.command), 0);
  const QString written = complete_finalisation(plan, work);
  EXPECT_EQ(written, plan.destination);
  EXPECT_TRUE(written.endsWith(QStringLiteral(".mkv")));
  EXPECT_NEAR(test::media_duration(written), 5.0, 0.5);
  // Everything of the working folder went into the file.
  EXPECT_TRUE(QDir(dir.file(QStringLiteral("temp"))).entryList(QDir::Files).isEmpty());
}

// A writer killed mid-packet leaves a torn last audio packet; cut at many
// places, the torn piece and a whole one still join into a playable file.
TEST(LiveFinalisationContract, APieceTornAnywhereStillJoinsIntoAPlayableFile) {
  ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  test::TempDir dir;
  const QString whole = dir.file(QStringLiteral("whole.ts"));
  make_ts(whole, 4);
  QFile source(whole);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();
  ASSERT_GT(bytes.size(), 40000);  // room for many cuts
  auto write = [](const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
  };
  RecordingPlanOptions options;
  options.output_directory = dir.file(QStringLiteral("Live"));
  options.temporary_directory = dir.file(QStringLiteral("temp"));
  options.ffmpeg_path = find_on_search_path(QStringLiteral("ffmpeg"));
  options.yt_dlp_path = QStringLiteral("yt-dlp");
  options.streamlink_command_prefix = QStringList{QStringLiteral("streamlink")};
  LiveChannel channel;
  channel.id = 1;
  channel.platform = QStringLiteral("twitch");
  channel.channel_key = QStringLiteral("someone");
  channel.canonical_url = QStringLiteral("https://www.twitch.tv/someone");
  options.url = channel.canonical_url;
  for (qsizetype cut = 4000; cut < bytes.size(); cut += 1777) {
    options.stream_id = QString::number(cut);
    const RecordingCommandPlan plan =
        build_recording_plan(live_platforms().get(QStringLiteral("twitch")), channel, options);
    ASSERT_TRUE(plan.finalize_command);
    write(plan.working_destination, bytes.left(cut));
    const QStringList pieces = set_aside_earlier_attempt(plan);
    write(plan.working_destination, bytes);
    const FinalisationWork work = prepare_finalisation(plan, pieces, options.ffmpeg_path);
    ASSERT_TRUE(work.command);
    ASSERT_EQ(run(*work.command), 0) << "torn at byte " << cut;
    const QString written = complete_finalisation(plan, work);
    EXPECT_GT(test::media_duration(written), 4.0) << "torn at byte " << cut;
  }
}

}  // namespace
}  // namespace velmora
