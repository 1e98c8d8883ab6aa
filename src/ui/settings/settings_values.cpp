/*
 * Turns preferences into key and value pairs: the dialog's own values into an ordered list or a
 * map, and a settings record into a map. The list is the one place here where the field names are
 * spelled out, and the dialog's map is built from it, so the two cannot drift apart. The record
 * goes through its JSON form instead, so its keys are whatever settings_to_json writes.
 */
#include "ui/settings/settings_values.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmora {

// A new field has to be added here by hand; otherwise it is missing from both the list and the map
// without any error, while the struct's defaulted operator== picks it up by itself. The order is
// that of this list and not of the declarations: youtube_access_mode is twelfth here but stands
// much later in the struct.
std::vector<std::pair<QString, QVariant>> SettingsDialogValues::to_items() const {
  return {
      {QStringLiteral("language"), language},
      {QStringLiteral("download_directory"), download_directory},
      {QStringLiteral("max_concurrent_downloads"), max_concurrent_downloads},
      {QStringLiteral("resume_unfinished_on_start"), resume_unfinished_on_start},
      {QStringLiteral("start_with_windows"), start_with_windows},
      {QStringLiteral("video_option"), video_option},
      {QStringLiteral("audio_option"), audio_option},
      {QStringLiteral("subtitles_option"), subtitles_option},
      {QStringLiteral("thumbnail_option"), thumbnail_option},
      {QStringLiteral("use_global_download_settings"), use_global_download_settings},
      {QStringLiteral("youtube_cookies_from_browser"), youtube_cookies_from_browser},
      {QStringLiteral("youtube_access_mode"), youtube_access_mode},
      {QStringLiteral("youtube_safe_profile"), youtube_safe_profile},
      {QStringLiteral("notifications_enabled"), notifications_enabled},
      {QStringLiteral("notification_events"), notification_events},
      {QStringLiteral("on_download_complete"), on_download_complete},
      {QStringLiteral("gpu_acceleration"), gpu_acceleration},
      {QStringLiteral("ui_scale"), ui_scale},
      {QStringLiteral("font_size_step"), font_size_step},
      {QStringLiteral("diagnostic_font_size_step"), diagnostic_font_size_step},
      {QStringLiteral("reduce_animations"), reduce_animations},
      {QStringLiteral("close_to_tray"), close_to_tray},
      {QStringLiteral("check_for_updates_on_launch"), check_for_updates_on_launch},
      {QStringLiteral("application_update_mode"), application_update_mode},
      {QStringLiteral("startup_media_kind"), startup_media_kind},
      {QStringLiteral("live_enabled"), live_enabled},
      {QStringLiteral("live_default_mode"), live_default_mode},
      {QStringLiteral("live_video_container"), live_video_container},
      {QStringLiteral("live_audio_format"), live_audio_format},
      {QStringLiteral("live_quality"), live_quality},
      {QStringLiteral("live_download_directory"), live_download_directory},
      {QStringLiteral("live_temp_directory"), live_temp_directory},
      {QStringLiteral("live_channel_subfolders"), live_channel_subfolders},
      {QStringLiteral("live_run_in_tray"), live_run_in_tray},
      {QStringLiteral("live_prevent_sleep"), live_prevent_sleep},
      {QStringLiteral("live_block_shutdown"), live_block_shutdown},
      {QStringLiteral("live_size_warning_enabled"), live_size_warning_enabled},
      {QStringLiteral("live_max_concurrent_recordings"), live_max_concurrent_recordings},
      {QStringLiteral("live_high_concurrency_enabled"), live_high_concurrency_enabled},
      {QStringLiteral("live_notify_started"), live_notify_started},
      {QStringLiteral("live_notify_completed"), live_notify_completed},
      {QStringLiteral("live_notify_errors"), live_notify_errors},
  };
}

QVariantMap SettingsDialogValues::to_dict() const {
  QVariantMap map;
  // QVariantMap sorts by key, so the order of the list is lost: application_update_mode comes
  // first, not language.
  for (const auto& [key, value] : to_items()) map.insert(key, value);
  return map;
}

QVariantMap settings_map(const Settings& settings) {
  // JSON that does not parse to an object gives an empty map, not an error.
  return QJsonDocument::fromJson(settings_to_json(settings)).object().toVariantMap();
}

}  // namespace velmora
