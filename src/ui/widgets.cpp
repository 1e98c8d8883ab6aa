/*
 * Paints the custom controls of a dark Qt interface: outlined buttons, a spinner, a live badge,
 * progress bars, icons and self-shortening labels. In the looping animations a timer tick works
 * out a phase from the monotonic clock, stores it and requests a repaint, and paintEvent draws
 * from that stored phase alone, so late or dropped ticks do not slow the motion. The overall
 * progress bar instead steps its value towards a target. The badge and the flow bar are drawn by
 * free functions that take a plain look structure, so the same picture can be painted without the
 * widget. Reduced motion replaces movement with a still picture or a direct jump, except in the
 * spinner, which only slows down.
 */
#include "ui/widgets.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyleOptionProgressBar>
#include <QtMath>
#include <chrono>
#include <cmath>

namespace velmora {
namespace {

// fmod keeps the sign of its first argument, so negatives need the extra turn: 1.25 gives 0.25,
// while -0.25 stays -0.25 and then becomes 0.75.
double wrap_unit(double value) {
  double wrapped = std::fmod(value, 1.0);
  if (wrapped < 0) wrapped += 1.0;
  return wrapped;
}

QPainterPath rounded_outline(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

}  // namespace

// The steady clock does not jump when the system time is changed. Its epoch is arbitrary, so the
// number serves for differences and cycles, not as a time of day.
double monotonic_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// pointAtPercent accepts only 0 to 1, so the wrap lets callers run past either end of a closed
// outline and continue round it. The fraction is measured along the path's length, so equal steps
// cover about equal distances.
QPointF point_on_outline(const QPainterPath& outline, double fraction) {
  return outline.pointAtPercent(wrap_unit(fraction));
}

// ---------------------------------------------------------------------------

ActivityOutlineButton::ActivityOutlineButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // setGraphicsEffect hands the effect to the widget, which deletes it if another one is
  // installed. The mouse handlers use shadow_ unchecked, so the effect must stay in place for the
  // button's lifetime.
  shadow_ = new QGraphicsDropShadowEffect(this);
  shadow_->setBlurRadius(18);
  shadow_->setOffset(0, 3);
  shadow_->setColor(QColor(35, 171, 225, 90));
  setGraphicsEffect(shadow_);
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, &ActivityOutlineButton::tick);
}

// A repeated call with the same state returns early, so it does not restart the lap. Activation
// takes a new start time, and deactivation resets the phase, so each activation begins at the
// outline's starting point.
void ActivityOutlineButton::set_activity_active(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active_) {
    start_time_ = monotonic_seconds();
  } else {
    phase_ = 0.0;
  }
  update_timer();
  update();
}

// The start time is left alone, so when motion is allowed again the highlight reappears where it
// would have been by now, not where it stopped.
void ActivityOutlineButton::set_reduced_motion(bool reduced) {
  reduced_ = reduced;
  update_timer();
  update();
}

