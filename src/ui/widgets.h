#pragma once

// Painted activity indicators, progress bars, the splitter grip and the small
// drawn icons of the main window. They are drawn with QPainter instead of
// images so they look the same under every style and scale, and each calms
// down when decorative motion is reduced.

#include <QComboBox>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTimer>
#include <QWidget>
#include <utility>

class QGraphicsDropShadowEffect;

namespace velmora {

// Seconds on a monotonic clock shared by every animation, so that badges
// created at different times run in step.
double monotonic_seconds();

// The outline point at `fraction` (0 ... 1, wrapped) of the length of a
// rounded rectangle's outline.
QPointF point_on_outline(const QPainterPath& outline, double fraction);

// Start button: a blue outline travels round it while the queue works.
class ActivityOutlineButton : public QPushButton {
  Q_OBJECT
 public:
  explicit ActivityOutlineButton(const QString& text = QString(), QWidget* parent = nullptr);
  void set_activity_active(bool active);
  void set_reduced_motion(bool reduced);
  bool activity_active() const { return active_; }
  bool reduced_motion() const { return reduced_; }
  bool animating() const { return timer_.isActive(); }
  double phase() const { return phase_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void tick();
  void update_timer();
  QGraphicsDropShadowEffect* shadow_ = nullptr;
  QTimer timer_;
  bool active_ = false;
  bool reduced_ = false;
  double phase_ = 0.0;
  double start_time_ = 0.0;
};

// Rotating gear shown while a TXT import works.
class ImportSpinner : public QWidget {
  Q_OBJECT
 public:
  explicit ImportSpinner(QWidget* parent = nullptr);
  void set_running(bool running);
  void set_reduced_motion(bool reduced);
  bool running() const { return timer_.isActive(); }
  int interval() const { return timer_.interval(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();
  QTimer timer_;
  bool reduced_ = false;
  int phase_ = 0;
  double start_time_ = 0.0;
};

// How a recording badge is drawn; shared by the badge widget and the Live
// table's activity cells, which paint it without a widget per row.
struct LiveBadgeLook {
  QString text;
  bool active = false;
  bool stopping = false;
  bool reduced = false;
  double phase = 0.0;  // 0 ... 1 round the outline
};
void paint_live_badge(QPainter& painter, const QRectF& rect, const LiveBadgeLook& look, const QFont& font);

// Recording badge with a travelling edge (forward while recording, backward
// while stopping).
class LiveRecordingActivity : public QWidget {
  Q_OBJECT
 public:
  using Anchor = std::pair<double, double>;  // (phase, monotonic time)
  static constexpr double CYCLE_SECONDS = 9.0;

  LiveRecordingActivity(const QString& text, bool active, bool stopping, std::optional<Anchor> stopping_anchor,
                        bool reduced_motion, QWidget* parent = nullptr);
  Anchor set_stopping(const QString& text, std::optional<Anchor> anchor = std::nullopt);
  // What a later snapshot says about the same row: the badge changes in
  // place, and a badge that keeps stopping keeps its own anchor, so the
  // reverse motion runs on without a jump.
  void set_state(const QString& text, bool active, bool stopping, std::optional<Anchor> stopping_anchor,
                 bool reduced_motion);
  bool active() const { return active_; }
  double phase() const { return phase_; }
  bool stopping() const { return stopping_; }
  bool animating() const { return timer_.isActive(); }
  QString text() const { return text_; }

  static double forward_phase(double now);
  static double reverse_phase(const Anchor& anchor, double now);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();
  void update_object_name();
  QTimer timer_;
  QString text_;
  bool active_ = false;
  bool stopping_ = false;
  bool reduced_ = false;
  double phase_ = 0.0;
  Anchor anchor_{0.0, 0.0};
};

// Thin green bar that eases towards the exact value.
class OverallProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit OverallProgressBar(QWidget* parent = nullptr);
  void setTargetValue(int value);
  void setImmediateValue(int value);
  void set_reduced_motion(bool reduced);
  int target_value() const { return target_; }
  bool easing() const { return timer_.isActive(); }
  bool reduced_motion() const { return reduced_; }
  // One step of the easing; public so its arithmetic can be checked.
  void tick();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int target_ = 0;
  bool reduced_ = false;
};

// How a flow bar is drawn; shared by the widget and the queue table's
// progress cells, which paint the same bar without owning a widget per row.
struct FlowBarLook {
  int minimum = 0;
  int maximum = 1000;
  int value = 0;
  int phase = 0;  // 0 ... 99
  QString text;
  bool text_visible = true;
};
void paint_flow_bar(QPainter& painter, const QRectF& rect, const FlowBarLook& look, const QFont& font);
// Phase of the moving sheen at `now` for an animation started at `start`.
int flow_phase(double start, double now);
inline constexpr int FLOW_REDUCED_PHASE = 28;

// Transfer bar with a moving sheen.
class FlowProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit FlowProgressBar(QWidget* parent = nullptr);
  void set_reduced_motion(bool reduced);
  int phase() const { return phase_; }
  bool animating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tick();
  QTimer timer_;
  int phase_ = 0;
  double start_time_ = 0.0;
};

// Text area with one floating button at its right edge.
class OverlayPlainTextEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit OverlayPlainTextEdit(QWidget* parent = nullptr);
  void set_overlay(QWidget* widget);
  QWidget* overlay() const { return overlay_; }
  void position_overlay();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* overlay_ = nullptr;
};

class CenteredSplitterHandle : public QSplitterHandle {
  Q_OBJECT
 public:
  CenteredSplitterHandle(Qt::Orientation orientation, QSplitter* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CenteredSplitter : public QSplitter {
  Q_OBJECT
 public:
  explicit CenteredSplitter(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  QSplitterHandle* createHandle() override;
};

// Combo box whose drop-down frame is dark like its list.
// One line of text that never pushes its neighbours aside: too long a text
// is cut with "…" at the label's width, and the full text is the tooltip.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void set_full_text(const QString& text);
  const QString& full_text() const { return full_text_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();
  QString full_text_;
};

class ContainedComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ContainedComboBox(QWidget* parent = nullptr);
  void showPopup() override;
};

// Gives the window that holds a combo's list the dark surface colour, so no
// light frame shows around the dark list.
void style_combo_popup(QComboBox* combo);

// A tool tip that shows `text` literally: Qt renders tool tips that look
// like markup as rich text, and titles or paths from outside must never be
// interpreted.
QString plain_tooltip(const QString& text);

// Group box and button titles read "&" as a shortcut marker; catalogue texts
// such as "Status & diagnostics" mean the character itself.
QString plain_title(QString text);

// Drawn 22 x 22 icons: settings, pause, play, stop, close, retry, expand,
// collapse; any other kind is transparent.
QPixmap action_pixmap(const QString& kind, const QColor& colour = QColor(QStringLiteral("#dff6ff")));
QIcon action_icon(const QString& kind, const QColor& colour = QColor(QStringLiteral("#dff6ff")));
QIcon live_folder_icon();
QIcon live_stop_icon();

}  // namespace velmora
