// The painted widgets: easing, reduced motion, animation phases and icons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>

#include "ui/theme.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Each tick moves 18 percent of what is left, with fractions dropped rather than rounded: 18
// percent of 1000 is 180, of the remaining 820 it is 147.6, and of the 673 after that 121.14,
// which gives steps of 180, 147 and 121.
TEST(OverallProgressBar, EasesEighteenPercentOfTheRestOrJumpsWhenReduced) {
  OverallProgressBar bar;
  bar.setRange(0, 1000);
  bar.setImmediateValue(0);
  bar.setTargetValue(1000);
  EXPECT_TRUE(bar.easing());
  std::vector<int> steps;
  int previous = bar.value();
  for (int i = 0; i < 3; ++i) {
    bar.tick();
    steps.push_back(bar.value() - previous);
    previous = bar.value();
  }
  EXPECT_EQ(steps, (std::vector<int>{180, 147, 121}));
  // Dropping fractions could leave a bar stuck just short of its target, since 18 percent of 5 is
  // less than one, so arrival is tested as well. The cap of 200 ticks ends the loop for a bar that
  // does not settle.
  for (int i = 0; i < 200 && bar.easing(); ++i) bar.tick();
  EXPECT_EQ(bar.value(), 1000);  // never overshoots, and arrives
  EXPECT_FALSE(bar.easing());

  // With reduced motion the target is applied inside setTargetValue, without a tick, and also when
  // it lies below the current value.
  bar.set_reduced_motion(true);
  bar.setTargetValue(250);
  EXPECT_EQ(bar.value(), 250);
  EXPECT_FALSE(bar.easing());
  bar.setTargetValue(5000);
  EXPECT_EQ(bar.value(), 1000);  // clamped to the range
}

TEST(FlowProgressBar, ReducedMotionFixesTheSheen) {
  FlowProgressBar bar;
  EXPECT_TRUE(bar.animating());
  bar.setRange(0, 0);  // busy
  bar.set_reduced_motion(true);
  EXPECT_FALSE(bar.animating());
  EXPECT_EQ(bar.phase(), FLOW_REDUCED_PHASE);
  bar.set_reduced_motion(false);
  EXPECT_TRUE(bar.animating());
  // The phase gains 22 a second and wraps at 100. The extra 0.01 s adds 0.22, which is cut to 0,
  // and keeps a floating-point error from landing just before the wrap.
  EXPECT_EQ(flow_phase(10.0, 10.0 + 100.0 / 22.0 + 0.01), 0);  // one lap every 100/22 s
  EXPECT_EQ(flow_phase(0.0, 1.0), 22);
}

TEST(ActivityOutlineButton, TimerRunsOnlyWhileActiveAndNotReduced) {
  ActivityOutlineButton button(QStringLiteral("Start"));
  EXPECT_FALSE(button.animating());
  button.set_activity_active(true);
  EXPECT_TRUE(button.animating());
  // Reduced motion and activity are separate conditions for the timer. The active flag survives
  // the pause, so lifting reduced motion restarts the animation without a second
  // set_activity_active call.
  button.set_reduced_motion(true);
  EXPECT_FALSE(button.animating());
  EXPECT_TRUE(button.activity_active());
  button.set_reduced_motion(false);
  EXPECT_TRUE(button.animating());
  button.set_activity_active(false);
  EXPECT_FALSE(button.animating());
  EXPECT_EQ(button.phase(), 0.0);
}

TEST(ImportSpinner, ReducedMotionSlowsButKeepsTurning) {
  ImportSpinner spinner;
  spinner.set_running(true);
  EXPECT_TRUE(spinner.running());
  EXPECT_EQ(spinner.interval(), 24);
  spinner.set_reduced_motion(true);
  EXPECT_TRUE(spinner.running());
  // Under reduced motion this widget keeps its timer with a longer interval, because a standing
  // spinner would look like work that has stopped.
  EXPECT_EQ(spinner.interval(), 110);
  spinner.set_running(false);
  EXPECT_FALSE(spinner.running());
}

