// What a new user meets in the window, offscreen, with the real controller
// and a scripted engine: refusals at add time, one language at a time,
// buttons that are enabled only when they do something, a status bar that
// shows the newest message, and clearing that tidies the staging folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <map>
#include <mutex>

#include "app/paths.h"
#include "base/download_layout.h"
#include "base/event_flag.h"
#include "controller/controller.h"
#include "planning/queue.h"
#include "sample_live_rows.h"
#include "support.h"
#include "ui/diagnostics_panel.h"
#include "ui/i18n/i18n.h"
#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui/queue_model.h"
#include "ui/queue_panel.h"
#include "ui/widgets.h"
#include "ui/window_placement.h"

namespace velmora {
namespace {

using Behaviour = std::function<DownloadResult(const DownloadRequest&, const ProgressObserver&, const EventFlag*)>;

// Every job of a run asks the test what to do with its source.
class ScriptedEngine : public JobEngine {
 public:
  // The engine stores references only, so the mutex and the script map must outlive each engine
  // the factory hands out.
  ScriptedEngine(std::mutex& mutex, std::map<QString, Behaviour>& behaviours)
      : mutex_(mutex), behaviours_(behaviours) {}
  DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress,
                          const EventFlag* cancel) override {
    Behaviour behaviour;
    {
      // The lock covers just the lookup and the copy. The script runs after it is released,
      // because a script may block until it is cancelled, and holding the lock that long would
      // stop other jobs from finding theirs and the test from adding new ones.
      std::lock_guard guard(mutex_);
      const auto found = behaviours_.find(request.source);
      // A source without a script fails like a real download error instead of returning a made-up
      // success, so a forgotten script shows up as a failed row.
      if (found == behaviours_.end()) throw DownloadError(QStringLiteral("no script"), ErrorCategory::unknown);
      behaviour = found->second;
    }
    return behaviour(request, progress, cancel);
  }

 private:
  std::mutex& mutex_;
  std::map<QString, Behaviour>& behaviours_;
};

QString youtube(const QString& id) {
  return QStringLiteral("https://youtube.com/watch?v=") + id;
}

// Writes the job's partial file, reports half of it and waits to be paused.
DownloadResult run_until_paused(const DownloadRequest& request, const ProgressObserver& progress,
                                const EventFlag* cancel, const QString& id) {
  // The file carries the id in square brackets, for example "clip [PaUsEd12345].mp3.part", and
  // stays on disk when the job stops.
  test::write_text(QDir(request.output_directory).filePath(QStringLiteral("clip [%1].mp3.part").arg(id)),
                   QStringLiteral("part"));
  ProgressUpdate update;
  update.status = QStringLiteral("downloading");
  // 4 of 8 MiB is exactly one half, which is the 50% the paused row is later expected to show.
  update.downloaded_bytes = 4 * 1048576;
  update.total_bytes = 8 * 1048576;
  progress(update);
  // Blocks the worker thread until the run is told to stop, so the row stays in the running state
  // as long as the test needs it. The flag must not be null.
  cancel->wait();
  // Leaving by this exception reports the stop as a cancellation, not as a failure or a finished
  // file.
  throw DownloadCancelled();
}

// The real window on the real controller, in a temporary data folder.
class RealWindow {
 public:
  explicit RealWindow(const QString& language, int parallel = 1) : paths_{dir_.file(QStringLiteral("data"))} {
    downloads = dir_.file(QStringLiteral("media"));
    // The settings are on disk before the controller is built, so language and parallelism are
    // there from the start. The two-argument arg fills %1 and %2 in one pass; the next call then
    // fills the lowest marker left, %3.
    test::write_text(paths_.settings(), QStringLiteral(R"({"download_directory": "%1", "language": "%2",
                                                          "youtube_cookies_from_browser": "none", "max_concurrent_downloads": %3})")
                                            .arg(downloads, language)
                                            .arg(parallel));
    ControllerOptions options;
    // Each call makes a new engine, but all of them share one script map, so a script added after
    // the window was built is still found. Both arguments are ignored.
    options.engine_factory = [this](const QString&, const std::optional<QString>&) {
      return std::make_unique<ScriptedEngine>(mutex_, behaviours_);
    };
    // Fixed answers for version, program name and ffmpeg keep the result independent of what is
    // installed on the machine running the test.
    options.engine_version = [](const QString&) { return std::optional<QString>(QStringLiteral("2025.06.30")); };
    options.engine_executable = [](const QString&) { return QStringLiteral("yt-dlp"); };
    options.ffmpeg_location = [] { return std::optional<QString>(); };
    controller = std::make_unique<LocalDownloadController>(paths_, options);
    window = std::make_unique<DownloadMainWindow>(controller.get());
    controller->attach_window(window.get());
    window->resize(1320, 820);
    window->show();
    QCoreApplication::processEvents();
  }
  // The order matters. The controller is closed while the window still exists, and the window goes
  // before the controller because it was given a raw pointer to it. Left to the implicit order,
  // the script map and mutex, declared last, would be destroyed before the controller whose
  // engines refer to them.
  ~RealWindow() {
    controller->close();
    window.reset();
    controller.reset();
  }

