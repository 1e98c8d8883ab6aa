#pragma once

// The one dark marine-and-cyan look shared by every window: named colour
// tokens and the style sheets built from one block of control rules, so the
// main window, the settings dialog and the follow dialogs cannot drift apart.

#include <QColor>
#include <QString>

namespace velmora {

struct PaletteEntry {
  const char* token;
  const char* colour;
};

// Colour of a palette token ("canvas", "cyan", ...); an invalid colour for an
// unknown token.
QColor palette_colour(const QString& token);
// The token table in a fixed order (for editors and checks).
const PaletteEntry* palette_entries(int* count);

// The rules every style sheet starts with.
QString shared_controls_stylesheet();
// Shared controls + the main window's rules.
QString main_stylesheet();
// Shared controls + the settings dialog's rules.
QString settings_stylesheet();
// Settings style sheet + the rules of follow dialogs and other focused dialogs.
QString dialog_stylesheet();

}  // namespace velmora
