#include "controller/download_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/settings.h"
#include "base/clock.h"
#include "base/errors.h"
#include "controller/queue_rows.h"
#include "controller/reporter.h"
#include "controller/thread_names.h"
#include "engine/engine.h"
#include "planning/queue.h"

namespace velmora {

DownloadScheduler::~DownloadScheduler() {
  if (thread_.joinable()) thread_.join();
}

void DownloadScheduler::start() {
  auto guard = p_.registry.lock();
  if (closed_) return;
  if (alive_) {
    if (!stop_.is_set()) {
      // The run picks up what this start asked for, even when it was just
      // about to end.
      start_requested_ = true;
      p_.reporter.status(QStringLiteral("Die Warteschlange läuft bereits."));
      return;
    }
    // A pause is winding the run down: take the stop back instead of waiting
    // for it. Rows whose old job still ends are claimed once it has.
    stop_.clear();
    if (p_.youtube_safety) p_.youtube_safety->run_starting(true);
    const int resumed = p_.queue.resume_paused();
    p_.reporter.busy(true);
    p_.reporter.status(resumed > 0 ? QStringLiteral("Pausierte Downloads werden fortgesetzt …")
                                   : QStringLiteral("Warteschlange wird vorbereitet …"));
    return;
  }
  if (p_.youtube_safety) p_.youtube_safety->run_starting(stop_.is_set());
  stop_.clear();
  start_requested_ = false;
  const int resumed = p_.queue.resume_paused();
  p_.reporter.busy(true);
  p_.reporter.status(resumed > 0 ? QStringLiteral("Pausierte Downloads werden fortgesetzt …")
                                 : QStringLiteral("Warteschlange wird vorbereitet …"));
  alive_ = true;
  // The previous run has already decided to end; its thread is collected by
  // the new one, so no caller ever waits for a worker.
  thread_ = std::thread([this, previous = std::move(thread_)]() mutable {
    if (previous.joinable()) previous.join();
    run();
  });
}

void DownloadScheduler::pause() {
  stop_.set();
  std::vector<qint64> paused;
  {
    auto guard = p_.registry.lock();
    for (qint64 id : p_.registry.cancel_all()) {
      // A row whose removal is pending is its job's to delete.
      if (p_.registry.removal_requested(id)) continue;
      // Only while it still runs: a job that stored its result at this
      // moment keeps it.
      if (p_.queue.mark_if(id, queue_status::RUNNING, queue_status::PAUSED, PAUSED_BY_USER)) paused.push_back(id);
    }
  }
  // Only these rows change, so a pause stays quick with thousands of rows.
  for (qint64 id : paused) p_.reporter.push_item(id);
}

void DownloadScheduler::stop_for_close() {
  auto guard = p_.registry.lock();
  closed_ = true;
  stop_.set();
  p_.registry.cancel_all();
}

bool DownloadScheduler::wait_until_idle(double seconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (alive_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !alive_;
}

void DownloadScheduler::run() {
  name_current_thread(QStringLiteral("velmora-download-worker"));
  completed_in_run_ = 0;
  // Declared before the loop's failure handling: jobs use it until joined.
  std::unique_ptr<JobEngine> engine;
  try {
    p_.reporter.status(QStringLiteral("Download-Engine wird vorbereitet …"));
    engine = p_.prepare_engine();
    if (!engine) {
      end_run_after_failure();
      return;
    }
    p_.reporter.status(QStringLiteral("Warteschlange sucht den nächsten Download …"));
    for (;;) {
      reap();
      if (stop_.is_set()) {
        if (running_.empty() && end_run_if_done(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(p_.stop_poll_seconds * 1000)));
        continue;
      }
      const double now = p_.clock.now();
      const double pause_until = p_.jobs.global_pause_until();
      if (now < pause_until) {
        const double remaining = std::floor(pause_until - now);
        p_.reporter.status(QStringLiteral("Dienst antwortet mit Limit – Pause für %1.").arg(duration_text(remaining)));
        p_.clock.wait(stop_, std::min(30.0, std::max(1.0, remaining)));
        continue;
      }
      int limit = static_cast<int>(std::clamp<qint64>(p_.settings.snapshot().max_concurrent_downloads, 1, 3));
      if (p_.youtube_safety) limit = p_.youtube_safety->pace(now, limit, running_youtube()).limit;
      if (p_.live_bridge && p_.live_bridge->has_active_recording()) limit = 1;
      int capacity = limit - static_cast<int>(running_.size());
      if (capacity > 0) {
        const std::vector<qint64> claimed = claim_jobs(now, capacity, *engine);
        for (qint64 id : claimed) p_.reporter.push_item(id);
        capacity -= static_cast<int>(claimed.size());
      }
      if (running_.empty() && capacity > 0) {
        // A YouTube row held by a start gap or a cooldown still belongs to
        // this run: ending now would fire the completion action too early.
        const double resumes_at = p_.youtube_safety ? p_.youtube_safety->pace(now, limit, 0).youtube_resumes_at : 0.0;
        if (now < resumes_at && p_.queue.has_eligible_youtube(now)) {
          const double remaining = std::max(1.0, std::floor(resumes_at - now));
          p_.reporter.status(
              QStringLiteral("YouTube-Stabilitätsmodus – nächster Start in %1.").arg(duration_text(remaining)));
          p_.clock.wait(stop_, std::min(5.0, remaining));
          continue;
        }
        if (!p_.queue.list_items(QStringList{queue_status::RETRY_WAIT}, 1).empty()) {
          p_.clock.wait(stop_, 5.0);
          continue;
        }
        if (p_.checkpoint) p_.checkpoint(RacePoint::scheduler_ending, 0);
        if (end_run_if_done(false)) return;
      }
      p_.clock.wait(stop_, 0.2);
    }
  } catch (const std::exception& error) {
    // A failure of the loop itself ends this run; the rows stay as stored.
    p_.reporter.log(QStringLiteral("Warteschlange unterbrochen: %1").arg(error_message(error)));
  }
  end_run_after_failure();
}

std::vector<qint64> DownloadScheduler::claim_jobs(double now, int capacity, JobEngine& engine) {
  std::vector<qint64> claimed;
  for (; capacity > 0; --capacity) {
    std::set<qint64> busy;
    for (const auto& [id, job] : running_) busy.insert(id);
    const bool youtube_waits =
        p_.youtube_safety && p_.youtube_safety->pace(now, capacity, running_youtube()).youtube_waits;
    std::optional<QueueItem> item;
    std::shared_ptr<EventFlag> cancel;
    {
      // The claim and the job's registration are one step under the worker
      // lock: a pause either finds this job to cancel or stops the claim.
      auto guard = p_.registry.lock();
      if (stop_.is_set()) break;
      // A row whose previous job has not been reaped yet waits for it, so
      // one id never has two jobs.
      item = p_.queue.claim_next(now, youtube_waits, busy);
      if (!item) break;
      p_.progress.begin(item->id);
      cancel = p_.registry.add(item->id);
    }
    if (p_.checkpoint) p_.checkpoint(RacePoint::claimed, item->id);
    start_job(*item, cancel, engine);
    // A row the engine refuses at once (queued before adding checked it) ends
    // in quarantine straight away; announcing its start would only hide why.
    if (is_supported_media_url(item->value) || is_plain_search_query(item->value)) {
      p_.reporter.status(QStringLiteral("Download wird gestartet: %1").arg(item->value));
    }
    claimed.push_back(item->id);
  }
  return claimed;
}

int DownloadScheduler::running_youtube() const {
  int count = 0;
  for (const auto& [id, job] : running_) count += job.youtube ? 1 : 0;
  return count;
}

void DownloadScheduler::start_job(const QueueItem& item, std::shared_ptr<EventFlag> cancel, JobEngine& engine) {
  RunningJob job;
  job.youtube = DownloadJobRunner::is_youtube_job(item);
  job.done = std::make_shared<std::atomic<bool>>(false);
  job.completed = std::make_shared<std::atomic<bool>>(false);
  job.thread = std::thread([this, item, cancel, done = job.done, completed = job.completed, &engine] {
    name_current_thread(QStringLiteral("velmora-download-%1").arg(item.id));
    p_.jobs.run(item, *cancel, engine);
    // Read right after the job stored its outcome, before the row can have
    // been cleared from the list.
    try {
      completed->store(p_.queue.get(item.id).status == queue_status::COMPLETED);
    } catch (const std::exception&) {
      // Removed meanwhile: it completed nothing this run can count.
    }
    done->store(true);
  });
  running_.emplace(item.id, std::move(job));
}

void DownloadScheduler::reap() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->second.done->load()) {
      ++it;
      continue;
    }
    // The job has ended: joining only collects its thread.
    it->second.thread.join();
    if (it->second.completed->load()) ++completed_in_run_;
    if (it->second.youtube && p_.youtube_safety) p_.youtube_safety->youtube_job_reaped(p_.clock.now());
    recover_row_of_ended_job(it->first);
    it = running_.erase(it);
  }
}