// The timer runs only while the button is active and motion is allowed. Both setters come through
// here after changing their flag, which keeps that rule in one place.
void ActivityOutlineButton::update_timer() {
  if (active_ && !reduced_) {
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
}

void ActivityOutlineButton::tick() {
  // One lap takes 4.8 seconds: 6 seconds after the start, 6 / 4.8 = 1.25 wraps to 0.25, a quarter
  // of the way round.
  phase_ = wrap_unit((monotonic_seconds() - start_time_) / 4.8);
  update();
}

void ActivityOutlineButton::mousePressEvent(QMouseEvent* event) {
  // A tighter, closer shadow makes the button look pressed in.
  shadow_->setBlurRadius(7);
  shadow_->setOffset(0, 1);
  QPushButton::mousePressEvent(event);
}

void ActivityOutlineButton::mouseReleaseEvent(QMouseEvent* event) {
  // These must match the constructor's values, or the button would look different after its first
  // click.
  shadow_->setBlurRadius(18);
  shadow_->setOffset(0, 3);
  QPushButton::mouseReleaseEvent(event);
}

void ActivityOutlineButton::paintEvent(QPaintEvent* event) {
  // The base class paints the complete button first, so the outline lies on top of it.
  QPushButton::paintEvent(event);
  if (!active_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset keeps the antialiased stroke inside the widget, where it is not cut off.
  const QPainterPath outline = rounded_outline(QRectF(rect()).adjusted(2, 2, -2, -2), 5);
  if (reduced_) {
    QPen pen(QColor(89, 202, 255, 190), 1.2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    return;
  }
  // Each pair is a lag in degrees of a full lap and an opacity, giving a bright stroke followed by
  // two fainter ones. With phase 0.05 the second starts at 0.05 - 42 / 360, about -0.067, which
  // wraps to 0.933.
  static const std::pair<double, int> strokes[] = {{0.0, 255}, {42.0, 165}, {78.0, 80}};
  for (const auto& [offset, alpha] : strokes) {
    QPen pen(QColor(89, 202, 255, alpha), 1.25);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const double start = wrap_unit(phase_ - offset / 360.0);
    // Nine short chords of 0.006 follow the rounded corners and together cover 5.4 percent of the
    // outline.
    for (int k = 0; k < 9; ++k) {
      painter.drawLine(point_on_outline(outline, start + 0.006 * k),
                       point_on_outline(outline, start + 0.006 * (k + 1)));
    }
  }
}

// ---------------------------------------------------------------------------

ImportSpinner::ImportSpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(20, 20);
  start_time_ = monotonic_seconds();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(24);
  connect(&timer_, &QTimer::timeout, this, &ImportSpinner::tick);
}

// The angle comes from the time since construction, so a restarted spinner takes up the angle for
// the current time instead of the one it stopped at.
void ImportSpinner::set_running(bool running) {
  if (running && !timer_.isActive()) {
    timer_.start();
  } else if (!running && timer_.isActive()) {
    timer_.stop();
  }
  update();
}

void ImportSpinner::set_reduced_motion(bool reduced) {
  reduced_ = reduced;
  // Reduced motion slows the gear rather than stopping it: it still says "working".
  timer_.setInterval(reduced ? 110 : 24);
  update();
}

void ImportSpinner::tick() {
  // Degrees per second: a turn takes about 1.7 seconds normally and 4 seconds with reduced motion.
  // After 2 seconds at 210 the angle is 420 % 360 = 60.
  const double speed = reduced_ ? 90.0 : 210.0;
  phase_ = static_cast<int>(std::floor((monotonic_seconds() - start_time_) * speed)) % 360;
  update();
}

void ImportSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With the origin at the centre, the rotation turns the spokes about the middle of the widget
  // and the circles need no offset.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(phase_);
  // Ten spokes 36 degrees apart make a full turn, so the rotation is back at its starting angle
  // afterwards. Opacity falls by 16 a spoke, from 255 to 111, which makes the direction of travel
  // visible.
  for (int i = 0; i < 10; ++i) {
    painter.setPen(QPen(QColor(83, 200, 247, 255 - 16 * i), 2.1));
    painter.drawLine(QPointF(0, -5), QPointF(0, -8));
    painter.rotate(36);
  }
  painter.setPen(QPen(QColor(QStringLiteral("#70d6ff")), 1.5));
  painter.setBrush(QColor(QStringLiteral("#173444")));
  painter.drawEllipse(QPointF(0, 0), 4.5, 4.5);
  painter.setBrush(QColor(QStringLiteral("#0e171d")));
  painter.drawEllipse(QPointF(0, 0), 1.7, 1.7);
}

// ---------------------------------------------------------------------------

double LiveRecordingActivity::forward_phase(double now) {
  // Taken from the clock itself rather than from a start time, so badges created at different
  // moments run in step and a rebuilt one does not jump.
  return std::fmod(now, CYCLE_SECONDS) / CYCLE_SECONDS;
}

// The anchor holds a phase and the time at which it applied, and the phase runs backwards from
// there. With an anchor phase of 0.3, half a cycle later gives 0.3 - 0.5 = -0.2, which wraps to
// 0.8.
double LiveRecordingActivity::reverse_phase(const Anchor& anchor, double now) {
  return wrap_unit(anchor.first - (now - anchor.second) / CYCLE_SECONDS);
}

LiveRecordingActivity::LiveRecordingActivity(const QString& text, bool active, bool stopping,
                                             std::optional<Anchor> stopping_anchor, bool reduced_motion,
                                             QWidget* parent)
    : QWidget(parent), text_(text), active_(active), stopping_(stopping), reduced_(reduced_motion) {
  setMinimumSize(138, 26);
  const double now = monotonic_seconds();
  // A supplied anchor lets a newly built badge continue a stopping animation already under way.
  // Without one, the current forward phase becomes the anchor, so a reversal starts from the point
  // being shown.
  if (stopping_anchor) {
    anchor_ = *stopping_anchor;
    phase_ = stopping_ ? reverse_phase(anchor_, now) : forward_phase(now);
  } else {
    anchor_ = {forward_phase(now), now};
    phase_ = anchor_.first;
  }
  update_object_name();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, &LiveRecordingActivity::tick);
  if ((active_ || stopping_) && !reduced_) timer_.start();
}

