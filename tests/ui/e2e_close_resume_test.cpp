// Closing the window while a download runs keeps it for later: the real
// window and controller with the real yt-dlp (through the address shim, on a
// throttled local server), a user's close that pauses the job and leaves its
// partial file, then the next launch on the same data folder, where Start
// continues the download from that partial file to a finished one.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <atomic>

#include "../controller/controller_fixture.h"
#include "app/paths.h"
#include "base/download_layout.h"
#include "controller/controller.h"
#include "planning/queue.h"
#include "support.h"
#include "ui/desktop_integration.h"
#include "ui/desktop_services.h"
#include "ui/main_window.h"
#include "ui/queue_model.h"
#include "ui/queue_panel.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

const QString MEDIA_ID = QStringLiteral("AbCdEf12345");

// A desktop without a notification area that records the quit instead of
// ending the test's event loop.
class RecordingDesktop : public DesktopServices {
 public:
  std::atomic<int> quits{0};
  bool notification_area_available() const override { return false; }
  void power_off() override {}
  void open_link(const QUrl&) override {}
  void quit() override { ++quits; }
};

// The job's partial files in the in-progress folder, by name and size.
std::vector<QFileInfo> partial_files(const QString& folder) {
  std::vector<QFileInfo> found;
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files)) {
    if (info.fileName().contains(QStringLiteral("[%1]").arg(MEDIA_ID)) &&
        info.fileName().endsWith(QStringLiteral(".part"))) {
      found.push_back(info);
    }
  }
  return found;
}

// The byte offsets the engine asked the server for when fetching the media.
QList<qint64> requested_offsets(const QString& http_log) {
  static const QRegularExpression ranged(
      QStringLiteral(R"(^GET /%1\.mp4\S* bytes=(\d+)-)").arg(QRegularExpression::escape(MEDIA_ID)));
  QList<qint64> offsets;
  for (const QString& line : test::read_text(http_log).split(u'\n')) {
    const auto match = ranged.match(line);
    if (match.hasMatch()) offsets << match.captured(1).toLongLong();
  }
  return offsets;
}

const QueueValues* shown_row(DownloadMainWindow& window) {
  return window.queue_panel()->model()->rowCount() == 1 ? window.queue_panel()->model()->values_at(0) : nullptr;
}

