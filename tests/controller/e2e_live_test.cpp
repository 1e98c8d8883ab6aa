// Live recording through the real controller with the real yt-dlp, Streamlink
// and ffmpeg: ffmpeg publishes HLS broadcasts on 127.0.0.1, and a shim
// (tests/fakes/live_local_shim.py) stands in front of yt-dlp and Streamlink and
// swaps each Twitch, YouTube or Kick channel link for the local broadcast it
// is mapped to. Probes, recordings, reconnects and finalisation are the
// application's own; only the address a channel resolves to is the test's.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <map>
#include <utility>

#include "../live/live_publisher.h"
#include "base/download_layout.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

class LiveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_program(QStringLiteral("streamlink")));
    ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
    ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
    QDir().mkpath(www);
    server = std::make_unique<test::LocalHttpServer>(www, http_log);
    write_map();
    qputenv("VELMORA_LIVE_SHIM_MAP", map_file.toUtf8());
  }
  void TearDown() override {
    if (f.controller) f.controller->close();
    f.controller.reset();
    publishers.clear();
  }

  // The controller as the application builds it, with yt-dlp and Streamlink
  // behind the shim. Without `with_engine` the engine appears later.
  LocalDownloadController& make(int slots, bool with_engine = true, int reconnect_seconds = 60) {
    f.write_settings(QStringLiteral(R"({"download_directory": "%1", "live_max_concurrent_recordings": %2,
                                        "live_reconnect_seconds": %3})")
                         .arg(f.downloads)
                         .arg(slots)
                         .arg(reconnect_seconds));
    if (with_engine) install_engine();
    ControllerOptions options;
    options.engine_executable = [this](const QString&) { return engine; };
    options.streamlink_command_prefix = QStringList{QStringLiteral("python3"), shim, QStringLiteral("streamlink")};
    options.live_tick_seconds = 0.25;
    f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
    f.controller->attach_window(&f.window);
    return *f.controller;
  }
  void install_engine() {
    test::write_text(engine, QStringLiteral("#!/bin/sh\nexec python3 '%1' yt-dlp \"$@\"\n").arg(shim));
    QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);
  }

  // Starts a broadcast in www/<folder> and points the channel at it.
  test::LivePublisher& publish(const QString& channel, const QString& folder) {
    publishers[folder] = std::make_unique<test::LivePublisher>(www + u'/' + folder);
    streams[channel] = server->url(QStringLiteral("/%1/live.m3u8").arg(folder));
    write_map();
    return *publishers[folder];
  }
  void write_map() {
    QJsonObject map;
    for (const auto& [channel, url] : streams) map.insert(channel, url);
    test::write_text(map_file, QString::fromUtf8(QJsonDocument(map).toJson()));
  }

  LiveFollow follow(const QString& platform, const QString& url, const QString& name) {
    StreamerFollowRequest request;
    request.url = url;
    request.platform_id = platform;
    request.platform_name = platform;
    request.streamer_name = name;
    request.poll_interval_minutes = 1;
    return f.controller->add_streamer_follow(request);
  }

  // Seconds of media the recorders fetched from the broadcasts in these
  // folders: every segment is one second long and fetched once.
  int fetched_seconds(const QStringList& folders) {
    QSet<QString> segments;
    static const QRegularExpression segment(QStringLiteral(R"(^GET /([^/]+)/live\d+\.ts)"));
    for (const QString& line : test::read_text(http_log).split(u'\n')) {
      const auto match = segment.match(line);
      if (match.hasMatch() && folders.contains(match.captured(1))) segments << line.section(u' ', 1, 1);
    }
    return static_cast<int>(segments.size());
  }
  int count_log(const QString& prefix) {
    int n = 0;
    for (const QString& line : f.window.log_lines()) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
  bool wait_for(const std::function<bool()>& done, int seconds) {
    return test::ControllerFixture::eventually(done, seconds * 1000);
  }
  std::string log() { return f.window.log_lines().join(u'\n').toStdString(); }
  LiveRecording recording_of(const LiveFollow& follow) {
    for (const LiveRecording& r : f.controller->live().store().list_recordings()) {
      if (r.follow_id == follow.id) return r;
    }
    return {};
  }
  // The saved file: in the Live folder, playable, and as long as what was fetched.
  void expect_saved(const LiveRecording& recording, const QStringList& folders) {
    ASSERT_TRUE(recording.destination) << log();
    EXPECT_TRUE(recording.destination->startsWith(download_layout(f.downloads, true).live_directory + u'/'))
        << recording.destination->toStdString();
    const double duration = test::media_duration(*recording.destination);
    const int fetched = fetched_seconds(folders);
    EXPECT_GT(fetched, 3);
    EXPECT_NEAR(duration, fetched, 2.0) << recording.destination->toStdString();
  }

  test::ControllerFixture f;
  test::TempDir dir;
  QString www = dir.file(QStringLiteral("www"));
  QString http_log = dir.file(QStringLiteral("http.log"));
  QString map_file = dir.file(QStringLiteral("streams.json"));
  QString engine = dir.file(QStringLiteral("engine/yt-dlp"));
  QString shim = test::fake_program(QStringLiteral("live_local_shim.py"));
  std::unique_ptr<test::LocalHttpServer> server;
  std::map<QString, QString> streams;
  std::map<QString, std::unique_ptr<test::LivePublisher>> publishers;
};