  // Takes the lock because worker threads read the map during a run. A second script for the same
  // source replaces the first, but a job already under way keeps the copy it took.
  void script(const QString& source, Behaviour behaviour) {
    std::lock_guard guard(mutex_);
    behaviours_[source] = std::move(behaviour);
  }

  // Types a source and presses Return, as a user adds one.
  void add(const QString& source) {
    // setText replaces the whole field, so a refused source still standing there does not run into
    // the next one.
    window->download_form()->source_field()->setText(source);
    QTest::keyClick(window->download_form()->source_field(), Qt::Key_Return);
  }

  QueuePanel* queue() const { return window->queue_panel(); }
  QString temp_folder() const { return download_layout(downloads, false).temporary_directory; }
  // Returns an empty string when no row has this source, which the tests use as the sign that
  // nothing was added. If several rows shared a source, the first one would count.
  QString status_of(const QString& source) {
    for (const QueueItem& item : controller->queue().list_items()) {
      if (item.value == source) return item.status;
    }
    return QString();
  }
  // Waits until the scheduler has ended and its reports reached the window.
  // The run reports "not busy" last, after everything else it had to say, so
  // once the window shows the start button again every earlier report has
  // been handled; the final pass delivers whatever the run posted with it.
  bool settle() {
    // Idle first, then the window: the first wait concerns the scheduler, the second runs the
    // event loop that delivers its reports. Either timeout gives false, so callers assert on the
    // result.
    if (!controller->wait_until_idle(30)) return false;
    if (!QTest::qWaitFor([this] { return queue()->start_button()->isEnabled(); }, 30000)) return false;
    QCoreApplication::processEvents();
    return true;
  }

  QString downloads;
  std::unique_ptr<LocalDownloadController> controller;
  std::unique_ptr<DownloadMainWindow> window;

 private:
  // dir_ has to stay above paths_: members are initialised in the order of declaration, and paths_
  // is built from a path inside dir_.
  test::TempDir dir_;
  RuntimePaths paths_;
  std::mutex mutex_;
  std::map<QString, Behaviour> behaviours_;
};

// Answers the next modal message box with `button` after noting what it says.
struct BoxSeen {
  // All fields stay empty if no message box came up, so a test that compares them fails instead of
  // passing unnoticed.
  QString title, text;
  QStringList buttons;
};
// Call this before the action that opens the box. A modal box blocks its caller in an event loop
// of its own, and the zero timer fires inside that loop. The timer keeps a reference to `seen`,
// which must therefore still exist when it fires.
void answer_next_box(QMessageBox::StandardButton button, BoxSeen& seen) {
  QTimer::singleShot(0, [button, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen.title = box->windowTitle();
    seen.text = box->text();
    // The ampersand marks the keyboard shortcut in a button text; without it "&Ja" compares equal
    // to "Ja".
    for (QAbstractButton* b : box->buttons()) seen.buttons << b->text().remove(QLatin1Char('&'));
    // The box must offer the requested button, since button() returns null for one it does not
    // have.
    box->button(button)->click();
  });
}

// ---------------------------------------------------------------------------
// German that must not show in an English window: the German catalogue texts
// that English words differently, and the German literals of the controller.

QStringList literal_fragments(const QString& text) {
  // Shown messages hold values where the template holds {name} or %1, so only the fixed text
  // between such fields can be searched for. "{count} Einträge gelöscht" gives an empty part and
  // "Einträge gelöscht", whose 17 characters pass the length check below.
  static const QRegularExpression field(QStringLiteral(R"(\{[^}]*\}|%[0-9])"));
  QStringList fragments;
  for (const QString& part : text.split(field)) {
    for (const QString& line : part.split(QLatin1Char('\n'))) {
      // Pieces under 12 characters are dropped, as a short word could turn up in an English line
      // by chance. "Abbrechen", with 9, is not collected.
      if (line.trimmed().size() >= 12) fragments << line.trimmed();
    }
  }
  return fragments;
}