void LiveRecordingActivity::update_object_name() {
  // Stopping takes precedence over active when both flags are set.
  setObjectName(stopping_ ? QStringLiteral("liveStoppingActivity")
                : active_ ? QStringLiteral("liveRecordingActivity")
                          : QStringLiteral("liveIdleActivity"));
}

// Turns the motion round without a visible jump and returns the anchor, which can be passed to
// another badge to continue the same movement. Once stopping, further calls change nothing, not
// even the text, and return the anchor already in use.
LiveRecordingActivity::Anchor LiveRecordingActivity::set_stopping(const QString& text, std::optional<Anchor> anchor) {
  if (stopping_) return anchor_;
  const double now = monotonic_seconds();
  anchor_ = anchor ? *anchor : Anchor{forward_phase(now), now};
  text_ = text;
  active_ = false;
  stopping_ = true;
  phase_ = reverse_phase(anchor_, now);
  update_object_name();
  // An idle badge has no running timer, so it may have to be started here.
  if (!reduced_ && !timer_.isActive()) timer_.start();
  update();
  return anchor_;
}

void LiveRecordingActivity::set_state(const QString& text, bool active, bool stopping,
                                      std::optional<Anchor> stopping_anchor, bool reduced_motion) {
  // The anchor is not part of the comparison: a call that differs only in its anchor has no
  // effect.
  if (text == text_ && active == active_ && stopping == stopping_ && reduced_motion == reduced_) return;
  const double now = monotonic_seconds();
  // The anchor is taken only on entering the stopping state, so this must run before stopping_ is
  // overwritten. Later updates, such as a new text, then leave the reverse motion undisturbed.
  if (stopping && !stopping_) anchor_ = stopping_anchor ? *stopping_anchor : Anchor{forward_phase(now), now};
  text_ = text;
  active_ = active;
  stopping_ = stopping;
  reduced_ = reduced_motion;
  // Computed here as well as in tick, so the next repaint already matches the new state.
  phase_ = stopping_ ? reverse_phase(anchor_, now) : forward_phase(now);
  update_object_name();
  if ((active_ || stopping_) && !reduced_) {
    if (!timer_.isActive()) timer_.start();
  } else {
    timer_.stop();
  }
  update();
}

void LiveRecordingActivity::tick() {
  const double now = monotonic_seconds();
  phase_ = stopping_ ? reverse_phase(anchor_, now) : forward_phase(now);
  update();
}

void LiveRecordingActivity::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_live_badge(painter, QRectF(rect()), {text_, active_, stopping_, reduced_, phase_}, font());
}

