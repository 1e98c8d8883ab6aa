/*
 * Keeps a persistent download queue in one SQLite table that several threads and processes may
 * share. Opening first brings the table to the current shape; then enqueue adds pending rows,
 * claim_next turns the lowest eligible id into a running row, and transition, mark, mark_if or
 * retry move it on. Rows waiting for a retry become claimable again once their stored time has
 * passed. After a restart, rows still marked running are picked up by recover_running or
 * quarantine_interrupted. Methods that return a changed item write and read it back inside one
 * transaction, so the caller sees the row as that write left it.
 */
#include "planning/queue.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/sqlite.h"
#include "base/text.h"

namespace velmora {
namespace {

// The trailing blank lets callers append WHERE or ORDER BY directly. item_from_row reads these
// columns by name, so a field added there needs its column here as well.
const QString SELECT_COLUMNS = QStringLiteral(
    "SELECT id, source_kind, source_value, normalized_key, status, attempt_count, available_at, created_at, "
    "updated_at, last_error, media_type, format_or_quality, output_directory, title, destination, extractor, "
    "media_id, duration_seconds FROM queue_items ");

// Used for a new file and again when ensure_schema rebuilds an old table. SQLite keeps this text
// in sqlite_master, where schema_is_current looks for the 'paused' literal. The UNIQUE on
// normalized_key is what the ON CONFLICT clause in enqueue depends on; without it that statement
// would be an error.
const QString TABLE_DEFINITION = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS queue_items ("
    "id INTEGER PRIMARY KEY, "
    "source_kind TEXT NOT NULL CHECK (source_kind IN ('url', 'search')), "
    "source_value TEXT NOT NULL, "
    "normalized_key TEXT NOT NULL UNIQUE, "
    "status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'retry_wait', 'paused', 'completed', "
    "'needs_attention', 'failed')), "
    "attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0), "
    "available_at REAL, "
    "created_at REAL NOT NULL, "
    "updated_at REAL NOT NULL, "
    "last_error TEXT, "
    "media_type TEXT NOT NULL DEFAULT 'audio' CHECK (media_type IN ('audio', 'video')), "
    "format_or_quality TEXT NOT NULL DEFAULT 'mp3', "
    "output_directory TEXT NOT NULL DEFAULT '', "
    "title TEXT, "
    "destination TEXT, "
    "extractor TEXT, "
    "media_id TEXT, "
    "duration_seconds REAL)");

// With status fixed and available_at NULL, index entries come out in id order, so the commonest
// probe of eligible_query can stop at its first match.
const QString INDEX_DEFINITION =
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_queue_claim ON queue_items (status, available_at, id)");

// Columns that older databases may lack, in the order they were introduced.
const std::vector<std::pair<QString, QString>> LATER_COLUMNS = {
    {QStringLiteral("media_type"), QStringLiteral("TEXT NOT NULL DEFAULT 'audio'")},
    {QStringLiteral("format_or_quality"), QStringLiteral("TEXT NOT NULL DEFAULT 'mp3'")},
    {QStringLiteral("output_directory"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
    {QStringLiteral("title"), QStringLiteral("TEXT")},
    {QStringLiteral("destination"), QStringLiteral("TEXT")},
    {QStringLiteral("extractor"), QStringLiteral("TEXT")},
    {QStringLiteral("media_id"), QStringLiteral("TEXT")},
    {QStringLiteral("duration_seconds"), QStringLiteral("REAL")},
};

// Names the target columns when ensure_schema copies old rows. Values are matched by position, so
// the order here must equal the order of the expressions in that SELECT.
const QString ALL_COLUMNS = QStringLiteral(
    "id, source_kind, source_value, normalized_key, status, attempt_count, available_at, created_at, updated_at, "
    "last_error, media_type, format_or_quality, output_directory, title, destination, extractor, media_id, "
    "duration_seconds");

// Searches are YouTube searches; links count when they name a YouTube host.
// lower() is ASCII-only in SQLite, which is enough for these ASCII markers.
QString youtube_condition() {
  // Takes the text before the first dot and puts the dot back: a domain written "youtube.com"
  // would give "youtube.", which also matches hosts with another ending.
  const QString label = YOUTUBE_DOMAIN.section(u'.', 0, 0) + u'.';
  // The outer parentheses are needed because callers put NOT in front and join the result with
  // AND; without them NOT would cover just the first alternative. Both columns are NOT NULL, so
  // the negated form never turns into NULL and drops a row.
  return QStringLiteral(
             "(source_kind = 'search' OR instr(lower(source_value), '%1') > 0 OR "
             "instr(lower(source_value), '%2') > 0)")
      .arg(label, YOUTUBE_SHORT_DOMAIN);
}

// The oldest eligible row: four index probes (pending rows in id order, the
// odd pending row that still carries a time, due retries, and retries whose
// time was lost, which count as due), each reading at most the rows it needs,
// so the claim stays flat however long the queue is.
QString eligible_query(const QString& extra_condition) {
  // The extra condition is attached to each probe rather than to the final result. Filtering
  // afterwards would lose eligible rows, since a probe hands out a single id and that one might be
  // the excluded one.
  const QString extra = extra_condition.isEmpty() ? QString() : QStringLiteral(" AND ") + extra_condition;
  // ?1 is the current time. SQLite sorts text after numbers, so a time stored as text would never
  // satisfy "<= ?1"; the last probe catches such rows. Its own OR is parenthesised because the
  // extra condition follows with AND.
  const QStringList probes = {
      QStringLiteral("status = 'pending' AND available_at IS NULL"),
      QStringLiteral("status = 'pending' AND available_at IS NOT NULL"),
      QStringLiteral("status = 'retry_wait' AND available_at <= ?1"),
      QStringLiteral("status = 'retry_wait' AND (available_at IS NULL OR typeof(available_at) = 'text')"),
  };
  QStringList selects;
  for (const QString& probe : probes) {
    // SQLite does not accept ORDER BY and LIMIT directly on one member of a UNION ALL, hence the
    // wrapping subquery.
    selects << QStringLiteral("SELECT id FROM (SELECT id FROM queue_items WHERE %1%2 ORDER BY id LIMIT 1)")
                   .arg(probe, extra);
  }
  // With pending rows 7 and 12 and a due retry 4, the probes yield 7 and 4 and the result is 4:
  // age by id decides, not status. min() gives one row even when nothing matches, with a NULL id,
  // so callers must test for NULL as well as for a missing row.
  return QStringLiteral("SELECT min(id) AS id FROM (%1)").arg(selects.join(QStringLiteral(" UNION ALL ")));
}

// Row ids are whole numbers of our own, so they are written into the query.
QString busy_condition(const std::set<qint64>& busy_ids) {
  // The set is ordered, so {8, 3} becomes "id NOT IN (3,8)".
  QStringList ids;
  for (qint64 id : busy_ids) ids << QString::number(id);
  return QStringLiteral("id NOT IN (%1)").arg(ids.join(u','));
}

std::optional<QString> optional_nonnull(const SqlRow& row, const QString& name) {
  return row.optional_text(name);
}

// Maps a row read with SELECT_COLUMNS to a QueueItem. NULL in an optional column stays an empty
// optional, so "no title" remains distinct from a stored title.
QueueItem item_from_row(const SqlRow& row) {
  QueueItem item;
  item.id = row.integer(QStringLiteral("id"));
  // The table's CHECK admits just 'url' and 'search'; a kind the parser does not know is read as a
  // search instead of failing the whole listing.
  item.kind = source_kind_from_text(row.text(QStringLiteral("source_kind"))).value_or(SourceKind::Search);
  item.value = row.text(QStringLiteral("source_value"));
  item.normalized_key = row.text(QStringLiteral("normalized_key"));
  item.status = row.text(QStringLiteral("status"));
  item.attempt_count = static_cast<int>(row.integer(QStringLiteral("attempt_count")));
  item.available_at = row.optional_real(QStringLiteral("available_at"));
  item.created_at = row.real(QStringLiteral("created_at"));
  item.updated_at = row.real(QStringLiteral("updated_at"));
  item.last_error = optional_nonnull(row, QStringLiteral("last_error"));
  // The fallbacks here and on the next line repeat the column defaults in TABLE_DEFINITION and
  // LATER_COLUMNS; change them together.
  item.media_type = row.text(QStringLiteral("media_type"), QStringLiteral("audio"));
  item.format_or_quality = row.text(QStringLiteral("format_or_quality"), QStringLiteral("mp3"));
  item.output_directory = row.text(QStringLiteral("output_directory"));
  item.title = optional_nonnull(row, QStringLiteral("title"));
  item.destination = optional_nonnull(row, QStringLiteral("destination"));
  item.extractor = optional_nonnull(row, QStringLiteral("extractor"));
  item.media_id = optional_nonnull(row, QStringLiteral("media_id"));
  item.duration_seconds = row.optional_real(QStringLiteral("duration_seconds"));
  return item;
}

// A missing text is bound as SQL NULL. In the coalesce updates that means "keep the stored value",
// while for last_error it clears the column.
SqlValue optional_value(const std::optional<QString>& text) {
  if (!text) return SqlNull{};
  return *text;
}

// A row's error is shown and searched, never parsed again in whole. An engine
// can report a megabyte in one message, and every scheduler pass reads the
// rows: the stored text keeps its beginning.
constexpr qsizetype MAX_STORED_ERROR = 8000;

// mark, mark_if, retry and transition pass their error through here so the length limit holds for
// each of them. No error gives NULL, which wipes the message of an earlier attempt.
SqlValue error_value(const std::optional<QString>& error) {
  return optional_value(error ? std::optional(clipped_line(*error, MAX_STORED_ERROR)) : std::nullopt);
}

QString unknown_status_message(const QString& status) {
  return QStringLiteral("Unknown queue status: '%1'").arg(status);
}

// Each status once, in first order; every one must be known.
QStringList checked_statuses(const QStringList& statuses) {
  // One unknown name throws before the caller has run any SQL, so a list is never applied in part.
  // For example, paused, failed, paused becomes paused, failed, and the caller then needs two
  // placeholders.
  QStringList unique;
  for (const QString& status : statuses) {
    if (!is_queue_status(status)) throw InvalidArgument(unknown_status_message(status));
    if (!unique.contains(status)) unique << status;
  }
  return unique;
}

// placeholders(3, 2) gives "?2, ?3, ?4". The first index leaves room for parameters that come
// earlier in the statement. A count of 0 gives empty text, so callers return before reaching this
// with no statuses.
QString placeholders(qsizetype count, int first_index) {
  QStringList marks;
  for (qsizetype i = 0; i < count; ++i) marks << QStringLiteral("?%1").arg(first_index + i);
  return marks.join(QStringLiteral(", "));
}

NotFound missing_item(qint64 id) {
  return NotFound(QStringLiteral("Queue item %1 does not exist").arg(id));
}

}  // namespace

// recover_running writes this just where a row has no error yet, so a more telling earlier message
// survives.
const QString DownloadQueue::INTERRUPTED_ERROR = QStringLiteral("Interrupted before completion");
// quarantine_interrupted writes this over whatever error the row had.
const QString DownloadQueue::QUARANTINE_ERROR =
    QStringLiteral("Unterbrochen; automatisches Fortsetzen ist deaktiviert");

// This list has to agree with the status CHECK in TABLE_DEFINITION and with the CASE list in the
// rebuild. A status added here alone would pass is_queue_status and then be refused by the
// database.
const QStringList& queue_statuses() {
  static const QStringList statuses = {queue_status::PENDING, queue_status::RUNNING,   queue_status::RETRY_WAIT,
                                       queue_status::PAUSED,  queue_status::COMPLETED, queue_status::NEEDS_ATTENTION,
                                       queue_status::FAILED};
  return statuses;
}

// The comparison is exact and case-sensitive: "Paused" is not a known status.
bool is_queue_status(const QString& status) {
  return queue_statuses().contains(status);
}

// A null clock selects the shared system clock. A clock passed in is kept as a plain pointer, so
// it must outlive the queue.
DownloadQueue::DownloadQueue(const QString& database_path, Clock* clock)
    : database_path_(database_path), clock_(clock ? clock : &SystemClock::instance()) {
  SqliteConnection::Options options;
  // A statement that meets another connection's lock waits up to five seconds before it fails.
  options.busy_timeout_ms = 5000;
  options.wal = true;
  db_ = std::make_unique<SqliteConnection>(database_path, options);
  // SQLite holds this setting per connection and ignores it inside a transaction, so it is set on
  // each open and before ensure_schema starts one.
  db_->exec(QStringLiteral("PRAGMA foreign_keys = ON"));
  ensure_schema();
}

DownloadQueue::~DownloadQueue() {
  close();
}

// db_ stays set after closing, so an explicit close() followed by the destructor reaches the
// connection twice; its close must accept that.
void DownloadQueue::close() {
  if (db_) db_->close();
}

// Lets a caller pin the time. It must be on the same scale, in seconds, as the clock, because
// retry delays are added to it and claims compare against the sum.
double DownloadQueue::now_or(std::optional<double> now) const {
  return now ? *now : clock_->now();
}

// Checks the three things ensure_schema can repair: the status CHECK, the later columns and the
// claim index. Anything new that ensure_schema learns to add must be tested here too, or existing
// files would return early and never receive it.
bool DownloadQueue::schema_is_current() {
  const auto created =
      db_->query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'queue_items'"));
  // The quotes are part of the search so that it finds the literal in the CHECK. The stored SQL
  // keeps the spelling used when the table was made, hence the case folding.
  if (!created || !case_fold(created->text(QStringLiteral("sql"))).contains(QStringLiteral("'paused'"))) return false;
  const std::vector<QString> existing = db_->columns(QStringLiteral("queue_items"));
  for (const auto& column : LATER_COLUMNS) {
    if (std::find(existing.begin(), existing.end(), column.first) == existing.end()) return false;
  }
  return db_->query_one(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_queue_claim'"))
      .has_value();
}

void DownloadQueue::ensure_schema() {
  // A current file is only read: opening it must not wait for the write lock
  // that other processes' claims keep busy.
  if (schema_is_current()) return;
  // One immediate transaction: several processes opening the same file at
  // once must not race each other into adding a column twice.
  db_->transaction([this] {
    // On an existing table this does nothing, so old columns and the old CHECK remain for the
    // steps below to deal with.
    db_->exec(TABLE_DEFINITION);
    db_->exec(INDEX_DEFINITION);
    // Read again inside the transaction: another process may have added columns between the check
    // above and the moment this one got the write lock.
    const std::vector<QString> existing = db_->columns(QStringLiteral("queue_items"));
    for (const auto& [name, definition] : LATER_COLUMNS) {
      if (std::find(existing.begin(), existing.end(), name) != existing.end()) continue;
      // SQLite refuses to add a NOT NULL column without a non-null default, which is why those
      // entries in LATER_COLUMNS carry one. Existing rows take that default.
      db_->exec(QStringLiteral("ALTER TABLE queue_items ADD COLUMN %1 %2").arg(name, definition));
    }
    const auto created =
        db_->query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'queue_items'"));
    const QString sql = created ? case_fold(created->text(QStringLiteral("sql"))) : QString();
    // This leaves just the lambda; for a table that lacked no more than columns or the index, the
    // work is finished here.
    if (sql.contains(QStringLiteral("'paused'"))) return;
    // The status CHECK predates "paused" and SQLite cannot alter a CHECK in
    // place: rebuild the table, keeping every row and id. Values the current
    // rules refuse are tidied; a row that still cannot be kept (no source,
    // a duplicate key) is set aside in its own table instead of failing the
    // rebuild, so the queue always opens and nothing is thrown away.
    db_->exec(QStringLiteral("ALTER TABLE queue_items RENAME TO queue_items_legacy"));
    // The rename has freed the name, so this now creates an empty table with the current CHECK.
    db_->exec(TABLE_DEFINITION);
    const double now = clock_->now();
    // OR IGNORE skips a row that breaks a constraint instead of aborting the copy. ORDER BY id
    // lets the oldest of several rows with the same key win. As examples of the tidying, an
    // unknown status becomes 'needs_attention', an attempt count of -1 or NULL becomes 0, and a
    // blank format becomes 'mp3'.
    db_->execute(
        QStringLiteral("INSERT OR IGNORE INTO queue_items (%1) SELECT id, "
                       "CASE WHEN source_kind IN ('url', 'search') THEN source_kind "
                       "WHEN lower(source_value) LIKE 'http%' THEN 'url' ELSE 'search' END, "
                       "source_value, normalized_key, "
                       "CASE WHEN status IN ('pending', 'running', 'retry_wait', 'paused', 'completed', "
                       "'needs_attention', 'failed') THEN status ELSE 'needs_attention' END, "
                       "CASE WHEN attempt_count >= 0 THEN attempt_count ELSE 0 END, available_at, "
                       "coalesce(created_at, ?1), coalesce(updated_at, ?1), last_error, "
                       "CASE WHEN media_type IN ('audio', 'video') THEN media_type ELSE 'audio' END, "
                       "coalesce(nullif(trim(format_or_quality), ''), 'mp3'), coalesce(output_directory, ''), "
                       "title, destination, extractor, media_id, duration_seconds FROM queue_items_legacy ORDER BY id")
            .arg(ALL_COLUMNS),
        {now});
    // WHERE 0 copies the column layout but no rows. A table made this way has no CHECK, UNIQUE or
    // NOT NULL rules, so it can hold the rows the new table refused.
    db_->exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS queue_items_set_aside AS SELECT * FROM queue_items_legacy WHERE 0"));
    // Ids are preserved by the copy, so an id absent from the new table marks a refused row. If
    // rows 1, 2 and 3 exist and 3 repeats the key of 1, then 1 and 2 are kept, 3 is moved here and
    // the count is 1. This must run before the legacy table is dropped.
    rows_set_aside_on_open_ =
        db_->execute(QStringLiteral("INSERT INTO queue_items_set_aside SELECT * FROM queue_items_legacy "
                                    "WHERE id NOT IN (SELECT id FROM queue_items)"));
    db_->exec(QStringLiteral("DROP TABLE queue_items_legacy"));
    // The old index followed the renamed table and kept its name, so creating it any earlier would
    // have been skipped by IF NOT EXISTS. Dropping the legacy table removed it and freed the name.
    db_->exec(INDEX_DEFINITION);
  });
}

// Takes no lock itself: callers hold the connection's lock or are inside a transaction. Throwing
// NotFound within a transaction callback abandons the caller's operation.
QueueItem DownloadQueue::get_locked(qint64 id) {
  const auto row = db_->query_one(SELECT_COLUMNS + QStringLiteral("WHERE id = ?1"), {id});
  if (!row) throw missing_item(id);
  return item_from_row(*row);
}

// Validates everything first and opens the transaction afterwards, so bad input never takes the
// write lock. A source whose key is already queued is not an error: the existing row comes back
// with inserted set to false.
EnqueueResult DownloadQueue::enqueue(const QueueEntryInput& input, std::optional<SourceKind> kind,
                                     const QString& media_type, const QString& format_or_quality,
                                     const QString& output_directory) {
  ImportEntry entry;
  if (const auto* text = std::get_if<QString>(&input)) {
    const auto parsed = parse_import_line(*text);
    if (!parsed) throw InvalidArgument(QStringLiteral("entry cannot be blank or a comment"));
    // An explicit kind is a cross-check, not an override: it must agree with what the parser
    // found.
    if (kind && *kind != parsed->kind)
      throw InvalidArgument(QStringLiteral("Explicit kind conflicts with the parsed entry"));
    entry = *parsed;
  } else {
    entry = std::get<ImportEntry>(input);
    if (kind && *kind != entry.kind) throw InvalidArgument(QStringLiteral("kind does not match ImportEntry.kind"));
    // A hand-made entry without a value or key would be a job with nothing to fetch.
    if (entry.value.trimmed().isEmpty() || entry.normalized_key.trimmed().isEmpty()) {
      throw InvalidArgument(QStringLiteral("entry cannot be blank or a comment"));
    }
  }
  if (media_type != QStringLiteral("audio") && media_type != QStringLiteral("video")) {
    throw InvalidArgument(QStringLiteral("media_type must be 'audio' or 'video'"));
  }
  // " MP3 " is stored as "mp3". media_type gets no such treatment and must match exactly.
  const QString format = format_or_quality.trimmed().toLower();
  if (format.isEmpty()) throw InvalidArgument(QStringLiteral("format_or_quality must not be blank"));

  EnqueueResult result;
  db_->transaction([&] {
    const double now = clock_->now();
    // Only a clash on the source key means "already queued"; any other
    // constraint failure still reaches the caller.
    const int inserted = db_->execute(
        QStringLiteral("INSERT INTO queue_items (source_kind, source_value, normalized_key, status, attempt_count, "
                       "available_at, created_at, updated_at, last_error, media_type, format_or_quality, "
                       "output_directory) VALUES (?1, ?2, ?3, 'pending', 0, NULL, ?4, ?4, NULL, ?5, ?6, ?7) "
                       "ON CONFLICT (normalized_key) DO NOTHING"),
        {source_kind_text(entry.kind), entry.value, entry.normalized_key, now, media_type, format,
         output_directory.trimmed()});
    // The last insert id is read just in this branch. After DO NOTHING it would still name the row
    // of some earlier insert.
    if (inserted == 1) {
      result = EnqueueResult{get_locked(db_->last_insert_id()), true};
      return;
    }
    // The row is returned as it stands, whatever its status. The media type, format and directory
    // of this call are not applied to it.
    const auto row =
        db_->query_one(SELECT_COLUMNS + QStringLiteral("WHERE normalized_key = ?1"), {entry.normalized_key});
    // The conflict and this lookup share one transaction, so the clashing row cannot be deleted by
    // another process in between.
    if (!row) throw SqliteError(QStringLiteral("queue insert was refused without an existing row"), 19);
    result = EnqueueResult{item_from_row(*row), false};
  });
  return result;
}

// Each entry has its own transaction. If one is invalid the exception ends the loop, and the
// entries before it stay queued. For A, B, A the result has three items in input order, inserted 2
// and duplicates 1, with the first and third item describing the same row.
EnqueueManyResult DownloadQueue::enqueue_many(const std::vector<QueueEntryInput>& entries, const QString& media_type,
                                              const QString& format_or_quality, const QString& output_directory) {
  EnqueueManyResult result;
  result.items.reserve(entries.size());
  for (const QueueEntryInput& entry : entries) {
    EnqueueResult one = enqueue(entry, std::nullopt, media_type, format_or_quality, output_directory);
    if (one.inserted) {
      ++result.inserted;
    } else {
      ++result.duplicates;
    }
    result.items.push_back(std::move(one.item));
  }
  return result;
}

QueueItem DownloadQueue::get(qint64 id) {
  auto guard = db_->lock();
  return get_locked(id);
}

// No status list means all rows, while an empty list means none.
std::vector<QueueItem> DownloadQueue::list_items(const std::optional<QStringList>& statuses, std::optional<int> limit) {
  QStringList wanted;
  if (statuses) wanted = checked_statuses(*statuses);
  // SQLite treats a negative LIMIT as no limit at all, so it is refused here. A limit of 0 is
  // valid and returns nothing.
  if (limit && *limit < 0) throw InvalidArgument(QStringLiteral("limit must be non-negative"));
  if (statuses && wanted.isEmpty()) return {};
  QString sql = SELECT_COLUMNS;
  std::vector<SqlValue> params;
  if (statuses) {
    sql += QStringLiteral("WHERE status IN (%1) ").arg(placeholders(wanted.size(), 1));
    for (const QString& status : wanted) params.emplace_back(status);
  }
  sql += QStringLiteral("ORDER BY id");
  if (limit) {
    // The limit takes the next free number: after two statuses in ?1 and ?2 it is ?3.
    sql += QStringLiteral(" LIMIT ?%1").arg(params.size() + 1);
    params.emplace_back(static_cast<qint64>(*limit));
  }
  std::vector<QueueItem> items;
  for (const SqlRow& row : db_->query(sql, params)) items.push_back(item_from_row(row));
  return items;
}

// Returns nothing when no row is eligible. Ids in busy_ids are passed over even if their rows are
// due, and exclude_youtube leaves out searches as well as links.
std::optional<QueueItem> DownloadQueue::claim_next(std::optional<double> now, bool exclude_youtube,
                                                   const std::set<qint64>& busy_ids) {
  const double at = now_or(now);
  static const QString any_query = eligible_query(QString());
  static const QString non_youtube_query = eligible_query(QStringLiteral("NOT ") + youtube_condition());
  QString query = exclude_youtube ? non_youtube_query : any_query;
  // The busy ids are part of the SQL text and differ between calls, so this query is built anew
  // while the two common ones are built once.
  if (!busy_ids.empty()) {
    QStringList conditions{busy_condition(busy_ids)};
    if (exclude_youtube) conditions << QStringLiteral("NOT ") + youtube_condition();
    query = eligible_query(conditions.join(QStringLiteral(" AND ")));
  }
  std::optional<QueueItem> claimed;
  // BEGIN IMMEDIATE takes the write lock before the read, so no other thread
  // or process can pick the same row between the read and the update.
  db_->transaction([&] {
    const auto row = db_->query_one(query, {at});
    if (!row || row->is_null(QStringLiteral("id"))) return;
    const qint64 id = row->integer(QStringLiteral("id"));
    // The attempt is counted at the claim, not at the end, so a run cut short by a crash still
    // uses one up. last_error is left alone, which lets recover_running keep the earlier message.
    db_->execute(QStringLiteral("UPDATE queue_items SET status = 'running', attempt_count = attempt_count + 1, "
                                "available_at = NULL, updated_at = ?1 WHERE id = ?2"),
                 {at, id});
    claimed = get_locked(id);
  });
  return claimed;
}

// This takes no claim, so another worker may get the row first; claim_next has the final word.
bool DownloadQueue::has_eligible(std::optional<double> now) {
  static const QString query = eligible_query(QString());
  const auto row = db_->query_one(query, {now_or(now)});
  return row && !row->is_null(QStringLiteral("id"));
}

// Covers exactly the rows that claim_next skips when exclude_youtube is set.
bool DownloadQueue::has_eligible_youtube(std::optional<double> now) {
  static const QString query = eligible_query(youtube_condition());
  const auto row = db_->query_one(query, {now_or(now)});
  return row && !row->is_null(QStringLiteral("id"));
}

// Sets the status whatever the row had before; use mark_if or transition when another actor may
// have changed it. Clearing available_at is also why retry_wait is refused: without a time the row
// would count as due at once.
QueueItem DownloadQueue::mark(qint64 id, const QString& status, const std::optional<QString>& error) {
  if (!is_queue_status(status)) throw InvalidArgument(unknown_status_message(status));
  if (status == queue_status::RETRY_WAIT) {
    throw InvalidArgument(QStringLiteral("Use retry() to move an item to retry_wait"));
  }
  QueueItem item;
  db_->transaction([&] {
    const int changed = db_->execute(QStringLiteral("UPDATE queue_items SET status = ?1, available_at = NULL, "
                                                    "updated_at = ?2, last_error = ?3 WHERE id = ?4"),
                                     {status, clock_->now(), error_value(error), id});
    if (changed == 0) throw missing_item(id);
    item = get_locked(id);
  });
  return item;
}

// The status test sits in the UPDATE itself, so checking and changing are one step. An empty
// result means the row is gone or no longer has the expected status; the two are not told apart.
std::optional<QueueItem> DownloadQueue::mark_if(qint64 id, const QString& expected, const QString& status,
                                                const std::optional<QString>& error) {
  if (!is_queue_status(status)) throw InvalidArgument(unknown_status_message(status));
  if (status == queue_status::RETRY_WAIT) {
    throw InvalidArgument(QStringLiteral("Use retry() to move an item to retry_wait"));
  }
  std::optional<QueueItem> item;
  db_->transaction([&] {
    const int changed = db_->execute(QStringLiteral("UPDATE queue_items SET status = ?1, available_at = NULL, "
                                                    "updated_at = ?2, last_error = ?3 WHERE id = ?4 AND status = ?5"),
                                     {status, clock_->now(), error_value(error), id, expected});
    if (changed > 0) item = get_locked(id);
  });
  return item;
}

QueueItem DownloadQueue::retry(qint64 id, double delay_seconds, const std::optional<QString>& error,
                               std::optional<double> now) {
  // NaN would be stored as an empty time and leave the row waiting for ever.
  if (!(delay_seconds >= 0.0) || !std::isfinite(delay_seconds)) {
    throw InvalidArgument(QStringLiteral("delay_seconds must be non-negative"));
  }
  const double at = now_or(now);
  QueueItem item;
  db_->transaction([&] {
    // With now 1000 and a delay of 300 the row becomes due at 1300, and a claim at exactly 1300
    // takes it. attempt_count is untouched because claim_next has already counted the attempt.
    const int changed = db_->execute(QStringLiteral("UPDATE queue_items SET status = 'retry_wait', available_at = ?1, "
                                                    "updated_at = ?2, last_error = ?3 WHERE id = ?4"),
                                     {at + delay_seconds, at, error_value(error), id});
    if (changed == 0) throw missing_item(id);
    item = get_locked(id);
  });
  return item;
}

// Changes the row just if it still has the expected status, and reports whether it did. Each case
// is a single statement, so it is atomic without an explicit transaction. False means the row is
// missing or something else moved it first.
bool DownloadQueue::transition(qint64 id, const QString& expected, const QueueTransition& change) {
  using Target = QueueTransition::Target;
  // A misspelt status would match no row and look like a lost race, so it is reported as a bad
  // argument instead.
  if (!is_queue_status(expected)) throw InvalidArgument(unknown_status_message(expected));
  if (change.to == Target::retry_wait && (!(change.delay_seconds >= 0.0) || !std::isfinite(change.delay_seconds))) {
    throw InvalidArgument(QStringLiteral("delay_seconds must be non-negative"));
  }
  const double now = clock_->now();
  int changed = 0;
  switch (change.to) {
    case Target::deleted:
      changed = db_->execute(QStringLiteral("DELETE FROM queue_items WHERE id = ?1 AND status = ?2"), {id, expected});
      break;
    case Target::completed:
      // Success clears the last error. A missing title or destination keeps the stored one.
      changed = db_->execute(
          QStringLiteral("UPDATE queue_items SET status = 'completed', available_at = NULL, last_error = NULL, "
                         "title = coalesce(?1, title), destination = coalesce(?2, destination), updated_at = ?3 "
                         "WHERE id = ?4 AND status = ?5"),
          {optional_value(change.title), optional_value(change.destination), now, id, expected});
      break;
    case Target::retry_wait:
      // Giving the attempt back undoes the increment made by claim_next, so 3 becomes 2. max()
      // stops at 0, since -1 would break the table's CHECK. Parameters are bound by number: ?6
      // stands early in the text but is last in the list.
      changed = db_->execute(QStringLiteral("UPDATE queue_items SET status = 'retry_wait', available_at = ?1, "
                                            "updated_at = ?2, last_error = ?3, "
                                            "attempt_count = max(attempt_count - ?6, 0) WHERE id = ?4 AND status = ?5"),
                             {now + change.delay_seconds, now, error_value(change.error), id, expected,
                              change.attempt_given_back ? 1 : 0});
      break;
    case Target::paused:
    case Target::needs_attention:
    case Target::failed: {
      const QString status = change.to == Target::paused            ? queue_status::PAUSED
                             : change.to == Target::needs_attention ? queue_status::NEEDS_ATTENTION
                                                                    : queue_status::FAILED;
      changed = db_->execute(QStringLiteral("UPDATE queue_items SET status = ?1, available_at = NULL, updated_at = ?2, "
                                            "last_error = ?3 WHERE id = ?4 AND status = ?5"),
                             {status, now, error_value(change.error), id, expected});
      break;
    }
  }
  return changed > 0;
}

// The rows keep their ids and attempt counts, so they come ahead of entries queued later.
int DownloadQueue::resume_paused() {
  return db_->execute(QStringLiteral("UPDATE queue_items SET status = 'pending', available_at = NULL, "
                                     "last_error = NULL, updated_at = ?1 WHERE status = 'paused'"),
                      {clock_->now()});
}

// Fills in title and destination without touching the status. A missing value keeps the stored
// one, so this cannot clear a field.
QueueItem DownloadQueue::set_result(qint64 id, const std::optional<QString>& title,
                                    const std::optional<QString>& destination) {
  QueueItem item;
  db_->transaction([&] {
    const int changed = db_->execute(QStringLiteral("UPDATE queue_items SET title = coalesce(?1, title), "
                                                    "destination = coalesce(?2, destination), updated_at = ?3 "
                                                    "WHERE id = ?4"),
                                     {optional_value(title), optional_value(destination), clock_->now(), id});
    if (changed == 0) throw missing_item(id);
    item = get_locked(id);
  });
  return item;
}

// A missing title keeps the old one, but a missing duration overwrites the stored duration with
// NULL.
QueueItem DownloadQueue::set_source_metadata(qint64 id, const QString& extractor, const QString& media_id,
                                             const std::optional<QString>& title,
                                             std::optional<double> duration_seconds) {
  QueueItem item;
  db_->transaction([&] {
    const SqlValue duration = duration_seconds ? SqlValue(*duration_seconds) : SqlValue(SqlNull{});
    const int changed = db_->execute(
        QStringLiteral("UPDATE queue_items SET extractor = ?1, media_id = ?2, title = coalesce(?3, title), "
                       "duration_seconds = ?4, updated_at = ?5 WHERE id = ?6"),
        {extractor, media_id, optional_value(title), duration, clock_->now(), id});
    if (changed == 0) throw missing_item(id);
    item = get_locked(id);
  });
  return item;
}

// Affects each running row in the file, including those another process is working on, so it
// belongs before any worker starts. The attempt already counted at the claim stays counted.
int DownloadQueue::recover_running(double delay_seconds, std::optional<double> now) {
  const double at = now_or(now);
  return db_->execute(
      QStringLiteral("UPDATE queue_items SET status = 'retry_wait', available_at = ?1, updated_at = ?2, "
                     "last_error = CASE WHEN last_error IS NULL OR last_error = '' THEN ?3 ELSE last_error END "
                     "WHERE status = 'running'"),
      {at + delay_seconds, at, INTERRUPTED_ERROR});
}

// The alternative to recover_running: rows wait for a person instead of retrying. Whichever of the
// two runs first takes all running rows and leaves none for the other.
int DownloadQueue::quarantine_interrupted(std::optional<double> now) {
  return db_->execute(QStringLiteral("UPDATE queue_items SET status = 'needs_attention', available_at = NULL, "
                                     "updated_at = ?1, last_error = ?2 WHERE status = 'running'"),
                      {now_or(now), QUARANTINE_ERROR});
}

// Changes the counter but not the status, so a failed row stays failed until something else moves
// it. An empty list changes nothing.
int DownloadQueue::reset_attempts(const QStringList& statuses) {
  const QStringList wanted = checked_statuses(statuses);
  if (wanted.isEmpty()) return 0;
  // The time occupies ?1, which is why the status placeholders start at 2.
  std::vector<SqlValue> params{clock_->now()};
  for (const QString& status : wanted) params.emplace_back(status);
  return db_->execute(QStringLiteral("UPDATE queue_items SET attempt_count = 0, updated_at = ?1 WHERE status IN (%1)")
                          .arg(placeholders(wanted.size(), 2)),
                      params);
}

// Deletes in any status, running included; transition with the deleted target is the form that
// checks the status first.
void DownloadQueue::remove(qint64 id) {
  if (db_->execute(QStringLiteral("DELETE FROM queue_items WHERE id = ?1"), {id}) == 0) throw missing_item(id);
}

int DownloadQueue::delete_with_statuses(const QStringList& statuses) {
  const QStringList wanted = checked_statuses(statuses);
  // Without this return the statement would have an empty IN list, which matches no row.
  if (wanted.isEmpty()) return 0;
  std::vector<SqlValue> params;
  for (const QString& status : wanted) params.emplace_back(status);
  return db_->execute(
      QStringLiteral("DELETE FROM queue_items WHERE status IN (%1)").arg(placeholders(wanted.size(), 1)), params);
}

}  // namespace velmora
