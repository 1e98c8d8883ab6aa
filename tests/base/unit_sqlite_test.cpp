/*
 * Runs SqliteConnection against real database files, with a fresh temporary folder per test so
 * that no state passes between them. Writes go through exec, execute with bound values, or
 * transaction, and are then read back with query or query_one on the same connection. The failure
 * cases look beyond the exception: at the rows left behind, at the missing file and at the
 * process's open descriptors.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <thread>

#include "base/errors.h"
#include "base/sqlite.h"
#include "support.h"

namespace velmora {
namespace {

TEST(SqliteConnection, TransactionCommitsOrRollsBackWhole) {
  test::TempDir dir;
  SqliteConnection db(dir.file(QStringLiteral("t.sqlite3")));
  db.exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  db.transaction([&] { db.execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("a")}); });
  // The exception has to come out of transaction() unchanged in type, after the rollback. The
  // inner call has already returned normally when it is thrown, so an inner commit of its own
  // would leave "c" behind.
  EXPECT_THROW(db.transaction([&] {
    db.execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("b")});
    // Nested work joins the outer transaction and its failure undoes both rows.
    db.transaction([&] { db.execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {QStringLiteral("c")}); });
    throw InvalidArgument(QStringLiteral("stop"));
  }),
               InvalidArgument);
  const auto rows = db.query(QStringLiteral("SELECT v FROM t ORDER BY id"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(QStringLiteral("v")), QStringLiteral("a"));
  EXPECT_EQ(db.integrity_check(), QStringLiteral("ok"));
}

TEST(SqliteConnection, ParametersNeverBecomeSql) {
  test::TempDir dir;
  SqliteConnection db(dir.file(QStringLiteral("t.sqlite3")));
  db.exec(QStringLiteral("CREATE TABLE t (v TEXT)"));
  // Spliced into the INSERT text, the quote and bracket would close the value and the DROP would
  // run. Bound to the placeholder, the same characters come back unchanged.
  const QString hostile = QStringLiteral("x'); DROP TABLE t; --");
  db.execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {hostile});
  ASSERT_TRUE(db.table_exists(QStringLiteral("t")));
  EXPECT_EQ(db.query_one(QStringLiteral("SELECT v FROM t"))->text(QStringLiteral("v")), hostile);
}

TEST(SqliteConnection, ReadOnlyOpeningNeitherCreatesNorWrites) {
  test::TempDir dir;
  const QString missing = dir.file(QStringLiteral("missing.sqlite3"));
  EXPECT_THROW(SqliteConnection(missing, {.read_only = true}), SqliteError);
  EXPECT_FALSE(QFileInfo::exists(missing));
  // In a URI, # starts the fragment and ? the query, so a path passed on unescaped in that form
  // would be cut at "x ". Both openings must reach the same file.
  const QString path = dir.file(QStringLiteral("x #1?.sqlite3"));
  { SqliteConnection(path).exec(QStringLiteral("CREATE TABLE t (v)")); }
  SqliteConnection ro(path, {.read_only = true});
  EXPECT_TRUE(ro.table_exists(QStringLiteral("t")));
  // The table is known to exist here, so the failure comes from the read-only mode and not from a
  // missing table.
  EXPECT_THROW(ro.exec(QStringLiteral("INSERT INTO t VALUES (1)")), SqliteError);
}

// Whether this process still holds `path` open, as the kernel lists it.
bool held_open(const QString& path) {
  // The kernel lists resolved paths, so a temporary folder reached through a symbolic link would
  // not match otherwise. The file must exist, as canonicalFilePath() returns an empty string if it
  // does not.
  const QString wanted = QFileInfo(path).canonicalFilePath();
  for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
    if (entry.symLinkTarget() == wanted) return true;
  }
  return false;
}

TEST(SqliteConnection, AFileThatIsNoDatabaseFailsWithoutStayingOpen) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("notes.sqlite3"));
  test::write_text(path, QStringLiteral("plain text, not a database file, long enough to fill a header page"));
  EXPECT_THROW(SqliteConnection{path}, SqliteError);
  // C++ runs no destructor for an object whose constructor threw, so the handle must be released
  // on the failure path itself.
  EXPECT_FALSE(held_open(path));
}

TEST(SqliteConnection, ThreadsShareOneConnectionWithoutInterleaving) {
  test::TempDir dir;
  SqliteConnection db(dir.file(QStringLiteral("t.sqlite3")));
  db.exec(QStringLiteral("CREATE TABLE c (n INTEGER)"));
  db.execute(QStringLiteral("INSERT INTO c VALUES (0)"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Read and write must share one transaction. If two threads both read 7, both would write
        // 8 and one step would be lost; 4 threads with 100 steps each must end at exactly 400.
        db.transaction([&] {
          const qint64 n = db.query_one(QStringLiteral("SELECT n FROM c"))->integer(QStringLiteral("n"));
          db.execute(QStringLiteral("UPDATE c SET n = ?"), {n + 1});
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(db.query_one(QStringLiteral("SELECT n FROM c"))->integer(QStringLiteral("n")), 400);
}

}  // namespace
}  // namespace velmora
