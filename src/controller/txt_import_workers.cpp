// The session workers of TXT imports: one thread per active session that
// plans its next batch through the shared probe slots, queues what is wanted
// and records the batch, pausing on rate limits and access checks.
#include <QJsonDocument>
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
#include "controller/txt_imports.h"
#include "controller/youtube_access.h"
#include "engine/errors.h"
#include "engine/probe.h"
#include "planning/importer.h"
#include "planning/preflight.h"
#include "planning/queue.h"

namespace velmora {
namespace {

const QString YOUTUBE = QStringLiteral("YouTube");
// Compared with the case-folded setting, so it has to stay lower case. It is also what the probe
// receives when no cookies are to be used.
const QString NO_BROWSER = QStringLiteral("none");
const QString LOGIN_UNAVAILABLE = QStringLiteral("Die gewählte Browser-Anmeldung ist auf diesem PC nicht verfügbar.");

// Only a restricted plan whose detail reads as an access check stops the whole import. Other
// restricted sources are set aside one by one in plan_batch().
bool is_access_check_plan(const DownloadPlan& plan) {
  return plan.quarantine_reason == QuarantineReason::restricted &&
         is_youtube_access_check(plan.detail.value_or(QString()));
}

}  // namespace

// What became of one source of a batch, decided before anything is queued
// and staged with the session, so a repeated batch counts exactly the same.
struct TxtImports::BatchStep {
  // The fields up to `duration` survive a restart through to_json() and from_json(). A new field
  // that the replay depends on must be added to both.
  ImportResult result;
  bool enqueue = false;  // a ready source to put into the queue
  bool counts_queued = false;
  bool counts_quarantined = false;
  std::optional<QString> extractor;
  std::optional<QString> media_id;
  std::optional<double> duration;
  // Not part of the JSON: a replayed batch does not write these lines.
  QString skipped_log;  // the log line of a source set aside

