#pragma once

// The window's place on the desktop: the notification-area icon with its
// menu and messages, what closing the window does, the safe exit that waits
// for live recordings to be saved, and the action after the queue finished.
//
// The safe exit never blocks the GUI thread: the controller closes on a
// worker thread while the window stays painted, disabled, with a status
// saying what it waits for; the application quits once the close returned.

#include <QObject>
#include <QString>
#include <functional>
#include <thread>

#include "controller/window_contract.h"

class QAction;
class QMainWindow;
class QMenu;
class QSystemTrayIcon;

namespace velmora {

class DesktopServices;

class DesktopIntegration : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<QString()> language;                // the language preference
    std::function<void(const QString&)> show_status;  // a raw status text
    std::function<void()> pause_queue;                // the queue's pause action
  };

  // `controller` may be null. `window` and `services` outlive this object.
  DesktopIntegration(QMainWindow* window, ControllerApi* controller, DesktopServices& services, Hooks hooks);
  // Waits for a close still running on the worker.
  ~DesktopIntegration() override;

  void set_close_to_tray(bool on) { close_to_tray_ = on; }
  void retranslate();
  // A balloon message of the notification-area icon (created when needed).
  void show_notification(const QString& title, const QString& message);
  // The window was asked to close: hides it to the notification area, or
  // begins the safe exit. True when the window must not close by itself.
  bool handle_close_request();
  // The menu's "exit safely" and the completion action "close": says first
  // when a live recording has to be saved.
  void safe_exit();
  // A termination request from outside (a session logout, `kill`): the same
  // safe exit as closing, without asking anything and never to the
  // notification area.
  void exit_on_termination();
  // "close", "shutdown", anything else does nothing.
  void handle_completion_action(const QString& action);
  // Shows the window again: a minimised one normal, then raised and active.
  void restore_window();

  // True from the start of the safe exit until the application quits.
  bool exiting() const { return exiting_; }
  QSystemTrayIcon* tray_icon() const { return tray_icon_; }
  QMenu* tray_menu() const { return menu_; }
  // Seconds the shutdown countdown starts from (tests shorten it).
  void set_shutdown_countdown_seconds(int seconds) { countdown_seconds_ = seconds; }

 Q_SIGNALS:
  // The shutdown countdown is open (tests answer it).
  void shutdown_countdown_shown(QWidget* dialog);

 private:
  void ensure_tray_icon();
  // Runs the controller's close on a worker, then powers off when asked,
  // then quits. `tell_about_live` shows the box about a recording first.
  void begin_exit(bool tell_about_live, bool power_off_after);
  void finish_exit(const QString& power_off_error);
  QString text(const char* key) const;

  QMainWindow* window_;
  ControllerApi* controller_;
  DesktopServices& services_;
  Hooks hooks_;
  bool close_to_tray_ = false;
  bool exiting_ = false;
  bool countdown_open_ = false;
  bool exit_finished_ = false;  // the close returned: the window may close now
  int countdown_seconds_ = 30;
  QSystemTrayIcon* tray_icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* open_action_ = nullptr;
  QAction* pause_action_ = nullptr;
  QAction* stop_live_action_ = nullptr;
  QAction* exit_action_ = nullptr;
  std::thread exit_worker_;
};

}  // namespace velmora
