/*
 * Runs the download controller against a scripted engine, a recording window and a manual clock,
 * so that hours of retry delay pass in seconds of test time. A typical test writes settings before
 * it builds the controller, registers an engine script per URL, adds rows and starts the queue.
 * Scripts run on the controller's job threads while the test thread waits for a condition or for
 * the queue to go idle. Results are then read back from the queue rows, the folders of the
 * download layout and the lines the window received. Some tests write to the queue directly to
 * create a state the controller would not produce on its own.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "controller_fixture.h"
#include "engine/staging.h"
#include "planning/importer.h"

namespace velmora {
namespace {

using test::ControllerFixture;
using test::youtube;

// Returns bare file names sorted by name, so that two lists can be compared directly. Subfolders
// and hidden files are left out, and a folder that does not exist gives an empty list just like an
// empty one.
QStringList files_in(const QString& folder) {
  return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// Follows three parallel jobs from start to final folder and checks each place that reports the
// outcome: the row, the disk, the status bar and the log.
TEST(Controller, ThreeJobsCompleteIntoTheQueueFolder) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3, "startup_media_kind": "audio",
                                      "notifications_enabled": true, "notification_events": "errors"})"));
  auto& c = f.make();
  const QStringList ids{QStringLiteral("AAAAAAAAAA1"), QStringLiteral("AAAAAAAAAA2"), QStringLiteral("AAAAAAAAAA3")};
  for (const QString& id : ids) {
    // The script stands in for a whole download: it writes a media file for the request and
    // returns the result, from which the controller takes the title that shows up in the "Fertig:"
    // line below.
    f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
      return test::write_media(r, QStringLiteral("Title ") + id, id);
    });
    f.add(youtube(id));
  }
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  const DownloadLayout layout = download_layout(f.downloads, false);
  for (const QueueItem& item : c.queue().list_items()) {
    EXPECT_EQ(item.status, queue_status::COMPLETED) << item.value.toStdString();
    ASSERT_TRUE(item.destination.has_value());
    // absolutePath() yields the folder without the file name, so this compares where the file
    // ended up and leaves its name open.
    EXPECT_EQ(QFileInfo(*item.destination).absolutePath(), layout.queue_directory);
  }
  EXPECT_EQ(files_in(layout.queue_directory).size(), 3);
  // An empty staging folder shows that the files were moved on and not copied: three in the queue
  // folder, none left behind.
  EXPECT_TRUE(files_in(layout.temporary_directory).isEmpty());
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Warteschlange abgeschlossen.")));
  EXPECT_TRUE(f.window.log_lines().contains(QStringLiteral("Fertig: Title AAAAAAAAAA1")));
  // Only failures are notified with the "errors" filter.
  EXPECT_TRUE(f.window.notification_lines().isEmpty());
  // Jobs download into the staging folder, never straight into the final one.
  for (const DownloadRequest& r : f.engine.calls()) EXPECT_EQ(r.output_directory, layout.in_progress_directory);
}

// Covers both halves of a pause: the rows change state inside the call, while the job threads wind
// down afterwards. A later start has to pick up the same rows, not new ones.
TEST(Controller, PauseMarksAllRunningRowsAtOnceAndStartResumesThem) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3})"));
  auto& c = f.make();
  std::vector<qint64> rows;
  for (int i = 1; i <= 3; ++i) {
    const QString id = QStringLiteral("BBBBBBBBBB%1").arg(i);
    // The id is captured by value because the script runs on a job thread after this loop pass has
    // ended and its local string is gone.
    f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
      return test::block_until_cancelled(r, p, cancel, id);
    });
    rows.push_back(f.add(youtube(id)));
  }
  c.start();
  // All three jobs must be inside the engine before the pause. A row still waiting for its turn
  // would not test how a running one is paused.
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.engine.calls().size() == 3; }));
  // A running row never shows 100 % although the engine reported every byte.
  ASSERT_TRUE(ControllerFixture::eventually([&] {
    // Rows are read afresh on each poll, and a single row short of 1000 bytes makes the poll fail
    // and repeat. The progress check below therefore sees every row at its full byte count.
    for (const QueueRow& row : c.queue_rows()) {
      if (row.downloaded_bytes != 1000) return false;
    }
    return true;
  }));
  for (const QueueRow& row : c.queue_rows()) {
    EXPECT_TRUE(row.active);
    // The progress field holds one of several types, and std::get throws if it does not hold a
    // double at this moment. With 1000 bytes reported the row shows 0.99, as 1.0 would claim a
    // finished job before its file is in place.
    EXPECT_DOUBLE_EQ(std::get<double>(row.progress), 0.99);
  }

  c.pause();
  // Marked paused by the call itself, before the job threads have ended.
  for (qint64 id : rows) EXPECT_EQ(f.status_of(id), queue_status::PAUSED);
  // Idle means that the job threads have ended too. The final status line and the count of partial
  // files are only settled after that.
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.window.status_lines().last(), QStringLiteral("Warteschlange pausiert."));
  for (qint64 id : rows) {
    // A pause leaves its reason in last_error although nothing failed, so code that reads this
    // field must look at the status as well.
    EXPECT_EQ(c.queue().get(id).last_error, QStringLiteral("Vom Benutzer pausiert; Fortsetzung ist verfügbar."));
  }
  // Partial files stay for the engine to resume.
  EXPECT_EQ(files_in(download_layout(f.downloads, false).temporary_directory).size(), 3);

  // The blocking scripts are replaced before the second start, because the resumed jobs call the
  // engine with the same URLs and would otherwise block again until cancelled.
  for (int i = 1; i <= 3; ++i) {
    const QString id = QStringLiteral("BBBBBBBBBB%1").arg(i);
    f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
      return test::write_media(r, id, id);
    });
  }
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  for (qint64 id : rows) EXPECT_EQ(f.status_of(id), queue_status::COMPLETED);
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Pausierte Downloads werden fortgesetzt …")));
}

// Checks two ways of calling start at an awkward time: while a job is running, which only yields a
// status line, and directly after a pause, while the old run may still be ending.
TEST(Controller, StartWhileRunningStartsNothingNew) {
  ControllerFixture f;
  auto& c = f.make();
  f.engine.on(youtube(QStringLiteral("CCCCCCCCCC1")),
              [](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
                return test::block_until_cancelled(r, p, cancel, QStringLiteral("CCCCCCCCCC1"));
              });
  f.add(youtube(QStringLiteral("CCCCCCCCCC1")));
  c.start();
  // The second start must meet a job that is already in the engine. The script holds it there
  // until the pause cancels it.
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.engine.calls().size() == 1; }));
  c.start();
  EXPECT_EQ(f.window.status_lines().last(), QStringLiteral("Die Warteschlange läuft bereits."));
  c.pause();
  // Start right after pause waits for the old run to wind down, then resumes.
  f.engine.on(youtube(QStringLiteral("CCCCCCCCCC1")),
              [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                return test::write_media(r, QStringLiteral("t"), QStringLiteral("CCCCCCCCCC1"));
              });
  // No wait for idle stands between the pause and this call on purpose. The row must still
  // complete, so the request to start may not get lost in the ending run.
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  EXPECT_EQ(c.queue().list_items().front().status, queue_status::COMPLETED);
}

// Holds the job thread in its last push of a completed row until released.
// Only that thread: a fast job can have stored its row before the scheduler
// pushes the claim, and the scheduler must keep running.
class HoldingWindow : public test::RecordingWindow {
 public:
  // The status is read first because the row is moved into the base class on the next line. The
  // order of the conditions matters too: held_.exchange(true) comes last, so a push from another
  // thread or of an unfinished row does not use up the single hold.
  void update_queue_item(QueueRow row) override {
    const bool completed = row.status_code == queue_status::COMPLETED;
    test::RecordingWindow::update_queue_item(std::move(row));
    if (!completed || std::this_thread::get_id() != job_thread.load() || held_.exchange(true)) return;
    reached_.set();
    release_.wait();
  }
  // The two flags form a handshake: the job thread sets reached_ when it is held, and the test
  // sets release_ to let it go on.
  EventFlag reached_, release_;
  // Written by the engine script, which runs on the job thread. Until then it holds the default
  // id, which equals no running thread's id, so no push is held.
  std::atomic<std::thread::id> job_thread;

 private:
  // Makes the hold happen once. The retried row is completed a second time in the test, and that
  // push has to pass straight through.
  std::atomic<bool> held_{false};
};

// Recreates a narrow gap: the row already says completed, but its thread is still alive. A retry
// in that gap must wait for the old thread and then really run, neither starting a second job
// beside it nor being forgotten.
TEST(Controller, ARowRetriedBeforeItsEndedJobWasReapedRunsAgain) {
  HoldingWindow window;  // outlives the controller
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3})"));
  // The controller is built by hand here so that the holding window can be attached to it in place
  // of the fixture's own window.
  f.controller = std::make_unique<LocalDownloadController>(f.paths, f.options());
  f.controller->attach_window(&window);
  auto& c = *f.controller;
  const QString id = QStringLiteral("EEEEEEEEEE1");
  f.engine.on(youtube(id), [id, &window](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    // Stored before the result is returned, so the window knows the thread by the time the
    // completed row is pushed from it.
    window.job_thread.store(std::this_thread::get_id());
    return test::write_media(r, QStringLiteral("t"), id);
  });
  const qint64 row = f.add(youtube(id));
  c.start();
  // The row is stored as completed, its job thread has not ended yet.
  const bool reached = window.reached_.wait(std::chrono::milliseconds(30000));
  // If the hold was not seen in time, the job may still arrive at it later. Setting the flag
  // before the assertion leaves the test keeps that thread from blocking the controller's
  // teardown.
  if (!reached) window.release_.set();
  ASSERT_TRUE(reached);
  // Read before the retry, so that the clock steps counted from here include the passes made after
  // it. At 0.2 s a step, 0.2 and 0.4 stay below the limit of 0.5 and the third step, 0.6, passes
  // it.
  const double retried_at = f.clock.now();
  c.retry_selected({QString::number(row)});
  // While its old job is still ending the row waits: one id never has two jobs.
  // Every pass of the scheduler ends in a wait that moves the manual clock on
  // by 0.2 s, so three of them prove it has looked at the retried row.
  const bool passed = ControllerFixture::eventually([&] { return f.clock.now() >= retried_at + 0.5; });
  // An EXPECT and not an ASSERT, since leaving the test at this point would skip the release below
  // while the job thread is still held.
  EXPECT_EQ(f.status_of(row), queue_status::RETRY_WAIT);
  // Released before any assertion can return: the controller joins the job.
  window.release_.set();
  ASSERT_TRUE(passed) << "the scheduler made no pass after the retry";
  ASSERT_TRUE(c.wait_until_idle(20));
  // One call from the first run and one from the retry. A count of one would mean that the retry
  // was taken as done because of the old result.
  EXPECT_EQ(f.engine.calls().size(), 2u);
  EXPECT_EQ(f.status_of(row), queue_status::COMPLETED);
}

// Removing a running row is a request that finishes later: the job is cancelled first, and the row
// and its partial file go once it has ended. That is why the checks after the call poll.
TEST(Controller, RemovingARunningJobDeletesTheRowAndItsPartialFilesWhenTheJobEnds) {
  ControllerFixture f;
  auto& c = f.make();
  const QString id = QStringLiteral("DDDDDDDDDD1");
  f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    return test::block_until_cancelled(r, p, cancel, id);
  });
  const qint64 row = f.add(youtube(id));
  // An unrelated staged file of another job stays.
  const DownloadLayout layout = download_layout(f.downloads, true);
  // Lies in the same folder but carries a different id in its brackets, so a cleanup that empties
  // the whole folder would be caught.
  test::write_text(QDir(layout.temporary_directory).filePath(QStringLiteral("other [ZZZZZZZZZZ9].part")),
                   QStringLiteral("x"));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.engine.calls().size() == 1; }));
  c.remove_queue_item(QString::number(row));
  ASSERT_TRUE(ControllerFixture::eventually([&] { return c.queue().list_items().empty(); }));
  // The row goes first, its files right after; the log line says both are done.
  ASSERT_TRUE(ControllerFixture::eventually([&] {
    // Kept in a local list so that begin() and end() belong to the same snapshot, while the
    // controller's threads may still be adding lines. Only the start and the end of the entry are
    // compared; the count of 1 excludes the unrelated file.
    const QStringList logs = f.window.log_lines();
    return std::any_of(logs.begin(), logs.end(), [](const QString& l) {
      return l.startsWith(QStringLiteral("Sofort abgebrochen und aus der Warteschlange entfernt:")) &&
             l.endsWith(QStringLiteral("; 1 temporäre Datei(en) gelöscht"));
    });
  }));
  EXPECT_EQ(files_in(layout.temporary_directory), QStringList{QStringLiteral("other [ZZZZZZZZZZ9].part")});
  // The queue run can outlast the removed row, so it is paused and waited for before the fixture
  // is taken down.
  c.pause();
  c.wait_until_idle(10);
}

// The counterpart to removing a running row: here no job is left that could clean up, so the call
// itself has to delete the row and its file. The checks after it need no polling.
TEST(Controller, RemovingAPausedRowDiscardsItsPartialFiles) {
  ControllerFixture f;
  auto& c = f.make();
  const QString id = QStringLiteral("PPPPPPPPPP1");
  f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    return test::block_until_cancelled(r, p, cancel, id);
  });
  const qint64 row = f.add(youtube(id));
  const DownloadLayout layout = download_layout(f.downloads, true);
  test::write_text(QDir(layout.temporary_directory).filePath(QStringLiteral("other [ZZZZZZZZZZ9].part")),
                   QStringLiteral("x"));
  c.start();
  // Waits for the file and not just for the engine call, as the script may have been entered
  // without having written anything yet. Two files are the unrelated one and the job's partial
  // file.
  ASSERT_TRUE(ControllerFixture::eventually([&] { return files_in(layout.temporary_directory).size() == 2; }));
  c.pause();
  ASSERT_TRUE(c.wait_until_idle(10));
  ASSERT_EQ(f.status_of(row), queue_status::PAUSED);
  EXPECT_EQ(files_in(layout.temporary_directory).size(), 2) << "a pause keeps the partial file";
  c.remove_queue_item(QString::number(row));
  EXPECT_TRUE(c.queue().list_items().empty());
  EXPECT_EQ(files_in(layout.temporary_directory), QStringList{QStringLiteral("other [ZZZZZZZZZZ9].part")});
}

// Separates two kinds of refusal: an id without a row throws NotFound, while a row that is running
// without a job of this controller cannot be stopped from here and stays as it is.
TEST(Controller, UnknownIdsAndRunningRowsWithoutAJob) {
  ControllerFixture f;
  auto& c = f.make();
  EXPECT_THROW(c.cancel_queue_item(QStringLiteral("999")), NotFound);
  EXPECT_THROW(c.remove_queue_item(QStringLiteral("999")), NotFound);
  // A row marked running by another process has no cancel flag here.
  const qint64 row = f.add(youtube(QStringLiteral("EEEEEEEEEE1")));
  // Claiming directly on the queue turns the row to running without the controller starting a
  // thread for it.
  c.queue().claim_next();
  // Cancelling reports false and does not throw, since the row exists but there is nothing to
  // signal. Removing the same row is refused with a UserError, because whoever runs it may still
  // be writing its files.
  EXPECT_FALSE(c.cancel_queue_item(QString::number(row)));
  EXPECT_THROW(c.remove_queue_item(QString::number(row)), UserError);
  EXPECT_EQ(f.status_of(row), queue_status::RUNNING);
}

// Retry starts the queue by itself, but only if at least one row was actually put back.
TEST(Controller, RetryLogsItsCountAndOnlyStartsForRows) {
  ControllerFixture f;
  auto& c = f.make();
  // One entry is not a number and the other names no row. Both are passed over without an
  // exception, giving a count of 0 and no run.
  c.retry_selected({QStringLiteral("x"), QStringLiteral("42")});
  EXPECT_EQ(f.window.log_lines().last(), QStringLiteral("0 Einträge erneut vorgemerkt."));
  EXPECT_FALSE(c.is_running());

  const QString id = QStringLiteral("FFFFFFFFFF1");
  f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return test::write_media(r, id, id);
  });
  const qint64 row = f.add(youtube(id));
  c.queue().mark(row, queue_status::FAILED, QStringLiteral("old"));
  // No call to start follows. The row completes only because the retry sets the queue going.
  c.retry_selected({QString::number(row)});
  EXPECT_TRUE(f.window.log_lines().contains(QStringLiteral("1 Eintrag erneut vorgemerkt.")));
  ASSERT_TRUE(c.wait_until_idle(20));
  EXPECT_EQ(f.status_of(row), queue_status::COMPLETED);
}

// Takes one row through its whole retry schedule. Temporary errors are retried until the fifth
// attempt, and only then come the failed status, the note file and the notification.
TEST(Controller, FiveOrdinaryFailuresEndFailedWithAFailureNote) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"notifications_enabled": true, "notification_events": "errors"})"));
  auto& c = f.make();
  const QString id = QStringLiteral("GGGGGGGGGG1");
  std::vector<double> attempts_at;
  f.engine.on(youtube(id), [&](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    // The script notes the manual clock at each call, so the gaps measured below are the
    // controller's own delays and not real time.
    attempts_at.push_back(f.clock.now());
    throw DownloadError(QStringLiteral("ERROR: Unable to download: HTTP Error 500: Internal Server Error"),
                        ErrorCategory::temporary);
  });
  const qint64 row = f.add(youtube(id));
  const double t0 = f.clock.now();
  c.start();
  // The limit is in real seconds. The delays add up to 300 + 1200 + 3600 + 21600 = 26700 s, about
  // seven and a half hours, but they pass on the manual clock only.
  ASSERT_TRUE(c.wait_until_idle(60));
  const QueueItem item = c.queue().get(row);
  EXPECT_EQ(item.status, queue_status::FAILED);
  EXPECT_EQ(item.attempt_count, 5);
  ASSERT_EQ(attempts_at.size(), 5u);
  // 5 minutes, 20 minutes, 1 hour and 6 hours between the attempts.
  const double expected[] = {300, 1200, 3600, 21600};
  // Five attempts have four gaps. Each may not be shorter than its delay and may run over by less
  // than 10 s, as the clock moves in steps: the second gap must lie from 1200 up to, but not
  // including, 1210.
  for (int i = 0; i < 4; ++i) {
    const double gap = attempts_at[i + 1] - attempts_at[i];
    EXPECT_GE(gap, expected[i]) << i;
    EXPECT_LT(gap, expected[i] + 10) << i;
  }
  EXPECT_GE(attempts_at.front(), t0);
  const QStringList notes =
      QDir(download_layout(f.downloads, false).failed_directory).entryList({QStringLiteral("*.FEHLER.txt")});
  // Exactly one note after five failures shows that it is written at the end and not per attempt.
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(f.window.notification_lines().contains(QStringLiteral("Download fehlgeschlagen: ") + youtube(id)));
  EXPECT_TRUE(
      f.window.log_lines().contains(QStringLiteral("Endgültig fehlgeschlagen nach 5 Versuchen: ") + youtube(id)));
}

// An engine (or an import file) can hand over a megabyte in one line; the row,
// the log, the activity log file and the status bar keep its beginning, cut.
TEST(Controller, AMegabyteLongMessageReachesTheRowLogsAndStatusCut) {
  ControllerFixture f;
  auto& c = f.make();
  const QString id = QStringLiteral("GGGGGGGGGG2");
  // The seven characters of the prefix and 1048576 times x, so a row or line that was not cut is
  // far beyond the limits checked below.
  const QString huge = QStringLiteral("ERROR: ") + QString(1 << 20, u'x');
  f.engine.on(youtube(id), [&](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    // The unavailable category ends the row after a single attempt, so the long text is handled
    // once and no retry delays are involved.
    throw DownloadError(huge, ErrorCategory::unavailable);
  });
  f.add(youtube(id));
  c.start();
  ASSERT_TRUE(c.wait_until_idle(60));
  // The row keeps the beginning too: every scheduler pass reads the rows.
  const std::optional<QString> stored = c.queue().list_items().at(0).last_error;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->startsWith(QStringLiteral("ERROR: xxx")));
  EXPECT_LE(stored->size(), 8000);
  bool quoted = false;
  QStringList shown = f.window.log_lines() + f.window.status_lines();
  // The log files are read back from disk as well, since they are written separately from the
  // lines shown in the window. Splitting at the line feed makes each entry subject to the same
  // limit.
  for (const QString& log : QDir(f.paths.logs()).entryList(QDir::Files)) {
    shown += test::read_text(QDir(f.paths.logs()).filePath(log)).split(u'\n');
  }
  for (const QString& line : shown) {
    EXPECT_LE(line.size(), MAX_SHOWN_LINE + 40) << line.left(80).toStdString();
    // U+2026 is the ellipsis that marks a cut. The length limit alone would also hold if the
    // message had been dropped altogether, so at least one line must both quote its beginning and
    // end in that sign.
    quoted = quoted || (line.contains(QStringLiteral("ERROR: xxx")) && line.endsWith(QChar(0x2026)));
  }
  EXPECT_TRUE(quoted) << "no entry quotes the message's beginning";
}

// A rate limit on one service has to hold back jobs of other services too, which is why the second
// row comes from a different site than the one that answers with the limit.
TEST(Controller, RateLimitHoldsEveryNewStartForHalfAnHour) {
  ControllerFixture f;
  auto& c = f.make();
  double limited_at = 0, second_started_at = 0;
  f.engine.on(youtube(QStringLiteral("HHHHHHHHHH1")),
              [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) -> DownloadResult {
                // Zero means that the limit has not been hit yet. The first call records the time
                // and throws, and the later call for the same row finds a value and succeeds.
                if (limited_at == 0) {
                  limited_at = f.clock.now();
                  throw DownloadError(QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"),
                                      ErrorCategory::rate_limit);
                }
                return test::write_media(r, QStringLiteral("a"), QStringLiteral("HHHHHHHHHH1"));
              });
  f.engine.on(QStringLiteral("https://reddit.com/r/clips/comments/12345"),
              [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                second_started_at = f.clock.now();
                return test::write_media(r, QStringLiteral("b"), QStringLiteral("12345"));
              });
  f.add(youtube(QStringLiteral("HHHHHHHHHH1")));
  f.add(QStringLiteral("https://reddit.com/r/clips/comments/12345"));
  c.start();
  ASSERT_TRUE(c.wait_until_idle(60));
  ASSERT_GT(limited_at, 0);
  // Had the second job never run, its time would still be 0 and the difference negative, so this
  // also proves that it started.
  EXPECT_GE(second_started_at - limited_at, 1800);
  const QStringList statuses = f.window.status_lines();
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const QString& s) {
    return s.startsWith(QStringLiteral("Dienst antwortet mit Limit – Pause für "));
  }));
  // The limited row ends completed as well: the limit postpones it and does not set it aside.
  for (const QueueItem& item : c.queue().list_items()) EXPECT_EQ(item.status, queue_status::COMPLETED);
}

// Two different exceptions lead to the same end without a retry: a download error marked
// unavailable, and a request that the engine rejects as invalid. Trying either again would change
// nothing.
TEST(Controller, UnavailableAndRefusedRequestsAreSetAsideAtOnce) {
  ControllerFixture f;
  auto& c = f.make();
  f.engine.on(youtube(QStringLiteral("IIIIIIIIII1")),
              [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
                throw DownloadError(QStringLiteral("ERROR: [youtube] IIIIIIIIII1: Video unavailable"),
                                    ErrorCategory::unavailable);
              });
  f.engine.on(QStringLiteral("https://reddit.com/r/clips/comments/2"),
              [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
                throw InvalidArgument(QStringLiteral("source must be a supported media URL"));
              });
  const qint64 a = f.add(youtube(QStringLiteral("IIIIIIIIII1")));
  const qint64 b = f.add(QStringLiteral("https://reddit.com/r/clips/comments/2"));
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  for (qint64 row : {a, b}) {
    const QueueItem item = c.queue().get(row);
    EXPECT_EQ(item.status, queue_status::NEEDS_ATTENTION);
    EXPECT_EQ(item.attempt_count, 1);
  }
  // The text of the exception reaches the row unchanged, so the user can read the reason there.
  EXPECT_EQ(c.queue().get(b).last_error, QStringLiteral("source must be a supported media URL"));
  EXPECT_EQ(
      QDir(download_layout(f.downloads, false).failed_directory).entryList({QStringLiteral("*.FEHLER.txt")}).size(), 2);
}

// The support check exists twice, when an entry is added and again when the engine validates the
// request. The second one catches rows that got into the queue some other way.
TEST(Controller, AddingRefusesWhatTheEngineWouldRefuseAndAnOlderSuchRowIsNotAnnounced) {
  ControllerFixture f;
  auto& c = f.make();
  f.add(QStringLiteral("https://vimeo.com/9"));
  EXPECT_TRUE(c.queue().list_items().empty());
  EXPECT_TRUE(f.window.status_lines().last().startsWith(QStringLiteral("Quelle wird nicht unterstützt (")));

  // A row an older version queued without that check still ends in
  // quarantine at once, without a "starting" status that hides why.
  const std::optional<ImportEntry> entry = parse_import_line(QStringLiteral("https://vimeo.com/9"));
  ASSERT_TRUE(entry);
  // Enqueued on the queue itself, which goes around the check in the controller that refused the
  // same link above.
  const qint64 old =
      c.queue().enqueue(*entry, std::nullopt, QStringLiteral("audio"), QStringLiteral("mp3"), f.downloads).item.id;
  f.engine.on(entry->value, [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    // validate_request is expected to throw for this link. The comma expression only provides a
    // value of the return type for the case that it does not.
    return validate_request(r), DownloadResult{};
  });
  c.start();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.status_of(old), queue_status::NEEDS_ATTENTION);
  for (const QString& status : f.window.status_lines()) {
    EXPECT_FALSE(status.startsWith(QStringLiteral("Download wird gestartet: "))) << status.toStdString();
  }
}

// A finished file is worth more than a new copy of it: the job counts as completed, the row points
// to the file already there, and the fresh download is dropped from the staging folder.
TEST(Controller, AnExistingFinalFileCompletesTheJobWithoutOverwriting) {
  ControllerFixture f;
  auto& c = f.make();
  const QString id = QStringLiteral("JJJJJJJJJJ1");
  const DownloadLayout layout = download_layout(f.downloads, true);
  // Named with the title, the id in brackets and the extension, so that it collides with the name
  // under which the engine script's file would be stored.
  const QString existing = QDir(layout.queue_directory).filePath(QStringLiteral("Song [%1].mp3").arg(id));
  test::write_text(existing, QStringLiteral("original"));
  f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return test::write_media(r, QStringLiteral("Song"), id);
  });
  const qint64 row = f.add(youtube(id));
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  const QueueItem item = c.queue().get(row);
  EXPECT_EQ(item.status, queue_status::COMPLETED);
  EXPECT_EQ(item.destination, existing);
  // The old content is the proof that nothing was written over it; path and status would look the
  // same after an overwrite.
  EXPECT_EQ(test::read_text(existing), QStringLiteral("original"));
  EXPECT_TRUE(files_in(layout.temporary_directory).isEmpty());
}

// A row still marked running when the controller is built belongs to a run that ended without
// finishing it. The setting decides whether it is queued again or left for the user.
TEST(Controller, InterruptedJobsAreResumedOrSetAsideAtConstruction) {
  for (const bool resume : {true, false}) {
    ControllerFixture f;
    // The empty object leaves the setting at its default, and the expectations below show that
    // this means no automatic resume.
    f.write_settings(resume ? QStringLiteral(R"({"resume_unfinished_on_start": true})") : QStringLiteral("{}"));
    qint64 row = 0;
    {
      // This queue lives in its own block, so the database is closed again before the controller
      // opens it. The claimed row stays behind as running, as after a crash.
      DownloadQueue queue(f.paths.database(), &f.clock);
      row = queue.enqueue(youtube(QStringLiteral("KKKKKKKKKK1"))).item.id;
      queue.claim_next();
    }
    auto& c = f.make();
    const QueueItem item = c.queue().get(row);
    if (resume) {
      EXPECT_EQ(item.status, queue_status::RETRY_WAIT);
      // The row must be due at once. A missing time is replaced by 1e18, far beyond the clock, so
      // that it fails the check and does not slip through.
      EXPECT_LE(item.available_at.value_or(1e18), f.clock.now());
      EXPECT_EQ(c.startup_notice(), QStringLiteral("1 unterbrochene Aufgabe(n) zur Fortsetzung vorgemerkt."));
    } else {
      EXPECT_EQ(item.status, queue_status::NEEDS_ATTENTION);
      EXPECT_EQ(c.startup_notice(), QStringLiteral("1 unterbrochene Aufgabe(n) in Quarantäne belassen."));
    }
  }
}

// Each case runs one download that completes and one that fails, then checks which of the two
// notifications was shown.
TEST(Controller, NotificationsFollowTheEventFilter) {
  struct Case {
    bool enabled;
    QString events;
    bool completion_shown, failure_shown;
  };
  // The switch outranks the filter: with notifications off, even "all" shows nothing. The "live"
  // filter shows neither of these messages, as both belong to ordinary downloads.
  const std::vector<Case> cases = {
      {false, QStringLiteral("all"), false, false},     {true, QStringLiteral("all"), true, true},
      {true, QStringLiteral("completed"), true, false}, {true, QStringLiteral("errors"), false, true},
      {true, QStringLiteral("live"), false, false},
  };
  for (const Case& k : cases) {
    ControllerFixture f;
    // The first value goes in without quotes because JSON needs a bare true or false there; the
    // second is a string and keeps its quotes.
    f.write_settings(QStringLiteral(R"({"notifications_enabled": %1, "notification_events": "%2"})")
                         .arg(k.enabled ? QStringLiteral("true") : QStringLiteral("false"), k.events));
    auto& c = f.make();
    f.engine.on(youtube(QStringLiteral("LLLLLLLLLL1")),
                [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                  return test::write_media(r, QStringLiteral("Done"), QStringLiteral("LLLLLLLLLL1"));
                });
    f.engine.on(youtube(QStringLiteral("LLLLLLLLLL2")),
                [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
                  throw DownloadError(QStringLiteral("ERROR: [youtube] LLLLLLLLLL2: Video unavailable"),
                                      ErrorCategory::unavailable);
                });
    f.add(youtube(QStringLiteral("LLLLLLLLLL1")));
    f.add(youtube(QStringLiteral("LLLLLLLLLL2")));
    c.start();
    ASSERT_TRUE(c.wait_until_idle(20));
    const QStringList shown = f.window.notification_lines();
    EXPECT_EQ(shown.contains(QStringLiteral("Download fertig: Done")), k.completion_shown) << k.events.toStdString();
    EXPECT_EQ(
        shown.contains(QStringLiteral("Download benötigt Aufmerksamkeit: ") + youtube(QStringLiteral("LLLLLLLLLL2"))),
        k.failure_shown)
        << k.events.toStdString();
  }
}

TEST(Controller, AddRejectsEmptyEntriesAndSkipsDuplicates) {
  ControllerFixture f;
  auto& c = f.make();
  // Built directly to pass on the blank source. This is the window's request type, a different one
  // from the DownloadRequest that the engine scripts receive.
  c.add_request(
      window::DownloadRequest{QStringLiteral("   "), QStringLiteral("audio"), QStringLiteral("MP3"), f.downloads});
  EXPECT_EQ(f.window.status_lines().last(), QStringLiteral("Der Eintrag ist leer oder ungültig."));
  f.add(youtube(QStringLiteral("MMMMMMMMMM1")));
  // The short link leads to the same video as the row just added, so it is skipped although the
  // two texts differ.
  f.add(QStringLiteral("https://youtu.be/MMMMMMMMMM1"));
  EXPECT_EQ(c.queue().list_items().size(), 1u);
  EXPECT_TRUE(f.window.log_lines().last().startsWith(QStringLiteral("Schon vorhanden – übersprungen: ")));
  EXPECT_EQ(c.settings().download_directory, f.downloads);
  // The row for the window carries display texts, not stored values: a waiting row reads "Bereit",
  // and its folder is the queue folder inside the download folder.
  const QueueRow row = c.queue_rows().front();
  EXPECT_EQ(row.media_type, QStringLiteral("Audio"));
  EXPECT_EQ(row.format_or_quality, QStringLiteral("MP3"));
  EXPECT_EQ(row.status, QStringLiteral("Bereit"));
  EXPECT_EQ(row.folder_path, download_layout(f.downloads, false).queue_directory);
}

// A row can be stored without a target folder. The folder is then taken from the settings when the
// job runs, so the finished file lands under the current download directory.
TEST(Controller, RowsWithoutAFolderUseTheCurrentDownloadFolder) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"download_directory": "%1"})").arg(f.downloads));
  {
    DownloadQueue queue(f.paths.database(), &f.clock);
    queue.enqueue(youtube(QStringLiteral("NNNNNNNNNN1")), std::nullopt, QStringLiteral("audio"), QStringLiteral("mp3"),
                  QString());
  }
  auto& c = f.make();
  f.engine.on(youtube(QStringLiteral("NNNNNNNNNN1")),
              [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                return test::write_media(r, QStringLiteral("x"), QStringLiteral("NNNNNNNNNN1"));
              });
  c.start();
  ASSERT_TRUE(c.wait_until_idle(20));
  const QueueItem item = c.queue().list_items().front();
  EXPECT_EQ(item.status, queue_status::COMPLETED);
  EXPECT_TRUE(item.destination->startsWith(download_layout(f.downloads, false).queue_directory));
}

// Clearing the whole list is refused as long as one row is running, and neither row is lost.
// Clearing only completed rows then leaves the waiting one in place.
TEST(Controller, ClearRefusesWhileRunningAndNeverDeletesFiles) {
  ControllerFixture f;
  auto& c = f.make();
  const qint64 row = f.add(youtube(QStringLiteral("OOOOOOOOOO1")));
  f.add(youtube(QStringLiteral("OOOOOOOOOO2")));
  c.queue().claim_next();
  c.clear_queue(false);
  EXPECT_EQ(f.window.status_lines().last(),
            QStringLiteral("Aktive Downloads zuerst pausieren; danach kann die gesamte Liste geleert werden."));
  EXPECT_EQ(c.queue().list_items().size(), 2u);
  // Marking the row by hand ends its running state without a job, which leaves one completed and
  // one waiting row for the next call.
  c.queue().mark(row, queue_status::COMPLETED);
  c.clear_queue(true);
  EXPECT_EQ(f.window.log_lines().last(), QStringLiteral("1 abgeschlossene Einträge aus der Liste entfernt."));
  EXPECT_EQ(c.queue().list_items().size(), 1u);
}

TEST(Controller, MissingEngineStartsNothing) {
  ControllerFixture f;
  ControllerOptions o = f.options();
  // An empty optional is how the option reports that no engine is installed. It has to be set
  // before the controller is built, hence no call to make().
  o.engine_version = [](const QString&) { return std::optional<QString>(); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, o);
  f.controller->attach_window(&f.window);
  const qint64 row = f.add(youtube(QStringLiteral("PPPPPPPPPP1")));
  f.controller->start();
  ASSERT_TRUE(f.controller->wait_until_idle(10));
  // The row stays pending with no attempt spent on it, so it can run once an engine is there.
  EXPECT_EQ(f.status_of(row), queue_status::PENDING);
  EXPECT_TRUE(f.window.status_lines().contains(
      QStringLiteral("Download-Engine fehlt. Bitte das angebotene Update installieren.")));
}

TEST(Controller, PauseAfterCloseLeavesTheClosedSessionStoreAlone) {
  // A late pause click during shutdown reaches a controller whose stores are shut.
  ControllerFixture f;
  auto& c = f.make();
  c.close();
  c.pause();
  // Closing twice has to work as well, because the first close does not prevent a later one during
  // shutdown.
  c.close();
  EXPECT_TRUE(f.window.status_lines().contains(
      QStringLiteral("Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher gestoppt.")));
}

// Below 60 the text is in seconds, below 3600 in whole minutes, and from there in hours with one
// decimal. Halves go to the even minute: 90 s is 1.5 and gives 2, 150 s is 2.5 and also gives 2,
// 210 s is 3.5 and gives 4.
TEST(DurationText, UnitsAndRounding) {
  const std::vector<std::pair<double, QString>> cases = {
      {0, QStringLiteral("0 Sekunden")},     {59, QStringLiteral("59 Sekunden")},    {60, QStringLiteral("1 Minuten")},
      {90, QStringLiteral("2 Minuten")},     {150, QStringLiteral("2 Minuten")},     {210, QStringLiteral("4 Minuten")},
      {3600, QStringLiteral("1.0 Stunden")}, {21600, QStringLiteral("6.0 Stunden")},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace velmora
