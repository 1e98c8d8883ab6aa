/*
 * Turns TXT files and collection links into download work and manages the import sessions that
 * result. A reviewed file goes through a preparation thread, which parses it, expands YouTube
 * collections, creates a session and then starts it; a link added directly, or a file imported
 * without review, goes straight into the queue. preparation_lock_ covers the files being prepared,
 * their threads and the closed state, while import_lock_ covers the session workers. User actions
 * change the stored session first and then signal its worker. close() must run before the stores
 * go away, and the destructor calls it and then waits for whatever is still running.
 */
#include "controller/txt_imports.h"

#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/settings.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "controller/download_job.h"
#include "controller/reporter.h"
#include "controller/thread_names.h"
#include "controller/youtube_access.h"
#include "engine/errors.h"
#include "engine/probe.h"
#include "planning/importer.h"
#include "planning/preflight.h"
#include "planning/queue.h"

namespace velmora {
namespace {

// Adapts the engine's info probe to the ImportProbe interface. The probe keeps only a pointer to
// the cancel flag, so the flag must outlive this object.
class EngineImportProbe final : public ImportProbe {
 public:
  // The options are built by a lambda called on the spot, because probe_ has to receive them
  // complete in the initializer list. An empty cookie spec becomes "none" rather than being passed
  // on empty.
  EngineImportProbe(const QString& executable, const QString& cookie_spec, const EventFlag& cancel)
      : probe_(executable, [&] {
          InfoProbeOptions options;
          options.cookies_from_browser = cookie_spec.isEmpty() ? QStringLiteral("none") : cookie_spec;
          options.cancel = &cancel;
          return options;
        }()) {}
  QJsonObject inspect(const QString& source) override { return probe_.inspect(source); }
  bool cookie_fallback_used() const override { return probe_.cookie_fallback_used(); }

