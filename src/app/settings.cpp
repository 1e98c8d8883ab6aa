/*
 * Turns the user settings into JSON and back, and guards the copy in memory. visit_fields lists
 * the fields once: Writer follows it to produce text, and repaired() follows it to fill a Settings
 * that starts from the defaults, after which range and choice rules correct stored values. A value
 * that cannot be converted rejects the whole text; SettingsStore then tries to keep the old
 * content beside the file and answers with defaults. SharedSettings holds one mutex around its
 * copy and its store calls, so a change and its save are one step for other threads.
 */
#include "app/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/atomic_file.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// A value that cannot be converted; the whole load then falls back to defaults.
struct ConversionFailed : std::runtime_error {
  ConversionFailed() : std::runtime_error("settings value cannot be converted") {}
};

// ---------------------------------------------------------------------------
// Writing

// Python-style shortest round-trip text of a decimal: always with a fraction
// or an exponent, fixed notation for exponents from -4 to 15.
std::string decimal_text(double value) {
  if (!std::isfinite(value)) value = 0.0;  // JSON has no infinities; keep the file readable
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double, so
  // 1234.5 arrives as 1.2345e+03. Splitting that into sign, digits and exponent lets the code
  // below place the point itself.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Digits 12 with exponent -4 get three zeros in front and give 0.00012; digits 5 with exponent 2
  // are padded to 500.0; digits 12345 with exponent 3 are split into 1234.5. Zero arrives as digit
  // 0 with exponent 0 and becomes 0.0.
  if (exponent >= -4 && exponent < 16) {
    std::string text;
    if (exponent < 0) {
      text = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      text = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      text =
          digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + text;
  }
  // Outside the fixed range 1e16 becomes 1e+16 and 1.5e-7 becomes 1.5e-07: the exponent has at
  // least two digits, and the point appears only when a second digit follows.
  std::string text = digits.substr(0, 1);
  if (digits.size() > 1) text += "." + digits.substr(1);
  char exponent_text[16];
  std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + text + exponent_text;
}

// A JSON string with every character outside printable ASCII escaped.
std::string string_text(const QString& value) {
  static const char* hex = "0123456789abcdef";
  const QString clean = without_lone_surrogates(value);
  std::string out = "\"";
  for (QChar ch : clean) {
    const char16_t c = ch.unicode();
    switch (c) {
      case u'"':
        out += "\\\"";
        break;
      case u'\\':
        out += "\\\\";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\b':
        out += "\\b";
        break;
      case u'\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Collects one finished line per field in call order and joins them only in finish(), since only
// then is it known which line is last and goes without a comma. The static type of the value picks
// the field() overload and with it the JSON form.
class Writer {
 public:
  void field(const char* name, const QString& value) { add(name, string_text(value)); }
  void field(const char* name, bool value) { add(name, value ? "true" : "false"); }
  void field(const char* name, qint64 value) { add(name, std::to_string(value)); }
  void field(const char* name, int value) { add(name, std::to_string(value)); }
  void field(const char* name, double value) { add(name, decimal_text(value)); }

  QByteArray finish() const {
    // Matches the layout of an indented dump with ", " and ": " separators:
    // every line but the last ends in ", ".
    std::string text = "{\n";
    for (size_t i = 0; i < lines_.size(); ++i) {
      text += "  " + lines_[i];
      text += i + 1 < lines_.size() ? ", \n" : "\n";
    }
    text += "}";
    return QByteArray::fromStdString(text);
  }

 private:
  // The name goes in unescaped and the value must already be valid JSON, so keys have to be free
  // of quotes and backslashes, as those in visit_fields are.
  void add(const char* name, const std::string& value) {
    std::string line;
    line.reserve(value.size() + 64);
    line.append(1, '"').append(name).append("\": ").append(value);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// Reading

QString from_utf8(const std::string& text) {
  return QString::fromStdString(text);
}

// The text form of any value, as choice rules compare it.
QString text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return from_utf8(value.get<std::string>());
    case Json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return from_utf8(value.dump());
    case Json::value_t::number_float:
      return from_utf8(decimal_text(value.get<double>()));
    case Json::value_t::null:
      // Empty text makes a choice rule use its fallback, so a null there acts like an unknown
      // value.
      return QString();
    default:
      // Arrays and objects become their JSON text, e.g. [1], which matches none of the allowed
      // choices.
      return from_utf8(value.dump());
  }
}

// Decides a flag from any JSON type without throwing ConversionFailed, so an odd flag does not
// reject the file. Text is true only for the listed words after trimming and case folding: " On "
// is true and "2" is false, whereas the number 2 is true. An array or object is true when it holds
// something.
bool truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      static const QStringList yes = {QStringLiteral("ja"), QStringLiteral("true"), QStringLiteral("yes"),
                                      QStringLiteral("1"), QStringLiteral("on")};
      return yes.contains(case_fold(from_utf8(value.get<std::string>()).trimmed()));
    }
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<qint64>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<quint64>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::null:
      return false;
    default:
      return !value.empty();
  }
}

// Flags count as 1 or 0, and a fraction is cut toward zero: 12.9 becomes 12 and -12.9 becomes -12.
// Numbers outside qint64, null, arrays and objects throw ConversionFailed rather than being pinned
// to a limit.
qint64 whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<qint64>();
    case Json::value_t::number_unsigned: {
      const quint64 number = value.get<quint64>();
      if (number > static_cast<quint64>(std::numeric_limits<qint64>::max())) throw ConversionFailed();
      return static_cast<qint64>(number);
    }
    case Json::value_t::number_float: {
      // Truncated first so that the range test sees the very value that is cast; casting a double
      // outside qint64 would be undefined behaviour. The lower bound -2^63 does fit, hence the
      // plain less-than there.
      const double number = std::trunc(value.get<double>());
      // 2^63 itself does not fit; anything beyond is a file we do not trust.
      if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
        throw ConversionFailed();
      return static_cast<qint64>(number);
    }
    case Json::value_t::string: {
      const std::string text = from_utf8(value.get<std::string>()).trimmed().toStdString();
      const char* begin = text.data();
      const char* end = begin + text.size();
      // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
      if (begin != end && *begin == '+') ++begin;
      qint64 number = 0;
      const auto result = std::from_chars(begin, end, number);
      // The parse must reach the end of the text, so "12.5" and "12 h" fail although they start
      // with digits. Empty text and a lone plus fail too, and a number beyond qint64 comes back
      // with an error code.
      if (result.ec != std::errc() || result.ptr != end || begin == end) throw ConversionFailed();
      return number;
    }
    default:
      throw ConversionFailed();
  }
}

