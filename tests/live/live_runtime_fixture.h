#pragma once

// Scripted probes and processes for driving LiveRuntime on a hand-moved clock:
// the test decides what each channel's probe says, what every recording
// process writes and when it ends, and whether ffmpeg succeeds.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_flag.h"
#include "live/live_runtime.h"
#include "live/live_store.h"
#include "live/media_check.h"
#include "support.h"

namespace velmora::test {

inline const QString FFMPEG = QStringLiteral("/usr/bin/ffmpeg");
inline const QString FFPROBE = QStringLiteral("/usr/bin/ffprobe");

// What the scripted ffprobe says about a file: a scripted media file lasts one
// second per byte, and one whose bytes begin with "unreadable" holds no media.
inline ToolOutcome scripted_ffprobe(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {1, {path + QStringLiteral(": No such file or directory")}};
  const QByteArray data = file.readAll();
  if (data.startsWith("unreadable")) return {1, {path + QStringLiteral(": Invalid data found when processing input")}};
  return {0, {QString::number(data.size()) + QStringLiteral(".000000")}};
}

// The runtime may run on a thread of its own (the live bridge): every access to
// the scripted state goes through this lock.
inline std::recursive_mutex& script_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// What one launched process does; the test changes it at will.
struct ScriptedProcessState {
  QStringList command;
  std::optional<int> exit_code;
  QStringList lines;
  bool terminated = false;
  // Exit code given once terminate() was asked (none: the process ignores it).
  std::optional<int> exit_on_terminate = 143;

  bool is_ffmpeg() const { return !command.isEmpty() && command.front() == FFMPEG; }
  // By name: the runtime finds ffprobe beside the ffmpeg it was given.
  bool is_ffprobe() const { return !command.isEmpty() && QFileInfo(command.front()).fileName() == u"ffprobe"; }
  QString output() const { return command.isEmpty() ? QString() : command.back(); }
};

class ScriptedProcess final : public RunningProcess {
 public:
  explicit ScriptedProcess(std::shared_ptr<ScriptedProcessState> state) : state_(std::move(state)) {}
  std::optional<int> poll() override {
    std::lock_guard guard(script_lock());
    return state_->exit_code;
  }
  QStringList drain_lines() override {
    std::lock_guard guard(script_lock());
    QStringList lines = state_->lines;
    state_->lines.clear();
    return lines;
  }
  void terminate() override {
    std::lock_guard guard(script_lock());
    state_->terminated = true;
    if (!state_->exit_code && state_->exit_on_terminate) state_->exit_code = state_->exit_on_terminate;
  }

 private:
  std::shared_ptr<ScriptedProcessState> state_;
};

// Starts scripted processes. ffmpeg runs "instantly": it writes its output
// file (the inputs' bytes joined, or only the first `ffmpeg_joins` of them),
// prints `ffmpeg_lines` and ends with `ffmpeg_exit`, unless `ffmpeg_hangs`
// keeps it running. ffprobe answers at once (scripted_ffprobe) and is not
// counted among the processes.
class ScriptedLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<RunningProcess> start(const QStringList& command) override {
    std::lock_guard guard(script_lock());
    if (!start_error.isEmpty()) throw NotFound(start_error);
    auto state = std::make_shared<ScriptedProcessState>();
    state->command = command;
    if (state->is_ffprobe()) {
      const ToolOutcome answer = scripted_ffprobe(command.back());
      state->lines = answer.lines;
      state->exit_code = answer.exit_code;
      return std::make_unique<ScriptedProcess>(state);
    }
    if (state->is_ffmpeg() && !ffmpeg_hangs) {
      if (ffmpeg_exit == 0) write_ffmpeg_output(command, ffmpeg_joins);
      state->lines = ffmpeg_lines;
      state->exit_code = ffmpeg_exit;
    }
    processes.push_back(state);
    launch_threads.push_back(std::this_thread::get_id());
    return std::make_unique<ScriptedProcess>(state);
  }

