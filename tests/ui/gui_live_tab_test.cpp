// The Live tab as a user drives it, against a scripted controller: rows
// updated in place by id, stop and remove handed over with the row's id, and
// the follow manager whose edits reach the controller only after Done.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <set>

#include "base/errors.h"
#include "support.h"
#include "ui/disk_space.h"
#include "ui/follow_manager_dialog.h"
#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui/streamer_follow_dialog.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Scripted controller for the Live tab. Each override notes its argument before it answers or
// throws, so a test can check which id arrived, how many calls there were, and that a refused call
// was really made. Nothing is carried out: stopping or removing an id leaves the table as it is
// until the test sends a new snapshot.
class LiveController : public ControllerApi {
 public:
  // offers() answers from this set, so an operation taken out of it counts as unsupported.
  // check_all_streamer_follows_now and add_streamer_follow are offered without an override here
  // and would run the ControllerApi version.
  std::set<ControllerOperation> offered = {ControllerOperation::stop_live_item,
                                           ControllerOperation::remove_live_item,
                                           ControllerOperation::force_remove_live_item,
                                           ControllerOperation::check_all_streamer_follows_now,
                                           ControllerOperation::check_streamer_follow_now,
                                           ControllerOperation::add_streamer_follow,
                                           ControllerOperation::streamer_follow_entries,
                                           ControllerOperation::apply_follow_manager_result};
  std::vector<QString> stopped, removed, forced, checked;
  std::vector<FollowManagerResult> applied;
  std::vector<StreamerFollowEntry> follows;
  // The answer of stop_live_item. With true the panel's stopping look stands; false means there
  // was nothing to stop.
  bool stop_answer = true;
  // While set, remove_live_item throws this text as a UserError; while empty, removals go through.
  std::optional<QString> remove_refusal;
  // The same switch for apply_follow_manager_result, which is reached when the manager closes with
  // Done.
  std::optional<QString> apply_refusal;

  bool offers(ControllerOperation op) const override { return offered.count(op) > 0; }
  bool stop_live_item(const QString& id) override {
    stopped.push_back(id);
    return stop_answer;
  }
  void remove_live_item(const QString& id) override {
    // Recorded before the throw, so a refused removal also appears in `removed`.
    removed.push_back(id);
    if (remove_refusal) throw UserError(*remove_refusal);
  }
  void force_remove_live_item(const QString& id) override { forced.push_back(id); }
  void check_streamer_follow_now(const QString& entry_id) override { checked.push_back(entry_id); }
  // Hands out a copy. Edits in the manager cannot reach `follows`, and since applying only records
  // the result, opening the manager again would show the old list.
  void streamer_follow_entries(std::vector<StreamerFollowEntry>& out) override { out = follows; }
  void apply_follow_manager_result(const FollowManagerResult& result) override {
    applied.push_back(result);
    if (apply_refusal) throw UserError(*apply_refusal);
  }
};

// Builds a row whose texts and sizes all derive from n, so any cell can be traced back to its row:
// n = 3 gives the id follow:3, the title "Stream 3" and 3072 bytes.
LiveRow live_row(int n, const QString& status) {
  LiveRow row;
  row.id = QStringLiteral("follow:%1").arg(n);
  row.platform = QStringLiteral("Twitch");
  row.channel_url = QStringLiteral("https://www.twitch.tv/streamer%1").arg(n);
  row.title = QStringLiteral("Stream %1").arg(n);
  row.status = status;
  // Only "recording" makes a row active here. A test that changes the status afterwards has to set
  // `active` itself.
  row.active = status == QLatin1String("recording");
  row.downloaded_bytes = 1024 * n;
  row.folder_path = QDir::tempPath();
  return row;
}

StreamerFollowRequest request_for(const QString& platform, const QString& url, const QString& name) {
  StreamerFollowRequest request;
  request.url = url;
  request.platform_id = platform;
  request.platform_name = platform == QLatin1String("twitch") ? QStringLiteral("Twitch") : QStringLiteral("Kick");
  request.streamer_name = name;
  return request;
}