// Draws the frame, the moving or still highlight, and then the text with its dot. It depends only
// on its arguments, and the save and restore pair gives the painter back with its previous
// settings.
void paint_live_badge(QPainter& painter, const QRectF& rect, const LiveBadgeLook& look, const QFont& font) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(font);
  const QRectF badge = rect.adjusted(1, 2, -1, -2);
  const QPainterPath outline = rounded_outline(badge, 5);
  painter.setPen(QPen(QColor(look.stopping ? QStringLiteral("#806a2c") : QStringLiteral("#3a505e")), 1));
  painter.setBrush(QColor(look.stopping ? QStringLiteral("#2b2412") : QStringLiteral("#10202c")));
  painter.drawPath(outline);
  const bool moving = look.active || look.stopping;
  if (moving && look.reduced) {
    painter.setPen(QPen(QColor(look.stopping ? QStringLiteral("#f0b95e") : QStringLiteral("#39c6f4")), 1.15));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
  } else if (moving) {
    // The highlight's head sits at the phase and its tail must trail behind. The forward phase
    // rises, so the tail lies at smaller fractions. The stopping phase falls, so it lies at larger
    // ones.
    const double direction = look.stopping ? 1.0 : -1.0;
    for (int s = 0; s < 30; ++s) {
      const double strength = 1.0 - s / 30.0;
      // The square makes the tail fade quickly at first and then level off: 255 at the head, 90
      // halfway at s = 15, and 35 at the end. The 30 pieces cover 7.5 percent of the outline.
      const int alpha = static_cast<int>(std::lround(35 + 220 * strength * strength));
      QPen pen(look.stopping ? QColor(255, 201, 67, alpha) : QColor(54, 187, 244, alpha), 1.1);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      painter.drawLine(point_on_outline(outline, look.phase + direction * 0.0025 * s),
                       point_on_outline(outline, look.phase + direction * 0.0025 * (s + 1)));
    }
  }
  const QFontMetricsF metrics(font);
  const double text_width = metrics.horizontalAdvance(look.text);
  const double gap = moving ? 6.0 : 0.0;
  const double dot = moving ? 7.0 : 0.0;
  // Text, gap and dot are centred as one group. In a badge 136 wide, a text of 90 makes a group of
  // 103 and leaves 16.5 on each side. An idle badge has no dot, so its text alone is centred.
  const double group = text_width + gap + dot;
  const double left = badge.left() + (badge.width() - group) / 2.0;
  const double centre_y = badge.center().y();
  // drawText takes the baseline, not the middle of the line. With an ascent of 12 and a descent of
  // 4, the baseline lies 4 below the centre.
  const double baseline = centre_y + (metrics.ascent() - metrics.descent()) / 2.0;
  painter.setPen(QColor(look.stopping ? QStringLiteral("#ffd66b")
                        : look.active ? QStringLiteral("#dff5ff")
                                      : QStringLiteral("#91a7b5")));
  // Whole coordinates keep the letters from being blurred across pixels.
  painter.drawText(QPointF(std::round(left), std::round(baseline)), look.text);
  if (moving) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(look.stopping ? QStringLiteral("#ffc943") : QStringLiteral("#f04d55")));
    painter.drawEllipse(QPointF(left + text_width + gap + 3.5, centre_y), 3.5, 3.5);
  }
  painter.restore();
}

// ---------------------------------------------------------------------------

OverallProgressBar::OverallProgressBar(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
  target_ = minimum();
  timer_.setInterval(35);
  connect(&timer_, &QTimer::timeout, this, &OverallProgressBar::tick);
}

// Moves the bar gradually. The target is limited to the current range, and a new one given during
// a movement simply redirects the running timer.
void OverallProgressBar::setTargetValue(int value) {
  target_ = std::clamp(value, minimum(), maximum());
  if (reduced_) {
    setImmediateValue(target_);
  } else if (this->value() == target_) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
  }
}

// Replaces the target along with the value, so an earlier animation cannot pull the bar away
// again.
void OverallProgressBar::setImmediateValue(int value) {
  timer_.stop();
  target_ = std::clamp(value, minimum(), maximum());
  setValue(target_);
}

