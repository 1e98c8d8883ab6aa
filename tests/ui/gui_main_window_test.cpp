// The real main window, offscreen, against a scripted controller.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "sample_live_rows.h"
#include "support.h"
#include "ui/diagnostics_panel.h"
#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui/queue_panel.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Offers what a test switches on and records what the window asked for.
class ScriptedController : public ControllerApi {
 public:
  // Empty by default and filled by the fixture. The window asks again when an action is triggered,
  // so a test may add or remove operations after the window has been built.
  std::set<ControllerOperation> offered;
  std::vector<window::DownloadRequest> added;
  std::vector<std::pair<QString, LiveOneShotOptions>> live_captures;
  std::vector<QString> cancelled;
  // The answer of cancel_queue_item; false means that the download was not active.
  bool cancel_result = false;
  bool start_throws = false;
  Settings current_settings;

  bool offers(ControllerOperation op) const override { return offered.count(op) > 0; }
  QueueRowsResult add_request(const window::DownloadRequest& request) override {
    // Only recorded. The empty result brings no rows back, so the table changes only through
    // set_queue_items and update_queue_item.
    added.push_back(request);
    return std::nullopt;
  }
  QueueRowsResult start() override {
    // A plain std::runtime_error, so the window has to cope with exceptions that are not its own
    // error types.
    if (start_throws) throw std::runtime_error("Warteschlange defekt");
    return std::nullopt;
  }
  void add_live_one_shot(const QString& url, const LiveOneShotOptions& options) override {
    live_captures.emplace_back(url, options);
  }
  bool cancel_queue_item(const QString& id) override {
    // Recorded first, so the id also shows up when the call throws. The id 999 always throws,
    // whatever cancel_result says.
    cancelled.push_back(id);
    if (id == QLatin1String("999")) throw NotFoundLike("Unbekannter Eintrag: 999");
    return cancel_result;
  }
  Settings settings() const override { return current_settings; }

 private:
  // Private to this class, so the window can catch it only through a base such as
  // std::runtime_error.
  struct NotFoundLike : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
};

// Builds a row from its id and status code. Odd ids are audio in MP3 and even ids video in 720p,
// which gives the sorting test two formats. A code without a label, such as "zzz" or an empty one,
// is used as its own label.
QueueRow make_row(std::int64_t id, const QString& code, QueueProgress progress = 0.0) {
  // Built on the first call and only read afterwards, so a worker thread can call make_row as
  // well. The labels are German because the window translates them for display.
  static const std::map<QString, QString> labels = {{QStringLiteral("pending"), QStringLiteral("Bereit")},
                                                    {QStringLiteral("running"), QStringLiteral("Läuft")},
                                                    {QStringLiteral("retry_wait"), QStringLiteral("Wartet")},
                                                    {QStringLiteral("paused"), QStringLiteral("paused")},
                                                    {QStringLiteral("completed"), QStringLiteral("Fertig")},
                                                    {QStringLiteral("needs_attention"), QStringLiteral("Quarantäne")},
                                                    {QStringLiteral("failed"), QStringLiteral("Quarantäne (5×)")}};
  QueueRow row;
  row.id = id;
  row.source = QStringLiteral("https://www.youtube.com/watch?v=item%1").arg(id);
  row.media_type = id % 2 ? QStringLiteral("Audio") : QStringLiteral("Video");
  row.format_or_quality = id % 2 ? QStringLiteral("MP3") : QStringLiteral("720p");
  row.status_code = code;
  row.status = labels.count(code) ? labels.at(code) : code;
  row.progress = progress;
  row.active = code == QLatin1String("running");
  row.folder_path = QDir::tempPath();
  return row;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.offered = {ControllerOperation::add_request, ControllerOperation::add_live_one_shot,
                          ControllerOperation::start, ControllerOperation::cancel_queue_item,
                          ControllerOperation::settings};
    window = std::make_unique<DownloadMainWindow>(&controller);
    Settings settings;
    // The expected texts are English, so the language is fixed here. The window is not shown; a
    // test that clicks at positions in the table or header resizes and shows it first.
    settings.language = QStringLiteral("en");
    settings.download_directory = temp.path();
    window->apply_preferences(settings);
  }

  QueuePanel* panel() const { return window->queue_panel(); }
  DownloadForm* form() const { return window->download_form(); }
  // Reads through the proxy, so the row is the position on screen after sorting and not the place
  // in the model.
  QString cell(int row, int column) const {
    return panel()->proxy()->index(row, column).data(Qt::DisplayRole).toString();
  }
  QStringList column_texts(int column) const {
    QStringList texts;
    for (int row = 0; row < panel()->proxy()->rowCount(); ++row) texts << cell(row, column);
    return texts;
  }

  // Members are destroyed in reverse order: first the window, then the controller it points to,
  // and last the folder used as its download directory.
  test::TempDir temp;
  ScriptedController controller;
  std::unique_ptr<DownloadMainWindow> window;
};

TEST_F(MainWindowTest, EmptySourceShowsStatusAndEmitsNothing) {
  QSignalSpy added(window.get(), &DownloadMainWindow::add_requested);
  // Blanks alone count as empty, so both inputs must give the same message.
  for (const QString& text : {QString(), QStringLiteral("   ")}) {
    form()->source_field()->setText(text);
    QTest::mouseClick(form()->compact_add_button(), Qt::LeftButton);
    EXPECT_EQ(window->raw_status(), QStringLiteral("Bitte zuerst eine YouTube-URL oder einen Suchbegriff eingeben."));
  }
  EXPECT_EQ(added.count(), 0);
  EXPECT_TRUE(controller.added.empty());
}