// Leaves status and error at their defaults; a test that needs an error text sets both afterwards.
StreamerFollowEntry entry_for(const QString& id, const StreamerFollowRequest& request) {
  StreamerFollowEntry entry;
  entry.entry_id = id;
  entry.request = request;
  return entry;
}

// Runs `act` inside the next modal dialog of type T, once it is showing.
template <typename T>
void inside_next(const std::function<void(T*)>& act, bool* ran) {
  // A modal dialog blocks its caller in an event loop of its own, so this must be called before
  // the click that opens the dialog; the timer then fires inside that loop. `act` is copied
  // because the argument may be a temporary, while `ran` is a plain pointer and has to live until
  // the dialog has closed.
  QTimer::singleShot(0, [act, ran] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog) {
      ADD_FAILURE() << "no modal " << T::staticMetaObject.className();
      // A dialog of another type is rejected so that its event loop ends and the test fails
      // instead of waiting forever.
      if (auto* other = qobject_cast<QDialog*>(QApplication::activeModalWidget())) other->reject();
      return;
    }
    // `act` has to close the dialog itself, or the click that opened it never returns. The flag is
    // set only afterwards, so it stays false if the timer found the wrong dialog.
    act(dialog);
    *ran = true;
  });
}

class LiveTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<DownloadMainWindow>(&controller);
    Settings settings;
    // The tests find buttons by their English text and compare English cell texts, so the language
    // must be fixed before anything is looked up.
    settings.language = QStringLiteral("en");
    window->apply_preferences(settings);
    window->show();
    // click_row_button clicks at the position where a cell is drawn, so the Live tab has to be the
    // one in front.
    window->tabs()->setCurrentWidget(window->live_panel());
  }
  LivePanel* panel() const { return window->live_panel(); }
  QTableWidget* table() const { return panel()->table(); }
  // Takes the first button in the panel with exactly this text and returns null if there is none.
  // The result goes straight into a click, so the text must match the English label to the letter.
  QPushButton* bar_button(const QString& text) const {
    for (auto* button : panel()->findChildren<QPushButton*>()) {
      if (button->text() == text) return button;
    }
    return nullptr;
  }
  // The folder (column 5) and stop (column 6) buttons of a row, clicked
  // where they are drawn.
  void click_row_button(int row, int column) const {
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, panel()->action_rect(row, column).center());
  }
  bool row_button_enabled(int row, int column) const { return panel()->action_enabled(row, column); }

  // Declared before the window so that it is destroyed after it; the window was given a pointer to
  // it.
  LiveController controller;
  std::unique_ptr<DownloadMainWindow> window;
};

