#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/preflight_error.h"

namespace velmora {

enum class PlanStatus { ready, quarantine, duplicate };

enum class QuarantineReason {
  rate_limit,
  temporary_error,
  format_unavailable,
  restricted,
  unavailable,
  output_error,
  engine_error,
  invalid_metadata,
  possible_duplicate,
  unknown_error,
};

enum class DuplicateKind { exact, semantic };

QString to_text(PlanStatus status);
QString to_text(QuarantineReason reason);
QString to_text(DuplicateKind kind);

// The waits before each of the five attempts a source gets. Every plan carries
// the planner's policy so the interface can show it.
class RetryPolicy {
 public:
  static constexpr int MAX_ATTEMPTS = 5;

  // The default: at once, then 5 minutes, 20 minutes, 1 hour, 6 hours.
  RetryPolicy();
  // Throws InvalidArgument unless there are exactly five non-negative,
  // non-decreasing whole numbers starting with 0.
  explicit RetryPolicy(const std::vector<double>& delays_seconds);

  const std::vector<qint64>& delays_seconds() const { return delays_; }
  int max_attempts() const { return MAX_ATTEMPTS; }
  // The wait before attempt `attempt_number` (1 to 5).
  qint64 delay_before_attempt(int attempt_number) const;
  // The wait after `completed_attempts` attempts failed (0 to 5); nothing after the last.
  std::optional<qint64> delay_after_failure(int completed_attempts) const;

  bool operator==(const RetryPolicy&) const = default;

 private:
  std::vector<qint64> delays_;
};

// One entry of a source's format list.
struct MediaFormat {
  QString format_id;
  std::optional<QString> extension;
  std::optional<qint64> height;
  std::optional<QString> acodec;
  std::optional<QString> vcodec;
  std::optional<double> abr_kbps;
  std::optional<double> tbr_kbps;
  std::optional<qint64> filesize_bytes;

  bool has_audio() const;
  bool has_video() const;
  bool is_audio_only() const { return has_audio() && !has_video(); }
  // abr, else tbr, else 0 (a zero rate counts as missing).
  double bitrate_kbps() const;

  bool operator==(const MediaFormat&) const = default;
};

// The normalised metadata of one source.
struct MediaInfo {
  QString extractor;
  QString media_id;
  QString title;
  std::optional<double> duration_seconds;
  std::vector<MediaFormat> formats;
  std::optional<QString> webpage_url;
};

// Something already queued or downloaded; only used to recognise duplicates.
struct KnownMedia {
  QString extractor;
  QString media_id;
  std::optional<QString> title;
  std::optional<double> duration_seconds;

  bool operator==(const KnownMedia&) const = default;
};

struct FormatSelection {
  QStringList format_ids;  // video first
  QString target_extension;
  QStringList source_extensions;  // same order as format_ids; empty text when unknown
  std::optional<qint64> selected_height;
  std::optional<qint64> expected_filesize_bytes;
  std::optional<QString> fallback_note;

  bool operator==(const FormatSelection&) const = default;
};

struct DownloadPlan {
  QString source;
  QString requested_media_type;
  QString requested_format_or_quality;
  PlanStatus status = PlanStatus::quarantine;
  RetryPolicy retry_policy;
  std::optional<QString> extractor;
  std::optional<QString> media_id;
  std::optional<QString> title;
  std::optional<double> duration_seconds;
  std::optional<FormatSelection> selection;
  std::optional<QuarantineReason> quarantine_reason;
  std::optional<QString> detail;
  std::optional<DuplicateKind> duplicate_kind;
  std::optional<KnownMedia> duplicate_of;

  std::optional<qint64> expected_filesize_bytes() const;
  QStringList selected_format_ids() const;
};

// What a metadata runner hands back: the engine's JSON map, a ready MediaInfo,
// or nothing usable (monostate), which the planner treats as invalid metadata.
using MetadataResult = std::variant<std::monostate, QJsonObject, MediaInfo>;
// Reads one source's metadata or throws PreflightError.
using MetadataRunner = std::function<MetadataResult(const QString& source)>;

// Adapts any object with `inspect(source)` (such as the engine's info probe).
// The object must outlive the runner.
template <typename T>
requires requires(T& object, const QString& source) {
  object.inspect(source);
}
MetadataRunner inspect_runner(T& object) {
  return [&object](const QString& source) -> MetadataResult { return MetadataResult(object.inspect(source)); };
}

// Known media may come as records, as normalised metadata or as maps with the
// keys "extractor", "id" (both required), "title" and "duration".
using KnownMediaInput = std::variant<KnownMedia, MediaInfo, QJsonObject>;

// Reads the engine's metadata map; throws PreflightError ("invalid_metadata").
MediaInfo media_info_from_metadata(const QJsonObject& metadata);

// The title comparison key: compatibility-decomposed, marks dropped,
// case-folded, punctuation runs as one blank.
QString normalize_title(const QString& text);

QuarantineReason quarantine_reason_for_error(const QString& category);

// Turns public metadata into plans. Deterministic: the same metadata and known
// media always give the same plan. Never touches the network itself.
class PreflightPlanner {
 public:
  // Throws InvalidArgument for an empty runner, unusable known media or a
  // negative tolerance.
  PreflightPlanner(MetadataRunner runner, const std::vector<KnownMediaInput>& known_media = {},
                   RetryPolicy retry_policy = RetryPolicy(), double semantic_duration_tolerance_seconds = 2.0);

  // Throws InvalidArgument for an invalid request; every problem with the
  // source itself becomes a quarantine plan.
  DownloadPlan plan(const QString& source, const QString& media_type, const QString& format_or_quality) const;
  std::vector<DownloadPlan> plan_many(const QStringList& sources, const QString& media_type,
                                      const QString& format_or_quality) const;

  // Plans from metadata already at hand, without asking the runner.
  DownloadPlan plan_from_metadata(const QString& source, const QString& media_type, const QString& format_or_quality,
                                  const MetadataResult& metadata) const;

  const RetryPolicy& retry_policy() const { return retry_policy_; }
  const std::vector<KnownMedia>& known_media() const { return known_media_; }

 private:
  struct Request {
    QString source;
    QString media_type;
    QString format_or_quality;
  };
  static Request validated_request(const QString& source, const QString& media_type, const QString& format_or_quality);
  DownloadPlan failure_plan(const Request& request, QuarantineReason reason, const QString& message) const;
  DownloadPlan plan_media(const Request& request, const MediaInfo& info) const;

  MetadataRunner runner_;
  std::vector<KnownMedia> known_media_;
  // Comparison keys of the known media, made once: folded extractor and id, and the title key.
  std::vector<std::pair<QString, QString>> known_identity_keys_;
  std::vector<QString> known_title_keys_;
  RetryPolicy retry_policy_;
  double tolerance_;
};

DownloadPlan build_download_plan(const QString& source, const QString& media_type, const QString& format_or_quality,
                                 MetadataRunner runner, const std::vector<KnownMediaInput>& known_media = {},
                                 RetryPolicy retry_policy = RetryPolicy());

}  // namespace velmora