// One umlaut or ß anywhere, or one of the listed words standing alone, is enough. Case counts:
// "Bitte" matches, "bitte" does not.
bool looks_german(const QString& fragment) {
  static const QRegularExpression marker(
      QStringLiteral(R"([äöüÄÖÜß]|\b(wird|werden|nicht|Bitte|Eintr|Warteschlange|bereits|erneut|Aufnahme|Datei)\b)"));
  return marker.match(fragment).hasMatch();
}

QSet<QString> german_texts() {
  QSet<QString> texts;
  const auto& german = catalogue_table(QStringLiteral("de"));
  const auto& english = catalogue_table(QStringLiteral("en"));
  for (auto it = german.begin(); it != german.end(); ++it) {
    // A text that is the same in both languages is allowed in an English window. A key the English
    // table lacks yields an empty string here, so its German text is still collected.
    if (english.value(it.key()) == it.value()) continue;
    for (const QString& fragment : literal_fragments(it.value())) {
      // The filter removes fragments such as names or technical terms that would be just as right
      // in an English sentence and would raise false alarms.
      if (looks_german(fragment)) texts << fragment;
    }
  }
  // The controller's sources are read from disk while the test runs, relative to the tests folder.
  // Subfolders are not searched.
  QDirIterator sources(test::tests_dir() + QStringLiteral("/../src/controller"), {QStringLiteral("*.cpp")});
  // The capture takes the text between the quotes and steps over escaped characters, so an escaped
  // quote does not end it early. The raw string needs its own delimiter because the pattern itself
  // contains a closing parenthesis followed by a quote.
  static const QRegularExpression literal(QStringLiteral(R"re(QStringLiteral\("((?:[^"\\]|\\.)*)"\))re"));
  int controller_texts = 0;
  while (sources.hasNext()) {
    auto matches = literal.globalMatch(test::read_text(sources.next()));
    while (matches.hasNext()) {
      for (const QString& fragment : literal_fragments(matches.next().captured(1))) {
        if (!looks_german(fragment)) continue;
        texts << fragment;
        ++controller_texts;
      }
    }
  }
  // Guards the search itself: if the folder moved or the pattern stopped matching, the set would
  // shrink and the German check would pass without checking much. The counter counts finds before
  // the set merges duplicates.
  EXPECT_GT(controller_texts, 20) << "the controller's German texts were not found";
  return texts;
}

// Each hit names the line and the German text found in it, so a line with two such texts is listed
// twice.
QStringList german_in(const QStringList& shown, const QSet<QString>& german) {
  QStringList found;
  for (const QString& line : shown) {
    for (const QString& text : german) {
      if (line.contains(text)) found << line + QStringLiteral("  <- ") + text;
    }
  }
  return found;
}

// Puts a cursor at the end of the last block and asks for its rectangle, which Qt gives in
// viewport coordinates. The line is in view only if it lies wholly between 0 and the viewport
// height. If the last line wraps, this is its final row.
bool newest_line_visible(const DiagnosticsPanel* panel) {
  QPlainTextEdit* editor = panel->editor();
  QTextCursor end(editor->document()->lastBlock());
  end.movePosition(QTextCursor::EndOfBlock);
  const QRect line = editor->cursorRect(end);
  return line.top() >= 0 && line.bottom() < editor->viewport()->height();
}

// ---------------------------------------------------------------------------

TEST(FirstUse, BadSourcesAreRefusedAtAddWithoutARowInTheChosenLanguage) {
  const QString long_text = QStringLiteral("lorem ipsum ").repeated(250);  // 3000 characters
  // The four sources are wrong in different ways: an unknown scheme, a leading hyphen as
  // command-line options have, a link to another site, and text far too long for a search.
  const QStringList sources = {QStringLiteral("foo://bar baz"),
                               QStringLiteral("-https://www.youtube.com/watch?v=AbCdEf12345"),
                               QStringLiteral("https://vimeo.com/123456"), long_text};
  // Only the start of the refusal is compared, as the rest varies with the source.
  struct Language {
    QString code, refusal_start;
  };
  const std::vector<Language> languages = {
      {QStringLiteral("de"), QStringLiteral("Quelle wird nicht unterstützt (")},
      {QStringLiteral("en"), QStringLiteral("Source not supported (")},
      {QStringLiteral("ja"), QStringLiteral("対応していないソースです")},
  };
  for (const Language& language : languages) {
    // Each language gets its own window and data folder, so the row counts below start from zero.
    RealWindow w(language.code);
    for (const QString& source : sources) {
      SCOPED_TRACE(language.code.toStdString() + " " + source.left(40).toStdString());
      w.add(source);
      EXPECT_TRUE(w.status_of(source).isEmpty());
      EXPECT_TRUE(w.window->status_text().startsWith(language.refusal_start)) << w.window->status_text().toStdString();
      // A pasted page is quoted short, and the bar elides the rest.
      EXPECT_LT(w.window->status_text().size(), 300);
    }
    EXPECT_TRUE(w.controller->queue().list_items().empty());
    EXPECT_EQ(w.queue()->model()->rowCount(), 0);

    // The next successful action replaces the refusal in the status bar.
    w.add(youtube(QStringLiteral("AbCdEf12345")));
    // This is the id that was refused above with a hyphen in front. It is accepted now, so the
    // refusal left nothing behind that would count as a duplicate.
    EXPECT_EQ(w.queue()->model()->rowCount(), 1);
    EXPECT_FALSE(w.window->status_text().startsWith(language.refusal_start));
    EXPECT_TRUE(w.window->status_text().contains(youtube(QStringLiteral("AbCdEf12345"))));
    // A plain search is no refusal either.
    w.add(QStringLiteral("lofi hip hop radio"));
    EXPECT_EQ(w.queue()->model()->rowCount(), 2);
  }
}

TEST(FirstUse, EnglishRunShowsNoGermanInStatusLogOrDialogs) {
  // Three parallel jobs are needed: the first one added holds its slot until it is paused, and
  // with a limit of one the two failing jobs would not get a turn.
  RealWindow w(QStringLiteral("en"), 3);
  const QString paused = youtube(QStringLiteral("PaUsEd12345"));
  const QString gone = youtube(QStringLiteral("GoNeGoNe123"));
  const QString busy = youtube(QStringLiteral("BuSyBuSy123"));
  w.script(paused, [](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* c) {
    return run_until_paused(r, p, c, QStringLiteral("PaUsEd12345"));
  });
  // The return type is written out because a lambda that only throws is deduced as void, which
  // does not fit Behaviour. This permanent error must end in NEEDS_ATTENTION, while the 503 below
  // must end in RETRY_WAIT.
  w.script(gone, [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    throw DownloadError(QStringLiteral("ERROR: [youtube] GoNeGoNe123: Video unavailable"), ErrorCategory::unavailable);
  });
  w.script(busy, [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    throw DownloadError(QStringLiteral("ERROR: HTTP Error 503: Service Unavailable"), ErrorCategory::unknown);
  });

  // Nothing runs yet, so there is nothing to pause.
  EXPECT_FALSE(w.queue()->pause_button()->isEnabled());
  EXPECT_TRUE(w.queue()->start_button()->isEnabled());

  w.add(QStringLiteral("https://vimeo.com/1"));
  // Together with the link before it, five sources are entered but three rows result: the foreign
  // site is refused, and so is the second attempt to add the paused one.
  for (const QString& source : {paused, gone, busy, paused}) w.add(source);
  ASSERT_EQ(w.queue()->model()->rowCount(), 3);

  QTest::mouseClick(w.queue()->start_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return w.status_of(gone) == queue_status::NEEDS_ATTENTION && w.status_of(busy) == queue_status::RETRY_WAIT &&
               w.status_of(paused) == queue_status::RUNNING;
      },
      30000));
  // Queue state and button change at different moments: the row can already be running while the
  // report that enables the button still waits in the event loop. Clicking without this wait could
  // hit a disabled button.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.queue()->pause_button()->isEnabled(); }, 30000));
  EXPECT_FALSE(w.queue()->start_button()->isEnabled());

  // Remembered so that the count below looks only at lines written from this pause on.
  const int lines_before_pause = static_cast<int>(w.window->diagnostics_panel()->raw_lines().size());
  QTest::mouseClick(w.queue()->pause_button(), Qt::LeftButton);
  ASSERT_TRUE(w.settle());
  EXPECT_EQ(w.window->status_text(), QStringLiteral("Queue paused."));
  EXPECT_FALSE(w.queue()->pause_button()->isEnabled());
  // The pause message is said once.
  const auto& raw = w.window->diagnostics_panel()->raw_lines();
  // The raw lines keep the German wording even in an English window; the translated form is
  // checked further down in the editor's text.
  EXPECT_EQ(std::count(raw.begin() + lines_before_pause, raw.end(),
                       QStringLiteral("Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher "
                                      "gestoppt.")),
            1);
  // The paused row shows the half that is on disk, not 0 %.
  const QueueValues* paused_row = w.queue()->model()->values_at(0);
  ASSERT_TRUE(paused_row);
  EXPECT_EQ(paused_row->status_code, queue_status::PAUSED);
  EXPECT_EQ(paused_row->progress, QStringLiteral("50%"));

  // Retry the quarantined row; it fails again, and the paused one resumes.
  w.queue()->table()->selectRow(1);
  // Rows keep the order in which they were added, so row 1 is the unavailable video. Exactly one
  // selected row is what makes the later log line say "1 entry".
  ASSERT_EQ(w.window->selected_item_ids().size(), 1);
  QTest::mouseClick(w.queue()->retry_button(), Qt::LeftButton);
  // Start is not clicked again here: the retry alone must set the queue going and bring the paused
  // row back to running.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_of(paused) == queue_status::RUNNING; }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.queue()->pause_button()->isEnabled(); }, 30000));
  QTest::mouseClick(w.queue()->pause_button(), Qt::LeftButton);
  ASSERT_TRUE(w.settle());

  // The live tab's refusals.
  w.add(QStringLiteral("https://www.twitch.tv/somestreamer"));
  // No live row has been selected in this test, so these calls produce messages instead of work,
  // and those messages go through the same language check.
  w.window->live_panel()->check_all_now();
  w.window->live_panel()->remove_selected();
  w.window->live_panel()->stop_item(QStringLiteral("follow:1"));

  // A dialog: the clear-all question, cancelled.
  BoxSeen box;
  answer_next_box(QMessageBox::Cancel, box);
  // trigger() returns only after the box has been answered, so `box` is filled by the next line.
  w.queue()->clear_button()->menu()->actions().at(0)->trigger();
  EXPECT_EQ(box.buttons.size(), 2);
  EXPECT_EQ(w.queue()->model()->rowCount(), 3);

  // The editor's text is taken, not the raw lines, because it is what the user reads.
  QStringList shown = w.window->diagnostics_panel()->editor()->toPlainText().split(QLatin1Char('\n'));
  shown << w.window->status_text() << box.title << box.text << box.buttons;
  const QSet<QString> german = german_texts();
  ASSERT_FALSE(german.isEmpty());
  const QStringList found = german_in(shown, german);
  EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
  // Every line the run produced is English, not merely free of known texts.
  for (const QString& line : shown) EXPECT_FALSE(looks_german(line)) << line.toStdString();
  // Finding no German would also hold for an empty log, so these texts must really be there.
  // contains() on a list compares whole lines, not parts of them.
  for (const QString& expected :
       {QStringLiteral("Queue paused — running processes are being stopped safely in the background."),
        QStringLiteral("1 entry queued for another attempt."), QStringLiteral("Select a live channel first.")}) {
    EXPECT_TRUE(shown.contains(expected)) << expected.toStdString();
  }
}

TEST(FirstUse, ClearingEverythingDiscardsTheRemovedRowsWorkingFiles) {
  RealWindow w(QStringLiteral("de"));
  const QString kept = youtube(QStringLiteral("QuArAnTiNe1"));
  w.script(kept, [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    throw DownloadError(QStringLiteral("ERROR: [youtube] QuArAnTiNe1: Video unavailable"), ErrorCategory::unavailable);
  });
  w.add(kept);
  QTest::mouseClick(w.queue()->start_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_of(kept) == queue_status::NEEDS_ATTENTION; }, 30000));
  // The run has to be over before more rows are added, so the next two sources stay pending and no
  // job touches their files.
  ASSERT_TRUE(w.settle());
  w.add(youtube(QStringLiteral("PeNdInG1234")));
  w.add(youtube(QStringLiteral("PeNdInG5678")));

  const QDir temp(w.temp_folder());
  // The last name tests the match by id: "PeNdInG12345" starts with the removed "PeNdInG1234", so
  // comparing prefixes would delete a file that belongs to another video. The .m4a stands for a
  // working file without the .part ending.
  const QStringList files = {QStringLiteral("a [PeNdInG1234].mp3.part"), QStringLiteral("a [PeNdInG1234].f140.m4a"),
                             QStringLiteral("b [PeNdInG5678].webm.part"), QStringLiteral("q [QuArAnTiNe1].mp3.part"),
                             QStringLiteral("other [PeNdInG12345].mp3.part")};
  for (const QString& name : files) test::write_text(temp.filePath(name), QStringLiteral("part"));

  // German chosen: the question and Qt's own buttons are German.
  BoxSeen box;
  answer_next_box(QMessageBox::Yes, box);
  w.queue()->clear_button()->menu()->actions().at(0)->trigger();
  EXPECT_EQ(box.title, QStringLiteral("Warteschlange leeren"));
  EXPECT_TRUE(box.buttons.contains(QStringLiteral("Ja"))) << box.buttons.join(u',').toStdString();
  EXPECT_TRUE(box.buttons.contains(QStringLiteral("Abbrechen"))) << box.buttons.join(u',').toStdString();

  // The quarantined row leaves the queue too; only its file survives.
  EXPECT_TRUE(w.controller->queue().list_items().empty());
  // The two patterns cover all five names written above, so any file wrongly kept or wrongly
  // deleted changes the list. It is sorted by name, which fixes the order of the comparison.
  QStringList left = temp.entryList({QStringLiteral("*.part"), QStringLiteral("*.m4a")}, QDir::Files, QDir::Name);
  // Only the quarantined row's file (kept, as the question promises) and a
  // file of another id stay.
  EXPECT_EQ(left,
            (QStringList{QStringLiteral("other [PeNdInG12345].mp3.part"), QStringLiteral("q [QuArAnTiNe1].mp3.part")}));
}