// Two checks work together here. The row signals show that no row was inserted or removed, and the
// remembered item pointers show that no cell was replaced, which would not raise either signal.
TEST_F(LiveTabTest, TenRowsUpdateAThousandTimesInPlace) {
  std::vector<LiveRow> rows;
  for (int n = 1; n <= 10; ++n) rows.push_back(live_row(n, QStringLiteral("recording")));
  window->set_live_items(rows);
  ASSERT_EQ(table()->rowCount(), 10);
  std::vector<QTableWidgetItem*> items;
  for (int row = 0; row < 10; ++row) {
    // Stored row by row with seven columns, so the cell at (row, column) is items[row * 7 +
    // column]. The checks further down rely on this layout.
    for (int column = 0; column < 7; ++column) items.push_back(table()->item(row, column));
  }
  int inserted = 0;
  int removed = 0;
  // Connected after the first snapshot, so the ten rows inserted by it do not count.
  QObject::connect(table()->model(), &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(table()->model(), &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  for (int update = 1; update <= 1000; ++update) {
    for (LiveRow& row : rows) {
      row.downloaded_bytes += 1024 * 1024;
      // The speed depends on the round alone and ends at 1000.0 * 1000 = 1000000 for every row, so
      // a display stuck on an earlier snapshot would fail the text checks below.
      row.speed_bytes_per_second = 1000.0 * update;
    }
    window->set_live_items(rows);
  }
  EXPECT_EQ(inserted, 0);
  EXPECT_EQ(removed, 0);
  std::size_t i = 0;
  for (int row = 0; row < 10; ++row) {
    for (int column = 0; column < 7; ++column) EXPECT_EQ(table()->item(row, column), items[i++]);
  }
  // The last snapshot is what shows: 1000 MB more than the first, at 1 MB/s.
  EXPECT_EQ(table()->item(0, 2)->text(), format_bytes(1024.0 + 1000.0 * 1024 * 1024));
  EXPECT_EQ(table()->item(0, 3)->text(), format_bytes(1000000.0) + QStringLiteral("/s"));
  // Checked on the last row as well, so the tool tip must have been refreshed together with the
  // text.
  EXPECT_EQ(table()->item(9, 2)->toolTip(), plain_tooltip(table()->item(9, 2)->text()));
  EXPECT_EQ(panel()->count_label()->text(), QStringLiteral("10 channels"));

  // A row that goes away and one that comes: the others keep their cells.
  std::vector<LiveRow> changed(rows.begin() + 1, rows.end());
  // Without follow:1 the ids run from 2 to 10. Inserting at index 4 gives 2, 3, 4, 5, 11, 6, 7, 8,
  // 9, 10, which is ten rows again, so the row count alone would not reveal the change.
  changed.insert(changed.begin() + 4, live_row(11, QStringLiteral("queued")));
  window->set_live_items(changed);
  ASSERT_EQ(table()->rowCount(), 10);
  EXPECT_EQ(table()->item(0, 0), items[7]);  // former row 1
  EXPECT_EQ(table()->item(4, 0)->data(Qt::UserRole).toString(), QStringLiteral("follow:11"));
  // follow:6 was in row 5 and still is: the row removed above it and the row inserted above it
  // cancel out, and its cell is the same object as before.
  EXPECT_EQ(table()->item(5, 0), items[5 * 7]);  // former row 5
  EXPECT_EQ(table()->item(4, 0)->data(LIVE_STATUS_ROLE).toString(), QStringLiteral("queued"));
  // A new order is drawn in that order.
  std::reverse(changed.begin(), changed.end());
  window->set_live_items(changed);
  for (int row = 0; row < 10; ++row) {
    // Only the ids are compared after the reversal, in the order 10, 9, 8, 7, 6, 11, 5, 4, 3, 2.
    // Whether the cells were moved or refilled is left open.
    EXPECT_EQ(table()->item(row, 0)->data(Qt::UserRole).toString(), changed[static_cast<std::size_t>(row)].id);
  }
}

TEST_F(LiveTabTest, BadgeAndButtonsFollowTheStatusOfTheSameRow) {
  // Status and active flag are given separately because the loop changes an existing row and does
  // not go through live_row again.
  struct Case {
    const char* status;
    bool active;
    const char* badge;
    bool stoppable;
  };
  // Badge and stop button do not go hand in hand: starting, retry_wait and queued show a dash but
  // can still be stopped, while finalizing and stopping show a badge and cannot.
  const Case cases[] = {
      {"recording", true, "Recording", true},     {"starting", false, "–", true},
      {"retry_wait", false, "–", true},           {"queued", false, "–", true},
      {"finalizing", false, "Stopping …", false}, {"stopping", false, "Stopping …", false},
      {"completed", false, "–", false},
  };
  LiveRow row = live_row(1, QStringLiteral("recording"));
  window->set_live_items({row});
  // Fetched once; the loop asserts that the cell is still this object after every status change.
  QTableWidgetItem* badge = table()->item(0, 4);
  ASSERT_TRUE(badge);
  for (const Case& c : cases) {
    row.status = QString::fromLatin1(c.status);
    row.active = c.active;
    window->set_live_items({row});
    ASSERT_EQ(table()->item(0, 4), badge) << c.status;
    // The dash and the ellipsis are not Latin-1 text in the source, so the badge is read as UTF-8,
    // while the plain status codes can use fromLatin1.
    EXPECT_EQ(panel()->badge_look(0).text, QString::fromUtf8(c.badge)) << c.status;
    EXPECT_EQ(panel()->badge_look(0).stopping, QString::fromUtf8(c.badge) == QStringLiteral("Stopping …")) << c.status;
    EXPECT_EQ(row_button_enabled(0, 6), c.stoppable) << c.status;
  }
  // The row is still "completed" from the last case, so the empty path is the only thing that
  // changes before the folder button is checked.
  row.folder_path.clear();
  window->set_live_items({row});
  EXPECT_FALSE(row_button_enabled(0, 5));
}

TEST_F(LiveTabTest, StopAndRemoveCallTheControllerWithTheRowsId) {
  // One row for each path: follow:1 can be stopped, follow:2 can be removed directly, and follow:3
  // needs a confirmation before it is removed.
  window->set_live_items({live_row(1, QStringLiteral("recording")), live_row(2, QStringLiteral("completed")),
                          live_row(3, QStringLiteral("finalizing"))});
  // The row's own stop button: immediate feedback, then the controller.
  click_row_button(0, 6);
  EXPECT_EQ(controller.stopped, (std::vector<QString>{QStringLiteral("follow:1")}));
  EXPECT_TRUE(panel()->badge_look(0).stopping);
  EXPECT_FALSE(row_button_enabled(0, 6));
  // A second click on a stopping row does not ask again.
  click_row_button(0, 6);
  // Calls the panel directly, past the disabled button, so the panel itself has to ignore a
  // repeated stop.
  panel()->stop_item(QStringLiteral("follow:1"));
  EXPECT_EQ(controller.stopped.size(), 1u);
  // The next snapshot still says recording: the row stays stopping.
  window->set_live_items({live_row(1, QStringLiteral("recording")), live_row(2, QStringLiteral("completed")),
                          live_row(3, QStringLiteral("finalizing"))});
  EXPECT_TRUE(panel()->badge_look(0).stopping);
  // The stored status is the panel's own "stopping", although the snapshot said "recording". A
  // late snapshot must not make the row look stoppable again.
  EXPECT_EQ(table()->item(0, 0)->data(LIVE_STATUS_ROLE).toString(), QStringLiteral("stopping"));

  // Remove on a finished row goes straight to the controller.
  table()->setCurrentCell(1, 0);
  // The button works on the current row. Table rows count from 0 and ids from 1, so row 1 is
  // follow:2.
  QTest::mouseClick(bar_button(QStringLiteral("Remove channel")), Qt::LeftButton);
  EXPECT_EQ(controller.removed, (std::vector<QString>{QStringLiteral("follow:2")}));
  // A refusal is shown as the status.
  controller.remove_refusal = QStringLiteral("Aufnahme läuft noch.");
  // The row is still in the table, because a removal shows only with the next snapshot. The same
  // click therefore reaches the controller again, and the text of its UserError becomes the raw
  // status unchanged.
  QTest::mouseClick(bar_button(QStringLiteral("Remove channel")), Qt::LeftButton);
  EXPECT_EQ(window->raw_status(), QStringLiteral("Aufnahme läuft noch."));
  // A finalising row asks first, Cancel being the default: nothing is discarded.
  table()->setCurrentCell(2, 0);
  bool ran = false;
  inside_next<QMessageBox>(
      [](QMessageBox* box) {
        // Cancel is only checked as the default. The test then presses Discard, because that is
        // the way to force_remove_live_item.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        box->button(QMessageBox::Discard)->click();
      },
      &ran);
  QTest::mouseClick(bar_button(QStringLiteral("Remove channel")), Qt::LeftButton);
  EXPECT_TRUE(ran);
  EXPECT_EQ(controller.forced, (std::vector<QString>{QStringLiteral("follow:3")}));
  // The stop in the bar uses the selected row.
  controller.stop_answer = false;
  QTest::mouseClick(bar_button(QStringLiteral("Stop recording")), Qt::LeftButton);
  // Compared with back() because the list still starts with follow:1 from the row's own button.
  EXPECT_EQ(controller.stopped.back(), QStringLiteral("follow:3"));
}

TEST_F(LiveTabTest, OutsideTextsShowAsPlainText) {
  LiveRow row = live_row(1, QStringLiteral("recording"));
  row.title = QStringLiteral("<b>Bold</b> & <img src=x>");
  window->set_live_items({row});
  // The cell holds the title and the link on two lines, with the markup characters untouched.
  EXPECT_EQ(table()->item(0, 1)->text(), row.title + QStringLiteral("\nhttps://www.twitch.tv/streamer1"));
  EXPECT_EQ(table()->item(0, 1)->toolTip(), plain_tooltip(table()->item(0, 1)->text()));
  EXPECT_NE(table()->item(0, 1)->toolTip(), table()->item(0, 1)->text());  // escaped, not markup

  StreamerFollowEntry entry = entry_for(
      QStringLiteral("7"),
      request_for(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/x"), QStringLiteral("<b>X</b>")));
  entry.status = QStringLiteral("error");
  entry.error = QStringLiteral("<a href='https://evil.example'>klick</a>");
  // Built directly and never run as a modal dialog, so its table can be read here without an event
  // loop of its own.
  FollowManagerDialog manager({entry}, QStringLiteral("en"), window.get());
  EXPECT_EQ(manager.table()->item(0, FollowManagerDialog::streamer)->text(), QStringLiteral("<b>X</b>"));
  EXPECT_EQ(manager.table()->item(0, FollowManagerDialog::status)->text(), QStringLiteral("Error: ") + entry.error);
  bool ran = false;
  inside_next<QMessageBox>(
      [](QMessageBox* box) {
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // The name goes into the question unescaped; it is the plain text format checked above
        // that keeps it from being drawn as markup.
        EXPECT_EQ(box->text(), QStringLiteral("Remove <b>X</b> from the follow list?"));
        box->button(QMessageBox::No)->click();
      },
      &ran);
  // The second argument asks for confirmation, which opens the message box armed above. After No
  // the call returns false and the entry stays.
  EXPECT_FALSE(manager.remove_follow(QStringLiteral("7"), true));
  EXPECT_TRUE(ran);
  EXPECT_EQ(manager.entries().size(), 1u);
}

// Opens the manager through the Live tab's button and runs `act` in it.
class FollowManagerThroughTheTab : public LiveTabTest {
 protected:
  void SetUp() override {
    // Filled before the base SetUp builds the window. The list is read when the manager opens, so
    // a test can still append to it before calling open_and.
    controller.follows = {
        entry_for(QStringLiteral("1"),
                  request_for(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/alpha"),
                              QStringLiteral("alpha"))),
        entry_for(QStringLiteral("2"), request_for(QStringLiteral("kick"), QStringLiteral("https://kick.com/bravo"),
                                                   QStringLiteral("bravo"))),
    };
    LiveTabTest::SetUp();
  }
  // Returns only after the manager has closed, so `act` must end with Done or Cancel. Checks on
  // what the controller received belong after this call.
  void open_and(const std::function<void(FollowManagerDialog*)>& act) {
    bool ran = false;
    inside_next<FollowManagerDialog>(
        [&](FollowManagerDialog* dialog) {
          EXPECT_EQ(dialog->parentWidget(), window.get());
          act(dialog);
        },
        &ran);
    QTest::mouseClick(bar_button(QStringLiteral("Follow streamer")), Qt::LeftButton);
    EXPECT_TRUE(ran);
  }
  // Clicks `button` and fills the follow dialog it opens with `link`.
  static void follow_dialog_via(QAbstractButton* button, const QString& link, bool submit = true) {
    bool ran = false;
    inside_next<StreamerFollowDialog>(
        [&](StreamerFollowDialog* dialog) {
          // Typed keys are added to what the field already holds, so it is emptied first.
          dialog->url_input()->clear();
          QTest::keyClicks(dialog->url_input(), link);
          if (submit) {
            // On failure the dialog's own validation message is printed, which tells why the link
            // was not accepted.
            EXPECT_TRUE(dialog->submit_button()->isEnabled()) << dialog->validation_message()->text().toStdString();
            QTest::mouseClick(dialog->submit_button(), Qt::LeftButton);
          }
          // Closes the dialog if it was not submitted or refused the link; otherwise the click
          // below would never return.
          if (dialog->isVisible()) dialog->reject();
        },
        &ran);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(ran);
  }
  // Looks into the row's current cell widget on every call, so callers need not keep button
  // pointers across edits of the list. The row must exist; a text that is not found gives null.
  static QPushButton* row_push(FollowManagerDialog* dialog, int row, const QString& text) {
    for (auto* button : dialog->table()->cellWidget(row, FollowManagerDialog::actions)->findChildren<QPushButton*>()) {
      if (button->text() == text) return button;
    }
    return nullptr;
  }
  static QToolButton* move_button(FollowManagerDialog* dialog, int row, const QString& arrow) {
    for (auto* button : dialog->table()->cellWidget(row, FollowManagerDialog::priority)->findChildren<QToolButton*>()) {
      if (button->text() == arrow) return button;
    }
    return nullptr;
  }
  // Reduces the entries to their names in list order, so one comparison covers both the content
  // and the priority.
  static QStringList names(const std::vector<StreamerFollowEntry>& entries) {
    QStringList list;
    for (const auto& entry : entries) list << entry.request.streamer_name;
    return list;
  }
};

TEST_F(FollowManagerThroughTheTab, DoneHandsOverExactlyTheEdits) {
  open_and([&](FollowManagerDialog* dialog) {
    ASSERT_EQ(names(dialog->entries()), (QStringList{"alpha", "bravo"}));
    // Add by pasting a link, then edit it to record audio only.
    follow_dialog_via(dialog->add_button(), QStringLiteral("https://www.twitch.tv/Charlie"));
    ASSERT_EQ(dialog->entries().size(), 3u);
    // A new follow has no id from the controller yet. The pending id links the later edit to the
    // add, as the actions below show.
    EXPECT_EQ(dialog->entries()[2].entry_id, QStringLiteral("pending:1"));
    bool edited = false;
    inside_next<StreamerFollowDialog>(
        [](StreamerFollowDialog* edit) {
          EXPECT_EQ(edit->submit_button()->text(), QStringLiteral("Save changes"));
          // The link was typed with a capital C. It was stored in lower case, and the edit dialog
          // shows the stored form.
          EXPECT_EQ(edit->url_input()->text(), QStringLiteral("https://www.twitch.tv/charlie"));
          // Chosen by the stored value and not by the label, which may be translated. An unknown
          // value gives index -1, and the request checked at the end would then differ.
          edit->mode_box()->setCurrentIndex(edit->mode_box()->findData(QStringLiteral("audio")));
          edit->format_box()->setCurrentIndex(edit->format_box()->findData(QStringLiteral("flac")));
          QTest::mouseClick(edit->submit_button(), Qt::LeftButton);
        },
        &edited);
    QTest::mouseClick(row_push(dialog, 2, QStringLiteral("Edit")), Qt::LeftButton);
    EXPECT_TRUE(edited);
    // Up and down: charlie to the top, bravo one down (to the end).
    QTest::mouseClick(move_button(dialog, 2, QStringLiteral("↑")), Qt::LeftButton);
    // From alpha, bravo, charlie the first click makes alpha, charlie, bravo and this one charlie,
    // alpha, bravo. The down click on row 1 below then gives charlie, bravo, alpha.
    QTest::mouseClick(move_button(dialog, 1, QStringLiteral("↑")), Qt::LeftButton);
    EXPECT_FALSE(move_button(dialog, 0, QStringLiteral("↑"))->isEnabled());
    QTest::mouseClick(move_button(dialog, 1, QStringLiteral("↓")), Qt::LeftButton);
    EXPECT_EQ(names(dialog->entries()), (QStringList{"charlie", "bravo", "alpha"}));
    EXPECT_FALSE(move_button(dialog, 2, QStringLiteral("↓"))->isEnabled());
    // Remove alpha, confirmed.
    bool asked = false;
    // Alpha is now in row 2, so the Remove button of that row belongs to the entry with id 1.
    inside_next<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }, &asked);
    QTest::mouseClick(row_push(dialog, 2, QStringLiteral("Remove")), Qt::LeftButton);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(controller.applied.empty());  // nothing leaves before Done
    QTest::mouseClick(dialog->done_button(), Qt::LeftButton);
  });
  ASSERT_EQ(controller.applied.size(), 1u);
  const FollowManagerResult& result = controller.applied[0];
  EXPECT_EQ(names(result.follows), (QStringList{"charlie", "bravo"}));
  // Three actions for six edits: the moves add none, and the new order travels only in
  // result.follows.
  ASSERT_EQ(result.actions.size(), 3u);
  EXPECT_EQ(result.actions[0].kind, QStringLiteral("add"));
  EXPECT_EQ(result.actions[0].entry_id, QStringLiteral("pending:1"));
  EXPECT_EQ(result.actions[0].request->url, QStringLiteral("https://www.twitch.tv/charlie"));
  // The add keeps the request as it was first entered. The later change to audio is a separate
  // edit action and is not merged into it.
  EXPECT_EQ(result.actions[0].request->recording_mode, QStringLiteral("inherit"));
  EXPECT_EQ(result.actions[1].kind, QStringLiteral("edit"));
  EXPECT_EQ(result.actions[1].entry_id, QStringLiteral("pending:1"));
  EXPECT_EQ(result.actions[1].request->recording_mode, QStringLiteral("audio"));
  EXPECT_EQ(result.actions[1].request->format_or_quality, QStringLiteral("flac"));
  // A removal carries the id alone, so its request is empty.
  EXPECT_EQ(result.actions[2], (FollowManagerAction{QStringLiteral("remove"), QStringLiteral("1"), std::nullopt}));
  // The raw status keeps the German source text although the window is set to English; translation
  // happens only for display.
  EXPECT_EQ(window->raw_status(), QStringLiteral("Streamer-Follow-Liste wurde aktualisiert."));
}

TEST_F(FollowManagerThroughTheTab, CancelDiscardsEverything) {
  open_and([&](FollowManagerDialog* dialog) {
    follow_dialog_via(dialog->add_button(), QStringLiteral("https://kick.com/delta"));
    dialog->move_follow(QStringLiteral("2"), -1);
    // Without the second argument the removal asks nothing, so no message box has to be armed
    // here.
    dialog->remove_follow(QStringLiteral("1"));
    QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    // The dialog object is still there: its event loop returns to the opener only after this
    // callback has ended.
    EXPECT_FALSE(dialog->manager_result());
  });
  EXPECT_TRUE(controller.applied.empty());
  EXPECT_NE(window->raw_status(), QStringLiteral("Streamer-Follow-Liste wurde aktualisiert."));
}

TEST_F(FollowManagerThroughTheTab, ASecondFollowOfOneChannelIsRefusedAtTheLinkRow) {
  controller.follows.push_back(entry_for(
      QStringLiteral("3"), request_for(QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@Handle"),
                                       QStringLiteral("Handle"))));
  open_and([&](FollowManagerDialog* dialog) {
    // The Twitch link differs from the stored one in host and case, and the YouTube link in case
    // and the /live suffix. A duplicate is thus found by the channel and not by comparing the link
    // texts.
    for (const QString& link : {QStringLiteral("https://twitch.tv/ALPHA"), QStringLiteral("https://kick.com/bravo"),
                                QStringLiteral("https://www.youtube.com/@handle/live")}) {
      bool ran = false;
      inside_next<StreamerFollowDialog>(
          [&](StreamerFollowDialog* add) {
            QTest::keyClicks(add->url_input(), link);
            EXPECT_EQ(add->validation_message()->text(), QStringLiteral("This streamer is already in the follow list."))
                << link.toStdString();
            EXPECT_EQ(add->validation_message()->property("state").toString(), QStringLiteral("error"));
            EXPECT_FALSE(add->submit_button()->isEnabled());
            add->accept();  // Enter in the field: refused, the dialog stays
            EXPECT_TRUE(add->isVisible());
            // The refused accept() left the dialog open, so it has to be rejected for the click
            // below to return.
            add->reject();
          },
          &ran);
      QTest::mouseClick(dialog->add_button(), Qt::LeftButton);
      EXPECT_TRUE(ran);
    }
    EXPECT_EQ(dialog->entries().size(), 3u);
    // Editing a follow to its own link again is no duplicate; to another's is.
    bool ran = false;
    // Row 2 is the YouTube follow with id 3. It opens with its own link, which must not count as a
    // duplicate of itself.
    inside_next<StreamerFollowDialog>(
        [&](StreamerFollowDialog* edit) {
          EXPECT_TRUE(edit->submit_button()->isEnabled());
          edit->url_input()->setText(QStringLiteral("https://www.twitch.tv/alpha"));
          EXPECT_FALSE(edit->submit_button()->isEnabled());
          edit->reject();
        },
        &ran);
    QTest::mouseClick(row_push(dialog, 2, QStringLiteral("Edit")), Qt::LeftButton);
    EXPECT_TRUE(ran);
    // Callers that skip the dialog are refused as well.
    EXPECT_THROW(dialog->add_follow(request_for(QStringLiteral("twitch"), QStringLiteral("https://www.twitch.tv/Alpha"),
                                                QStringLiteral("Alpha"))),
                 InvalidArgument);
    // Gives bravo the request of alpha, so an edit can run into another entry just as an add can.
    EXPECT_THROW(dialog->edit_follow(QStringLiteral("2"), dialog->entries()[0].request), InvalidArgument);
    QTest::mouseClick(dialog->done_button(), Qt::LeftButton);
  });
  ASSERT_EQ(controller.applied.size(), 1u);
  // Done without edits still reports to the controller once, with an empty list of actions.
  EXPECT_TRUE(controller.applied[0].actions.empty());
}

TEST_F(FollowManagerThroughTheTab, CheckNowGoesOutAtOnceAndRefusalsAreShown) {
  controller.apply_refusal = QStringLiteral("echo wird bereits verfolgt.");
  open_and([&](FollowManagerDialog* dialog) {
    // Edit and Remove are push buttons, so looking for a tool button in this cell finds the check
    // button.
    QToolButton* check = dialog->table()->cellWidget(1, FollowManagerDialog::actions)->findChild<QToolButton*>();
    QTest::mouseClick(check, Qt::LeftButton);
    // Recorded while the manager is still open: a check does not wait for Done, unlike the edits.
    EXPECT_EQ(controller.checked, (std::vector<QString>{QStringLiteral("2")}));
    EXPECT_EQ(window->raw_status(), QStringLiteral("Streamer wird jetzt geprüft."));
    // The cell changes at once, although the controller has sent no new status.
    EXPECT_EQ(dialog->table()->item(1, FollowManagerDialog::status)->text(), QStringLiteral("Checking"));
    QTest::mouseClick(dialog->done_button(), Qt::LeftButton);
  });
  EXPECT_EQ(window->raw_status(),
            QStringLiteral("Streamer konnte nicht aktualisiert werden: echo wird bereits verfolgt."));
}

}  // namespace
}  // namespace velmora
