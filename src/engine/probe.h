#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/preflight_error.h"

namespace velmora {

class EventFlag;
class ProcessRunner;

// Whether a source is a link or a search text. The caller's entry already
// says so (the importer decided it once, and the download engine follows the
// same decision), so the probe takes it instead of judging the text again.
enum class ProbeSourceKind { url, search };

// The kind of a source value as the importer writes it: a link is an http(s)
// address without blanks, everything else is a search text. For callers that
// hold only the value.
ProbeSourceKind probe_source_kind(const QString& source);

struct InfoProbeOptions {
  // The browser (and optional profile) lending cookies to the engine, or "none".
  QString cookies_from_browser = QStringLiteral("none");
  // Set by another thread to abandon the probe ("cancelled").
  const EventFlag* cancel = nullptr;
  // A locked browser cookie file switches the probe to anonymous access.
  bool allow_cookie_fallback = true;
  // Only a zero exit code counts as an answer (the strict sign-in check).
  bool require_success = false;
  std::chrono::milliseconds time_limit{60000};
  // Null: real child processes.
  ProcessRunner* runner = nullptr;
};

// The metadata map in a probe's output lines: the last line holding a JSON
// object (warnings may follow it); for a search, the first entry of that
// object's result list. Nothing when no line answers, or a search found nothing.
std::optional<QJsonObject> probe_answer(const QStringList& lines, ProbeSourceKind kind);

// Reads one source's metadata with the engine, without downloading anything.
// One probe is shared by the workers of an import batch: its cookie setting
// changes at most once, to "none", under its own lock.
class YtDlpInfoProbe {
 public:
  explicit YtDlpInfoProbe(QString executable_path, InfoProbeOptions options = {});

  // The engine's metadata map. Throws PreflightError (category "engine" when
  // the engine is missing, "cancelled" when cancelled) or ProbeTimeout. A
  // failure's text is the engine's own messages, never its metadata lines; a
  // search without any result fails with "Metadaten konnten nicht gelesen werden.".
  QJsonObject inspect(const QString& source, ProbeSourceKind kind);
  // The same with the kind taken from the value (`probe_source_kind`).
  QJsonObject inspect(const QString& source);

  // The argument list (executable first) for `source` with the current cookie
  // setting. Links are passed as they are, search texts as the one-result
  // YouTube search the download would run; either way after "--", so nothing
  // a source says is ever read as an engine option.
  QStringList build_command(const QString& source, ProbeSourceKind kind) const;
  QStringList build_command(const QString& source) const;

  QString cookies_from_browser() const;
  bool cookie_fallback_used() const;
  const QString& executable_path() const { return executable_path_; }

 private:
  QJsonObject inspect_once(const QString& source, ProbeSourceKind kind, bool may_fall_back);

  QString executable_path_;
  InfoProbeOptions options_;
  mutable std::mutex lock_;
  QString cookies_;
  bool cookie_fallback_used_ = false;
};

// Lists a playlist's or channel's videos with the engine (flat, nothing downloaded).
class YtDlpCollectionProbe {
 public:
  // Enough entries to tell that a collection holds more than the 1000 an
  // import takes, without listing a whole channel.
  static constexpr int MAX_LISTED_ENTRIES = 1001;

  explicit YtDlpCollectionProbe(QString executable_path, ProcessRunner* runner = nullptr,
                                std::chrono::milliseconds time_limit = std::chrono::milliseconds(180000));

  // One metadata map per video in collection order; nested playlists (a
  // channel's tabs) are walked in place. Throws PreflightError or ProbeTimeout.
  QJsonArray inspect_collection(const QString& collection_link);

  QStringList build_command(const QString& collection_link) const;
  const QString& executable_path() const { return executable_path_; }

 private:
  QString executable_path_;
  ProcessRunner* runner_;
  std::chrono::milliseconds time_limit_;
};

// The video entries of the engine's single-JSON answer for a collection:
// nested "entries" are walked in place, references to other playlists or tabs
// are left out, and entries without a collection title get the outer one.
// Reference entries to tabs of the same collection are handed to `follow`
// (which gives that tab's answer, or an empty object) when it is set.
QJsonArray collection_entries(const QJsonObject& answer,
                              const std::function<QJsonObject(const QString& link)>& follow = {},
                              int limit = YtDlpCollectionProbe::MAX_LISTED_ENTRIES);

}  // namespace velmora
