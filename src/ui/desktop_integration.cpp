/*
 * Carries the tray icon, the close behaviour and the exit sequence. The window's close, the menu
 * entry, a termination request and the completion actions all lead to begin_exit, which starts one
 * worker thread. That worker closes the controller, powers off if asked, and posts finish_exit
 * back to the GUI thread, which joins the worker and quits. exiting_ keeps a second exit from
 * starting, and exit_finished_ later lets the window really close.
 */
#include "ui/desktop_integration.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "base/errors.h"
#include "ui/desktop_services.h"
#include "ui/i18n/i18n.h"
#include "ui/main_window.h"
#include "ui/shutdown_countdown.h"

namespace velmora {

DesktopIntegration::DesktopIntegration(QMainWindow* window, ControllerApi* controller, DesktopServices& services,
                                       Hooks hooks)
    : QObject(window), window_(window), controller_(controller), services_(services), hooks_(std::move(hooks)) {}

DesktopIntegration::~DesktopIntegration() {
  // Destroying a std::thread that is still joinable terminates the process. This join covers
  // destruction before the queued finish_exit ran; after finish_exit the thread is no longer
  // joinable and nothing waits.
  if (exit_worker_.joinable()) exit_worker_.join();
}

QString DesktopIntegration::text(const char* key) const {
  // Without a language hook the key is looked up under "system".
  return translate(QString::fromLatin1(key), hooks_.language ? hooks_.language() : QStringLiteral("system"));
}

void DesktopIntegration::ensure_tray_icon() {
  // Created on first need and then kept, so callers may call this before each use of the icon.
  if (tray_icon_) return;
  tray_icon_ = new QSystemTrayIcon(window_->windowIcon().isNull() ? application_icon() : window_->windowIcon(), this);
  // The tray icon does not take ownership of its context menu, so the window is made the parent
  // that deletes it.
  menu_ = new QMenu(window_);
  open_action_ = menu_->addAction(QString(), this, [this] { restore_window(); });
  pause_action_ = menu_->addAction(QString(), this, [this] {
    if (hooks_.pause_queue) hooks_.pause_queue();
  });
  stop_live_action_ = menu_->addAction(QString(), this, [this] {
    if (controller_ && controller_->offers(ControllerOperation::stop_all_live_recordings)) {
      controller_->stop_all_live_recordings();
    }
  });
  // A controller without live recording has nothing to stop: the entry says
  // so by being unavailable rather than doing nothing when chosen.
  stop_live_action_->setEnabled(controller_ && controller_->offers(ControllerOperation::stop_all_live_recordings));
  menu_->addSeparator();
  exit_action_ = menu_->addAction(QString(), this, [this] { safe_exit(); });
  tray_icon_->setContextMenu(menu_);
  connect(tray_icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) restore_window();
  });
  // The actions were added with empty texts; this gives them their labels before the icon becomes
  // visible.
  retranslate();
  tray_icon_->show();
}

void DesktopIntegration::retranslate() {
  // Before the icon exists there is nothing to label, and creating it later picks up the language
  // of that moment.
  if (!menu_) return;
  open_action_->setText(text("tray.open"));
  pause_action_->setText(text("tray.pause"));
  stop_live_action_->setText(text("tray.stop_live"));
  exit_action_->setText(text("tray.exit"));
}

void DesktopIntegration::show_notification(const QString& title, const QString& message) {
  // Without a notification area the message is dropped and no icon is created.
  if (!services_.notification_area_available()) return;
  ensure_tray_icon();
  tray_icon_->showMessage(title, message, QSystemTrayIcon::Information, 10000);
}

bool DesktopIntegration::handle_close_request() {
  // Quitting closes every window first and gives up when one refuses, so
  // once the close returned the window has to let itself be closed.
  if (exiting_) return !exit_finished_;
  if (close_to_tray_ && services_.notification_area_available()) {
    ensure_tray_icon();
    tray_icon_->showMessage(QStringLiteral("Ferrowin"), text("tray.continues"), QSystemTrayIcon::Information, 5000);
    window_->hide();
    return true;
  }
  // Closing asks nothing; the window stays until recordings are saved.
  begin_exit(false, false);
  return true;
}

void DesktopIntegration::safe_exit() {
  begin_exit(true, false);
}

void DesktopIntegration::exit_on_termination() {
  begin_exit(false, false);
}

