#pragma once

// Asks for the free space of a folder without blocking the GUI thread: an
// offline network share can keep the system's answer away for minutes. Each
// request runs on a short-lived thread of its own, so a hung query never
// holds up the next one, and only the newest request's answer is delivered.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ui/disk_space.h"

namespace velmora {

// Measures the drive of a folder; may block for a long time.
using FreeSpaceSource = std::function<std::optional<DiskSpaceInfo>(const QString& path)>;

class FreeSpaceProbe : public QObject {
  Q_OBJECT
 public:
  // `source` is called off the GUI thread and must stay callable until every
  // query it started has returned.
  explicit FreeSpaceProbe(FreeSpaceSource source, QObject* parent = nullptr);
  ~FreeSpaceProbe() override;

  // Starts a query; it supersedes every earlier one still running.
  void request(const QString& path);

 Q_SIGNALS:
  // On this object's thread, for the newest request only.
  void answered(const QString& path, const std::optional<velmora::DiskSpaceInfo>& info);

 private:
  struct Mailbox;
  void deliver(std::uint64_t serial, const QString& path, const std::optional<DiskSpaceInfo>& info);

  FreeSpaceSource source_;
  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t latest_ = 0;  // GUI thread only
};

}  // namespace velmora