 private:
  YtDlpInfoProbe probe_;
};

// The form's choices as a session and the queue store them.
window::DownloadRequest normalized_request(const window::DownloadRequest& request) {
  window::DownloadRequest out = request;
  out.media_type = request.media_type.trimmed().toLower();
  out.format_or_quality = request.format_or_quality.trimmed();
  // Only audio formats are lowercased: " Audio " with " MP3 " becomes "audio" with "mp3", while a
  // video quality such as "1080P" is trimmed but keeps its case.
  if (out.media_type == QStringLiteral("audio")) out.format_or_quality = out.format_or_quality.toLower();
  out.output_folder = request.output_folder.trimmed();
  return out;
}

}  // namespace

// The executable path is asked for each time a probe is made, not once when the factory is built,
// so a path that changes later is picked up by the next probe.
ImportProbeFactory engine_import_probes(std::function<QString()> executable) {
  return [executable = std::move(executable)](const QString& cookie_spec, const EventFlag& cancel) {
    return std::make_unique<EngineImportProbe>(executable(), cookie_spec, cancel);
  };
}

// Identity of a file for the duplicate check. canonicalFilePath() resolves links and relative
// parts but is empty when the file doesn't exist, so the absolute path stands in for it. Folding
// the case lets two spellings of one path that differ only in case give the same key.
QString import_key(const QString& path) {
  const QFileInfo info(path);
  const QString resolved = info.canonicalFilePath();
  return case_fold(resolved.isEmpty() ? info.absoluteFilePath() : resolved);
}

TxtImports::TxtImports(Parts parts) : p_(std::move(parts)) {}

// close() waits only a limited time for preparations, so threads may be left over. They are moved
// out under the lock and joined without it, since each one needs preparation_lock_ to finish and
// would otherwise block the join forever.
TxtImports::~TxtImports() {
  close();
  std::list<Preparation> preparations;
  {
    std::lock_guard guard(preparation_lock_);
    preparations.swap(preparation_threads_);
  }
  for (Preparation& preparation : preparations) {
    if (preparation.thread.joinable()) preparation.thread.join();
  }
}

// The hook is optional; without one this does nothing.
void TxtImports::checkpoint(RacePoint point, qint64 id) const {
  if (p_.checkpoint) p_.checkpoint(point, id);
}

// Name for status messages: the imported file's name, or the session number when none is stored.
QString TxtImports::session_name(const ImportSession& session) const {
  const auto found = session.defaults.find(QStringLiteral("import_name"));
  if (found != session.defaults.end() && !found->second.isEmpty()) return found->second;
  return QString::number(session.id);
}

// ---------------------------------------------------------------------------
// Preparing files

bool TxtImports::begin_import_review(const QString& path, const window::DownloadRequest& defaults) {
  if (closed_) return false;
  if (!QFileInfo(p_.engine_executable()).isFile()) {
    p_.reporter.status(
        QStringLiteral("Bitte zuerst die Download-Engine installieren, damit der Import geprüft werden kann."));
    return false;
  }
  const QString key = import_key(path);
  const QString name = QFileInfo(path).fileName();
  {
    std::lock_guard guard(preparation_lock_);
    const std::vector<ImportSession> visible = p_.sessions.visible();
    // Only sessions that are active, paused or paused by the user use up a place, together with
    // files still being prepared. Two active sessions, one paused by the user, one failed and one
    // file in preparation count as four.
    const auto managed = std::count_if(visible.begin(), visible.end(), [](const ImportSession& s) {
      return s.status == import_status::active || s.status == import_status::paused ||
             s.status == import_status::user_paused;
    });
    if (managed + static_cast<qsizetype>(preparations_.size()) >= MAX_MANAGED_IMPORTS) {
      p_.reporter.status(
          QStringLiteral("Das Limit gleichzeitig verwalteter TXT-Importe ist erreicht. Bitte zuerst "
                         "einen laufenden Import abschließen, stoppen oder löschen."));
      return false;
    }
    // Unlike the limit, this looks at every visible session whatever its status, so a failed
    // import of the same file also blocks a second one. The stored path isn't case-folded, so it
    // is folded here to match the form of import_key().
    const bool known =
        preparations_.count(key) > 0 || std::any_of(visible.begin(), visible.end(), [&](const ImportSession& s) {
          const auto found = s.defaults.find(QStringLiteral("import_path"));
          return found != s.defaults.end() && case_fold(found->second) == key;
        });
    if (known) {
      p_.reporter.log(
          QStringLiteral("Diese TXT-Datei ist bereits als Import-Auftrag vorhanden und wurde nicht noch "
                         "einmal hinzugefügt. Andere TXT-Dateien können parallel importiert werden."));
      p_.reporter.status(
          QStringLiteral("Diese TXT-Datei ist bereits als Import-Auftrag vorhanden und wurde nicht "
                         "noch einmal hinzugefügt. Andere TXT-Dateien können parallel importiert "
                         "werden."));
      return false;
    }
    preparations_[key] = name;
    // Said before the thread starts: its own report (a refused file) comes after.
    p_.reporter.status(QStringLiteral("Import wird geprüft – Titel, Format und mögliche Dubletten werden ermittelt …"));
    try {
      launch_preparation(
          key, [this, key, path, defaults](const EventFlag& cancel) { prepare_file(key, path, defaults, cancel); });
    } catch (...) {
      // If the thread can't be started, nothing else would remove the entry, and the file would
      // stay blocked and keep its place in the limit.
      preparations_.erase(key);
      throw;
    }
  }
  return true;
}

// Runs work on its own thread and records when it ends. begin_import_review() already holds
// preparation_lock_ when it calls this, so the lock must be one that the same thread can take
// again. An empty key means that no file is registered, as with collection links.
void TxtImports::launch_preparation(const QString& key, std::function<void(const EventFlag& cancel)> work) {
  std::lock_guard guard(preparation_lock_);
  // Threads that have ended are joined here, so the list stays short.
  for (auto it = preparation_threads_.begin(); it != preparation_threads_.end();) {
    if (it->done->load()) {
      // This join is short although the lock is held: done is set under the same lock, so a thread
      // seen as done has already got past its last need for it.
      it->thread.join();
      it = preparation_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The new thread can't finish before it is in the list, because its final steps need the lock
  // held here until after push_back.
  std::thread thread([this, key, done, work = std::move(work)] {
    name_current_thread(QStringLiteral("velmora-import-preflight"));
    work(preparation_cancel_);
    std::lock_guard end_guard(preparation_lock_);
    // Covers the paths on which prepare_file() ends without a session, such as a cancel, an empty
    // file or an error. After a success the key is normally gone already, and erasing it again
    // does no harm.
    if (!key.isEmpty()) preparations_.erase(key);
    done->store(true);
    preparation_ended_.notify_all();
  });
  preparation_threads_.push_back(Preparation{std::move(thread), done});
}

// Reports from a preparation thread go through here so that nothing reaches the reporter once
// close() has set closed_. The check and the report share one lock, which leaves no gap between
// them. prep_log() works the same way.
void TxtImports::prep_status(const QString& text) {
  std::lock_guard guard(preparation_lock_);
  if (!closed_) p_.reporter.status(text);
}

void TxtImports::prep_log(const QString& text) {
  std::lock_guard guard(preparation_lock_);
  if (!closed_) p_.reporter.log(text);
}

// Runs on the preparation thread. It reads the file, replaces collection links by their ready
// items and keeps other lines as they are, then creates the session and starts it. Errors end up
// as a status message, so no std::exception leaves the thread function.
void TxtImports::prepare_file(const QString& key, const QString& path, const window::DownloadRequest& defaults,
                              const EventFlag& cancel) {
  std::optional<qint64> created;
  try {
    const std::vector<ImportEntry> entries = parse_txt_file(path);
    QStringList sources;
    const YouTubeCollectionExpander expander(p_.list_collection);
    for (const ImportEntry& entry : entries) {
      if (cancel.is_set()) return;
      if (!is_youtube_collection_url(entry.value)) {
        sources << entry.value;
        continue;
      }
      // Each collection has its own try block, so one that can't be read is logged and the
      // remaining lines of the file still get their turn.
      try {
        const ExpansionResult expanded = expander.expand(entry.value, MAX_COLLECTION_ENTRIES);
        for (const CollectionItem& item : expanded.items) {
          if (item.status == CollectionStatus::ready) {
            sources << item.source_url;
          } else {
            prep_log(QStringLiteral("Import-Sammlung ausgelassen: %1 – %2")
                         .arg(item.source_url, item.reason.value_or(QString())));
          }
        }
      } catch (const std::exception& error) {
        prep_log(QStringLiteral("Import-Sammlung nicht lesbar: %1 – %2").arg(entry.value, error_message(error)));
      }
    }
    // Called before the lock is taken, and with id 0 because no session exists yet.
    checkpoint(RacePoint::import_prepared, 0);
    std::lock_guard guard(preparation_lock_);
    // Closing and creating a session are one step under this lock: after
    // close() no file becomes a session behind the closed stores.
    if (closed_ || cancel.is_set()) return;
    // Also reached when the file had lines but each was a collection that failed or gave no ready
    // item.
    if (sources.isEmpty()) {
      p_.reporter.status(QStringLiteral("Die TXT-Datei enthält keine prüfbaren Einträge."));
      return;
    }
    const window::DownloadRequest request = normalized_request(defaults);
    // import_path keeps the original case and is what later duplicate checks compare; import_name
    // is what rows and messages show.
    const std::map<QString, QString> session_defaults{
        {QStringLiteral("media_type"), request.media_type},
        {QStringLiteral("format_or_quality"), request.format_or_quality},
        {QStringLiteral("output_directory"), request.output_folder},
        {QStringLiteral("import_name"), QFileInfo(path).fileName()},
        {QStringLiteral("import_path"), QFileInfo(path).canonicalFilePath().isEmpty()
                                            ? QFileInfo(path).absoluteFilePath()
                                            : QFileInfo(path).canonicalFilePath()}};
    created = p_.sessions.create(sources, session_defaults).id;
    // The key leaves the preparations in the same step the session appears.
    preparations_.erase(key);
  } catch (const std::exception& error) {
    prep_status(QStringLiteral("Import konnte nicht vorbereitet werden: %1").arg(error_message(error)));
    return;
  }
  // The lock was released at the end of the try block, so the session starts without it. created
  // stays empty on the early returns.
  if (created) start_session(*created);
}

// Collections register no key, so they neither count towards the import limit nor show up as a row
// in preparation.
bool TxtImports::add_collection(const QString& link, const window::DownloadRequest& request) {
  if (closed_) return false;
  if (!QFileInfo(p_.engine_executable()).isFile()) {
    p_.reporter.status(QStringLiteral("Download-Engine fehlt. Bitte das angebotene Update installieren."));
    return false;
  }
  launch_preparation(QString(), [this, link, request](const EventFlag& cancel) { expand_link(link, request, cancel); });
  p_.reporter.status(QStringLiteral("Sammlung wird gelesen: %1").arg(link));
  return true;
}

// Puts the ready items of a collection straight into the queue, without a session. The slow
// listing runs before the lock is taken; the lock then stays held through all inserts, so close()
// can't set closed_ halfway through them.
void TxtImports::expand_link(const QString& link, const window::DownloadRequest& request, const EventFlag& cancel) {
  try {
    const ExpansionResult expanded = YouTubeCollectionExpander(p_.list_collection).expand(link, MAX_COLLECTION_ENTRIES);
    const window::DownloadRequest r = normalized_request(request);
    int added = 0;
    int known = 0;
    std::lock_guard guard(preparation_lock_);
    if (closed_ || cancel.is_set()) return;
    for (const CollectionItem& item : expanded.ready_items()) {
      const std::optional<ImportEntry> entry = parse_import_line(item.source_url);
      if (!entry) continue;
      const EnqueueResult result =
          p_.queue.enqueue(*entry, std::nullopt, r.media_type, r.format_or_quality, r.output_folder);
      // The title is set only on a newly inserted item, so an entry that was already queued keeps
      // what it has.
      if (result.inserted && item.title) p_.queue.set_result(result.item.id, item.title);
      (result.inserted ? added : known) += 1;
    }
    const int skipped = static_cast<int>(expanded.quarantined_items().size());
    p_.reporter.log(QStringLiteral("Sammlung %1: %2 hinzugefügt, %3 bereits vorhanden, %4 ausgelassen.")
                        .arg(link)
                        .arg(added)
                        .arg(known)
                        .arg(skipped));
    p_.reporter.status(
        QStringLiteral("%1 Einträge aus der Sammlung hinzugefügt%2.")
            .arg(added)
            .arg(expanded.truncated ? QStringLiteral(" (die ersten %1)").arg(MAX_COLLECTION_ENTRIES) : QString()));
    p_.reporter.push_all();
  } catch (const std::exception& error) {
    prep_status(QStringLiteral("Sammlung konnte nicht gelesen werden: %1").arg(error_message(error)));
  }
}

// Imports on the caller's thread, without the engine, a preparation or a session. Only read errors
// are caught here; an error from the queue reaches the caller, with the earlier batches already
// handed over. An empty list still logs zero counts and returns true.
bool TxtImports::import_text_file(const QString& path, const window::DownloadRequest& defaults) {
  std::vector<ImportEntry> entries;
  try {
    entries = parse_txt_file(path);
  } catch (const std::exception& error) {
    p_.reporter.status(QStringLiteral("TXT-Datei konnte nicht gelesen werden: %1").arg(error_message(error)));
    return false;
  }
  const window::DownloadRequest r = normalized_request(defaults);
  int inserted = 0;
  int duplicates = 0;
  for (size_t start = 0; start < entries.size(); start += IMPORT_BATCH_SIZE) {
    std::vector<QueueEntryInput> batch;
    // The upper bound is cut to the list size for the last batch. With a batch size of 100, for
    // example, 250 entries would go in as 100, 100 and 50.
    for (size_t i = start; i < std::min(entries.size(), start + IMPORT_BATCH_SIZE); ++i) batch.push_back(entries[i]);
    const EnqueueManyResult result = p_.queue.enqueue_many(batch, r.media_type, r.format_or_quality, r.output_folder);
    inserted += result.inserted;
    duplicates += result.duplicates;
  }
  p_.reporter.log(QStringLiteral("TXT-Import: %1 hinzugefügt, %2 bereits vorhanden. Suchzeilen werden vor dem "
                                 "Download als Treffer ermittelt.")
                      .arg(inserted)
                      .arg(duplicates));
  return true;
}

// ---------------------------------------------------------------------------
// Rows for the banner

std::vector<ImportRow> TxtImports::import_session_rows() {
  std::vector<ImportRow> rows;
  const double now = p_.clock.now();
  for (const ImportSession& s : p_.sessions.visible()) {
    ImportRow row;
    row.id = QString::number(s.id);
    row.status = s.status;
    row.batch = s.next_batch;
    row.total_batches = s.total_batches;
    row.queued = s.queued_count;
    row.quarantined = s.quarantine_count;
    row.provider = s.pause_provider.value_or(QString());
    row.remaining_seconds = s.remaining_pause_seconds(now);
    const QString error = s.last_error.value_or(QString());
    // The stored error counts as an access check only while the session is paused, so an old error
    // text doesn't label a session that is running again.
    const bool access_check = s.status == import_status::paused && is_youtube_access_check(error);
    row.wait_reason = s.status == import_status::paused
                          ? (access_check ? QStringLiteral("access_check") : QStringLiteral("rate_limit"))
                          : QString();
    row.verification_url = verification_url_from_detail(error).value_or(QString());
    row.error = error;
    const auto name = s.defaults.find(QStringLiteral("import_name"));
    row.name =
        name != s.defaults.end() && !name->second.isEmpty() ? name->second : QStringLiteral("TXT-Import #%1").arg(s.id);
    // The access check comes first because it waits for the user, and a countdown would mislead
    // even if pause time remains. A paused session whose time has run out gets the last, general
    // message.
    if (access_check) {
      row.message = QStringLiteral(
          "YouTube verlangt eine Zugriffsprüfung – der Import bleibt bis zur manuellen Bestätigung pausiert.");
    } else if (s.status == import_status::paused && row.remaining_seconds > 0) {
      row.message = QStringLiteral("%1-Limit erreicht – weiter in %2.")
                        .arg(row.provider.isEmpty() ? QStringLiteral("Anbieter") : row.provider,
                             duration_text(static_cast<double>(row.remaining_seconds)));
    } else {
      row.message = QStringLiteral("Import wird geprüft.");
    }
    rows.push_back(std::move(row));
  }
  std::lock_guard guard(preparation_lock_);
  for (const auto& [key, name] : preparations_) {
    ImportRow row;
    // The prefix keeps these ids apart from session ids, which are plain numbers.
    row.id = QStringLiteral("preparing:") + key;
    row.status = QStringLiteral("preparing");
    row.name = name.isEmpty() ? QStringLiteral("TXT-Datei") : name;
    row.message = QStringLiteral("TXT-Datei wird vorbereitet.");
    rows.push_back(std::move(row));
  }
  return rows;
}

bool TxtImports::import_preparation_active() {
  std::lock_guard guard(preparation_lock_);
  return !preparations_.empty();
}

// A session paused by the user doesn't count as in progress, but one paused automatically does,
// since it is only waiting.
bool TxtImports::import_in_progress() {
  if (import_preparation_active()) return true;
  for (const ImportSession& s : p_.sessions.visible()) {
    if (s.status == import_status::active || s.status == import_status::paused) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// User actions

bool TxtImports::pause_import_session(qint64 id) {
  const ImportSession before = p_.sessions.get(id);
  if (before.status != import_status::active && before.status != import_status::paused) return false;
  const ImportSession after = p_.sessions.pause_by_user(id);
  if (after.status != import_status::user_paused) return false;
  {
    std::lock_guard guard(import_lock_);
    if (const auto found = workers_.find(id); found != workers_.end()) found->second.cancel->set();
  }
  p_.reporter.status(QStringLiteral("TXT-Import %1 pausiert.").arg(session_name(after)));
  return true;
}

// Works on a snapshot of the sessions, so one may be deleted or change status before its turn; the
// count covers only pauses that took effect.
int TxtImports::pause_all_import_sessions() {
  int paused = 0;
  for (const ImportSession& s : p_.sessions.visible()) {
    if (s.status != import_status::active && s.status != import_status::paused) continue;
    try {
      if (pause_import_session(s.id)) ++paused;
    } catch (const NotFound&) {
      // Deleted meanwhile.
    }
  }
  return paused;
}

// Takes up only what the user paused; automatic pauses and failures go through
// retry_import_session(). activate() is given the statuses it may start from, and its result is
// checked before the session is started.
bool TxtImports::resume_import_session(qint64 id) {
  const ImportSession before = p_.sessions.get(id);
  if (before.status != import_status::user_paused) return false;
  const ImportSession after = p_.sessions.activate(id, {import_status::user_paused});
  if (after.status != import_status::active) return false;
  start_session(id);
  p_.reporter.status(QStringLiteral("TXT-Import %1 wird fortgesetzt.").arg(session_name(after)));
  return true;
}

// Works from any status except cancelled. Clearing restart as well as setting the cancel flag
// drops a restart already noted for the worker, which a plain pause leaves alone.
bool TxtImports::stop_import_session(qint64 id) {
  const ImportSession before = p_.sessions.get(id);
  if (before.status == import_status::cancelled) return false;
  const ImportSession after = p_.sessions.cancel(id);
  {
    std::lock_guard guard(import_lock_);
    if (const auto found = workers_.find(id); found != workers_.end()) {
      found->second.cancel->set();
      found->second.restart = false;
    }
  }
  p_.reporter.status(QStringLiteral("TXT-Import %1 gestoppt.").arg(session_name(after)));
  return true;
}

// Unlike resuming, this also cuts short an automatic pause and gives a failed session another try.
bool TxtImports::retry_import_session(qint64 id) {
  const ImportSession before = p_.sessions.get(id);
  if (before.status != import_status::paused && before.status != import_status::user_paused &&
      before.status != import_status::failed)
    return false;
  const ImportSession after =
      p_.sessions.activate(id, {import_status::paused, import_status::user_paused, import_status::failed});
  if (after.status != import_status::active) return false;
  // Only this session's own hold goes; a hold that downloads set stays.
  p_.lift_hold(id);
  start_session(id);
  p_.reporter.status(QStringLiteral("TXT-Import %1 wird jetzt erneut geprüft.").arg(session_name(after)));
  return true;
}

// Deletes at once when no worker runs, otherwise marks the session and leaves the deletion to the
// worker. In that case true means that the deletion is arranged, and the session may still exist
// for a moment. The session is read first because its name is needed for the message after it is
// gone.
bool TxtImports::delete_import_session(qint64 id) {
  ImportSession session;
  try {
    session = p_.sessions.get(id);
  } catch (const NotFound&) {
    return false;
  }
  {
    // Held across both the lookup and the deletion, so a worker can't register or leave between
    // them.
    std::lock_guard guard(import_lock_);
    if (const auto found = workers_.find(id); found != workers_.end()) {
      // The worker deletes the session when it ends, under this lock.
      delete_after_stop_.insert(id);
      found->second.restart = false;
      p_.sessions.cancel(id);
      found->second.cancel->set();
      return true;
    }
    p_.sessions.delete_session(id);
  }
  p_.lift_hold(id);
  p_.reporter.status(QStringLiteral("TXT-Import %1 gelöscht.").arg(session_name(session)));
  return true;
}

// ---------------------------------------------------------------------------
// Shutdown

bool TxtImports::close() {
  {
    std::unique_lock guard(preparation_lock_);
    closed_ = true;
    preparation_cancel_.set();
    const auto all_done = [this] {
      return std::all_of(preparation_threads_.begin(), preparation_threads_.end(),
                         [](const Preparation& p) { return p.done->load(); });
    };
    // Waiting releases the lock, which the threads need in order to report that they are done. The
    // caller must therefore not hold preparation_lock_ itself, or the wait would run out its full
    // time.
    preparation_ended_.wait_for(guard, std::chrono::duration<double>(PREPARATION_CLOSE_WAIT_SECONDS), all_done);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(import_lock_);
    for (auto& [id, worker] : workers_) {
      worker.cancel->set();
      worker.restart = false;
    }
  }
  // Workers end within a probe's cancel time; each deregisters itself.
  for (;;) {
    {
      std::lock_guard guard(import_lock_);
      if (workers_.empty()) {
        threads.swap(ended_workers_);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard guard(preparation_lock_);
  bool all_done = true;
  for (auto it = preparation_threads_.begin(); it != preparation_threads_.end();) {
    // Only finished threads are joined, so this step can't hang on a slow preparation; the others
    // stay in the list for a later call or the destructor.
    if (it->done->load()) {
      it->thread.join();
      it = preparation_threads_.erase(it);
    } else {
      all_done = false;
      ++it;
    }
  }
  return all_done;
}

}  // namespace velmora