// The window runs without a controller here, so log lines and sizes come from the test alone.
TEST(FirstUse, DiagnosticsButtonCyclesThreeSizesAndKeepsTheNewestLineInView) {
  DownloadMainWindow window(nullptr);
  Settings settings;
  settings.language = QStringLiteral("en");
  window.apply_preferences(settings);
  window.resize(1320, 820);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  DiagnosticsPanel* panel = window.diagnostics_panel();
  QToolButton* button = panel->mode_button();
  int line = 0;
  // The counter lives outside the lambda, so the numbering goes on across calls. Events are
  // processed at the end so that layout and scrolling are done before anything is measured.
  auto add_lines = [&](int n) {
    for (int i = 0; i < n; ++i) window.append_log(QStringLiteral("line %1").arg(++line));
    QCoreApplication::processEvents();
  };
  // Forty lines are more than the small panel can show, so the newest is visible only if the panel
  // really scrolled.
  add_lines(40);
  ASSERT_EQ(window.diagnostics_mode(), QStringLiteral("compact"));
  EXPECT_TRUE(newest_line_visible(panel));
  const int compact = panel->height();
  // Two whole lines fit the compact editor.
  EXPECT_GE(panel->editor()->viewport()->height(), 2 * panel->editor()->fontMetrics().lineSpacing());

  struct Step {
    QString tooltip_before, mode_after;
  };
  const std::vector<Step> steps = {
      {QStringLiteral("Show four diagnostic lines"), QStringLiteral("expanded")},
      {QStringLiteral("Maximise diagnostics in the window"), QStringLiteral("fullscreen")},
      {QStringLiteral("Restore the normal downloader view"), QStringLiteral("compact")},
  };
  // Holds the height of the step before: expanded must exceed compact, fullscreen must exceed
  // expanded, and the last click must return exactly to the first height.
  int previous = compact;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.mode_after.toStdString());
    EXPECT_EQ(button->toolTip(), step.tooltip_before);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(window.diagnostics_mode(), step.mode_after);
    // Each click does what its tooltip said: larger, then largest, then back.
    if (step.mode_after == QLatin1String("compact")) {
      EXPECT_EQ(panel->height(), compact);
    } else {
      EXPECT_GT(panel->height(), previous);
    }
    previous = panel->height();
    // Checked twice per step, as resizing and appending can each push the last line out of view.
    EXPECT_TRUE(newest_line_visible(panel));
    add_lines(3);
    EXPECT_TRUE(newest_line_visible(panel));
  }

  // A user who scrolled back keeps the place; back at the end, it follows again.
  QScrollBar* bar = panel->editor()->verticalScrollBar();
  bar->setValue(0);
  add_lines(2);
  EXPECT_EQ(bar->value(), 0);
  bar->setValue(bar->maximum());
  add_lines(2);
  EXPECT_TRUE(newest_line_visible(panel));
}

