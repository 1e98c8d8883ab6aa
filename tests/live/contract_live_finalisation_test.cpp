// The finishing of a recording run by the real ffmpeg and checked by the real
// ffprobe: pieces of one broadcast (dropped connections and their
// reconnects), written as MPEG-TS the way Streamlink writes them, become one
// playable file in the chosen container, and a broken piece among them costs
// nothing but itself, in the runtime's finishing and the older Twitch one.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "live/live_finalisation.h"
#include "live/media_check.h"
#include "live/recording.h"
#include "live/twitch_finaliser.h"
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

struct Ran {
  int code = -1;
  QStringList lines;
};

Ran run(const QStringList& command) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(command.front(), command.mid(1));
  process.waitForFinished(120000);
  Ran ran;
  ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.lines = QString::fromUtf8(process.readAll()).split(u'\n', Qt::SkipEmptyParts);
  return ran;
}

MediaCheck real_check() {
  return MediaCheck(find_ffprobe(find_on_search_path(QStringLiteral("ffmpeg"))),
                    tool_runner_on(SystemProcessRunner::instance()));
}

LiveChannel twitch_channel() {
  LiveChannel channel;
  channel.id = 1;
  channel.platform = QStringLiteral("twitch");
  channel.channel_key = QStringLiteral("someone");
  channel.canonical_url = QStringLiteral("https://www.twitch.tv/someone");
  return channel;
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

  const MediaCheck check = real_check();
  ASSERT_TRUE(check.available());
  const FinalisationWork work = prepare_finalisation(plan, pieces, options.ffmpeg_path, check);
  ASSERT_TRUE(work.command);
  const Ran ran = run(*work.command);
  ASSERT_EQ(ran.code, 0);
  const FinishedRecording finished = complete_finalisation(plan, work, check, ran.lines);
  EXPECT_TRUE(finished.verified) << finished.note.toStdString();
  const QString written = finished.written;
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
  const MediaCheck check = real_check();
  ASSERT_TRUE(check.available());
  for (qsizetype cut = 4000; cut < bytes.size(); cut += 1777) {
    options.stream_id = QString::number(cut);
    const RecordingCommandPlan plan =
        build_recording_plan(live_platforms().get(QStringLiteral("twitch")), channel, options);
    ASSERT_TRUE(plan.finalize_command);
    write(plan.working_destination, bytes.left(cut));
    const QStringList pieces = set_aside_earlier_attempt(plan);
    write(plan.working_destination, bytes);
    const FinalisationWork work = prepare_finalisation(plan, pieces, options.ffmpeg_path, check);
    ASSERT_TRUE(work.command);
    const Ran ran = run(*work.command);
    ASSERT_EQ(ran.code, 0) << "torn at byte " << cut;
    // A torn piece is no reason to keep the pieces: the check must not cry wolf.
    const FinishedRecording finished = complete_finalisation(plan, work, check, ran.lines);
    EXPECT_TRUE(finished.verified) << "torn at byte " << cut << ": " << finished.note.toStdString();
    EXPECT_GT(test::media_duration(finished.written), 4.0) << "torn at byte " << cut;
  }
}

// ---- a broken piece between good ones

// Which finishing joins the pieces.
enum class Finisher { runtime, twitch };

struct Joined {
  QString result;
  QString broken;    // the broken piece's path
  QStringList good;  // the good pieces' paths
  QString said;      // the note or log that names what was kept
  bool verified = false;
};