const QString STARTED = QStringLiteral("Live-Aufnahme gestartet: ");
const QString COMPLETED = QStringLiteral("Live-Aufnahme abgeschlossen: ");

TEST_F(LiveEndToEnd, AFollowedChannelThatGoesLiveIsRecordedUntilTheBroadcastEnds) {
  make(2);
  test::LivePublisher& broadcast = publish(QStringLiteral("twitch/alpha"), QStringLiteral("alpha"));
  const LiveFollow alpha =
      follow(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/Alpha"), QStringLiteral("Alpha"));
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 1; }, 60)) << log();
  // Ended once the recorder holds a few seconds of it.
  ASSERT_TRUE(wait_for([&] { return fetched_seconds({QStringLiteral("alpha")}) >= 5; }, 60)) << log();
  broadcast.end();
  ASSERT_TRUE(wait_for([&] { return count_log(COMPLETED) == 1; }, 90)) << log();

  const LiveRecording recording = recording_of(alpha);
  EXPECT_EQ(recording.status, RecordingStatus::completed);
  expect_saved(recording, {QStringLiteral("alpha")});
  EXPECT_TRUE(f.controller->active_live_rows().empty());
}

TEST_F(LiveEndToEnd, ABroadcastThatDropsAndComesBackContinuesIntoASecondPiece) {
  make(2);
  publish(QStringLiteral("kick/gamma"), QStringLiteral("gamma-1"));
  const LiveFollow gamma =
      follow(QStringLiteral("kick"), QStringLiteral("https://kick.com/gamma"), QStringLiteral("gamma"));
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 1; }, 60)) << log();
  ASSERT_TRUE(wait_for([&] { return fetched_seconds({QStringLiteral("gamma-1")}) >= 4; }, 60)) << log();
  // The streamer's connection drops and the broadcast comes back under a new
  // session address, as platforms hand out after a reconnect: the channel
  // already points at it when the recorder notices the old one is gone.
  test::LivePublisher& back = publish(QStringLiteral("kick/gamma"), QStringLiteral("gamma-2"));
  publishers.erase(QStringLiteral("gamma-1"));
  QDir(www + QStringLiteral("/gamma-1")).removeRecursively();
  ASSERT_TRUE(wait_for([&] { return count_log(QStringLiteral("Live-Aufnahme verbindet sich erneut: ")) >= 1; }, 60))
      << log();
  ASSERT_TRUE(wait_for([&] { return fetched_seconds({QStringLiteral("gamma-2")}) >= 4; }, 60)) << log();
  back.end();
  ASSERT_TRUE(wait_for([&] { return count_log(COMPLETED) == 1; }, 90)) << log();

  const LiveRecording recording = recording_of(gamma);
  EXPECT_EQ(recording.status, RecordingStatus::completed);
  // One file holds both pieces.
  expect_saved(recording, {QStringLiteral("gamma-1"), QStringLiteral("gamma-2")});
  EXPECT_EQ(f.controller->live().store().list_recordings().size(), 1u);
}

// The network goes away and the broadcasts end before it is back: each
// recorder fails, every check of the platform fails, and once reconnecting
// gives up what was recorded is saved, playable, as a partial recording.
TEST_F(LiveEndToEnd, ABroadcastThatEndsDuringAnOutageIsSavedAsAPartialRecording) {
  make(2, true, 20);
  publish(QStringLiteral("twitch/alpha"), QStringLiteral("alpha"));
  publish(QStringLiteral("youtube/@beta"), QStringLiteral("beta"));
  const LiveFollow alpha =
      follow(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("alpha"));
  const LiveFollow beta =
      follow(QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@beta"), QStringLiteral("beta"));
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 2; }, 60)) << log();
  // yt-dlp's ffmpeg writes in blocks: both files hold a few seconds first.
  ASSERT_TRUE(wait_for(
      [&] {
        return recording_of(alpha).status == RecordingStatus::recording &&
               recording_of(beta).status == RecordingStatus::recording &&
               fetched_seconds({QStringLiteral("alpha")}) >= 5 && fetched_seconds({QStringLiteral("beta")}) >= 5;
      },
      60))
      << log();
  server->stop();
  publishers.clear();
  // The reconnect window is 20 s; then the pieces are finished.
  const QString partial = QStringLiteral("Live-Aufnahme teilweise gespeichert: ");
  ASSERT_TRUE(wait_for([&] { return count_log(partial) == 2; }, 240)) << log();

  for (const auto& [follow, folder] :
       {std::pair{alpha, QStringLiteral("alpha")}, std::pair{beta, QStringLiteral("beta")}}) {
    const LiveRecording recording = recording_of(follow);
    EXPECT_EQ(recording.status, RecordingStatus::completed);
    ASSERT_TRUE(recording.last_error);
    EXPECT_TRUE(
        recording.last_error->startsWith(QStringLiteral("Partial recording saved after reconnecting gave up: ")))
        << recording.last_error->toStdString();
    expect_saved(recording, {folder});
  }
  EXPECT_TRUE(f.controller->active_live_rows().empty());
}