void OverallProgressBar::set_reduced_motion(bool reduced) {
  reduced_ = reduced;
  // A movement under way is finished at once instead of being left halfway.
  if (reduced_) setImmediateValue(target_);
}

void OverallProgressBar::tick() {
  // QProgressBar reports minimum - 1 before any value was set.
  const int current = std::max(value(), minimum());
  const int difference = target_ - current;
  if (difference == 0) {
    timer_.stop();
    return;
  }
  // Covers 18 percent of the remaining distance, so the bar slows as it gets near. From 0 to 100
  // the first steps are 18 and 14. Below a distance of 6 the product rounds down to 0, and the
  // minimum of 1 is what lets the bar arrive.
  const int step = std::max(1, static_cast<int>(std::floor(0.18 * std::abs(difference))));
  setValue(difference > 0 ? std::min(target_, current + step) : std::max(target_, current - step));
  if (value() == target_) timer_.stop();
}

void OverallProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside the
  // widget.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = track.height() / 2.0;
  QPainterPath path;
  path.addRoundedRect(track, radius, radius);
  painter.setPen(QPen(QColor(QStringLiteral("#36594b")), 1));
  painter.setBrush(QColor(QStringLiteral("#10201b")));
  painter.drawPath(path);
  // An empty range or a value not above the minimum leaves just the track, which also avoids a
  // division by zero.
  if (maximum() > minimum() && value() > minimum()) {
    const double share = static_cast<double>(value() - minimum()) / static_cast<double>(maximum() - minimum());
    const QRectF filled(track.left(), track.top(), track.width() * std::min(1.0, share), track.height());
    QLinearGradient gradient(filled.topLeft(), filled.topRight());
    gradient.setColorAt(0.0, QColor(QStringLiteral("#238f58")));
    gradient.setColorAt(0.72, QColor(QStringLiteral("#43c979")));
    gradient.setColorAt(1.0, QColor(QStringLiteral("#69e39a")));
    // The filled part is a plain rectangle, and the clip gives it the track's rounded ends.
    painter.setClipPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRect(filled);
  }
}

// ---------------------------------------------------------------------------

int flow_phase(double start, double now) {
  // Yields 0 to 99 at 22 steps a second, a cycle of about 4.5 seconds: after 5 seconds, 110 % 100
  // = 10. The start must not lie after now, since the remainder would be negative.
  return static_cast<int>(std::floor((now - start) * 22.0)) % 100;
}

void paint_flow_bar(QPainter& painter, const QRectF& rect, const FlowBarLook& look, const QFont& font) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = rect.adjusted(1, 1, -1, -1);
  QPainterPath path;
  path.addRoundedRect(track, 5, 5);
  painter.setPen(QPen(QColor(QStringLiteral("#3a505e")), 1));
  painter.setBrush(QColor(QStringLiteral("#10202c")));
  painter.drawPath(path);
  const double width = track.width();
  QRectF filled;
  // An empty range means the progress is unknown, so a block of 34 percent of the width slides
  // through. On a track 200 wide the block is 68: at phase 0 it is just outside the left edge, and
  // at phase 50 it covers 66 to 134, the middle.
  if (look.maximum <= look.minimum) {
    const double block = 0.34 * width;
    const double left = track.left() - block + (width + block) * look.phase / 100.0;
    filled = QRectF(left, track.top(), block, track.height());
  } else {
    // The clamp keeps a value outside the range from drawing a negative or overlong fill.
    const double share = std::clamp(
        static_cast<double>(look.value - look.minimum) / static_cast<double>(look.maximum - look.minimum), 0.0, 1.0);
    filled = QRectF(track.left(), track.top(), width * share, track.height());
  }
  if (filled.width() > 0) {
    // The start of the gradient moves right with the phase, which makes the light band appear to
    // flow. The first and last colours are equal, so the areas beyond both ends match.
    QLinearGradient gradient(QPointF(filled.left() - 0.35 * width + width * look.phase / 100.0, track.top()),
                             QPointF(filled.right() + 0.35 * width, track.bottom()));
    gradient.setColorAt(0.0, QColor(QStringLiteral("#0879ae")));
    gradient.setColorAt(0.48, QColor(QStringLiteral("#35b8ef")));
    gradient.setColorAt(0.62, QColor(QStringLiteral("#8fddff")));
    gradient.setColorAt(0.78, QColor(QStringLiteral("#1b94c8")));
    gradient.setColorAt(1.0, QColor(QStringLiteral("#0879ae")));
    painter.setClipPath(path);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRect(filled);
    // The clip has to go before the text is drawn, because the text is centred in the full
    // rectangle and not confined to the track.
    painter.setClipping(false);
  }
  if (look.text_visible && !look.text.isEmpty()) {
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#effaff")));
    painter.drawText(rect, Qt::AlignCenter, look.text);
  }
  painter.restore();
}

