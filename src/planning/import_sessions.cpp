/*
 * Splits lists of links into numbered batches and keeps each import's progress in SQLite, so that
 * it can continue from the stored batch number. A session is created with its trimmed sources,
 * then each finished batch adds to the counters and moves next_batch on, until finish marks it
 * completed or failed. Pausing, activating and cancelling are single UPDATE statements, several of
 * which name the states they may leave, so a late call cannot overwrite a newer decision. Methods
 * that change a session mostly reread the row and return what is really stored. The two recovery
 * methods repair sessions by looking at their saved errors or result rows.
 */
#include "planning/import_sessions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "base/sqlite.h"
#include "base/text.h"

namespace velmora {

std::vector<ImportBatch> iter_import_batches(const QStringList& items, int batch_size) {
  if (batch_size < 1) throw InvalidArgument(QStringLiteral("batch_size must be at least 1"));
  std::vector<ImportBatch> batches;
  // Rounds up to whole batches: 5 items at size 2 give (5 + 2 - 1) / 2 = 3, the last batch holding
  // one item.
  batches.reserve(static_cast<size_t>((items.size() + batch_size - 1) / batch_size));
  int number = 1;
  for (qsizetype start = 0; start < items.size(); start += batch_size, ++number) {
    batches.push_back(ImportBatch{number, items.mid(start, batch_size)});
  }
  return batches;
}

// Cuts out a single batch with the same numbering as iter_import_batches, without building the
// others. Number 3 at size 2 starts at item 4; a number below 1 or past the end gives nullopt.
std::optional<ImportBatch> import_batch(const QStringList& items, int number, int batch_size) {
  if (batch_size < 1) throw InvalidArgument(QStringLiteral("batch_size must be at least 1"));
  if (number < 1) return std::nullopt;
  // The cast comes before the multiplication so that the product is computed in qsizetype and not
  // in int.
  const qsizetype start = static_cast<qsizetype>(number - 1) * batch_size;
  if (start >= items.size()) return std::nullopt;
  return ImportBatch{number, items.mid(start, batch_size)};
}

// Fractions are cut off, so 2.9 seconds left count as 2 and anything under one second as 0. A
// result of 0 therefore means either that the pause is practically over or that no end time is
// set.
qint64 ImportSession::remaining_pause_seconds(double now) const {
  if (!pause_until) return 0;
  const double left = std::trunc(*pause_until - now);
  return left > 0 ? static_cast<qint64>(left) : 0;
}

qint64 ImportSession::remaining_pause_seconds() const {
  return remaining_pause_seconds(SystemClock::instance().now());
}

namespace {

// session_from reads these columns by name, so a column added there must be added here as well.
constexpr auto SESSION_COLUMNS =
    "id, sources_json, defaults_json, next_batch, total_batches, status, pause_until, pause_provider, "
    "queued_count, quarantine_count, last_error, created_at, updated_at";

SqlValue text_or_null(const std::optional<QString>& text) {
  return text ? SqlValue(*text) : SqlValue(SqlNull{});
}

// JSON that does not parse yields an empty list or map instead of an error, and a value that is
// not a string becomes an empty string.
ImportSession session_from(const SqlRow& row) {
  ImportSession session;
  session.id = row.integer(QStringLiteral("id"));
  const QJsonDocument sources = QJsonDocument::fromJson(row.text(QStringLiteral("sources_json")).toUtf8());
  for (const QJsonValue& value : sources.array()) session.sources.push_back(value.toString());
  const QJsonDocument defaults = QJsonDocument::fromJson(row.text(QStringLiteral("defaults_json")).toUtf8());
  const QJsonObject object = defaults.object();
  for (auto it = object.begin(); it != object.end(); ++it) session.defaults[it.key()] = it.value().toString();
  session.next_batch = static_cast<int>(row.integer(QStringLiteral("next_batch"), 1));
  session.total_batches = static_cast<int>(row.integer(QStringLiteral("total_batches")));
  session.status = row.text(QStringLiteral("status"));
  session.pause_until = row.optional_real(QStringLiteral("pause_until"));
  session.pause_provider = row.optional_text(QStringLiteral("pause_provider"));
  session.queued_count = static_cast<int>(row.integer(QStringLiteral("queued_count")));
  session.quarantine_count = static_cast<int>(row.integer(QStringLiteral("quarantine_count")));
  session.last_error = row.optional_text(QStringLiteral("last_error"));
  session.created_at = row.real(QStringLiteral("created_at"));
  session.updated_at = row.real(QStringLiteral("updated_at"));
  return session;
}

ImportResult result_from(const SqlRow& row) {
  return ImportResult{row.text(QStringLiteral("source")), row.optional_text(QStringLiteral("title")),
                      row.text(QStringLiteral("status")), row.optional_text(QStringLiteral("reason")),
                      row.optional_text(QStringLiteral("detail"))};
}

// Both fragments are needed: "confirm you" alone would also match "confirm your age", which is an
// age restriction and no bot check.
bool is_bot_check(const ImportResult& result) {
  if (result.reason.value_or(QString()) != QLatin1String("restricted")) return false;
  const QString detail = case_fold(result.detail.value_or(QString()));
  return detail.contains(QLatin1String("confirm you")) && detail.contains(QLatin1String("not a bot"));
}

}  // namespace

// Opens the database and creates whatever is missing. IF NOT EXISTS leaves an existing table as it
// is, so a new column in these statements would not reach databases that already have the table.
ImportSessionStore::ImportSessionStore(const QString& path, Clock& clock) : clock_(clock) {
  SqliteConnection::Options options;
  options.busy_timeout_ms = 5000;
  options.wal = true;
  db_ = std::make_unique<SqliteConnection>(path, options);
  db_->exec(
      QStringLiteral("CREATE TABLE IF NOT EXISTS import_sessions ("
                     " id INTEGER PRIMARY KEY,"
                     " sources_json TEXT NOT NULL,"
                     " defaults_json TEXT NOT NULL,"
                     " next_batch INTEGER NOT NULL DEFAULT 1,"
                     " total_batches INTEGER NOT NULL,"
                     " status TEXT NOT NULL,"
                     " pause_until REAL,"
                     " pause_provider TEXT,"
                     " queued_count INTEGER NOT NULL DEFAULT 0,"
                     " quarantine_count INTEGER NOT NULL DEFAULT 0,"
                     " last_error TEXT,"
                     " created_at REAL NOT NULL,"
                     " updated_at REAL NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS import_session_results ("
                     " session_id INTEGER NOT NULL REFERENCES import_sessions(id) ON DELETE CASCADE,"
                     " source TEXT NOT NULL,"
                     " title TEXT,"
                     " status TEXT NOT NULL,"
                     " reason TEXT,"
                     " detail TEXT,"
                     " created_at REAL NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS import_batch_stage ("
                     " session_id INTEGER NOT NULL,"
                     " batch INTEGER NOT NULL,"
                     " outcome TEXT NOT NULL,"
                     " PRIMARY KEY (session_id, batch));"
                     "CREATE INDEX IF NOT EXISTS import_sessions_resumable ON import_sessions(status, updated_at);"));
}

ImportSessionStore::~ImportSessionStore() = default;

void ImportSessionStore::close() {
  db_->close();
}

// Blank sources are dropped before the batches are counted: five sources with one blank leave
// four, which is two batches at size 2. The batch size itself is not stored, so whoever cuts the
// batches later must use the same one for total_batches to fit.
ImportSession ImportSessionStore::create(const QStringList& sources, const std::map<QString, QString>& defaults,
                                         int batch_size) {
  if (batch_size < 1) throw InvalidArgument(QStringLiteral("batch_size must be at least 1"));
  QJsonArray kept;
  for (const QString& source : sources) {
    const QString trimmed = source.trimmed();
    if (!trimmed.isEmpty()) kept.append(trimmed);
  }
  if (kept.isEmpty()) throw InvalidArgument(QStringLiteral("an import session needs at least one source"));
  QJsonObject defaults_object;
  for (const auto& [key, value] : defaults) defaults_object.insert(key, value);
  const qint64 total = (kept.size() + batch_size - 1) / batch_size;
  const double now = clock_.now();
  // Held until the new row is read back, because last_insert_id belongs to the connection and
  // another thread's insert in between would change it.
  auto guard = db_->lock();
  db_->execute(QStringLiteral("INSERT INTO import_sessions (sources_json, defaults_json, next_batch, total_batches, "
                              "status, created_at, updated_at) VALUES (?, ?, 1, ?, 'active', ?, ?)"),
               {QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)),
                QString::fromUtf8(QJsonDocument(defaults_object).toJson(QJsonDocument::Compact)), total, now, now});
  return get(db_->last_insert_id());
}

