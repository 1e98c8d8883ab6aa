/*
 * Checks how a list of sources is cut into batches and how the SQLite-backed store carries an
 * import session through pauses, finished batches, stops, reopening and recovery. A test creates a
 * session, keeps its id and drives it through the store, which returns the updated session after a
 * change. The fixture's hand-moved clock starts at 1000.0, so timestamps and pause ends can be
 * compared exactly. Where the store's own view would not be proof enough, a second connection
 * reads the database file directly. The recovery tests depend on the order of the recorded
 * results, because a position in that list decides which batch runs again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sqlite.h"
#include "planning/import_sessions.h"
#include "support.h"

namespace velmora {
namespace {

// The items are distinct and carry their position, so a lost, repeated or swapped item shows up in
// a comparison.
QStringList numbered(int count, const QString& prefix = QStringLiteral("s")) {
  QStringList items;
  for (int i = 0; i < count; ++i) items << prefix + QString::number(i);
  return items;
}

TEST(ImportBatches, Cutting) {
  // The last batch takes the remainder: 120 items at size 50 give 50, 50 and 20. An exact fit adds
  // no empty batch, and an empty list gives no batch at all.
  const std::vector<std::tuple<int, int, std::vector<int>>> cases = {
      {120, 50, {50, 50, 20}}, {50, 50, {50}}, {51, 50, {50, 1}}, {0, 50, {}}, {3, 1, {1, 1, 1}},
  };
  for (const auto& [count, size, sizes] : cases) {
    const QStringList items = numbered(count);
    const auto batches = iter_import_batches(items, size);
    ASSERT_EQ(batches.size(), sizes.size()) << count;
    QStringList joined;
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].number, static_cast<int>(i) + 1);
      EXPECT_EQ(batches[i].size(), sizes[i]);
      joined << batches[i].items;
      // Fetching one batch by its number, counted from 1, must agree with cutting the whole list.
      // Otherwise a session resumed at a stored number would get other items than its first run.
      const auto direct = import_batch(items, batches[i].number, size);
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->items, batches[i].items);
    }
    EXPECT_EQ(joined, items);
    // One past the last batch gives nothing instead of failing. For the empty list that is already
    // number 1.
    EXPECT_FALSE(import_batch(items, static_cast<int>(sizes.size()) + 1, size));
  }
  for (int bad : {0, -5}) {
    try {
      iter_import_batches({"a"}, bad);
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), QStringLiteral("batch_size must be at least 1"));
    }
  }
}

// Empty reason and detail become unset values, so rows built here compare equal to rows read back
// without them. The title is left unset.
ImportResult result(int i, const QString& status, const QString& reason = QString(),
                    const QString& detail = QString()) {
  return ImportResult{QStringLiteral("s%1").arg(i), std::nullopt, status,
                      reason.isEmpty() ? std::nullopt : std::optional<QString>(reason),
                      detail.isEmpty() ? std::nullopt : std::optional<QString>(detail)};
}

// The member order matters. The store's initialiser calls path(), which needs dir, and takes the
// clock, so both must be declared before it. Destruction runs the other way round, so the store
// goes before the directory that holds its file. GoogleTest builds a new fixture for each test, so
// ids and rows do not carry over.
class ImportSessionStoreTest : public ::testing::Test {
 protected:
  QString path() const { return dir.file(QStringLiteral("nested/imports.sqlite3")); }
  test::TempDir dir;
  ManualClock clock{1000.0};
  ImportSessionStore store{path(), clock};
  const std::map<QString, QString> defaults{
      {"media_type", "audio"}, {"format_or_quality", "mp3"}, {"import_name", QStringLiteral("Lieder ä.txt")}};
};

TEST_F(ImportSessionStoreTest, CreateTrimsDropsBlanksAndCountsBatches) {
  // 120 sources plus two blank ones and one repeat make 123. Dropping only the blanks leaves 121,
  // which at 50 a batch needs three batches.
  QStringList sources = numbered(120, QStringLiteral("  https://example.org/ü"));
  sources.insert(10, QStringLiteral("   "));
  sources.insert(20, QString());
  sources << QStringLiteral("  https://example.org/ü0");  // duplicates inside one file stay
  const ImportSession session = store.create(sources, defaults);
  EXPECT_EQ(session.sources.size(), 121);
  EXPECT_EQ(session.sources.front(), QStringLiteral("https://example.org/ü0"));
  EXPECT_EQ(session.sources.back(), QStringLiteral("https://example.org/ü0"));
  EXPECT_EQ(session.total_batches, 3);
  EXPECT_EQ(session.next_batch, 1);
  EXPECT_EQ(session.status, QStringLiteral("active"));
  EXPECT_EQ(session.defaults, defaults);
  EXPECT_EQ(session.created_at, 1000.0);
  EXPECT_EQ(session.updated_at, 1000.0);

  // Stored as readable JSON, non-ASCII characters as they are.
  SqliteConnection raw(path());
  // Reads the columns as stored, since the store would hide escaped characters by decoding them on
  // the way back.
  const auto row = raw.query_one(QStringLiteral("SELECT sources_json, defaults_json FROM import_sessions"));
  EXPECT_TRUE(row->text(QStringLiteral("sources_json")).contains(QStringLiteral("ü0")));
  EXPECT_TRUE(row->text(QStringLiteral("defaults_json")).contains(QStringLiteral("Lieder ä.txt")));

  // Exactly 50 sources fill one batch. Below, 7 sources at a batch size of 3 give batches of 3, 3
  // and 1.
  EXPECT_EQ(store.create(numbered(50), {}).total_batches, 1);
  EXPECT_EQ(store.create(numbered(7), {}, 3).total_batches, 3);
}

TEST_F(ImportSessionStoreTest, CreateRefusesBeforeStoring) {
  // Sources are counted after trimming, so a list of nothing but blanks is refused like an empty
  // one.
  const std::vector<std::tuple<QStringList, int, QString>> cases = {
      {{}, 50, "an import session needs at least one source"},
      {{" ", "\t"}, 50, "an import session needs at least one source"},
      {{"a"}, 0, "batch_size must be at least 1"},
  };
  for (const auto& [sources, size, message] : cases) {
    try {
      store.create(sources, defaults, size);
      ADD_FAILURE() << message.toStdString();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // A refused call must leave no half-made session behind.
  EXPECT_TRUE(store.visible().empty());
}

TEST_F(ImportSessionStoreTest, UnknownIdsAreNotFound) {
  // The database is new and holds no session, so id 99 cannot exist. Wrapping the calls lets one
  // loop check that the writes fail as the read does, instead of quietly changing no row.
  const std::vector<std::function<void()>> operations = {
      [&] { store.get(99); },
      [&] { store.complete_batch(99, 1, 1); },
      [&] { store.pause(99, "YouTube", 10, "x"); },
      [&] { store.activate(99); },
      [&] { store.pause_by_user(99); },
      [&] { store.cancel(99); },
      [&] { store.finish(99); },
  };
  for (const auto& operation : operations) EXPECT_THROW(operation(), NotFound);
}

TEST_F(ImportSessionStoreTest, PausesAndTheirRemainingTime) {
  const qint64 id = store.create({"a"}, defaults).id;
  struct Case {
    std::optional<double> seconds;
    std::optional<double> until;
    qint64 remaining_now;
  };
  // A pause is cut to whole seconds and lasts at least one: 0.4, 0 and -20 all end at 1001, and
  // 1800.9 ends at 2800. Without a length the pause has no end, and its remaining time reads 0, so
  // 0 alone does not mean that a pause has run out.
  const std::vector<Case> cases = {
      {0.4, 1001.0, 1}, {0.0, 1001.0, 1}, {-20.0, 1001.0, 1}, {1800.9, 2800.0, 1800}, {std::nullopt, std::nullopt, 0},
  };
  // The session is not activated between cases, so a new pause must also replace the end of the
  // one before, down to clearing it in the last case.
  for (const Case& c : cases) {
    const ImportSession paused = store.pause(id, QStringLiteral("YouTube"), c.seconds, QStringLiteral("HTTP 429"));
    EXPECT_EQ(paused.status, QStringLiteral("paused"));
    EXPECT_EQ(paused.pause_until, c.until);
    EXPECT_EQ(paused.pause_provider, QStringLiteral("YouTube"));
    EXPECT_EQ(paused.last_error, QStringLiteral("HTTP 429"));
    EXPECT_EQ(paused.remaining_pause_seconds(clock.now()), c.remaining_now);
  }
  const ImportSession timed = store.pause(id, "YouTube", 10, "x");
  // The pause ends at 1010. The 9.5 seconds left are rounded down to 9, and after the end the
  // result stays at 0 instead of going negative.
  EXPECT_EQ(timed.remaining_pause_seconds(1000.5), 9);
  EXPECT_EQ(timed.remaining_pause_seconds(1010.5), 0);
  EXPECT_EQ(timed.remaining_pause_seconds(5000.0), 0);
}

// One session walks through the states in sequence, so each step starts from what the step before
// left behind. Moving a block changes what the later ones prove.
TEST_F(ImportSessionStoreTest, Transitions) {
  const qint64 id = store.create(numbered(120), defaults).id;
  clock.advance(5);
  store.pause(id, "YouTube", 60, QStringLiteral("Zu viele Anfragen"));
  ImportSession s = store.activate(id);
  EXPECT_EQ(s.status, QStringLiteral("active"));
  EXPECT_EQ(s.pause_until, std::nullopt);
  EXPECT_EQ(s.pause_provider, std::nullopt);
  EXPECT_EQ(s.last_error, QStringLiteral("Zu viele Anfragen"));  // kept for display
  EXPECT_EQ(s.updated_at, 1005.0);

  store.pause(id, "YouTube", std::nullopt, "check");
  // Finishing a batch moves the cursor, adds to both counters and wakes a session that was paused
  // for the provider, clearing the pause fields with it.
  s = store.complete_batch(id, 40, 10);
  EXPECT_EQ(s.next_batch, 2);
  EXPECT_EQ(s.queued_count, 40);
  EXPECT_EQ(s.quarantine_count, 10);
  EXPECT_EQ(s.status, QStringLiteral("active"));
  EXPECT_EQ(s.pause_provider, std::nullopt);

  store.pause(id, "YouTube", 60, "x");
  // Unlike activate, a pause by the user also drops the last error, along with the provider's
  // pause end.
  s = store.pause_by_user(id);
  EXPECT_EQ(s.status, QStringLiteral("user_paused"));
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.pause_until, std::nullopt);

  // The message decides the outcome: finish with one means failed, without one completed. The
  // second call also clears the error left by the first.
  s = store.finish(id, QStringLiteral("database is locked"));
  EXPECT_EQ(s.status, QStringLiteral("failed"));
  EXPECT_EQ(s.last_error, QStringLiteral("database is locked"));
  s = store.finish(id);
  EXPECT_EQ(s.status, QStringLiteral("completed"));
  EXPECT_EQ(s.last_error, std::nullopt);
  s = store.cancel(id);
  EXPECT_EQ(s.status, QStringLiteral("cancelled"));
}

// The batch was already under way when the user stopped the import. Its cursor and counts must
// still be stored, or the same sources would run again, but the status has to stay as the user set
// it.
TEST_F(ImportSessionStoreTest, BatchFinishingLateDoesNotReviveAStoppedImport) {
  for (const QString& stopped : {QStringLiteral("user_paused"), QStringLiteral("cancelled")}) {
    const qint64 id = store.create(numbered(120), defaults).id;
    if (stopped == QLatin1String("cancelled")) {
      store.cancel(id);
    } else {
      store.pause_by_user(id);
    }
    const ImportSession s = store.complete_batch(id, 3, 2);
    EXPECT_EQ(s.status, stopped);
    EXPECT_EQ(s.next_batch, 2);
    EXPECT_EQ(s.queued_count, 3);
    EXPECT_EQ(s.quarantine_count, 2);
    for (const ImportSession& r : store.resumable()) EXPECT_NE(r.id, id);
  }
}

TEST_F(ImportSessionStoreTest, WorkersCompletingBatchesAtOnceLoseNothing) {
  // 400 sources make eight batches, matching the four workers with two completions each. The
  // cursor therefore ends at 9, one past the last batch.
  const qint64 id = store.create(numbered(400), defaults).id;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int b = 0; b < 2; ++b) {
        // Two rows go in before each completion. If two workers read the same old counters and
        // both wrote them back, an update would be lost and the totals below would fall short of
        // 8, 8 and 16.
        store.record_results(id, {result(b, "queued"), result(b, "quarantine", "unavailable")});
        store.complete_batch(id, 1, 1);
      }
    });
  }
  // The workers use the store and id by reference, so they must be joined before the totals are
  // read and before those go out of scope.
  for (auto& worker : workers) worker.join();
  const ImportSession s = store.get(id);
  EXPECT_EQ(s.next_batch, 9);
  EXPECT_EQ(s.queued_count, 8);
  EXPECT_EQ(s.quarantine_count, 8);
  EXPECT_EQ(store.results(id).size(), 16u);
}

TEST_F(ImportSessionStoreTest, ListsAndOrder) {
  const qint64 a = store.create({"a"}, {}).id;
  clock.advance(1);
  const qint64 b = store.create({"b"}, {}).id;
  clock.advance(1);
  const qint64 c = store.create({"c"}, {}).id;
  clock.advance(1);
  const qint64 d = store.create({"d"}, {}).id;
  const qint64 e = store.create({"e"}, {}).id;
  clock.advance(1);
  store.pause(a, "YouTube", 10, "x");  // a is now the most recently updated
  store.finish(b);
  store.pause_by_user(c);
  store.finish(e, "boom");
  // Comparing lists of ids checks the order as well as which sessions are present.
  const auto ids = [](const std::vector<ImportSession>& sessions) {
    std::vector<qint64> out;
    for (const auto& s : sessions) out.push_back(s.id);
    return out;
  };
  // Only the active d and the provider-paused a can go on by themselves. The session changed
  // longest ago comes first, so d from 1003 stands before a, which was paused at 1004.
  EXPECT_EQ(ids(store.resumable()), (std::vector<qint64>{d, a}));
  // The completed b drops out, while the user-paused c and the failed e remain because the user
  // can still act on them.
  EXPECT_EQ(ids(store.visible()), (std::vector<qint64>{a, c, d, e}));
}

TEST_F(ImportSessionStoreTest, ResultsAndDeletion) {
  const qint64 id = store.create({"a", "b"}, {}).id;
  const qint64 other = store.create({"x"}, {}).id;
  store.record_results(id, {});
  EXPECT_TRUE(store.results(id).empty());
  // The second source contains a quote and SQL text. It has to come back unchanged, which holds
  // only if values are bound and never pasted into the statement.
  const std::vector<ImportResult> rows = {
      {"a", QStringLiteral("Tïtel"), "queued", std::nullopt, std::nullopt},
      {"b'); DROP TABLE import_sessions; --", std::nullopt, "quarantine", "rate_limit", "HTTP Error 429"},
  };
  store.record_results(id, rows);
  store.record_results(other, {{"x", std::nullopt, "duplicate", std::nullopt, "schon geladen"}});
  EXPECT_EQ(store.results(id), rows);

  store.delete_session(id);
  EXPECT_THROW(store.get(id), NotFound);
  EXPECT_TRUE(store.results(id).empty());
  EXPECT_EQ(store.results(other).size(), 1u);
  // The store is closed first, so the raw connection below reads the file on its own.
  store.close();
  SqliteConnection raw(path());
  // An empty list from results() could also come from a filter. Counting in the table itself
  // proves that the rows are gone.
  EXPECT_EQ(raw.query_one("SELECT count(*) AS n FROM import_session_results WHERE session_id = ?", {id})->integer("n"),
            0);
  EXPECT_EQ(raw.integrity_check(), QStringLiteral("ok"));
}

TEST_F(ImportSessionStoreTest, SessionsSurviveReopening) {
  const qint64 id = store.create(numbered(60), defaults).id;
  // 50 of the 60 sources are done, so the reopened session must stand at batch 2 with ten left.
  store.complete_batch(id, 50, 0);
  store.pause(id, "YouTube", 1800, "Zu viele Anfragen");
  store.close();
  ImportSessionStore reopened(path(), clock);
  const ImportSession s = reopened.get(id);
  EXPECT_EQ(s.next_batch, 2);
  EXPECT_EQ(s.sources, numbered(60));
  // The pause end is stored as a point in time, 1000 + 1800, so a restart does not begin the wait
  // anew.
  EXPECT_EQ(s.pause_until, 2800.0);
  EXPECT_EQ(reopened.resumable().size(), 1u);
}

TEST_F(ImportSessionStoreTest, AgeCheckPausesAreResumed) {
  const qint64 age = store.create({"a"}, {}).id;
  const qint64 bot = store.create({"b"}, {}).id;
  const qint64 active = store.create({"c"}, {}).id;
  // Both messages start with "Sign in to confirm", so the match must reach as far as the age part,
  // and it must ignore case. Resuming the bot check by mistake would send the import straight back
  // to the provider that stopped it.
  store.pause(age, "YouTube", std::nullopt, "Sign in to CONFIRM YOUR AGE. This video may be inappropriate");
  store.pause(bot, "YouTube", std::nullopt, "Sign in to confirm you're not a bot");
  EXPECT_EQ(store.recover_misclassified_age_restriction_pauses(), std::vector<qint64>{age});
  const ImportSession s = store.get(age);
  EXPECT_EQ(s.status, QStringLiteral("active"));
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.pause_provider, std::nullopt);
  EXPECT_EQ(store.get(bot).status, QStringLiteral("paused"));
  EXPECT_EQ(store.get(active).status, QStringLiteral("active"));
}

// The message uses a typographic apostrophe, unlike the plain one in the pause message of the test
// above.
ImportResult bot_check(int i) {
  return result(i, "quarantine", "restricted", QStringLiteral("ERROR: Sign in to confirm you’re not a bot"));
}

TEST_F(ImportSessionStoreTest, TrailingBotChecksRewindToTheirBatch) {
  // 100 checked sources (70 queued, 25 quarantined, 5 duplicates), then 30 bot checks.
  std::vector<ImportResult> rows;
  for (int i = 0; i < 100; ++i)
    rows.push_back(i < 70   ? result(i, "queued")
                   : i < 95 ? result(i, "quarantine", "unavailable")
                            : result(i, "duplicate"));
  for (int i = 100; i < 130; ++i) rows.push_back(bot_check(i));
  const qint64 rewound = store.create(numbered(200), {}).id;
  store.record_results(rewound, rows);
  // The cursor ends at 4 and the counters at 30 each, deliberately not matching the rows. The 70
  // and 25 expected later can then only come from counting the remaining rows again.
  for (int i = 0; i < 3; ++i) store.complete_batch(rewound, 10, 10);
  // Leaves the session completed, so the recovery has to reopen a finished import too.
  store.finish(rewound);

  // A bot check followed by an ordinary result was a real restriction: untouched.
  const qint64 kept = store.create(numbered(100), {}).id;
  store.record_results(kept, {result(0, "queued"), bot_check(1), result(2, "queued")});
  store.complete_batch(kept, 2, 1);

  // The first bot check at index 49 rewinds to the first batch.
  const qint64 early = store.create(numbered(100), {}).id;
  std::vector<ImportResult> early_rows;
  for (int i = 0; i < 49; ++i) early_rows.push_back(result(i, "queued"));
  early_rows.push_back(bot_check(49));
  early_rows.push_back(bot_check(50));
  store.record_results(early, early_rows);
  store.complete_batch(early, 49, 1);
  store.pause(early, "YouTube", std::nullopt, "check");

  // User-paused sessions are left for the user.
  const qint64 user = store.create(numbered(10), {}).id;
  store.record_results(user, {bot_check(0)});
  store.pause_by_user(user);

  // Moves the time on, so the updated_at check below can tell the recovery's own stamp from an
  // older one.
  clock.advance(100);
  // Only sessions that were rewound are reported. The one with an ordinary result after its bot
  // check and the one paused by the user are missing.
  EXPECT_EQ(store.recover_youtube_bot_challenge_sessions(), (std::vector<qint64>{rewound, early}));

  ImportSession s = store.get(rewound);
  // The first trailing bot check has index 100. Two full batches of 50 lie before it, so the
  // import goes on at batch 3 and the rows 0 to 99 stay.
  EXPECT_EQ(s.next_batch, 3);
  EXPECT_EQ(s.status, QStringLiteral("active"));
  EXPECT_EQ(s.queued_count, 70);
  EXPECT_EQ(s.quarantine_count, 25);
  EXPECT_EQ(s.updated_at, clock.now());
  const auto left = store.results(rewound);
  ASSERT_EQ(left.size(), 100u);
  EXPECT_EQ(left.back().source, QStringLiteral("s99"));

  s = store.get(early);
  // Index 49 still belongs to batch 1. That batch runs again as a whole, so its 49 queued results
  // are dropped as well, or they would be recorded twice.
  EXPECT_EQ(s.next_batch, 1);
  EXPECT_EQ(s.status, QStringLiteral("active"));
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.queued_count, 0);
  EXPECT_TRUE(store.results(early).empty());

  EXPECT_EQ(store.get(kept).next_batch, 2);
  EXPECT_EQ(store.results(kept).size(), 3u);
  EXPECT_EQ(store.get(user).status, QStringLiteral("user_paused"));
  EXPECT_EQ(store.results(user).size(), 1u);
}

}  // namespace
}  // namespace velmora
