#pragma once

#include <QDir>
#include <QProcess>
#include <QThread>
#include <stdexcept>

#include "support.h"

namespace velmora::test {

// ffmpeg encoding a test picture and tone into a rolling HLS playlist.
class LivePublisher {
 public:
  explicit LivePublisher(const QString& folder) : folder_(folder) {
    QDir().mkpath(folder);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"),
                                              QStringLiteral("-loglevel"),
                                              QStringLiteral("error"),
                                              QStringLiteral("-re"),
                                              QStringLiteral("-f"),
                                              QStringLiteral("lavfi"),
                                              QStringLiteral("-i"),
                                              QStringLiteral("testsrc=size=320x180:rate=25"),
                                              QStringLiteral("-f"),
                                              QStringLiteral("lavfi"),
                                              QStringLiteral("-i"),
                                              QStringLiteral("sine=frequency=440:sample_rate=44100"),
                                              QStringLiteral("-c:v"),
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
                                              QDir(folder).filePath(QStringLiteral("live.m3u8"))});
    if (!process_.waitForStarted(10000)) throw std::runtime_error("ffmpeg publisher did not start");
    // Wait until the playlist holds a few segments, as a running broadcast does.
    for (int i = 0; i < 300; ++i) {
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

  // Ends the broadcast the way a streamer does: the playlist gets its end mark.
  void end() {
    process_.write("q");
    process_.closeWriteChannel();
    process_.waitForFinished(15000);
  }

 private:
  QString folder_;
  QProcess process_;
};

}  // namespace velmora::test