FlowProgressBar::FlowProgressBar(QWidget* parent) : QProgressBar(parent) {
  start_time_ = monotonic_seconds();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(33);
  connect(&timer_, &QTimer::timeout, this, &FlowProgressBar::tick);
  timer_.start();
}

// The start time is renewed only when the timer was stopped, so allowing motion repeatedly does
// not restart the flow.
void FlowProgressBar::set_reduced_motion(bool reduced) {
  if (reduced) {
    timer_.stop();
    phase_ = FLOW_REDUCED_PHASE;
  } else if (!timer_.isActive()) {
    start_time_ = monotonic_seconds();
    timer_.start();
  }
  update();
}

void FlowProgressBar::tick() {
  phase_ = flow_phase(start_time_, monotonic_seconds());
  update();
}

void FlowProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  FlowBarLook look;
  look.minimum = minimum();
  look.maximum = maximum();
  // Lifts the value of a bar that has not been set yet to the minimum.
  look.value = std::max(value(), minimum());
  look.phase = phase_;
  look.text = text();
  look.text_visible = isTextVisible();
  paint_flow_bar(painter, QRectF(rect()), look, font());
}

// ---------------------------------------------------------------------------

OverlayPlainTextEdit::OverlayPlainTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

// The widget must not be null and becomes a child of the editor. The right margin keeps text from
// running underneath it and is computed from its width at this moment, so the overlay should have
// its final width beforehand.
void OverlayPlainTextEdit::set_overlay(QWidget* widget) {
  overlay_ = widget;
  widget->setParent(this);
  setViewportMargins(0, 0, widget->width() + 24, 0);
  // setParent hides a widget, so it must be shown again.
  widget->show();
  widget->raise();
  position_overlay();
}

void OverlayPlainTextEdit::position_overlay() {
  if (!overlay_) return;
  const int frame = std::max(1, frameWidth());
  const int scroll = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
  // Leaves 8 pixels to the frame or a visible scroll bar. With a width of 400, a frame of 1 and no
  // scroll bar, the right edge is 391, and an overlay 60 wide goes to x = 331.
  const int right = width() - frame - scroll - 8;
  const int x = std::max(frame, right - overlay_->width());
  int y = (height() - overlay_->height()) / 2;
  // Centred vertically but kept inside the frame. An overlay taller than the editor is aligned
  // with the top, so its upper part stays visible.
  y = std::min(std::max(y, frame), std::max(frame, height() - frame - overlay_->height()));
  overlay_->move(x, y);
  overlay_->raise();
}

// In a scroll area this event also reports size changes of the viewport, so the overlay moves when
// a scroll bar appears or disappears.
void OverlayPlainTextEdit::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  position_overlay();
}

// ---------------------------------------------------------------------------

CenteredSplitterHandle::CenteredSplitterHandle(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent) {}

void CenteredSplitterHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor(QStringLiteral("#07111f")));
  const double centre_y = height() / 2.0;
  const double centre_x = width() / 2.0;
  painter.fillRect(QRectF(0, std::floor(centre_y), width(), 1), QColor(QStringLiteral("#244966")));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(QStringLiteral("#6f8da4")));
  // Five grip dots, 4 pixels apart about the centre. They and the line run horizontally whatever
  // the handle's orientation.
  for (int offset : {-8, -4, 0, 4, 8}) {
    painter.drawRect(QRectF(centre_x + offset - 1, centre_y - 1, 2, 2));
  }
}

CenteredSplitter::CenteredSplitter(Qt::Orientation orientation, QWidget* parent) : QSplitter(orientation, parent) {}

// QSplitter calls this whenever it needs a handle, and the splitter passed as parent owns the
// result.
QSplitterHandle* CenteredSplitter::createHandle() {
  return new CenteredSplitterHandle(orientation(), this);
}

// ---------------------------------------------------------------------------

ContainedComboBox::ContainedComboBox(QWidget* parent) : QComboBox(parent) {}

void ContainedComboBox::showPopup() {
  // The popup is opened first, then its container is styled, and this is repeated at each opening.
  QComboBox::showPopup();
  style_combo_popup(this);
}

void style_combo_popup(QComboBox* combo) {
  if (!combo || !combo->view()) return;
  QWidget* container = combo->view()->window();
  // If the list does not sit in a window of its own, window() returns the one holding the combo
  // box, and styling that would recolour the entire window.
  if (!container || container == combo->window()) return;
  const QColor surface(QStringLiteral("#0b1828"));
  QPalette palette = container->palette();
  // Every role a style may paint the popup's frame with, so no light edge
  // shows around the dark list.
  for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::Light,
                                         QPalette::Midlight, QPalette::Mid, QPalette::Dark, QPalette::Shadow}) {
    palette.setColor(role, surface);
  }
  container->setPalette(palette);
  container->setAutoFillBackground(true);
  if (auto* frame = qobject_cast<QFrame*>(container)) frame->setFrameShape(QFrame::NoFrame);
  // The selector names Qt's internal container class, so the rule applies to the container and not
  // to the list inside it.
  container->setStyleSheet(QStringLiteral("QComboBoxPrivateContainer { background: #0b1828; border: none; }"));
}

// ---------------------------------------------------------------------------