TEST_F(MainWindowTest, LiveLinksBecomeOneShotCapturesNotQueueEntries) {
  QSignalSpy added(window.get(), &DownloadMainWindow::add_requested);
  // Index 0 is audio and index 1 is video, in the full selector as well as in the compact one.
  form()->media_selector()->setCurrentIndex(0);
  form()->format_selector()->setCurrentText(QStringLiteral("FLAC"));
  form()->source_field()->setText(QStringLiteral("https://www.twitch.tv/SomeStreamer?ref=x"));
  // Return in the field submits the form just as the Add button does.
  QTest::keyClick(form()->source_field(), Qt::Key_Return);
  ASSERT_EQ(controller.live_captures.size(), 1u);
  // The link is normalised on the way: the name becomes lower case and the query part is dropped.
  EXPECT_EQ(controller.live_captures[0].first, QStringLiteral("https://www.twitch.tv/somestreamer"));
  EXPECT_EQ(controller.live_captures[0].second.recording_mode, QStringLiteral("audio"));
  EXPECT_EQ(controller.live_captures[0].second.audio_format, QStringLiteral("flac"));
  // Audio was chosen, so the quality falls back to "max". For the video capture below it is the
  // other way round: the quality is the chosen 720p and the audio format falls back to mp3.
  EXPECT_EQ(controller.live_captures[0].second.preferred_quality, QStringLiteral("max"));
  EXPECT_EQ(window->tabs()->currentWidget(), window->live_panel());
  EXPECT_TRUE(form()->source_field()->text().isEmpty());

  form()->media_selector()->setCurrentIndex(1);
  form()->format_selector()->setCurrentText(QStringLiteral("720p"));
  // The /LIVE suffix is recognised in capitals too.
  form()->source_field()->setText(QStringLiteral("https://www.youtube.com/@channel/LIVE"));
  QTest::keyClick(form()->source_field(), Qt::Key_Return);
  ASSERT_EQ(controller.live_captures.size(), 2u);
  EXPECT_EQ(controller.live_captures[1].second.preferred_quality, QStringLiteral("720p"));
  EXPECT_EQ(controller.live_captures[1].second.audio_format, QStringLiteral("mp3"));
  EXPECT_EQ(added.count(), 0);

  // An ordinary video link, and a Twitch link that is not a channel, are queued.
  for (const QString& source : {QStringLiteral("https://www.youtube.com/watch?v=AbCdEf12345"),
                                QStringLiteral("https://www.twitch.tv/videos/1")}) {
    form()->source_field()->setText(source);
    QTest::keyClick(form()->source_field(), Qt::Key_Return);
  }
  ASSERT_EQ(controller.added.size(), 2u);
  EXPECT_EQ(controller.added[0].source, QStringLiteral("https://www.youtube.com/watch?v=AbCdEf12345"));
  // The video selection made for the second capture is still in force, since submitting a link
  // does not reset the selectors.
  EXPECT_EQ(controller.added[0].media_type, QStringLiteral("video"));
  EXPECT_EQ(controller.added[0].output_folder, temp.path());
  EXPECT_EQ(controller.live_captures.size(), 2u);
}

TEST_F(MainWindowTest, LiveCaptureWithoutControllerSupportShowsStatus) {
  // Taken out after the window was built, which is enough because support is checked when the link
  // is submitted.
  controller.offered.erase(ControllerOperation::add_live_one_shot);
  form()->source_field()->setText(QStringLiteral("https://kick.com/streamer"));
  QTest::keyClick(form()->source_field(), Qt::Key_Return);
  EXPECT_EQ(window->raw_status(), QStringLiteral("Live-Aufnahmen sind in dieser Konfiguration nicht verfügbar."));
  // The link stays in the field, and it is not put into the queue as a replacement.
  EXPECT_EQ(form()->source_field()->text(), QStringLiteral("https://kick.com/streamer"));
  EXPECT_TRUE(controller.added.empty());
}

TEST_F(MainWindowTest, MediaSwitchKeepsSelectionsAndBothSelectorsAgree) {
  form()->media_selector()->setCurrentIndex(0);
  form()->format_selector()->setCurrentText(QStringLiteral("MP3"));
  form()->compact_media_selector()->setCurrentIndex(1);  // the compact one drives the full one
  EXPECT_EQ(window->media_type(), QStringLiteral("video"));
  // MP3 is not a video format, so the switch cannot carry it over; both selectors have to agree on
  // 240p.
  EXPECT_EQ(form()->format_selector()->currentText(), QStringLiteral("240p"));
  EXPECT_EQ(form()->compact_format_selector()->currentText(), QStringLiteral("240p"));

  form()->compact_format_selector()->setCurrentText(QStringLiteral("720p"));
  EXPECT_EQ(form()->format_selector()->currentText(), QStringLiteral("720p"));
  form()->media_selector()->setCurrentIndex(0);
  EXPECT_EQ(form()->compact_media_selector()->currentIndex(), 0);
  // Back on audio the selection is BEST and not the MP3 chosen at the start.
  EXPECT_EQ(form()->format_selector()->currentText(), QStringLiteral("BEST"));
  EXPECT_EQ(form()->compact_format_selector()->currentText(), QStringLiteral("BEST"));
  EXPECT_EQ(form()->compact_format_selector()->count(), 10);
}

