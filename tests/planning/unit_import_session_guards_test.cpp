// Writes to an import session that a user action can race: provider pauses
// and activations apply only from the states they expect, and a batch's audit
// rows and its cursor move together or not at all.

#include <gtest/gtest.h>

#include <QFile>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sqlite.h"
#include "planning/import_sessions.h"
#include "planning/importer.h"
#include "support.h"

namespace velmora {
namespace {

struct GuardStore {
  test::TempDir dir;
  QString path = dir.file(QStringLiteral("imports.sqlite3"));
  ManualClock clock{1000.0};
  ImportSessionStore store{path, clock};

  // A session brought into `status` the way the pipeline gets there.
  qint64 session_in(const QString& status) {
    const qint64 id = store.create({QStringLiteral("a"), QStringLiteral("b")}, {}).id;
    if (status == import_status::paused) store.pause(id, QStringLiteral("YouTube"), 60, QStringLiteral("x"));
    if (status == import_status::user_paused) store.pause_by_user(id);
    if (status == import_status::cancelled) store.cancel(id);
    if (status == import_status::failed) store.finish(id, QStringLiteral("boom"));
    if (status == import_status::completed) store.finish(id);
    EXPECT_EQ(store.get(id).status, status);
    return id;
  }
};

TEST(ImportSessionGuards, WritesApplyOnlyFromTheStatesTheyExpect) {
  struct Case {
    QString from;
    QString after_pause, after_activate, after_pause_by_user;
  };
  const QString active = import_status::active, paused = import_status::paused,
                user_paused = import_status::user_paused, cancelled = import_status::cancelled,
                failed = import_status::failed, completed = import_status::completed;
  const std::vector<Case> cases = {
      {active, paused, active, user_paused},
      {paused, paused, active, user_paused},
      {user_paused, user_paused, active, user_paused},
      {cancelled, cancelled, cancelled, cancelled},
      {failed, failed, active, failed},
      {completed, completed, completed, completed},
  };
  for (const Case& c : cases) {
    GuardStore g;
    EXPECT_EQ(g.store.pause(g.session_in(c.from), "YouTube", 1800, "429").status, c.after_pause)
        << c.from.toStdString();
    EXPECT_EQ(g.store.activate(g.session_in(c.from)).status, c.after_activate) << c.from.toStdString();
    EXPECT_EQ(g.store.pause_by_user(g.session_in(c.from)).status, c.after_pause_by_user) << c.from.toStdString();
  }
  // A stopped import keeps no pause end or provider from a late pause.
  GuardStore g;
  const qint64 id = g.session_in(cancelled);
  const ImportSession late = g.store.pause(id, "YouTube", 1800, "429");
  EXPECT_EQ(late.pause_until, std::nullopt);
  EXPECT_EQ(late.pause_provider, std::nullopt);
  // An explicit set of states narrows activate further: a worker whose pause
  // ran out never wakes a user-paused import.
  const qint64 held = g.session_in(user_paused);
  EXPECT_EQ(g.store.activate(held, {import_status::paused}).status, user_paused);
  EXPECT_EQ(g.store.finish(held, "x", {import_status::active}).status, user_paused);
}

TEST(ImportSessionGuards, AuditRowsAndCursorAreOneCommit) {
  GuardStore g;
  const qint64 id = g.store.create({QStringLiteral("a"), QStringLiteral("b")}, {}).id;
  const std::vector<ImportResult> rows = {
      {QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("queued"), std::nullopt, std::nullopt},
      {QStringLiteral("b"), std::nullopt, QStringLiteral("quarantine"), QStringLiteral("unavailable"),
       QStringLiteral("404")}};
  g.store.stage_batch(id, 1, QStringLiteral("[]"));
  ASSERT_EQ(g.store.staged_batch(id, 1), QStringLiteral("[]"));

  // The cursor write fails (as a full disk would): the audit rows go with it.
  {
    SqliteConnection db(g.path);
    db.exec(
        QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON import_sessions "
                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  EXPECT_ANY_THROW(g.store.complete_batch(id, 1, 1, rows));
  EXPECT_TRUE(g.store.results(id).empty());
  EXPECT_EQ(g.store.get(id).next_batch, 1);
  EXPECT_EQ(g.store.staged_batch(id, 1), QStringLiteral("[]"));

  {
    SqliteConnection db(g.path);
    db.exec(QStringLiteral("DROP TRIGGER refuse;"));
  }
  const ImportSession done = g.store.complete_batch(id, 1, 1, rows);
  EXPECT_EQ(done.next_batch, 2);
  EXPECT_EQ(done.queued_count, 1);
  EXPECT_EQ(done.quarantine_count, 1);
  EXPECT_EQ(g.store.results(id), rows);
  EXPECT_EQ(g.store.staged_batch(id, 1), std::nullopt);
  g.store.stage_batch(id, 2, QStringLiteral("[1]"));
  g.store.delete_session(id);
  EXPECT_EQ(g.store.staged_batch(id, 2), std::nullopt);
}

TEST(TxtFileSize, AFilePickedByMistakeIsRefusedUnread) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("movie.txt"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(MAX_TXT_FILE_BYTES + 1));  // sparse: nothing is written
  }
  try {
    parse_txt_file(path);
    FAIL() << "read a file over the limit";
  } catch (const FileError& error) {
    EXPECT_TRUE(error.message().contains(QStringLiteral("zu groß"))) << error.message().toStdString();
    EXPECT_TRUE(error.message().contains(QStringLiteral("64 MiB"))) << error.message().toStdString();
  }
}

}  // namespace
}  // namespace velmora
