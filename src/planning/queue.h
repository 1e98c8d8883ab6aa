#pragma once

// The durable download queue: one SQLite file, first-in first-out by row id,
// shared by the GUI thread, the scheduler and every worker (and safe to open
// from several processes at once).

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "planning/importer.h"

namespace velmora {

class SqliteConnection;

namespace queue_status {
inline const QString PENDING = QStringLiteral("pending");
inline const QString RUNNING = QStringLiteral("running");
inline const QString RETRY_WAIT = QStringLiteral("retry_wait");
inline const QString PAUSED = QStringLiteral("paused");
inline const QString COMPLETED = QStringLiteral("completed");
inline const QString NEEDS_ATTENTION = QStringLiteral("needs_attention");
inline const QString FAILED = QStringLiteral("failed");
}  // namespace queue_status

// Every status in its stored spelling.
const QStringList& queue_statuses();
bool is_queue_status(const QString& status);

// Immutable copy of one queue row.
struct QueueItem {
  qint64 id = 0;
  SourceKind kind = SourceKind::Search;
  QString value;
  QString normalized_key;
  QString status;
  int attempt_count = 0;
  std::optional<double> available_at;
  double created_at = 0.0;
  double updated_at = 0.0;
  std::optional<QString> last_error;
  QString media_type;
  QString format_or_quality;
  QString output_directory;
  std::optional<QString> title;
  std::optional<QString> destination;
  std::optional<QString> extractor;
  std::optional<QString> media_id;
  std::optional<double> duration_seconds;

  bool operator==(const QueueItem&) const = default;
};

// Where a row goes in one conditional write (`transition`): a job's outcome,
// a cancel, a retry, a removal. The write applies only while the row still
// has the status its writer saw, so whichever of two threads comes second
// finds the row moved on instead of overwriting it.
struct QueueTransition {
  enum class Target { completed, paused, retry_wait, needs_attention, failed, deleted };
  Target to = Target::completed;
  std::optional<QString> error;        // paused, retry_wait, needs_attention, failed
  double delay_seconds = 0.0;          // retry_wait
  std::optional<QString> title;        // completed (kept when absent)
  std::optional<QString> destination;  // completed (kept when absent)
  // retry_wait: the attempt this row was claimed for is given back, because
  // what ended it (a YouTube access check) says nothing about the item.
  bool attempt_given_back = false;

  static QueueTransition completed(const std::optional<QString>& title, const std::optional<QString>& destination) {
    return {Target::completed, std::nullopt, 0.0, title, destination};
  }
  static QueueTransition set_to(Target to, const std::optional<QString>& error) { return {to, error, 0.0, {}, {}}; }
  static QueueTransition retry_in(double delay_seconds, const std::optional<QString>& error) {
    return {Target::retry_wait, error, delay_seconds, {}, {}};
  }
  static QueueTransition deleted() { return {Target::deleted, std::nullopt, 0.0, {}, {}}; }
};

struct EnqueueResult {
  QueueItem item;
  bool inserted = false;
};

struct EnqueueManyResult {
  int inserted = 0;
  int duplicates = 0;
  std::vector<QueueItem> items;  // one per input, in input order
};

// A ready entry, or a plain string parsed exactly as one TXT line.
using QueueEntryInput = std::variant<ImportEntry, QString>;

class DownloadQueue {
 public:
  // Opens (creating the folder and file when missing) and brings the schema up
  // to date. `clock` supplies "now" wherever the caller passes none; it must
  // outlive the queue (default: the system clock).
  explicit DownloadQueue(const QString& database_path, Clock* clock = nullptr);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  const QString& database_path() const { return database_path_; }
  void close();