TEST_F(MainWindowTest, PreferencesChooseStartupSelection) {
  // The first three fields go into the settings, the last two are the selection expected from
  // them.
  struct Case {
    QString kind, video, audio, media, format;
  };
  // The kind is matched without regard to case. "none" stands for no usable preset: video then
  // falls back to 1080p and audio to BEST, as it also does for an empty value. Audio values are
  // shown in capitals, so flac becomes FLAC.
  const std::vector<Case> cases = {
      {QStringLiteral("Video"), QStringLiteral("none"), QStringLiteral("best"), QStringLiteral("video"),
       QStringLiteral("1080p")},
      {QStringLiteral("VIDEO"), QStringLiteral("480p"), QStringLiteral("best"), QStringLiteral("video"),
       QStringLiteral("480p")},
      {QStringLiteral("audio"), QStringLiteral("none"), QStringLiteral("none"), QStringLiteral("audio"),
       QStringLiteral("BEST")},
      {QStringLiteral("audio"), QStringLiteral("none"), QStringLiteral("flac"), QStringLiteral("audio"),
       QStringLiteral("FLAC")},
      {QStringLiteral("audio"), QStringLiteral("none"), QString(), QStringLiteral("audio"), QStringLiteral("BEST")},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.language = QStringLiteral("en");
    settings.download_directory = temp.path();
    settings.startup_media_kind = c.kind;
    settings.video_option = c.video;
    settings.audio_option = c.audio;
    // The same window is used for all cases, so each call also has to replace the selection left
    // by the one before.
    window->apply_preferences(settings);
    EXPECT_EQ(window->media_type(), c.media) << c.kind.toStdString();
    EXPECT_EQ(form()->format_selector()->currentText(), c.format) << c.audio.toStdString();
    EXPECT_EQ(form()->compact_format_selector()->currentText(), c.format);
    EXPECT_EQ(form()->folder_field()->text(), temp.path());
  }
}

TEST_F(MainWindowTest, StatusFromWorkerIsDeliveredLaterAndInOrder) {
  window->set_status(QStringLiteral("vorher"));
  EXPECT_EQ(window->status_text(), QStringLiteral("vorher"));  // GUI thread: at once

  // The worker has finished before any events are processed, so its three calls can only be
  // waiting in the queue of the GUI thread.
  std::thread worker([this] {
    window->set_status(QStringLiteral("eins"));
    window->append_log(QStringLiteral("zwei"));
    window->set_status(QStringLiteral("drei"));
  });
  worker.join();
  // Not even the raw status has changed yet: a call from another thread touches nothing until the
  // event loop runs.
  EXPECT_EQ(window->raw_status(), QStringLiteral("vorher"));
  EXPECT_EQ(window->status_text(), QStringLiteral("vorher"));
  QCoreApplication::processEvents();
  EXPECT_EQ(window->status_text(), QStringLiteral("drei"));
  // Statuses and log lines go into the same list, which is what makes the order of the three calls
  // visible.
  const auto& lines = window->diagnostics_panel()->raw_lines();
  // Guards the step back by three from the end in the next check.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<QString>(lines.end() - 3, lines.end()),
            (std::vector<QString>{QStringLiteral("eins"), QStringLiteral("zwei"), QStringLiteral("drei")}));
}

TEST_F(MainWindowTest, DiagnosticsKeepTheLastThousandLines) {
  for (int i = 0; i < 1005; ++i) window->append_log(QStringLiteral("Zeile %1").arg(i));
  ASSERT_EQ(window->diagnostics_panel()->raw_lines().size(), 1000u);
  EXPECT_EQ(window->diagnostics_panel()->raw_lines().front(), QStringLiteral("Zeile 5"));
  EXPECT_LE(window->diagnostics_panel()->editor()->blockCount(), 1000);
  EXPECT_TRUE(window->diagnostics_panel()->editor()->toPlainText().endsWith(QStringLiteral("Zeile 1004")));
}

TEST_F(MainWindowTest, TenThousandRowsThenThousandUpdatesMatchTheLastRowsSent) {
  std::vector<QueueRow> rows;
  // The last row sent for each id. The model is compared with this map at the end, so it has to be
  // updated together with every call to the window.
  std::map<std::int64_t, QueueRow> expected;
  for (int i = 1; i <= 10000; ++i) {
    rows.push_back(make_row(i, QStringLiteral("pending")));
    expected[i] = rows.back();
  }
  window->set_queue_items(rows);
  ASSERT_EQ(panel()->model()->rowCount(), 10000);
  // Far more than the 200 rows up to which motion stays on.
  EXPECT_TRUE(panel()->reduced_motion());

  // A fixed seed gives the same numbers in every run, so a failure can be repeated.
  std::mt19937 random(7);
  const QStringList codes = {QStringLiteral("running"), QStringLiteral("completed"), QStringLiteral("paused"),
                             QStringLiteral("retry_wait")};
  // The worker uses `random` and `expected` by reference. That needs no lock, because this thread
  // does nothing but wait in join() until the worker is done.
  std::thread worker([&] {
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t id = 1 + static_cast<std::int64_t>(random() % 10050);  // some ids are new
      QueueRow row = make_row(id, codes[static_cast<int>(random() % 4)], static_cast<double>(random() % 100) / 100.0);
      // A later update for the same id replaces the earlier one. The comparison holds only if the
      // window applies the updates in the order they were sent.
      expected[id] = row;
      window->update_queue_item(row);
    }
  });
  worker.join();
  // Delivers the queued updates; before this call the model still holds the 10000 rows of the
  // snapshot.
  QCoreApplication::processEvents();

  QueueTableModel* model = panel()->model();
  // Larger than 10000 if the worker drew ids from 10001 to 10050, as those rows were added by an
  // update.
  ASSERT_EQ(model->rowCount(), static_cast<int>(expected.size()));
  std::set<QString> seen;
  for (int row = 0; row < model->rowCount(); ++row) {
    const QueueValues* values = model->values_at(row);
    ASSERT_TRUE(values);
    // The insert fails for an id seen before, so a row added twice is caught even if its values
    // are right.
    EXPECT_TRUE(seen.insert(values->id).second) << values->id.toStdString();
    // The model keeps normalised values with the id as text, so the expected row goes through the
    // same function and the id is turned back into a number for the lookup.
    EXPECT_EQ(*values, normalise_queue_row(expected.at(values->id.toLongLong())));
  }
  // The table view shows the same rows, numbered from 1.
  EXPECT_EQ(panel()->proxy()->rowCount(), model->rowCount());
  EXPECT_EQ(cell(0, 0), QStringLiteral("1"));
  EXPECT_EQ(cell(model->rowCount() - 1, 0), QString::number(model->rowCount()));
}

