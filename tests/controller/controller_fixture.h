#pragma once

// A controller on real SQLite files in a temporary folder, with a scripted
// engine and a window that records every call.

#include <QDir>
#include <QFile>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/paths.h"
#include "controller/controller.h"
#include "planning/queue.h"
#include "support.h"

namespace velmora::test {

class RecordingWindow : public WindowSink {
 public:
  void set_queue_items(std::vector<QueueRow> rows) override {
    std::lock_guard guard(mutex);
    full_refreshes++;
    last_rows = std::move(rows);
  }
  void update_queue_item(QueueRow row) override {
    std::lock_guard guard(mutex);
    updates.push_back(std::move(row));
  }
  void set_live_items(std::vector<LiveRow>) override {}
  void append_log(const QString& line) override {
    std::lock_guard guard(mutex);
    logs << line;
  }
  void set_status(const QString& text) override {
    std::lock_guard guard(mutex);
    statuses << text;
  }
  void set_busy(bool value) override {
    std::lock_guard guard(mutex);
    busy.push_back(value);
  }
  void set_youtube_access_required(const QString&) override {}
  void show_notification(const QString& title, const QString& message) override {
    std::lock_guard guard(mutex);
    notifications << title + QStringLiteral(": ") + message;
  }
  void handle_completion_action(const QString& action) override {
    std::lock_guard guard(mutex);
    completion_actions << action;
  }
  void apply_preferences(const Settings&) override {}
  void schedule_engine_update_check() override {}
  void schedule_application_update_check() override {}
  std::uintptr_t native_window_handle() const override { return 0; }

  QStringList log_lines() {
    std::lock_guard guard(mutex);
    return logs;
  }
  QStringList status_lines() {
    std::lock_guard guard(mutex);
    return statuses;
  }
  QStringList notification_lines() {
    std::lock_guard guard(mutex);
    return notifications;
  }
  std::vector<QueueRow> row_updates() {
    std::lock_guard guard(mutex);
    return updates;
  }

  std::mutex mutex;
  int full_refreshes = 0;
  std::vector<QueueRow> last_rows;
  std::vector<QueueRow> updates;
  QStringList logs, statuses, notifications, completion_actions;
  std::vector<bool> busy;
};

// What the scripted engine does for one source: `run` gets the request, the
// progress callback and the cancel flag, and returns or throws like the engine.
using JobScript = std::function<DownloadResult(const DownloadRequest&, const ProgressObserver&, const EventFlag*)>;

class ScriptedEngine {
 public:
  void on(const QString& source, JobScript script) {
    std::lock_guard guard(mutex_);
    scripts_[source] = std::move(script);
  }
  DownloadResult run(const DownloadRequest& request, const ProgressObserver& progress, const EventFlag* cancel) {
    JobScript script;
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(request);
      const auto found = scripts_.find(request.source);
      if (found == scripts_.end()) throw DownloadError(QStringLiteral("no script"), ErrorCategory::unknown);
      script = found->second;
    }
    return script(request, progress, cancel);
  }
  std::vector<DownloadRequest> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::map<QString, JobScript> scripts_;
  std::vector<DownloadRequest> calls_;
};

class ScriptedJobEngine final : public JobEngine {
 public:
  explicit ScriptedJobEngine(ScriptedEngine& engine) : engine_(engine) {}
  DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress,
                          const EventFlag* cancel) override {
    return engine_.run(request, progress, cancel);
  }

 private:
  ScriptedEngine& engine_;
};

// Writes the finished file the way yt-dlp names it and reports it.
inline DownloadResult write_media(const DownloadRequest& request, const QString& title, const QString& id,
                                  const QString& ext = QStringLiteral("mp3")) {
  const QString path = QDir(request.output_directory).filePath(QStringLiteral("%1 [%2].%3").arg(title, id, ext));
  write_text(path, QStringLiteral("media"));
  return DownloadResult{title, path, {path}};
}

// Blocks until cancelled, reporting progress first; then behaves like the
// engine after a cancel (partial file kept).
inline DownloadResult block_until_cancelled(const DownloadRequest& request, const ProgressObserver& progress,
                                            const EventFlag* cancel, const QString& id) {
  write_text(QDir(request.output_directory).filePath(QStringLiteral("partial [%1].mp3.part").arg(id)),
             QStringLiteral("part"));
  ProgressUpdate update;
  update.status = QStringLiteral("downloading");
  update.downloaded_bytes = 1000;
  update.total_bytes = 1000;  // a full count while still running must not show 100 %
  progress(update);
  cancel->wait();
  throw DownloadCancelled();
}

// The canonical form the queue stores and hands to the engine.
inline QString youtube(const QString& id) {
  return QStringLiteral("https://youtube.com/watch?v=") + id;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const QString& value) {
    saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    qputenv(name, value.toUtf8());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        qputenv(it->first, *it->second);
      } else {
        qunsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

// Holds one thread at a moment until the test lets it go on.
class Gate {
 public:
  // Called by the held thread.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_arrived(int timeout_ms = 30000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

struct ControllerFixture {
  TempDir dir;
  RuntimePaths paths{dir.file(QStringLiteral("data"))};
  QString downloads = dir.file(QStringLiteral("media"));
  ManualClock clock;
  ScriptedEngine engine;
  RecordingWindow window;
  std::unique_ptr<LocalDownloadController> controller;
  // Called at every race point; set before the controller is made.
  RaceCheckpoint on_checkpoint;

  ControllerOptions options() {
    ControllerOptions o;
    o.clock = &clock;
    o.engine_factory = [this](const QString&, const std::optional<QString>&) {
      return std::make_unique<ScriptedJobEngine>(engine);
    };
    o.engine_version = [](const QString&) { return std::optional<QString>(QStringLiteral("2025.04.30")); };
    o.engine_executable = [](const QString&) { return QStringLiteral("yt-dlp"); };
    o.ffmpeg_location = [] { return std::optional<QString>(); };
    o.stop_poll_seconds = 0.02;
    o.checkpoint = [this](RacePoint point, qint64 id) {
      if (on_checkpoint) on_checkpoint(point, id);
    };
    return o;
  }

  void write_settings(const QString& json) { write_text(paths.settings(), json); }

  LocalDownloadController& make() {
    controller = std::make_unique<LocalDownloadController>(paths, options());
    controller->attach_window(&window);
    return *controller;
  }

  qint64 add(const QString& source, const QString& media = QStringLiteral("audio"),
             const QString& format = QStringLiteral("MP3")) {
    controller->add_request(window::DownloadRequest{source, media, format, downloads});
    for (const QueueItem& item : controller->queue().list_items()) {
      if (item.value == source) return item.id;
    }
    return -1;
  }

  QString status_of(qint64 id) { return controller->queue().get(id).status; }

  // Real time: the scheduler runs on its own thread.
  static bool eventually(const std::function<bool()>& done, int timeout_ms = 30000) {
    return test::eventually(done, timeout_ms);
  }
};

// Alive and not a zombie (an orphan's zombie waits for PID 1, which a
// container's init may never reap).
inline bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) != "Z";
}

// Live processes whose command line mentions `marker`.
inline std::vector<pid_t> processes_mentioning(const QString& marker) {
  std::vector<pid_t> found;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    if (QString::fromUtf8(cmdline.readAll()).contains(marker) && running(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace velmora::test
