/*
 * Tests register an answer per source, build the controller through make_importing and hand it a
 * file from write_txt; the probes the controller then creates look those answers up. Registered
 * answers, call counts and cookie specs share one mutex, while the running and peak counts are
 * atomics, so probes may work on several threads at once. Sessions are read back either through
 * the controller or straight from the import database.
 */
#pragma once

// A scripted import probe and collection listing for the TXT import pipeline:
// each source answers with metadata or a failure, recorded per call.

#include <QJsonArray>
#include <QJsonObject>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "base/sqlite.h"
#include "controller/txt_imports.h"
#include "controller_fixture.h"
#include "engine/preflight_error.h"

namespace velmora::test {

// Metadata of a public audio-capable video.
inline QJsonObject video_metadata(const QString& id, const QString& title, double duration = 60) {
  // The single format is audio only, since its vcodec is "none".
  QJsonObject format{{QStringLiteral("format_id"), QStringLiteral("251")},
                     {QStringLiteral("ext"), QStringLiteral("webm")},
                     {QStringLiteral("acodec"), QStringLiteral("opus")},
                     {QStringLiteral("vcodec"), QStringLiteral("none")},
                     {QStringLiteral("abr"), 128}};
  return QJsonObject{{QStringLiteral("extractor"), QStringLiteral("youtube")},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("title"), title},
                     {QStringLiteral("duration"), duration},
                     {QStringLiteral("formats"), QJsonArray{format}}};
}

// call number (1-based) and the probe's cancel flag → the answer, or a throw.
using ProbeAnswer = std::function<QJsonObject(int call, const EventFlag& cancel)>;

// The factory function and the probes it makes keep a pointer or reference to this object, so it
// must outlive them.
class ScriptedImportProbes {
 public:
  // Registering a source again replaces its answer but leaves its call count running, so the new
  // answer may first see call 2 or higher.
  void on(const QString& source, ProbeAnswer answer) {
    std::lock_guard guard(mutex_);
    answers_[source] = std::move(answer);
  }
  // Asking about a source that was never probed inserts a zero entry, which leaves total_calls()
  // unchanged.
  int calls(const QString& source) {
    std::lock_guard guard(mutex_);
    return calls_[source];
  }
  int total_calls() {
    std::lock_guard guard(mutex_);
    int n = 0;
    for (const auto& [source, count] : calls_) n += count;
    return n;
  }
  int max_parallel() const { return max_parallel_.load(); }
  std::vector<QString> cookie_specs() {
    std::lock_guard guard(mutex_);
    return specs_;
  }

  // One cookie spec is recorded per probe created, not per source inspected, so a probe that
  // inspects three sources adds a single entry.
  ImportProbeFactory factory() {
    return [this](const QString& cookie_spec, const EventFlag& cancel) -> std::unique_ptr<ImportProbe> {
      std::lock_guard guard(mutex_);
      specs_.push_back(cookie_spec);
      return std::make_unique<Probe>(*this, cancel);
    };
  }

 private:
  class Probe final : public ImportProbe {
   public:
    Probe(ScriptedImportProbes& owner, const EventFlag& cancel) : owner_(owner), cancel_(cancel) {}
    QJsonObject inspect(const QString& source) override {
      // The answer is copied under the lock and run after it is released. An answer that blocks,
      // as until_cancelled does, would otherwise hold up the other probes and the counters a test
      // reads meanwhile.
      ProbeAnswer answer;
      int call = 0;
      {
        std::lock_guard guard(owner_.mutex_);
        call = ++owner_.calls_[source];
        const auto found = owner_.answers_.find(source);
        if (found != owner_.answers_.end()) answer = found->second;
      }
      const int now = ++owner_.running_;
      int seen = owner_.max_parallel_.load();
      // A failed exchange reloads seen, so the peak only rises: with now at 3 and seen at 2,
      // another thread storing 3 first makes seen 3 and ends the loop without a write.
      while (now > seen && !owner_.max_parallel_.compare_exchange_weak(seen, now)) {
      }
      // The destructor lowers the running count even when the answer throws; without that, each
      // failure would inflate the peaks measured later.
      struct Leave {
        std::atomic<int>& running;
        ~Leave() { --running; }
      } leave{owner_.running_};
      // A source without a script fails as unavailable, yet its call has already been counted.
      if (!answer)
        throw PreflightError(QStringLiteral("ERROR: HTTP Error 404: Not Found"), QStringLiteral("unavailable"));
      return answer(call, cancel_);
    }
    bool cookie_fallback_used() const override { return false; }

