#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"

namespace velmora {

class SqliteConnection;

inline constexpr int IMPORT_BATCH_SIZE = 50;

struct ImportBatch {
  int number = 0;  // 1-based
  QStringList items;
  int size() const { return static_cast<int>(items.size()); }
};

// Cuts `items` into batches of `batch_size` in order; only the last may be
// shorter, none is empty. Throws InvalidArgument for a size below 1.
std::vector<ImportBatch> iter_import_batches(const QStringList& items, int batch_size = IMPORT_BATCH_SIZE);

// The batch numbered `number` (1-based) of that cutting, or nothing past the end.
std::optional<ImportBatch> import_batch(const QStringList& items, int number, int batch_size = IMPORT_BATCH_SIZE);

namespace import_status {
inline const QString active = QStringLiteral("active");
inline const QString paused = QStringLiteral("paused");
inline const QString user_paused = QStringLiteral("user_paused");
inline const QString cancelled = QStringLiteral("cancelled");
inline const QString completed = QStringLiteral("completed");
inline const QString failed = QStringLiteral("failed");
}  // namespace import_status

// A copy of one stored session.
struct ImportSession {
  qint64 id = 0;
  QStringList sources;
  std::map<QString, QString> defaults;
  int next_batch = 1;
  int total_batches = 0;
  QString status;
  std::optional<double> pause_until;
  std::optional<QString> pause_provider;
  int queued_count = 0;
  int quarantine_count = 0;
  std::optional<QString> last_error;
  double created_at = 0;
  double updated_at = 0;

  // Whole seconds until the pause ends (fraction dropped), 0 without one.
  qint64 remaining_pause_seconds(double now) const;
  qint64 remaining_pause_seconds() const;
};

// One audit line: what became of one checked source.
struct ImportResult {
  QString source;
  std::optional<QString> title;
  QString status;  // "queued", "duplicate" or "quarantine"
  std::optional<QString> reason;
  std::optional<QString> detail;

  bool operator==(const ImportResult&) const = default;
};

// The durable state of TXT imports ("imports.sqlite3"): which sources are still
// to be checked, where the check stands and why it waits. A batch is either
// completed as a whole or not at all, so a restart repeats at most one batch.
// Shared by the GUI thread and the import workers; one connection, one lock.
class ImportSessionStore {
 public:
  explicit ImportSessionStore(const QString& path, Clock& clock = SystemClock::instance());
  ~ImportSessionStore();
  ImportSessionStore(const ImportSessionStore&) = delete;
  ImportSessionStore& operator=(const ImportSessionStore&) = delete;

  void close();

  ImportSession create(const QStringList& sources, const std::map<QString, QString>& defaults,
                       int batch_size = IMPORT_BATCH_SIZE);
  // Throws NotFound for an unknown id.
  ImportSession get(qint64 id);
  // "active" and "paused", least recently updated first.
  std::vector<ImportSession> resumable();
  // Every session that still allows a user action, oldest first.
  std::vector<ImportSession> visible();

  // Each of these gives the session as it now stands (NotFound for an unknown id).
  ImportSession complete_batch(qint64 id, int queued, int quarantined);
  // The same, with the batch's audit rows recorded and its staged outcome
  // dropped in one transaction: a crash keeps either all of it or none.
  ImportSession complete_batch(qint64 id, int queued, int quarantined, const std::vector<ImportResult>& results);
  // The following writes are conditional: a session whose status is not one
  // of `from` keeps its state, so a provider pause written just after a user's
  // stop never brings the stopped session back. Callers compare the status given.
  // `seconds` absent: wait until the user acts. Applies to active or paused sessions.
  ImportSession pause(qint64 id, const QString& provider, std::optional<double> seconds, const QString& detail);
  // Default: every state but cancelled and completed.
  ImportSession activate(qint64 id, const QStringList& from = {});
  // Applies to active or paused sessions.
  ImportSession pause_by_user(qint64 id);
  ImportSession cancel(qint64 id);
  // A non-empty error ends the session as failed, else as completed; `from`
  // empty: from any state.
  ImportSession finish(qint64 id, const QString& error = QString(), const QStringList& from = {});

  // The outcome of batch `number` decided before its sources reach the queue.
  // After a crash between queueing and `complete_batch`, the repeated batch
  // takes it instead of probing again, so its counts stay those of the first try.
  void stage_batch(qint64 id, int number, const QString& outcome);
  std::optional<QString> staged_batch(qint64 id, int number);
  // Removes the session and its audit rows ("delete" is reserved in C++).
  void delete_session(qint64 id);

  void record_results(qint64 id, const std::vector<ImportResult>& results);
  std::vector<ImportResult> results(qint64 id);

  // Start-up repairs; each gives the ids it changed.
  std::vector<qint64> recover_misclassified_age_restriction_pauses();
  std::vector<qint64> recover_youtube_bot_challenge_sessions();

 private:
  std::vector<ImportSession> select_sessions(const QString& where_and_order);

  std::unique_ptr<SqliteConnection> db_;
  Clock& clock_;
};

}  // namespace velmora
