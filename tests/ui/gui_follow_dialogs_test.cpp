// The two follow dialogs on their own: link recognition while typing, the
// choices of one follow, and the manager's ordering, switches and texts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include "base/errors.h"
#include "ui/follow_manager_dialog.h"
#include "ui/follow_texts.h"
#include "ui/streamer_follow_dialog.h"

namespace velmora {
namespace {

// Feeds the two follow dialogs through their own input fields, buttons and drop handler, then
// compares the visible texts, the enabled states and the stored data. The StreamerFollowDialog
// tests go from a typed link and the combo boxes to the request that a click on the submit button
// leaves in follow_result(). The FollowManagerDialog tests build their lists with entry(), change
// them by drops, moves or clicks, and read the order back with order(). Expected texts are
// literals, so the language given to each constructor decides what they must be.
TEST(StreamerFollowDialog, RecognisesPlatformAndStreamerWhileTyping) {
  struct Case {
    const char* link;
    const char* platform;
    const char* streamer;
    const char* message;
    // Dynamic property on the message label: "idle" for an empty field, "valid" for an accepted
    // link, "error" for the rest. Submitting is possible only in the valid state.
    const char* state;
    bool submit;
  };
  // A Twitch name comes out in lower case (SomeStreamer gives somestreamer), while a YouTube
  // handle or channel id keeps its case. The platform can be recognised without a streamer: the
  // Facebook and twitch.tv/directory links fill the platform label but leave the dash for the
  // streamer.
  const Case cases[] = {
      // An empty field names what is missing, as the error table has it.
      {"", "–", "–", "Paste a public streamer link.", "idle", false},
      {"https://www.twitch.tv/SomeStreamer", "Twitch", "somestreamer", "Twitch · somestreamer", "valid", true},
      {"https://www.youtube.com/@CoolHandle", "YouTube Live", "CoolHandle", "YouTube Live · CoolHandle", "valid", true},
      {"https://www.youtube.com/channel/UCabc123", "YouTube Live", "UCabc123", "YouTube Live · UCabc123", "valid",
       true},
      {"https://kick.com/gamma", "Kick", "gamma", "Kick · gamma", "valid", true},
      {"https://www.facebook.com/somepage/live", "Facebook Live", "–",
       "Facebook Live is recognised, but automatic discovery and recording are not reliable enough to enable yet.",
       "error", false},
      {"https://example.org/stream", "–", "–", "This live platform is not recognised yet.", "error", false},
      {"https://www.twitch.tv/directory", "Twitch", "–",
       "The link does not point to a valid streamer profile or live channel.", "error", false},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh dialog, because keyClicks types into whatever the field already
    // holds. For the empty link no key is sent, so that case checks the dialog as constructed.
    StreamerFollowDialog dialog(QStringLiteral("en"));
    QTest::keyClicks(dialog.url_input(), QString::fromUtf8(c.link));
    EXPECT_EQ(dialog.platform_label()->text(), QString::fromUtf8(c.platform)) << c.link;
    EXPECT_EQ(dialog.streamer_label()->text(), QString::fromUtf8(c.streamer)) << c.link;
    EXPECT_EQ(dialog.validation_message()->text(), QString::fromUtf8(c.message)) << c.link;
    EXPECT_EQ(dialog.validation_message()->property("state").toString(), QString::fromLatin1(c.state)) << c.link;
    EXPECT_EQ(dialog.submit_button()->isEnabled(), c.submit) << c.link;
    // The message repeats text taken from the link, so it must be shown literally and not read as
    // rich text.
    EXPECT_EQ(dialog.validation_message()->textFormat(), Qt::PlainText);
  }
}

TEST(StreamerFollowDialog, GermanTextsAndTheSubmittedRequest) {
  // A tag with a region must select the same German texts as plain "de".
  StreamerFollowDialog dialog(QStringLiteral("de-DE"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Streamer folgen"));
  EXPECT_EQ(dialog.submit_button()->text(), QStringLiteral("Streamer hinzufügen"));
  EXPECT_EQ(dialog.validation_message()->text(), QStringLiteral("Bitte einen öffentlichen Streamer-Link einfügen."));
  // Without a stored follow the interval starts at 5 minutes.
  EXPECT_EQ(dialog.interval_box()->currentText(), QStringLiteral("5 Min."));
  // The blanks around the link and the capital G must both be gone from the request's url below.
  QTest::keyClicks(dialog.url_input(), QStringLiteral("  https://kick.com/Gamma  "));
  dialog.auto_box()->setChecked(false);
  dialog.interval_box()->setCurrentIndex(dialog.interval_box()->findData(15));
  // The mode goes first because it decides what the format box lists. With the order swapped,
  // findData could return -1 for 720p and the choice would be lost.
  dialog.mode_box()->setCurrentIndex(dialog.mode_box()->findData(QStringLiteral("video")));
  dialog.format_box()->setCurrentIndex(dialog.format_box()->findData(QStringLiteral("720p")));
  QTest::mouseClick(dialog.submit_button(), Qt::LeftButton);
  // Stops here when nothing was submitted, since the next line dereferences the result.
  ASSERT_TRUE(dialog.follow_result());
  const StreamerFollowRequest& request = *dialog.follow_result();
  EXPECT_EQ(request.url, QStringLiteral("https://kick.com/gamma"));
  EXPECT_EQ(request.platform_id, QStringLiteral("kick"));
  EXPECT_FALSE(request.auto_record);
  EXPECT_EQ(request.poll_interval_minutes, 15);
  EXPECT_EQ(request.recording_mode, QStringLiteral("video"));
  EXPECT_EQ(request.format_or_quality, QStringLiteral("720p"));
}

TEST(StreamerFollowDialog, FormatChoiceFollowsTheMode) {
  StreamerFollowDialog dialog(QStringLiteral("en"));
  // The starting mode offers no format of its own, so the box is locked until video or audio is
  // chosen.
  EXPECT_FALSE(dialog.format_box()->isEnabled());
  dialog.mode_box()->setCurrentIndex(dialog.mode_box()->findData(QStringLiteral("video")));
  EXPECT_TRUE(dialog.format_box()->isEnabled());
  EXPECT_EQ(dialog.format_box()->count(), 10);
  dialog.format_box()->setCurrentIndex(dialog.format_box()->findData(QStringLiteral("1080p")));
  // 1080p is not among the four audio entries, so the choice falls back to "inherit" instead of
  // pointing at a missing entry.
  dialog.mode_box()->setCurrentIndex(dialog.mode_box()->findData(QStringLiteral("audio")));
  EXPECT_EQ(dialog.format_box()->count(), 4);
  EXPECT_EQ(dialog.format_box()->currentData().toString(), QStringLiteral("inherit"));
  // Returning to video does not bring 1080p back: the fallback made for audio stays selected.
  dialog.mode_box()->setCurrentIndex(dialog.mode_box()->findData(QStringLiteral("video")));
  EXPECT_EQ(dialog.format_box()->currentText(), QStringLiteral("Use global live setting"));
}

// Opening a stored follow and saving it untouched must give back an equal request, even where the
// dialog's own lists lack the stored value.
TEST(StreamerFollowDialog, EditingKeepsTheStoredValuesIncludingAnIntervalOutsideTheList) {
  StreamerFollowRequest stored;
  stored.url = QStringLiteral("https://www.twitch.tv/alpha");
  stored.platform_id = QStringLiteral("twitch");
  stored.platform_name = QStringLiteral("Twitch");
  stored.streamer_name = QStringLiteral("alpha");
  stored.auto_record = false;
  stored.recording_mode = QStringLiteral("audio");
  stored.format_or_quality = QStringLiteral("flac");
  // 10 is one of the six listed intervals. 3 and 45 are not, so each adds a seventh entry to the
  // box, which would otherwise have to change the stored value.
  for (int minutes : {3, 10, 45}) {
    stored.poll_interval_minutes = minutes;
    StreamerFollowDialog dialog(QStringLiteral("en"), stored);
    EXPECT_EQ(dialog.submit_button()->text(), QStringLiteral("Save changes"));
    EXPECT_EQ(dialog.url_input()->text(), stored.url);
    EXPECT_EQ(dialog.interval_box()->currentData().toInt(), minutes);
    EXPECT_EQ(dialog.interval_box()->currentText(), QStringLiteral("%1 min").arg(minutes));
    EXPECT_EQ(dialog.interval_box()->count(), minutes == 10 ? 6 : 7);
    EXPECT_EQ(dialog.format_box()->currentData().toString(), QStringLiteral("flac"));
    QTest::mouseClick(dialog.submit_button(), Qt::LeftButton);
    ASSERT_TRUE(dialog.follow_result()) << minutes;
    // Compares the whole request, so a field that the dialog dropped or derived differently from
    // the link fails here too.
    EXPECT_EQ(*dialog.follow_result(), stored) << minutes;
  }
  // Callers that pass an unlisted interval without a stored follow get 5.
  EXPECT_EQ(validate_follow_url(QStringLiteral("https://kick.com/a"), true, 7).request->poll_interval_minutes, 5);
  // Mode and format arrive in capitals, the format with blanks around it as well. It must still be
  // matched and come out as "flac".
  EXPECT_EQ(validate_follow_url(QStringLiteral("https://kick.com/a"), true, 5, QStringLiteral("AUDIO"),
                                QStringLiteral(" FLAC "))
                .request->format_or_quality,
            QStringLiteral("flac"));
}

// Builds a Twitch follow whose link ends in the given name. Status and error belong to the entry
// and not to its request, so entry("2", "b").request is the same whatever the status.
StreamerFollowEntry entry(const QString& id, const QString& name, const QString& status = QStringLiteral("offline"),
                          const QString& error = QString()) {
  StreamerFollowEntry e;
  e.entry_id = id;
  e.request.url = QStringLiteral("https://www.twitch.tv/") + name;
  e.request.platform_id = QStringLiteral("twitch");
  e.request.platform_name = QStringLiteral("Twitch");
  e.request.streamer_name = name;
  e.status = status;
  e.error = error;
  return e;
}

// Reads the dialog's entries and not the table rows, so it shows the stored order whether or not
// the table was redrawn.
QStringList order(const FollowManagerDialog& dialog) {
  QStringList ids;
  for (const auto& e : dialog.entries()) ids << e.entry_id;
  return ids;
}

TEST(FollowManagerDialog, DropsMoveTheDraggedRowWhereThePointerIs) {
  struct Case {
    const char* why;
    const char* dragged;
    int target_row;  // -1: below every row
    bool lower_half;
    QStringList expected;
    // A drop that leaves the order as it was must not rebuild the table.
    bool redrawn;
  };
  // The upper half of a row means before it, the lower half after it. Dropping "1" after row 3
  // gives position 4 while "1" is still in the list, and position 3 once it is taken out. The
  // lower half of row 1 is the gap where "3" already sits, so nothing changes.
  const Case cases[] = {
      {"third onto the first's upper half", "3", 0, false, {"3", "1", "2", "4"}, true},
      {"third below the last row", "3", -1, false, {"1", "2", "4", "3"}, true},
      {"third onto the lower half of the row above", "3", 1, true, {"1", "2", "3", "4"}, false},
      {"first onto the last's lower half", "1", 3, true, {"2", "3", "4", "1"}, true},
  };
  for (const Case& c : cases) {
    FollowManagerDialog dialog({entry("1", "a"), entry("2", "b"), entry("3", "c"), entry("4", "d")},
                               QStringLiteral("en"));
    // The row positions read below need a table that has been laid out.
    dialog.show();
    QApplication::processEvents();
    FollowTable* table = dialog.table();
    // For -1 the point lies 5 pixels under the last row. Otherwise 10 and 45 pixels from the row's
    // top stand for its upper and lower half, which holds only while the row's middle lies between
    // them.
    const int y = c.target_row < 0 ? table->rowViewportPosition(3) + table->rowHeight(3) + 5
                                   : table->rowViewportPosition(c.target_row) + (c.lower_half ? 45 : 10);
    // Taken after the dialog is shown, so that only redraws caused by the drop count.
    const int redraws = dialog.redraw_count();
    QMimeData data;
    // The drag carries the entry id, not a row number.
    data.setData(FOLLOW_ROW_MIME_TYPE, QByteArray(c.dragged));
    // Qt delivers drops only inside a running drag; the table's drop handler
    // is driven directly, and refuses other data.
    EXPECT_FALSE(table->drop_follow_row(QMimeData(), QPoint(200, y)));
    // Accepting the data is separate from moving: the third case returns true although the order
    // stays the same.
    EXPECT_TRUE(table->drop_follow_row(data, QPoint(200, y)));
    EXPECT_EQ(order(dialog), c.expected) << c.why;
    EXPECT_EQ(dialog.redraw_count() > redraws, c.redrawn) << c.why;
  }
}

TEST(FollowManagerDialog, MovesAutoRecordChecksAndStatusTexts) {
  FollowManagerDialog dialog({entry("1", "a"), entry("2", "b", "paused", "bis 01.02.2025 10:00"),
                              entry("3", "c", "error", "HTTP 404"), entry("4", "d", "LIVE"), entry("5", "e", "")},
                             QStringLiteral("en"));
  // A move is clamped to the list: +10 takes "1" from row 0 to row 4, where a further +1 changes
  // nothing and returns false. The -10 restores the starting order, which the row numbers below
  // rely on.
  EXPECT_TRUE(dialog.move_follow(QStringLiteral("1"), 10));
  EXPECT_FALSE(dialog.move_follow(QStringLiteral("1"), 1));
  EXPECT_TRUE(dialog.move_follow(QStringLiteral("1"), -10));
  EXPECT_EQ(order(dialog), (QStringList{"1", "2", "3", "4", "5"}));
  // Paused and error append the entry's error text after a colon. Capitals in the status do not
  // matter (LIVE reads Online), and an empty status reads Unknown.
  const auto status = [&](int row) { return dialog.table()->item(row, FollowManagerDialog::status)->text(); };
  EXPECT_EQ(status(0), QStringLiteral("Offline"));
  EXPECT_EQ(status(1), QStringLiteral("Manually paused: bis 01.02.2025 10:00"));
  EXPECT_EQ(status(2), QStringLiteral("Error: HTTP 404"));
  EXPECT_EQ(status(3), QStringLiteral("Online"));
  EXPECT_EQ(status(4), QStringLiteral("Unknown"));
  EXPECT_EQ(dialog.table()->item(0, FollowManagerDialog::next)->text(), QStringLiteral("–"));

  std::vector<FollowManagerAction> edits;
  QObject::connect(&dialog, &FollowManagerDialog::follow_edited,
                   [&](const FollowManagerAction& action) { edits.push_back(action); });
  // The cell holds a container with the check box inside it, hence the search among its children.
  auto* box = dialog.table()->cellWidget(1, FollowManagerDialog::auto_record)->findChild<QCheckBox*>();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), QStringLiteral("On"));
  box->click();
  EXPECT_EQ(box->text(), QStringLiteral("Off"));
  ASSERT_EQ(edits.size(), 1u);
  // The signal carries the complete request with just the switch changed, not only the changed
  // field.
  StreamerFollowRequest expected = entry("2", "b").request;
  expected.auto_record = false;
  EXPECT_EQ(edits[0], (FollowManagerAction{QStringLiteral("edit"), QStringLiteral("2"), expected}));

  // Only the request is handed over, so the ids "x" and "y" are dropped and the dialog numbers
  // provisional ids itself. With five entries present, the new ones land at 5 and 6.
  dialog.add_follow(entry("x", "f").request);
  dialog.add_follow(entry("y", "g").request);
  EXPECT_EQ(dialog.entries()[5].entry_id, QStringLiteral("pending:1"));
  EXPECT_EQ(dialog.entries()[6].entry_id, QStringLiteral("pending:2"));
  EXPECT_EQ(dialog.entries()[6].status, QStringLiteral("checking"));
  // The first tool button of the cell stays disabled while its follow is in the "checking" state.
  auto* check = dialog.table()->cellWidget(6, FollowManagerDialog::actions)->findChild<QToolButton*>();
  EXPECT_FALSE(check->isEnabled());
  // Ids identify the follows, so adding or constructing with a duplicate throws, and so does
  // editing an id that is not in the list.
  EXPECT_THROW(dialog.add_follow(entry("z", "h").request, QStringLiteral("1")), InvalidArgument);
  EXPECT_THROW(dialog.edit_follow(QStringLiteral("nope"), entry("z", "h").request), InvalidArgument);
  EXPECT_THROW(FollowManagerDialog({entry("1", "a"), entry("1", "b")}), InvalidArgument);
}

TEST(FollowManagerDialog, EmptyListAndGermanTexts) {
  FollowManagerDialog dialog({}, QStringLiteral("de"));
  // Children of a window that is not shown report isVisible() as false, so the checks below need
  // this call.
  dialog.show();
  EXPECT_TRUE(dialog.empty_state()->isVisible());
  EXPECT_FALSE(dialog.table()->isVisible());
  EXPECT_EQ(dialog.empty_state()->text(), QStringLiteral("Noch keine Streamer hinzugefügt."));
  EXPECT_EQ(dialog.done_button()->text(), QStringLiteral("Fertig"));
  EXPECT_EQ(dialog.table()->horizontalHeaderItem(FollowManagerDialog::next)->text(), QStringLiteral("Nächste Prüfung"));
  // An unknown key comes back as it is, in place of an empty text.
  EXPECT_EQ(follow_text(QStringLiteral("no.such.key"), QStringLiteral("de")), QStringLiteral("no.such.key"));
}

}  // namespace
}  // namespace velmora