// Throws NotFound for an unknown id. The methods below that end in get rely on this, since an
// UPDATE that matches no row is no error in SQLite.
ImportSession ImportSessionStore::get(qint64 id) {
  const auto row = db_->query_one(
      QStringLiteral("SELECT %1 FROM import_sessions WHERE id = ?").arg(QLatin1String(SESSION_COLUMNS)), {id});
  if (!row) throw NotFound(QStringLiteral("import session %1 not found").arg(id));
  return session_from(*row);
}

// The clause is spliced into the statement as it stands, so it must be fixed text like that of the
// callers here and never carry outside values.
std::vector<ImportSession> ImportSessionStore::select_sessions(const QString& where_and_order) {
  std::vector<ImportSession> sessions;
  for (const SqlRow& row : db_->query(
           QStringLiteral("SELECT %1 FROM import_sessions %2").arg(QLatin1String(SESSION_COLUMNS), where_and_order)))
    sessions.push_back(session_from(row));
  return sessions;
}

// Sessions paused by the user are left out on purpose; they need an explicit activate first. The
// least recently changed session comes first.
std::vector<ImportSession> ImportSessionStore::resumable() {
  return select_sessions(QStringLiteral("WHERE status IN ('active', 'paused') ORDER BY updated_at, id"));
}