// Text is read with a decimal point whatever the user's locale, so "1.5" converts and "1,5"
// throws.
double decimal(const Json& value) {
  double number = 0.0;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      number = value.get<double>();
      break;
    case Json::value_t::string: {
      bool ok = false;
      number = from_utf8(value.get<std::string>()).trimmed().toDouble(&ok);
      if (!ok) throw ConversionFailed();
      break;
    }
    default:
      throw ConversionFailed();
  }
  if (!std::isfinite(number)) throw ConversionFailed();
  return number;
}

// Stricter than text_form: null, arrays and objects throw and so reject the whole file. Numbers
// and flags still pass as their text.
QString plain_text(const Json& value) {
  if (value.is_null() || value.is_array() || value.is_object()) throw ConversionFailed();
  return text_form(value);
}

// Returns the normalised spelling, not the stored one, so " MP3 " yields "mp3". The allowed texts
// have to be lower case, otherwise they could not match.
QString choice(const QString& stored, const QStringList& allowed, const QString& fallback) {
  const QString normalised = stored.trimmed().toLower();
  return allowed.contains(normalised) ? normalised : fallback;
}

// Both ends belong to the range, and low must not exceed high: clamp(9, 1, 3) gives 3.
template <typename T>
T clamp(T value, T low, T high) {
  return value < low ? low : (value > high ? high : value);
}

