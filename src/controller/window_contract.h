#pragma once

// The boundary between the main window and the download controller.
//
// The window calls the controller through `ControllerApi`; the controller
// reports back only through `WindowSink`. Rows cross the boundary as typed
// records whose field names are the row keys both sides agree on, so a
// progress of 1.0 (a finished job) can never be confused with the whole
// number 1 (one percent), and no side has to guess a value's type.
//
// Every controller operation is optional: a controller announces what it
// offers through `offers()`, and the window checks it before each call, so a
// window can run against a partial controller (or none at all) and a missing
// operation behaves as documented per operation below.
//
// This header must stay free of Qt Widgets: the controller links only Qt Core.

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "app/settings.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Records that cross the boundary
// ---------------------------------------------------------------------------

namespace window {

// The window's own request record: what the user typed and chose in the
// download form. The controller converts it into the engine's request, which
// carries the same name; this one lives in its own namespace so both can meet
// in the controller.
struct DownloadRequest {
  QString source;             // trimmed link or search text; empty for TXT import defaults
  QString media_type;         // "audio" or "video"
  QString format_or_quality;  // the selected list entry exactly as listed ("MP3", "BEST", "720p")
  QString output_folder;      // the base download folder, trimmed

  bool operator==(const window::DownloadRequest&) const = default;
};

}  // namespace window

// Progress as the controller reports it. A floating-point value from 0 to 1
// is a fraction (the controller's normal form: 1.0 means finished), a whole
// number from 0 to 100 is a percentage, and a text such as "42.4%" is parsed.
// Keeping the three apart is what makes 1.0 show as 100 % and 1 as 1 %.
using QueueProgress = std::variant<double, std::int64_t, QString>;

// One queue row.
struct QueueRow {
  std::int64_t id = 0;
  QString source;             // title when known, else the link or search text
  QString media_type;         // "Audio" or "Video"
  QString format_or_quality;  // "MP3", "BEST", "1080p", ...
  QString status;             // display label ("Bereit", "Läuft", ...; "paused" as its code)
  QString status_code;        // pending, running, retry_wait, paused, completed, needs_attention, failed
  QueueProgress progress = 0.0;
  std::optional<std::int64_t> downloaded_bytes;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> eta_seconds;
  std::optional<double> speed_bytes_per_second;
  bool progress_indeterminate = false;
  bool active = false;  // true exactly while running
  QString destination;
  QString folder_path;

  bool operator==(const QueueRow&) const = default;
};

// One row of the TXT import banner: an import session, or a file that is
// still being prepared (id "preparing:" + its import key).
struct ImportRow {
  QString id;      // session id as text, or "preparing:{key}"
  QString status;  // active, paused, user_paused, cancelled, failed, or "preparing"
  int batch = 1;
  int total_batches = 1;
  int queued = 0;
  int quarantined = 0;
  QString provider;  // e.g. "YouTube"; empty while preparing
  std::int64_t remaining_seconds = 0;
  std::optional<QString> wait_reason;       // "access_check" / "rate_limit" / empty; absent while preparing
  std::optional<QString> verification_url;  // absent while preparing
  std::optional<QString> error;             // absent while preparing
  QString name;
  QString message;

  bool operator==(const ImportRow&) const = default;
};

// One row of the live table.
struct LiveRow {
  QString id;  // "follow:{id}", "capture:{id}" or "legacy:{id}"
  QString platform;
  QString channel;
  QString channel_url;
  QString title;
  QString status;  // queued, starting, recording, retry_wait, stopping, finalizing, ...
  std::int64_t downloaded_bytes = 0;
  std::optional<double> speed_bytes_per_second;
  bool activity = false;
  bool active = false;
  QString detail;
  QString source;  // "follow" or "one_shot"
  std::optional<std::int64_t> follow_id;
  std::optional<std::int64_t> capture_request_id;
  std::optional<std::int64_t> recording_id;
  QString destination;
  QString folder_path;
  QString quality;
  QString recording_mode;

  bool operator==(const LiveRow&) const = default;
};