  // Unknown optional values are left out instead of written as empty, so from_json() can tell an
  // unknown title or duration from an empty title or a duration of 0.
  QJsonObject to_json() const {
    QJsonObject o;
    o.insert(QStringLiteral("source"), result.source);
    if (result.title) o.insert(QStringLiteral("title"), *result.title);
    o.insert(QStringLiteral("status"), result.status);
    if (result.reason) o.insert(QStringLiteral("reason"), *result.reason);
    if (result.detail) o.insert(QStringLiteral("detail"), *result.detail);
    o.insert(QStringLiteral("enqueue"), enqueue);
    o.insert(QStringLiteral("queued"), counts_queued);
    o.insert(QStringLiteral("quarantined"), counts_quarantined);
    if (extractor) o.insert(QStringLiteral("extractor"), *extractor);
    if (media_id) o.insert(QStringLiteral("media_id"), *media_id);
    if (duration) o.insert(QStringLiteral("duration"), *duration);
    return o;
  }
  static BatchStep from_json(const QJsonObject& o) {
    // A missing key or a value of another type becomes nothing, not an empty string.
    const auto text = [&](const char* key) -> std::optional<QString> {
      const QJsonValue value = o.value(QLatin1String(key));
      return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    BatchStep step;
    step.result = ImportResult{o.value(QStringLiteral("source")).toString(), text("title"),
                               o.value(QStringLiteral("status")).toString(), text("reason"), text("detail")};
    step.enqueue = o.value(QStringLiteral("enqueue")).toBool();
    step.counts_queued = o.value(QStringLiteral("queued")).toBool();
    step.counts_quarantined = o.value(QStringLiteral("quarantined")).toBool();
    step.extractor = text("extractor");
    step.media_id = text("media_id");
    if (o.value(QStringLiteral("duration")).isDouble()) step.duration = o.value(QStringLiteral("duration")).toDouble();
    return step;
  }
};

// What one worker remembers across its batches.
struct TxtImports::BatchRun {
  // Lives as long as the worker thread, so a newly started worker tries the browser cookies again.
  bool public_access = false;  // fell back to public access after a locked cookie file
  // Set when a rate limit paused the session. session_step() takes the flag and clears it in one
  // step, so one pause allows one more round.
  bool repeat = false;         // the batch was not planned, but the worker goes on
};

void TxtImports::resume_at_start() {
  {
    std::lock_guard guard(import_lock_);
    // The flag is set under the lock, so two callers cannot both resume. The lock is given up
    // before the loop because start_session() takes it as well.
    if (resumed_at_start_) return;
    resumed_at_start_ = true;
  }
  for (const ImportSession& s : p_.sessions.resumable()) {
    // An access check waits for the user, also across restarts.
    if (s.status == import_status::paused && is_youtube_access_check(s.last_error.value_or(QString()))) continue;
    start_session(s.id);
  }
}

bool TxtImports::worker_alive(qint64 id) {
  std::lock_guard guard(import_lock_);
  // Stays true while a worker is ending, until end_worker() has removed its entry.
  return workers_.count(id) > 0;
}

// Gives a session at most one worker at a time. A request that meets an existing worker is
// remembered in its entry, and end_worker() acts on it.
void TxtImports::start_session(qint64 id) {
  std::vector<std::thread> ended;
  {
    std::lock_guard guard(import_lock_);
    if (closed_) return;
    if (const auto found = workers_.find(id); found != workers_.end()) {
      // The old worker is still ending: it starts the new one when it leaves.
      found->second.restart = true;
      return;
    }
    start_worker_locked(id);
    // Finished threads are taken out under the lock and joined after it is released, so a join
    // cannot hold up a worker that needs the lock.
    ended.swap(ended_workers_);
  }
  for (std::thread& thread : ended) thread.join();
}

// The caller must hold import_lock_. The new thread needs that lock in end_worker(), so even a
// worker that ends at once cannot move its thread handle before the handle is stored here.
void TxtImports::start_worker_locked(qint64 id) {
  auto cancel = std::make_shared<EventFlag>();
  Worker& worker = workers_[id];
  worker.cancel = cancel;
  try {
    worker.thread = std::thread([this, id, cancel] { run_session(id, cancel); });
  } catch (...) {
    // Without this a failed thread start would leave an entry that has no thread, and later calls
    // to start_session() would wait for a worker that never leaves.
    workers_.erase(id);
    throw;
  }
}

// Runs on the worker's own thread as its last step. Removing the entry, a requested deletion and a
// restart all happen under one lock, so start_session() sees either the old worker or the finished
// result.
void TxtImports::end_worker(qint64 id) {
  checkpoint(RacePoint::import_worker_ending, id);
  std::lock_guard guard(import_lock_);
  const auto found = workers_.find(id);
  if (found == workers_.end()) return;
  const bool restart = found->second.restart;
  // A thread cannot join itself, so the handle is parked here for another thread to join.
  ended_workers_.push_back(std::move(found->second.thread));
  workers_.erase(found);
  // A requested deletion wins over a requested restart: this branch returns before the restart is
  // looked at.
  if (delete_after_stop_.erase(id) > 0) {
    try {
      // Read before the deletion, because the status text still needs the session's name.
      const ImportSession session = p_.sessions.get(id);
      p_.sessions.delete_session(id);
      p_.lift_hold(id);
      p_.reporter.status(QStringLiteral("TXT-Import %1 gelöscht.").arg(session_name(session)));
    } catch (const std::exception& error) {
      p_.reporter.log(
          QStringLiteral("TXT-Import %1 konnte nicht gelöscht werden: %2").arg(id).arg(error_message(error)));
    }
    return;
  }
  if (!restart || closed_) return;
  try {
    // A restart is worthwhile only if the session is active by now. A session that was paused or
    // ended meanwhile gets no new worker here.
    if (p_.sessions.get(id).status == import_status::active) start_worker_locked(id);
  } catch (const std::exception&) {
    // Gone meanwhile.
  }
}

// The thread body: steps are repeated until one returns false, the worker is cancelled or the
// imports are closed. An exception from a step ends the session as failed, and end_worker() runs
// in either case.
void TxtImports::run_session(qint64 id, std::shared_ptr<EventFlag> cancel) {
  name_current_thread(QStringLiteral("velmora-import-%1").arg(id));
  BatchRun run;
  try {
    while (!closed_ && !cancel->is_set() && session_step(id, *cancel, run)) {
    }
  } catch (const std::exception& error) {
    const QString text = error_message(error);
    try {
      // An empty text is what session_step() passes for a completed import, so an error without a
      // message needs some text. The list of states keeps an error from overwriting a session the
      // user has already paused or cancelled.
      const ImportSession failed = p_.sessions.finish(id, text.isEmpty() ? QStringLiteral("Unbekannter Fehler") : text,
                                                      {import_status::active, import_status::paused});
      if (failed.status == import_status::failed) {
        p_.reporter.status(QStringLiteral("Import %1 wurde angehalten: %2").arg(id).arg(text));
        p_.reporter.log(QStringLiteral("Import %1 fehlgeschlagen: %2").arg(id).arg(text));
      }
    } catch (const std::exception&) {
      // The session is gone.
    }
  }
  end_worker(id);
}

// Does one round for a session: waits out a pause, finishes the import or handles one batch. True
// asks for another round. The session is read anew each time, so changes made elsewhere take
// effect between rounds.
bool TxtImports::session_step(qint64 id, const EventFlag& cancel, BatchRun& run) {
  ImportSession session = p_.sessions.get(id);
  if (session.status == import_status::paused) {
    if (!session.pause_until) return false;  // waits for the user
    const double remaining = *session.pause_until - p_.clock.now();
    // Waits in slices of at most 5 seconds, so 12 seconds take rounds of 5, 5 and 2. Each round
    // rereads the session and so notices a pause that was lifted or changed early. A cancelled
    // wait ends the worker.
    if (remaining > 0) return !p_.clock.wait(cancel, std::min(5.0, remaining));
    // Succeeds only from the paused state. If the user changed the session just now, the returned
    // status is not active and the check below ends the worker.
    session = p_.sessions.activate(id, {import_status::paused});
  }
  if (session.status != import_status::active) return false;

  const std::optional<ImportBatch> batch = import_batch(session.sources, session.next_batch);
  // No batch under this number means that all sources are done.
  if (!batch) {
    const ImportSession done = p_.sessions.finish(id, QString(), {import_status::active});
    if (done.status == import_status::completed) {
      p_.reporter.status(QStringLiteral("Import fertig: %1 bereit, %2 im lokalen Protokoll.")
                             .arg(done.queued_count)
                             .arg(done.quarantine_count));
      p_.reporter.log(QStringLiteral("Import %1 abgeschlossen: %2 eingeordnet.").arg(id).arg(done.queued_count));
    }
    return false;
  }
  p_.reporter.status(QStringLiteral("Import %1: Paket %2/%3 mit %4 Einträgen wird geprüft …")
                         .arg(id)
                         .arg(batch->number)
                         .arg(session.total_batches)
                         .arg(batch->size()));

  // A batch whose outcome was staged before a crash is not probed again.
  if (const std::optional<QString> staged = p_.sessions.staged_batch(id, batch->number)) {
    std::vector<BatchStep> steps;
    for (const QJsonValue& value : QJsonDocument::fromJson(staged->toUtf8()).array())
      steps.push_back(BatchStep::from_json(value.toObject()));
    // The stored counts are taken over unchanged, even for sources the interrupted run had already
    // queued.
    enqueue_and_complete(session, steps, true);
    return true;
  }
  std::optional<std::vector<BatchStep>> steps = plan_batch(session, *batch, cancel, run);
  // Without steps the worker normally ends. Only a rate limit pause has set `repeat`, which keeps
  // it alive to wait and try the same batch again.
  if (!steps) return std::exchange(run.repeat, false);
  enqueue_and_complete(session, *steps, false);
  return true;
}

// Probes the batch's sources in parallel, then decides and stages the outcome. Nothing means that
// nothing was staged or queued: the session was paused, stopped or blocked, and its batch number
// has not moved on, so a later run plans the same batch again.
std::optional<std::vector<TxtImports::BatchStep>> TxtImports::plan_batch(const ImportSession& session,
                                                                         const ImportBatch& batch,
                                                                         const EventFlag& cancel, BatchRun& run) {
  const qint64 id = session.id;
  const Settings settings = p_.settings.snapshot();
  QString cookies = run.public_access ? QString() : p_.cookie_spec();
  const bool login_wanted = !settings.youtube_session_browser.trimmed().isEmpty() ||
                            case_fold(settings.youtube_cookies_from_browser.trimmed()) != NO_BROWSER;
  // Continuing without the login the user asked for would set aside sources that need it, so the
  // import pauses with no end time. After the fallback to public access the empty cookies are
  // intended and the check is skipped.
  if (login_wanted && cookies.isEmpty() && !run.public_access) {
    p_.sessions.pause(id, YOUTUBE, std::nullopt, LOGIN_UNAVAILABLE);
    p_.reporter.status(
        QStringLiteral("YouTube-Anmeldung nicht verfügbar – bitte unter Einstellungen den "
                       "Standardbrowser oder einen installierten Browser wählen."));
    p_.reporter.log(QStringLiteral("Keine verfügbare YouTube-Browser-Sitzung für den Import."),
                    QStringLiteral("Die gewählte YouTube-Browser-Anmeldung ist nicht verfügbar. Der Import wurde "
                                   "sicher pausiert."));
    return std::nullopt;
  }
  // While the queue waits for a YouTube verification, probing YouTube would
  // only meet the same check again.
  if (p_.youtube) {
    if (const std::optional<QString> gate = p_.youtube->closed_gate()) {
      pause_for_access_check(id, verification_detail(*gate, QStringLiteral("YouTube verlangt eine Zugriffsprüfung.")));
      return std::nullopt;
    }
  }

  // Known media and the queue's keys, read once per batch.
  std::vector<KnownMediaInput> known;
  std::set<QString> queued_keys;
  for (const QueueItem& item : p_.queue.list_items()) {
    queued_keys.insert(item.normalized_key);
    if (item.extractor && item.media_id) {
      // Only items with both extractor and media id can be matched as known media. Items without
      // them still count through their key.
      known.emplace_back(KnownMedia{*item.extractor, *item.media_id, item.title, item.duration_seconds});
    }
  }

  EventFlag abort;
  // Separate from `cancel`, which belongs to the worker and must not be set by a blocked probe. It
  // is declared before the probe that uses it, so it is destroyed after it.
  EventFlag probe_cancel;
  std::unique_ptr<ImportProbe> probe = p_.probe(cookies.isEmpty() ? NO_BROWSER : cookies, probe_cancel);
  ImportProbe* probe_ptr = probe.get();
  const PreflightPlanner planner(
      [probe_ptr](const QString& source) -> MetadataResult { return MetadataResult(probe_ptr->inspect(source)); },
      known);
  const QString media_type = session.defaults.count(QStringLiteral("media_type"))
                                 ? session.defaults.at(QStringLiteral("media_type"))
                                 : QStringLiteral("audio");
  const QString format = session.defaults.count(QStringLiteral("format_or_quality"))
                             ? session.defaults.at(QStringLiteral("format_or_quality"))
                             : QStringLiteral("mp3");

  // Three probe threads per batch; results keep the source order.
  std::vector<std::optional<DownloadPlan>> plans(static_cast<size_t>(batch.size()));
  // An exception leaving a thread would end the program, so each is kept at its source's index and
  // rethrown on the worker thread.
  std::vector<std::exception_ptr> failures(plans.size());
  std::atomic<int> next{0};
  std::atomic<bool> stop_watch{false};
  // Either flag ends the running probes at once.
  std::thread watcher([&] {
    while (!stop_watch) {
      if (cancel.is_set() || abort.is_set()) {
        probe_cancel.set();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < IMPORT_PREFLIGHT_WORKERS; ++t) {
    pool.emplace_back([&] {
      name_current_thread(QStringLiteral("velmora-probe"));
      // The shared counter hands out each index once, so every thread writes its own elements of
      // `plans` and `failures` and these need no lock.
      for (int i = next++; i < batch.size(); i = next++) {
        try {
          plans[static_cast<size_t>(i)] = plan_one(planner, batch.items.at(i), media_type, format, cancel, abort);
        } catch (...) {
          failures[static_cast<size_t>(i)] = std::current_exception();
          // One failure fails the whole import, so the remaining sources are not worth probing.
          abort.set();
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  // The watcher is stopped only after the pool has ended, because until then a cancel must still
  // reach running probes.
  stop_watch = true;
  watcher.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  if (probe->cookie_fallback_used() && !run.public_access) {
    // Later batches of this worker then start without cookies, and the message appears once
    // instead of with every batch.
    run.public_access = true;
    p_.reporter.log(QStringLiteral("Die Browser-Cookie-Datenbank ist gerade gesperrt. Dieser TXT-Import wird mit "
                                   "öffentlichem YouTube-Zugriff fortgesetzt."),
                    QStringLiteral("Browser ist geöffnet – öffentliche Videos werden ohne Anmeldung geprüft. Nur für "
                                   "geschützte Inhalte muss der Browser vollständig geschlossen werden."));
  }

  // Read again because probing may have taken long. A stop also leaves gaps in `plans`, so
  // returning here keeps a partly probed batch from being recorded as complete.
  const ImportSession now = p_.sessions.get(id);
  if (cancel.is_set() || now.status == import_status::user_paused || now.status == import_status::cancelled)
    return std::nullopt;
  // From here on a stop or pause of the user can still arrive: every write
  // below is conditional on the session's state.
  checkpoint(RacePoint::import_batch_read, id);

  // Rate limits are looked for in the whole batch before access checks. If both occur, the import
  // takes the timed pause and goes on by itself.
  for (const std::optional<DownloadPlan>& plan : plans) {
    if (plan && plan->quarantine_reason == QuarantineReason::rate_limit) {
      const QString detail = plan->detail.value_or(QStringLiteral("Zu viele Anfragen während der Vorprüfung."));
      const ImportSession paused = p_.sessions.pause(id, YOUTUBE, IMPORT_RATE_LIMIT_PAUSE_SECONDS, detail);
      // The session did not take the pause, because its state had changed. Then the queue must not
      // be held for it either.
      if (paused.status != import_status::paused) return std::nullopt;
      if (paused.pause_until) p_.hold_queue(id, *paused.pause_until);
      p_.reporter.status(
          QStringLiteral("YouTube meldet tatsächlich zu viele Anfragen. Der Import wartet und kann "
                         "manuell erneut geprüft werden."));
      p_.reporter.log(QStringLiteral("YouTube-Limit blockiert Import %1: %2").arg(id).arg(detail));
      // The worker sleeps out the pause and plans the same batch again.
      run.repeat = true;
      return std::nullopt;
    }
  }
  for (const std::optional<DownloadPlan>& plan : plans) {
    if (plan && is_access_check_plan(*plan)) {
      pause_for_access_check(
          id, verification_detail(plan->source,
                                  plan->detail.value_or(QStringLiteral("YouTube verlangt eine Zugriffsprüfung."))));
      return std::nullopt;
    }
  }

  // Decide every source's fate before anything is queued.
  std::vector<BatchStep> steps;
  for (const std::optional<DownloadPlan>& plan : plans) {
    if (!plan) continue;  // only skipped when a flag was set, handled above
    BatchStep step;
    step.result.source = plan->source;
    step.result.title = plan->title;
    if (plan->status != PlanStatus::ready) {
      step.result.status = to_text(plan->status);
      if (plan->quarantine_reason) step.result.reason = to_text(*plan->quarantine_reason);
      step.result.detail = plan->detail;
      // A source that is not ready is counted as set aside and keeps `enqueue` false, so it is
      // recorded but never reaches the queue.
      step.counts_quarantined = true;
      step.skipped_log = QStringLiteral("Import ausgelassen: %1 – %2")
                             .arg(plan->title.value_or(plan->source), plan->detail.value_or(to_text(plan->status)));
      steps.push_back(std::move(step));
      continue;
    }
    // Parsed for the normalized key, which is what duplicates are compared by.
    const std::optional<ImportEntry> entry = parse_import_line(plan->source);
    if (!entry) {
      step.result.status = QStringLiteral("quarantine");
      step.result.reason = QStringLiteral("invalid_metadata");
      step.result.detail = QStringLiteral("Ungültiger Eintrag");
      step.counts_quarantined = true;
      steps.push_back(std::move(step));
      continue;
    }
    step.result.detail = plan->detail;
    step.enqueue = true;
    step.extractor = plan->extractor;
    step.media_id = plan->media_id;
    step.duration = plan->duration_seconds;
    // insert() reports whether the key was new, so this also catches repeats within the batch.
    // With B already queued, the sources A, B, A become queued, duplicate, duplicate.
    step.counts_queued = queued_keys.insert(entry->normalized_key).second;
    step.result.status = step.counts_queued ? QStringLiteral("queued") : QStringLiteral("duplicate");
    steps.push_back(std::move(step));
  }
  QJsonArray staged;
  for (const BatchStep& step : steps) staged.append(step.to_json());
  // The staging must come before the first enqueue. After a crash in between, planning again would
  // find the batch's own items in the queue and count them as duplicates.
  p_.sessions.stage_batch(id, batch.number, QString::fromUtf8(QJsonDocument(staged).toJson(QJsonDocument::Compact)));
  return steps;
}

// Plans one source on a probe thread. Nothing means that it was not planned because the worker was
// cancelled or another source stopped the batch; plan_batch() then returns before it builds steps.
std::optional<DownloadPlan> TxtImports::plan_one(const PreflightPlanner& planner, const QString& source,
                                                 const QString& media_type, const QString& format,
                                                 const EventFlag& cancel, EventFlag& abort) {
  const auto stopped = [&] { return cancel.is_set() || abort.is_set(); };
  if (stopped()) return std::nullopt;
  // The slots belong to the object, not to the batch, so parallel imports compete for them. The
  // short timeout lets a waiting thread notice a stop.
  while (!probe_slots_.try_acquire_for(std::chrono::milliseconds(50))) {
    if (stopped()) return std::nullopt;
  }
  // Gives the slot back on every way out, also when the planner throws. A lost slot would slow
  // down all imports.
  struct Release {
    std::counting_semaphore<IMPORT_PREFLIGHT_WORKERS>& slots;
    ~Release() { slots.release(); }
  } release{probe_slots_};
  if (stopped()) return std::nullopt;
  // A YouTube cooldown of the queue's pacing holds YouTube probes as well.
  if (p_.youtube &&
      is_youtube_source(probe_source_kind(source) == ProbeSourceKind::url ? SourceKind::Url : SourceKind::Search,
                        source)) {
    for (;;) {
      const double now = p_.clock.now();
      // Asked again after every wait, since the cooldown may be extended or lifted meanwhile. With
      // 12 seconds left the waits are 5, 5 and 2 seconds.
      const YoutubePace pace = p_.youtube->pace(now, IMPORT_PREFLIGHT_WORKERS, 0);
      if (!pace.youtube_waits || pace.youtube_resumes_at <= now) break;
      if (p_.clock.wait(cancel, std::min(5.0, pace.youtube_resumes_at - now)) || abort.is_set()) return std::nullopt;
    }
  }
  DownloadPlan plan = planner.plan(source, media_type, format);
  // The other sources would meet the same block, and the batch is planned again later anyway.
  if (plan.quarantine_reason == QuarantineReason::rate_limit || is_access_check_plan(plan)) abort.set();
  return plan;
}

// Pauses without an end time, so session_step() ends the worker instead of waiting. If the session
// was no longer in a state that can be paused, nothing is reported.
void TxtImports::pause_for_access_check(qint64 id, const QString& detail) {
  const ImportSession paused = p_.sessions.pause(id, YOUTUBE, std::nullopt, detail);
  if (paused.status != import_status::paused) return;
  p_.reporter.status(
      QStringLiteral("YouTube verlangt eine Zugriffsprüfung – kein Downloadlimit. Der Import kann "
                     "über seine eigene Schaltfläche erneut geprüft werden."));
  p_.reporter.log(QStringLiteral("YouTube-Zugriffsprüfung blockiert Import %1: %2").arg(id).arg(detail),
                  QStringLiteral("YouTube verlangt eine Zugriffsprüfung – kein Downloadlimit. Optional kann unter "
                                 "Einstellungen eine vorhandene Browser-Anmeldung ausgewählt werden."));
}

// Puts the decided sources into the queue and then closes the batch. `replay` marks steps read
// back from storage, where items may exist already because the interrupted run added them.
void TxtImports::enqueue_and_complete(const ImportSession& session, std::vector<BatchStep>& steps, bool replay) {
  const QString media_type = session.defaults.count(QStringLiteral("media_type"))
                                 ? session.defaults.at(QStringLiteral("media_type"))
                                 : QStringLiteral("audio");
  const QString format = session.defaults.count(QStringLiteral("format_or_quality"))
                             ? session.defaults.at(QStringLiteral("format_or_quality"))
                             : QStringLiteral("mp3");
  const QString folder = session.defaults.count(QStringLiteral("output_directory"))
                             ? session.defaults.at(QStringLiteral("output_directory"))
                             : QString();
  int queued = 0;
  int quarantined = 0;
  std::vector<ImportResult> results;
  for (BatchStep& step : steps) {
    if (step.enqueue) {
      const std::optional<ImportEntry> entry = parse_import_line(step.result.source);
      if (entry) {
        const EnqueueResult added = p_.queue.enqueue(*entry, std::nullopt, media_type, format, folder);
        // In a replay an existing item is probably this batch's own, so its count stays. Otherwise
        // the total would be too low by each item queued before the crash.
        if (!added.inserted && step.counts_queued && !replay) {
          // Added by the user between the decision and now.
          step.counts_queued = false;
          step.result.status = QStringLiteral("duplicate");
        }
        // A repeated batch also completes the metadata a crash cut off.
        if (step.counts_queued && step.extractor && step.media_id && !added.item.extractor) {
          p_.queue.set_source_metadata(added.item.id, *step.extractor, *step.media_id, step.result.title,
                                       step.duration);
        }
        checkpoint(RacePoint::import_source_queued, session.id);
      }
    } else if (!replay && !step.skipped_log.isEmpty()) {
      p_.reporter.log(step.skipped_log);
    }
    queued += step.counts_queued ? 1 : 0;
    quarantined += step.counts_quarantined ? 1 : 0;
    results.push_back(step.result);
  }
  // Comes after the last enqueue. If the program ends before this line, the staged batch is still
  // there and is replayed.
  p_.sessions.complete_batch(session.id, queued, quarantined, results);
  // A batch of duplicates or sources set aside adds no work, so it does not start the queue.
  if (queued > 0) p_.start_queue();
  p_.reporter.push_all();
}

}  // namespace velmora
