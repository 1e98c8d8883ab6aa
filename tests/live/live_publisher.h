#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <stdexcept>

#include "support.h"

namespace velmora::test {

// Stream types and container of a file as ffprobe reads them.
inline QString describe_media(const QString& path) {
  QProcess probe;
  probe.start(QStringLiteral("ffprobe"),
              {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
               QStringLiteral("format=format_name:stream=codec_type,codec_name"), QStringLiteral("-of"),
               QStringLiteral("default=noprint_wrappers=1"), path});
  probe.waitForFinished(30000);
  return QString::fromUtf8(probe.readAllStandardOutput());
}

// ffmpeg encoding a test picture and tone into a rolling HLS playlist.
class LivePublisher {
 public:
  // `timed_id3`: an MPEG-TS holding a timed ID3 stream (tests/fakes/timed_id3_ts.py),
  // copied into the broadcast as its data stream.
  explicit LivePublisher(const QString& folder, const QString& timed_id3 = QString()) : folder_(folder) {
    QDir().mkpath(folder);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"),        QStringLiteral("-re"),
                          QStringLiteral("-f"),           QStringLiteral("lavfi"),
                          QStringLiteral("-i"),           QStringLiteral("testsrc=size=320x180:rate=25"),
                          QStringLiteral("-f"),           QStringLiteral("lavfi"),
                          QStringLiteral("-i"),           QStringLiteral("sine=frequency=440:sample_rate=44100")};
    if (!timed_id3.isEmpty()) {
      arguments << QStringLiteral("-i") << timed_id3 << QStringLiteral("-map") << QStringLiteral("0:v")
                << QStringLiteral("-map") << QStringLiteral("1:a") << QStringLiteral("-map") << QStringLiteral("2:d")
                << QStringLiteral("-c:d") << QStringLiteral("copy");
    }
    arguments << QStringList{QStringLiteral("-c:v"),
                             QStringLiteral("libx264"),
                             QStringLiteral("-preset"),
                             QStringLiteral("ultrafast"),
                             QStringLiteral("-pix_fmt"),
                             QStringLiteral("yuv420p"),
                             QStringLiteral("-g"),
                             QStringLiteral("25"),
                             QStringLiteral("-c:a"),
                             QStringLiteral("aac"),
                             QStringLiteral("-f"),
                             QStringLiteral("hls"),
                             QStringLiteral("-hls_time"),
                             QStringLiteral("1"),
                             QStringLiteral("-hls_list_size"),
                             QStringLiteral("6"),
                             QStringLiteral("-hls_flags"),
                             QStringLiteral("delete_segments"),
                             QDir(folder).filePath(QStringLiteral("live.m3u8"))};
    process_.start(QStringLiteral("ffmpeg"), arguments);
    if (!process_.waitForStarted(30000)) throw std::runtime_error("ffmpeg publisher did not start");
    // Wait until the playlist holds a few segments, as a running broadcast
    // does. Encoding runs in real time, slower on a loaded machine; the limit
    // only bounds a publisher that never gets going.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
      if (test::read_text(QDir(folder).filePath(QStringLiteral("live.m3u8"))).count(QStringLiteral("#EXTINF")) >= 3) {
        return;
      }
      QThread::msleep(50);
    }
    throw std::runtime_error("ffmpeg publisher wrote no playlist");
  }

  ~LivePublisher() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  const QString& folder() const { return folder_; }

  // Ends the broadcast the way a streamer does: the playlist gets its end mark.
  void end() {
    process_.write("q");
    process_.closeWriteChannel();
    process_.waitForFinished(30000);
  }

 private:
  QString folder_;
  QProcess process_;
};

}  // namespace velmora::test