TEST(LiveRecordingActivity, BadgesShareOnePhaseAndStoppingRunsBackFromItsAnchor) {
  // Two recording badges made at different times sit at the same place.
  LiveRecordingActivity first(QStringLiteral("Recording"), true, false, std::nullopt, false);
  LiveRecordingActivity second(QStringLiteral("Recording"), true, false, std::nullopt, false);
  // The tolerance covers the short time between the two constructions and the two reads.
  EXPECT_NEAR(first.phase(), second.phase(), 0.01);
  EXPECT_EQ(first.objectName(), QStringLiteral("liveRecordingActivity"));

  // Rebuilt 2.25 s after its anchor, a stopping badge continues 0.25 back.
  const double now = monotonic_seconds();
  // An anchor pairs a phase with the time at which it held. Running back 0.25 from 0.1 gives
  // -0.15, which wraps round to 0.85.
  const LiveRecordingActivity::Anchor anchor{0.1, now - 2.25};
  LiveRecordingActivity rebuilt(QStringLiteral("Stopping …"), false, true, anchor, false);
  EXPECT_NEAR(rebuilt.phase(), 0.85, 0.01);
  EXPECT_EQ(rebuilt.objectName(), QStringLiteral("liveStoppingActivity"));

  const auto used = first.set_stopping(QStringLiteral("Stopping …"));
  EXPECT_TRUE(first.stopping());
  // The first call settles the anchor. A repeated call returns that same anchor and ignores both
  // the new text and the new anchor, so a badge that is already stopping does not jump.
  EXPECT_EQ(first.set_stopping(QStringLiteral("again"), LiveRecordingActivity::Anchor{0.5, 0.0}), used);
  EXPECT_EQ(first.text(), QStringLiteral("Stopping …"));

  LiveRecordingActivity reduced(QStringLiteral("Recording"), true, false, std::nullopt, true);
  EXPECT_FALSE(reduced.animating());
  LiveRecordingActivity idle(QStringLiteral("–"), false, false, std::nullopt, false);
  EXPECT_FALSE(idle.animating());
  EXPECT_EQ(idle.objectName(), QStringLiteral("liveIdleActivity"));
}

TEST(DrawnIcons, KnownKindsDrawAndUnknownKindsStayTransparent) {
  // Counts the pixels that are not fully transparent, so a kind that draws nothing gives 0
  // whatever the size of its pixmap.
  auto painted_pixels = [](const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    }
    return count;
  };
  for (const char* kind : {"settings", "pause", "play", "stop", "close", "retry", "expand", "collapse"}) {
    const QPixmap pixmap = action_pixmap(QString::fromLatin1(kind));
    EXPECT_EQ(pixmap.size(), QSize(22, 22));
    EXPECT_GT(painted_pixels(pixmap), 10) << kind;
  }
  EXPECT_EQ(painted_pixels(action_pixmap(QStringLiteral("no-such-icon"))), 0);
  EXPECT_FALSE(live_folder_icon().isNull());
  EXPECT_FALSE(live_stop_icon().isNull());
}

TEST(OverlayPlainTextEdit, ButtonStaysInsideCentredAndLeftOfTheScrollBar) {
  OverlayPlainTextEdit editor;
  editor.resize(400, 120);
  auto* button = new QToolButton();
  button->setFixedSize(38, 28);
  editor.set_overlay(button);
  editor.show();
  // Geometry and visibility settle only once the show and resize events have been handled.
  QApplication::processEvents();
  EXPECT_TRUE(editor.rect().contains(button->geometry()));
  // One pixel of tolerance is needed because QRect::center works in whole pixels.
  EXPECT_NEAR(button->geometry().center().y(), editor.height() / 2, 1);
  // 200 lines cannot fit into a height of 120, which forces the vertical scroll bar to appear.
  for (int i = 0; i < 200; ++i) editor.appendPlainText(QStringLiteral("line %1").arg(i));
  QApplication::processEvents();
  editor.position_overlay();
  ASSERT_TRUE(editor.verticalScrollBar()->isVisible());
  EXPECT_LE(button->geometry().right(), editor.width() - editor.verticalScrollBar()->width());
}

TEST(Theme, StyleSheetsCarryThePaletteAndBuildOnTheSharedRules) {
  EXPECT_EQ(palette_colour(QStringLiteral("canvas")).name(), QStringLiteral("#07111f"));
  EXPECT_EQ(palette_colour(QStringLiteral("cyan_deep")).name(), QStringLiteral("#117fae"));
  EXPECT_FALSE(palette_colour(QStringLiteral("nope")).isValid());
  for (const QString& sheet : {main_stylesheet(), settings_stylesheet(), dialog_stylesheet()}) {
    EXPECT_TRUE(sheet.startsWith(shared_controls_stylesheet()));
    // The opening brace and the name are joined here to search for the start of a token, which
    // matches both cyan and longer names such as cyan_deep.
    EXPECT_FALSE(sheet.contains(QLatin1Char('{') + QStringLiteral("cyan")));  // every token was replaced
  }
  EXPECT_TRUE(dialog_stylesheet().startsWith(settings_stylesheet()));
  EXPECT_TRUE(main_stylesheet().contains(QStringLiteral("#headingFrame")));
}

}  // namespace
}  // namespace velmora