class BrokenPieceContract : public ::testing::TestWithParam<Finisher> {
 protected:
  // A reconnect that failed at once leaves a piece of two transport packets:
  // nothing a demuxer can read, and well under 400 bytes.
  static QByteArray broken_piece(const QString& scratch) {
    make_ts(scratch, 1);
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(2 * 188);
  }
  static void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
  }

  // The live runtime's finishing: three connections of one recording.
  Joined join_in_runtime(const QByteArray& broken) {
    Joined joined;
    RecordingPlanOptions options;
    const LiveChannel channel = twitch_channel();
    options.url = channel.canonical_url;
    options.stream_id = QStringLiteral("4712");
    options.output_directory = dir_.file(QStringLiteral("Live"));
    options.yt_dlp_path = QStringLiteral("yt-dlp");
    options.streamlink_command_prefix = QStringList{QStringLiteral("streamlink")};
    options.ffmpeg_path = find_on_search_path(QStringLiteral("ffmpeg"));
    options.temporary_directory = dir_.file(QStringLiteral("temp"));
    const RecordingCommandPlan plan =
        build_recording_plan(live_platforms().get(QStringLiteral("twitch")), channel, options);
    QStringList pieces;
    make_ts(plan.working_destination, 2);
    pieces << set_aside_earlier_attempt(plan);
    write(plan.working_destination, broken);
    pieces << set_aside_earlier_attempt(plan);
    make_ts(plan.working_destination, 2);
    joined.good = QStringList{pieces[0], plan.working_destination};
    joined.broken = pieces[1];

    const MediaCheck check = real_check();
    const FinalisationWork work = prepare_finalisation(plan, pieces, options.ffmpeg_path, check);
    if (!work.command) return joined;
    const Ran ran = run(*work.command);
    if (ran.code != 0) return joined;
    const FinishedRecording finished = complete_finalisation(plan, work, check, ran.lines);
    joined.result = finished.written;
    joined.said = finished.note;
    joined.verified = finished.verified;
    return joined;
  }

  // The older Twitch finishing: three files of one broadcast in the output
  // folder, the newest handed in as the service does.
  Joined join_in_twitch(const QByteArray& broken) {
    Joined joined;
    const QString output = dir_.file(QStringLiteral("Twitch"));
    const QStringList names{QStringLiteral("Show [s1] - 1.ts"), QStringLiteral("Show [s1] - 2.ts"),
                            QStringLiteral("Show [s1] - 3.ts")};
    QStringList paths;
    for (const QString& name : names) paths << QDir(output).filePath(name);
    make_ts(paths[0], 2);
    write(paths[1], broken);
    make_ts(paths[2], 2);
    // Pieces are ordered by modification time: oldest first, as recorded.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-60);
    for (int i = 0; i < 3; ++i) {
      QFile file(paths[i]);
      if (!file.open(QIODevice::ReadWrite) ||
          !file.setFileTime(start.addSecs(10 * i), QFileDevice::FileModificationTime)) {
        return joined;
      }
    }
    joined.good = QStringList{paths[0], paths[2]};
    joined.broken = paths[1];

    QStringList log;
    TwitchFinaliser::Parts parts;
    parts.live_output_directory = [output] { return output; };
    parts.ffmpeg = find_on_search_path(QStringLiteral("ffmpeg"));
    parts.log = [&log](const QString& line) { log << line; };
    TwitchFinaliser finaliser(std::move(parts));
    LiveStreamEvent event;
    event.subscription_id = 1;
    event.channel_url = QStringLiteral("https://www.twitch.tv/someone");
    event.stream_id = QStringLiteral("s1");
    event.video_container = QStringLiteral("ts");
    joined.result = finaliser.finalize(event, paths[2]).value_or(QString());
    joined.said = log.join(u'\n');
    joined.verified = log.contains(QStringLiteral("Live-Teile erfolgreich zusammengefügt: ") + paths[0]);
    return joined;
  }

  test::TempDir dir_;
};

TEST_P(BrokenPieceContract, IsLeftOutAndKeptWhileTheGoodPiecesOnBothSidesAreJoined) {
  ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  ASSERT_TRUE(test::have_program(QStringLiteral("ffprobe")));
  const QByteArray broken = broken_piece(dir_.file(QStringLiteral("scratch.ts")));
  ASSERT_GT(broken.size(), 0);
  ASSERT_LT(broken.size(), 400);

  const Joined joined = GetParam() == Finisher::runtime ? join_in_runtime(broken) : join_in_twitch(broken);
  ASSERT_FALSE(joined.result.isEmpty()) << joined.said.toStdString();
  EXPECT_TRUE(joined.verified) << joined.said.toStdString();
  // Both good pieces are in the file, not only the one before the broken piece.
  EXPECT_NEAR(test::media_duration(joined.result), 4.0, 0.5);
  // The broken piece stays as it was, and what was kept is named.
  QFile kept(joined.broken);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << joined.broken.toStdString();
  EXPECT_EQ(kept.readAll(), broken);
  EXPECT_TRUE(joined.said.contains(QFileInfo(joined.broken).fileName())) << joined.said.toStdString();
  // The good pieces went only because the file holds them.
  for (const QString& good : joined.good) {
    if (good != joined.result) {
      EXPECT_FALSE(QFileInfo::exists(good)) << good.toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Finishers, BrokenPieceContract, ::testing::Values(Finisher::runtime, Finisher::twitch),
                         [](const ::testing::TestParamInfo<Finisher>& info) {
                           return info.param == Finisher::runtime ? std::string("LiveRuntime")
                                                                  : std::string("TwitchFinaliser");
                         });

}  // namespace
}  // namespace velmora