  std::vector<std::shared_ptr<ScriptedProcessState>> recorders() const {
    std::lock_guard guard(script_lock());
    std::vector<std::shared_ptr<ScriptedProcessState>> result;
    for (const auto& p : processes) {
      if (!p->is_ffmpeg()) result.push_back(p);
    }
    return result;
  }
  std::vector<std::shared_ptr<ScriptedProcessState>> ffmpegs() const {
    std::lock_guard guard(script_lock());
    std::vector<std::shared_ptr<ScriptedProcessState>> result;
    for (const auto& p : processes) {
      if (p->is_ffmpeg()) result.push_back(p);
    }
    return result;
  }

  // Ends a process as the test says (thread-safe).
  static void end(ScriptedProcessState& process, int code) {
    std::lock_guard guard(script_lock());
    process.exit_code = code;
  }

  std::vector<std::shared_ptr<ScriptedProcessState>> processes;
  std::vector<std::thread::id> launch_threads;
  QString start_error;
  int ffmpeg_exit = 0;
  bool ffmpeg_hangs = false;
  std::optional<int> ffmpeg_joins;
  QStringList ffmpeg_lines;

 private:
  static void write_ffmpeg_output(const QStringList& command, std::optional<int> joins) {
    QByteArray data;
    const qsizetype at = command.indexOf(QStringLiteral("-i"));
    const QString input = command.value(at + 1);
    if (command.contains(QStringLiteral("concat"))) {
      QFile list(input);
      list.open(QIODevice::ReadOnly);
      int joined = 0;
      for (const QByteArray& line : list.readAll().split('\n')) {
        if (!line.startsWith("file '")) continue;
        if (joins && joined++ >= *joins) break;
        QFile piece(QString::fromUtf8(line.mid(6, line.size() - 7)));
        piece.open(QIODevice::ReadOnly);
        data += piece.readAll();
      }
    } else {
      QFile file(input);
      file.open(QIODevice::ReadOnly);
      data = file.readAll();
    }
    QFile out(command.back());
    out.open(QIODevice::WriteOnly);
    out.write(data);
  }
};

// Answers probes by channel address; counts them and can run a hook on each.
class ScriptedProber final : public LiveProber {
 public:
  LiveProbeResult probe(const LivePlatformAdapter&, const QString& url) override {
    std::function<void(const QString&)> hook;
    {
      std::lock_guard guard(script_lock());
      ++calls;
      probed << url;
      hook = on_probe;
    }
    if (hook) hook(url);  // may block: never under the lock
    std::lock_guard guard(script_lock());
    const auto it = answers.find(url);
    if (it != answers.end()) return it->second;
    LiveProbeResult offline;
    offline.status = LiveProbeStatus::Offline;
    return offline;
  }
  void live(const QString& url, const QString& stream_id, const QString& title = QStringLiteral("Show")) {
    std::lock_guard guard(script_lock());
    LiveProbeResult result;
    result.status = LiveProbeStatus::Live;
    result.stream_id = stream_id;
    result.title = title;
    answers[url] = result;
  }
  void offline(const QString& url) {
    std::lock_guard guard(script_lock());
    answers.erase(url);
  }
  // The platform cannot be reached: the probe fails without saying anything.
  void unreachable(const QString& url) {
    std::lock_guard guard(script_lock());
    LiveProbeResult result;
    result.status = LiveProbeStatus::Error;
    result.diagnostic = QStringLiteral("Unable to download webpage: Connection refused");
    answers[url] = result;
  }
  int call_count() const {
    std::lock_guard guard(script_lock());
    return calls;
  }

  std::map<QString, LiveProbeResult> answers;
  std::function<void(const QString&)> on_probe;
  int calls = 0;
  QStringList probed;
};

