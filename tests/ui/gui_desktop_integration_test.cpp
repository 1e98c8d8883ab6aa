// Closing, the notification area, the safe exit and the completion actions of
// the real main window, offscreen, with a stand-in desktop.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ui/desktop_integration.h"
#include "ui/desktop_services.h"
#include "ui/main_window.h"
#include "ui/shutdown_countdown.h"

namespace velmora {
namespace {

// A desktop whose notification area a test switches on or off, and which
// records power-off and quit instead of doing them.
class FakeDesktop : public DesktopServices {
 public:
  // Read whenever the notification area is asked about, so a test that wants none clears it before
  // it builds the window.
  bool tray = true;
  std::atomic<int> power_offs{0};
  std::atomic<int> quits{0};
  // Holds what controller_closed answered at the moment of power-off. Looking at the controller
  // after the test could not show the order, because by then it is closed either way.
  std::atomic<bool> power_off_after_close{false};
  // Optional: while it is empty, power_off only counts and power_off_after_close stays false.
  std::function<bool()> controller_closed;
  std::vector<QUrl> opened;

  bool notification_area_available() const override { return tray; }
  void power_off() override {
    if (controller_closed) power_off_after_close = controller_closed();
    ++power_offs;
  }
  void open_link(const QUrl& url) override { opened.push_back(url); }
  void quit() override { ++quits; }
};

// A controller whose close blocks until the test releases it, like one that
// finalises a long recording.
class ClosingController : public ControllerApi {
 public:
  // offers() answers from this set alone. It holds no operation for stopping recordings, which is
  // why the third tray entry is expected to be disabled.
  std::set<ControllerOperation> offered{ControllerOperation::close, ControllerOperation::active_live_rows,
                                        ControllerOperation::pause, ControllerOperation::settings};
  std::vector<LiveRow> live;
  // Raised on entry to close, whereas closed is set only when the wait is over. closes at 1 with
  // closed still false therefore means that a close is under way.
  std::atomic<int> closes{0};
  std::atomic<bool> closed{false};
  std::atomic<int> pauses{0};
  // Guarded by mutex_ once a close may be running. A test sets it directly only before the window
  // exists.
  bool hold_close = false;

  bool offers(ControllerOperation op) const override { return offered.count(op) > 0; }
  std::vector<LiveRow> active_live_rows() override { return live; }
  QueueRowsResult pause() override {
    ++pauses;
    return std::nullopt;
  }
  // With hold_close set this blocks the calling thread until release(), so it must not be called
  // on the thread that runs the event loop and the test. The predicate is checked before sleeping,
  // so a release that came earlier is not lost and a spurious wake-up does not end the wait.
  void close() override {
    ++closes;
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !hold_close; });
    closed = true;
  }
  // The flag changes under the mutex, so it cannot slip in between the waiter's check and its
  // sleep. Notifying after the unlock spares the woken thread a second wait for the lock.
  void release() {
    {
      std::lock_guard guard(mutex_);
      hold_close = false;
    }
    released_.notify_all();
  }
  Settings settings() const override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
};

// A live row marked active, put into ClosingController::live so that an exit meets a recording in
// progress.
LiveRow recording_row() {
  LiveRow row;
  row.id = QStringLiteral("follow:1");
  row.platform = QStringLiteral("twitch");
  row.channel = QStringLiteral("somebody");
  row.status = QStringLiteral("recording");
  row.active = true;
  return row;
}

// German unless a test names another language, so the untranslated German texts can be expected as
// they stand.
Settings with_close_to_tray(bool on, const QString& language = QStringLiteral("de")) {
  Settings settings;
  settings.close_to_tray = on;
  settings.language = language;
  return settings;
}

TEST(DesktopIntegration, CloseToTrayHidesTheWindowAndKeepsEverythingRunning) {
  FakeDesktop desktop;
  ClosingController controller;
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.apply_preferences(with_close_to_tray(true, QStringLiteral("en")));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // QWidget::close() returns false when the close event is refused. Hiding looks the same as an
  // exit from here, so the checks on closes and exiting() below tell the two apart.
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  ASSERT_NE(window.desktop_integration()->tray_icon(), nullptr);
  EXPECT_TRUE(window.desktop_integration()->tray_icon()->isVisible());
  EXPECT_EQ(controller.closes.load(), 0);
  EXPECT_FALSE(window.desktop_integration()->exiting());

  // The menu's first entry brings the window back.
  QMenu* menu = window.desktop_integration()->tray_menu();
  // The entries are then taken by position, and actions() counts separators too. The indices 0, 1
  // and 2 hold only while no separator stands before the third entry.
  ASSERT_NE(menu, nullptr);
  menu->actions().at(0)->trigger();
  EXPECT_TRUE(window.isVisible());
  // The pause entry is the queue's pause action.
  menu->actions().at(1)->trigger();
  EXPECT_EQ(controller.pauses.load(), 1);
  // Without live recording in the controller, stopping them is not offered.
  EXPECT_FALSE(menu->actions().at(2)->isEnabled());
}