const QStringList AUDIO_FORMAT_CHOICES = {QStringLiteral("best"), QStringLiteral("mp3"),    QStringLiteral("ogg"),
                                          QStringLiteral("opus"), QStringLiteral("vorbis"), QStringLiteral("flac"),
                                          QStringLiteral("m4a"),  QStringLiteral("wav"),    QStringLiteral("aac"),
                                          QStringLiteral("alac")};

const QStringList BROWSER_CHOICES = {QStringLiteral("chrome"), QStringLiteral("edge"),     QStringLiteral("firefox"),
                                     QStringLiteral("brave"),  QStringLiteral("opera_gx"), QStringLiteral("vivaldi")};

// Visits every field in file order with its key; the same list drives writing
// and reading so the two can never disagree.
template <typename Visitor>
void visit_fields(Settings& s, Visitor&& v) {
  // The order here is the order of lines in the saved file. Renaming a key makes values stored
  // under the old one go unread, so the default takes their place. The type of the field selects
  // both the Writer overload and the conversion in repaired().
  v("download_directory", s.download_directory);
  v("last_import_directory", s.last_import_directory);
  v("default_media_kind", s.default_media_kind);
  v("default_format", s.default_format);
  v("startup_media_kind", s.startup_media_kind);
  v("language", s.language);
  v("resume_unfinished_on_start", s.resume_unfinished_on_start);
  v("start_with_windows", s.start_with_windows);
  v("video_option", s.video_option);
  v("audio_option", s.audio_option);
  v("subtitles_option", s.subtitles_option);
  v("thumbnail_option", s.thumbnail_option);
  v("use_global_download_settings", s.use_global_download_settings);
  v("youtube_cookies_from_browser", s.youtube_cookies_from_browser);
  v("youtube_session_browser", s.youtube_session_browser);
  v("youtube_access_mode", s.youtube_access_mode);
  v("youtube_safe_profile", s.youtube_safe_profile);
  v("notifications_enabled", s.notifications_enabled);
  v("notification_events", s.notification_events);
  v("on_download_complete", s.on_download_complete);
  v("gpu_acceleration", s.gpu_acceleration);
  v("ui_scale", s.ui_scale);
  v("font_size_step", s.font_size_step);
  v("diagnostic_font_size_step", s.diagnostic_font_size_step);
  v("reduce_animations", s.reduce_animations);
  v("close_to_tray", s.close_to_tray);
  v("check_for_updates_on_launch", s.check_for_updates_on_launch);
  v("application_update_mode", s.application_update_mode);
  v("application_update_check_interval_hours", s.application_update_check_interval_hours);
  v("last_application_check_epoch", s.last_application_check_epoch);
  v("skipped_application_version", s.skipped_application_version);
  v("engine_check_interval_hours", s.engine_check_interval_hours);
  v("last_engine_check_epoch", s.last_engine_check_epoch);
  v("max_concurrent_downloads", s.max_concurrent_downloads);
  v("twitch_poll_seconds", s.twitch_poll_seconds);
  v("live_enabled", s.live_enabled);
  v("live_default_mode", s.live_default_mode);
  v("live_video_container", s.live_video_container);
  v("live_audio_format", s.live_audio_format);
  v("live_quality", s.live_quality);
  v("live_download_directory", s.live_download_directory);
  v("live_temp_directory", s.live_temp_directory);
  v("live_channel_subfolders", s.live_channel_subfolders);
  v("live_run_in_tray", s.live_run_in_tray);
  v("live_prevent_sleep", s.live_prevent_sleep);
  v("live_block_shutdown", s.live_block_shutdown);
  v("live_size_warning_enabled", s.live_size_warning_enabled);
  v("live_size_warning_bytes", s.live_size_warning_bytes);
  v("live_max_concurrent_recordings", s.live_max_concurrent_recordings);
  v("live_high_concurrency_enabled", s.live_high_concurrency_enabled);
  v("live_reconnect_seconds", s.live_reconnect_seconds);
  v("live_notify_started", s.live_notify_started);
  v("live_notify_completed", s.live_notify_completed);
  v("live_notify_errors", s.live_notify_errors);
}

