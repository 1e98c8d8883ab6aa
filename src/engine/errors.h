#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include "base/errors.h"

namespace velmora {

// What kind of trouble an engine failure text reports. The stored and compared
// form is the lower-case text of `error_category_text`; other parts of the
// application test those texts by substring, so they never change.
enum class ErrorCategory {
  rate_limit,
  temporary,
  format_unavailable,
  restricted,
  unavailable,
  ffmpeg_missing,
  output,
  engine,
  unknown,
};

// "rate_limit", "temporary", "format_unavailable", "restricted", "unavailable",
// "ffmpeg_missing", "output", "engine", "unknown".
QString error_category_text(ErrorCategory category);
// The category of a stored text; absent for anything else.
std::optional<ErrorCategory> error_category_from_text(const QString& text);

// Classifies free engine output. Gives `engine` only for an engine that
// refuses one of our options (its own answer or our message about it); every
// other engine trouble is assigned by the engine wrapper itself. Empty or
// unrecognised text gives `unknown`.
ErrorCategory classify_error(const QString& message);

// YouTube asking the viewer to prove they are not a bot (or the engine's
// own "YouTube access verification required: " prefix). An age gate is not
// one: verifying a browser session does not lift it, so it never holds the
// whole queue.
bool is_youtube_access_check(const QString& message);
// YouTube asking the viewer to confirm their age.
bool is_youtube_age_gate(const QString& message);
// The engine could not find the cookie store of the browser it was told to use.
bool is_missing_cookie_store(const QString& message);

// A failed download job, with the category the controller acts on.
class DownloadError : public Error {
 public:
  DownloadError(const QString& message, ErrorCategory category) : Error(message), category_(category) {}
  ErrorCategory category() const { return category_; }

 private:
  ErrorCategory category_;
};

}  // namespace velmora
