/*
 * Tracks the running download jobs, pairing each job's shared cancel flag with a removal mark.
 * Each method takes the worker lock itself, and since the mutex is re-entrant, a caller that
 * already holds lock() can combine several of them into one step.
 */
#include "controller/job_registry.h"

namespace velmora {

std::shared_ptr<EventFlag> JobRegistry::add(qint64 id) {
  std::lock_guard guard(mutex_);
  auto flag = std::make_shared<EventFlag>();
  // Replaces an earlier entry for the same id, so the new job starts uncancelled and with no
  // removal pending.
  entries_[id] = Entry{flag, false};
  return flag;
}

void JobRegistry::drop(qint64 id) {
  std::lock_guard guard(mutex_);
  entries_.erase(id);
}

bool JobRegistry::has(qint64 id) {
  std::lock_guard guard(mutex_);
  return entries_.count(id) > 0;
}

std::shared_ptr<EventFlag> JobRegistry::cancel_flag(qint64 id) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.cancel;
}

std::vector<qint64> JobRegistry::cancel_all() {
  std::lock_guard guard(mutex_);
  std::vector<qint64> ids;
  for (auto& [id, entry] : entries_) {
    entry.cancel->set();
    ids.push_back(id);
  }
  return ids;
}

bool JobRegistry::removal_requested(qint64 id) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(id);
  return found != entries_.end() && found->second.remove;
}

bool JobRegistry::request_removal(qint64 id) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return false;
  found->second.remove = true;
  found->second.cancel->set();
  return true;
}

// Consumes the request: of two calls in a row, the second gives false.
bool JobRegistry::take_removal(qint64 id) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end() || !found->second.remove) return false;
  found->second.remove = false;
  return true;
}

}  // namespace velmora
