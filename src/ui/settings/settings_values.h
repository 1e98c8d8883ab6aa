#pragma once

// What the settings dialog hands back on Save: every preference it edits,
// named like the fields of the settings record.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <utility>
#include <vector>

#include "app/settings.h"

namespace velmora {

struct SettingsDialogValues {
  QString language;
  QString download_directory;
  int max_concurrent_downloads = 1;
  bool resume_unfinished_on_start = false;
  bool start_with_windows = false;
  QString video_option;
  QString audio_option;
  QString subtitles_option;
  QString thumbnail_option;
  bool use_global_download_settings = true;
  bool notifications_enabled = false;
  QString notification_events;
  QString on_download_complete;
  QString gpu_acceleration;
  double ui_scale = 1.0;
  bool check_for_updates_on_launch = true;
  int font_size_step = 0;
  int diagnostic_font_size_step = -1;
  bool reduce_animations = false;
  bool close_to_tray = false;
  QString application_update_mode = QStringLiteral("automatic");
  QString startup_media_kind = QStringLiteral("audio");
  QString youtube_cookies_from_browser = QStringLiteral("auto");
  QString youtube_access_mode = QStringLiteral("manual");
  QString youtube_safe_profile = QStringLiteral("balanced");
  bool live_enabled = true;
  QString live_default_mode = QStringLiteral("video");
  QString live_video_container = QStringLiteral("mkv");
  QString live_audio_format = QStringLiteral("mp3");
  QString live_quality = QStringLiteral("max");
  QString live_download_directory;
  QString live_temp_directory;
  bool live_channel_subfolders = false;
  bool live_run_in_tray = false;
  bool live_prevent_sleep = true;
  bool live_block_shutdown = true;
  bool live_size_warning_enabled = true;
  int live_max_concurrent_recordings = 2;
  bool live_high_concurrency_enabled = false;
  bool live_notify_started = true;
  bool live_notify_completed = true;
  bool live_notify_errors = true;

  // Every field with its value, in the order a settings writer stores them.
  std::vector<std::pair<QString, QVariant>> to_items() const;
  QVariantMap to_dict() const;

  bool operator==(const SettingsDialogValues&) const = default;
};

// A settings record as the plain map the dialog reads its values from.
QVariantMap settings_map(const Settings& settings);

}  // namespace velmora
