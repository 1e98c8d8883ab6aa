/*
 * Brings every failure category to one trimmed, case-folded text, so callers can compare it
 * directly.
 */
#include "engine/preflight_error.h"

#include "base/text.h"

namespace velmora {

namespace {
QString normalized_category(const QString& category) {
  const QString folded = case_fold(category.trimmed());
  return folded.isEmpty() ? QStringLiteral("unknown") : folded;
}
}  // namespace

PreflightError::PreflightError(const QString& message, const QString& category)
    : Error(message), category_(normalized_category(category)) {}

// Delegates to the text constructor, so an engine class gets the same normalization.
PreflightError::PreflightError(const QString& message, ErrorCategory category)
    : PreflightError(message, error_category_text(category)) {}

}  // namespace velmora
