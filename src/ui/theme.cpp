/*
 * Holds the program's colours in one table and builds the Qt style sheets from it. The sheets are
 * text constants with "{token}" marks, and each public function replaces the marks with colours
 * and returns a finished string. They are stacked in layers: the shared controls come first, then
 * the rules for the main window or the settings, and the dialog sheet is added on top of the
 * settings one. The order matters, because of two equally specific rules Qt applies the later one.
 * Every sheet passes through shared_controls_stylesheet(), which also registers the icons that the
 * rules refer to.
 */
#include "ui/theme.h"

#include <QRegularExpression>
#include <iterator>
#include <mutex>

// The drawn images the style sheets name live in this static library's
// resource; its initialiser must be called, or the linker drops it.
static void velmora_init_ui_icons() {
  // Q_INIT_RESOURCE declares a function of the global namespace, so this wrapper has to stay
  // outside namespace velmora; inside it the program would not link.
  Q_INIT_RESOURCE(ui_icons);
}

namespace velmora {
namespace {

// Each token serves twice: inside braces in the sheets and bare in palette_colour(). Tokens have
// to be unique, since both uses go by the first match. One token may begin like another, as
// "border" and "border_strong" do, because the closing brace is part of the search and "{border}"
// does not occur in "{border_strong}". The order of the entries therefore has no effect on the
// sheets. Renaming a token means changing every sheet that uses it; removing one leaves its marks
// in the text.
constexpr PaletteEntry kPalette[] = {
    {"canvas", "#07111f"},         {"canvas_deep", "#050c16"},   {"surface", "#0b1828"},
    {"surface_raised", "#10243a"}, {"surface_hover", "#17324b"}, {"surface_pressed", "#091827"},
    {"border", "#244966"},         {"border_strong", "#32739a"}, {"success", "#4fd199"},
    {"danger", "#ef5d6c"},         {"cyan", "#39c6f4"},          {"cyan_bright", "#78e1ff"},
    {"cyan_deep", "#117fae"},      {"violet", "#8b74f8"},        {"violet_soft", "#b2a4ff"},
    {"text", "#f4f8fc"},           {"text_soft", "#cfdeeb"},     {"muted", "#9eb3c7"},
    {"warning", "#f0b95e"},
};

// Replaces every "{token}" of the palette; the sheets are written with tokens
// so that a colour change happens in the table only.
QString with_tokens(QString sheet) {
  // One pass per entry over a private copy of the sheet, so the constants stay untouched. With the
  // entry for cyan, "border: 1px solid {cyan};" becomes "border: 1px solid #39c6f4;". The braces
  // of the rules themselves are not hit, because a mark needs the token directly between its
  // braces, and rule bodies start with a space or a new line. A misspelt token raises no error: it
  // stays in the sheet as it is, and Qt cannot read that declaration.
  for (const auto& entry : kPalette) {
    sheet.replace(QStringLiteral("{%1}").arg(QLatin1String(entry.token)), QLatin1String(entry.colour));
  }
  return sheet;
}

// Base rules for both the main window and the dialogs. An object name makes a selector more
// specific than a plain type, so the general :disabled colours would lose to the primary and
// secondary button rules; that is why those repeat them. The slider's handle is 16px high on a 6px
// groove, and its margin of -5px lets it reach 5px beyond the groove above and below. Everything
// between the raw string's delimiters reaches Qt, so notes belong outside it, and a closing
// parenthesis directly followed by a quote would end the string early.
const char* const kSharedControls = R"(
QDialog, QMessageBox { background: {canvas}; color: {text}; }
QDialog QLabel, QMessageBox QLabel { color: {text_soft}; }
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QPlainTextEdit, QTableWidget, QTableView {
  background: #091524; color: {text}; border: 1px solid {border}; border-radius: 7px; padding: 7px;
  selection-background-color: #17688f; selection-color: #ffffff;
}
QLineEdit:hover, QComboBox:hover, QSpinBox:hover, QDoubleSpinBox:hover, QPlainTextEdit:hover,
QTableWidget:hover, QTableView:hover { border-color: {border_strong}; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus,
QTableWidget:focus, QTableView:focus { border: 1px solid {cyan}; }
QComboBox::drop-down { width: 28px; border: none; }
QComboBox::down-arrow { image: url(:/velmora/ui/combo_arrow.png); width: 10px; height: 6px; }
QComboBox::down-arrow:on { image: url(:/velmora/ui/combo_arrow_open.png); }
QComboBox QAbstractItemView {
  background: {surface}; color: {text}; border: 1px solid {border_strong}; border-radius: 7px; padding: 3px;
  selection-background-color: #17688f; selection-color: #ffffff; outline: none;
}
QComboBoxPrivateContainer { background: {surface}; border: none; }
QComboBoxPrivateScroller { height: 0px; background: transparent; border: none; }
QPushButton, QToolButton {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #183650, stop:1 #10283e);
  color: #edf7ff; border: 1px solid #315a78; border-radius: 7px; padding: 8px 13px;
}
QPushButton { min-height: 22px; }
QPushButton:hover, QToolButton:hover { background: #1a3854; border-color: #3f84ab; color: #ffffff; }
QPushButton:focus, QToolButton:focus { border-color: {violet}; }
QPushButton:pressed, QToolButton:pressed { background: {surface_pressed}; border-color: {cyan}; }
QPushButton:disabled, QToolButton:disabled { color: #63788b; background: #0d1a29; border-color: #20384e; }
QPushButton#primaryButton, QToolButton#primaryButton {
  background: {cyan_deep}; color: #ffffff; border: 1px solid {cyan}; font-weight: 650;
}
QPushButton#primaryButton:hover, QToolButton#primaryButton:hover { background: #1495c8; border-color: {cyan_bright}; }
QPushButton#primaryButton:pressed, QToolButton#primaryButton:pressed { background: #0b6288; border-color: {violet}; }
QPushButton#primaryButton:disabled { color: #63788b; background: #0d1a29; border-color: #20384e; }
QPushButton#secondaryButton, QToolButton#secondaryButton { background: {surface_raised}; }
QPushButton#secondaryButton:hover, QToolButton#secondaryButton:hover { background: #1a3854; }
QPushButton#secondaryButton:disabled { color: #63788b; background: #0d1a29; border-color: #20384e; }
QPushButton[toolbarButton="true"], QToolButton[toolbarButton="true"] { min-height: 22px; padding: 8px 13px; font-size: 13px; }
QPushButton#settingsGearButton, QToolButton#settingsGearButton {
  padding: 0px; background: {surface_raised}; border: 1px solid #315a78;
}
QPushButton#settingsGearButton:hover, QToolButton#settingsGearButton:hover { border-color: {cyan_bright}; }
QPushButton#settingsGearButton:pressed, QToolButton#settingsGearButton:pressed { border-color: {cyan}; }
QPushButton#dangerButton, QToolButton#dangerButton { color: #ffcbd0; border-color: #7d3e4a; }
QPushButton#dangerButton:hover, QToolButton#dangerButton:hover { background: #5e2d38; border-color: {danger}; }
QCheckBox { spacing: 8px; color: {text_soft}; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #3d7091; border-radius: 4px; background: #091524; }
QCheckBox::indicator:hover { border-color: {cyan}; }
QCheckBox::indicator:checked { background: {cyan_deep}; border-color: {cyan_bright}; }
QSlider::groove:horizontal { height: 6px; background: {surface_hover}; border-radius: 3px; }
QSlider::sub-page:horizontal { background: {cyan}; border-radius: 3px; }
QSlider::handle:horizontal {
  width: 16px; height: 16px; margin: -5px 0; border-radius: 8px; background: {cyan_bright}; border: 1px solid {violet_soft};
}
QScrollBar:vertical { width: 10px; background: {canvas}; margin: 0px; }
QScrollBar:horizontal { height: 10px; background: {canvas}; margin: 0px; }
QScrollBar::handle:vertical { background: #315a78; border-radius: 5px; min-height: 34px; }
QScrollBar::handle:horizontal { background: #315a78; border-radius: 5px; min-width: 34px; }
QScrollBar::handle:hover { background: #3f84ab; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QToolTip { background: {surface_raised}; color: {text}; border: 1px solid #3f84ab; padding: 6px; }
QMenu { background: {surface}; color: #edf7ff; border: 1px solid #315a78; padding: 5px; }
QMenu::item { border-radius: 5px; padding: 7px 24px 7px 10px; }
QMenu::item:selected { background: #17688f; color: #ffffff; }
QMenu::separator { height: 1px; background: {border}; margin: 5px 8px; }
)";

// Added after the shared rules for the main window. The plain QProgressBar rule stands below the
// ones for importStatusProgress and queueOverallProgress, yet their heights of 8px and 6px hold
// against its 17px, because a selector with an object name outranks a bare type. Selectors without
// a type, such as #liveFolderButton, match any widget class of that name. Their shared :disabled
// rule has to stay below the :hover rules: both are equally specific, so position decides when a
// disabled button lies under the pointer.
const char* const kMainWindow = R"(
QMainWindow { background: {canvas}; color: {text}; }
QMainWindow > QWidget { background: {canvas}; color: {text}; }
QLabel { color: {text}; }
QGroupBox {
  background: #091524; border: 1px solid {border}; border-radius: 11px; font-weight: 650; color: #dcecf7;
  margin-top: 14px; padding-top: 10px;
}
QGroupBox::title { subcontrol-origin: margin; left: 13px; padding: 0px 4px; color: #dcecf7; }
QFrame#headingFrame {
  background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0d2035, stop:0.7 {surface_raised}, stop:1 #131f3b);
  border: 1px solid {border_strong}; border-radius: 13px;
}
QLabel#brandIcon { background: {canvas_deep}; border: 1px solid {border}; border-radius: 10px; padding: 4px; }
QLabel#appTitle { font-size: 25px; font-weight: 750; color: #ffffff; background: transparent; }
QLabel#appSubtitle, QLabel#mutedLabel { color: {muted}; background: transparent; }
QLabel#sectionTitle { font-size: 17px; font-weight: 700; color: {text}; }
QFrame#importStatusBanner, QFrame#queueOverview { background: #0b1d30; border: 1px solid #2a5b7b; border-radius: 9px; }
QLabel#importStatusTitle, QLabel#queueOverviewTitle { color: #dff6ff; font-weight: 700; background: transparent; }
QFrame#importJobRow { background: #081522; border: 1px solid {border}; border-radius: 8px; }
QLabel#importJobName { font-weight: 650; }
QLabel#importJobState { color: #8cddff; font-weight: 650; }
QPushButton#importJobPauseButton, QPushButton#importJobStopButton, QPushButton#importJobDeleteButton {
  padding: 0px; font-weight: 700;
}
QPushButton#importJobStopButton { border-color: #9b7036; }
QPushButton#importJobDeleteButton { border-color: #7d3e4a; }
QFrame#importActivityWidget { background: #0b1d30; border: 1px solid #2a5b7b; border-radius: 8px; }
QLabel#importActivityLabel { color: #c7efff; font-weight: 650; background: transparent; }
QPushButton#youtubeVerificationButton {
  background: #35280f; color: #ffd98a; border: 1px solid #c99135; border-radius: 8px; font-weight: 700;
}
QPushButton#youtubeVerificationButton:hover { background: #493515; border-color: {warning}; }
QPushButton#youtubeVerificationButton:pressed { background: #241b0c; }
QProgressBar#importStatusProgress {
  max-height: 8px; min-height: 8px; background: {canvas}; border: none; border-radius: 4px;
}
QProgressBar#importStatusProgress::chunk { background: {cyan}; border-radius: 4px; }
QProgressBar#queueOverallProgress { max-height: 6px; min-height: 6px; border: none; background: transparent; }
QTableView, QTableWidget { alternate-background-color: #0d1c2b; gridline-color: transparent; }
QTableView::item, QTableWidget::item { padding: 6px; border: none; background: transparent; }
QTableView::item:hover, QTableWidget::item:hover { background: #122b42; }
QTableView::item:selected, QTableWidget::item:selected { background: #1b4e69; color: #ffffff; }
QHeaderView { background: {surface_raised}; border: none; }
QHeaderView::section {
  background: {surface_raised}; color: #d7e7f3; border: none; border-bottom: 1px solid #315a78; padding: 8px;
  font-weight: 650;
}
QTableCornerButton::section { background: {surface_raised}; border: none; }
QTabWidget#downloadTabs::pane { border: 1px solid {border}; border-radius: 10px; top: -1px; }
QTabWidget#downloadTabs QTabBar::tab {
  background: {surface}; color: {muted}; padding: 9px 18px; border: 1px solid {border};
  border-top-left-radius: 8px; border-top-right-radius: 8px; margin-right: 3px;
}
QTabWidget#downloadTabs QTabBar::tab:hover { background: #132a41; }
QTabWidget#downloadTabs QTabBar::tab:selected { background: {cyan_deep}; color: #ffffff; border-color: {cyan}; }
QProgressBar { border: 1px solid #315a78; border-radius: 6px; text-align: center; min-height: 17px; }
QProgressBar#queueActiveProgress {
  background: #081827; color: #f3fbff; font-weight: 650; font-family: "Cascadia Mono", "Consolas", monospace;
}
QProgressBar#queueActiveProgress::chunk { background: {cyan_deep}; }
QProgressBar#liveActiveProgress { background: #081827; color: #dff7ff; }
QProgressBar#liveActiveProgress::chunk { background: {cyan}; }
QProgressBar#liveIdleProgress { background: {surface}; color: #71879a; }
QFrame#liveHintStrip, QLabel#liveHintStrip { background: #0a1928; border: 1px solid #1e3f59; border-radius: 7px; }
QPushButton#liveRemoveButton { color: #ffb7bd; border: none; font-size: 19px; font-weight: 700; background: transparent; }
QPushButton#liveRemoveButton:hover { color: #ffffff; background: #74313c; }
#liveFolderButton { background: #123451; border: 1px solid #258ab5; padding: 0px; }
#liveFolderButton:hover { background: #185172; border-color: {cyan_bright}; }
#liveRowStopButton { background: #c83f4f; border: 1px solid #ff7884; padding: 0px; }
#liveRowStopButton:hover { background: #e34c5d; }
#liveRowStopButton:pressed { background: #8f2835; border-color: #ffffff; }
#liveFolderButton:disabled, #liveRowStopButton:disabled { background: #0d1a29; border-color: #20384e; }
QToolButton#diagnosticsExpandButton { background: #132a41; border: 1px solid #315a78; padding: 0px; }
QStatusBar { background: #081420; color: {muted}; border-top: 1px solid #1e3f59; }
QStatusBar QLabel { color: {muted}; }
QStatusBar QLabel#versionLabel { color: #a9dff4; }
QSplitter { background: {canvas}; }
)";

// Added after the shared rules, and also part of every dialog sheet, so its rules without an
// object name, such as those for QGroupBox and QTabBar, reach the follow dialog too. The scroll
// area needs the chain "> QWidget > QWidget" because its content is a child of the viewport, which
// is itself a child of the area. For the caret spin box, the shell frame draws border and
// background; the value inside has neither, and its built-in arrows are reduced to a width of 0 to
// leave room for the separate caret buttons.
const char* const kSettings = R"(
QLabel#settingsTitle { font-size: 25px; font-weight: 750; color: #ffffff; }
QListWidget#settingsNavigation, QListView#settingsNavigation {
  background: {surface}; border: 1px solid {border}; border-radius: 11px; outline: none;
}
QListWidget#settingsNavigation::item, QListView#settingsNavigation::item {
  color: #b8cada; border-radius: 7px; padding: 11px 13px;
}
QListWidget#settingsNavigation::item:hover, QListView#settingsNavigation::item:hover { background: #132a41; }
QListWidget#settingsNavigation::item:selected, QListView#settingsNavigation::item:selected {
  background: {cyan_deep}; color: #ffffff; border-left: 3px solid {violet}; font-weight: 650;
}
QStackedWidget { border: 1px solid {border}; background: {surface}; border-radius: 11px; }
QTabWidget::pane { background: #091524; border: 1px solid #315a78; }
QTabBar::tab { background: {surface_raised}; color: #a9bdce; min-width: 120px; padding: 8px 12px; }
QTabBar::tab:selected { background: {cyan_deep}; color: #ffffff; }
QGroupBox { background: #091524; border: 1px solid #2a5877; border-radius: 10px; font-weight: 650; }
QGroupBox::title { color: {text}; }
QScrollArea#settingsScrollArea, QScrollArea#settingsScrollArea > QWidget > QWidget { border: none; background: {surface}; }
QLabel#settingsHint { color: {muted}; font-size: 11px; }
QLabel#settingsVersion { color: {cyan_bright}; font-size: 12px; font-weight: 650; }
QLabel#aboutHeading { color: {cyan_bright}; font-size: 17px; font-weight: 700; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button {
  width: 30px; background: #132a41;
}
QFrame#caretSpinShell { background: #091524; border: 1px solid #315a78; border-radius: 7px; }
QSpinBox#caretSpinValue { background: transparent; border: none; }
QSpinBox#caretSpinValue::up-button, QSpinBox#caretSpinValue::down-button { width: 0px; border: none; }
QToolButton#spinCaretUpButton, QToolButton#spinCaretDownButton, QPushButton#spinCaretUpButton, QPushButton#spinCaretDownButton {
  background: #132a41; color: #dff6ff; font-size: 9px; font-weight: bold; border-radius: 0px; padding: 0px;
}
QToolButton#spinCaretUpButton, QPushButton#spinCaretUpButton { border-top-right-radius: 6px; }
QToolButton#spinCaretDownButton, QPushButton#spinCaretDownButton { border-bottom-right-radius: 6px; }
QTableView, QTableWidget { alternate-background-color: #0b1a29; }
)";

// Added last, for the dialogs. The names dialogHeading, detectionPreview, detectedPlatform and
// validationMessage are set as object names by StreamerFollowDialog, and a rename on one side
// alone silently drops the styling. The same holds for the values "idle", "valid" and "error" of
// the state property. A message without any state gets the muted idle look, as the first selector
// of that rule has no condition. Buttons in followTable get a padding of 4px 10px instead of the
// shared 8px 13px, which keeps table rows low.
const char* const kDialog = R"(
QLabel#dialogHeading { color: #ffffff; font-size: 23px; font-weight: 750; }
QLabel#dialogHint { color: {muted}; }
QFrame#detectionPreview { background: #0b1d30; border: 1px solid #2a5b7b; border-radius: 9px; }
QLabel#detectedPlatform, QLabel#detectedStreamer { color: {cyan_bright}; font-weight: 650; }
QLabel#validationMessage, QLabel#validationMessage[state="idle"] { color: {muted}; padding: 2px 6px; }
QLabel#validationMessage[state="valid"] { color: {success}; }
QLabel#validationMessage[state="error"] { color: #ff9da7; }
QLabel#emptyState {
  background: #081522; border: 1px dashed #315a78; border-radius: 9px; color: #91a9bd; padding: 36px;
}
QPushButton#priorityMoveButton, QToolButton#priorityMoveButton {
  background: {surface_raised}; border: 1px solid #315a78; border-radius: 6px; font-weight: 700;
}
QPushButton#priorityMoveButton:disabled, QToolButton#priorityMoveButton:disabled { color: #52687a; }
QLabel#followDragHandle, QToolButton#followDragHandle {
  background: transparent; border: none; color: #8fb5cb; font-size: 18px;
}
QLabel#followDragHandle:hover, QToolButton#followDragHandle:hover { background: {surface_hover}; color: {cyan_bright}; }
QLabel#priorityNumber { color: {cyan_bright}; font-weight: 700; }
QToolButton#priorityMoveButton, QToolButton#followCheckButton, QToolButton#followDragHandle { padding: 0px; }
QTableWidget#followTable QPushButton { padding: 4px 10px; }
)";

}  // namespace

// Gives code that paints by itself the same colours as the sheets. The token is passed without
// braces: "cyan" yields #39c6f4, while "{cyan}" matches nothing. The comparison is case-sensitive.
QColor palette_colour(const QString& token) {
  for (const auto& entry : kPalette) {
    if (token == QLatin1String(entry.token)) return QColor(QLatin1String(entry.colour));
  }
  // An unknown token gives a default QColor, whose isValid() is false, so a caller can tell it
  // from a real colour.
  return {};
}

// Exposes the table itself, not a copy: the pointer stays valid for the whole run and must not be
// freed. The array has no end marker, so a caller that walks it needs the count, which is 19 at
// present; passing null for count is allowed when only the pointer is wanted.
const PaletteEntry* palette_entries(int* count) {
  if (count) *count = static_cast<int>(std::size(kPalette));
  return kPalette;
}

QString shared_controls_stylesheet() {
  static std::once_flag icons;
  // The combo box arrows are loaded from ":/velmora/ui/", which exists only once the resource is
  // registered. Doing it here covers the other three sheets as well, since they all call this
  // function, and call_once keeps it to a single registration even when threads ask at the same
  // time.
  std::call_once(icons, velmora_init_ui_icons);
  // The text is built anew on each call and not cached, so a caller that needs it often should
  // keep the result.
  return with_tokens(QString::fromUtf8(kSharedControls));
}

QString main_stylesheet() {
  // The shared part has to come first: the window's own rules can then override it at equal
  // specificity.
  return shared_controls_stylesheet() + with_tokens(QString::fromUtf8(kMainWindow));
}

QString settings_stylesheet() {
  // The main window's rules are not included, so looks needed in both places have to stand in the
  // shared part or in both sheets; QGroupBox, for example, is styled in each with its own border
  // colour.
  return shared_controls_stylesheet() + with_tokens(QString::fromUtf8(kSettings));
}

QString dialog_stylesheet() {
  // settings_stylesheet() already brings the shared rules, so the order is shared, settings,
  // dialog, with each part present once. Adding the shared part again at the end would let its
  // general rules override equally specific ones from the settings.
  return settings_stylesheet() + with_tokens(QString::fromUtf8(kDialog));
}

}  // namespace velmora