TEST(FirstUse, StatusBarShowsTheNewestMessageElidedWithTheFullTextAsTooltip) {
  DownloadMainWindow window(nullptr);
  window.resize(1320, 820);
  window.show();
  QCoreApplication::processEvents();
  const QString long_text = QStringLiteral("Fehler: ") + QStringLiteral("sehr lange Meldung ").repeated(40);
  // 8 characters plus 40 times 19 make 768, far more than the bar can show at this width.
  window.set_status(long_text);
  QCoreApplication::processEvents();
  ElidedLabel* label = window.status_label();
  EXPECT_TRUE(label->text().endsWith(QStringLiteral("…")));
  // The tooltip is compared in its HTML-escaped form, and without the trailing space that the
  // repeated text leaves.
  EXPECT_TRUE(label->toolTip().contains(long_text.trimmed().toHtmlEscaped()));
  // It stays clear of the version label on the right.
  QLabel* version = window.findChild<QLabel*>(QStringLiteral("versionLabel"));
  ASSERT_TRUE(version);
  // The labels may have different parents, so both points are mapped to the window before the
  // right edge of one is compared with the left edge of the other.
  EXPECT_LE(label->mapTo(&window, QPoint(label->width(), 0)).x(), version->mapTo(&window, QPoint(0, 0)).x());

  window.set_status(QStringLiteral("kurz"));
  EXPECT_EQ(label->text(), QStringLiteral("kurz"));
  EXPECT_TRUE(label->toolTip().isEmpty());
}

