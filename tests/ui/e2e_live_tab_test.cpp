// The Live tab end to end: the real window and controller, a follow added
// through the follow manager, a local HLS broadcast behind the channel shim
// (tests/fakes/live_local_shim.py), the recording growing in its row, and
// Stop leaving a playable file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "../live/live_publisher.h"
#include "app/paths.h"
#include "controller/controller.h"
#include "controller/live_bridge.h"
#include "live/live_store.h"
#include "support.h"
#include "ui/follow_manager_dialog.h"
#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui/streamer_follow_dialog.h"

namespace velmora {
namespace {

// Acts on the modal dialog of type T once it is shown: polled, because a
// dialog may open only after a worker answered. If none shows in time, the
// open modal dialog is rejected, so a failed step ends the test instead of
// leaving it waiting in a modal loop.
template <typename T>
void when_modal(std::function<void(T*)> act, int timeout_ms = 30000) {
  auto* poll = new QTimer;
  auto waited = std::make_shared<QElapsedTimer>();
  waited->start();
  QObject::connect(poll, &QTimer::timeout, [poll, waited, act, timeout_ms] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->deleteLater();
      poll->stop();
      act(dialog);
      return;
    }
    if (waited->elapsed() < timeout_ms) return;
    poll->deleteLater();
    poll->stop();
    ADD_FAILURE() << T::staticMetaObject.className() << " was not shown";
    if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) modal->reject();
  });
  poll->start(20);
}

TEST(LiveTabWithRealController, AFollowAddedInTheManagerIsRecordedAndStoppedIntoAPlayableFile) {
  ASSERT_TRUE(test::have_program(QStringLiteral("streamlink")));
  ASSERT_TRUE(test::have_program(QStringLiteral("yt-dlp")));
  ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
  test::TempDir dir;
  const QString www = dir.file(QStringLiteral("www"));
  QDir().mkpath(www);
  test::LocalHttpServer server(www, dir.file(QStringLiteral("http.log")));
  test::LivePublisher broadcast(www + QStringLiteral("/alpha"));
  const QString map_file = dir.file(QStringLiteral("streams.json"));
  QJsonObject map;
  map.insert(QStringLiteral("twitch/alpha"), server.url(QStringLiteral("/alpha/live.m3u8")));
  test::write_text(map_file, QString::fromUtf8(QJsonDocument(map).toJson()));
  qputenv("VELMORA_LIVE_SHIM_MAP", map_file.toUtf8());
  const QString shim = test::fake_program(QStringLiteral("live_local_shim.py"));
  const QString engine = dir.file(QStringLiteral("engine/yt-dlp"));
  test::write_text(engine, QStringLiteral("#!/bin/sh\nexec python3 '%1' yt-dlp \"$@\"\n").arg(shim));
  QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);

  const RuntimePaths paths{dir.file(QStringLiteral("data"))};
  test::write_text(paths.settings(),
                   QStringLiteral(R"({"download_directory": "%1", "language": "en", "live_max_concurrent_recordings": 2,
                                      "youtube_cookies_from_browser": "none"})")
                       .arg(dir.file(QStringLiteral("media"))));
  ControllerOptions options;
  options.engine_executable = [engine](const QString&) { return engine; };
  options.streamlink_command_prefix = QStringList{QStringLiteral("python3"), shim, QStringLiteral("streamlink")};
  options.live_tick_seconds = 0.25;
  LocalDownloadController controller(paths, options);
  {
    DownloadMainWindow window(&controller);
    controller.attach_window(&window);
    window.show();
    window.tabs()->setCurrentWidget(window.live_panel());

    // Follow streamer → Add streamer → paste the link → Add → Done.
    bool added = false;
    when_modal<FollowManagerDialog>([&](FollowManagerDialog* manager) {
      when_modal<StreamerFollowDialog>([](StreamerFollowDialog* follow) {
        QTest::keyClicks(follow->url_input(), QStringLiteral("https://www.twitch.tv/Alpha"));
        QTest::mouseClick(follow->submit_button(), Qt::LeftButton);
      });
      QTest::mouseClick(manager->add_button(), Qt::LeftButton);
      added = manager->entries().size() == 1;
      QTest::mouseClick(manager->done_button(), Qt::LeftButton);
    });
    QPushButton* follow_button = nullptr;
    for (auto* button : window.live_panel()->findChildren<QPushButton*>()) {
      if (button->text() == QStringLiteral("Follow streamer")) follow_button = button;
    }
    ASSERT_TRUE(follow_button);
    QTest::mouseClick(follow_button, Qt::LeftButton);
    ASSERT_TRUE(added);
    std::vector<StreamerFollowEntry> entries;
    controller.streamer_follow_entries(entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].request.url, QStringLiteral("https://www.twitch.tv/alpha"));
    EXPECT_EQ(window.raw_status(), QStringLiteral("Streamer-Follow-Liste wurde aktualisiert."));

    // The row appears and its recorded size grows.
    QTableWidget* table = window.live_panel()->table();
    const auto bytes = [&]() -> std::int64_t {
      const auto& rows = window.live_panel()->raw_rows();
      return rows.size() == 1 && rows[0].status == QLatin1String("recording") ? rows[0].downloaded_bytes : -1;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return bytes() > 0; }, 60000)) << window.raw_status().toStdString();
    const std::int64_t first = bytes();
    QTableWidgetItem* size_cell = table->item(0, 2);
    const QString first_text = size_cell->text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bytes() > first && table->item(0, 2)->text() != first_text; }, 30000));
    EXPECT_EQ(table->item(0, 2), size_cell);  // updated in place

    // Stop in the row: the file is finalised into the Live folder and plays.
    ASSERT_TRUE(window.live_panel()->action_enabled(0, 6));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, window.live_panel()->action_rect(0, 6).center());
    const auto finished = [&] {
      for (const LiveRecording& r : controller.live().store().list_recordings()) {
        if (r.status == RecordingStatus::stopped && r.destination) return true;
      }
      return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(finished, 60000)) << window.raw_status().toStdString();
    for (const LiveRecording& r : controller.live().store().list_recordings()) {
      ASSERT_TRUE(r.destination);
      EXPECT_GT(test::media_duration(*r.destination), 1.0) << r.destination->toStdString();
    }
    controller.close();
  }
}

}  // namespace
}  // namespace velmora
