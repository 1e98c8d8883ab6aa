/*
 * Copies the controller's follows into a modal dialog on the stack and writes to the controller
 * only when that dialog was accepted and holds a result. A single check takes the other path: the
 * dialog's signal reaches the controller while exec() is still running. Outcomes and caught
 * exceptions end up as text in show_status.
 */
#include "ui/follow_manager_flow.h"

#include <exception>

#include "base/errors.h"
#include "ui/follow_manager_dialog.h"

namespace velmora {

void open_follow_manager(ControllerApi* controller, QWidget* window, const QString& language,
                         const std::function<void(const QString&)>& show_status,
                         const std::function<void(FollowManagerDialog&)>& opened) {
  if (!controller || !controller->offers(ControllerOperation::add_streamer_follow)) {
    show_status(QStringLiteral("Streamer-Folgen ist in dieser Konfiguration nicht verfügbar."));
    return;
  }
  std::vector<StreamerFollowEntry> entries;
  if (controller->offers(ControllerOperation::streamer_follow_entries)) controller->streamer_follow_entries(entries);
  FollowManagerDialog dialog(entries, language, window);
  // Capturing by reference works because the dialog is both sender and context: the connection
  // ends with it, before this function returns. A failed check is caught inside the slot, since
  // exceptions must not travel through Qt's signal delivery.
  QObject::connect(&dialog, &FollowManagerDialog::follow_check_requested, &dialog, [&](const QString& entry_id) {
    if (!controller->offers(ControllerOperation::check_streamer_follow_now)) {
      show_status(QStringLiteral("Die Streamer-Prüfung ist nicht verfügbar."));
      return;
    }
    try {
      controller->check_streamer_follow_now(entry_id);
      show_status(QStringLiteral("Streamer wird jetzt geprüft."));
    } catch (const std::exception& error) {
      show_status(error_message(error));
    }
  });
  if (opened) opened(dialog);
  if (dialog.exec() != QDialog::Accepted || !dialog.manager_result()) return;
  if (!controller->offers(ControllerOperation::apply_follow_manager_result)) return;
  try {
    // The success text comes second so that a throwing apply skips it.
    controller->apply_follow_manager_result(*dialog.manager_result());
    show_status(QStringLiteral("Streamer-Follow-Liste wurde aktualisiert."));
  } catch (const std::exception& error) {
    show_status(QStringLiteral("Streamer konnte nicht aktualisiert werden: %1").arg(error_message(error)));
  }
}

}  // namespace velmora
