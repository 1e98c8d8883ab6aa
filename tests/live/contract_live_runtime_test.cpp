// The runtime with the real Streamlink and ffmpeg on a live HLS broadcast that
// ffmpeg publishes on 127.0.0.1: the broadcast drops, comes back within the
// reconnect window, and ends; the recording continues into a second piece and
// is saved as one playable file. Only the channel link of each command is
// swapped for the local stream; the probe is scripted (it would ask Twitch).

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <map>

#include "engine/executables.h"
#include "live/live_runtime.h"
#include "live_publisher.h"
#include "live_runtime_fixture.h"
#include "support.h"

namespace velmora {
namespace {

// Starts the real programs with the channel link replaced by the local stream.
class LocalStreamLauncher final : public ProcessLauncher {
 public:
  LocalStreamLauncher(QString channel_url, QString stream_url)
      : channel_url_(std::move(channel_url)), stream_url_(std::move(stream_url)) {}
  std::unique_ptr<RunningProcess> start(const QStringList& command) override {
    QStringList mapped = command;
    for (QString& argument : mapped) {
      if (argument == channel_url_) argument = stream_url_;
    }
    ++launches;
    return real_.start(mapped);
  }
  int launches = 0;

 private:
  QString channel_url_;
  QString stream_url_;
  PopenProcessLauncher real_;
};

TEST(LiveRuntimeContract, ADroppedBroadcastContinuesInASecondPieceAndEndsAsOnePlayableFile) {
  ASSERT_TRUE(test::have_program(QStringLiteral("streamlink")));
  ASSERT_TRUE(find_ffmpeg().has_value());
  test::TempDir dir;
  const QString www = dir.file(QStringLiteral("www"));
  test::LocalHttpServer server(www, dir.file(QStringLiteral("http.log")));
  const QString channel_url = QStringLiteral("https://www.twitch.tv/contract");

  LiveStore store(dir.file(QStringLiteral("live.sqlite3")));
  const LiveChannel channel = store.upsert_channel(QStringLiteral("twitch"), QStringLiteral("contract"), channel_url,
                                                   QStringLiteral("Contract"));
  store.create_follow(channel.id, dir.file(QStringLiteral("Live")));
  test::ScriptedProber prober;
  prober.live(channel_url, QStringLiteral("b42"), QStringLiteral("Local broadcast"));
  LocalStreamLauncher launcher(channel_url, server.url(QStringLiteral("/live.m3u8")));
  LiveRuntimeConfig config;
  config.store = &store;
  config.yt_dlp_path = find_on_search_path(QStringLiteral("yt-dlp"));
  config.streamlink_command_prefix = QStringList{find_on_search_path(QStringLiteral("streamlink"))};
  config.ffmpeg_path = find_ffmpeg();
  config.prober = &prober;
  config.launcher = &launcher;
  config.temporary_directory = dir.file(QStringLiteral("temp"));
  LiveRuntime runtime(config);

  RuntimeEvents events;
  auto run_for = [&](int milliseconds, const std::function<bool()>& until = nullptr) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
      const RuntimeEvents more = runtime.tick();
      events.insert(events.end(), more.begin(), more.end());
      if (until && until()) return true;
      QThread::msleep(250);
    }
    return false;
  };
  auto has = [&](const QString& kind) { return test::LiveRuntimeFixture::find(events, kind) != nullptr; };
  // The recorder's working files by path, with their sizes.
  using Sizes = std::map<QString, qint64>;
  auto working_files = [&] {
    Sizes sizes;
    QDirIterator files(dir.file(QStringLiteral("temp")), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      sizes[path] = QFileInfo(path).size();
    }
    return sizes;
  };
  // Whether a working file is new or larger than it was.
  auto written_since = [&](const Sizes& before) {
    for (const auto& [path, size] : working_files()) {
      const auto earlier = before.find(path);
      if (size > (earlier == before.end() ? 0 : earlier->second)) return true;
    }
    return false;
  };

  auto first = std::make_unique<test::LivePublisher>(www);
  ASSERT_TRUE(run_for(60000, [&] { return has(QStringLiteral("started")); }));
  // Six seconds of the broadcast from the moment the recorder writes: a
  // loaded machine can take seconds to start Streamlink.
  ASSERT_TRUE(run_for(60000, [&] { return written_since({}); })) << "the first piece was never written";
  run_for(6000);
  // The connection drops: the publisher dies and its playlist disappears.
  first.reset();
  QDir(www).removeRecursively();
  ASSERT_TRUE(run_for(90000, [&] { return has(QStringLiteral("retry")); }))
      << test::LiveRuntimeFixture::kinds(events).join(u',').toStdString();
  // Streamlink ended with 0, and the probe still saw the broadcast: a drop, not an end.
  EXPECT_EQ(store.list_recordings().at(0).last_error, runtime_text::CONNECTION_DROPPED);
  // The broadcast comes back within the window; the next attempt is a new piece.
  const Sizes first_piece = working_files();
  test::LivePublisher second(www);
  ASSERT_TRUE(run_for(60000, [&] { return launcher.launches >= 2 && runtime.active_count() == 1; }));
  ASSERT_TRUE(run_for(60000, [&] { return written_since(first_piece); })) << "the second piece was never written";
  run_for(6000);
  // The streamer ends the broadcast.
  prober.offline(channel_url);
  second.end();
  ASSERT_TRUE(run_for(90000, [&] { return has(QStringLiteral("completed")); }))
      << test::LiveRuntimeFixture::kinds(events).join(u',').toStdString();

  const LiveRecording recording = store.list_recordings().at(0);
  EXPECT_EQ(recording.status, RecordingStatus::completed);
  ASSERT_TRUE(recording.destination);
  EXPECT_TRUE(recording.destination->endsWith(QStringLiteral("Local broadcast [b42].mkv")));
  // Both pieces are in the file: about six seconds each, at least.
  EXPECT_GT(test::media_duration(*recording.destination), 10.0);
  EXPECT_TRUE(QDir(dir.file(QStringLiteral("temp"))).entryList(QDir::Files).isEmpty())
      << QDir(dir.file(QStringLiteral("temp"))).entryList(QDir::Files).join(u',').toStdString();
}

}  // namespace
}  // namespace velmora
