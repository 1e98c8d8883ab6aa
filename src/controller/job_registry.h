#pragma once

// The running download jobs as the controller's threads see them: each job's
// cancel flag and the removal a user asked for while it ran. Everything here
// is guarded by the one worker lock, which also covers the moments where a
// job's state changes hands between threads: a claim and its registration, a
// job's last write to its row, a pause marking rows, a removal request. So a
// request either reaches its job or finds the row already moved on, never
// both and never neither.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/event_flag.h"

namespace velmora {

// Moments where one thread's step races another's. Tests hold a thread at
// one of them to prove the race cannot do harm; the program passes nothing.
enum class RacePoint {
  claimed,               // the scheduler claimed a row and registered its job
  outcome_ready,         // a job knows its outcome and is about to store it
  scheduler_ending,      // the scheduler found nothing to claim and is about to end its run
  operation_read,        // a queue operation read a row and is about to change it
  access_gate_read,      // the access gate found no paused access check and is about to open
  import_batch_read,     // an import worker planned a batch and read its session again (id: session)
  import_prepared,       // a TXT file was read and is about to become a session (id: 0)
  import_worker_ending,  // an import worker left its loop and is about to deregister (id: session)
  import_source_queued,  // an import worker put one source of a batch into the queue (id: session)
};
using RaceCheckpoint = std::function<void(RacePoint, qint64 id)>;

class JobRegistry {
 public:
  // The worker lock. Re-entrant: the methods below take it too, and a caller
  // may hold it around several steps that must happen as one.
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  // A job for `id` with a fresh cancel flag.
  std::shared_ptr<EventFlag> add(qint64 id);
  // Forgets a reaped job with every request still pending for it, so nothing
  // stale can reach a later row that reuses the id.
  void drop(qint64 id);
  bool has(qint64 id);
  std::shared_ptr<EventFlag> cancel_flag(qint64 id);
  // Sets every job's cancel flag; gives their ids.
  std::vector<qint64> cancel_all();
  // Whether a removal is pending for the job.
  bool removal_requested(qint64 id);
  // Asks the job to delete its row when it ends and cancels it; false when
  // there is no job for `id`.
  bool request_removal(qint64 id);
  // Takes a pending removal request; true when there was one.
  bool take_removal(qint64 id);

 private:
  struct Entry {
    std::shared_ptr<EventFlag> cancel;
    bool remove = false;
  };
  std::recursive_mutex mutex_;
  std::map<qint64, Entry> entries_;
};

}  // namespace velmora