// Everything but completed sessions. Sorting by creation time keeps an entry's position stable
// while its progress updates updated_at.
std::vector<ImportSession> ImportSessionStore::visible() {
  return select_sessions(QStringLiteral(
      "WHERE status IN ('active', 'paused', 'user_paused', 'cancelled', 'failed') ORDER BY created_at, id"));
}

// Adds one batch's counts to the totals and moves next_batch on by one. It does not compare
// next_batch with total_batches: reaching the end leaves the session active until finish is
// called.
ImportSession ImportSessionStore::complete_batch(qint64 id, int queued, int quarantined) {
  auto guard = db_->lock();
  // A batch that was already being checked when the user paused or stopped the
  // import still counts, but must not bring the session back to life: a
  // stopped import would otherwise continue at the next start.
  db_->execute(
      QStringLiteral("UPDATE import_sessions SET next_batch = next_batch + 1,"
                     " queued_count = queued_count + ?, quarantine_count = quarantine_count + ?,"
                     " status = CASE WHEN status IN ('user_paused', 'cancelled') THEN status ELSE 'active' END,"
                     " pause_until = NULL, pause_provider = NULL, updated_at = ? WHERE id = ?"),
      {static_cast<qint64>(queued), static_cast<qint64>(quarantined), clock_.now(), id});
  return get(id);
}

ImportSession ImportSessionStore::complete_batch(qint64 id, int queued, int quarantined,
                                                 const std::vector<ImportResult>& results) {
  auto guard = db_->lock();
  // Result rows, counters and the removal of staged outcomes commit together. If the rows were
  // saved without the step to the next batch, the batch would run again after a crash and its
  // results would be listed twice.
  db_->transaction([&] {
    record_results(id, results);
    complete_batch(id, queued, quarantined);
    db_->execute(QStringLiteral("DELETE FROM import_batch_stage WHERE session_id = ?"), {id});
  });
  return get(id);
}

namespace {

// "status IN (?, ?, …)" with one placeholder per state; the states are bound,
// never spliced into the statement.
QString status_in(const QStringList& states, std::vector<SqlValue>& bind) {
  // The states are appended to the end of bind, so the returned clause must hold the last
  // placeholders of its statement, after those for the values already in the list.
  QStringList marks;
  for (const QString& state : states) {
    marks << QStringLiteral("?");
    bind.push_back(state);
  }
  return QStringLiteral("status IN (%1)").arg(marks.join(QStringLiteral(", ")));
}

}  // namespace

// Without seconds the pause has no end time, and remaining_pause_seconds then reports 0.
ImportSession ImportSessionStore::pause(qint64 id, const QString& provider, std::optional<double> seconds,
                                        const QString& detail) {
  const double now = clock_.now();
  SqlValue until = SqlNull{};
  if (seconds) {
    // Whole seconds, at least one: 90.7 becomes 90, 0.4 becomes 1, and an infinite or NaN value
    // also becomes 1 so that no unusable time is stored.
    const double whole = std::isfinite(*seconds) ? std::trunc(*seconds) : 1.0;
    until = now + std::max(1.0, whole);
  }
  std::vector<SqlValue> bind{until, provider, detail, now, id};
  // Only active or already paused sessions may change. If the user has paused or cancelled
  // meanwhile, the UPDATE matches nothing and the returned session shows that state.
  const QString guard_clause = status_in({import_status::active, import_status::paused}, bind);
  auto guard = db_->lock();
  db_->execute(QStringLiteral("UPDATE import_sessions SET status = 'paused', pause_until = ?, pause_provider = ?,"
                              " last_error = ?, updated_at = ? WHERE id = ? AND %1")
                   .arg(guard_clause),
               bind);
  return get(id);
}