class CountingPower final : public LivePowerSeam {
 public:
  void work_began(qint64 id) override {
    std::lock_guard guard(script_lock());
    ++held[id];
  }
  void work_ended(qint64 id) override {
    std::lock_guard guard(script_lock());
    --held[id];
  }
  void finalisation_began(qint64 id) override {
    std::lock_guard guard(script_lock());
    ++finalising[id];
    ++finalisations_begun;
  }
  void finalisation_ended(qint64 id) override {
    std::lock_guard guard(script_lock());
    --finalising[id];
  }
  int total() const {
    std::lock_guard guard(script_lock());
    int sum = 0;
    for (const auto& [id, n] : held) sum += n;
    return sum;
  }
  int total_finalising() const {
    std::lock_guard guard(script_lock());
    int sum = 0;
    for (const auto& [id, n] : finalising) sum += n;
    return sum;
  }
  std::map<qint64, int> held;
  std::map<qint64, int> finalising;
  int finalisations_begun = 0;
};

class LiveRuntimeFixture {
 public:
  LiveRuntimeFixture() : store(dir.file(QStringLiteral("live.sqlite3"))) {}

  std::unique_ptr<LiveRuntime> make_runtime(int slots = 2, double window = 300) {
    LiveRuntimeConfig config;
    config.store = &store;
    config.yt_dlp_path = QStringLiteral("/usr/bin/yt-dlp");
    config.streamlink_command_prefix =
        QStringList{QStringLiteral("/opt/velmora"), QStringLiteral("--streamlink-sidecar")};
    config.ffmpeg_path = FFMPEG;
    config.ffprobe_path = FFPROBE;
    config.prober = &prober;
    config.launcher = &launcher;
    config.clock = &clock;
    config.power = &power;
    config.stop = &stop;
    config.max_concurrent_recordings = slots;
    config.reconnect_window_seconds = window;
    config.temporary_directory = temp();
    config.shutdown_wait_seconds = 30;
    config.shutdown_poll_seconds = 1;
    return std::make_unique<LiveRuntime>(config);
  }

  QString out() const { return dir.file(QStringLiteral("Live")); }
  QString temp() const { return dir.file(QStringLiteral("temp")); }
  static QString twitch_url(const QString& key) { return QStringLiteral("https://www.twitch.tv/") + key; }

  LiveFollow follow(const QString& key, double interval = 60) {
    const LiveChannel channel = store.upsert_channel(QStringLiteral("twitch"), key, twitch_url(key), key, clock.now());
    FollowSettings settings;
    settings.poll_interval_seconds = static_cast<qint64>(interval);
    return store.create_follow(channel.id, out(), settings, clock.now());
  }

  LiveCaptureRequest capture(const QString& key) {
    const LiveChannel channel = store.upsert_channel(QStringLiteral("twitch"), key, twitch_url(key), key, clock.now());
    return store.create_capture_request(channel.id, twitch_url(key), out(), {}, clock.now());
  }

  // The recorder launched for a recording's working file, newest first match.
  static void append(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::Append);
    file.write(data);
  }
  // The working file a recorder process writes (the "--output" argument).
  static QString output_of(const ScriptedProcessState& process) {
    const qsizetype at = process.command.indexOf(QStringLiteral("--output"));
    return process.command.value(at + 1);
  }
  static QByteArray read(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
  }

  static QStringList kinds(const RuntimeEvents& events) {
    QStringList result;
    for (const RuntimeEvent& event : events) result << event.kind;
    return result;
  }
  static const RuntimeEvent* find(const RuntimeEvents& events, const QString& kind) {
    for (const RuntimeEvent& event : events) {
      if (event.kind == kind) return &event;
    }
    return nullptr;
  }

  TempDir dir;
  LiveStore store;
  ManualClock clock;
  ScriptedProber prober;
  ScriptedLauncher launcher;
  CountingPower power;
  EventFlag stop;
};

}  // namespace velmora::test
