#pragma once

// The scheduler of the download queue: one thread ("velmora-download-worker")
// per run that claims rows, starts a job thread for each, reaps them, and
// ends the run when the queue is done or a stop was asked for. Starting,
// pausing and closing never wait for a worker.

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/event_flag.h"
#include "controller/download_job.h"
#include "controller/job_registry.h"

namespace velmora {

class Clock;
class ControllerReporter;
class DownloadQueue;
class JobProgressBook;
class SharedSettings;

// The live recorders as far as the queue cares.
class LiveQueueBridge {
 public:
  virtual ~LiveQueueBridge() = default;
  // Whether any live recording is active; the queue then runs one job at a time.
  virtual bool has_active_recording() = 0;
  // Moves pending Twitch links from the queue into live recording; gives how many.
  virtual int move_pending_twitch_links() = 0;
};

// Makes the engine for one run, or nothing (having said why) when there is none.
using EnginePreparation = std::function<std::unique_ptr<JobEngine>()>;

class DownloadScheduler {
 public:
  struct Parts {
    DownloadQueue& queue;
    const SharedSettings& settings;
    const ControllerReporter& reporter;
    JobProgressBook& progress;
    JobRegistry& registry;
    DownloadJobRunner& jobs;
    Clock& clock;
    EnginePreparation prepare_engine;
    std::shared_ptr<YoutubeAccessSafety> youtube_safety;
    std::shared_ptr<LiveQueueBridge> live_bridge;
    RaceCheckpoint checkpoint;
    // Real-time pause between passes while stopped jobs wind down (seconds).
    double stop_poll_seconds = 0.2;
  };
  explicit DownloadScheduler(Parts parts) : p_(std::move(parts)) {}
  // Waits for the last run's thread; close() must have stopped it.
  ~DownloadScheduler();
  DownloadScheduler(const DownloadScheduler&) = delete;
  DownloadScheduler& operator=(const DownloadScheduler&) = delete;

  // Resumes paused rows and runs the queue. A run that is winding down after
  // a pause is taken back and goes on; a running one keeps running and claims
  // what this start asked for before it ends.
  void start();
  // Stops starting jobs and cancels the running ones; their rows are marked
  // paused at once (pushed one by one). The run ends once their threads have.
  void pause();
  // Like pause, for good: no start is accepted afterwards.
  void stop_for_close();
  bool is_running() const { return alive_.load(); }
  // Waits up to `seconds` for the run to end; true when none runs.
  bool wait_until_idle(double seconds) const;

 private:
  struct RunningJob {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    // Whether the job left its row completed.
    std::shared_ptr<std::atomic<bool>> completed;
    bool youtube = false;
  };

  void run();
  void reap();
  // Takes back the row of a job that ended without storing its outcome.
  void recover_row_of_ended_job(qint64 id);
  // Claims and starts jobs up to `capacity`; gives the ids claimed.
  std::vector<qint64> claim_jobs(double now, int capacity, JobEngine& engine);
  // Ends the run when it is really over, deciding under the worker lock so
  // that a start arriving meanwhile is never lost. False: go on.
  bool end_run_if_done(bool stopped);
  void end_run_after_failure();
  void start_job(const QueueItem& item, std::shared_ptr<EventFlag> cancel, JobEngine& engine);
  int running_youtube() const;

  Parts p_;
  // Guarded by the worker lock: whether a run is alive, a start that arrived
  // while it ran, and a close that refuses every later start.
  std::atomic<bool> alive_{false};
  bool start_requested_ = false;
  bool closed_ = false;
  EventFlag stop_;
  std::thread thread_;
  // Only the scheduler thread touches the jobs of its run.
  std::map<qint64, RunningJob> running_;
  // Downloads this run completed: the completion action (closing the
  // program, powering off) follows only a run that finished something.
  int completed_in_run_ = 0;
};

}  // namespace velmora