// With an empty list, every state but completed and cancelled may be reactivated; a filled list
// replaces that default. last_error is kept, so the cause of an earlier pause stays readable.
ImportSession ImportSessionStore::activate(qint64 id, const QStringList& from) {
  std::vector<SqlValue> bind{clock_.now(), id};
  const QString guard_clause = status_in(from.isEmpty() ? QStringList{import_status::active, import_status::paused,
                                                                      import_status::user_paused, import_status::failed}
                                                        : from,
                                         bind);
  auto guard = db_->lock();
  db_->execute(QStringLiteral("UPDATE import_sessions SET status = 'active', pause_until = NULL,"
                              " pause_provider = NULL, updated_at = ? WHERE id = ? AND %1")
                   .arg(guard_clause),
               bind);
  return get(id);
}

// Drops the timed wait and its error as well, because from now on the user and not a clock decides
// when the import goes on.
ImportSession ImportSessionStore::pause_by_user(qint64 id) {
  std::vector<SqlValue> bind{clock_.now(), id};
  const QString guard_clause = status_in({import_status::active, import_status::paused}, bind);
  auto guard = db_->lock();
  db_->execute(QStringLiteral("UPDATE import_sessions SET status = 'user_paused', pause_until = NULL,"
                              " pause_provider = NULL, last_error = NULL, updated_at = ? WHERE id = ? AND %1")
                   .arg(guard_clause),
               bind);
  return get(id);
}

// Has no state condition, so it takes effect from whatever state the session is in. The row and
// its results stay until delete_session removes them.
ImportSession ImportSessionStore::cancel(qint64 id) {
  auto guard = db_->lock();
  db_->execute(QStringLiteral("UPDATE import_sessions SET status = 'cancelled', pause_until = NULL,"
                              " pause_provider = NULL, last_error = NULL, updated_at = ? WHERE id = ?"),
               {clock_.now(), id});
  return get(id);
}

// An empty error means success: the status becomes completed and last_error is cleared. Any other
// text is stored with the status failed.
ImportSession ImportSessionStore::finish(qint64 id, const QString& error, const QStringList& from) {
  const bool failed = !error.isEmpty();
  std::vector<SqlValue> bind{failed ? SqlValue(QStringLiteral("failed")) : SqlValue(QStringLiteral("completed")),
                             failed ? SqlValue(error) : SqlValue(SqlNull{}), clock_.now(), id};
  // "1" is always true in SQL, so an empty list means no restriction. An empty IN list would match
  // no session at all.
  const QString guard_clause = from.isEmpty() ? QStringLiteral("1") : status_in(from, bind);
  auto guard = db_->lock();
  db_->execute(QStringLiteral("UPDATE import_sessions SET status = ?, last_error = ?, updated_at = ?"
                              " WHERE id = ? AND %1")
                   .arg(guard_clause),
               bind);
  return get(id);
}

// The primary key is session and batch, so staging the same batch again replaces its earlier
// outcome. The outcome stays until complete_batch is called with results or the session is
// deleted.
void ImportSessionStore::stage_batch(qint64 id, int number, const QString& outcome) {
  db_->execute(
      QStringLiteral("INSERT OR REPLACE INTO import_batch_stage (session_id, batch, outcome) VALUES (?, ?, ?)"),
      {id, static_cast<qint64>(number), outcome});
}

std::optional<QString> ImportSessionStore::staged_batch(qint64 id, int number) {
  const auto row =
      db_->query_one(QStringLiteral("SELECT outcome FROM import_batch_stage WHERE session_id = ? AND batch = ?"),
                     {id, static_cast<qint64>(number)});
  if (!row) return std::nullopt;
  return row->text(QStringLiteral("outcome"));
}

// An unknown id simply deletes nothing; unlike the updating methods this one does not throw
// NotFound.
void ImportSessionStore::delete_session(qint64 id) {
  // Foreign keys are not enforced here, so the audit rows go explicitly.
  db_->transaction([&] {
    db_->execute(QStringLiteral("DELETE FROM import_session_results WHERE session_id = ?"), {id});
    db_->execute(QStringLiteral("DELETE FROM import_batch_stage WHERE session_id = ?"), {id});
    db_->execute(QStringLiteral("DELETE FROM import_sessions WHERE id = ?"), {id});
  });
}

