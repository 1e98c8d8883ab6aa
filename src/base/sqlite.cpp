/*
 * Wraps one SQLite handle so that several threads can share it and get their results as Qt values.
 * Statements with parameters go through prepare, which compiles and binds, then are stepped by
 * query or execute and finalised by StatementGuard; exec hands whole scripts to SQLite directly.
 * The handle, the transaction depth and the recursive mutex are shared state: public calls take
 * the mutex themselves, while prepare and fail rely on the caller holding it. Result rows own
 * copies of their values, so they stay usable after the statement and even the connection are
 * gone.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace velmora {
namespace {

// Finalises a statement however the scope is left.
struct StatementGuard {
  sqlite3_stmt* statement;
  ~StatementGuard() { sqlite3_finalize(statement); }
};

}  // namespace

// Linear, case-sensitive search. When a query yields the same column name twice, the first one
// wins. An unknown name throws std::out_of_range, not SqliteError, and the lenient readers pass
// that on: their fallback covers NULL and unconvertible values, not a misspelt column.
const SqlValue& SqlRow::at(const QString& name) const {
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range("no column " + name.toStdString());
}

bool SqlRow::has(const QString& name) const {
  for (const QString& n : *names_) {
    if (n == name) return true;
  }
  return false;
}

qint64 SqlRow::integer(const QString& name, qint64 fallback) const {
  return optional_integer(name).value_or(fallback);
}

double SqlRow::real(const QString& name, double fallback) const {
  return optional_real(name).value_or(fallback);
}

QString SqlRow::text(const QString& name, const QString& fallback) const {
  return optional_text(name).value_or(fallback);
}

std::optional<qint64> SqlRow::optional_integer(const QString& name) const {
  const SqlValue& v = at(name);
  if (auto p = std::get_if<qint64>(&v)) return *p;
  // The cast drops the fraction: 2.9 reads as 2 and -2.9 as -2.
  if (auto p = std::get_if<double>(&v)) return static_cast<qint64>(*p);
  if (auto p = std::get_if<QString>(&v)) {
    bool ok = false;
    // Text must be a whole number apart from outer spaces: " 42 " gives 42, while "4.5" fails and
    // ends as no value.
    const qint64 n = p->trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

std::optional<double> SqlRow::optional_real(const QString& name) const {
  const SqlValue& v = at(name);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<qint64>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<QString>(&v)) {
    bool ok = false;
    const double n = p->trimmed().toDouble(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

std::optional<QString> SqlRow::optional_text(const QString& name) const {
  const SqlValue& v = at(name);
  if (auto p = std::get_if<QString>(&v)) return *p;
  if (auto p = std::get_if<qint64>(&v)) return QString::number(*p);
  // 17 significant digits are enough to read the same double back, at the price of longer text:
  // 0.1 becomes "0.10000000000000001".
  if (auto p = std::get_if<double>(&v)) return QString::number(*p, 'g', 17);
  if (auto p = std::get_if<QByteArray>(&v)) return QString::fromUtf8(*p);
  return std::nullopt;
}

SqliteConnection::SqliteConnection(const QString& path) : SqliteConnection(path, Options{}) {}

SqliteConnection::SqliteConnection(const QString& path, Options options) : path_(path) {
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  QString target = path;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
    // A URI keeps the file from being created when it is missing.
    target = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
             QStringLiteral("?mode=ro");
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const QString parent = QFileInfo(path).absolutePath();
    QDir().mkpath(parent);
    // A plain path: the name is never read as a URI.
    flags &= ~SQLITE_OPEN_URI;
  }
  const int rc = sqlite3_open_v2(target.toUtf8().constData(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It owns the message, so the text
    // is copied before the handle is closed; a null handle means it could not be allocated.
    const QString message = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(QStringLiteral("cannot open %1: %2").arg(path, message), rc);
  }
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  sqlite3_extended_result_codes(db_, 1);
  try {
    if (!options.read_only && options.wal) exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!options.read_only) exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
  } catch (...) {
    // A file that is no database opens fine and fails only here; no destructor
    // runs for a constructor that throws, so the handle is closed by hand.
    close();
    throw;
  }
}

SqliteConnection::~SqliteConnection() {
  close();
}

bool SqliteConnection::is_open() const {
  return db_ != nullptr;
}

void SqliteConnection::close() {
  std::lock_guard guard(mutex_);
  if (db_) {
    // close_v2 tolerates statements that are not finalised yet and frees the handle after the last
    // of them. Clearing db_ makes a second close do nothing and lets later calls fail with
    // "database is closed".
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Reads the connection's latest error text, so it has to be called before another SQLite call on
// this handle replaces it.
void SqliteConnection::fail(const QString& what, int code) {
  const QString message = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("database is closed");
  throw SqliteError(what + QStringLiteral(": ") + message, code);
}

// SQLite stops at the first failing statement; those before it keep their effect unless a
// transaction surrounds the script.
void SqliteConnection::exec(const QString& sql) {
  std::lock_guard guard(mutex_);
  if (!db_) fail(QStringLiteral("exec"), SQLITE_MISUSE);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // The message was allocated by SQLite and must go back through sqlite3_free, hence the copy
    // first.
    const QString message = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    throw SqliteError(message, rc);
  }
}

// The returned statement belongs to the caller. The mutex must already be held. Placeholders
// without a matching entry in `params` stay NULL, while surplus entries make the bind fail.
sqlite3_stmt* SqliteConnection::prepare(const QString& sql, const std::vector<SqlValue>& params) {
  if (!db_) fail(QStringLiteral("prepare"), SQLITE_MISUSE);
  sqlite3_stmt* statement = nullptr;
  const QByteArray utf8 = sql.toUtf8();
  int rc = sqlite3_prepare_v2(db_, utf8.constData(), static_cast<int>(utf8.size()), &statement, nullptr);
  if (rc != SQLITE_OK) fail(QStringLiteral("prepare"), rc);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to index 1.
    const int index = static_cast<int>(i) + 1;
    const SqlValue& value = params[i];
    if (std::holds_alternative<SqlNull>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (auto p = std::get_if<qint64>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *p);
    } else if (auto p = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *p);
    } else if (auto p = std::get_if<QString>(&value)) {
      const QByteArray text = p->toUtf8();
      // SQLITE_TRANSIENT makes SQLite copy the bytes at once; `text` dies at the end of this
      // branch, long before the statement is stepped.
      rc = sqlite3_bind_text(statement, index, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else if (auto p = std::get_if<QByteArray>(&value)) {
      rc = sqlite3_bind_blob(statement, index, p->constData(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      // No StatementGuard owns the statement yet, so it is finalised here before fail throws.
      sqlite3_finalize(statement);
      fail(QStringLiteral("bind"), rc);
    }
  }
  return statement;
}

std::vector<SqlRow> SqliteConnection::query(const QString& sql, const std::vector<SqlValue>& params) {
  std::lock_guard guard(mutex_);
  // Declared after the lock guard and therefore destroyed before it: the statement is finalised
  // while the mutex is still held.
  StatementGuard statement{prepare(sql, params)};
  const int count = sqlite3_column_count(statement.statement);
  // One name list is shared by all rows of the result, so a row costs only its values.
  auto names = std::make_shared<std::vector<QString>>();
  for (int i = 0; i < count; ++i) names->push_back(QString::fromUtf8(sqlite3_column_name(statement.statement, i)));
  std::vector<SqlRow> rows;
  for (;;) {
    const int rc = sqlite3_step(statement.statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(QStringLiteral("step"), rc);
    std::vector<SqlValue> values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      switch (sqlite3_column_type(statement.statement, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<qint64>(sqlite3_column_int64(statement.statement, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(statement.statement, i));
          break;
        case SQLITE_TEXT:
          values.emplace_back(
              QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.statement, i)),
                                sqlite3_column_bytes(statement.statement, i)));
          break;
        case SQLITE_BLOB:
          values.emplace_back(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement.statement, i)),
                                         sqlite3_column_bytes(statement.statement, i)));
          break;
        default:
          values.emplace_back(SqlNull{});
      }
    }
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

// Collects the full result before taking the first row, so a query that can match many rows is
// better given a LIMIT 1.
std::optional<SqlRow> SqliteConnection::query_one(const QString& sql, const std::vector<SqlValue>& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int SqliteConnection::execute(const QString& sql, const std::vector<SqlValue>& params) {
  std::lock_guard guard(mutex_);
  StatementGuard statement{prepare(sql, params)};
  // Steps to the end even when the statement returns rows, as one with RETURNING does; the rows
  // are discarded.
  for (;;) {
    const int rc = sqlite3_step(statement.statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(QStringLiteral("step"), rc);
  }
  // Read under the same lock as the step, so no other thread's change can slip in. SQLite counts
  // the latest INSERT, UPDATE or DELETE, so the number is meaningful only after one of those.
  return sqlite3_changes(db_);
}

// The id belongs to the connection, not to the calling thread. Hold lock() or a transaction across
// the insert and this call, or another thread's insert may come between. Gives 0 when closed.
qint64 SqliteConnection::last_insert_id() {
  std::lock_guard guard(mutex_);
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

void SqliteConnection::transaction(const std::function<void()>& work) {
  std::lock_guard guard(mutex_);
  // The mutex is re-entrant, so a depth above zero can only be seen by the thread that owns the
  // transaction. A nested call goes from 1 to 2 and back without a savepoint: if the outer work
  // catches its exception, the nested writes stay and are committed with the rest.
  if (transaction_depth_ > 0) {
    ++transaction_depth_;
    try {
      work();
    } catch (...) {
      --transaction_depth_;
      throw;
    }
    --transaction_depth_;
    return;
  }
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not
  // halfway through the work. If it throws, the depth is still 0.
  exec(QStringLiteral("BEGIN IMMEDIATE"));
  transaction_depth_ = 1;
  try {
    work();
    exec(QStringLiteral("COMMIT"));
  } catch (...) {
    transaction_depth_ = 0;
    // A failed COMMIT lands here as well. SQLite may already have rolled back by itself, on a full
    // disk for example, and the work may have closed the connection; in both cases there is
    // nothing left to roll back.
    if (db_ && !sqlite3_get_autocommit(db_)) {
      try {
        exec(QStringLiteral("ROLLBACK"));
      } catch (...) {
        // The original failure is the one worth reporting.
      }
    }
    throw;
  }
  transaction_depth_ = 0;
}

std::vector<QString> SqliteConnection::columns(const QString& table) {
  std::vector<QString> names;
  for (const SqlRow& row : query(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table})) {
    names.push_back(row.text(QStringLiteral("name")));
  }
  return names;
}

bool SqliteConnection::table_exists(const QString& table) {
  return query_one(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?"), {table}).has_value();
}

// A sound database yields the single line "ok"; otherwise each line describes a problem.
QString SqliteConnection::integrity_check() {
  QStringList lines;
  for (const SqlRow& row : query(QStringLiteral("PRAGMA integrity_check")))
    lines << row.text(QStringLiteral("integrity_check"));
  return lines.join(u'\n');
}

}  // namespace velmora
