// The real window with the real controller and the real yt-dlp and ffmpeg: a
// user pastes a link, adds it, presses Start and sees the row finish, while
// the file lands in the final folder.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/paths.h"
#include "base/download_layout.h"
#include "controller/controller.h"
#include "planning/queue.h"
#include "support.h"
#include "ui/main_window.h"
#include "ui/queue_model.h"
#include "ui/queue_panel.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Runs one download through the real window and controller against media served from a temporary
// folder, with a shim script given as the engine. The server address goes into the environment and
// the settings file is written before the controller is built on those paths. From there the test
// acts as a user on the form and the start button, and polls the queue model while events run. At
// the end the row, the controller's queue item and the file on disk must agree.
TEST(WindowWithRealController, PastedLinkIsAddedStartedAndFinished) {
  test::TempDir served;
  test::make_media(served.path(), QStringLiteral("AbCdEf12345.mp4"), QStringLiteral("video"), 2);
  test::LocalHttpServer server(served.path());
  qputenv("VELMORA_SHIM_BASE", server.url(QString()).toUtf8());

  test::TempDir dir;
  const RuntimePaths paths{dir.file(QStringLiteral("data"))};
  const QString downloads = dir.file(QStringLiteral("media"));
  // The served file is an mp4 while the settings ask for mp3 audio, so the suffix checked at the
  // end cannot come from merely keeping the served name.
  test::write_text(paths.settings(),
                   QStringLiteral(R"({"download_directory": "%1", "youtube_cookies_from_browser": "none",
                                      "startup_media_kind": "audio", "audio_option": "mp3", "language": "en"})")
                       .arg(downloads));
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  LocalDownloadController controller(paths, options);
  {
    // The window lives in an inner scope because it holds a pointer to the controller and so must
    // be destroyed first, also when an ASSERT leaves the test early.
    DownloadMainWindow window(&controller);
    controller.attach_window(&window);
    window.show();

    window.download_form()->source_field()->setText(QStringLiteral("https://www.youtube.com/watch?v=AbCdEf12345"));
    QTest::keyClick(window.download_form()->source_field(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.queue_panel()->model()->rowCount() == 1; }, 30000));
    ASSERT_EQ(controller.queue().list_items().size(), 1u);

    QTest::mouseClick(window.queue_panel()->start_button(), Qt::LeftButton);
    const auto finished = [&] {
      // Looked up again on each poll, and a missing row counts as not finished.
      const QueueValues* row = window.queue_panel()->model()->values_at(0);
      return row && row->status_code == queue_status::COMPLETED;
    };
    ASSERT_TRUE(QTest::qWaitFor(finished, 120000)) << window.raw_status().toStdString();

    // No null check is needed: finished has just returned true for this row, and no events have
    // run since.
    const QueueValues* row = window.queue_panel()->model()->values_at(0);
    EXPECT_DOUBLE_EQ(row->progress_value, 100.0);
    EXPECT_FALSE(row->active);
    const QueueItem item = controller.queue().list_items().front();
    ASSERT_TRUE(item.destination.has_value());
    EXPECT_EQ(QFileInfo(*item.destination).absolutePath(), download_layout(downloads, false).queue_directory);
    EXPECT_EQ(QFileInfo(*item.destination).suffix(), QStringLiteral("mp3"));
    EXPECT_GT(test::media_duration(*item.destination), 1.0);
    EXPECT_EQ(row->destination, *item.destination);
    controller.close();
  }
}

}  // namespace
}  // namespace velmora