void DownloadScheduler::recover_row_of_ended_job(qint64 id) {
  auto guard = p_.registry.lock();
  const bool removal = p_.registry.take_removal(id);
  // Its cancel flag and every request still pending go with it.
  p_.registry.drop(id);
  try {
    const QueueItem item = p_.queue.get(id);
    // A paused or waiting row keeps showing the bytes its job left on disk.
    if (item.status != queue_status::PAUSED && item.status != queue_status::RETRY_WAIT) p_.progress.drop(id);
    if (item.status != queue_status::RUNNING) return;
    // The job could not store its outcome (a full disk, a database error):
    // without this the row would stay running with no job until a restart.
    if (removal) {
      if (p_.queue.transition(id, queue_status::RUNNING, QueueTransition::deleted())) {
        p_.reporter.log(QStringLiteral("Queue-Eintrag entfernt: %1").arg(title_or_source(item)));
        p_.reporter.push_all();
      }
      return;
    }
    if (stop_.is_set()) {
      p_.queue.transition(id, queue_status::RUNNING,
                          QueueTransition::set_to(QueueTransition::Target::paused, PAUSED_BY_USER));
      p_.reporter.log(
          QStringLiteral("Ergebnis des Downloads wurde nicht gespeichert; Eintrag pausiert: %1").arg(item.value));
    } else {
      p_.queue.transition(id, queue_status::RUNNING, QueueTransition::retry_in(0.0, DownloadQueue::INTERRUPTED_ERROR));
      p_.reporter.log(
          QStringLiteral("Ergebnis des Downloads wurde nicht gespeichert; neuer Versuch folgt: %1").arg(item.value));
    }
    p_.reporter.push_item(id);
  } catch (const NotFound&) {
    p_.progress.drop(id);
  } catch (const std::exception& error) {
    p_.reporter.log(
        QStringLiteral("Eintrag %1 konnte nicht zurückgesetzt werden: %2").arg(id).arg(error_message(error)));
  }
}