// Both folders follow from download_directory, which must have its final value before this runs.
// Whatever the two fields held is overwritten.
void derive_live_directories(Settings& s) {
  const DownloadLayout layout = download_layout(s.download_directory, false);
  s.live_download_directory = QDir::toNativeSeparators(layout.live_directory);
  s.live_temp_directory = QDir::toNativeSeparators(layout.live_working_directory);
}

// Builds complete settings from any JSON object, where a missing key keeps its default. Conversion
// comes first, then the range and choice rules, and last the derived folders. ConversionFailed and
// JSON exceptions pass through to settings_from_json, which catches them.
Settings repaired(const Json& object) {
  Settings s = Settings::defaults();
  // Asked of the object itself, because once the fields are filled a missing key looks the same as
  // a stored default.
  const bool had_startup_media_kind = object.contains("startup_media_kind");
  const bool had_youtube_safe_profile = object.contains("youtube_safe_profile");

  // Raw stored values by field; flags are evaluated by the flag rule, numbers
  // converted by their kind, texts kept as their text form for the choice rules.
  visit_fields(s, [&](const char* key, auto& field) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, bool>) {
      field = truth(*found);
    } else if constexpr (std::is_same_v<Field, qint64>) {
      field = whole_number(*found);
    } else if constexpr (std::is_same_v<Field, int>) {
      // Small counts and steps: anything beyond int is pinned to its end, which
      // the range rules below then bring back into their range.
      field = static_cast<int>(
          clamp<qint64>(whole_number(*found), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    } else if constexpr (std::is_same_v<Field, double>) {
      field = decimal(*found);
    } else {
      field = text_form(*found);
    }
  });
  // Only these texts are taken as stored; a null or a structure there is not a folder.
  if (const auto found = object.find("download_directory"); found != object.end())
    s.download_directory = plain_text(*found);
  // A relative folder would move with the working directory of whoever starts
  // the program; an empty one is no folder at all.
  if (s.download_directory.trimmed().isEmpty() || QDir::isRelativePath(s.download_directory))
    s.download_directory = default_download_directory();

  // Out-of-range numbers are moved to the nearer end instead of back to the default: a stored 9
  // becomes 3 and a 0 becomes 1.
  s.max_concurrent_downloads = clamp<int>(s.max_concurrent_downloads, 1, 3);
  s.twitch_poll_seconds = clamp<int>(s.twitch_poll_seconds, 60, 900);
  s.live_size_warning_bytes = std::max<qint64>(1, s.live_size_warning_bytes);
  // The upper limit depends on live_high_concurrency_enabled, which the visit above has already
  // read. With the flag off, a larger stored count is lowered to the recommended maximum.
  s.live_max_concurrent_recordings = clamp<int>(
      s.live_max_concurrent_recordings, 1,
      s.live_high_concurrency_enabled ? MAX_LIVE_CONCURRENT_RECORDINGS : RECOMMENDED_MAX_LIVE_CONCURRENT_RECORDINGS);
  s.live_reconnect_seconds = clamp<int>(s.live_reconnect_seconds, 0, 300);
  s.ui_scale = clamp(s.ui_scale, 0.2, 5.0);
  s.font_size_step = clamp<int>(s.font_size_step, -1, 1);
  s.diagnostic_font_size_step = clamp<int>(s.diagnostic_font_size_step, -2, 0);
  s.last_import_directory = s.last_import_directory.trimmed();
  // Only blank text goes back to the Downloads folder; unlike download_directory, a relative path
  // is kept.
  if (s.last_import_directory.isEmpty()) s.last_import_directory = default_download_directory();
  s.language = choice(s.language,
                      {QStringLiteral("system"), QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("fr"),
                       QStringLiteral("es"), QStringLiteral("ja"), QStringLiteral("ru")},
                      QStringLiteral("system"));
  s.video_option = choice(s.video_option,
                          {QStringLiteral("none"), QStringLiteral("1080p"), QStringLiteral("720p"),
                           QStringLiteral("480p"), QStringLiteral("360p"), QStringLiteral("240p")},
                          QStringLiteral("none"));
  s.audio_option =
      choice(s.audio_option, AUDIO_FORMAT_CHOICES + QStringList{QStringLiteral("none")}, QStringLiteral("best"));
  s.default_format = choice(s.default_format, AUDIO_FORMAT_CHOICES, QStringLiteral("best"));
  s.startup_media_kind =
      choice(s.startup_media_kind, {QStringLiteral("audio"), QStringLiteral("video")}, QStringLiteral("audio"));

  // Files from before the start-up media kind existed preselected audio "best".
  if (!had_startup_media_kind) {
    // Has to follow the choice rules because it overrides their results: a file with audio_option
    // "mp3" but no startup_media_kind loads with "best".
    s.startup_media_kind = QStringLiteral("audio");
    s.audio_option = QStringLiteral("best");
    s.default_format = QStringLiteral("best");
  }

  s.subtitles_option =
      choice(s.subtitles_option, {QStringLiteral("none"), QStringLiteral("all")}, QStringLiteral("none"));
  s.thumbnail_option =
      choice(s.thumbnail_option, {QStringLiteral("none"), QStringLiteral("jpg")}, QStringLiteral("none"));
  s.youtube_cookies_from_browser =
      choice(s.youtube_cookies_from_browser,
             QStringList{QStringLiteral("auto"), QStringLiteral("none")} + BROWSER_CHOICES, QStringLiteral("auto"));
  // Empty text is an allowed value here as well as the fallback, so an unknown browser name ends
  // up as no browser.
  s.youtube_session_browser = choice(s.youtube_session_browser, QStringList{QString()} + BROWSER_CHOICES, QString());
  s.youtube_access_mode =
      choice(s.youtube_access_mode, {QStringLiteral("manual"), QStringLiteral("stable")}, QStringLiteral("manual"));
  s.youtube_safe_profile = choice(s.youtube_safe_profile,
                                  {QStringLiteral("balanced"), QStringLiteral("careful"), QStringLiteral("overnight")},
                                  QStringLiteral("balanced"));

  // Files from before the pacing profiles existed go back to manual access handling.
  if (!had_youtube_safe_profile) s.youtube_access_mode = QStringLiteral("manual");

  s.notification_events =
      choice(s.notification_events,
             {QStringLiteral("all"), QStringLiteral("completed"), QStringLiteral("errors"), QStringLiteral("live")},
             QStringLiteral("all"));
  s.on_download_complete =
      choice(s.on_download_complete, {QStringLiteral("nothing"), QStringLiteral("close"), QStringLiteral("shutdown")},
             QStringLiteral("nothing"));
  s.gpu_acceleration =
      choice(s.gpu_acceleration, {QStringLiteral("auto"), QStringLiteral("cpu"), QStringLiteral("nvidia")},
             QStringLiteral("auto"));
  s.application_update_mode =
      choice(s.application_update_mode, {QStringLiteral("automatic"), QStringLiteral("notify"), QStringLiteral("off")},
             QStringLiteral("automatic"));
  s.application_update_check_interval_hours = clamp<int>(s.application_update_check_interval_hours, 1, 168);
  // A negative stored time is lifted to 0.
  s.last_application_check_epoch = std::max(0.0, s.last_application_check_epoch);
  s.skipped_application_version = s.skipped_application_version.trimmed();
  s.live_default_mode =
      choice(s.live_default_mode, {QStringLiteral("video"), QStringLiteral("audio")}, QStringLiteral("video"));
  s.live_video_container =
      choice(s.live_video_container, {QStringLiteral("mkv"), QStringLiteral("mp4"), QStringLiteral("ts")},
             QStringLiteral("mkv"));
  s.live_audio_format =
      choice(s.live_audio_format, {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("flac")},
             QStringLiteral("mp3"));
  s.live_quality = choice(s.live_quality,
                          {QStringLiteral("max"), QStringLiteral("4320p"), QStringLiteral("2160p"),
                           QStringLiteral("1440p"), QStringLiteral("1080p"), QStringLiteral("720p"),
                           QStringLiteral("480p"), QStringLiteral("360p"), QStringLiteral("240p")},
                          QStringLiteral("max"));
  // Comes last because it needs the repaired download_directory. The live folders are written to
  // the file like other fields, but the stored paths are replaced here on every load.
  derive_live_directories(s);
  return s;
}

