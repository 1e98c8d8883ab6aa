#include "engine/errors.h"

#include <array>
#include <initializer_list>

#include "base/text.h"

namespace velmora {
namespace {

struct CategoryName {
  ErrorCategory category;
  const char* text;
};

constexpr std::array<CategoryName, 9> CATEGORY_NAMES{{
    {ErrorCategory::rate_limit, "rate_limit"},
    {ErrorCategory::temporary, "temporary"},
    {ErrorCategory::format_unavailable, "format_unavailable"},
    {ErrorCategory::restricted, "restricted"},
    {ErrorCategory::unavailable, "unavailable"},
    {ErrorCategory::ffmpeg_missing, "ffmpeg_missing"},
    {ErrorCategory::output, "output"},
    {ErrorCategory::engine, "engine"},
    {ErrorCategory::unknown, "unknown"},
}};

bool contains_any(const QString& text, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (text.contains(QLatin1String(needle))) return true;
  }
  return false;
}

}  // namespace

QString error_category_text(ErrorCategory category) {
  for (const auto& entry : CATEGORY_NAMES) {
    if (entry.category == category) return QString::fromLatin1(entry.text);
  }
  return QStringLiteral("unknown");
}

std::optional<ErrorCategory> error_category_from_text(const QString& text) {
  for (const auto& entry : CATEGORY_NAMES) {
    if (text == QLatin1String(entry.text)) return entry.category;
  }
  return std::nullopt;
}

ErrorCategory classify_error(const QString& message) {
  const QString text = case_fold(message);
  // An engine too old for our command line refuses every job the same way;
  // no retry can help, so it is the engine's problem, whatever else the text says.
  if (contains_any(text, {"no such option", "die download-engine kennt die option"})) return ErrorCategory::engine;
  // The order matters: earlier rules win where texts overlap (a 429 that also
  // mentions the network is a rate limit; a 403 without formats is a sign-in wall).
  if (contains_any(text, {"http error 429", "too many requests", "rate limit"})) return ErrorCategory::rate_limit;
  if (contains_any(text,
                   {"sign in to confirm", "confirm you're not a bot", "captcha", "age-restricted", "login required"})) {
    return ErrorCategory::restricted;
  }
  if (text.contains(QLatin1String("http error 403")) &&
      contains_any(text,
                   {"only images are available", "no video formats found", "requested format is not available"})) {
    return ErrorCategory::restricted;
  }
  if (contains_any(text, {"requested format is not available", "no video formats found"})) {
    return ErrorCategory::format_unavailable;
  }
  // yt-dlp words geo blocks as "not available from your location"; that is the
  // same situation as a video blocked in the user's country.
  if (contains_any(text, {"private video", "video unavailable", "this video is unavailable", "has been removed",
                          "not available in your country", "not available from your location"})) {
    return ErrorCategory::unavailable;
  }
  if (text.contains(QLatin1String("ffmpeg")) && contains_any(text, {"not found", "unavailable", "not installed"})) {
    return ErrorCategory::ffmpeg_missing;
  }
  if (contains_any(text, {"permission denied", "access is denied", "no space left", "disk full"})) {
    return ErrorCategory::output;
  }
  if (contains_any(text, {"timed out", "connection reset", "network is unreachable", "temporary failure",
                          "http error 5", "http error 403"})) {
    return ErrorCategory::temporary;
  }
  if (contains_any(text, {"unable to download", "network"})) return ErrorCategory::temporary;
  return ErrorCategory::unknown;
}

bool is_youtube_age_gate(const QString& message) {
  const QString text = case_fold(message);
  return contains_any(text, {"confirm your age", "age-restricted", "inappropriate for some users"});
}

bool is_youtube_access_check(const QString& message) {
  const QString text = case_fold(message);
  // The engine's prefix is put on every YouTube restriction, age gates too.
  if (is_youtube_age_gate(text)) return false;
  if (text.contains(QLatin1String("confirm you")) && text.contains(QLatin1String("not a bot"))) return true;
  if (text.contains(QLatin1String("youtube access verification required"))) return true;
  return text.contains(QLatin1String("[youtube]")) && text.contains(QLatin1String("requested format is not available"));
}

bool is_missing_cookie_store(const QString& message) {
  const QString text = case_fold(message);
  return text.contains(QLatin1String("could not find")) && text.contains(QLatin1String("cookies database"));
}

}  // namespace velmora