TEST(CloseResume, ClosingPausesTheRunningDownloadAndTheNextStartContinuesIt) {
  ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
  ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  test::TempDir served;
  const QString media = test::make_media(served.path(), MEDIA_ID + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  const qint64 media_size = QFileInfo(media).size();
  test::TempDir dir;
  const QString http_log = dir.file(QStringLiteral("http.log"));
  test::LocalHttpServer server(served.path(), http_log);
  test::ScopedEnv env;
  env.set("VELMORA_SHIM_BASE", server.url(QString()));
  // About ten seconds for the whole file: still running when the window closes.
  env.set("VELMORA_SHIM_QUERY", QStringLiteral("?rate=%1").arg(std::max<qint64>(media_size / 10, 2048)));

  const RuntimePaths paths{dir.file(QStringLiteral("data"))};
  const QString downloads = dir.file(QStringLiteral("media"));
  test::write_text(paths.settings(),
                   QStringLiteral(R"({"download_directory": "%1", "language": "en", "close_to_tray": false,
                                      "check_for_updates_on_launch": false, "application_update_mode": "off",
                                      "youtube_cookies_from_browser": "none", "startup_media_kind": "video",
                                      "video_option": "360p"})")
                       .arg(downloads));
  const DownloadLayout layout = download_layout(downloads, false);
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };

  qint64 paused_size = 0;
  {
    RecordingDesktop desktop;
    LocalDownloadController controller(paths, options);
    DownloadMainWindow window(&controller, nullptr, {}, &desktop);
    controller.attach_window(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Typed into the source field and added with the visible Add button.
    DownloadForm* form = window.download_form();
    QTest::keyClicks(form->source_field(), QStringLiteral("https://www.youtube.com/watch?v=") + MEDIA_ID);
    QPushButton* add = form->add_button()->isVisible() ? form->add_button() : form->compact_add_button();
    ASSERT_TRUE(add->isVisible());
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown_row(window) != nullptr; }, 30000))
        << window.raw_status().toStdString();

    QTest::mouseClick(window.queue_panel()->start_button(), Qt::LeftButton);
    const auto writing = [&] {
      const QueueValues* row = shown_row(window);
      if (!row || row->status_code != queue_status::RUNNING || row->downloaded_bytes.value_or(0) <= 0) return false;
      const auto parts = partial_files(layout.in_progress_directory);
      return parts.size() == 1 && parts[0].size() > 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(writing, 30000)) << window.raw_status().toStdString();

    // A user's close: the window stays until the controller closed, then quits.
    window.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() > 0; }, 30000));
    EXPECT_EQ(desktop.quits.load(), 1);
    EXPECT_TRUE(window.desktop_integration()->exiting());
  }

  // Kept for later: paused in the database, the partial file still waiting.
  qint64 row_id = -1;
  {
    DownloadQueue queue(paths.database());
    const std::vector<QueueItem> items = queue.list_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, queue_status::PAUSED);
    EXPECT_EQ(items[0].value, test::youtube(MEDIA_ID));
    row_id = items[0].id;
  }
  const auto parts = partial_files(layout.in_progress_directory);
  ASSERT_EQ(parts.size(), 1u) << QDir(layout.in_progress_directory).entryList(QDir::Files).join(u' ').toStdString();
  paused_size = parts[0].size();
  EXPECT_GT(paused_size, 0);
  EXPECT_LT(paused_size, media_size);
  EXPECT_EQ(QDir(layout.queue_directory).entryList(QDir::Files), QStringList{});
  const QList<qint64> offsets_before = requested_offsets(http_log);

  // The next launch on the same data folder: the row waits, paused, for Start.
  {
    RecordingDesktop desktop;
    LocalDownloadController controller(paths, options);
    DownloadMainWindow window(&controller, nullptr, {}, &desktop);
    controller.attach_window(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown_row(window) != nullptr; }, 30000));
    EXPECT_EQ(shown_row(window)->status_code, queue_status::PAUSED);
    EXPECT_EQ(shown_row(window)->id, QString::number(row_id));
    EXPECT_EQ(controller.queue().get(row_id).status, queue_status::PAUSED);

    QTest::mouseClick(window.queue_panel()->start_button(), Qt::LeftButton);
    const auto finished = [&] {
      const QueueValues* row = shown_row(window);
      return row && (row->status_code == queue_status::COMPLETED || row->status_code == queue_status::FAILED ||
                     row->status_code == queue_status::NEEDS_ATTENTION);
    };
    ASSERT_TRUE(QTest::qWaitFor(finished, 45000)) << window.raw_status().toStdString();

    const QueueItem item = controller.queue().get(row_id);
    ASSERT_EQ(item.status, queue_status::COMPLETED) << item.last_error.value_or(QString()).toStdString();
    EXPECT_EQ(shown_row(window)->status_code, queue_status::COMPLETED);
    ASSERT_TRUE(item.destination.has_value());
    const QFileInfo file(*item.destination);
    EXPECT_EQ(file.absolutePath(), layout.queue_directory);
    EXPECT_TRUE(file.fileName().contains(QStringLiteral("[%1]").arg(MEDIA_ID))) << file.fileName().toStdString();
    EXPECT_GT(test::media_duration(file.absoluteFilePath()), 1.0) << file.fileName().toStdString();
    EXPECT_TRUE(partial_files(layout.in_progress_directory).empty());

    // Continued where the partial file ended, not fetched from the start again.
    const QList<qint64> offsets = requested_offsets(http_log).mid(offsets_before.size());
    QStringList shown;
    for (qint64 offset : offsets) shown << QString::number(offset);
    EXPECT_TRUE(offsets.contains(paused_size))
        << "paused at " << paused_size << ", requested from: " << shown.join(u',').toStdString();
    controller.close();
  }
}

}  // namespace
}  // namespace velmora