TEST_F(LiveEndToEnd, AUserStopDuringTheRecordingSavesAPlayableFile) {
  make(2);
  publish(QStringLiteral("youtube/@beta"), QStringLiteral("beta"));
  const LiveFollow beta =
      follow(QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@Beta"), QStringLiteral("Beta"));
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 1; }, 60)) << log();
  // Stopped once the file holds a few seconds: yt-dlp's ffmpeg writes in blocks.
  ASSERT_TRUE(wait_for(
      [&] {
        return recording_of(beta).status == RecordingStatus::recording &&
               fetched_seconds({QStringLiteral("beta")}) >= 5;
      },
      60))
      << log();
  const std::vector<LiveRow> rows = f.controller->active_live_rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(f.controller->stop_live_item(rows[0].id));
  ASSERT_TRUE(wait_for(
      [&] {
        return f.window.log_lines().contains(QStringLiteral("Live-Aufnahme gestoppt und erfolgreich gespeichert."));
      },
      60))
      << log() << "\nleft in the working folder: "
      << QDir(download_layout(f.downloads, true).live_working_directory)
             .entryList(QDir::Files)
             .join(QStringLiteral(" | "))
             .toStdString();

  const LiveRecording recording = recording_of(beta);
  EXPECT_EQ(recording.status, RecordingStatus::stopped);
  ASSERT_TRUE(recording.destination);
  EXPECT_TRUE(recording.destination->startsWith(download_layout(f.downloads, true).live_directory + u'/'));
  // Stopped while the broadcast went on: the file holds what was fetched up
  // to the stop, give or take the segment in flight.
  EXPECT_GT(test::media_duration(*recording.destination), 3.0);
  EXPECT_LE(test::media_duration(*recording.destination), fetched_seconds({QStringLiteral("beta")}) + 2.0);
}

TEST_F(LiveEndToEnd, WithTwoSlotsTheTwoHighestPrioritiesRecordAndTheThirdStartsWhenOneEnds) {
  // No engine yet: the follows wait, and the queue start brings the runtime up.
  make(2, false);
  const LiveFollow a =
      follow(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("alpha"));
  const LiveFollow b =
      follow(QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@beta"), QStringLiteral("beta"));
  const LiveFollow c =
      follow(QStringLiteral("kick"), QStringLiteral("https://kick.com/gamma"), QStringLiteral("gamma"));
  FollowManagerResult order;
  for (qint64 id : {c.id, a.id, b.id}) {
    StreamerFollowEntry entry;
    entry.entry_id = QString::number(id);
    order.follows.push_back(entry);
  }
  f.controller->apply_follow_manager_result(order);
  test::LivePublisher& first = publish(QStringLiteral("kick/gamma"), QStringLiteral("gamma"));
  publish(QStringLiteral("twitch/alpha"), QStringLiteral("alpha"));
  publish(QStringLiteral("youtube/@beta"), QStringLiteral("beta"));
  ASSERT_FALSE(f.controller->live().is_running());

  install_engine();
  f.controller->start();
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 2; }, 90)) << log();
  ASSERT_TRUE(wait_for(
      [&] {
        return recording_of(c).status == RecordingStatus::recording &&
               recording_of(a).status == RecordingStatus::recording && recording_of(b).id != 0;
      },
      30))
      << log();
  EXPECT_EQ(recording_of(b).status, RecordingStatus::queued);
  EXPECT_EQ(fetched_seconds({QStringLiteral("beta")}), 0);

  // The top one's broadcast ends, once it has been recorded for a moment:
  // its slot goes to the waiting one.
  ASSERT_TRUE(wait_for([&] { return fetched_seconds({QStringLiteral("gamma")}) >= 2; }, 60)) << log();
  first.end();
  ASSERT_TRUE(wait_for([&] { return count_log(COMPLETED) == 1; }, 90)) << log();
  ASSERT_TRUE(wait_for([&] { return count_log(STARTED) == 3; }, 60)) << log();
  EXPECT_EQ(recording_of(c).status, RecordingStatus::completed);
  EXPECT_TRUE(wait_for([&] { return recording_of(b).status == RecordingStatus::recording; }, 30));
  EXPECT_GE(*recording_of(b).started_at, *recording_of(c).ended_at);
}

}  // namespace
}  // namespace velmora