// The close-to-tray setting is on here but gives way: without an icon a hidden window could not be
// brought back.
TEST(DesktopIntegration, WithoutANotificationAreaClosingRunsTheSafeExit) {
  FakeDesktop desktop;
  desktop.tray = false;
  ClosingController controller;
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.apply_preferences(with_close_to_tray(true));
  window.show();
  window.close();
  EXPECT_EQ(window.desktop_integration()->tray_icon(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() == 1; }, 30000));
  EXPECT_EQ(controller.closes.load(), 1);
}

TEST(DesktopIntegration, TrayMenuTextsFollowTheLanguage) {
  FakeDesktop desktop;
  DownloadMainWindow window(nullptr, nullptr, {}, &desktop);
  window.apply_preferences(with_close_to_tray(true, QStringLiteral("de")));
  window.show_notification(QStringLiteral("Titel"), QStringLiteral("Text"));
  QMenu* menu = window.desktop_integration()->tray_menu();
  ASSERT_NE(menu, nullptr);
  const auto texts = [&] {
    QStringList list;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) list << action->text();
    }
    return list;
  };
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("Velmora öffnen"), QStringLiteral("Normale Downloads pausieren"),
                                  QStringLiteral("Alle Live-Aufnahmen stoppen"), QStringLiteral("Sicher beenden")}));
  // The menu pointer is the one fetched before the switch, so a language change has to relabel the
  // existing entries and may not replace the menu.
  window.apply_preferences(with_close_to_tray(true, QStringLiteral("en")));
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("Open Velmora"), QStringLiteral("Pause regular downloads"),
                                  QStringLiteral("Stop all live recordings"), QStringLiteral("Exit safely")}));
  window.apply_preferences(with_close_to_tray(true, QStringLiteral("fr")));
  EXPECT_EQ(texts().first(), QStringLiteral("Ouvrir Velmora"));
}

// Follows one held close from start to end: the first request is refused but begins the exit, the
// controller closes while events go on running, and quit comes only after the release. Only then
// does the window accept being closed.
TEST(DesktopIntegration, ClosingWaitsForFinalisationWhileTheWindowStaysResponsive) {
  FakeDesktop desktop;
  ClosingController controller;
  controller.live = {recording_row()};
  controller.hold_close = true;
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.apply_preferences(with_close_to_tray(false));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Closing asks nothing and returns at once.
  EXPECT_FALSE(window.close());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.desktop_integration()->exiting());
  EXPECT_EQ(window.raw_status(),
            QStringLiteral("Live-Aufnahme wird finalisiert – Velmora schließt anschließend automatisch …"));
  // The window stays visible to show the status, but its content is disabled so that nothing new
  // can be started during the exit.
  EXPECT_FALSE(window.centralWidget()->isEnabled());

  // The event loop runs while the close is held: a timer fires.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(20);
  // Both conditions are needed: closes at 1 shows that the close has been entered, and three ticks
  // of the 20 ms timer show that events were still handled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.closes.load() == 1 && ticks >= 3; }, 30000));
  EXPECT_FALSE(controller.closed.load());
  // A second close request while waiting starts nothing new.
  EXPECT_FALSE(window.close());
  // Gives a wrongly started second exit time to show. The count of closes is checked again after
  // the release, where a second one would make it 2.
  QTest::qWait(50);
  EXPECT_EQ(desktop.quits.load(), 0);

  controller.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() == 1; }, 30000));
  EXPECT_TRUE(controller.closed.load());
  EXPECT_EQ(controller.closes.load(), 1);
  // Quitting closes every window first and gives up when one refuses.
  EXPECT_TRUE(window.close());
}

// A logout or `kill` ends the program even when closing would only hide the
// window to the notification area.
TEST(DesktopIntegration, TerminationRunsTheSafeExitWithoutTheNotificationArea) {
  FakeDesktop desktop;
  ClosingController controller;
  controller.live = {recording_row()};
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.apply_preferences(with_close_to_tray(true));
  window.show();
  window.desktop_integration()->exit_on_termination();
  // Nobody may be there to answer a question when a session ends, so the call has to come back
  // without leaving a dialog open.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() == 1; }, 30000));
  EXPECT_EQ(controller.closes.load(), 1);
  EXPECT_EQ(window.desktop_integration()->tray_icon(), nullptr);
  EXPECT_TRUE(window.close());
}

TEST(DesktopIntegration, SafeExitFromTheMenuTellsAboutARecordingFirst) {
  FakeDesktop desktop;
  ClosingController controller;
  controller.live = {recording_row()};
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.show();
  QString title;
  // Queued before safe_exit() because the message box runs its own event loop and the call does
  // not return until it is answered. The timer fires inside that loop, notes the title and
  // accepts.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      box->accept();
    }
  });
  window.safe_exit();
  EXPECT_EQ(title, QStringLiteral("Live-Aufnahme wird gespeichert"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() == 1; }, 30000));
  EXPECT_EQ(controller.closes.load(), 1);
}