// Saves of the one settings file share the temporary name settings.tmp.
std::mutex& save_mutex() {
  // One mutex for all SettingsStore objects in the process, whatever their path. SharedSettings
  // reaches it while holding its own mutex, so code that holds this one must not call into a
  // SharedSettings, or the two could deadlock.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

QString default_download_directory() {
  return QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")));
}

// Also the starting point of repaired(), so these values stand in for keys missing from a file.
// Fields not set here keep the initial values from the Settings declaration.
Settings Settings::defaults() {
  Settings s;
  s.download_directory = default_download_directory();
  s.last_import_directory = s.download_directory;
  derive_live_directories(s);
  return s;
}

QByteArray settings_to_json(const Settings& settings) {
  Writer writer;
  // visit_fields takes a non-const reference because reading fills fields through it, so writing
  // works on a copy. Values go out as they stand; range and choice rules apply only on loading.
  Settings copy = settings;
  visit_fields(copy, [&](const char* key, auto& field) { writer.field(key, field); });
  return writer.finish();
}

// Gives no result when the text is unusable as a whole: a JSON exception, a top level that is not
// an object, or a single value that cannot be converted. An empty object is accepted and yields
// the defaults.
std::optional<Settings> settings_from_json(const QByteArray& text) {
  try {
    const Json document = parse_json(text);
    if (!document.is_object()) return std::nullopt;
    return repaired(document);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const ConversionFailed&) {
    return std::nullopt;
  }
}

SettingsStore::SettingsStore(QString path) : path_(std::move(path)) {}

// Does the same work as load_checked(), including the attempt to write the .broken copy; only the
// notice is dropped.
Settings SettingsStore::load() const {
  return load_checked().settings;
}

QString SettingsStore::broken_copy_path() const {
  return path_ + QStringLiteral(".broken");
}

// A missing file gives defaults without a notice, while an unreadable or rejected one gives
// defaults with a notice. The settings file itself is left as it is; an earlier .broken copy is
// replaced.
SettingsLoadResult SettingsStore::load_checked() const {
  if (!QFile::exists(path_)) return {Settings::defaults(), std::nullopt};
  QFile file(path_);
  std::optional<QByteArray> text;
  if (file.open(QIODevice::ReadOnly)) {
    QByteArray bytes = file.readAll();
    // readAll() returns whatever it got even when reading fails, so error() decides whether the
    // bytes count. After a failure text stays unset and the file is treated as unreadable.
    if (file.error() == QFileDevice::NoError) text = std::move(bytes);
  }
  if (text) {
    if (std::optional<Settings> settings = settings_from_json(*text)) return {std::move(*settings), std::nullopt};
  }

  // The next save replaces the broken file; keep what it held so the user's
  // choices are not silently lost.
  const QString copy = broken_copy_path();
  const QString copy_name = QFileInfo(copy).fileName();
  const QString lead = QStringLiteral("Einstellungsdatei %1 war nicht lesbar; es gelten die Standardwerte.")
                           .arg(QDir::toNativeSeparators(path_));
  QString notice;
  try {
    // Without the bytes there is nothing to copy. Throwing here joins the path of a failed write,
    // so the notice carries the read error as its reason.
    if (!text) throw FileError(file.errorString());
    replace_file_atomically(copy, copy + QStringLiteral(".tmp"), *text);
    // Both texts go in through one arg() call, which does not search inserted text for
    // placeholders, so a path that contains %2 stays intact.
    notice = QStringLiteral("%1 Die alte Datei wurde als %2 aufbewahrt.").arg(lead, copy_name);
  } catch (const FileError& error) {
    notice = QStringLiteral("%1 Die alte Datei konnte nicht als %2 aufbewahrt werden: %3")
                 .arg(lead, copy_name, error.message());
  }
  return {Settings::defaults(), notice};
}

// Creates missing parent folders first. FileError reaches the caller when that fails, and nothing
// has been written by then.
void SettingsStore::save(const Settings& settings) const {
  const QByteArray text = settings_to_json(settings);
  const QFileInfo info(path_);
  if (!QDir().mkpath(info.absolutePath()))
    throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(info.absolutePath()));
  // completeBaseName() drops only the last suffix, so settings.json gives settings.tmp in the same
  // folder.
  const QString temporary = info.dir().filePath(info.completeBaseName() + QStringLiteral(".tmp"));
  // Only the replacement needs the lock, since two saves at once would write to the same temporary
  // file; the text was built beforehand from the caller's object.
  std::lock_guard guard(save_mutex());
  replace_file_atomically(path_, temporary, text);
}

