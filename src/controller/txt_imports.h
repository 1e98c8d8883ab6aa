#pragma once

// The TXT import pipeline: a file becomes a durable import session, checked in
// batches of 50 (every source probed and planned) before anything reaches the
// queue. Files are read on preparation threads; each running session has one
// worker thread, and all sessions share three probe slots. Sessions pause on
// rate limits (30 minutes, holding new queue starts too) and on access checks
// (until the user retries), and continue after a restart.

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "base/event_flag.h"
#include "controller/job_registry.h"
#include "controller/window_contract.h"
#include "planning/collections.h"
#include "planning/import_sessions.h"

namespace velmora {

class Clock;
class ControllerReporter;
class DownloadQueue;
class SharedSettings;
class YoutubeAccessSafety;
struct DownloadPlan;

// Reads one source's metadata for planning; shared by the probe threads of one batch.
class ImportProbe {
 public:
  virtual ~ImportProbe() = default;
  // The engine's metadata map; throws PreflightError (or another error).
  virtual QJsonObject inspect(const QString& source) = 0;
  // Whether a locked browser cookie file switched it to public access.
  virtual bool cookie_fallback_used() const = 0;
};

// The probe of one batch, with the cookie source it uses ("none": public access)
// and a cancel signal that ends a running probe.
using ImportProbeFactory =
    std::function<std::unique_ptr<ImportProbe>(const QString& cookie_spec, const EventFlag& cancel)>;

// The engine's metadata probe on `executable`.
ImportProbeFactory engine_import_probes(std::function<QString()> executable);

class TxtImports {
 public:
  static constexpr int IMPORT_PREFLIGHT_WORKERS = 3;
  static constexpr double IMPORT_RATE_LIMIT_PAUSE_SECONDS = 1800;
  static constexpr int MAX_MANAGED_IMPORTS = 5;
  static constexpr int MAX_COLLECTION_ENTRIES = YouTubeCollectionExpander::MAX_ITEMS;
  // How long close() waits for files still being read before the stores close.
  static constexpr double PREPARATION_CLOSE_WAIT_SECONDS = 10;

  struct Parts {
    ImportSessionStore& sessions;
    DownloadQueue& queue;
    SharedSettings& settings;
    const ControllerReporter& reporter;
    Clock& clock;
    // The engine executable (imports are refused while it is missing).
    std::function<QString()> engine_executable;
    ImportProbeFactory probe;
    // The flat listing of a playlist or channel.
    CollectionRunner list_collection;
    // The cookie source for probes, empty when none is usable.
    std::function<QString()> cookie_spec;
    // Access gate and pacing of YouTube work; may be null.
    std::shared_ptr<YoutubeAccessSafety> youtube;
    // A session's own hold on new queue starts, and lifting it.
    std::function<void(qint64 session_id, double until)> hold_queue;
    std::function<void(qint64 session_id)> lift_hold;
    std::function<void()> start_queue;
    RaceCheckpoint checkpoint;
  };
  explicit TxtImports(Parts parts);
  // Joins every thread that outlived close().
  ~TxtImports();
  TxtImports(const TxtImports&) = delete;
  TxtImports& operator=(const TxtImports&) = delete;

  // Window operations (GUI thread).
  bool begin_import_review(const QString& path, const window::DownloadRequest& defaults);
  std::vector<ImportRow> import_session_rows();
  bool import_preparation_active();
  bool import_in_progress();
  bool pause_import_session(qint64 id);
  bool resume_import_session(qint64 id);
  bool stop_import_session(qint64 id);
  bool retry_import_session(qint64 id);
  bool delete_import_session(qint64 id);
  int pause_all_import_sessions();
  // Reads the file and queues every entry without checking; gives whether it was read.
  bool import_text_file(const QString& path, const window::DownloadRequest& defaults);
  // A playlist or channel typed into the form: its videos become queue rows,
  // read on a background thread. False when it was refused (said why).
  bool add_collection(const QString& link, const window::DownloadRequest& request);

  // Continues the sessions a previous run left active or waiting (once).
  void resume_at_start();
  // Stops preparations (bounded wait) and workers; nothing creates or runs a
  // session afterwards. The stores may close once it returns true; false:
  // a preparation still runs (it touches no store any more).
  bool close();

  bool closed() const { return closed_; }
  // Whether a worker of the session is alive (tests).
  bool worker_alive(qint64 id);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<EventFlag> cancel;
    // A resume or retry came while this worker was still ending: it starts
    // the next one as its last step, so two never run at once.
    bool restart = false;
  };
  struct Preparation {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct BatchStep;
  struct BatchRun;

  void start_session(qint64 id);
  void start_worker_locked(qint64 id);
  void end_worker(qint64 id);
  void run_session(qint64 id, std::shared_ptr<EventFlag> cancel);
  // One pass of the worker loop; false ends the worker.
  bool session_step(qint64 id, const EventFlag& cancel, BatchRun& run);
  std::optional<std::vector<BatchStep>> plan_batch(const ImportSession& session, const ImportBatch& batch,
                                                   const EventFlag& cancel, BatchRun& run);
  std::optional<DownloadPlan> plan_one(const class PreflightPlanner& planner, const QString& source,
                                       const QString& media_type, const QString& format, const EventFlag& cancel,
                                       EventFlag& abort);
  void pause_for_access_check(qint64 id, const QString& detail);
  void enqueue_and_complete(const ImportSession& session, std::vector<BatchStep>& steps, bool replay);

  void launch_preparation(const QString& key, std::function<void(const EventFlag& cancel)> work);
  void prepare_file(const QString& key, const QString& path, const window::DownloadRequest& defaults,
                    const EventFlag& cancel);
  void expand_link(const QString& link, const window::DownloadRequest& request, const EventFlag& cancel);
  // Status and log from a preparation thread; nothing once closed, when the
  // window may already be gone.
  void prep_status(const QString& text);
  void prep_log(const QString& text);
  void checkpoint(RacePoint point, qint64 id) const;
  QString session_name(const ImportSession& session) const;

  Parts p_;
  std::atomic<bool> closed_{false};
  bool resumed_at_start_ = false;

  // The import lock: workers, their cancel flags, the deletion marks.
  std::recursive_mutex import_lock_;
  std::map<qint64, Worker> workers_;
  std::set<qint64> delete_after_stop_;
  std::vector<std::thread> ended_workers_;

  // The preparation lock: files being read (import key → file name) and their threads.
  std::recursive_mutex preparation_lock_;
  std::condition_variable_any preparation_ended_;
  std::map<QString, QString> preparations_;
  std::list<Preparation> preparation_threads_;
  EventFlag preparation_cancel_;

  std::counting_semaphore<IMPORT_PREFLIGHT_WORKERS> probe_slots_{IMPORT_PREFLIGHT_WORKERS};
};

// The import key of a file: its resolved absolute path, case-folded.
QString import_key(const QString& path);

}  // namespace velmora
