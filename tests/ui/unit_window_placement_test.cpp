// Where the window reappears: the saved place moved onto the screens that
// exist now, and the small file that keeps it.
#include <gtest/gtest.h>

#include "support.h"
#include "ui/window_placement.h"

namespace velmora {
namespace {

// A place that fits a present screen is kept exactly. Otherwise the window is shrunk or shifted
// just far enough: a width of 1320 on a 1920 wide screen moves x from 1000 to 600, and a y of -200
// becomes 0. A window that touches no screen is centred, here at 210, 70. With an empty screen
// list the saved place comes back unchanged.
TEST(WindowPlacement, SavedPlaceLandsOnAScreenThatExists) {
  const QRect left(0, 0, 1920, 1040);
  const QRect right(1920, 0, 2560, 1400);
  struct Case {
    const char* what;
    QRect saved;
    QList<QRect> screens;
    QRect expected;
  };
  const std::vector<Case> cases = {
      {"on the primary screen", QRect(100, 80, 1320, 820), {left, right}, QRect(100, 80, 1320, 820)},
      {"on the second screen", QRect(2200, 100, 1500, 900), {left, right}, QRect(2200, 100, 1500, 900)},
      {"second screen gone: centred on the primary",
       QRect(2200, 100, 1500, 900),
       {left},
       QRect((1920 - 1500) / 2, (1040 - 900) / 2, 1500, 900)},
      {"larger than the screen now", QRect(2000, 0, 2500, 1400), {left}, QRect(0, 0, 1920, 1040)},
      {"title bar above the screen", QRect(300, -200, 1320, 820), {left}, QRect(300, 0, 1320, 820)},
      {"hanging off the right edge", QRect(1000, 100, 1320, 820), {left}, QRect(600, 100, 1320, 820)},
      {"no screens at all", QRect(5000, 5000, 800, 600), {}, QRect(5000, 5000, 800, 600)},
  };
  for (const Case& c : cases) EXPECT_EQ(place_on_screens(c.saved, c.screens), c.expected) << c.what;
}

TEST(WindowPlacement, FileRoundTripAndBrokenFilesGiveNothing) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("window.json"));
  EXPECT_FALSE(load_window_placement(path).has_value());
  // The negative x is a valid place, on a screen left of the primary one, and must survive the
  // file.
  const WindowPlacement placement{QRect(-1800, 40, 1400, 900), true};
  save_window_placement(path, placement);
  EXPECT_EQ(load_window_placement(path), placement);

  // In turn: cut-off JSON, an array instead of an object, an object without a size, and a width of
  // zero.
  for (const QString& broken : {QStringLiteral("{"), QStringLiteral("[]"), QStringLiteral(R"({"x": 1, "y": 2})"),
                                QStringLiteral(R"({"x": 1, "y": 2, "width": 0, "height": 10})")}) {
    test::write_text(path, broken);
    EXPECT_FALSE(load_window_placement(path).has_value()) << broken.toStdString();
  }
}

}  // namespace
}  // namespace velmora
