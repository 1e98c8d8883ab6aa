#pragma once

#include <QString>
#include <stdexcept>

#include "base/errors.h"
#include "engine/errors.h"

namespace velmora {

// A source could not be planned: its metadata could not be read, or it offers
// nothing the request can use. The category says why, in the same words as the
// engine's error classes ("rate_limit", "restricted", ...) or the planner's own
// ("invalid_metadata", "cancelled"); the planner turns it into a quarantine reason.
// It lives beside the probes because they raise it and sit below the planner.
class PreflightError : public Error {
 public:
  explicit PreflightError(const QString& message, const QString& category = QStringLiteral("unknown"));
  // An engine error class is kept as its stored text ("rate_limit", ...).
  PreflightError(const QString& message, ErrorCategory category);

  // Trimmed and case-folded; never empty ("unknown" instead).
  const QString& category() const { return category_; }

 private:
  QString category_;
};

// The probe ran out of time. Deliberately not a PreflightError: the planner
// quarantines it as an unknown failure and the sign-in check reports a time-out.
class ProbeTimeout : public Error {
 public:
  using Error::Error;
};

}  // namespace velmora