TEST_F(MainWindowTest, SnapshotUpdatesInPlaceUnlessStoredRowsMoveOrVanish) {
  window->set_queue_items({make_row(1, QStringLiteral("pending")), make_row(2, QStringLiteral("pending"))});
  // Both spies start after the first snapshot, so its own changes are not counted.
  QSignalSpy resets(panel()->model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserts(panel()->model(), &QAbstractItemModel::rowsInserted);

  // Ids 0 and 3 are new, id 1 changes its status and id 2 stays as it is. That has to arrive as
  // two separate inserts and no reset, although id 0 is sent first.
  window->set_queue_items({make_row(0, QStringLiteral("pending")), make_row(1, QStringLiteral("completed")),
                           make_row(2, QStringLiteral("pending")), make_row(3, QStringLiteral("pending"))});
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserts.count(), 2);
  // New ids join at the end; the stored rows keep their places.
  EXPECT_EQ(column_texts(1), QStringList({make_row(1, {}).source, make_row(2, {}).source, make_row(0, {}).source,
                                          make_row(3, {}).source}));
  EXPECT_EQ(column_texts(4).front(), QStringLiteral("Completed"));

  // The stored order is 1, 2, 0, 3. This snapshot swaps 1 and 2 and drops the other two, which
  // together cost one reset.
  window->set_queue_items({make_row(2, QStringLiteral("pending")), make_row(1, QStringLiteral("pending"))});
  EXPECT_EQ(resets.count(), 1);
  // Dropping id 1 is enough for another reset, even though the remaining row is unchanged.
  window->set_queue_items({make_row(2, QStringLiteral("pending"))});
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(panel()->model()->rowCount(), 1);
  EXPECT_EQ(panel()->count_label()->text(), QStringLiteral("1 entry"));
}

TEST_F(MainWindowTest, SortingByStatusAndFormatRenumbersRows) {
  std::vector<QueueRow> rows;
  const QStringList codes = {QStringLiteral("failed"),  QStringLiteral("completed"), QStringLiteral("zzz"),
                             QStringLiteral("running"), QStringLiteral("paused"),    QStringLiteral("needs_attention"),
                             QStringLiteral("pending"), QStringLiteral("retry_wait")};
  // Ids follow the position in the list, starting at 1, so the formats alternate between MP3 and
  // 720p.
  for (int i = 0; i < codes.size(); ++i) rows.push_back(make_row(i + 1, codes[i]));
  window->set_queue_items(rows);
  // Taken before any sorting, so the two calls below can be shown to change nothing.
  const QStringList before = column_texts(1);

  panel()->sort_by_column(0);
  panel()->sort_by_column(1);
  EXPECT_EQ(column_texts(1), before);  // "#" and the source are not sortable

  panel()->sort_by_column(4);
  const QStringList ascending = column_texts(4);
  EXPECT_EQ(ascending.mid(0, 2), QStringList({QStringLiteral("Ready"), QStringLiteral("Running")}));
  // Waiting and Paused are compared as a set because their order among themselves is not fixed by
  // this test.
  EXPECT_EQ(QSet<QString>(ascending.begin() + 2, ascending.begin() + 4),
            QSet<QString>({QStringLiteral("Waiting"), QStringLiteral("Paused")}));
  // Status is sorted by its stage in the work and not by its text: Completed comes after Running,
  // and the unknown code zzz comes last.
  EXPECT_EQ(ascending.mid(4), QStringList({QStringLiteral("Completed"), QStringLiteral("Quarantine"),
                                           QStringLiteral("Quarantine (5×)"), QStringLiteral("zzz")}));
  // The numbers belong to the positions and not to the rows, so they still run from 1 to 8 after
  // sorting.
  EXPECT_EQ(column_texts(0), QStringList({"1", "2", "3", "4", "5", "6", "7", "8"}));
  // Sorting by the same column again turns the direction round.
  panel()->sort_by_column(4);
  EXPECT_EQ(column_texts(4).front(), QStringLiteral("zzz"));
  EXPECT_EQ(column_texts(4).back(), QStringLiteral("Ready"));

  // The chosen order holds for later updates and full refreshes.
  window->update_queue_item(make_row(9, QStringLiteral("pending")));
  EXPECT_EQ(column_texts(4).back(), QStringLiteral("Ready"));
  EXPECT_EQ(column_texts(0).back(), QStringLiteral("9"));
  // The stored rows change places here, so the chosen sort order has to outlive a reset of the
  // model.
  std::reverse(rows.begin(), rows.end());
  window->set_queue_items(rows);
  EXPECT_EQ(column_texts(4).front(), QStringLiteral("zzz"));
  EXPECT_EQ(column_texts(4).back(), QStringLiteral("Ready"));

  // A real click on the format header sorts by format, ascending first.
  window->resize(1320, 820);
  window->show();
  QHeaderView* header = panel()->table()->horizontalHeader();
  // Ten pixels inside the section, because a press close to its border would begin resizing the
  // column instead of sorting.
  const QPoint format_header(header->sectionViewportPosition(3) + 10, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, format_header);
  // A new column starts in ascending order, although the status column was last sorted in
  // descending order.
  EXPECT_EQ(panel()->sort_column(), 3);
  // MP3 comes before 720p, so the formats are not in plain text order, where the digits would come
  // first.
  EXPECT_EQ(column_texts(3).front(), QStringLiteral("MP3"));
  EXPECT_EQ(column_texts(3).back(), QStringLiteral("720p"));
  EXPECT_EQ(header->sortIndicatorSection(), 3);
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
}