// What the follow dialog hands over for one durable follow.
struct StreamerFollowRequest {
  QString url;  // the canonical channel link
  QString platform_id;
  QString platform_name;
  QString streamer_name;
  bool auto_record = true;
  int poll_interval_minutes = 5;
  QString recording_mode = QStringLiteral("inherit");     // "inherit", "audio" or "video"
  QString format_or_quality = QStringLiteral("inherit");  // "inherit", an audio format or a video quality

  bool operator==(const StreamerFollowRequest&) const = default;
};

// One row of the follow manager.
struct StreamerFollowEntry {
  QString entry_id;  // the follow id as text, or "pending:{n}" for one added in the open manager
  StreamerFollowRequest request;
  QString status = QStringLiteral("offline");
  QString next_check;  // "dd.mm.yyyy HH:MM" or empty
  QString last_check;
  QString last_recording;
  QString error;

  bool operator==(const StreamerFollowEntry&) const = default;
};

// One change the user made in the follow manager: "add", "edit" or "remove".
struct FollowManagerAction {
  QString kind;
  QString entry_id;
  std::optional<StreamerFollowRequest> request;  // absent for "remove"

  bool operator==(const FollowManagerAction&) const = default;
};

// What the follow manager hands back on Done: the entries in their final
// order (the recording priority) and every change in the order it was made.
struct FollowManagerResult {
  std::vector<StreamerFollowEntry> follows;
  std::vector<FollowManagerAction> actions;

  bool operator==(const FollowManagerResult&) const = default;
};

// Named options of a one-shot live capture; absent values use the settings.
struct LiveOneShotOptions {
  std::optional<QString> recording_mode;
  std::optional<QString> preferred_quality;
  std::optional<QString> video_container;
  std::optional<QString> audio_format;
};

struct BrowserChoice {
  QString key;
  QString name;
};

struct YoutubeVerificationBrowserChoices {
  std::vector<BrowserChoice> browsers;
  QString default_key;        // a key or empty
  QString selected = "auto";  // a key or "auto"
};

struct YoutubeVerificationOpenResult {
  bool ok = false;
  QString browser_key;  // set when ok
  QString reason;       // "opened", "browser_unavailable", "open_failed"
  QString browser;      // display name
};

struct YoutubeAccessCheckResult {
  bool ok = false;
  QString reason;
  QString browser;  // display name
};

// One row of the log view's problem table: a queue row with a last error.
struct ProblemLogRow {
  std::int64_t id = 0;
  QString title;  // the title, else "Titel noch nicht verfügbar"
  QString source;
  QString status;  // the queue status code
  QString reason;  // the last error
  int attempt_count = 0;
  double updated_at = 0.0;  // seconds since the epoch

  bool operator==(const ProblemLogRow&) const = default;
};

// One entry of the activity log as the log view shows it.
struct DiagnosticLogRow {
  QString timestamp;
  QString message;

  bool operator==(const DiagnosticLogRow&) const = default;
};

struct EngineUpdateStatus {
  QString installed_version;
  QString latest_version;
};

// A newer application release, as far as the window needs to know it. The
// controller keeps the full release and finds it again by version.
struct ApplicationReleaseInfo {
  QString version;
  QString notes;        // from the unsigned part of the release answer: plain text only
  QString release_url;  // likewise unsigned; the window opens only release-host links
};

struct DownloadedApplicationUpdateInfo {
  ApplicationReleaseInfo release;
  QString package_path;
};

// ---------------------------------------------------------------------------
// What the controller calls on the window
// ---------------------------------------------------------------------------

// Marked "any thread": the window only posts the call to its GUI thread and
// returns at once; calls are delivered in the order they were made. The
// others must be called on the GUI thread.
class WindowSink {
 public:
  virtual ~WindowSink() = default;

