#pragma once

// What the window asks of the desktop around it: whether there is a
// notification area, powering the machine off, opening a link, the free
// space of a drive and ending the application. One seam, so tests can stand
// in for the desktop.

#include <QString>
#include <QUrl>
#include <optional>

#include "ui/disk_space.h"

namespace velmora {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  virtual bool notification_area_available() const = 0;
  // Requests the power-off and returns; throws with a readable message when
  // the request cannot be made. May block (an authorisation prompt), so it
  // is called off the GUI thread.
  virtual void power_off() = 0;
  // Hands a link to the desktop's browser.
  virtual void open_link(const QUrl& url) = 0;
  // Ends the event loop.
  virtual void quit() = 0;
  // Space of the drive holding `path`. May block for long (an offline
  // network share), so it is called off the GUI thread; any thread.
  virtual std::optional<DiskSpaceInfo> free_space(const QString& path) { return disk_space_for_path(path); }

  // The real desktop (shared).
  static DesktopServices& system();
};

}  // namespace velmora
