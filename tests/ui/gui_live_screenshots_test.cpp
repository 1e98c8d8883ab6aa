// Pictures of the Live tab with a row in every state, the follow dialog and
// the follow manager, in English and German, at the design size and at
// 150 %, written to <build>/screenshots/ for review. The checks make sure
// nothing a user must read is cut off.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "support.h"
#include "ui/follow_manager_dialog.h"
#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui/streamer_follow_dialog.h"

namespace velmora {
namespace {

// Fills the Live tab, the follow dialog and the follow manager with sample data, checks that their
// texts fit and saves each as two images. The test runs once per language, with one main window as
// parent of both dialogs. Each screen is shown and its events are processed before
// expect_texts_fit() measures it and save() draws it, since sizes are not settled earlier. The
// controller offers no operation, so the live rows are handed to the window directly.
class NoController : public ControllerApi {
 public:
  bool offers(ControllerOperation) const override { return false; }
};

std::vector<LiveRow> rows_in_every_state() {
  const char* const statuses[] = {"recording", "starting",   "queued",   "retry_wait",
                                  "stopping",  "finalizing", "completed"};
  std::vector<LiveRow> rows;
  int n = 0;
  for (const char* status : statuses) {
    ++n;
    LiveRow row;
    row.id = QStringLiteral("follow:%1").arg(n);
    // The test for multiples of 3 comes first: rows 3 and 6 are Kick, 1, 5 and 7 Twitch, 2 and 4
    // YouTube Live.
    row.platform = n % 3 == 0 ? QStringLiteral("Kick")
                   : n % 2    ? QStringLiteral("Twitch")
                              : QStringLiteral("YouTube Live");
    row.channel_url = QStringLiteral("https://www.twitch.tv/streamer_%1").arg(n);
    // Odd rows have a title with angle brackets and an ampersand, which would look wrong if it
    // were read as markup. Even rows have none.
    row.title = n % 2 ? QStringLiteral("Late night session <%1> & friends").arg(n) : QString();
    row.status = QString::fromLatin1(status);
    row.active = row.status == QLatin1String("recording");
    // Multiplied before dividing, so row 3 gets exactly 1 GiB and row 1 a third of it, rounded
    // down to 357,913,941 bytes.
    row.downloaded_bytes = 1'073'741'824LL * n / 3;
    row.speed_bytes_per_second = row.active ? 1'250'000.0 : 0.0;
    // Row 3 has no folder, so the pictures include a row without one.
    row.folder_path = n == 3 ? QString() : QDir::tempPath();
    rows.push_back(row);
  }
  return rows;
}

std::vector<StreamerFollowEntry> sample_follows() {
  std::vector<StreamerFollowEntry> entries;
  const char* const statuses[] = {"live", "offline", "paused", "error", "checking"};
  for (int i = 0; i < 5; ++i) {
    StreamerFollowEntry entry;
    entry.entry_id = QString::number(i + 1);
    entry.request.url = QStringLiteral("https://www.twitch.tv/streamer_%1").arg(i + 1);
    entry.request.platform_id = QStringLiteral("twitch");
    entry.request.platform_name = i == 2 ? QStringLiteral("Kick") : QStringLiteral("Twitch");
    entry.request.streamer_name = QStringLiteral("Streamer %1").arg(i + 1);
    entry.request.auto_record = i != 1;
    entry.status = QString::fromLatin1(statuses[i]);
    // Only the paused and the failed entry carry a detail text.
    entry.error = i == 2 ? QStringLiteral("bis 24.05.2025 22:00") : i == 3 ? QStringLiteral("HTTP 404") : QString();
    entry.next_check = QStringLiteral("24.05.2025 21:1%1").arg(i);
    entry.last_recording = i % 2 ? QString() : QStringLiteral("23.05.2025 23:5%1").arg(i);
    entries.push_back(entry);
  }
  return entries;
}

// Saves the widget at scale 1 and, drawn at a device pixel ratio of 1.5, at 150 %.
void save(QWidget& widget, const QString& name) {
  const QDir folder(test::binary_dir() + QStringLiteral("/screenshots"));
  QDir().mkpath(folder.path());
  EXPECT_TRUE(widget.grab().save(folder.filePath(name + QStringLiteral(".png"))));
  // The pixmap has 1.5 times the pixels and a ratio of 1.5, so its logical size still equals the
  // widget's: 1320 x 820 becomes 1980 x 1230 pixels. The ratio must be set before rendering, or
  // the widget would fill only part of the image.
  QPixmap scaled(widget.size() * 1.5);
  scaled.setDevicePixelRatio(1.5);
  // A new pixmap has undefined content, so it is cleared before drawing.
  scaled.fill(Qt::transparent);
  widget.render(&scaled);
  EXPECT_TRUE(scaled.save(folder.filePath(name + QStringLiteral("@150.png"))));
}

// A button whose text is wider than the button shows it cut off.
void expect_texts_fit(QWidget& widget) {
  for (auto* button : widget.findChildren<QPushButton*>()) {
    // Buttons on a page that is not showing may not have their final width yet.
    if (!button->isVisible() || button->text().isEmpty()) continue;
    EXPECT_LE(button->sizeHint().width(), button->width()) << button->text().toStdString();
  }
  for (auto* table : widget.findChildren<QTableWidget*>()) {
    // Headers are measured in a demi-bold font with 16 pixels to spare, so the check does not rely
    // on the table's plain header font.
    QFont bold = table->horizontalHeader()->font();
    bold.setWeight(QFont::DemiBold);
    for (int column = 0; column < table->columnCount(); ++column) {
      const QTableWidgetItem* header = table->horizontalHeaderItem(column);
      if (!header || header->text().isEmpty()) continue;
      EXPECT_LE(QFontMetrics(bold).horizontalAdvance(header->text()) + 16, table->columnWidth(column))
          << header->text().toStdString();
    }
  }
}

class LiveScreens : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveScreens, LiveTabFollowDialogAndManager) {
  const QString language = QString::fromLatin1(GetParam());
  NoController controller;
  DownloadMainWindow window(&controller);
  Settings settings;
  settings.language = language;
  window.apply_preferences(settings);
  window.resize(1320, 820);
  window.show();
  // The tab must be the current one before the check, because buttons on a hidden page are skipped
  // and would pass unmeasured.
  window.tabs()->setCurrentWidget(window.live_panel());
  window.set_live_items(rows_in_every_state());
  QApplication::processEvents();
  ASSERT_EQ(window.live_panel()->table()->rowCount(), 7);
  expect_texts_fit(*window.live_panel());
  save(window, QStringLiteral("live_tab_") + language);

  StreamerFollowDialog follow(language, std::nullopt, &window);
  follow.show();
  // Typing a link puts the recognised platform and streamer into the picture in place of the empty
  // state.
  QTest::keyClicks(follow.url_input(), QStringLiteral("https://www.twitch.tv/SomeStreamer"));
  QApplication::processEvents();
  expect_texts_fit(follow);
  save(follow, QStringLiteral("follow_dialog_") + language);

  FollowManagerDialog manager(sample_follows(), language, &window);
  manager.show();
  QApplication::processEvents();
  expect_texts_fit(manager);
  // The action buttons sit inside their column.
  QWidget* actions = manager.table()->cellWidget(0, FollowManagerDialog::actions);
  // childrenRect() is relative to the cell widget, which starts at the column's left edge, so its
  // right side can be compared with the column width.
  EXPECT_LE(actions->childrenRect().right(), manager.table()->columnWidth(FollowManagerDialog::actions));
  save(manager, QStringLiteral("follow_manager_") + language);
}

// The value is both the interface language and the end of the image names, so the two runs do not
// overwrite each other.
INSTANTIATE_TEST_SUITE_P(Languages, LiveScreens, ::testing::Values("en", "de"));

}  // namespace
}  // namespace velmora
