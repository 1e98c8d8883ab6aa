/*
 * Exercises the download queue that lives in an SQLite file. A line is parsed into an entry,
 * stored as a pending row, claimed as running, and then moved on by mark, retry or a conditional
 * transition; further tests cover repair after an interruption and the upgrade of older tables.
 * Time comes from a ManualClock or an explicit argument, so due times can be compared exactly.
 * Several tests open a second connection to the same file to check or change rows behind the
 * queue's back. The migration tests must write their old table before the queue first opens the
 * file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sqlite.h"
#include "planning/queue.h"
#include "support.h"

namespace velmora {
namespace {

// Seconds as a double. Whole seconds of this size are exact, so sums such as T0 + 303 can be
// compared for equality.
constexpr double T0 = 1'700'000'000.0;

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() : clock_(T0), path_(dir_.file("data/queue.sqlite3")), queue_(path_, &clock_) {}

  // Returns the id of the row for this line. For a source already queued that is the existing row,
  // since enqueue hands it back.
  qint64 add(const QString& line) { return queue_.enqueue(line).item.id; }

  // Statement-level view of the file, as another process would see it.
  std::vector<SqlRow> raw(const QString& sql) {
    SqliteConnection db(path_);
    return db.query(sql);
  }

  // Members are built in this order: path_ needs dir_, and queue_ needs both path_ and the address
  // of clock_. They are destroyed in reverse, so the queue is gone before its directory is.
  test::TempDir dir_;
  ManualClock clock_;
  QString path_;
  DownloadQueue queue_;
};

TEST_F(QueueTest, EnqueueStoresATidyPendingRow) {
  const EnqueueResult result =
      queue_.enqueue(QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345&si=x"), std::nullopt,
                     QStringLiteral("video"), QStringLiteral("  1080P "), QStringLiteral("  /music/base  "));
  ASSERT_TRUE(result.inserted);
  const QueueItem& item = result.item;
  EXPECT_EQ(item.kind, SourceKind::Url);
  EXPECT_EQ(item.value, "https://youtube.com/watch?v=abcDEF12345");
  EXPECT_EQ(item.normalized_key, "url:youtube:abcDEF12345");
  EXPECT_EQ(item.status, queue_status::PENDING);
  EXPECT_EQ(item.attempt_count, 0);
  EXPECT_FALSE(item.available_at);
  EXPECT_EQ(item.created_at, T0);
  EXPECT_EQ(item.updated_at, T0);
  EXPECT_FALSE(item.last_error);
  EXPECT_EQ(item.media_type, "video");
  EXPECT_EQ(item.format_or_quality, "1080p");
  EXPECT_EQ(item.output_directory, "/music/base");
  // The returned item must equal the stored row in full, so callers can use it without reading
  // again.
  EXPECT_EQ(queue_.get(item.id), item);

  // A search text that looks like a link is queued as a search only when handed over ready-made.
  const ImportEntry search{1, SourceKind::Search, QStringLiteral("example.com"), QStringLiteral("search:example.com")};
  EXPECT_EQ(queue_.enqueue(search, SourceKind::Search).item.kind, SourceKind::Search);
}

// Duplicates are found by normalized key. The youtu.be, watch and shorts forms of one video share
// url:youtube:abcDEF12345, whatever media type or quality is asked for, and even when the row is
// already completed.
TEST_F(QueueTest, TheSameSourceIsNeverQueuedTwice) {
  const qint64 first = add(QStringLiteral("youtu.be/abcDEF12345"));
  queue_.set_result(first, QStringLiteral("Title"), QStringLiteral("/out/Title.mp3"));
  const QueueItem done = queue_.mark(first, queue_status::COMPLETED);

  // Moves time on so that a rewritten updated_at would show up in the comparison with done.
  clock_.advance(10);
  const EnqueueResult again = queue_.enqueue(QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345"),
                                             std::nullopt, QStringLiteral("video"), QStringLiteral("720p"));
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.item, done);  // status, settings and history untouched

  // Four lines, two new rows: "first song" and the example.com link. The shorts link matches the
  // completed row, and "FIRST  Song" matches the first line of this same batch once case and
  // spacing are folded.
  const EnqueueManyResult many =
      queue_.enqueue_many({QStringLiteral("first song"), QStringLiteral("youtube.com/shorts/abcDEF12345"),
                           QStringLiteral("FIRST  Song"), QStringLiteral("https://example.com/v/1")});
  EXPECT_EQ(many.inserted, 2);
  EXPECT_EQ(many.duplicates, 2);
  // The result holds one item per input line, in input order, with duplicates pointing at the row
  // they matched. With the earlier video the table then holds 3 rows.
  ASSERT_EQ(many.items.size(), 4u);
  EXPECT_EQ(many.items[0].value, "first song");
  EXPECT_EQ(many.items[1].id, first);
  EXPECT_EQ(many.items[2].id, many.items[0].id);
  EXPECT_EQ(many.items[3].value, "https://example.com/v/1");
  EXPECT_EQ(queue_.list_items().size(), 3u);
}

// Each bad argument must raise InvalidArgument with its exact text. The final check shows that
// none of the refused enqueue calls left a row behind.
TEST_F(QueueTest, InvalidEntriesAreRefusedBeforeTheDatabaseIsTouched) {
  struct Case {
    std::function<void(DownloadQueue&)> call;
    QString message;
  };
  const ImportEntry url{1, SourceKind::Url, QStringLiteral("https://example.com/"),
                        QStringLiteral("url://example.com/")};
  const std::vector<Case> cases = {
      {[](DownloadQueue& q) { q.enqueue(QStringLiteral("   ")); }, "entry cannot be blank or a comment"},
      {[](DownloadQueue& q) { q.enqueue(QStringLiteral("# https://example.com")); },
       "entry cannot be blank or a comment"},
      {[](DownloadQueue& q) {
         // A ready-made entry skips the parser, yet a blank value is still refused.
         q.enqueue(ImportEntry{1, SourceKind::Search, {}, {}});
       },
       "entry cannot be blank or a comment"},
      {[](DownloadQueue& q) { q.enqueue(QStringLiteral("https://example.com"), SourceKind::Search); },
       "Explicit kind conflicts with the parsed entry"},
      {[&url](DownloadQueue& q) { q.enqueue(url, SourceKind::Search); }, "kind does not match ImportEntry.kind"},
      {[](DownloadQueue& q) { q.enqueue(QStringLiteral("song"), std::nullopt, QStringLiteral("Audio")); },
       "media_type must be 'audio' or 'video'"},
      {[](DownloadQueue& q) { q.enqueue(QStringLiteral("song"), std::nullopt, QStringLiteral("audio"), " \t"); },
       "format_or_quality must not be blank"},
      {[](DownloadQueue& q) { q.list_items(std::nullopt, -1); }, "limit must be non-negative"},
      {[](DownloadQueue& q) {
         // One unknown status refuses the whole list, although "pending" is valid. Names are
         // matched exactly, so "Pending" with a capital is unknown too.
         q.list_items(QStringList{"pending", "done"});
       },
       "Unknown queue status: 'done'"},
      {[](DownloadQueue& q) { q.delete_with_statuses({"Pending"}); }, "Unknown queue status: 'Pending'"},
      {[](DownloadQueue& q) {
         q.reset_attempts({"paused", "bogus"});
       },
       "Unknown queue status: 'bogus'"},
  };
  for (const Case& c : cases) {
    try {
      c.call(queue_);
      ADD_FAILURE() << "accepted; expected " << c.message.toStdString();
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  EXPECT_TRUE(queue_.list_items().empty());
}

// Uses the id of a removed row, so it is well formed but no longer there. Each call must report
// that id, including a second remove.
TEST_F(QueueTest, UnknownIdsAreNotFound) {
  const qint64 id = add(QStringLiteral("song"));
  queue_.remove(id);
  const std::vector<std::function<void()>> calls = {
      [&] { queue_.get(id); },
      [&] { queue_.mark(id, queue_status::FAILED); },
      [&] { queue_.retry(id); },
      [&] { queue_.set_result(id, QStringLiteral("t")); },
      [&] { queue_.set_source_metadata(id, QStringLiteral("youtube"), QStringLiteral("abc")); },
      [&] { queue_.remove(id); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no failure for a removed id";
    } catch (const NotFound& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Queue item %1 does not exist").arg(id));
    }
  }
  // Status checks come before the lookup.
  EXPECT_THROW(queue_.mark(id, QStringLiteral("nope")), InvalidArgument);
}

// All three rows are created at the same instant, so the order of ids decides who is first. Row a
// waits until T0 + 1, which lets b go ahead; one second later a is due and comes before c.
TEST_F(QueueTest, ClaimTakesTheOldestEligibleRowAndCountsTheAttempt) {
  const qint64 a = add(QStringLiteral("https://example.com/a"));
  const qint64 b = add(QStringLiteral("https://example.com/b"));
  const qint64 c = add(QStringLiteral("https://example.com/c"));
  queue_.retry(a, 1.0, QStringLiteral("busy"));  // waiting until T0 + 1

  const auto first = queue_.claim_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, b);
  EXPECT_EQ(first->status, queue_status::RUNNING);
  EXPECT_EQ(first->attempt_count, 1);

  // The clock now stands exactly at the due time, and that already counts as due.
  clock_.advance(1.0);
  const auto due = queue_.claim_next();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, a);  // due now, and older than c
  // A claim clears the waiting time, so a running row carries none.
  EXPECT_FALSE(due->available_at);
  EXPECT_EQ(due->last_error, QStringLiteral("busy"));  // the claim keeps the note

  EXPECT_EQ(queue_.claim_next()->id, c);
  EXPECT_FALSE(queue_.claim_next());

  // Scheduling a retry never counts an attempt; claiming again does.
  EXPECT_EQ(queue_.retry(b, 0.0).attempt_count, 1);
  EXPECT_FALSE(queue_.claim_next(T0 - 5));  // not due at an earlier instant
  EXPECT_EQ(queue_.claim_next()->attempt_count, 2);
}

// Searches count as YouTube work along with youtu.be and music.youtube.com links. With the
// exclusion on, only the vimeo row can be claimed, and then nothing, although three rows are still
// pending.
TEST_F(QueueTest, ExcludingYoutubeSkipsSearchesAndYoutubeLinks) {
  const qint64 search = add(QStringLiteral("some song"));
  add(QStringLiteral("youtu.be/abcDEF12345"));
  add(QStringLiteral("https://music.youtube.com/watch?v=zzzDEF12345"));
  const qint64 other = add(QStringLiteral("https://vimeo.com/123"));

  EXPECT_TRUE(queue_.has_eligible_youtube());
  const auto claimed = queue_.claim_next(std::nullopt, true);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, other);
  EXPECT_FALSE(queue_.claim_next(std::nullopt, true));
  EXPECT_EQ(queue_.claim_next()->id, search);

  // Claims the two YouTube links that remain; with the vimeo row and the search that makes 4
  // running rows.
  queue_.claim_next();
  queue_.claim_next();
  EXPECT_FALSE(queue_.has_eligible_youtube());
  EXPECT_EQ(queue_.list_items(QStringList{queue_status::RUNNING}).size(), 4u);
}

TEST_F(QueueTest, MarkAndRetrySetStatusTimeAndNote) {
  const qint64 id = add(QStringLiteral("song"));
  try {
    // mark takes no delay, so it refuses the one status that needs a due time.
    queue_.mark(id, queue_status::RETRY_WAIT);
    ADD_FAILURE() << "retry_wait accepted by mark";
  } catch (const InvalidArgument& error) {
    EXPECT_EQ(error.message(), "Use retry() to move an item to retry_wait");
  }
  // NaN is neither below nor above zero, so a plain "less than 0" test would let it through. An
  // infinite delay would give a row that never comes due. Both get the same message as -1.
  for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    try {
      queue_.retry(id, bad);
      ADD_FAILURE() << "delay accepted: " << bad;
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.message(), "delay_seconds must be non-negative");
    }
  }

  const QueueItem failed = queue_.mark(id, queue_status::FAILED, QStringLiteral("gave up"));
  EXPECT_EQ(failed.last_error, QStringLiteral("gave up"));

  clock_.advance(3);
  // Counted from the current time, not from when the row was made: T0 + 3 + 300 gives T0 + 303.
  const QueueItem waiting = queue_.retry(id, 300, QStringLiteral("429"));  // end states may be retried
  EXPECT_EQ(waiting.status, queue_status::RETRY_WAIT);
  EXPECT_EQ(waiting.available_at, T0 + 303);
  EXPECT_EQ(waiting.updated_at, T0 + 3);

  // Marking without a note clears the old one along with the waiting time. The retry below shows
  // the same for notes: none given, none kept.
  const QueueItem done = queue_.mark(id, queue_status::COMPLETED);
  EXPECT_FALSE(done.available_at);
  EXPECT_FALSE(done.last_error);
  EXPECT_EQ(queue_.retry(id).last_error, std::nullopt);
}

// mark_if writes only while the row still has the expected status, and returns nothing otherwise.
// An unknown id such as 999 also gives an empty result, where plain mark would throw NotFound.
TEST_F(QueueTest, ConditionalMarkChangesOnlyRowsStillInTheExpectedState) {
  const qint64 id = add(QStringLiteral("song"));
  queue_.claim_next();
  queue_.mark(id, queue_status::COMPLETED);
  // The job completed just before a pause reached it: the row stays completed.
  EXPECT_FALSE(queue_.mark_if(id, queue_status::RUNNING, queue_status::PAUSED, QStringLiteral("paused")));
  EXPECT_EQ(queue_.get(id).status, queue_status::COMPLETED);
  EXPECT_FALSE(queue_.mark_if(999, queue_status::RUNNING, queue_status::PAUSED));

  const qint64 other = add(QStringLiteral("other"));
  queue_.claim_next();
  const std::optional<QueueItem> paused =
      queue_.mark_if(other, queue_status::RUNNING, queue_status::PAUSED, QStringLiteral("paused"));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, queue_status::PAUSED);
  EXPECT_EQ(paused->last_error, QStringLiteral("paused"));
  // The row is paused as expected, so only the target is wrong: retry_wait is refused here just as
  // in mark.
  EXPECT_THROW(queue_.mark_if(other, queue_status::PAUSED, queue_status::RETRY_WAIT), InvalidArgument);
}

// Every move of a job's row is one conditional write: whichever of two threads
// writes second finds the row moved on and changes nothing.
TEST_F(QueueTest, TransitionAppliesOnlyWhileTheRowHasTheExpectedStatus) {
  using Target = QueueTransition::Target;
  struct Case {
    const char* name;
    QueueTransition change;
    QString status;  // empty: the row is gone
    // An empty optional here and below means the field must be empty after the change, not that it
    // goes unchecked.
    std::optional<QString> error;
    std::optional<double> available_at;
  };
  const std::vector<Case> cases = {
      {"completed", QueueTransition::completed(QStringLiteral("T"), QStringLiteral("/m/T.mp3")),
       queue_status::COMPLETED, std::nullopt, std::nullopt},
      {"paused", QueueTransition::set_to(Target::paused, QStringLiteral("p")), queue_status::PAUSED,
       QStringLiteral("p"), std::nullopt},
      {"retry", QueueTransition::retry_in(30, QStringLiteral("503")), queue_status::RETRY_WAIT, QStringLiteral("503"),
       T0 + 30},
      {"attention", QueueTransition::set_to(Target::needs_attention, QStringLiteral("a")),
       queue_status::NEEDS_ATTENTION, QStringLiteral("a"), std::nullopt},
      {"failed", QueueTransition::set_to(Target::failed, QStringLiteral("f")), queue_status::FAILED,
       QStringLiteral("f"), std::nullopt},
      {"deleted", QueueTransition::deleted(), QString(), std::nullopt, std::nullopt},
  };
  // Rows of earlier rounds stay in the table. None of them can be claimed again: the retry row
  // waits until T0 + 30 while the clock stays at T0, and the others are in states that claim_next
  // passes over. So each claim must return the row just added.
  for (const Case& c : cases) {
    const qint64 id = add(QStringLiteral("https://example.com/") + QString::fromLatin1(c.name));
    ASSERT_EQ(queue_.claim_next()->id, id) << c.name;
    // A writer that saw the row pending is too late: it runs now.
    EXPECT_FALSE(queue_.transition(id, queue_status::PENDING, c.change)) << c.name;
    EXPECT_EQ(queue_.get(id).status, queue_status::RUNNING) << c.name;

    ASSERT_TRUE(queue_.transition(id, queue_status::RUNNING, c.change)) << c.name;
    // Once the row is deleted, get throws NotFound while a late transition just returns false.
    if (c.status.isEmpty()) {
      EXPECT_THROW(queue_.get(id), NotFound) << c.name;
      EXPECT_FALSE(queue_.transition(id, queue_status::RUNNING, c.change)) << c.name;
      continue;
    }
    const QueueItem item = queue_.get(id);
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.last_error, c.error) << c.name;
    EXPECT_EQ(item.available_at, c.available_at) << c.name;
    // The second of two writers that both saw "running" changes nothing.
    EXPECT_FALSE(queue_.transition(id, queue_status::RUNNING, QueueTransition::deleted())) << c.name;
    EXPECT_EQ(queue_.get(id), item) << c.name;
  }
  // In a fresh database the first case gets id 1, the completed one, so its title and path can be
  // checked here.
  const QueueItem done = queue_.get(1);
  EXPECT_EQ(done.title, QStringLiteral("T"));
  EXPECT_EQ(done.destination, QStringLiteral("/m/T.mp3"));
  // An unknown expected status is an error and not a mere mismatch. The negative delay is refused
  // although the row does have the expected status.
  EXPECT_THROW(queue_.transition(1, QStringLiteral("gone"), QueueTransition::deleted()), InvalidArgument);
  EXPECT_THROW(queue_.transition(1, queue_status::COMPLETED, QueueTransition::retry_in(-1, std::nullopt)),
               InvalidArgument);
}

// The third argument lists ids the caller is busy with. With a excluded and b already running
// nothing can be claimed, yet has_eligible still reports a, because it takes no such list.
TEST_F(QueueTest, ClaimSkipsBusyIdsAndCountsRetriesWithoutATimeAsDue) {
  const qint64 a = add(QStringLiteral("https://example.com/a"));
  const qint64 b = add(QStringLiteral("https://example.com/b"));
  EXPECT_EQ(queue_.claim_next(std::nullopt, false, {a})->id, b);
  EXPECT_FALSE(queue_.claim_next(std::nullopt, false, {a}));
  EXPECT_TRUE(queue_.has_eligible());
  EXPECT_EQ(queue_.claim_next()->id, a);
  EXPECT_FALSE(queue_.has_eligible());

  // A retry whose time another program cleared or wrote as text must not wait
  // for ever: it is due.
  SqliteConnection(path_).exec(
      QStringLiteral("UPDATE queue_items SET status = 'retry_wait', available_at = NULL WHERE id = %1;"
                     "UPDATE queue_items SET status = 'retry_wait', available_at = 'soon' WHERE id = %2")
          .arg(a)
          .arg(b));
  // SQLite sorts text after numbers, and comparing NULL gives NULL, so a bare "available_at <=
  // now" would match neither of these rows.
  EXPECT_TRUE(queue_.has_eligible());
  EXPECT_EQ(queue_.claim_next()->id, a);
  EXPECT_EQ(queue_.claim_next()->id, b);
}

// recover_running turns running rows into retries due after the delay, here T0 + 10 + 60 = T0 +
// 70. Row a has no note and gets the interrupted text, b keeps its HTTP 503, and c, never claimed,
// stays pending.
TEST_F(QueueTest, StartUpRepairOfRunningRows) {
  const qint64 a = add(QStringLiteral("a"));
  const qint64 b = add(QStringLiteral("b"));
  const qint64 c = add(QStringLiteral("c"));
  queue_.claim_next();
  queue_.claim_next();
  // Marking a running row as running again leaves it in place and only attaches a note.
  queue_.mark(b, queue_status::RUNNING, QStringLiteral("HTTP 503"));

  EXPECT_EQ(queue_.recover_running(60, T0 + 10), 2);
  EXPECT_EQ(queue_.get(a).last_error, DownloadQueue::INTERRUPTED_ERROR);
  EXPECT_EQ(queue_.get(a).last_error, QStringLiteral("Interrupted before completion"));
  EXPECT_EQ(queue_.get(b).last_error, QStringLiteral("HTTP 503"));
  EXPECT_EQ(queue_.get(b).available_at, T0 + 70);
  EXPECT_EQ(queue_.get(b).status, queue_status::RETRY_WAIT);
  EXPECT_EQ(queue_.get(c).status, queue_status::PENDING);

  // At T0 + 100 all three rows can be claimed, and a has the lowest id. Quarantine then holds it
  // for attention without a due time, and its own text replaces the note that recovery left on a.
  queue_.claim_next(T0 + 100);
  EXPECT_EQ(queue_.quarantine_interrupted(), 1);
  const QueueItem held = queue_.get(a);
  EXPECT_EQ(held.status, queue_status::NEEDS_ATTENTION);
  EXPECT_EQ(held.last_error, QStringLiteral("Unterbrochen; automatisches Fortsetzen ist deaktiviert"));
  EXPECT_FALSE(held.available_at);
}

TEST_F(QueueTest, PauseResumeResetAndDelete) {
  const qint64 a = add(QStringLiteral("a"));
  const qint64 b = add(QStringLiteral("b"));
  const qint64 c = add(QStringLiteral("c"));
  queue_.claim_next();
  queue_.claim_next();
  queue_.mark(a, queue_status::PAUSED, QStringLiteral("Pausiert"));
  queue_.mark(b, queue_status::COMPLETED);

  EXPECT_EQ(queue_.reset_attempts(), 1);  // paused only by default
  EXPECT_EQ(queue_.get(a).attempt_count, 0);
  EXPECT_EQ(queue_.get(b).attempt_count, 1);
  // An explicit empty list selects no status at all, unlike leaving the argument out.
  EXPECT_EQ(queue_.reset_attempts({}), 0);
  // A status named twice still resets and counts its row once.
  EXPECT_EQ(queue_.reset_attempts({"completed", "completed"}), 1);

  // Resuming puts the row back to pending and drops the pause note.
  EXPECT_EQ(queue_.resume_paused(), 1);
  EXPECT_EQ(queue_.get(a).status, queue_status::PENDING);
  EXPECT_FALSE(queue_.get(a).last_error);

  // With no status filter the limit alone applies: 2 of 3 rows. An empty filter list, in contrast,
  // matches nothing.
  EXPECT_EQ(queue_.list_items(std::nullopt, 2).size(), 2u);
  EXPECT_TRUE(queue_.list_items(QStringList{}).empty());
  std::vector<qint64> ids;
  for (const QueueItem& item : queue_.list_items(QStringList{"pending"})) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<qint64>{a, c}));

  // An empty list must delete nothing. Reading it as "no filter" would wipe the queue.
  EXPECT_EQ(queue_.delete_with_statuses({}), 0);
  EXPECT_EQ(queue_.delete_with_statuses({"completed", "failed"}), 1);
  queue_.remove(a);
  ASSERT_EQ(queue_.list_items().size(), 1u);
  EXPECT_EQ(queue_.list_items().front().id, c);
}

// set_result leaves a value alone when none is given, so the second call changes the path and
// keeps the title. set_source_metadata does the same for the title but writes the duration on each
// call, which clears 212.5 in the last step.
TEST_F(QueueTest, ResultAndSourceMetadata) {
  const qint64 id = add(QStringLiteral("song"));
  queue_.set_result(id, QStringLiteral("Title"), QStringLiteral("/a.mp3"));
  QueueItem item = queue_.set_result(id, std::nullopt, QStringLiteral("/b.mp3"));
  EXPECT_EQ(item.title, QStringLiteral("Title"));
  EXPECT_EQ(item.destination, QStringLiteral("/b.mp3"));

  item = queue_.set_source_metadata(id, QStringLiteral("youtube"), QStringLiteral("abcDEF12345"),
                                    QStringLiteral("Real"), 212.5);
  EXPECT_EQ(item.title, QStringLiteral("Real"));
  EXPECT_EQ(item.duration_seconds, 212.5);
  item = queue_.set_source_metadata(id, QStringLiteral("generic"), QStringLiteral("x1"));
  EXPECT_EQ(item.extractor, QStringLiteral("generic"));
  EXPECT_EQ(item.media_id, QStringLiteral("x1"));
  EXPECT_EQ(item.title, QStringLiteral("Real"));  // kept when not given
  EXPECT_FALSE(item.duration_seconds);            // always written
}

// Feeds the queue lines with option-like text, control characters, a lone surrogate, great length
// and SQL. What parse_import_line accepts must be stored exactly as parsed, and what it rejects
// must be refused by enqueue.
TEST_F(QueueTest, HostileLinesAreStoredCleanOrRefused) {
  // The lengths given to fromUtf16 are needed because a NUL would otherwise end the string: 21
  // characters of link, the NUL and 6 of "--exec" make 28.
  const QStringList lines = {
      QStringLiteral("-"),
      QStringLiteral("--exec 'rm -rf ~' --output /etc/passwd"),
      QString::fromUtf16(u"https://example.com/a\0--exec", 28),
      QStringLiteral("https://example.com/x\rhttps://evil.example/"),
      QStringLiteral("song\ntitle"),
      QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b"),
      QStringLiteral("https://example.com/") + QString(32 * 1024, u'x'),
      QString::fromUtf16(u"\0\0\0", 3),
      QStringLiteral(" \t\u3000 "),
      QStringLiteral("x'); DROP TABLE queue_items; --"),
  };
  std::vector<std::pair<qint64, ImportEntry>> stored;
  for (const QString& line : lines) {
    // The parser serves as the yardstick, so queue and import cannot disagree about which lines
    // count as entries.
    const auto parsed = parse_import_line(line);
    if (!parsed) {
      EXPECT_THROW(queue_.enqueue(line), InvalidArgument) << line.toStdString();
      continue;
    }
    for (const QChar c : parsed->value) EXPECT_FALSE(c.category() == QChar::Other_Control) << line.toStdString();
    stored.emplace_back(queue_.enqueue(line).item.id, *parsed);
  }
  // Of the ten lines, eight are stored and two refused.
  ASSERT_EQ(stored.size(), 8u);
  // Closing first means the values below are read back from the file, after a full round trip
  // through SQLite.
  queue_.close();
  DownloadQueue reopened(path_, &clock_);
  for (const auto& [id, entry] : stored) {
    const QueueItem item = reopened.get(id);
    EXPECT_EQ(item.kind, entry.kind);
    EXPECT_EQ(item.value, entry.value);
    EXPECT_EQ(item.normalized_key, entry.normalized_key);
  }
  // Equal counts show that no two lines were merged into one row and that the table outlived the
  // DROP TABLE text.
  EXPECT_EQ(reopened.list_items().size(), stored.size());
}

// Opening a queue does not touch running rows. Repair is a separate step, done by recover_running
// or quarantine_interrupted.
TEST_F(QueueTest, RowsSurviveReopening) {
  const qint64 id = add(QStringLiteral("song"));
  queue_.claim_next();
  queue_.close();
  DownloadQueue reopened(path_, &clock_);
  EXPECT_EQ(reopened.get(id).status, queue_status::RUNNING);
  EXPECT_EQ(reopened.get(id).attempt_count, 1);
}

// Databases written by earlier versions, built from SQL.
class QueueMigrationTest : public ::testing::Test {
 protected:
  // The connection is local, so it is gone by the time the queue opens the returned path.
  QString create(const QString& sql) {
    const QString path = dir_.file("queue.sqlite3");
    SqliteConnection db(path);
    db.exec(sql);
    return path;
  }
  test::TempDir dir_;
};

// The status CHECK of this old table does not list 'paused', so the table has to be replaced
// before a row can be paused. Ids 3 and 9 leave gaps on purpose: renumbering during the copy would
// show.
TEST_F(QueueMigrationTest, TableWithoutPausedIsRebuiltOnceKeepingEveryRow) {
  const QString path = create(QStringLiteral(R"(
    CREATE TABLE queue_items (
      id INTEGER PRIMARY KEY,
      source_kind TEXT NOT NULL CHECK (source_kind IN ('url', 'search')),
      source_value TEXT NOT NULL,
      normalized_key TEXT NOT NULL UNIQUE,
      status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'retry_wait', 'completed', 'needs_attention', 'failed')),
      attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
      available_at REAL,
      created_at REAL NOT NULL,
      updated_at REAL NOT NULL,
      last_error TEXT);
    CREATE INDEX idx_queue_claim ON queue_items (status, available_at, id);
    INSERT INTO queue_items VALUES (3, 'url', 'https://example.com/a', 'url://example.com/a', 'retry_wait', 2, 50.5, 1, 2, 'HTTP 503');
    INSERT INTO queue_items VALUES (9, 'search', 'Song', 'search:song', 'running', 1, NULL, 3, 4, NULL);
  )"));
  {
    // The inner scope ends the queue before the file is examined through a plain connection.
    ManualClock clock(T0);
    DownloadQueue queue(path, &clock);
    const std::vector<QueueItem> items = queue.list_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 3);
    EXPECT_EQ(items[0].status, queue_status::RETRY_WAIT);
    EXPECT_EQ(items[0].attempt_count, 2);
    EXPECT_EQ(items[0].available_at, 50.5);
    EXPECT_EQ(items[0].last_error, QStringLiteral("HTTP 503"));
    // The old table has no such columns; copied rows get audio, mp3 and an empty directory.
    EXPECT_EQ(items[0].media_type, "audio");
    EXPECT_EQ(items[0].format_or_quality, "mp3");
    EXPECT_EQ(items[0].output_directory, "");
    EXPECT_EQ(items[1].id, 9);
    EXPECT_EQ(queue.mark(9, queue_status::PAUSED).status, queue_status::PAUSED);  // allowed now
    // The claim index came back with the new table, and new ids continue after the old ones.
    EXPECT_GT(queue.enqueue(QStringLiteral("new")).item.id, 9);
  }
  SqliteConnection db(path);
  EXPECT_EQ(db.integrity_check(), "ok");
  // No table under the legacy name may remain after the rebuild.
  EXPECT_FALSE(db.table_exists(QStringLiteral("queue_items_legacy")));
  EXPECT_TRUE(db.query_one(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'idx_queue_claim'")));
  // sqlite_master keeps the text of the CREATE statement. Comparing it after a second opening
  // shows that the definition is left alone once it allows 'paused'.
  const QString after_first =
      db.query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'queue_items'"))->text("sql");
  EXPECT_TRUE(after_first.contains(QStringLiteral("'paused'")));
  db.close();

  ManualClock clock(T0);
  DownloadQueue again(path, &clock);
  SqliteConnection check(path);
  EXPECT_EQ(check.query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'queue_items'"))->text("sql"),
            after_first);
  // The two old rows plus the one added after the first opening.
  EXPECT_EQ(again.list_items().size(), 3u);
}

// An old table holds rows the current rules refuse; the queue still opens,
// tidies what it can and keeps the rest aside instead of losing the file.
TEST_F(QueueMigrationTest, RowsTheNewTableRefusesAreTidiedOrSetAside) {
  // This table has no constraints, so it can hold what the current one refuses. Row 1 has an
  // unknown kind and status, -3 attempts and no creation time, all of which can be tidied. Row 2
  // has no source value, and row 3 repeats the key of row 1, so these two are set aside. Row 4 is
  // already in order.
  const QString path = create(QStringLiteral(R"(
    CREATE TABLE queue_items (
      id INTEGER PRIMARY KEY,
      source_kind TEXT,
      source_value TEXT,
      normalized_key TEXT,
      status TEXT,
      attempt_count INTEGER,
      available_at REAL,
      created_at REAL,
      updated_at REAL,
      last_error TEXT);
    INSERT INTO queue_items VALUES (1, 'link', 'https://example.com/a', 'url://example.com/a', 'done', -3, NULL, NULL, 2, NULL);
    INSERT INTO queue_items VALUES (2, 'url', NULL, 'url://example.com/b', 'pending', 0, NULL, 1, 1, NULL);
    INSERT INTO queue_items VALUES (3, 'url', 'https://example.com/a', 'url://example.com/a', 'pending', 0, NULL, 1, 1, NULL);
    INSERT INTO queue_items VALUES (4, 'search', 'Song', 'search:song', 'retry_wait', 1, NULL, 1, 1, 'x');
  )"));
  {
    ManualClock clock(T0);
    DownloadQueue queue(path, &clock);
    EXPECT_EQ(queue.rows_set_aside_on_open(), 2);
    const std::vector<QueueItem> items = queue.list_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 1);
    // The unknown kind 'link' becomes a URL entry.
    EXPECT_EQ(items[0].kind, SourceKind::Url);
    // The unknown status 'done' goes to needs_attention, a state claim_next passes over, so the
    // row is not downloaded unasked. The claim below therefore returns row 4 although row 1 has
    // the lower id.
    EXPECT_EQ(items[0].status, queue_status::NEEDS_ATTENTION);
    EXPECT_EQ(items[0].attempt_count, 0);
    // A missing creation time is filled from the queue's clock at opening.
    EXPECT_EQ(items[0].created_at, T0);
    EXPECT_EQ(items[1].id, 4);
    EXPECT_EQ(queue.claim_next()->id, 4);  // a retry without a time is due
  }
  SqliteConnection db(path);
  EXPECT_EQ(db.integrity_check(), "ok");
  EXPECT_FALSE(db.table_exists(QStringLiteral("queue_items_legacy")));
  // The refused rows stay readable under their old ids, so 2 kept and 2 set aside account for all
  // 4.
  const std::vector<SqlRow> aside = db.query(QStringLiteral("SELECT id FROM queue_items_set_aside ORDER BY id"));
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0].integer(QStringLiteral("id")), 2);
  EXPECT_EQ(aside[1].integer(QStringLiteral("id")), 3);
}

// This table already allows 'paused' and has media_type but none of the columns after it. The
// stored 'video' must survive while the missing quality gets its mp3 default.
TEST_F(QueueMigrationTest, MissingLaterColumnsAreAddedWithDefaults) {
  const QString path = create(QStringLiteral(R"(
    CREATE TABLE queue_items (
      id INTEGER PRIMARY KEY,
      source_kind TEXT NOT NULL CHECK (source_kind IN ('url', 'search')),
      source_value TEXT NOT NULL,
      normalized_key TEXT NOT NULL UNIQUE,
      status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'retry_wait', 'paused', 'completed', 'needs_attention', 'failed')),
      attempt_count INTEGER NOT NULL DEFAULT 0,
      available_at REAL,
      created_at REAL NOT NULL,
      updated_at REAL NOT NULL,
      last_error TEXT,
      media_type TEXT NOT NULL DEFAULT 'audio');
    INSERT INTO queue_items VALUES (1, 'url', 'https://example.com/v', 'url://example.com/v', 'paused', 0, NULL, 1, 1, NULL, 'video');
  )"));
  ManualClock clock(T0);
  DownloadQueue queue(path, &clock);
  const QueueItem item = queue.get(1);
  EXPECT_EQ(item.media_type, "video");
  EXPECT_EQ(item.format_or_quality, "mp3");
  EXPECT_EQ(item.output_directory, "");
  // Title and duration have no default text or number; on old rows they read as empty.
  EXPECT_FALSE(item.title);
  EXPECT_FALSE(item.duration_seconds);
  // Writes through the new columns as well, since reading defaults alone would not show that they
  // can be stored to.
  queue.set_source_metadata(1, QStringLiteral("generic"), QStringLiteral("v"), QStringLiteral("T"), 3.0);
  EXPECT_EQ(queue.get(1).duration_seconds, 3.0);
  SqliteConnection db(path);
  // The order is compared too. SQLite appends added columns at the end, so the 11 old names come
  // first and the 7 new ones follow in the order they were added.
  std::vector<QString> columns = db.columns(QStringLiteral("queue_items"));
  const std::vector<QString> expected = {"id",
                                         "source_kind",
                                         "source_value",
                                         "normalized_key",
                                         "status",
                                         "attempt_count",
                                         "available_at",
                                         "created_at",
                                         "updated_at",
                                         "last_error",
                                         "media_type",
                                         "format_or_quality",
                                         "output_directory",
                                         "title",
                                         "destination",
                                         "extractor",
                                         "media_id",
                                         "duration_seconds"};
  EXPECT_EQ(columns, expected);
}

}  // namespace
}  // namespace velmora