bool DownloadScheduler::end_run_if_done(bool stopped) {
  auto guard = p_.registry.lock();
  if (stopped) {
    // A start took the stop back meanwhile: the run goes on.
    if (!stop_.is_set()) return false;
    p_.reporter.status(QStringLiteral("Warteschlange pausiert."));
  } else {
    if (stop_.is_set()) return false;
    if (start_requested_) {
      start_requested_ = false;
      p_.queue.resume_paused();
      return false;
    }
    // Rows that became claimable after this pass looked (added, retried)
    // belong to this run; ending now would leave them for no one.
    if (p_.queue.has_eligible(p_.clock.now())) return false;
    p_.reporter.status(QStringLiteral("Warteschlange abgeschlossen."));
    // Start on an empty queue, or a run where every job failed, must not
    // close the program or power the machine off.
    if (completed_in_run_ > 0) p_.reporter.completion_action(p_.settings.snapshot().on_download_complete);
  }
  // Said under the worker lock, so a start that follows is reported after it.
  p_.reporter.busy(false);
  if (!stop_.is_set()) p_.reporter.push_all();
  alive_ = false;
  return true;
}

void DownloadScheduler::end_run_after_failure() {
  // Every job thread ends before the run does, so none outlives its engine.
  for (auto& [id, job] : running_) job.thread.join();
  for (auto& [id, job] : running_) recover_row_of_ended_job(id);
  running_.clear();
  auto guard = p_.registry.lock();
  p_.reporter.busy(false);
  if (!stop_.is_set()) p_.reporter.push_all();
  alive_ = false;
}

}  // namespace velmora
