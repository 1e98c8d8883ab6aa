// The older Twitch recorder run by the real yt-dlp (behind the local shim)
// against a broadcast that ffmpeg publishes on 127.0.0.1 with a timed ID3
// data stream, and its finaliser bringing the results into Matroska and MP4
// with the real ffmpeg.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <thread>

#include "engine/executables.h"
#include "live/twitch_finaliser.h"
#include "live/twitch_recorder.h"
#include "live_publisher.h"
#include "support.h"

namespace velmora {
namespace {

// The broadcast's own segments joined byte for byte, as a download that keeps
// them as they come writes them: the ID3 stream stays in.
QString join_segments(const QString& broadcast, const QString& target) {
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly)) return QString();
  const QStringList playlist = test::read_text(QDir(broadcast).filePath(QStringLiteral("live.m3u8"))).split(u'\n');
  for (const QString& line : playlist) {
    QFile segment(QDir(broadcast).filePath(line.trimmed()));
    if (line.trimmed().endsWith(QStringLiteral(".ts")) && segment.open(QIODevice::ReadOnly))
      out.write(segment.readAll());
  }
  return target;
}

TEST(TwitchRecorderContract, RecordsABroadcastThatTheFinaliserBringsIntoMkvAndMp4) {
  ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
  const std::optional<QString> ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg.has_value());
  test::TempDir dir;
  const QString id3 = dir.file(QStringLiteral("id3.ts"));
  ASSERT_EQ(QProcess::execute(QStringLiteral("python3"),
                              {test::fake_program(QStringLiteral("timed_id3_ts.py")), id3, QStringLiteral("120")}),
            0);
  const QString www = dir.file(QStringLiteral("www"));
  test::LivePublisher broadcast(www + QStringLiteral("/alpha"), id3);
  test::LocalHttpServer server(www);
  const QString map_file = dir.file(QStringLiteral("streams.json"));
  QJsonObject map;
  map.insert(QStringLiteral("twitch/alpha"), server.url(QStringLiteral("/alpha/live.m3u8")));
  test::write_text(map_file, QString::fromUtf8(QJsonDocument(map).toJson()));
  qputenv("VELMORA_LIVE_SHIM_MAP", map_file.toUtf8());
  const QString engine = dir.file(QStringLiteral("engine/yt-dlp"));
  test::write_text(engine, QStringLiteral("#!/bin/sh\nexec python3 '%1' yt-dlp \"$@\"\n")
                               .arg(test::fake_program(QStringLiteral("live_local_shim.py"))));
  QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);

  // Records until the user stops it, as the service's stop flag does.
  TwitchLiveRecorder recorder(engine, ffmpeg);
  const TwitchRecordingRequest request =
      make_twitch_recording_request(QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("best"),
                                    dir.file(QStringLiteral("temp")), QStringLiteral("mkv"));
  EventFlag stop, abort;
  // Stopped once it has recorded a stretch of the broadcast. The time counts
  // from the moment the recording appears in the folder: a loaded machine can
  // take seconds to start the engine, and the file must still hold it.
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    const auto writing = [&] {
      QDirIterator files(request.output_directory, QDir::Files, QDirIterator::Subdirectories);
      while (files.hasNext()) {
        if (QFileInfo(files.next()).size() > 0) return true;
      }
      return false;
    };
    QElapsedTimer waited;
    waited.start();
    while (!returned && !writing() && waited.elapsed() < 120000)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QElapsedTimer recording;
    recording.start();
    while (!returned && recording.elapsed() < 8000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.set();
  });
  // yt-dlp reports no progress while its ffmpeg records a live stream (the
  // service measures the file instead) and a stopped run is ended before it
  // flushes; the file is found by what changed in the folder.
  const TwitchRecordingResult recorded = recorder.record(request, {}, stop, abort);
  returned = true;
  stopper.join();
  ASSERT_TRUE(recorded.destination.has_value()) << recorded.output.toStdString();
  ASSERT_TRUE(QFileInfo(*recorded.destination).isFile()) << recorded.destination->toStdString();
  const qint64 size = QFileInfo(*recorded.destination).size();
  EXPECT_GT(size, 50000);
  // The stop ended the whole tree: no ffmpeg of the engine's goes on writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(QFileInfo(*recorded.destination).size(), size);

  // yt-dlp keeps only picture and sound of a live stream; a piece made of the
  // broadcast's segments carries the timed ID3 stream into the finaliser.
  QDir().mkpath(dir.file(QStringLiteral("pieces")));
  const QString piece = join_segments(www + QStringLiteral("/alpha"),
                                      dir.file(QStringLiteral("pieces/Twitch - alpha - Piece [p7] - NA.ts")));
  ASSERT_TRUE(test::describe_media(piece).contains(QStringLiteral("codec_name=timed_id3")))
      << test::describe_media(piece).toStdString();

  struct Case {
    QString source;
    QString stream_id;
    QString container;
    QString format;
    double min_seconds;
  };
  const Case cases[] = {
      {*recorded.destination, QStringLiteral("live"), QStringLiteral("mkv"), QStringLiteral("format_name=matroska"), 4},
      {*recorded.destination, QStringLiteral("live"), QStringLiteral("mp4"), QStringLiteral("format_name=mov,mp4"), 4},
      {piece, QStringLiteral("p7"), QStringLiteral("mkv"), QStringLiteral("format_name=matroska"), 2},
      {piece, QStringLiteral("p7"), QStringLiteral("mp4"), QStringLiteral("format_name=mov,mp4"), 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE((QFileInfo(c.source).fileName() + QStringLiteral(" -> ") + c.container).toStdString());
    ++n;
    // Each case finalises its own copy: finalising consumes the source.
    const QString work = dir.file(QStringLiteral("work%1").arg(n));
    QDir().mkpath(work);
    const QString copy = QDir(work).filePath(QFileInfo(c.source).fileName());
    ASSERT_TRUE(QFile::copy(c.source, copy));
    const QString output = dir.file(QStringLiteral("Live%1").arg(n));
    TwitchFinaliser::Parts parts;
    parts.live_output_directory = [output] { return output; };
    parts.ffmpeg = ffmpeg;
    TwitchFinaliser finaliser(std::move(parts));
    LiveStreamEvent event;
    event.subscription_id = 1;
    event.channel_url = QStringLiteral("https://www.twitch.tv/alpha");
    event.stream_id = c.stream_id;
    event.video_container = c.container;

    const std::optional<QString> final_path = finaliser.finalize(event, copy);
    ASSERT_TRUE(final_path.has_value());
    EXPECT_EQ(QFileInfo(*final_path).absolutePath(), QFileInfo(output).absoluteFilePath());
    EXPECT_EQ(QFileInfo(*final_path).suffix(), c.container);
    const QString media = test::describe_media(*final_path);
    EXPECT_TRUE(media.contains(c.format)) << media.toStdString();
    EXPECT_TRUE(media.contains(QStringLiteral("codec_type=video"))) << media.toStdString();
    EXPECT_TRUE(media.contains(QStringLiteral("codec_type=audio"))) << media.toStdString();
    EXPECT_GT(test::media_duration(*final_path), c.min_seconds);
    EXPECT_FALSE(QFileInfo::exists(copy));
  }
}

}  // namespace
}  // namespace velmora
