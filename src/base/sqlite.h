#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

class SqliteError : public Error {
 public:
  SqliteError(const QString& message, int code) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using SqlNull = std::monostate;
using SqlValue = std::variant<SqlNull, qint64, double, QString, QByteArray>;

// One result row; columns by index or by name.
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<QString>> names, std::vector<SqlValue> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  int size() const { return static_cast<int>(values_.size()); }
  const SqlValue& at(int index) const { return values_.at(static_cast<size_t>(index)); }
  const SqlValue& at(const QString& name) const;
  bool has(const QString& name) const;
  bool is_null(const QString& name) const { return std::holds_alternative<SqlNull>(at(name)); }

  // Lenient readers: NULL gives the fallback, numbers and texts convert.
  qint64 integer(const QString& name, qint64 fallback = 0) const;
  double real(const QString& name, double fallback = 0.0) const;
  QString text(const QString& name, const QString& fallback = QString()) const;
  std::optional<qint64> optional_integer(const QString& name) const;
  std::optional<double> optional_real(const QString& name) const;
  std::optional<QString> optional_text(const QString& name) const;

 private:
  std::shared_ptr<const std::vector<QString>> names_;
  std::vector<SqlValue> values_;
};

// One SQLite connection shared by all threads of a store. Every statement and
// every transaction runs under one re-entrant lock, so a transaction started by
// one thread is never interleaved with another thread's statements.
class SqliteConnection {
 public:
  struct Options {
    bool read_only = false;
    int busy_timeout_ms = 30000;
    bool wal = true;
  };

  // Opens (and creates, unless read-only) the database file.
  explicit SqliteConnection(const QString& path);
  SqliteConnection(const QString& path, Options options);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  const QString& path() const { return path_; }
  bool is_open() const;
  void close();

  // Runs one or more statements without parameters.
  void exec(const QString& sql);
  // Runs one statement with positional parameters and gives all result rows.
  std::vector<SqlRow> query(const QString& sql, const std::vector<SqlValue>& params = {});
  std::optional<SqlRow> query_one(const QString& sql, const std::vector<SqlValue>& params = {});
  // Runs one statement; gives the number of changed rows.
  int execute(const QString& sql, const std::vector<SqlValue>& params = {});
  qint64 last_insert_id();

  // Runs `work` inside BEGIN IMMEDIATE ... COMMIT; any exception rolls back and
  // propagates. Nested calls join the outer transaction.
  void transaction(const std::function<void()>& work);

  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  // Column names of a table (empty when the table does not exist).
  std::vector<QString> columns(const QString& table);
  bool table_exists(const QString& table);
  QString integrity_check();

 private:
  [[noreturn]] void fail(const QString& what, int code);
  sqlite3_stmt* prepare(const QString& sql, const std::vector<SqlValue>& params);

  QString path_;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
  int transaction_depth_ = 0;
};

}  // namespace velmora