void DesktopIntegration::restore_window() {
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void DesktopIntegration::handle_completion_action(const QString& action) {
  if (exiting_) return;
  if (action == QLatin1String("close")) {
    safe_exit();
    return;
  }
  // The dialog below runs its own event loop, so another "shutdown" can arrive while the countdown
  // is open; the flag drops it instead of stacking a second dialog.
  if (action != QLatin1String("shutdown") || countdown_open_) return;
  countdown_open_ = true;
  // While the window is hidden in the notification area the dialog gets no parent and stands as
  // its own top-level window.
  ShutdownCountdownDialog dialog(countdown_seconds_, window_->isVisible() ? window_ : nullptr);
  // Queued, so the signal goes out from the event loop that exec() starts, once the dialog is
  // running. The captured reference is valid there because exec() has not returned yet.
  QMetaObject::invokeMethod(
      this, [this, &dialog] { Q_EMIT shutdown_countdown_shown(&dialog); }, Qt::QueuedConnection);
  const bool accepted = dialog.exec() == QDialog::Accepted && dialog.confirmed();
  countdown_open_ = false;
  // Recordings are saved and the databases closed before the power goes.
  if (accepted) begin_exit(false, true);
}

void DesktopIntegration::begin_exit(bool tell_about_live, bool power_off_after) {
  if (exiting_) return;
  std::vector<LiveRow> active;
  if (controller_ && controller_->offers(ControllerOperation::active_live_rows)) {
    try {
      // If this throws, the list stays empty, so neither the box nor the status text appears.
      active = controller_->active_live_rows();
    } catch (const std::exception&) {
      // Unknown: the close below saves whatever runs all the same.
    }
  }
  if (!active.empty() && tell_about_live) {
    QMessageBox::information(window_, QStringLiteral("Live-Aufnahme wird gespeichert"),
                             QStringLiteral("Velmora stoppt und finalisiert die laufende Aufnahme jetzt. Das kann bei "
                                            "großen Dateien mehrere Minuten dauern. Das Programm schließt erst danach "
                                            "vollständig. Bitte den PC nicht ausschalten."));
  }
  if (exiting_) return;  // the box ran an event loop
  exiting_ = true;
  if (!active.empty() && hooks_.show_status) {
    hooks_.show_status(QStringLiteral("Live-Aufnahme wird finalisiert – Velmora schließt anschließend automatisch …"));
  }
  // Painted and responsive, but nothing can be started while it closes.
  if (window_->centralWidget()) window_->centralWidget()->setEnabled(false);
  // Null when no tray icon was ever needed.
  if (exit_action_) exit_action_->setEnabled(false);
  ControllerApi* controller = controller_ && controller_->offers(ControllerOperation::close) ? controller_ : nullptr;
  // Assigning to a thread that is still joinable would terminate the process; exiting_ guarantees
  // that this assignment happens once. The controller pointer is chosen beforehand on the GUI
  // thread, and null means there is nothing to close.
  exit_worker_ = std::thread([this, controller, power_off_after] {
    if (controller) {
      try {
        controller->close();
      } catch (const std::exception&) {
        // A close that failed has stopped what it could; quitting goes on.
      }
    }
    QString power_off_error;
    if (power_off_after) {
      try {
        services_.power_off();
      } catch (const std::exception& error) {
        power_off_error = error_message(error);
      }
    }
    // Widgets may be touched on the GUI thread only, so the result is posted there. It is the
    // worker's last step, which keeps the join in finish_exit short.
    QMetaObject::invokeMethod(
        this, [this, power_off_error] { finish_exit(power_off_error); }, Qt::QueuedConnection);
  });
}

void DesktopIntegration::finish_exit(const QString& power_off_error) {
  if (exit_worker_.joinable()) exit_worker_.join();
  if (!power_off_error.isEmpty()) {
    // The box runs an event loop while exit_finished_ is still false, so a close request made
    // meanwhile is refused.
    QMessageBox::warning(window_, QStringLiteral("Herunterfahren bestätigen"),
                         QStringLiteral("Herunterfahren fehlgeschlagen: %1").arg(power_off_error));
  }
  // Must be set before quit(), which asks the windows to close: handle_close_request would
  // otherwise refuse and the application would stay.
  exit_finished_ = true;
  services_.quit();
}

}  // namespace velmora