  // Inserts a pending row, or returns the row that already holds the source's
  // key untouched (inserted = false), whatever its status.
  // Throws InvalidArgument: "entry cannot be blank or a comment",
  // "Explicit kind conflicts with the parsed entry", "kind does not match ImportEntry.kind",
  // "media_type must be 'audio' or 'video'", "format_or_quality must not be blank".
  EnqueueResult enqueue(const QueueEntryInput& entry, std::optional<SourceKind> kind = std::nullopt,
                        const QString& media_type = QStringLiteral("audio"),
                        const QString& format_or_quality = QStringLiteral("mp3"),
                        const QString& output_directory = QString());
  EnqueueManyResult enqueue_many(const std::vector<QueueEntryInput>& entries,
                                 const QString& media_type = QStringLiteral("audio"),
                                 const QString& format_or_quality = QStringLiteral("mp3"),
                                 const QString& output_directory = QString());

  // Throws NotFound "Queue item <id> does not exist".
  QueueItem get(qint64 id);
  // Ascending id order. An empty status list gives an empty list; a negative
  // limit throws "limit must be non-negative".
  std::vector<QueueItem> list_items(const std::optional<QStringList>& statuses = std::nullopt,
                                    std::optional<int> limit = std::nullopt);

  // Atomically moves the oldest eligible row (pending, or retry_wait when due)
  // to running and counts the attempt. With exclude_youtube, YouTube rows are
  // skipped so other sites can use free slots while YouTube rests.
  // Rows in `busy_ids` are skipped too: their previous job has not ended yet,
  // and one id never has two jobs.
  std::optional<QueueItem> claim_next(std::optional<double> now = std::nullopt, bool exclude_youtube = false,
                                      const std::set<qint64>& busy_ids = {});
  bool has_eligible_youtube(std::optional<double> now = std::nullopt);
  // Whether claim_next would find a row now.
  bool has_eligible(std::optional<double> now = std::nullopt);

  // Any status but retry_wait ("Use retry() to move an item to retry_wait").
  QueueItem mark(qint64 id, const QString& status, const std::optional<QString>& error = std::nullopt);
  // Like mark, but only while the row still has `expected` status; gives the
  // changed row, or nothing when the row had moved on (or is gone). A pause
  // uses it so that a job finishing at that moment keeps its "completed".
  std::optional<QueueItem> mark_if(qint64 id, const QString& expected, const QString& status,
                                   const std::optional<QString>& error = std::nullopt);
  QueueItem retry(qint64 id, double delay_seconds = 0.0, const std::optional<QString>& error = std::nullopt,
                  std::optional<double> now = std::nullopt);
  // Moves the row as `change` says, only while it has the `expected` status;
  // false when it had moved on or is gone, and nothing was written.
  bool transition(qint64 id, const QString& expected, const QueueTransition& change);
  int resume_paused();
  QueueItem set_result(qint64 id, const std::optional<QString>& title = std::nullopt,
                       const std::optional<QString>& destination = std::nullopt);
  QueueItem set_source_metadata(qint64 id, const QString& extractor, const QString& media_id,
                                const std::optional<QString>& title = std::nullopt,
                                std::optional<double> duration_seconds = std::nullopt);
  // Start-up repair of rows a crash or shutdown left running.
  int recover_running(double delay_seconds = 0.0, std::optional<double> now = std::nullopt);
  int quarantine_interrupted(std::optional<double> now = std::nullopt);
  int reset_attempts(const QStringList& statuses = QStringList{queue_status::PAUSED});

  void remove(qint64 id);  // the "delete" operation (a C++ keyword)
  int delete_with_statuses(const QStringList& statuses);

  // Text stored for running rows when recovery finds no error of their own.
  static const QString INTERRUPTED_ERROR;
  // Text stored by quarantine_interrupted.
  static const QString QUARANTINE_ERROR;

  // Rows of an older database that broke the current table's rules and were
  // kept aside in "queue_items_set_aside" when the table was rebuilt on opening.
  int rows_set_aside_on_open() const { return rows_set_aside_on_open_; }

 private:
  double now_or(std::optional<double> now) const;
  QueueItem get_locked(qint64 id);
  void ensure_schema();
  bool schema_is_current();

  QString database_path_;
  Clock* clock_;
  std::unique_ptr<SqliteConnection> db_;
  int rows_set_aside_on_open_ = 0;
};

}  // namespace velmora
