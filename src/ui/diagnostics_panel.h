#pragma once

// The "Status & diagnostics" panel under the tabs: a read-only log of status
// and log lines with a floating button that cycles the panel's size. Lines
// are kept raw and shown translated, so a language change rebuilds the text
// from what the controller actually said. How the rest of the window makes
// room for each size is the window's business; the panel only knows its own
// heights.

#include <QGroupBox>
#include <QString>
#include <deque>

class QToolButton;

namespace velmora {

class OverlayPlainTextEdit;

class DiagnosticsPanel : public QGroupBox {
  Q_OBJECT
 public:
  static constexpr int MAX_LINES = 1000;

  explicit DiagnosticsPanel(QWidget* parent = nullptr);

  // Keeps the raw line (the last MAX_LINES) and shows its translation.
  void append_line(const QString& raw);
  // Title and placeholder in `language`; the text is rebuilt from the raw
  // lines and scrolled to the end.
  void retranslate(const QString& language);

  // `compact`, `expanded` or `fullscreen`; anything else counts as compact.
  static QString normalised_mode(const QString& mode);
  // The mode after `mode` in the button's cycle.
  static QString next_mode(const QString& mode);
  // Records the mode and shows it on the floating button.
  void set_mode(const QString& mode);
  QString mode() const { return mode_; }
  // Height limits of the current mode: none in full screen, otherwise room
  // for at least two lines.
  void apply_height_limits();

  // The editor's font: `window_font` changed by the font step, at least 6 pt.
  void apply_font(const QFont& window_font);
  void set_font_step(int step) { font_step_ = step; }
  int font_step() const { return font_step_; }

  // Editor height for `lines` lines and the panel height around it.
  int editor_height(int lines) const;
  int preferred_height(int lines) const;

  const std::deque<QString>& raw_lines() const { return raw_lines_; }
  OverlayPlainTextEdit* editor() const { return editor_; }
  QToolButton* mode_button() const { return mode_button_; }

 Q_SIGNALS:
  // The floating button asks the window for the next mode.
  void mode_requested(const QString& mode);

 private:
  QString language_ = QStringLiteral("system");
  void scroll_to_end();

  QString mode_ = QStringLiteral("compact");
  bool follow_end_ = true;
  int font_step_ = -1;
  std::deque<QString> raw_lines_;
  OverlayPlainTextEdit* editor_ = nullptr;
  QToolButton* mode_button_ = nullptr;
};

}  // namespace velmora
