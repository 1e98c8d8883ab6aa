/*
 * Pins down how raw download error text is turned into an ErrorCategory, and how categories are
 * turned into stored-style names and back. Sample messages go through classify_error, and the
 * results are compared by category or by name. Messages built by unknown_engine_option_message are
 * fed to the same classifier, so the wording of one and the rules of the other must change
 * together.
 */
#include <gtest/gtest.h>

#include "engine/engine_options.h"
#include "engine/errors.h"

namespace velmora {
namespace {

TEST(ClassifyError, FirstMatchingRuleDecides) {
  struct Case {
    const char* text;
    ErrorCategory expected;
  };
  // Several rows hold markers of more than one category, so they fix the precedence between rules.
  // HTTP 429 wins over the word "network", giving rate_limit. A 403 is temporary on its own, but
  // restricted once "No video formats found" or "only images are available" is also present. "not
  // found" alone stays unknown; it takes ffmpeg in the text to give ffmpeg_missing.
  const std::vector<Case> cases = {
      {"", ErrorCategory::unknown},
      {"something odd happened", ErrorCategory::unknown},
      {"ERROR: HTTP Error 429: Too Many Requests while on the network", ErrorCategory::rate_limit},
      {"You have hit the RATE LIMIT", ErrorCategory::rate_limit},
      {"ERROR: [youtube] x: Sign in to confirm you\u2019re not a bot", ErrorCategory::restricted},
      {"Please confirm you're not a bot", ErrorCategory::restricted},
      {"Solve the CAPTCHA", ErrorCategory::restricted},
      {"This video is age-restricted", ErrorCategory::restricted},
      {"login required", ErrorCategory::restricted},
      {"HTTP Error 403: Forbidden; No video formats found", ErrorCategory::restricted},
      {"HTTP Error 403 - only images are available", ErrorCategory::restricted},
      {"ERROR: No video formats found!", ErrorCategory::format_unavailable},
      {"Requested format is not available", ErrorCategory::format_unavailable},
      {"ERROR: Private video", ErrorCategory::unavailable},
      {"This video has been removed by the uploader", ErrorCategory::unavailable},
      {"Video is not available in your country", ErrorCategory::unavailable},
      {"ERROR: [generic] x: This video is not available from your location due to geo restriction",
       ErrorCategory::unavailable},
      {"ERROR: Postprocessing: ffmpeg not found", ErrorCategory::ffmpeg_missing},
      {"ffprobe and ffmpeg not installed", ErrorCategory::ffmpeg_missing},
      {"file not found", ErrorCategory::unknown},
      {"[Errno 13] Permission denied: 'x'", ErrorCategory::output},
      {"[Errno 28] No space left on device", ErrorCategory::output},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", ErrorCategory::temporary},
      {"HTTP Error 503: Service Unavailable", ErrorCategory::temporary},
      {"Read timed out.", ErrorCategory::temporary},
      {"[Errno 104] Connection reset by peer", ErrorCategory::temporary},
      {"ERROR: Unable to download webpage: HTTP Error 404: Not Found", ErrorCategory::temporary},
      {"Network changed", ErrorCategory::temporary},
      // An engine older than our command line: no retry helps, whatever else the text says.
      {"yt-dlp: error: no such option: --js-runtimes", ErrorCategory::engine},
      {"Usage: yt-dlp [OPTIONS] URL\nyt-dlp: error: no such option: --x\nHTTP Error 429", ErrorCategory::engine},
      {"Die Download-Engine kennt die Option --progress-delta nicht. Bitte die Download-Engine aktualisieren.",
       ErrorCategory::engine},
  };
  for (const auto& c : cases) {
    // Comparing names rather than enum values makes a failure readable, and the streamed text
    // tells which row failed. This relies on each category having its own name, which the
    // round-trip test below checks. fromUtf8 is needed for the row with the curly apostrophe.
    EXPECT_EQ(error_category_text(classify_error(QString::fromUtf8(c.text))).toStdString(),
              error_category_text(c.expected).toStdString())
        << c.text;
  }
}

TEST(ClassifyError, OurMessageAboutAnUnknownOptionIsAnEngineFailureForEveryOption) {
  // The last option is a trap: its name contains "429" and "captcha", which point to other
  // categories in the table above, yet the result must still be engine.
  for (const char* option : {"--progress-delta", "--js-runtimes", "--print", "--rate-limit-429-captcha"}) {
    const QString message = unknown_engine_option_message(QString::fromLatin1(option));
    EXPECT_TRUE(message.contains(QString::fromLatin1(option))) << message.toStdString();
    EXPECT_EQ(classify_error(message), ErrorCategory::engine) << message.toStdString();
  }
}

TEST(ErrorCategoryText, RoundTripsEveryCategory) {
  // Nothing here enumerates ErrorCategory, so a new category is covered only once it gets a row.
  const std::vector<std::pair<ErrorCategory, QString>> names = {
      {ErrorCategory::rate_limit, QStringLiteral("rate_limit")},
      {ErrorCategory::temporary, QStringLiteral("temporary")},
      {ErrorCategory::format_unavailable, QStringLiteral("format_unavailable")},
      {ErrorCategory::restricted, QStringLiteral("restricted")},
      {ErrorCategory::unavailable, QStringLiteral("unavailable")},
      {ErrorCategory::ffmpeg_missing, QStringLiteral("ffmpeg_missing")},
      {ErrorCategory::output, QStringLiteral("output")},
      {ErrorCategory::engine, QStringLiteral("engine")},
      {ErrorCategory::unknown, QStringLiteral("unknown")},
  };
  for (const auto& [category, text] : names) {
    EXPECT_EQ(error_category_text(category), text);
    // The lookup returns an optional; an empty one compares unequal to the category, so an
    // unrecognised name fails here without being dereferenced.
    EXPECT_EQ(error_category_from_text(text), category);
  }
  // Names match case-sensitively, and a miss gives an empty optional rather than falling back to
  // unknown.
  EXPECT_FALSE(error_category_from_text(QStringLiteral("Temporary")).has_value());
}

}  // namespace
}  // namespace velmora