// The parameter has been moved from by the time settings_ is initialised, so the load goes through
// the member. This relies on store_ being declared before settings_ in the class.
SharedSettings::SharedSettings(SettingsStore store) : store_(std::move(store)), settings_(store_.load()) {}

// Starts from the given settings without reading the file.
SharedSettings::SharedSettings(SettingsStore store, Settings initial)
    : store_(std::move(store)), settings_(std::move(initial)) {}

// Returns a copy made under the lock, so the caller can read it while other threads change the
// original.
Settings SharedSettings::snapshot() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

// Changes memory only: nothing is saved, and a value outside its range stays so until the settings
// are saved and loaded again. Other callers wait while the change function runs.
void SharedSettings::update(const std::function<void(Settings&)>& change) {
  std::lock_guard guard(mutex_);
  change(settings_);
}

// The lock is held during the disk write, so snapshot() waits until it is done. A FileError passes
// on to the caller.
void SharedSettings::save() {
  std::lock_guard guard(mutex_);
  store_.save(settings_);
}

// One lock spans both steps, so no other thread's change slips in between. If the save throws,
// settings_ still keeps the change.
void SharedSettings::update_and_save(const std::function<void(Settings&)>& change) {
  std::lock_guard guard(mutex_);
  change(settings_);
  store_.save(settings_);
}

// Saves before touching settings_, so a failed save leaves memory as it was. Reading back applies
// the repair rules: a max_concurrent_downloads of 9 is written as 9 but returned as 3, and the
// live folders follow a changed download_directory.
Settings SharedSettings::save_and_reload(const Settings& settings) {
  std::lock_guard guard(mutex_);
  store_.save(settings);
  settings_ = store_.load();
  return settings_;
}

// Changes not yet saved are lost. If the file is missing or rejected, the defaults replace what
// was in memory.
Settings SharedSettings::reload() {
  std::lock_guard guard(mutex_);
  settings_ = store_.load();
  return settings_;
}

}  // namespace velmora
