// The controller with the real yt-dlp and ffmpeg: queued YouTube-style links
// reach files served on 127.0.0.1 through a small shim, and every job must end
// completed with a playable file in the final folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "base/download_layout.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

// Makes one clip per video id, serves the folder over local HTTP and queues three links, two as
// audio and one as video. One controller run works through the jobs with up to three at once. Once
// it is idle, each job is looked up again by its link, and its status, destination folder, file
// name and duration are checked. The server address has to be in the environment before the
// controller starts, and the jobs have to be queued before the wait for idle.
TEST(ControllerWithRealEngine, AudioAndVideoJobsCompleteIntoTheQueueFolder) {
  test::TempDir served;
  const QStringList ids{QStringLiteral("AbCdEf12345"), QStringLiteral("BcDeFg23456"), QStringLiteral("CdEfGh34567")};
  for (const QString& id : ids)
    test::make_media(served.path(), id + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  test::LocalHttpServer server(served.path());
  qputenv("VELMORA_SHIM_BASE", server.url(QString()).toUtf8());

  test::ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3, "youtube_cookies_from_browser": "none"})"));
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);
  auto& c = *f.controller;

  struct Job {
    QString id, media, format, extension;
  };
  // An empty extension means the container is left open: only the MP3 job pins its suffix, while
  // BEST and 360p skip that check below.
  const std::vector<Job> jobs = {{ids[0], QStringLiteral("audio"), QStringLiteral("MP3"), QStringLiteral("mp3")},
                                 {ids[1], QStringLiteral("audio"), QStringLiteral("BEST"), QString()},
                                 {ids[2], QStringLiteral("video"), QStringLiteral("360p"), QString()}};
  for (const Job& job : jobs) f.add(test::youtube(job.id), job.media, job.format);
  c.start();
  ASSERT_TRUE(c.wait_until_idle(240)) << f.window.log_lines().join(u'\n').toStdString();

  const DownloadLayout layout = download_layout(f.downloads, false);
  for (const Job& job : jobs) {
    // Matching by link rather than by position keeps the checks independent of the order in which
    // the queue lists its items.
    const QueueItem item = [&] {
      for (const QueueItem& i : c.queue().list_items()) {
        if (i.value == test::youtube(job.id)) return i;
      }
      return QueueItem{};
    }();
    ASSERT_EQ(item.status, queue_status::COMPLETED)
        << job.id.toStdString() << ": " << item.last_error.value_or(QString()).toStdString() << "\n"
        << f.window.log_lines().join(u'\n').toStdString();
    // Must stay a fatal assertion, because the next line dereferences the optional.
    ASSERT_TRUE(item.destination.has_value());
    const QFileInfo file(*item.destination);
    EXPECT_EQ(file.absolutePath(), layout.queue_directory);
    EXPECT_TRUE(file.fileName().contains(QStringLiteral("[%1]").arg(job.id))) << file.fileName().toStdString();
    if (!job.extension.isEmpty()) {
      EXPECT_EQ(file.suffix(), job.extension);
    }
    // Existence alone is not enough: the file must also report a duration above 1.0.
    EXPECT_GT(test::media_duration(file.absoluteFilePath()), 1.0) << file.fileName().toStdString();
  }
  // Successful jobs leave nothing behind in the staging folder.
  EXPECT_EQ(QDir(layout.temporary_directory).entryList(QDir::Files), QStringList{});
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Warteschlange abgeschlossen.")));
}

}  // namespace
}  // namespace velmora
