#pragma once

// Where the main window was on screen when the program last ended, kept in a
// small file of its own beside the settings so the settings keep exactly
// their own fields. Screens come and go (a laptop leaves its dock), so a
// saved place is only used where a screen still shows it.

#include <QList>
#include <QRect>
#include <QString>
#include <optional>

namespace velmora {

struct WindowPlacement {
  QRect geometry;  // the normal (not maximised) frame, in virtual desktop pixels
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

// The placement stored in `path`; nothing when the file is missing, broken or
// names an empty geometry.
std::optional<WindowPlacement> load_window_placement(const QString& path);
// Writes it in one step (a crash leaves the old file or the new one). Errors
// are swallowed: a lost placement only costs the default size next time.
void save_window_placement(const QString& path, const WindowPlacement& placement);

// `saved` moved onto the screens that exist now: kept where it is when its
// centre lies on one of them, otherwise centred on the first (primary)
// screen; never larger than the screen that shows it. Without screens the
// saved rectangle comes back unchanged.
QRect place_on_screens(const QRect& saved, const QList<QRect>& available_screens);

}  // namespace velmora