// One way for the countdown to end. expected_power_offs is the final count and also picks the
// branch of checks: above 0 the test waits for the exit, at 0 it makes sure none began.
struct CountdownCase {
  const char* name;
  bool cancel;
  int expected_power_offs;
};

class ShutdownAction : public ::testing::TestWithParam<CountdownCase> {};

// After a run that completed a download the controller asks for "shutdown":
// the countdown shows, and only when it is not cancelled are recordings
// saved (the controller closed) and then the power switched off.
TEST_P(ShutdownAction, ShowsTheCountdownAndPowersOffOnlyWhenNotCancelled) {
  const CountdownCase& k = GetParam();
  FakeDesktop desktop;
  ClosingController controller;
  desktop.controller_closed = [&] { return controller.closed.load(); };
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  window.desktop_integration()->set_shutdown_countdown_seconds(2);
  window.show();
  QString countdown_text;
  // Connected before the action is handled, because the label must have been read by the time that
  // call returns. An ASSERT in here leaves only the lambda, not the test.
  QObject::connect(window.desktop_integration(), &DesktopIntegration::shutdown_countdown_shown, [&](QWidget* dialog) {
    auto* countdown = qobject_cast<ShutdownCountdownDialog*>(dialog);
    ASSERT_NE(countdown, nullptr);
    countdown_text = countdown->countdown_label()->text();
    if (k.cancel) countdown->reject();
  });
  window.handle_completion_action(QStringLiteral("shutdown"));
  EXPECT_EQ(countdown_text, QStringLiteral("Herunterfahren in 2 Sekunden"));
  if (k.expected_power_offs > 0) {
    // Quit is the step to wait for: the power-off is checked below without a further wait, so it
    // must have been counted before quit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.quits.load() == 1; }, 30000));
    EXPECT_TRUE(desktop.power_off_after_close.load());
    EXPECT_EQ(controller.closes.load(), 1);
  } else {
    // Nothing signals that an exit did not happen, so a short wait gives a wrong one the chance to
    // appear in the counters.
    QTest::qWait(100);
    EXPECT_EQ(controller.closes.load(), 0);
    EXPECT_EQ(desktop.quits.load(), 0);
    EXPECT_FALSE(window.desktop_integration()->exiting());
  }
  EXPECT_EQ(desktop.power_offs.load(), k.expected_power_offs);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Countdown, ShutdownAction,
                         ::testing::Values(CountdownCase{"confirmed_by_the_countdown", false, 1},
                                           CountdownCase{"cancelled", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopIntegration, UnknownCompletionActionsDoNothing) {
  FakeDesktop desktop;
  ClosingController controller;
  DownloadMainWindow window(&controller, nullptr, {}, &desktop);
  for (const QString& action : {QStringLiteral("nothing"), QStringLiteral(""), QStringLiteral("reboot")}) {
    window.handle_completion_action(action);
  }
  // One wait serves all three actions, since the counters would keep a trace of any of them.
  QTest::qWait(50);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(controller.closes.load(), 0);
  EXPECT_EQ(desktop.power_offs.load(), 0);
  EXPECT_EQ(desktop.quits.load(), 0);
}

// seconds is the start value and remaining what is left when the dialog ends. wait_ms is when the
// test rejects a dialog that is still open: the cancel itself in the last case, a mere backstop in
// the confirming ones.
struct CountdownTickCase {
  const char* name;
  int seconds;
  int wait_ms;
  bool confirmed;
  int remaining;
};

class CountdownTicks : public ::testing::TestWithParam<CountdownTickCase> {};

TEST_P(CountdownTicks, CountsDownAndConfirmsItself) {
  const CountdownTickCase& k = GetParam();
  ShutdownCountdownDialog dialog(k.seconds);
  // A negative start is shown as 0: -5 gives "in 0 Sekunden".
  EXPECT_EQ(dialog.countdown_label()->text(),
            QStringLiteral("Herunterfahren in %1 Sekunden").arg(std::max(0, k.seconds)));
  // Runs inside the loop of exec(). The visibility check leaves a dialog alone that has already
  // confirmed itself, and with the dialog as context the call is dropped once the dialog is gone.
  QTimer::singleShot(k.wait_ms, &dialog, [&] {
    if (dialog.isVisible()) dialog.reject();
  });
  dialog.exec();
  EXPECT_EQ(dialog.confirmed(), k.confirmed);
  EXPECT_EQ(dialog.remaining_seconds(), k.remaining);
}

// The last case starts at 3, ticks once after about a second to 2 and is rejected at 1500 ms,
// before the second tick, so 2 remain and nothing is confirmed. Starting at 1, the first tick
// reaches 0 and confirms well before 3000 ms.
INSTANTIATE_TEST_SUITE_P(Dialog, CountdownTicks,
                         ::testing::Values(CountdownTickCase{"zero_confirms_at_once", 0, 500, true, 0},
                                           CountdownTickCase{"negative_counts_as_zero", -5, 500, true, 0},
                                           CountdownTickCase{"one_confirms_on_the_first_tick", 1, 3000, true, 0},
                                           CountdownTickCase{"cancelled_after_one_tick", 3, 1500, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
