#include "ui/free_space_probe.h"

#include <mutex>
#include <thread>

namespace velmora {

// Shared with the query threads, which may outlive the probe: the owner is
// cleared under the lock when the probe goes, so an answer is either posted
// to a living probe or dropped.
struct FreeSpaceProbe::Mailbox {
  std::mutex lock;
  FreeSpaceProbe* owner = nullptr;
};

FreeSpaceProbe::FreeSpaceProbe(FreeSpaceSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->owner = this;
}

FreeSpaceProbe::~FreeSpaceProbe() {
  std::lock_guard guard(mailbox_->lock);
  mailbox_->owner = nullptr;
}

void FreeSpaceProbe::request(const QString& path) {
  const std::uint64_t serial = ++latest_;
  // Detached: joining a query that hangs on an unreachable share would hang
  // whoever waits for it, closing the window included.
  std::thread([source = source_, mailbox = mailbox_, serial, path] {
    std::optional<DiskSpaceInfo> info;
    {
      // A query that starts after its window is gone asks nothing: the source
      // may use objects that went with the window.
      std::lock_guard guard(mailbox->lock);
      if (!mailbox->owner) return;
    }
    try {
      info = source(path);
    } catch (const std::exception&) {
      // No answer is shown as "unavailable", like any other failure.
    }
    std::lock_guard guard(mailbox->lock);
    if (FreeSpaceProbe* owner = mailbox->owner) {
      // Queued: Qt drops the call when the probe is deleted before it runs.
      QMetaObject::invokeMethod(
          owner, [owner, serial, path, info] { owner->deliver(serial, path, info); }, Qt::QueuedConnection);
    }
  }).detach();
}

void FreeSpaceProbe::deliver(std::uint64_t serial, const QString& path, const std::optional<DiskSpaceInfo>& info) {
  if (serial != latest_) return;  // a newer request is on its way
  Q_EMIT answered(path, info);
}

}  // namespace velmora