  // any thread
  virtual void set_queue_items(std::vector<QueueRow> rows) = 0;
  virtual void update_queue_item(QueueRow row) = 0;
  virtual void set_live_items(std::vector<LiveRow> rows) = 0;
  virtual void append_log(const QString& line) = 0;
  virtual void set_status(const QString& text) = 0;
  virtual void set_busy(bool busy) = 0;
  virtual void set_youtube_access_required(const QString& verification_url) = 0;  // empty clears
  virtual void show_notification(const QString& title, const QString& message) = 0;
  virtual void handle_completion_action(const QString& action) = 0;  // "close", "shutdown", else nothing

  // GUI thread only
  virtual void apply_preferences(const Settings& settings) = 0;
  virtual void schedule_engine_update_check() = 0;
  virtual void schedule_application_update_check() = 0;
  // Native handle of the main window (0 when none), read by the shutdown
  // blocker of the live recorder.
  virtual std::uintptr_t native_window_handle() const = 0;
};

// ---------------------------------------------------------------------------
// What the window calls on the controller
// ---------------------------------------------------------------------------

enum class ControllerOperation {
  add_request,
  import_text_file,
  begin_import_review,
  start,
  pause,
  retry_selected,
  clear_queue,
  cancel_queue_item,
  remove_queue_item,
  import_session_rows,
  import_preparation_active,
  pause_import_session,
  resume_import_session,
  stop_import_session,
  retry_import_session,
  delete_import_session,
  remember_import_source_directory,
  youtube_verification_browser_choices,
  open_youtube_verification,
  check_youtube_access,
  resume_after_youtube_verification,
  add_live_one_shot,
  stop_live_item,
  remove_live_item,
  force_remove_live_item,
  check_all_streamer_follows_now,
  check_streamer_follow_now,
  add_streamer_follow,
  streamer_follow_entries,
  apply_follow_manager_result,
  active_live_rows,
  stop_all_live_recordings,
  close,
  settings,
  save_settings,
  problem_log_rows,
  diagnostic_log_rows,
  persist_status_log,
  engine_update_status,
  install_engine_update,
  application_update_release,
  download_application_release,
  skip_application_release,
  apply_application_release,
};

// Operations that return "rows" return the complete queue after the change
// (the window applies it as a full refresh) or std::nullopt when they report
// later through `WindowSink::set_queue_items`.
using QueueRowsResult = std::optional<std::vector<QueueRow>>;

// Refusals the user must read are thrown as exceptions derived from
// std::exception whose what() is the readable (German) message; the window
// catches them where an operation says "throws" and shows the message as the
// status. Operations without "throws" are expected to report their own
// failures through `WindowSink::set_status`.
//
// The default bodies only exist so that a partial controller compiles; the
// window never calls an operation that `offers()` denies.
class ControllerApi {
 public:
  virtual ~ControllerApi() = default;

  // Whether the controller offers an operation. Absent operations behave as
  // noted beside each one.
  virtual bool offers(ControllerOperation op) const = 0;

  // Queue. Absent: nothing happens.
  virtual QueueRowsResult add_request(const window::DownloadRequest&) { return std::nullopt; }
  virtual QueueRowsResult start() { return std::nullopt; }
  virtual QueueRowsResult pause() { return std::nullopt; }
  virtual QueueRowsResult retry_selected(const QStringList& ids) {
    (void)ids;
    return std::nullopt;
  }
  virtual QueueRowsResult clear_queue(bool completed_only) {
    (void)completed_only;
    return std::nullopt;
  }
  // True when a running, waiting or pending job was cancelled. Throws on an
  // unknown id. Absent: the menu entry does nothing.
  virtual bool cancel_queue_item(const QString& id) {
    (void)id;
    return false;
  }
  // Throws when a running job cannot be stopped yet. Absent: does nothing.
  virtual void remove_queue_item(const QString& id) { (void)id; }

