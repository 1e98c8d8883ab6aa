#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora {

inline constexpr int DEFAULT_LIVE_CONCURRENT_RECORDINGS = 2;
inline constexpr int RECOMMENDED_MAX_LIVE_CONCURRENT_RECORDINGS = 5;
inline constexpr int MAX_LIVE_CONCURRENT_RECORDINGS = 10;

// The user's preferences. Field order is the key order of settings.json.
struct Settings {
  QString download_directory;     // base folder of the download tree
  QString last_import_directory;  // first folder of the TXT file picker
  QString default_media_kind = QStringLiteral("audio");
  QString default_format = QStringLiteral("best");
  QString startup_media_kind = QStringLiteral("audio");
  QString language = QStringLiteral("system");
  bool resume_unfinished_on_start = false;
  bool start_with_windows = false;
  QString video_option = QStringLiteral("none");
  QString audio_option = QStringLiteral("best");
  QString subtitles_option = QStringLiteral("none");
  QString thumbnail_option = QStringLiteral("none");
  bool use_global_download_settings = true;
  QString youtube_cookies_from_browser = QStringLiteral("auto");
  QString youtube_session_browser;
  QString youtube_access_mode = QStringLiteral("manual");
  QString youtube_safe_profile = QStringLiteral("balanced");
  bool notifications_enabled = false;
  QString notification_events = QStringLiteral("all");
  QString on_download_complete = QStringLiteral("nothing");
  QString gpu_acceleration = QStringLiteral("auto");
  double ui_scale = 1.0;
  int font_size_step = 0;
  int diagnostic_font_size_step = -1;
  bool reduce_animations = false;
  bool close_to_tray = false;
  bool check_for_updates_on_launch = true;
  QString application_update_mode = QStringLiteral("automatic");
  int application_update_check_interval_hours = 24;
  double last_application_check_epoch = 0.0;
  QString skipped_application_version;
  int engine_check_interval_hours = 24;
  double last_engine_check_epoch = 0.0;
  int max_concurrent_downloads = 1;
  int twitch_poll_seconds = 120;
  bool live_enabled = true;
  QString live_default_mode = QStringLiteral("video");
  QString live_video_container = QStringLiteral("mkv");
  QString live_audio_format = QStringLiteral("mp3");
  QString live_quality = QStringLiteral("max");
  QString live_download_directory;  // always derived from download_directory
  QString live_temp_directory;      // always derived from download_directory
  bool live_channel_subfolders = false;
  bool live_run_in_tray = false;
  bool live_prevent_sleep = true;
  bool live_block_shutdown = true;
  bool live_size_warning_enabled = true;
  qint64 live_size_warning_bytes = 2147483648LL;
  int live_max_concurrent_recordings = DEFAULT_LIVE_CONCURRENT_RECORDINGS;
  bool live_high_concurrency_enabled = false;
  int live_reconnect_seconds = 300;
  bool live_notify_started = true;
  bool live_notify_completed = true;
  bool live_notify_errors = true;

  // Every default; the download folder is the home folder's "Downloads" and the
  // live folders follow from its layout (nothing is created).
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

// The user's home folder + "Downloads".
QString default_download_directory();

// The exact text of settings.json for `settings`.
QByteArray settings_to_json(const Settings& settings);

// Parses and repairs the text of a settings file; absent when the text is not
// a JSON object or any value cannot be converted (the caller then uses defaults).
std::optional<Settings> settings_from_json(const QByteArray& text);

// What loading found. A file that exists but cannot be used gives the
// defaults and a notice for the activity log; the settings load runs before
// the log exists, so the caller writes it.
struct SettingsLoadResult {
  Settings settings;
  std::optional<QString> notice;  // absent when the file was missing or fine
};

// Reads and writes settings.json. Loading never fails; saving is atomic and
// saves from several threads are serialised.
class SettingsStore {
 public:
  explicit SettingsStore(QString path);

  const QString& path() const { return path_; }

  // The repaired record, or the defaults when the file is missing or broken.
  // A broken file stays on disk until the next save, and a copy of it is kept
  // beside it as settings.json.broken (one copy, replaced by the next broken
  // file), so the user's choices can still be recovered after that save.
  Settings load() const;

  // load() with the notice to log when the file was broken.
  SettingsLoadResult load_checked() const;

  // Where the copy of a broken file is kept: the file's path + ".broken".
  QString broken_copy_path() const;

  // Writes the whole record through settings.tmp and an atomic rename.
  // Throws FileError; the previous file is then untouched.
  void save(const Settings& settings) const;

 private:
  QString path_;
};

// The one live settings record shared by several threads. Every change and
// every save happens under one lock, so a save never writes a record that
// another thread is halfway through changing, and saves land in change order.
class SharedSettings {
 public:
  // Loads the record from the store.
  explicit SharedSettings(SettingsStore store);
  SharedSettings(SettingsStore store, Settings initial);

  const SettingsStore& store() const { return store_; }

  // A copy of the current record.
  Settings snapshot() const;

  // Changes the record in memory (not saved).
  void update(const std::function<void(Settings&)>& change);

  // Writes the current record. Throws FileError.
  void save();

  // Changes the record and writes it as one step. When the write fails the
  // change stays in memory and FileError propagates.
  void update_and_save(const std::function<void(Settings&)>& change);

  // Saves `settings`, then loads it back so the repairs of loading apply, and
  // makes the result the live record. Gives the record now live.
  Settings save_and_reload(const Settings& settings);

  // Replaces the live record with what the file holds now.
  Settings reload();

 private:
  SettingsStore store_;
  mutable std::recursive_mutex mutex_;
  Settings settings_;
};

}  // namespace velmora