TEST(FirstUse, QueueFolderThatNoProgramOpensIsNamedWithItsPath) {
  test::TempDir dir;
  DownloadMainWindow window(nullptr);
  Settings settings;
  settings.language = QStringLiteral("en");
  window.apply_preferences(settings);
  QueuePanel* queue = window.queue_panel();
  QStringList asked;
  // Returning false plays a desktop without a suitable program, and the recorded paths show that
  // the click really reached the launcher. No file manager opens during the test.
  queue->set_folder_launcher([&](const QUrl& url) {
    asked << url.toLocalFile();
    return false;
  });
  QueueRow row;
  row.id = 1;
  row.source = QStringLiteral("Clip");
  row.status_code = queue_status::COMPLETED;
  row.status = QStringLiteral("Fertig");
  row.folder_path = dir.path();
  QueueRow missing = row;
  missing.id = 2;
  missing.folder_path = QString();
  window.set_queue_items({row, missing});
  window.show();
  QCoreApplication::processEvents();

  QTableView* table = queue->table();
  // The view shows the proxy model, so the index comes from there. visualRect() is in viewport
  // coordinates, and the viewport is also the widget that receives the click.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(queue->proxy()->index(0, 6)).center());
  ASSERT_EQ(asked, QStringList{dir.path()});
  // The box is looked up after the click has returned, so it must be open without blocking its
  // caller; a box run modally would leave the test stuck in the click.
  auto* box = window.findChild<QMessageBox*>(QStringLiteral("folderNoProgramBox"));
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->text().startsWith(QStringLiteral("No program could open this folder:")));
  EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(dir.path())));
  EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
  box->close();

  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(queue->proxy()->index(1, 6)).center());
  EXPECT_EQ(window.status_text(), QStringLiteral("The storage folder is not available yet."));
}

