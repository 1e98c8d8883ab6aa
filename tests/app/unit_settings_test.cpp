/*
 * Checks how a settings record is written as JSON, how stored JSON is repaired or refused on
 * reading, and how the file on disk is protected while this happens. Reading has two outcomes: a
 * value out of range or an unknown choice is corrected on its own, while malformed JSON or a
 * number that cannot be read gives up the whole record for the defaults. In the second case the
 * store also keeps a copy of the file and returns a notice. The store tests cover saving through a
 * temporary file, and the last tests cover one record shared between threads, where changes and
 * saves must not overlap.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/settings.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "support.h"

namespace velmora {
namespace {

// A file that cannot be opened reads as an empty array, the same result as an empty file.
QByteArray read_bytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Replaces the whole content, so a loop that writes one short text after a long one leaves no
// remains of the earlier case.
void write_bytes(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(data);
}

// Sets the live folders from the same layout that loading uses. Loading recomputes them from the
// download folder, so a record with other values there would not come back equal after a save.
Settings with_folder(const QString& folder) {
  Settings s = Settings::defaults();
  s.download_directory = folder;
  s.last_import_directory = folder;
  const DownloadLayout layout = download_layout(folder, false);
  s.live_download_directory = layout.live_directory;
  s.live_temp_directory = layout.live_working_directory;
  return s;
}

TEST(SettingsFile, WritesEveryFieldInOrderWithPythonStyleLayout) {
  Settings s = with_folder(QStringLiteral("/srv/m\u00e9dia"));
  s.skipped_application_version = QStringLiteral("q\"b\\s\x01\n\x7f\U0001F600");
  // Compared byte by byte, so the order of the fields counts too. Each field but the last ends in
  // a comma, a space and a line break, and nothing follows the closing brace. Decimals such as
  // ui_scale keep ".0" while whole numbers have none. A field added to the settings has to be
  // added here at its place.
  const QByteArray expected =
      "{\n"
      "  \"download_directory\": \"/srv/m\\u00e9dia\", \n"
      "  \"last_import_directory\": \"/srv/m\\u00e9dia\", \n"
      "  \"default_media_kind\": \"audio\", \n"
      "  \"default_format\": \"best\", \n"
      "  \"startup_media_kind\": \"audio\", \n"
      "  \"language\": \"system\", \n"
      "  \"resume_unfinished_on_start\": false, \n"
      "  \"start_with_windows\": false, \n"
      "  \"video_option\": \"none\", \n"
      "  \"audio_option\": \"best\", \n"
      "  \"subtitles_option\": \"none\", \n"
      "  \"thumbnail_option\": \"none\", \n"
      "  \"use_global_download_settings\": true, \n"
      "  \"youtube_cookies_from_browser\": \"auto\", \n"
      "  \"youtube_session_browser\": \"\", \n"
      "  \"youtube_access_mode\": \"manual\", \n"
      "  \"youtube_safe_profile\": \"balanced\", \n"
      "  \"notifications_enabled\": false, \n"
      "  \"notification_events\": \"all\", \n"
      "  \"on_download_complete\": \"nothing\", \n"
      "  \"gpu_acceleration\": \"auto\", \n"
      "  \"ui_scale\": 1.0, \n"
      "  \"font_size_step\": 0, \n"
      "  \"diagnostic_font_size_step\": -1, \n"
      "  \"reduce_animations\": false, \n"
      "  \"close_to_tray\": false, \n"
      "  \"check_for_updates_on_launch\": true, \n"
      "  \"application_update_mode\": \"automatic\", \n"
      "  \"application_update_check_interval_hours\": 24, \n"
      "  \"last_application_check_epoch\": 0.0, \n"
      "  \"skipped_application_version\": \"q\\\"b\\\\s\\u0001\\n\\u007f\\ud83d\\ude00\", \n"
      "  \"engine_check_interval_hours\": 24, \n"
      "  \"last_engine_check_epoch\": 0.0, \n"
      "  \"max_concurrent_downloads\": 1, \n"
      "  \"twitch_poll_seconds\": 120, \n"
      "  \"live_enabled\": true, \n"
      "  \"live_default_mode\": \"video\", \n"
      "  \"live_video_container\": \"mkv\", \n"
      "  \"live_audio_format\": \"mp3\", \n"
      "  \"live_quality\": \"max\", \n"
      "  \"live_download_directory\": \"/srv/m\\u00e9dia/Velmora Downloader/downloads/Live\", \n"
      "  \"live_temp_directory\": \"/srv/m\\u00e9dia/Velmora Downloader/temp/Live\", \n"
      "  \"live_channel_subfolders\": false, \n"
      "  \"live_run_in_tray\": false, \n"
      "  \"live_prevent_sleep\": true, \n"
      "  \"live_block_shutdown\": true, \n"
      "  \"live_size_warning_enabled\": true, \n"
      "  \"live_size_warning_bytes\": 2147483648, \n"
      "  \"live_max_concurrent_recordings\": 2, \n"
      "  \"live_high_concurrency_enabled\": false, \n"
      "  \"live_reconnect_seconds\": 300, \n"
      "  \"live_notify_started\": true, \n"
      "  \"live_notify_completed\": true, \n"
      "  \"live_notify_errors\": true\n"
      "}";
  EXPECT_EQ(settings_to_json(s), expected);
}

TEST(SettingsFile, DecimalsAreWrittenAsShortestTextWithAFraction) {
  // Plain notation holds from 0.0001 up to below 1e16; outside that range an exponent with a sign
  // and at least two digits is used. So 0.0001 stays as it is and 0.00001 becomes "1e-05", and
  // 1234567890123456.0 with its 16 digits stays plain while 1e16 becomes "1e+16".
  const std::vector<std::pair<double, QByteArray>> cases = {
      {1.0, "1.0"},        {0.2, "0.2"},
      {-0.5, "-0.5"},      {1700000000.25, "1700000000.25"},
      {1e16, "1e+16"},     {1234567890123456.0, "1234567890123456.0"},
      {1e-05, "1e-05"},    {0.0001, "0.0001"},
      {2.5e-7, "2.5e-07"}, {123456789012345680.0, "1.2345678901234568e+17"},
  };
  for (const auto& [value, text] : cases) {
    Settings s = Settings::defaults();
    // This field is loaded without a range check, so even -0.5 must come back unchanged.
    // last_application_check_epoch would not do, as loading raises negative values there to 0.
    s.last_engine_check_epoch = value;
    const QByteArray json = settings_to_json(s);
    // The comma and line break belong to the searched text; without them "1.0" would also match
    // the start of a longer number.
    EXPECT_TRUE(json.contains("\"last_engine_check_epoch\": " + text + ", \n")) << text.constData();
    // And it reads back to the same number.
    EXPECT_EQ(settings_from_json(json)->last_engine_check_epoch, value) << text.constData();
  }
}

// One stored text and the checks on the record it loads to. The name is shown by SCOPED_TRACE,
// since a failure inside a shared lambda list would otherwise not tell which case ran.
struct LoadCase {
  const char* name;
  QByteArray json;
  std::function<void(const Settings&)> check;
};

// In these cases loading must succeed: each odd value is corrected by itself and the rest of the
// record is kept. Keys absent from the text take their defaults, so a case names only the fields
// it is about.
TEST(SettingsLoad, RepairsAndMigratesStoredValues) {
  const QString home_downloads = default_download_directory();
  const std::vector<LoadCase> cases = {
      {"too many downloads", R"({"max_concurrent_downloads": 7})",
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent_downloads, 3); }},
      {"downloads from text", R"({"max_concurrent_downloads": " 2 "})",
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent_downloads, 2); }},
      {"fraction cut towards zero", R"({"max_concurrent_downloads": 2.9, "font_size_step": -0.7})",
       [](const Settings& s) {
         // Cut towards zero, not rounded: 2.9 gives 2, and -0.7 gives 0. Rounding down would give
         // -1, which is a valid step and would pass unnoticed as a smaller font.
         EXPECT_EQ(s.max_concurrent_downloads, 2);
         EXPECT_EQ(s.font_size_step, 0);
       }},
      {"beyond int but within 64 bits", R"({"max_concurrent_downloads": 1000000000000, "font_size_step": -1e15})",
       [](const Settings& s) {
         // The limit has to be applied while the number still has 64 bits. Narrowed to a 32-bit
         // int first, 1000000000000 would become -727379968 and miss the upper limit of 3.
         EXPECT_EQ(s.max_concurrent_downloads, 3);
         EXPECT_EQ(s.font_size_step, -1);
       }},
      {"tiny zoom", R"({"ui_scale": 0.05})", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.ui_scale, 0.2); }},
      {"zoom from text", R"({"ui_scale": "1.5"})", [](const Settings& s) { EXPECT_DOUBLE_EQ(s.ui_scale, 1.5); }},
      {"recordings above recommended", R"({"live_max_concurrent_recordings": 8})",
       [](const Settings& s) { EXPECT_EQ(s.live_max_concurrent_recordings, 5); }},
      {"recordings with high concurrency",
       R"({"live_max_concurrent_recordings": 8, "live_high_concurrency_enabled": "yes"})",
       [](const Settings& s) { EXPECT_EQ(s.live_max_concurrent_recordings, 8); }},
      {"recordings above maximum", R"({"live_max_concurrent_recordings": 12, "live_high_concurrency_enabled": true})",
       [](const Settings& s) { EXPECT_EQ(s.live_max_concurrent_recordings, 10); }},
      {"ranges at their low ends",
       R"({"live_max_concurrent_recordings": 0, "twitch_poll_seconds": 5, "live_reconnect_seconds": -4,
           "live_size_warning_bytes": 0, "diagnostic_font_size_step": -9, "application_update_check_interval_hours": 0,
           "last_application_check_epoch": -5})",
       [](const Settings& s) {
         // Values below the range are raised to its lowest value and do not fall back to the
         // default: -9 becomes -2, although the default of this step is -1. For
         // live_reconnect_seconds 0 is itself allowed, so only negative input changes.
         EXPECT_EQ(s.live_max_concurrent_recordings, 1);
         EXPECT_EQ(s.twitch_poll_seconds, 60);
         EXPECT_EQ(s.live_reconnect_seconds, 0);
         EXPECT_EQ(s.live_size_warning_bytes, 1);
         EXPECT_EQ(s.diagnostic_font_size_step, -2);
         EXPECT_EQ(s.application_update_check_interval_hours, 1);
         EXPECT_EQ(s.last_application_check_epoch, 0.0);
       }},
      {"ranges at their high ends",
       R"({"twitch_poll_seconds": 5000, "live_reconnect_seconds": 301, "ui_scale": 9,
           "application_update_check_interval_hours": 500, "font_size_step": 3})",
       [](const Settings& s) {
         // The upper limits work the same way, down to a value just one too high: 301 seconds
         // become 300.
         EXPECT_EQ(s.twitch_poll_seconds, 900);
         EXPECT_EQ(s.live_reconnect_seconds, 300);
         EXPECT_DOUBLE_EQ(s.ui_scale, 5.0);
         EXPECT_EQ(s.application_update_check_interval_hours, 168);
         EXPECT_EQ(s.font_size_step, 1);
       }},
      {"language with blanks and case", R"({"language": " DE "})",
       [](const Settings& s) { EXPECT_EQ(s.language, QStringLiteral("de")); }},
      {"unknown language", R"({"language": "klingon"})",
       [](const Settings& s) { EXPECT_EQ(s.language, QStringLiteral("system")); }},
      {"audio kept with start-up kind",
       R"({"startup_media_kind": "Video", "audio_option": "MP3", "default_format": "FLAC"})",
       [](const Settings& s) {
         // With startup_media_kind in the file, the stored audio choices count and are only put
         // into lower case.
         EXPECT_EQ(s.startup_media_kind, QStringLiteral("video"));
         EXPECT_EQ(s.audio_option, QStringLiteral("mp3"));
         EXPECT_EQ(s.default_format, QStringLiteral("flac"));
       }},
      {"older file without start-up kind", R"({"audio_option": "MP3", "default_format": "flac"})",
       [](const Settings& s) {
         // Without that key the file is taken as an older one, and audio_option and default_format
         // go back to "best" even though "mp3" and "flac" are valid. The presence of the key
         // decides, so it must be written on each save.
         EXPECT_EQ(s.startup_media_kind, QStringLiteral("audio"));
         EXPECT_EQ(s.audio_option, QStringLiteral("best"));
         EXPECT_EQ(s.default_format, QStringLiteral("best"));
       }},
      {"older file without pacing profile", R"({"youtube_access_mode": "stable"})",
       [](const Settings& s) { EXPECT_EQ(s.youtube_access_mode, QStringLiteral("manual")); }},
      {"stable access kept with pacing profile",
       R"({"youtube_access_mode": "STABLE", "youtube_safe_profile": "careful"})",
       [](const Settings& s) {
         // The same kind of rule: "stable" survives only if youtube_safe_profile is stored too. In
         // the case above that key is missing, and the mode turns into "manual".
         EXPECT_EQ(s.youtube_access_mode, QStringLiteral("stable"));
         EXPECT_EQ(s.youtube_safe_profile, QStringLiteral("careful"));
       }},
      {"live folders always follow the download folder",
       R"({"download_directory": "/data/media", "live_temp_directory": "/elsewhere", "live_download_directory": "/x"})",
       [](const Settings& s) {
         // Stored live folders are ignored and derived anew from the download folder, so the three
         // cannot drift apart.
         EXPECT_EQ(s.download_directory, QStringLiteral("/data/media"));
         EXPECT_EQ(s.live_temp_directory, QStringLiteral("/data/media/Velmora Downloader/temp/Live"));
         EXPECT_EQ(s.live_download_directory, QStringLiteral("/data/media/Velmora Downloader/downloads/Live"));
       }},
      {"blank import folder", R"({"last_import_directory": "   "})",
       [&](const Settings& s) { EXPECT_EQ(s.last_import_directory, home_downloads); }},
      {"browsers", R"({"youtube_session_browser": "Chrome", "youtube_cookies_from_browser": "safari"})",
       [](const Settings& s) {
         // A known browser is put into lower case. An unknown one falls back to the default of its
         // own field, which is "auto" for the cookies and an empty text for the session.
         EXPECT_EQ(s.youtube_session_browser, QStringLiteral("chrome"));
         EXPECT_EQ(s.youtube_cookies_from_browser, QStringLiteral("auto"));
       }},
      {"unknown session browser", R"({"youtube_session_browser": "safari"})",
       [](const Settings& s) { EXPECT_EQ(s.youtube_session_browser, QString()); }},
      {"texts trimmed and numbers from text",
       R"({"skipped_application_version": " 1.2.3 ", "last_application_check_epoch": "12.5",
           "engine_check_interval_hours": 1000, "last_engine_check_epoch": -3.5})",
       [](const Settings& s) {
         EXPECT_EQ(s.skipped_application_version, QStringLiteral("1.2.3"));
         EXPECT_EQ(s.last_application_check_epoch, 12.5);
         // Unlike the application's own interval, which is held between 1 and 168, this one has no
         // limits. The same goes for the negative engine epoch below.
         EXPECT_EQ(s.engine_check_interval_hours, 1000);  // taken as stored
         EXPECT_EQ(s.last_engine_check_epoch, -3.5);
       }},
      {"remaining choices fall back", R"({"notification_events": "ERRORS", "on_download_complete": "reboot",
           "gpu_acceleration": "amd", "application_update_mode": "Off", "live_quality": "1080P", "video_option": "4k",
           "live_video_container": "avi", "live_audio_format": "FLAC", "live_default_mode": "both",
           "subtitles_option": "ALL", "thumbnail_option": "png"})",
       [](const Settings& s) {
         // Choices are compared without regard to case and stored in lower case, as with "ERRORS"
         // and "1080P". A word outside the list, such as "reboot" or "4k", gives the default of
         // that field alone.
         EXPECT_EQ(s.notification_events, QStringLiteral("errors"));
         EXPECT_EQ(s.on_download_complete, QStringLiteral("nothing"));
         EXPECT_EQ(s.gpu_acceleration, QStringLiteral("auto"));
         EXPECT_EQ(s.application_update_mode, QStringLiteral("off"));
         EXPECT_EQ(s.live_quality, QStringLiteral("1080p"));
         EXPECT_EQ(s.video_option, QStringLiteral("none"));
         EXPECT_EQ(s.live_video_container, QStringLiteral("mkv"));
         EXPECT_EQ(s.live_audio_format, QStringLiteral("flac"));
         EXPECT_EQ(s.live_default_mode, QStringLiteral("video"));
         EXPECT_EQ(s.subtitles_option, QStringLiteral("all"));
         EXPECT_EQ(s.thumbnail_option, QStringLiteral("none"));
       }},
      {"empty download folder", R"({"download_directory": "", "language": "fr"})",
       [&](const Settings& s) {
         // The fallback happens before the live folders are derived, so these match the defaults
         // as well and are not built on an empty path.
         EXPECT_EQ(s.download_directory, home_downloads);
         EXPECT_EQ(s.live_download_directory, Settings::defaults().live_download_directory);
         EXPECT_EQ(s.language, QStringLiteral("fr"));  // only the folder falls back
       }},
      {"blank download folder", R"({"download_directory": "   "})",
       [&](const Settings& s) { EXPECT_EQ(s.download_directory, home_downloads); }},
      {"relative download folder", R"({"download_directory": "Medien/Musik"})",
       [&](const Settings& s) {
         // A relative path would point to different places depending on the folder the program was
         // started from, so it is treated like an empty one.
         EXPECT_EQ(s.download_directory, home_downloads);
         EXPECT_EQ(s.live_temp_directory, Settings::defaults().live_temp_directory);
       }},
      {"dot-relative download folder", R"({"download_directory": "./media"})",
       [&](const Settings& s) { EXPECT_EQ(s.download_directory, home_downloads); }},
      {"unknown keys dropped", R"({"bogus": 1, "language": "fr"})",
       [](const Settings& s) {
         EXPECT_EQ(s.language, QStringLiteral("fr"));
         // A record holds known fields only, so a foreign key is gone from the file after the next
         // save.
         EXPECT_FALSE(settings_to_json(s).contains("bogus"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = settings_from_json(c.json);
    // Stops here if the text was refused, because the check below dereferences the optional.
    ASSERT_TRUE(loaded.has_value());
    c.check(*loaded);
  }
}

// Texts are trimmed and compared without case: "1", "true", "yes", "on" and "ja" mean yes, and
// other texts, including "y" and the empty one, mean no. Numbers mean yes unless they are zero.
// Null means no and does not bring back the default.
TEST(SettingsLoad, FlagRule) {
  const std::vector<std::pair<QByteArray, bool>> cases = {
      {R"(" Ja ")", true}, {R"("ON")", true},     {R"("yes")", true}, {R"("TRUE")", true},  {R"("1")", true},
      {"1", true},         {"2.5", true},         {"true", true},     {R"("nein")", false}, {R"("")", false},
      {R"("0")", false},   {R"("false")", false}, {"0", false},       {"0.0", false},       {"null", false},
      {"false", false},    {R"("y")", false},
  };
  for (const auto& [stored, expected] : cases) {
    // One flag is off by default and the other on. A stored value that was skipped in favour of
    // the default would therefore fail for one of them.
    for (const char* key : {"close_to_tray", "live_notify_errors"}) {
      // The stored text is inserted as it is, so cases for JSON strings carry their own quotes and
      // bare ones are numbers or literals.
      const QByteArray json = "{\"" + QByteArray(key) + "\": " + stored + "}";
      const auto loaded = settings_from_json(json);
      ASSERT_TRUE(loaded.has_value()) << json.constData();
      EXPECT_EQ(QByteArray(key) == "close_to_tray" ? loaded->close_to_tray : loaded->live_notify_errors, expected)
          << json.constData();
    }
  }
}

TEST(SettingsLoad, BrokenFilesGiveDefaultsAndStayOnDisk) {
  // One unreadable number spoils the whole file, unlike a number that is merely out of range. Most
  // texts hold language "de", so a record that was loaded in part would differ from the defaults.
  // Text for a whole number must itself be whole: "0.5" is refused here, while a bare -0.7 is cut
  // to 0. 1e400 exceeds the range of a double. The deeply nested case must end in a refusal and
  // not exhaust the stack.
  const std::vector<std::pair<const char*, QByteArray>> cases = {
      {"not JSON", "language = de"},
      {"truncated", R"({"language": "de", "ui_scale": 1.)"},
      {"empty", ""},
      {"top level array", R"(["language", "de"])"},
      {"top level text", R"("de")"},
      {"word for a number", R"({"language": "de", "max_concurrent_downloads": "viele"})"},
      {"fraction in text for a whole number", R"({"language": "de", "font_size_step": "0.5"})"},
      {"null for a number", R"({"language": "de", "ui_scale": null})"},
      {"list for a number", R"({"language": "de", "twitch_poll_seconds": [1]})"},
      {"object for a decimal", R"({"language": "de", "last_engine_check_epoch": {}})"},
      {"null download folder", R"({"language": "de", "download_directory": null})"},
      {"whole number beyond 64 bits", R"({"language": "de", "live_size_warning_bytes": 99999999999999999999999})"},
      {"decimal overflow", R"({"language": "de", "ui_scale": 1e400})"},
      {"not a number in text", R"({"language": "de", "ui_scale": "nan"})"},
      {"infinity in text", R"({"language": "de", "last_application_check_epoch": "inf"})"},
      {"invalid UTF-8", "{\"language\": \"de\", \"download_directory\": \"/m\xff\xfe\"}"},
      {"NaN literal", R"({"language": "de", "ui_scale": NaN})"},
      {"nested 100000 levels deep",
       "{\"language\": \"de\", \"bogus\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"},
  };
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("settings.json"));
  // One store serves all cases, so each broken file has to replace the copy left by the one before
  // it.
  const SettingsStore store(path);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_bytes(path, text);
    const SettingsLoadResult result = store.load_checked();
    EXPECT_EQ(result.settings, Settings::defaults());
    EXPECT_EQ(read_bytes(path), text);  // loading never repairs the file itself
    // A copy survives the next save, and the log learns where it is.
    EXPECT_EQ(read_bytes(store.broken_copy_path()), text);
    // Must hold before the notice is dereferenced. The German wording is part of the check, so a
    // changed text in the program needs a change here.
    ASSERT_TRUE(result.notice.has_value());
    EXPECT_TRUE(result.notice->contains(QStringLiteral("settings.json.broken aufbewahrt")))
        << result.notice->toStdString();
  }
}

TEST(SettingsStore, BrokenFileIsKeptOnceAndOutlivesTheNextSave) {
  test::TempDir dir;
  const SettingsStore store(dir.file(QStringLiteral("settings.json")));
  const QString copy = dir.file(QStringLiteral("settings.json.broken"));
  EXPECT_EQ(store.broken_copy_path(), copy);

  // Missing and sound files give no notice and no copy.
  EXPECT_EQ(store.load_checked().notice, std::nullopt);
  write_bytes(store.path(), R"({"language": "de"})");
  EXPECT_EQ(store.load_checked().notice, std::nullopt);
  // Both loads so far, of a missing and of a sound file, must have left the folder without a copy.
  EXPECT_FALSE(QFile::exists(copy));

  write_bytes(store.path(), "{\"language\": \"de\", first");
  EXPECT_TRUE(store.load_checked().notice.has_value());
  write_bytes(store.path(), "{\"language\": \"fr\", second");
  // Plain load() keeps a copy too, not only load_checked(); the next line finds the second text in
  // it.
  EXPECT_EQ(store.load(), Settings::defaults());
  EXPECT_EQ(read_bytes(copy), QByteArray("{\"language\": \"fr\", second"));  // replaced, not piled up
  // Exactly settings.json and its copy: no numbered copies and no temporary file remain.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);

  // Saving puts a sound file in place, so the notice ends, but the copy stays for the user to
  // recover values from.
  store.save(Settings::defaults());
  EXPECT_EQ(store.load_checked().notice, std::nullopt);
  EXPECT_EQ(read_bytes(copy), QByteArray("{\"language\": \"fr\", second"));
}

TEST(SettingsStore, UnreadableFileIsReportedEvenWhenNoCopyCanBeKept) {
  // A folder where the file belongs: it exists, but nothing can be read from it.
  test::TempDir dir;
  const SettingsStore store(dir.file(QStringLiteral("settings.json")));
  ASSERT_TRUE(QDir().mkpath(store.path()));
  const SettingsLoadResult result = store.load_checked();
  EXPECT_EQ(result.settings, Settings::defaults());
  ASSERT_TRUE(result.notice.has_value());
  // The notice has to say that keeping the copy failed, since otherwise it would point to a file
  // that does not exist.
  EXPECT_TRUE(result.notice->contains(QStringLiteral("konnte nicht als settings.json.broken aufbewahrt werden")))
      << result.notice->toStdString();
  EXPECT_FALSE(QFile::exists(store.broken_copy_path()));
}

// Loading has no effect on disk when there is nothing to load: neither the file nor its missing
// parent folder is created. Only saving does that.
TEST(SettingsStore, MissingFileGivesDefaultsWithoutCreatingIt) {
  test::TempDir dir;
  const SettingsStore store(dir.file(QStringLiteral("sub/settings.json")));
  EXPECT_EQ(store.load(), Settings::defaults());
  EXPECT_FALSE(QFile::exists(store.path()));
  EXPECT_FALSE(QDir(dir.file(QStringLiteral("sub"))).exists());
}

TEST(SettingsStore, SaveCreatesFolderAndRoundTrips) {
  test::TempDir dir;
  const SettingsStore store(dir.file(QStringLiteral("a/b/settings.json")));
  // The values below differ from the defaults and are already in the form loading would give them,
  // so equality after the round trip means that nothing was lost or repaired.
  Settings s = with_folder(dir.file(QStringLiteral("Medien \u00fc")));
  s.startup_media_kind = QStringLiteral("video");
  s.audio_option = QStringLiteral("none");
  s.youtube_safe_profile = QStringLiteral("overnight");
  s.youtube_access_mode = QStringLiteral("stable");
  s.ui_scale = 1.3;
  s.last_application_check_epoch = 1765790000.123;
  // Needed for the 9 on the next line; without high concurrency loading would cut it to 5.
  s.live_high_concurrency_enabled = true;
  s.live_max_concurrent_recordings = 9;
  s.skipped_application_version = QStringLiteral("2.0 \u65e5\u672c");
  store.save(s);
  EXPECT_EQ(store.load(), s);
  // The temporary file used for writing must be gone once the save is done.
  EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("a/b/settings.tmp"))));
  // Nothing but ASCII reaches the file.
  const QByteArray bytes = read_bytes(store.path());
  // The cast matters where char is signed: a byte such as 0xc3 would be negative there and pass
  // the comparison.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_FALSE(read_bytes(store.path()).endsWith('\n'));
}

TEST(SettingsStore, FailedSaveLeavesThePreviousFile) {
  test::TempDir dir;
  const SettingsStore store(dir.file(QStringLiteral("settings.json")));
  store.save(Settings::defaults());
  const QByteArray before = read_bytes(store.path());
  // The temporary name is taken by a folder, so the write cannot happen.
  ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("settings.tmp/x"))));
  // The folder settings.tmp holds another folder, so it is not empty and cannot simply be removed
  // or replaced by a file.
  Settings changed = Settings::defaults();
  changed.language = QStringLiteral("ru");
  // The failure is reported by an exception, and the bytes on disk must equal those read before,
  // because the new text never reached settings.json.
  EXPECT_THROW(store.save(changed), FileError);
  EXPECT_EQ(read_bytes(store.path()), before);

  // A parent that is a file cannot become a folder.
  test::write_text(dir.file(QStringLiteral("plain")), QStringLiteral("x"));
  EXPECT_THROW(SettingsStore(dir.file(QStringLiteral("plain/settings.json"))).save(changed), FileError);
}

TEST(SharedSettings, SavesNeverCarryAHalfChangedRecord) {
  test::TempDir dir;
  // The threads below share this one object, and its update() and save() have to keep each other
  // out.
  SharedSettings shared(SettingsStore(dir.file(QStringLiteral("settings.json"))));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  // One thread keeps two fields in step; the others save and check the file.
  std::thread writer([&] {
    // The number goes up to 200, which works only because engine_check_interval_hours is loaded
    // without limits. A field held at 168 would look torn from 169 on.
    for (int i = 1; i <= 200; ++i) {
      shared.update([i](Settings& s) {
        s.skipped_application_version = QString::number(i);
        // Widens the gap between the two assignments, so that a save which did not wait for
        // update() to finish would very likely write the new version next to the old interval.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        s.engine_check_interval_hours = i;
      });
    }
    done = true;
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 3; ++t) {
    savers.emplace_back([&] {
      while (!done) {
        shared.save();
        const Settings on_disk = shared.store().load();
        // The two fields must show the same number. The one allowed exception is the default
        // record, with an empty version and 24 hours, which a saver may write before the first
        // update.
        if (on_disk.skipped_application_version != QString::number(on_disk.engine_check_interval_hours) &&
            !(on_disk.skipped_application_version.isEmpty() && on_disk.engine_check_interval_hours == 24))
          ++torn;
      }
    });
  }
  // The writer is joined first, since the savers run until it sets done.
  writer.join();
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(torn.load(), 0);

  shared.update_and_save([](Settings& s) { s.language = QStringLiteral("es"); });
  // Compares the file with the record in memory, so the change must have reached both.
  EXPECT_EQ(shared.store().load(), shared.snapshot());
  // The value of the last update, still there after the language was changed: update_and_save()
  // alters the current record and does not start from an older one.
  EXPECT_EQ(shared.snapshot().engine_check_interval_hours, 200);
}

TEST(SharedSettings, SaveAndReloadAppliesTheLoadRepairs) {
  test::TempDir dir;
  SharedSettings shared(SettingsStore(dir.file(QStringLiteral("settings.json"))));
  Settings edited = shared.snapshot();
  edited.download_directory = QStringLiteral("/data/new");
  edited.live_temp_directory = QStringLiteral("/stale");
  edited.max_concurrent_downloads = 9;
  // The edited record is written and read back, so it passes through the same repairs as a file at
  // start-up: 9 downloads become 3, and the stale live folder is derived again from /data/new.
  const Settings live = shared.save_and_reload(edited);
  EXPECT_EQ(live.max_concurrent_downloads, 3);
  EXPECT_EQ(live.live_temp_directory, QStringLiteral("/data/new/Velmora Downloader/temp/Live"));
  // The shared record must take over the repaired values, not the edited ones, or the program
  // would go on with settings that differ from its next start.
  EXPECT_EQ(shared.snapshot(), live);
}

}  // namespace
}  // namespace velmora