   private:
    ScriptedImportProbes& owner_;
    // Held by reference, so the flag given to the factory has to live as long as the probe.
    const EventFlag& cancel_;
  };

  std::mutex mutex_;
  std::map<QString, ProbeAnswer> answers_;
  std::map<QString, int> calls_;
  std::vector<QString> specs_;
  std::atomic<int> running_{0};
  std::atomic<int> max_parallel_{0};
};

inline ProbeAnswer answers(QJsonObject metadata) {
  return [metadata](int, const EventFlag&) { return metadata; };
}

inline ProbeAnswer fails(const QString& message, const QString& category) {
  return [message, category](int, const EventFlag&) -> QJsonObject { throw PreflightError(message, category); };
}

// Blocks until the probe is cancelled, then fails the way the engine probe does.
inline QJsonObject until_cancelled(const EventFlag& cancel) {
  // Takes only the flag, so a test wraps it in a lambda to use it as a ProbeAnswer.
  cancel.wait();
  throw PreflightError(QStringLiteral("TXT-Import wurde unterbrochen."), QStringLiteral("cancelled"));
}

// A controller with scripted import probes; the engine executable exists.
struct ImportFixture : ControllerFixture {
  ScriptedImportProbes probes;
  // Looked up at each listing, so it can be set after the controller is built; while empty, a
  // listing fails as unavailable.
  std::function<QJsonArray(const QString&)> collections;
  QString txt_dir = dir.file(QStringLiteral("txt"));

  // The controller's workers use the probes: they end before the probes go.
  ~ImportFixture() { controller.reset(); }

  ControllerOptions import_options() {
    ControllerOptions o = options();
    o.engine_executable = [](const QString&) { return fake_program(QStringLiteral("fake_yt_dlp.py")); };
    o.import_probe = probes.factory();
    // The queue never runs here: a start finds no engine version and stops.
    o.engine_version = [](const QString&) { return std::optional<QString>(); };
    o.collection_runner = [this](const QString& link) {
      if (!collections) throw PreflightError(QStringLiteral("no listing"), QStringLiteral("unavailable"));
      return collections(link);
    };
    return o;
  }

  LocalDownloadController& make_importing() {
    write_settings(QStringLiteral(R"({"youtube_cookies_from_browser": "none"})"));
    controller = std::make_unique<LocalDownloadController>(paths, import_options());
    controller->attach_window(&window);
    return *controller;
  }

  QString write_txt(const QString& name, const QStringList& lines) {
    QDir().mkpath(txt_dir);
    const QString path = QDir(txt_dir).filePath(name);
    // Each line ends in a newline, the last one too: {a, b} becomes "a\nb\n".
    write_text(path, lines.join(u'\n') + u'\n');
    return path;
  }

  window::DownloadRequest defaults() const {
    return window::DownloadRequest{QString(), QStringLiteral("audio"), QStringLiteral("MP3"), downloads};
  }

  // The one session, once it exists.
  std::optional<ImportSession> session() {
    for (const ImportSession& s : controller->import_sessions().visible()) return s;
    return std::nullopt;
  }
  // Falls back to the database when a session exists but is not among the visible ones. If neither
  // turns up before the wait gives up, the result is whatever last_session_id() reports then.
  qint64 wait_for_session() {
    std::optional<ImportSession> found;
    eventually([&] { return (found = session()).has_value() || last_session_id() > 0; });
    return found ? found->id : last_session_id();
  }
  qint64 last_session_id() {
    // A separate read-only connection sees the highest id whether or not the session is visible,
    // so a test can note it before an import and wait for a larger one.
    SqliteConnection db(paths.import_database(), {.read_only = true});
    const auto row = db.query_one(QStringLiteral("SELECT MAX(id) AS id FROM import_sessions"));
    return row ? row->integer(QStringLiteral("id"), 0) : 0;
  }
  QString status_of_session(qint64 id) { return controller->import_sessions().get(id).status; }
};

}  // namespace velmora::test
