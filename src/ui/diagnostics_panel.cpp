#include "ui/diagnostics_panel.h"

#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "ui/i18n/i18n.h"
#include "ui/widgets.h"

namespace velmora {

namespace {

const QString COMPACT = QStringLiteral("compact");
const QString EXPANDED = QStringLiteral("expanded");
const QString FULLSCREEN = QStringLiteral("fullscreen");
const QColor ICON_COLOUR(QStringLiteral("#f4f8fc"));

}  // namespace

DiagnosticsPanel::DiagnosticsPanel(QWidget* parent) : QGroupBox(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(11, 7, 11, 11);
  editor_ = new OverlayPlainTextEdit(this);
  editor_->setReadOnly(true);
  editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  editor_->setMaximumBlockCount(MAX_LINES);
  mode_button_ = new QToolButton();
  mode_button_->setObjectName(QStringLiteral("diagnosticsExpandButton"));
  mode_button_->setFixedSize(38, 28);
  mode_button_->setIcon(action_icon(QStringLiteral("expand"), ICON_COLOUR));
  mode_button_->setIconSize(QSize(16, 16));
  editor_->set_overlay(mode_button_);
  layout->addWidget(editor_);
  set_mode(mode_);
  connect(mode_button_, &QToolButton::clicked, this, [this] { Q_EMIT mode_requested(next_mode(mode_)); });

  // The view follows the newest line for as long as the user has not
  // scrolled away from it: new lines, a smaller panel after a size change
  // and a rebuilt text all keep the last line in sight.
  QScrollBar* bar = editor_->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { follow_end_ = value >= bar->maximum(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (follow_end_) bar->setValue(maximum);
  });
}

void DiagnosticsPanel::scroll_to_end() {
  follow_end_ = true;
  editor_->verticalScrollBar()->setValue(editor_->verticalScrollBar()->maximum());
}

void DiagnosticsPanel::append_line(const QString& line) {
  // Lines from the window itself skip the controller's cut.
  const QString raw = clipped_line(line);
  raw_lines_.push_back(raw);
  while (raw_lines_.size() > MAX_LINES) raw_lines_.pop_front();
  editor_->appendPlainText(translate_runtime(raw, language_));
}

void DiagnosticsPanel::retranslate(const QString& language) {
  language_ = language;
  setTitle(plain_title(translate(QStringLiteral("status_diagnostics"), language)));
  editor_->setPlaceholderText(translate(QStringLiteral("placeholder.log"), language));
  QStringList lines;
  for (const QString& line : raw_lines_) lines << translate_runtime(line, language);
  editor_->setPlainText(lines.join(QLatin1Char('\n')));
  set_mode(mode_);
  scroll_to_end();
}

QString DiagnosticsPanel::normalised_mode(const QString& mode) {
  return mode == EXPANDED || mode == FULLSCREEN ? mode : COMPACT;
}

QString DiagnosticsPanel::next_mode(const QString& mode) {
  return mode == COMPACT ? EXPANDED : mode == EXPANDED ? FULLSCREEN : COMPACT;
}

void DiagnosticsPanel::set_mode(const QString& mode) {
  mode_ = normalised_mode(mode);
  // The button tells what the next click does.
  if (mode_ == FULLSCREEN) {
    mode_button_->setIcon(action_icon(QStringLiteral("collapse"), ICON_COLOUR));
    mode_button_->setToolTip(translate(QStringLiteral("diagnostics.restore"), language_));
  } else {
    mode_button_->setIcon(action_icon(QStringLiteral("expand"), ICON_COLOUR));
    mode_button_->setToolTip(
        translate(mode_ == COMPACT ? QStringLiteral("diagnostics.four_lines") : QStringLiteral("diagnostics.maximise"),
                  language_));
  }
}

void DiagnosticsPanel::apply_height_limits() {
  if (mode_ == FULLSCREEN) {
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    editor_->setMinimumHeight(0);
    editor_->setMaximumHeight(QWIDGETSIZE_MAX);
    return;
  }
  // Both sizes keep the same floor; only the window's split differs, so the
  // user may still drag the panel down to two lines in four-line mode.
  editor_->setMinimumHeight(editor_height(2));
  editor_->setMaximumHeight(QWIDGETSIZE_MAX);
  int minimum = preferred_height(2);
  if (mode_ == EXPANDED) {
    minimum = std::max(editor_height(2) + 44, preferred_height(4) - (editor_height(4) - editor_height(2)));
  }
  setMinimumHeight(minimum);
  setMaximumHeight(QWIDGETSIZE_MAX);
}

void DiagnosticsPanel::apply_font(const QFont& window_font) {
  QFont font = window_font;
  font.setPointSizeF(std::max(6.0, window_font.pointSizeF() + font_step_));
  editor_->setFont(font);
}

int DiagnosticsPanel::editor_height(int lines) const {
  const QFontMetrics metrics(editor_->font());
  // 18 pixels cover a plain editor's frame and margins; the themed editor's
  // padding needs more, and the lines must not be cut off.
  const int chrome = editor_->height() - editor_->viewport()->height() +
                     2 * static_cast<int>(std::ceil(editor_->document()->documentMargin()));
  return std::max(34, lines * metrics.lineSpacing() + std::max(18, chrome));
}

int DiagnosticsPanel::preferred_height(int lines) const {
  // The measured frame around the editor, unless the panel has not been laid
  // out yet and the difference is meaningless.
  const int difference = height() - editor_->height();
  const int frame = difference >= 44 && difference <= 96 ? difference : 56;
  return editor_height(lines) + frame;
}

}  // namespace velmora