QString plain_tooltip(const QString& text) {
  // An empty text must stay empty, because Qt shows no tooltip for it, whereas an empty paragraph
  // would count as content.
  if (text.isEmpty()) return text;
  // Escaping makes characters such as < appear literally. The paragraph tag selects rich text,
  // which wraps long lines, and pre-wrap preserves the text's own line breaks and spaces.
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

// Qt reads a single ampersand in titles and button texts as a shortcut marker. R&D becomes R&&D,
// which is displayed as R&D. The parameter is a copy, so the caller's string is unchanged.
QString plain_title(QString text) {
  return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Draws a symbol in the given colour on a transparent square of 22 pixels. An unknown kind returns
// the empty, fully transparent pixmap.
QPixmap action_pixmap(const QString& kind, const QColor& colour) {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, 1.7);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Switches from outlining to solid shapes, which must happen before the shape is drawn.
  auto filled = [&] {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
  };
  if (kind == QLatin1String("settings")) {
    QPolygonF gear;
    for (int i = 0; i < 32; ++i) {
      const double angle = -M_PI / 2 + i * 2 * M_PI / 32;
      // Two of every four points lie on the outer radius, so 32 points form eight teeth, starting
      // from the top.
      const double radius = (i % 4 == 1 || i % 4 == 2) ? 9.0 : 7.1;
      gear << QPointF(11 + radius * std::cos(angle), 11 + radius * std::sin(angle));
    }
    painter.drawPolygon(gear);
    painter.drawEllipse(QPointF(11, 11), 3, 3);
  } else if (kind == QLatin1String("pause")) {
    filled();
    painter.drawRoundedRect(QRectF(6, 5, 3.5, 12), 1, 1);
    painter.drawRoundedRect(QRectF(12.5, 5, 3.5, 12), 1, 1);
  } else if (kind == QLatin1String("play")) {
    filled();
    painter.drawPolygon(QPolygonF({QPointF(7.5, 5), QPointF(17, 11), QPointF(7.5, 17)}));
  } else if (kind == QLatin1String("stop")) {
    filled();
    painter.drawRoundedRect(QRectF(6, 6, 10, 10), 1.5, 1.5);
  } else if (kind == QLatin1String("close")) {
    painter.drawLine(QPointF(6.5, 6.5), QPointF(15.5, 15.5));
    painter.drawLine(QPointF(15.5, 6.5), QPointF(6.5, 15.5));
  } else if (kind == QLatin1String("retry")) {
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from the right. The arc runs
    // from 35 to 320 degrees, and the two lines add the arrowhead near its open end.
    painter.drawArc(QRectF(5, 5, 12, 12), 35 * 16, 285 * 16);
    painter.drawLine(QPointF(14.5, 4.8), QPointF(17.3, 5.2));
    painter.drawLine(QPointF(17.3, 5.2), QPointF(16.8, 8.1));
  } else if (kind == QLatin1String("expand")) {
    painter.drawRoundedRect(QRectF(4.5, 4.5, 13, 13), 1.5, 1.5);
  } else if (kind == QLatin1String("collapse")) {
    painter.drawRoundedRect(QRectF(6.5, 4.5, 11, 11), 1.5, 1.5);
    painter.drawLine(QPointF(4.5, 7.0), QPointF(4.5, 17.5));
    painter.drawLine(QPointF(4.5, 17.5), QPointF(15.0, 17.5));
  }
  return pixmap;
}

QIcon action_icon(const QString& kind, const QColor& colour) {
  return QIcon(action_pixmap(kind, colour));
}

QIcon live_folder_icon() {
  QPixmap pixmap(28, 24);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(QStringLiteral("#78d6ff")), 1.4));
  painter.setBrush(QColor(QStringLiteral("#168fc2")));
  // The tab is drawn first, so the body covers its lower edge where the two overlap.
  painter.drawRoundedRect(QRectF(3.0, 4.0, 11.5, 7.0), 2.0, 2.0);
  painter.drawRoundedRect(QRectF(2.0, 8.0, 24.0, 14.0), 2.5, 2.5);
  return QIcon(pixmap);
}

QIcon live_stop_icon() {
  QPixmap pixmap(18, 18);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(4, 4, 10, 10), 1.3, 1.3);
  return QIcon(pixmap);
}

// ---------------------------------------------------------------------------
// ElidedLabel

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // Plain text keeps markup in the text from being interpreted, so what is measured for shortening
  // is also what is displayed.
  setTextFormat(Qt::PlainText);
  // Ignored makes the layout assign whatever width is available, so a long text cannot widen the
  // window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The complete text is kept separately, since text() holds just the shortened form. Text set
// directly with setText would be replaced at the next resize.
void ElidedLabel::set_full_text(const QString& text) {
  full_text_ = text;
  elide();
}

// A zero width allows the label to shrink below its text, and the height still comes from QLabel.
QSize ElidedLabel::minimumSizeHint() const {
  return QSize(0, QLabel::minimumSizeHint().height());
}

// Measured from the complete text. The shortened one would make the preferred width shrink along
// with the label.
QSize ElidedLabel::sizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(full_text_), QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // Both changes can alter the letter widths, so the cut has to be worked out again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) elide();
}

void ElidedLabel::elide() {
  // Line breaks would make a second line the status bar has no room for.
  QString line = full_text_;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // The content area can be empty before the first layout, and the limit prevents a negative
  // width.
  const int room = std::max(0, contentsRect().width());
  const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, room);
  // Setting an unchanged text would trigger needless layout work.
  if (text() != shown) setText(shown);
  // A tooltip appears only when something was cut off. It shows the complete text with its
  // original line breaks, while a text that fits clears any earlier tooltip.
  setToolTip(shown == line ? QString() : plain_tooltip(full_text_));
}

}  // namespace velmora