TEST(FirstUse, WindowComesBackWhereItWasAndMaximisedStaysMaximised) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("window.json"));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Half the screen, moved in by 40 and 30 pixels, fits on any usual screen, so restoring it needs
  // no correction that would spoil the exact comparison.
  const QRect normal(screen.x() + 40, screen.y() + 30, screen.width() / 2, screen.height() / 2);
  {
    // Each window lives in its own block and is gone before the next one opens, so the place can
    // pass between them only through the file.
    DownloadMainWindow window(nullptr);
    window.setMinimumSize(100, 100);   // the test screen is smaller than the design size
    window.show_at_saved_place(path);  // nothing saved yet: the default place
    EXPECT_TRUE(window.isVisible());
    window.setGeometry(normal);
    QCoreApplication::processEvents();
    window.save_place(path);
  }
  {
    DownloadMainWindow window(nullptr);
    window.setMinimumSize(100, 100);  // the test screen is smaller than the design size
    window.show_at_saved_place(path);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.geometry(), normal);
    window.showMaximized();
    QCoreApplication::processEvents();
    window.save_place(path);
  }
  // The file is read directly to show that saving a maximised window keeps two things apart: the
  // flag and the normal geometry, not the size of the full screen.
  const std::optional<WindowPlacement> saved = load_window_placement(path);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->maximized);
  EXPECT_EQ(saved->geometry, normal);  // the size to return to when unmaximised
  DownloadMainWindow window(nullptr);
  window.setMinimumSize(100, 100);
  window.show_at_saved_place(path);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.isMaximized());
}