TEST_F(MainWindowTest, MotionReducesAboveTwoHundredRows) {
  std::vector<QueueRow> rows;
  // 201 rows are one more than the limit. After pop_back() exactly 200 remain, which still counts
  // as few enough for full motion.
  for (int i = 1; i <= 201; ++i) rows.push_back(make_row(i, QStringLiteral("pending")));
  window->set_queue_items(rows);
  EXPECT_TRUE(panel()->reduced_motion());
  // The panel passes the state on to the widgets that animate, so these are checked along with it.
  EXPECT_TRUE(panel()->overall_bar()->reduced_motion());
  EXPECT_TRUE(panel()->start_button()->reduced_motion());
  rows.pop_back();
  window->set_queue_items(rows);
  EXPECT_FALSE(panel()->reduced_motion());
  EXPECT_FALSE(panel()->start_button()->reduced_motion());

  Settings settings;
  settings.language = QStringLiteral("en");
  // The setting reduces motion by itself; the table still has 200 rows here.
  settings.reduce_animations = true;
  window->apply_preferences(settings);
  EXPECT_TRUE(panel()->reduced_motion());
}

TEST_F(MainWindowTest, ContextMenuCancelOnlyForActiveOrWaitingRows) {
  const QStringList codes = {QStringLiteral("running"),   QStringLiteral("pending"), QStringLiteral("retry_wait"),
                             QStringLiteral("completed"), QStringLiteral("paused"),  QStringLiteral("needs_attention"),
                             QStringLiteral("failed")};
  std::vector<QueueRow> rows;
  for (int i = 0; i < codes.size(); ++i) rows.push_back(make_row(i + 1, codes[i]));
  // Row 3, the completed one, loses its folder, so only its folder action at the end of the menu
  // should be disabled.
  rows[3].folder_path.clear();
  window->set_queue_items(rows);
  for (int row = 0; row < codes.size(); ++row) {
    // The caller owns the menu that is built here, so it is deleted after each round.
    std::unique_ptr<QMenu> menu(panel()->build_context_menu(row));
    ASSERT_TRUE(menu);
    const QList<QAction*> actions = menu->actions();
    // The first action is the cancel. Rows 0 to 2 are running, pending and retry_wait, the states
    // in which there is still something to cancel.
    EXPECT_EQ(actions[0]->isEnabled(), row < 3) << codes[row].toStdString();
    EXPECT_EQ(actions.last()->isEnabled(), row != 3);
  }
  // A right click acts on exactly the row under the mouse.
  window->resize(1320, 820);
  window->show();
  QTableView* table = panel()->table();
  table->selectAll();
  ASSERT_EQ(panel()->selected_item_ids().size(), codes.size());
  // Sent as a signal at the centre of the cell in row 1. All seven rows were selected, so the
  // selection must shrink to the id 2.
  Q_EMIT table->customContextMenuRequested(table->visualRect(panel()->proxy()->index(1, 1)).center());
  EXPECT_EQ(panel()->selected_item_ids(), QStringList({QStringLiteral("2")}));
  // The menu opens as a popup and does not block, so it has to be closed before the test goes on.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();

  controller.cancel_result = false;
  // The controller answers false for this id, and the window turns that into a message. The 999
  // below takes the other way, where the text of the exception is shown.
  panel()->cancel_item(QStringLiteral("4"));
  EXPECT_EQ(window->raw_status(), QStringLiteral("This download is not active."));
  panel()->cancel_item(QStringLiteral("999"));
  EXPECT_EQ(window->raw_status(), QStringLiteral("Unbekannter Eintrag: 999"));
}

TEST_F(MainWindowTest, ControllerFailuresBecomeStatusInsteadOfEndingTheProcess) {
  controller.start_throws = true;
  QTest::mouseClick(panel()->start_button(), Qt::LeftButton);
  // The text of the exception becomes the status. The click comes through a Qt signal, where an
  // exception that nobody catches would end the program.
  EXPECT_EQ(window->raw_status(), QStringLiteral("Warteschlange defekt"));
}