// Rows are inserted in the order given, all or none. That order matters, because results and the
// bot check recovery treat the row id as the position in the import.
void ImportSessionStore::record_results(qint64 id, const std::vector<ImportResult>& results) {
  if (results.empty()) return;
  const double now = clock_.now();
  db_->transaction([&] {
    for (const ImportResult& result : results) {
      db_->execute(QStringLiteral("INSERT INTO import_session_results (session_id, source, title, status, reason,"
                                  " detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {id, result.source, text_or_null(result.title), result.status, text_or_null(result.reason),
                    text_or_null(result.detail), now});
    }
  });
}

std::vector<ImportResult> ImportSessionStore::results(qint64 id) {
  std::vector<ImportResult> rows;
  for (const SqlRow& row : db_->query(QStringLiteral("SELECT source, title, status, reason, detail FROM "
                                                     "import_session_results WHERE session_id = ? ORDER BY rowid"),
                                      {id}))
    rows.push_back(result_from(row));
  return rows;
}

// Reactivates paused sessions whose error is only an age confirmation, which concerns a single
// video and is no reason to hold the whole import. Returns the ids it changed.
std::vector<qint64> ImportSessionStore::recover_misclassified_age_restriction_pauses() {
  std::vector<qint64> changed;
  // Spans the reading and the updates, so no other thread using this connection can change a
  // session between its selection and its UPDATE.
  auto guard = db_->lock();
  for (const ImportSession& session : select_sessions(QStringLiteral("WHERE status = 'paused' ORDER BY id"))) {
    if (!session.last_error || !session.last_error->toLower().contains(QLatin1String("confirm your age"))) continue;
    db_->execute(QStringLiteral("UPDATE import_sessions SET status = 'active', pause_until = NULL,"
                                " pause_provider = NULL, last_error = NULL, updated_at = ? WHERE id = ?"),
                 {clock_.now(), session.id});
    changed.push_back(session.id);
  }
  return changed;
}

// Rewinds sessions whose results end in nothing but bot checks, so that those sources are tried
// again. It relies on one result row per source, in source order, and on batches of
// IMPORT_BATCH_SIZE. Returns the ids of the sessions it rewound.
std::vector<qint64> ImportSessionStore::recover_youtube_bot_challenge_sessions() {
  std::vector<qint64> changed;
  auto guard = db_->lock();
  for (const ImportSession& session :
       select_sessions(QStringLiteral("WHERE status IN ('active', 'paused', 'completed') ORDER BY id"))) {
    const std::vector<ImportResult> rows = results(session.id);
    // The row count stands for "no bot check found", which also covers a session without results.
    size_t first = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (is_bot_check(rows[i])) {
        first = i;
        break;
      }
    }
    if (first == rows.size()) continue;
    // If a different result follows the first bot check, the import did get past it, and the
    // session is left alone.
    bool trailing_only = true;
    for (size_t i = first; i < rows.size(); ++i) trailing_only = trailing_only && is_bot_check(rows[i]);
    if (!trailing_only) continue;

    // Goes back to the start of the batch holding the first bot check, since only whole batches
    // can be repeated. If IMPORT_BATCH_SIZE were 50 and the first one sat at index 107, rewind
    // would be 107 - 7 = 100 and next_batch 100 / 50 + 1 = 3.
    const size_t rewind = first - first % IMPORT_BATCH_SIZE;
    qint64 queued = 0;
    qint64 quarantined = 0;
    // The stored totals include the batches about to be repeated, so both counters are rebuilt
    // from the rows that stay.
    for (size_t i = 0; i < rewind; ++i) {
      if (rows[i].status == QLatin1String("queued")) ++queued;
      if (rows[i].status == QLatin1String("quarantine")) ++quarantined;
    }
    // Progress and rows change together, otherwise the repeated batches would add a second set of
    // results. In the DELETE, LIMIT -1 means no limit; SQLite accepts OFFSET only after a LIMIT.
    db_->transaction([&] {
      db_->execute(
          QStringLiteral("UPDATE import_sessions SET next_batch = ?, status = 'active', pause_until = NULL,"
                         " pause_provider = NULL, last_error = NULL, queued_count = ?,"
                         " quarantine_count = ?, updated_at = ? WHERE id = ?"),
          {static_cast<qint64>(rewind / IMPORT_BATCH_SIZE + 1), queued, quarantined, clock_.now(), session.id});
      // Results are ordered by row id; drop everything from the rewind point on.
      db_->execute(QStringLiteral("DELETE FROM import_session_results WHERE session_id = ? AND rowid IN ("
                                  "SELECT rowid FROM import_session_results WHERE session_id = ?"
                                  " ORDER BY rowid LIMIT -1 OFFSET ?)"),
                   {session.id, session.id, static_cast<qint64>(rewind)});
    });
    changed.push_back(session.id);
  }
  return changed;
}

}  // namespace velmora