// Screenshots of the Live tab with an open drop-down list, in German, English
// and Japanese at the design size and at full HD, for a person to look at.
TEST(FirstUseScreenshots, LiveTabWithAnOpenDropDownInThreeLanguages) {
  const QString folder = test::binary_dir() + QStringLiteral("/screenshots");
  QDir().mkpath(folder);
  for (const QString& language : {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("ja")}) {
    // Three languages at two sizes give six pictures.
    for (const QSize size : {QSize(1320, 820), QSize(1920, 1080)}) {
      SCOPED_TRACE(language.toStdString());
      DownloadMainWindow window(nullptr);
      Settings settings;
      settings.language = language;
      window.apply_preferences(settings);
      window.setMinimumSize(100, 100);
      window.resize(size);
      window.show();
      std::vector<QueueRow> rows;
      for (int i = 1; i <= 4; ++i) {
        QueueRow row;
        row.id = i;
        row.source = QStringLiteral("Track %1").arg(i);
        row.media_type = QStringLiteral("Audio");
        row.format_or_quality = QStringLiteral("MP3");
        row.status_code = i == 1 ? QStringLiteral("running") : QStringLiteral("paused");
        row.active = i == 1;
        row.progress = 0.25 * i;
        row.downloaded_bytes = 1048576LL * 10 * i;
        row.total_bytes = 1048576LL * 80;
        row.speed_bytes_per_second = 1536000.0;
        rows.push_back(row);
      }
      window.set_queue_items(rows);
      const std::vector<LiveRow> live = test::sample_live_rows();
      window.tabs()->setCurrentWidget(window.live_panel());
      window.set_live_items(live);
      window.set_status(QStringLiteral("Warteschlange wird vorbereitet …"));
      QTest::qWait(100);

      // Every live header is readable in full in this language.
      QTableWidget* table = window.live_panel()->table();
      QFont header_font = table->font();
      header_font.setWeight(QFont::DemiBold);
      // Columns 0, 2 and 3 are measured, in semi-bold and with 16 pixels to spare for the space
      // around the title.
      for (int column : {0, 2, 3}) {
        const QString title = table->horizontalHeaderItem(column)->text();
        EXPECT_GE(table->horizontalHeader()->sectionSize(column),
                  QFontMetrics(header_font).horizontalAdvance(title) + 16)
            << title.toStdString();
      }

      // The open list is a window of its own: it is painted into the shot
      // where it drops down, below its combo box.
      ContainedComboBox* combo = window.download_form()->compact_format_selector();
      combo->showPopup();
      // The list sits in a separate top-level window, which is reached through its view after the
      // popup has been opened.
      QWidget* popup = combo->view()->window();
      ASSERT_NE(popup, &window);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
      QImage image = window.grab().toImage();
      {
        // The inner block ends the painter before the image is saved. The list is drawn at the
        // lower left corner of the combo box, converted to window coordinates, because grabbing
        // the window does not include other top-level windows.
        QPainter painter(&image);
        painter.drawPixmap(combo->mapTo(&window, QPoint(0, combo->height())), popup->grab());
      }
      combo->hidePopup();
      // For German at the smaller size this gives "first_use_live_de_1320x820.png".
      const QString name =
          QStringLiteral("first_use_live_%1_%2x%3.png").arg(language).arg(size.width()).arg(size.height());
      ASSERT_TRUE(image.save(folder + QLatin1Char('/') + name));
      // Also shows that the contents did not force the window to grow beyond the requested size.
      EXPECT_EQ(image.size(), size);
      // No light frame around the dark list.
      const QImage list = popup->grab().toImage();
      // The four corner pixels stand for the frame; the last column and row are width and height
      // minus one. Lightness runs from 0 to 255, so a value under 80 is clearly dark.
      for (const QPoint corner : {QPoint(0, 0), QPoint(list.width() - 1, 0), QPoint(0, list.height() - 1),
                                  QPoint(list.width() - 1, list.height() - 1)}) {
        EXPECT_LT(list.pixelColor(corner).lightness(), 80) << corner.x() << "," << corner.y();
      }
    }
  }
}

}  // namespace
}  // namespace velmora