TEST_F(MainWindowTest, RetryWithoutSelectionAsksForOne) {
  QSignalSpy retried(window.get(), &DownloadMainWindow::retry_requested);
  window->set_queue_items({make_row(1, QStringLiteral("failed")), make_row(2, QStringLiteral("failed"))});
  // Makes sure that nothing is selected, whatever the window may have marked when the rows
  // arrived.
  panel()->table()->clearSelection();
  QTest::mouseClick(panel()->retry_button(), Qt::LeftButton);
  EXPECT_EQ(window->raw_status(), QStringLiteral("Bitte mindestens einen Eintrag in der Warteschlange auswählen."));
  EXPECT_EQ(retried.count(), 0);
  panel()->table()->selectRow(1);
  QTest::mouseClick(panel()->retry_button(), Qt::LeftButton);
  ASSERT_EQ(retried.count(), 1);
  // The signal carries the ids of the selected rows as texts; table row 1 holds the id 2.
  EXPECT_EQ(retried.at(0).at(0).toStringList(), QStringList({QStringLiteral("2")}));
}

TEST_F(MainWindowTest, OutsideTextsStayPlainText) {
  // Running, so that this row is also named in the "Current" label checked below.
  QueueRow row = make_row(1, QStringLiteral("running"), 0.5);
  row.source = QStringLiteral("My <b>best</b> mix");
  window->set_queue_items({row});
  EXPECT_EQ(cell(0, 1), QStringLiteral("My <b>best</b> mix"));
  // Tool tips render markup, so they must carry the title escaped.
  const QString tooltip = panel()->proxy()->index(0, 1).data(Qt::ToolTipRole).toString();
  // Reading the tool tip as HTML gives the title back only if it was escaped; unescaped, the <b>
  // tags would be lost.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(tooltip).toPlainText(), QStringLiteral("My <b>best</b> mix"));
  EXPECT_EQ(panel()->current_label()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(panel()->current_label()->text().contains(QStringLiteral("My <b>best</b> mix")));
  // A status also goes to the diagnostics, so one call covers both places.
  window->set_status(QStringLiteral("Fehler: <i>kaputt</i>"));
  EXPECT_EQ(window->status_text(), QStringLiteral("Fehler: <i>kaputt</i>"));
  EXPECT_TRUE(window->diagnostics_panel()->editor()->toPlainText().contains(QStringLiteral("<i>kaputt</i>")));
}

TEST_F(MainWindowTest, OverviewCountsCompletedAndNamesFirstRunningRow) {
  window->set_queue_items({make_row(1, QStringLiteral("completed")), make_row(2, QStringLiteral("pending")),
                           make_row(3, QStringLiteral("running"), 0.5), make_row(4, QStringLiteral("running"), 0.2)});
  // Completed counts as 100 %, pending as 0: (100 + 0 + 50 + 20) / 4 = 42.5.
  EXPECT_EQ(panel()->summary_label()->text(), QStringLiteral("1/4 completed · 42.5%"));
  // Two rows are running, and the first in the list is the one named.
  EXPECT_EQ(panel()->current_label()->text(), QStringLiteral("Current: 3/4 · https://www.youtube.com/watch?v=item3"));
  EXPECT_EQ(panel()->focus_group().front(), QStringLiteral("3"));
  window->update_queue_item(make_row(3, QStringLiteral("completed")));
  window->update_queue_item(make_row(4, QStringLiteral("completed")));
  EXPECT_EQ(panel()->current_label()->text(), QStringLiteral("Current: –"));
  // With no rows there is no average to take, and the summary shows a bare 0% without a count.
  window->set_queue_items({});
  EXPECT_EQ(panel()->summary_label()->text(), QStringLiteral("0%"));
  EXPECT_EQ(panel()->overall_bar()->value(), 0);
}

TEST(ScaleGeometry, FitsTheDesignIntoTheScreen) {
  // minimum and initial are empty when no screen is given, because the sizes are worked out only
  // for a screen.
  struct Case {
    double requested;
    std::optional<QRect> screen;
    double effective;
    std::optional<QSize> minimum, initial;
  };
  // The scale is the smallest of the requested one, width * 0.92 / 1320 and height * 0.9 / 820.
  // For 1920 x 1040 these are 1.5, about 1.338 and about 1.141, so the height decides, and the
  // minimum width 1100 * 1.141 is cut to 1255. On 800 x 600 the width decides; the minimum stops
  // at 760 x 520, while the initial size follows the scale down to 736 x 457. Without a screen the
  // scale is only limited to the range 0.2 to 5.0.
  const std::vector<Case> cases = {
      {1.5, QRect(0, 0, 1920, 1040), 1040 * 0.9 / 820, QSize(1255, 799), QSize(1506, 935)},
      {1.0, QRect(0, 0, 2560, 1400), 1.0, QSize(1100, 700), QSize(1320, 820)},
      {1.0, QRect(0, 0, 800, 600), 800 * 0.92 / 1320, QSize(760, 520), QSize(736, 457)},
      {0.05, std::nullopt, 0.2, std::nullopt, std::nullopt},
      {9.0, std::nullopt, 5.0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScaleGeometry geometry = scale_geometry(c.requested, c.screen);
    // Compared with a small tolerance because the factors are results of floating point divisions.
    EXPECT_NEAR(geometry.effective, c.effective, 1e-9) << c.requested;
    EXPECT_EQ(geometry.minimum, c.minimum) << c.requested;
    EXPECT_EQ(geometry.initial, c.initial) << c.requested;
  }
}

TEST_F(MainWindowTest, ViewStaysOnTheRunningGroupUntilItIsDone) {
  Settings settings;
  settings.language = QStringLiteral("en");
  // Three downloads may run at once, which matches the three running rows that form the first
  // group.
  settings.max_concurrent_downloads = 3;
  window->apply_preferences(settings);
  window->resize(1320, 820);
  window->show();
  std::vector<QueueRow> rows;
  for (int i = 1; i <= 60; ++i)
    rows.push_back(make_row(i, i >= 10 && i <= 12 ? QStringLiteral("running") : QStringLiteral("pending")));
  window->set_queue_items(rows);
  EXPECT_EQ(panel()->focus_group(), QStringList({QStringLiteral("10"), QStringLiteral("11"), QStringLiteral("12")}));
  // Ids start at 1 and table rows at 0, so row 9 is the id 10.
  EXPECT_EQ(panel()->table()->currentIndex().row(), 9);

  window->update_queue_item(make_row(10, QStringLiteral("completed")));
  window->update_queue_item(make_row(11, QStringLiteral("completed")));
  // A new running row outside the group must not pull the view away while the group still has
  // work.
  window->update_queue_item(make_row(40, QStringLiteral("running")));
  EXPECT_EQ(panel()->table()->currentIndex().row(), 9);  // 12 still runs
  window->update_queue_item(make_row(12, QStringLiteral("completed")));
  // Id 12 was the last of its group. Only now does the view look for the next running row, which
  // is id 40 in row 39.
  EXPECT_EQ(panel()->focus_group().front(), QStringLiteral("40"));
  EXPECT_EQ(panel()->table()->currentIndex().row(), 39);
}

TEST_F(MainWindowTest, LanguageChangeRetranslatesStatusAndDiagnostics) {
  // The German source text goes in and the English translation is shown.
  window->set_status(QStringLiteral("Warteschlange abgeschlossen."));
  EXPECT_EQ(window->status_text(), QStringLiteral("Queue completed."));
  Settings settings;
  settings.language = QStringLiteral("de");
  window->apply_preferences(settings);
  // The text is made again from the kept source, so a status set earlier also follows the new
  // language.
  EXPECT_EQ(window->status_text(), QStringLiteral("Warteschlange abgeschlossen."));
  // The diagnostics are rebuilt as a whole, including lines written before the change.
  EXPECT_EQ(window->diagnostics_panel()->editor()->toPlainText(), QStringLiteral("Warteschlange abgeschlossen."));
  EXPECT_EQ(window->tabs()->tabText(0), QStringLiteral("Warteschlange"));
  EXPECT_EQ(window->raw_status(), QStringLiteral("Warteschlange abgeschlossen."));
}

TEST_F(MainWindowTest, LiveStopGivesFeedbackAtOnceAndUndoesItWhenRefused) {
  // The fixture does not offer stopping, and without this the window would have no reason to ask
  // the controller.
  controller.offered.insert(ControllerOperation::stop_live_item);
  LiveRow row;
  row.id = QStringLiteral("follow:1");
  row.platform = QStringLiteral("Twitch");
  row.channel_url = QStringLiteral("https://www.twitch.tv/someone");
  row.title = QStringLiteral("Evening <stream>");
  row.status = QStringLiteral("recording");
  row.active = true;
  // 1536 / 1024 = 1.5, shown as "1.5 KB". No speed is set, so its cell shows a dash.
  row.downloaded_bytes = 1536;
  window->tabs()->setCurrentWidget(window->live_panel());
  window->set_live_items({row});
  LivePanel* live = window->live_panel();
  ASSERT_EQ(live->table()->rowCount(), 1);
  EXPECT_EQ(live->count_label()->text(), QStringLiteral("1 channel"));
  EXPECT_EQ(live->table()->item(0, 1)->text(), QStringLiteral("Evening <stream>\nhttps://www.twitch.tv/someone"));
  EXPECT_EQ(live->table()->item(0, 2)->text(), QStringLiteral("1.5 KB"));
  EXPECT_EQ(live->table()->item(0, 3)->text(), QStringLiteral("–"));

  live->stop_item(QStringLiteral("follow:1"));  // the scripted controller answers false
  EXPECT_EQ(window->raw_status(), QStringLiteral("Für diesen Kanal läuft derzeit keine aktive Aufnahme."));
  const LiveBadgeLook badge = live->badge_look(0);
  // The row first took on the stopping look. After the refusal it has to look as it did before:
  // active and recording, so that it can be stopped again.
  EXPECT_FALSE(badge.stopping);
  EXPECT_TRUE(badge.active);
  EXPECT_EQ(badge.text, QStringLiteral("Recording"));

  // The singular is used for one channel only; an empty list takes the plural as well.
  window->set_live_items({});
  EXPECT_EQ(live->count_label()->text(), QStringLiteral("0 channels"));
}

TEST_F(MainWindowTest, DiagnosticsButtonCyclesModes) {
  window->show();
  // Lets the events of the first show run, so that layout and geometry are settled before the
  // button is used.
  QCoreApplication::processEvents();
  EXPECT_EQ(window->diagnostics_mode(), QStringLiteral("compact"));
  // Found by its object name, which does not change with the language.
  QToolButton* button = window->findChild<QToolButton*>(QStringLiteral("diagnosticsExpandButton"));
  ASSERT_TRUE(button);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(window->diagnostics_mode(), QStringLiteral("expanded"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(window->diagnostics_mode(), QStringLiteral("fullscreen"));
  // In fullscreen mode the diagnostics take the place of the tabs, and the next click has to bring
  // them back.
  EXPECT_FALSE(window->tabs()->isVisible());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(window->diagnostics_mode(), QStringLiteral("compact"));
  EXPECT_TRUE(window->tabs()->isVisible());
  // The floating button stays inside the text area.
  const QRect inside = window->diagnostics_panel()->editor()->rect();
  EXPECT_TRUE(inside.contains(button->geometry()));
}

// ---------------------------------------------------------------------------
// Screenshots of the themed window in two languages.

void save_screenshot(const QString& language, const QString& file_name) {
  // Each language gets a controller and a window of its own, so the second picture cannot show
  // anything left over from the first.
  ScriptedController controller;
  controller.offered = {ControllerOperation::settings};
  DownloadMainWindow window(&controller);
  test::TempDir temp;
  Settings settings;
  settings.language = language;
  settings.download_directory = temp.path();
  window.apply_preferences(settings);
  const QStringList codes = {QStringLiteral("pending"), QStringLiteral("running"),   QStringLiteral("retry_wait"),
                             QStringLiteral("paused"),  QStringLiteral("completed"), QStringLiteral("needs_attention"),
                             QStringLiteral("failed")};
  std::vector<QueueRow> rows;
  for (int i = 1; i <= 50; ++i) {
    // The codes repeat every seven rows, so 2, 9, 16 and so on up to 44 are running.
    const QString code = codes[(i - 1) % codes.size()];
    // Running rows take their progress from the last digit of i, for example 0.2 for row 2 and 0.6
    // for row 16.
    QueueRow row =
        make_row(i, code, code == QLatin1String("running") ? QueueProgress(0.1 * (i % 10)) : QueueProgress(0.0));
    row.source = QStringLiteral("Track %1 – Live at the <Harbour> %2").arg(i).arg(2020 + i % 5);
    if (code == QLatin1String("running")) {
      row.downloaded_bytes = 1048576LL * i;
      row.total_bytes = 1048576LL * 80;
      row.speed_bytes_per_second = 350000.0 + 1000 * i;
      // One running row without known sizes, so the picture also shows a bar that has no
      // percentage.
      if (i == 9) {
        row.downloaded_bytes.reset();
        row.total_bytes.reset();
        row.progress_indeterminate = true;
        row.progress = 0.0;
      }
    }
    rows.push_back(row);
  }
  window.resize(1320, 820);
  window.show();
  window.set_queue_items(rows);
  window.set_status(QStringLiteral("Warteschlange wird vorbereitet …"));
  window.append_log(QStringLiteral("Fertig: Track 5"));
  window.set_busy(true);
  // Grabbing makes sense only once the window is on screen. On a failure the helper returns here,
  // and the caller still goes on to the next language.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Set again because showing a window can change its size, and the picture is compared with
  // exactly 1320 x 820 below.
  window.resize(1320, 820);
  QCoreApplication::processEvents();
  const QImage image = window.grab().toImage();
  const QString folder = test::binary_dir() + QStringLiteral("/screenshots");
  // Creates the whole path and also succeeds if the folder is already there.
  QDir().mkpath(folder);
  ASSERT_TRUE(image.save(folder + QLatin1Char('/') + file_name));
  EXPECT_EQ(image.size(), QSize(1320, 820));
  // The window background is the theme's canvas, not the default light style.
  EXPECT_EQ(image.pixelColor(4, 400).name(), QStringLiteral("#07111f"));
  // Three pixels above the lower edge, inside the status bar. Lightness runs from 0 to 255, so a
  // value below 60 means a dark bar.
  const QColor status_bar = image.pixelColor(600, image.height() - 3);
  EXPECT_LT(status_bar.lightness(), 60);

  // The expanded form and the Live tab with recordings.
  window.download_form()->source_field()->setText(QStringLiteral("https://www.youtube.com/watch?v=AbCdEf12345"));
  const std::vector<LiveRow> live = test::sample_live_rows();
  window.tabs()->setCurrentWidget(window.live_panel());
  window.set_live_items(live);
  // Keeps the event loop running for a moment, so that the changed form and the new rows are laid
  // out and drawn before the second picture.
  QTest::qWait(100);
  QString expanded_name = file_name;
  // main_window_en.png becomes main_window_en_expanded_live.png, so the first picture is not
  // overwritten.
  expanded_name.replace(QStringLiteral(".png"), QStringLiteral("_expanded_live.png"));
  ASSERT_TRUE(window.grab().save(folder + QLatin1Char('/') + expanded_name));
  // Nothing here expands the form explicitly; entering a link in the source field has to be
  // enough.
  EXPECT_TRUE(window.download_form()->expanded());
}

TEST(Application, ExistingApplicationIsReturnedAndMinimisedWindowComesBack) {
  int argc = 0;
  // The test program already has an application object, and Qt allows only one per process. The
  // call must therefore return the existing one, whatever arguments it gets.
  EXPECT_EQ(create_application(argc, nullptr), qApp);
  ScriptedController controller;
  DownloadMainWindow window(&controller);
  window.showMinimized();
  QCoreApplication::processEvents();
  // Brings back a window that was minimised: it has to be visible and no longer minimised
  // afterwards.
  window.activate_from_outside();
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Ferrowin — Velmora Downloader"));
}

TEST(MainWindowScreenshots, EnglishAndGerman) {
  save_screenshot(QStringLiteral("en"), QStringLiteral("main_window_en.png"));
  save_screenshot(QStringLiteral("de"), QStringLiteral("main_window_de.png"));
}

}  // namespace
}  // namespace velmora