  // TXT import. `import_text_file` absent: TXT import is off as a whole.
  virtual QueueRowsResult import_text_file(const QString& path, const window::DownloadRequest& defaults) {
    (void)path;
    (void)defaults;
    return std::nullopt;
  }
  // False when refused (the controller has said why). Absent: falls back to
  // `import_text_file`.
  virtual bool begin_import_review(const QString& path, const window::DownloadRequest& defaults) {
    (void)path;
    (void)defaults;
    return false;
  }
  virtual std::vector<ImportRow> import_session_rows() { return {}; }  // absent: banner hidden
  virtual bool import_preparation_active() { return false; }
  virtual bool pause_import_session(std::int64_t id) { return (void)id, false; }
  virtual bool resume_import_session(std::int64_t id) { return (void)id, false; }
  virtual bool stop_import_session(std::int64_t id) { return (void)id, false; }
  virtual bool retry_import_session(std::int64_t id) { return (void)id, false; }
  virtual bool delete_import_session(std::int64_t id) { return (void)id, false; }
  virtual void remember_import_source_directory(const QString& file_path) { (void)file_path; }

  // YouTube verification. Absent: the link opens in the system browser, and
  // without `check_youtube_access` the queue restarts without a check.
  virtual YoutubeVerificationBrowserChoices youtube_verification_browser_choices() { return {}; }
  virtual YoutubeVerificationOpenResult open_youtube_verification(const QString& url, const QString& browser) {
    (void)url;
    (void)browser;
    return {};
  }
  // May run for a while; the window calls it from its own worker thread.
  virtual YoutubeAccessCheckResult check_youtube_access(const QString& url, const std::optional<QString>& browser_key) {
    (void)url;
    (void)browser_key;
    return {};
  }
  // Absent: the prompt is cleared and the queue start is requested.
  virtual QueueRowsResult resume_after_youtube_verification() { return std::nullopt; }

  // Live. `add_live_one_shot` throws with a readable message on refusal.
  virtual void add_live_one_shot(const QString& url, const LiveOneShotOptions& options) {
    (void)url;
    (void)options;
  }
  virtual bool stop_live_item(const QString& id) { return (void)id, false; }
  virtual void remove_live_item(const QString& id) { (void)id; }  // throws when it refuses
  virtual void force_remove_live_item(const QString& id) { (void)id; }
  virtual int check_all_streamer_follows_now() { return 0; }
  virtual void check_streamer_follow_now(const QString& entry_id) { (void)entry_id; }
  // `add_streamer_follow` is asked about only: its presence enables the
  // follow manager.
  virtual void streamer_follow_entries(std::vector<StreamerFollowEntry>& out) { (void)out; }
  virtual void apply_follow_manager_result(const FollowManagerResult& result) { (void)result; }
  virtual std::vector<LiveRow> active_live_rows() { return {}; }  // absent: none
  virtual void stop_all_live_recordings() {}

  // Blocks until workers are stopped and recordings finalised; a second call
  // does nothing.
  virtual void close() {}

  // Settings. `settings` gives a copy of the current record (the window
  // never holds the controller's own record, which other threads may be
  // changing). Absent: the settings button shows a fixed status.
  virtual Settings settings() const { return {}; }
  // Persists and applies the values, then calls `apply_preferences`.
  virtual void save_settings(const QVariantMap& values) { (void)values; }
  virtual std::vector<ProblemLogRow> problem_log_rows() { return {}; }
  // The newest entries of the activity log, oldest first.
  virtual std::vector<DiagnosticLogRow> diagnostic_log_rows() { return {}; }
  virtual void persist_status_log(const QString& raw_status) { (void)raw_status; }

  // Updates. All of these throw with a readable message on failure.
  virtual EngineUpdateStatus engine_update_status() { return {}; }
  // Downloads and verifies at once, then waits until no engine process runs
  // before it replaces the engine: call it from a worker thread.
  virtual QString install_engine_update() { return {}; }
  // A newer release, or nothing. Called from a background thread.
  virtual std::optional<ApplicationReleaseInfo> application_update_release(bool force) {
    (void)force;
    return std::nullopt;
  }
  // Called from a background thread.
  virtual DownloadedApplicationUpdateInfo download_application_release(const ApplicationReleaseInfo& release) {
    return {release, {}};
  }
  virtual void skip_application_release(const QString& version) { (void)version; }
  virtual void apply_application_release(const DownloadedApplicationUpdateInfo& update) { (void)update; }
};

}  // namespace velmora
