/*
 * Decides, before a download starts, what becomes of a source: a DownloadPlan that is ready with
 * chosen format ids, a duplicate of known media, or quarantined with a reason. A runner supplies
 * the metadata, loose JSON is reduced to a MediaInfo, that is compared with the known media, and
 * only then are formats selected. Problems with a source end as a quarantined plan, whereas wrong
 * arguments throw InvalidArgument to the caller. Known media are folded once when the planner is
 * built and only read afterwards, so one plan never influences the next. The retry policy is
 * merely attached to the plans; no waiting happens here.
 */
#include "planning/preflight.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <tuple>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/engine.h"

namespace velmora {

// The switch has no default, so a compiler can warn when a new status is added without its text. A
// value outside the enum falls through to a null string.
QString to_text(PlanStatus status) {
  switch (status) {
    case PlanStatus::ready:
      return QStringLiteral("ready");
    case PlanStatus::quarantine:
      return QStringLiteral("quarantine");
    case PlanStatus::duplicate:
      return QStringLiteral("duplicate");
  }
  return {};
}

// These texts can be fed back through quarantine_reason_for_error and give the same reason, except
// possible_duplicate, which that function maps to unknown_error because only plan_media assigns
// it.
QString to_text(QuarantineReason reason) {
  switch (reason) {
    case QuarantineReason::rate_limit:
      return QStringLiteral("rate_limit");
    case QuarantineReason::temporary_error:
      return QStringLiteral("temporary_error");
    case QuarantineReason::format_unavailable:
      return QStringLiteral("format_unavailable");
    case QuarantineReason::restricted:
      return QStringLiteral("restricted");
    case QuarantineReason::unavailable:
      return QStringLiteral("unavailable");
    case QuarantineReason::output_error:
      return QStringLiteral("output_error");
    case QuarantineReason::engine_error:
      return QStringLiteral("engine_error");
    case QuarantineReason::invalid_metadata:
      return QStringLiteral("invalid_metadata");
    case QuarantineReason::possible_duplicate:
      return QStringLiteral("possible_duplicate");
    case QuarantineReason::unknown_error:
      return QStringLiteral("unknown_error");
  }
  return {};
}

QString to_text(DuplicateKind kind) {
  return kind == DuplicateKind::exact ? QStringLiteral("exact") : QStringLiteral("semantic");
}

// ---------------------------------------------------------------------------
// Retry policy

RetryPolicy::RetryPolicy() : delays_{0, 300, 1200, 3600, 21600} {}

// The checks build on each other: the size test comes first so that front() has an element to
// read, and the sort test comes after the finite test because NaN has no place in an order.
RetryPolicy::RetryPolicy(const std::vector<double>& delays_seconds) {
  if (delays_seconds.size() != static_cast<size_t>(MAX_ATTEMPTS))
    throw InvalidArgument(QStringLiteral("RetryPolicy requires exactly five total attempts"));
  if (delays_seconds.front() != 0.0)
    throw InvalidArgument(QStringLiteral("The first retry-policy delay must be zero (initial attempt)"));
  for (double delay : delays_seconds) {
    // The upper bound keeps the cast to qint64 below within range, since converting a larger
    // double is undefined. Whole seconds are required, so 1.5 is refused rather than cut to 1.
    if (!std::isfinite(delay) || delay < 0 || std::trunc(delay) != delay ||
        delay > static_cast<double>(std::numeric_limits<qint64>::max() / 2))
      throw InvalidArgument(QStringLiteral("Retry delays must be non-negative integers"));
  }
  // Equal neighbours pass: 0, 60, 60, 60, 60 is a valid policy.
  if (!std::is_sorted(delays_seconds.begin(), delays_seconds.end()))
    throw InvalidArgument(QStringLiteral("Retry delays must be non-decreasing"));
  for (double delay : delays_seconds) delays_.push_back(static_cast<qint64>(delay));
}

// Attempts count from 1 and the delays from index 0. With the default policy attempt 1 waits 0
// seconds, attempt 2 waits 300 and attempt 5 waits 21600.
qint64 RetryPolicy::delay_before_attempt(int attempt_number) const {
  if (attempt_number < 1 || attempt_number > MAX_ATTEMPTS)
    throw InvalidArgument(QStringLiteral("attempt_number must be between 1 and %1").arg(MAX_ATTEMPTS));
  return delays_[static_cast<size_t>(attempt_number - 1)];
}

// Gives the same delay as delay_before_attempt(completed_attempts + 1), but answers nothing once
// the attempts are used up. By default 1 completed attempt gives 300, 4 give 21600 and 5 give
// nothing; 0 stands for a source not yet tried and gives 0.
std::optional<qint64> RetryPolicy::delay_after_failure(int completed_attempts) const {
  if (completed_attempts < 0 || completed_attempts > MAX_ATTEMPTS)
    throw InvalidArgument(QStringLiteral("completed_attempts must be between 0 and %1").arg(MAX_ATTEMPTS));
  if (completed_attempts == MAX_ATTEMPTS) return std::nullopt;
  return delays_[static_cast<size_t>(completed_attempts)];
}

// ---------------------------------------------------------------------------
// Formats and plans

namespace {

// A missing codec, a blank one and the word "none" in any case all mean that the format lacks this
// stream. An unstated codec is therefore never assumed to be there.
bool names_stream(const std::optional<QString>& codec) {
  return codec && !codec->trimmed().isEmpty() && case_fold(*codec) != QLatin1String("none");
}

}  // namespace

bool MediaFormat::has_audio() const {
  return names_stream(acodec);
}
bool MediaFormat::has_video() const {
  return names_stream(vcodec);
}

// The audio rate goes before the total rate, and a zero counts as unstated: abr 0 with tbr 128
// gives 128. A result of 0 means unknown, which estimated_size relies on.
double MediaFormat::bitrate_kbps() const {
  if (abr_kbps && *abr_kbps > 0) return *abr_kbps;
  if (tbr_kbps && *tbr_kbps > 0) return *tbr_kbps;
  return 0.0;
}

// Nothing can mean two things here: no format was selected, or the size of the selection is
// unknown.
std::optional<qint64> DownloadPlan::expected_filesize_bytes() const {
  return selection ? selection->expected_filesize_bytes : std::nullopt;
}

QStringList DownloadPlan::selected_format_ids() const {
  return selection ? selection->format_ids : QStringList();
}

// ---------------------------------------------------------------------------
// Reading metadata. The engine's JSON is loose: numbers may come as texts,
// flags as numbers' neighbours; only values that plainly mean what we need count.

namespace {

// A missing key, a value of another type and a blank text all come out as nothing, so callers need
// only one test. An id sent as a JSON number thus counts as missing.
std::optional<QString> read_text(const QJsonObject& map, const QString& key) {
  const QJsonValue value = map.value(key);
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Numbers lose their fraction, so 720.9 gives 720, while a text must be a whole number itself:
// "720" is read and "720.5" is not. Negative results count as absent.
std::optional<qint64> read_whole(const QJsonValue& value) {
  // Stays below the largest qint64 (about 9.22e18), so the cast further down is defined for each
  // number that passes.
  constexpr double limit = 9.0e18;
  if (value.isDouble()) {
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::fabs(number) > limit) return std::nullopt;
    const qint64 whole = static_cast<qint64>(std::trunc(number));
    if (whole < 0) return std::nullopt;
    return whole;
  }
  if (value.isString()) {
    bool ok = false;
    const qint64 whole = value.toString().trimmed().toLongLong(&ok);
    if (!ok || whole < 0) return std::nullopt;
    return whole;
  }
  return std::nullopt;
}

// Zero is kept as a value here; bitrate_kbps is what later treats a zero rate as unstated.
std::optional<double> read_fraction(const QJsonValue& value) {
  const std::optional<double> number = json_number(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

// Only format_id is required, because a format cannot be requested without it. The other fields
// stay empty when unreadable, and the selection code copes with each gap.
std::optional<MediaFormat> read_format(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject map = value.toObject();
  const std::optional<QString> format_id = read_text(map, QStringLiteral("format_id"));
  if (!format_id) return std::nullopt;
  MediaFormat format;
  format.format_id = *format_id;
  format.extension = read_text(map, QStringLiteral("ext"));
  format.height = read_whole(map.value(QStringLiteral("height")));
  format.acodec = read_text(map, QStringLiteral("acodec"));
  format.vcodec = read_text(map, QStringLiteral("vcodec"));
  format.abr_kbps = read_fraction(map.value(QStringLiteral("abr")));
  format.tbr_kbps = read_fraction(map.value(QStringLiteral("tbr")));
  // Sites report 0 when they do not know the size; a 0 from either field
  // counts as unknown, so the estimate falls back to the bit rate instead of
  // promising an empty file.
  format.filesize_bytes = read_whole(map.value(QStringLiteral("filesize")));
  if (!format.filesize_bytes || *format.filesize_bytes == 0)
    format.filesize_bytes = read_whole(map.value(QStringLiteral("filesize_approx")));
  // Clears a zero that came from filesize_approx. An empty optional compares unequal to 0, so an
  // absent size passes through untouched.
  if (format.filesize_bytes == 0) format.filesize_bytes.reset();
  return format;
}

// The category text is what quarantine_reason_for_error later turns into the reason of the same
// name, so the two must stay in step.
[[noreturn]] void invalid_metadata(const QString& message) {
  throw PreflightError(message, QStringLiteral("invalid_metadata"));
}

}  // namespace

// Tolerant towards single formats, strict about the whole: an unreadable format is skipped, but a
// source with no readable format left, or without extractor, id or title, is refused with a
// PreflightError. Duration and page address may be missing.
MediaInfo media_info_from_metadata(const QJsonObject& metadata) {
  const QJsonValue formats = metadata.value(QStringLiteral("formats"));
  if (!formats.isArray()) invalid_metadata(QStringLiteral("Die Quelle hat keine lesbare Formatliste geliefert."));
  MediaInfo info;
  for (const QJsonValue& entry : formats.toArray()) {
    if (auto format = read_format(entry)) info.formats.push_back(std::move(*format));
  }
  if (info.formats.empty()) invalid_metadata(QStringLiteral("Die Quelle hat keine nutzbaren Formate geliefert."));
  // Proves that the three texts can be read, which the unchecked dereferences below depend on. A
  // key added there must be added here too.
  for (const QString& key : {QStringLiteral("extractor"), QStringLiteral("id"), QStringLiteral("title")}) {
    if (!read_text(metadata, key)) invalid_metadata(QStringLiteral("Erforderliche Metadaten fehlen: %1.").arg(key));
  }
  info.extractor = *read_text(metadata, QStringLiteral("extractor"));
  info.media_id = *read_text(metadata, QStringLiteral("id"));
  info.title = *read_text(metadata, QStringLiteral("title"));
  info.duration_seconds = read_fraction(metadata.value(QStringLiteral("duration")));
  info.webpage_url = read_text(metadata, QStringLiteral("webpage_url"));
  if (!info.webpage_url) info.webpage_url = read_text(metadata, QStringLiteral("original_url"));
  return info;
}

// ---------------------------------------------------------------------------
// Titles and reasons

QString normalize_title(const QString& text) {
  // Builds the key by which plan_media recognises equal titles: "Song (Live) - 2020!" becomes
  // "song live 2020". A title made only of punctuation gives an empty key.
  const QString folded = case_fold(strip_combining_marks(text));
  QString out;
  out.reserve(folded.size());
  bool pending_blank = false;
  // Working on whole code points lets a letter beyond the basic plane be classed as a letter; its
  // two surrogate halves seen singly would count as separators.
  const QList<uint> code_points = folded.toUcs4();
  for (uint cp : code_points) {
    const auto c = static_cast<char32_t>(cp);
    if (QChar::isLetterOrNumber(c) || c == U'_') {
      // The blank is written only when another word character follows and something already stands
      // before it, which is how runs collapse and both ends stay bare.
      if (pending_blank && !out.isEmpty()) out.append(u' ');
      pending_blank = false;
      if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
      } else {
        out.append(QChar(c));
      }
    } else {
      // Punctuation and white space alike separate words; runs collapse and
      // nothing is left at either end.
      pending_blank = true;
    }
  }
  return out;
}

// Takes both the short category names and the reason texts, such as "temporary" and
// "temporary_error", regardless of case and outer blanks. Any other category, including an empty
// one, becomes unknown_error instead of raising an error.
QuarantineReason quarantine_reason_for_error(const QString& category) {
  const QString key = case_fold(category.trimmed());
  if (key == QLatin1String("rate_limit")) return QuarantineReason::rate_limit;
  if (key == QLatin1String("temporary") || key == QLatin1String("temporary_error"))
    return QuarantineReason::temporary_error;
  if (key == QLatin1String("format_unavailable")) return QuarantineReason::format_unavailable;
  if (key == QLatin1String("restricted")) return QuarantineReason::restricted;
  if (key == QLatin1String("unavailable")) return QuarantineReason::unavailable;
  if (key == QLatin1String("output") || key == QLatin1String("output_error")) return QuarantineReason::output_error;
  if (key == QLatin1String("engine") || key == QLatin1String("engine_error")) return QuarantineReason::engine_error;
  if (key == QLatin1String("invalid_metadata")) return QuarantineReason::invalid_metadata;
  return QuarantineReason::unknown_error;
}

// ---------------------------------------------------------------------------
// Format selection

namespace {

// Rounds halves to the even neighbour, as the size estimates are defined.
qint64 round_half_even(double value) {
  // 2.5 has floor 2, which is even, and stays 2; 3.5 has floor 3, which is odd, and becomes 4. The
  // caller must keep the value within qint64 range, because the cast does not check it.
  const double floor = std::floor(value);
  const double diff = value - floor;
  double rounded = floor;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
  return static_cast<qint64>(rounded);
}

// A stated size wins over any calculation. Otherwise seconds times kilobits per second is turned
// into bytes: 200 seconds at 128 kbps give 200 * 128 * 1000 / 8 = 3200000.
std::optional<qint64> estimated_size(const MediaFormat& format, const std::optional<double>& duration) {
  if (format.filesize_bytes) return format.filesize_bytes;
  const double rate = format.bitrate_kbps();
  if (!duration || rate <= 0) return std::nullopt;
  // Absurd figures from the metadata (a duration or rate near the largest
  // double) give an estimate beyond any file size, or infinity, which has no
  // whole number at all: such a size is as unknown as a missing one.
  const double estimate = *duration * rate * 1000.0 / 8.0;
  if (!std::isfinite(estimate) || estimate >= 9.0e18) return std::nullopt;
  // A negative duration is possible only in a MediaInfo handed over ready-made, as read_fraction
  // drops such values; the lower bound turns its estimate into 0.
  return std::max<qint64>(0, round_half_even(estimate));
}

// Breaks ties only, after bit rate and audio-only have been compared in audio_better. A missing or
// unlisted codec ranks lowest but does not exclude the format.
int audio_codec_rank(const MediaFormat& format) {
  const QString codec = case_fold(format.acodec.value_or(QString()));
  if (codec.contains(QLatin1String("opus"))) return 2;
  if (codec.contains(QLatin1String("aac")) || codec.contains(QLatin1String("mp4a"))) return 1;
  return 0;
}

int audio_extension_rank(const MediaFormat& format) {
  const QString ext = format.extension.value_or(QString());
  return ext == QLatin1String("webm") || ext == QLatin1String("mp4") || ext == QLatin1String("m4a") ? 1 : 0;
}

// Compares format ids as texts (code point order).
int compare_ids(const QString& a, const QString& b) {
  return QString::compare(a, b, Qt::CaseSensitive);
}

// Whether `a` ranks strictly above `b` for audio.
bool audio_better(const MediaFormat& a, const MediaFormat& b) {
  // The tuple compares from left to right, so a later field counts only when all earlier ones are
  // equal. A combined format at 160 kbps beats an audio-only one at 128; being audio-only decides
  // just between equal rates.
  const auto key = [](const MediaFormat& f) {
    return std::make_tuple(f.bitrate_kbps(), f.is_audio_only() ? 1 : 0, audio_codec_rank(f), audio_extension_rank(f));
  };
  const auto ka = key(a);
  const auto kb = key(b);
  if (ka != kb) return ka > kb;
  // The id settles a full tie, so formats with different ids give the same winner in whatever
  // order the source lists them. Ids are compared as texts: "9" ranks above "10".
  return compare_ids(a.format_id, b.format_id) > 0;
}

bool video_better(const MediaFormat& a, const MediaFormat& b) {
  // Height leads, so 1080p in webm beats 720p in mp4. At equal height mp4 comes first, then an AVC
  // codec, and only then the bit rate: a leaner mp4 beats a richer webm.
  const auto key = [](const MediaFormat& f) {
    const QString codec = case_fold(f.vcodec.value_or(QString()));
    const int avc = codec.contains(QLatin1String("avc")) || codec.contains(QLatin1String("h264")) ? 1 : 0;
    const int mp4 = f.extension.value_or(QString()) == QLatin1String("mp4") ? 1 : 0;
    return std::make_tuple(f.height.value_or(0), mp4, avc, f.bitrate_kbps());
  };
  const auto ka = key(a);
  const auto kb = key(b);
  if (ka != kb) return ka > kb;
  return compare_ids(a.format_id, b.format_id) > 0;
}

// The best by `better`; the first of equals wins. Null when empty.
template <typename Better>
const MediaFormat* best_of(const std::vector<const MediaFormat*>& candidates, Better better) {
  // The result points at one of the candidates, which in turn point into info.formats; that vector
  // must not change while a selection is being made.
  const MediaFormat* best = nullptr;
  for (const MediaFormat* f : candidates) {
    if (!best || better(*f, *best)) best = f;
  }
  return best;
}

// Combined formats compete as well, since their sound can be extracted. The target extension is
// the requested audio format, whereas source extension and expected size describe the stream that
// is fetched, not the converted file.
FormatSelection select_audio(const MediaInfo& info, const QString& audio_format) {
  std::vector<const MediaFormat*> candidates;
  for (const MediaFormat& f : info.formats) {
    if (f.has_audio()) candidates.push_back(&f);
  }
  const MediaFormat* chosen = best_of(candidates, audio_better);
  if (!chosen)
    throw PreflightError(QStringLiteral("Kein öffentlich verfügbares Audioformat gefunden."),
                         QStringLiteral("format_unavailable"));
  FormatSelection selection;
  selection.format_ids = {chosen->format_id};
  selection.target_extension = audio_format;
  // An unknown extension is entered as an empty text, so this list keeps the same length and order
  // as format_ids.
  selection.source_extensions = {chosen->extension.value_or(QString())};
  selection.expected_filesize_bytes = estimated_size(*chosen, info.duration_seconds);
  if (!chosen->is_audio_only())
    selection.fallback_note =
        QStringLiteral("Kein separater Audiostream verfügbar; Audio wird aus einem Kombiformat extrahiert.");
  return selection;
}

// Picks the best picture within the height limit and adds a separate audio stream only if that
// picture has no sound. With a limit of 1080, a silent 1080p format plus an audio-only one is
// preferred to a 720p format with sound.
FormatSelection select_video(const MediaInfo& info, qint64 max_height) {
  std::vector<const MediaFormat*> candidates;
  std::vector<const MediaFormat*> audio_only;
  for (const MediaFormat& f : info.formats) {
    // A format without a stated height is left out, as it cannot be shown to respect the limit.
    // This test also guarantees that video->height holds a value when it is dereferenced for the
    // notes.
    if (f.has_video() && f.height && *f.height <= max_height) candidates.push_back(&f);
    if (f.is_audio_only()) audio_only.push_back(&f);
  }
  const MediaFormat* video = best_of(candidates, video_better);
  if (!video)
    throw PreflightError(QStringLiteral("Kein Videoformat bis %1p ist öffentlich verfügbar.").arg(max_height),
                         QStringLiteral("format_unavailable"));
  std::vector<const MediaFormat*> chosen{video};
  if (!video->has_audio()) {
    // Only audio-only formats are considered as partner, so a second picture stream is never
    // fetched just for its sound. If there is none, the request fails rather than yielding a
    // silent video.
    const MediaFormat* audio = best_of(audio_only, audio_better);
    if (!audio)
      throw PreflightError(
          QStringLiteral(
              "Das Videoformat hat keine Tonspur und kein passendes öffentliches Audioformat wurde gefunden."),
          QStringLiteral("format_unavailable"));
    chosen.push_back(audio);
  }
  FormatSelection selection;
  selection.target_extension = QStringLiteral("mp4");
  selection.selected_height = video->height;
  // Starts as a known 0 and turns to nothing at the first part of unknown size. It then stays that
  // way, because a sum lacking one part would promise too little.
  std::optional<qint64> total = 0;
  for (const MediaFormat* f : chosen) {
    selection.format_ids.push_back(f->format_id);
    selection.source_extensions.push_back(f->extension.value_or(QString()));
    const auto size = estimated_size(*f, info.duration_seconds);
    // Two parts of absurd stated sizes would overflow the sum: unknown as well.
    const bool fits = total && size && *size <= std::numeric_limits<qint64>::max() - *total;
    total = fits ? std::optional<qint64>(*total + *size) : std::nullopt;
  }
  selection.expected_filesize_bytes = total;
  QStringList notes;
  // Both notes can apply: a request for 1080 answered by a 720p webm mentions the lower height and
  // the merge into MP4. A missing extension counts as not being mp4.
  if (*video->height < max_height)
    notes << QStringLiteral("%1p ist nicht verfügbar; %2p wird verwendet.").arg(max_height).arg(*video->height);
  if (case_fold(video->extension.value_or(QString())) != QLatin1String("mp4"))
    notes << QStringLiteral("Das öffentliche Quellvideo wird als MP4 zusammengeführt.");
  if (!notes.isEmpty()) selection.fallback_note = notes.join(u' ');
  return selection;
}

// The same vocabularies the download engine accepts, so a plan never promises
// a download the engine would refuse.
void validate_media_request(const QString& media_type, const QString& format_or_quality) {
  // The comparison is exact, so the texts must already be trimmed and folded, as validated_request
  // does.
  if (media_type != QLatin1String("audio") && media_type != QLatin1String("video"))
    throw InvalidArgument(QStringLiteral("media_type must be 'audio' or 'video'"));
  // A copy, so that sorting it for the message leaves the shared list in its own order.
  QStringList allowed = media_type == QLatin1String("audio") ? AUDIO_FORMATS : VIDEO_QUALITIES;
  if (!allowed.contains(format_or_quality)) {
    allowed.sort();
    throw InvalidArgument(QStringLiteral("Invalid %1 format/quality '%2'; choose: %3")
                              .arg(media_type, format_or_quality, allowed.join(QStringLiteral(", "))));
  }
}

// Brings the three accepted forms of known media to one. Each needs a non-blank extractor and id,
// since an entry without them could never be matched by identity; title and duration may be absent
// and then only rule out the likeness check.
KnownMedia known_from(const KnownMediaInput& input) {
  if (const auto* known = std::get_if<KnownMedia>(&input)) {
    if (known->extractor.trimmed().isEmpty() || known->media_id.trimmed().isEmpty())
      throw InvalidArgument(QStringLiteral("known media need an extractor and an id"));
    return *known;
  }
  if (const auto* info = std::get_if<MediaInfo>(&input)) {
    if (info->extractor.trimmed().isEmpty() || info->media_id.trimmed().isEmpty())
      throw InvalidArgument(QStringLiteral("known media need an extractor and an id"));
    return KnownMedia{info->extractor, info->media_id, info->title, info->duration_seconds};
  }
  const QJsonObject& map = std::get<QJsonObject>(input);
  KnownMedia known;
  const auto extractor = read_text(map, QStringLiteral("extractor"));
  const auto id = read_text(map, QStringLiteral("id"));
  if (!extractor || !id) throw InvalidArgument(QStringLiteral("known media need an extractor and an id"));
  known.extractor = *extractor;
  known.media_id = *id;
  known.title = read_text(map, QStringLiteral("title"));
  known.duration_seconds = read_fraction(map.value(QStringLiteral("duration")));
  return known;
}

// Extractor and id, folded: the identity of a medium.
std::pair<QString, QString> identity_key(const QString& extractor, const QString& media_id) {
  return {case_fold(extractor), case_fold(media_id)};
}

// The tolerance is in seconds and includes its limit: with 2, lengths of 200 and 202 match and 200
// and 202.5 do not. The tiny relative share absorbs floating-point rounding when the tolerance is
// 0.
bool durations_close(double a, double b, double tolerance) {
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= std::max(1e-9 * scale, tolerance);
}

}  // namespace

// ---------------------------------------------------------------------------
// Planner

PreflightPlanner::PreflightPlanner(MetadataRunner runner, const std::vector<KnownMediaInput>& known_media,
                                   RetryPolicy retry_policy, double semantic_duration_tolerance_seconds)
    : runner_(std::move(runner)),
      retry_policy_(std::move(retry_policy)),
      tolerance_(semantic_duration_tolerance_seconds) {
  // An empty runner is refused at construction; otherwise plan would catch the failed call and
  // quarantine source after source for a mistake in the setup.
  if (!runner_) throw InvalidArgument(QStringLiteral("runner must be callable or implement inspect(source)"));
  if (!std::isfinite(tolerance_) || tolerance_ < 0)
    throw InvalidArgument(QStringLiteral("semantic_duration_tolerance_seconds must be non-negative"));
  known_media_.reserve(known_media.size());
  // One entry without extractor or id makes the whole construction fail instead of being dropped
  // silently.
  for (const KnownMediaInput& input : known_media) known_media_.push_back(known_from(input));
  // An import plans thousands of sources against the same known media; fold
  // each known title once instead of once per source.
  for (const KnownMedia& known : known_media_) {
    // Both key lists share their index with known_media_, and plan_media reads all three at the
    // same position. A missing title therefore still gets an entry, an empty one.
    known_identity_keys_.push_back(identity_key(known.extractor, known.media_id));
    known_title_keys_.push_back(known.title ? normalize_title(*known.title) : QString());
  }
}

// The source is only trimmed, because case can matter in a link, while type and format are folded
// so that "Audio" and "audio" are the same request.
PreflightPlanner::Request PreflightPlanner::validated_request(const QString& source, const QString& media_type,
                                                              const QString& format_or_quality) {
  Request request;
  request.source = source.trimmed();
  request.media_type = case_fold(media_type.trimmed());
  request.format_or_quality = case_fold(format_or_quality.trimmed());
  validate_media_request(request.media_type, request.format_or_quality);
  return request;
}

// Leaves extractor, media id, title and selection unset, as nothing reliable is known about the
// source at this point. The reader of the plan still gets a text when the error brought none.
DownloadPlan PreflightPlanner::failure_plan(const Request& request, QuarantineReason reason,
                                            const QString& message) const {
  DownloadPlan plan;
  plan.source = request.source;
  plan.requested_media_type = request.media_type;
  plan.requested_format_or_quality = request.format_or_quality;
  plan.status = PlanStatus::quarantine;
  plan.retry_policy = retry_policy_;
  plan.quarantine_reason = reason;
  plan.detail = message.isEmpty() ? QStringLiteral("Die Quelle konnte nicht geprüft werden.") : message;
  return plan;
}

DownloadPlan PreflightPlanner::plan(const QString& source, const QString& media_type,
                                    const QString& format_or_quality) const {
  // Validation comes before the runner and outside the try block: a wrong format costs no lookup
  // and reaches the caller as InvalidArgument instead of looking like a fault of the source.
  const Request request = validated_request(source, media_type, format_or_quality);
  MetadataResult metadata;
  try {
    metadata = runner_(request.source);
  } catch (const PreflightError& error) {
    // Handled apart from other exceptions because only this type carries a category from which a
    // precise reason can be derived.
    return failure_plan(request, quarantine_reason_for_error(error.category()), error.message());
  } catch (const std::exception& error) {
    return failure_plan(request, QuarantineReason::unknown_error, QString::fromUtf8(error.what()));
  } catch (...) {
    return failure_plan(request, QuarantineReason::unknown_error, QString());
  }
  // Passes on the arguments as given, since plan_from_metadata trims, folds and validates them
  // itself for callers that enter there directly.
  return plan_from_metadata(source, media_type, format_or_quality, metadata);
}

DownloadPlan PreflightPlanner::plan_from_metadata(const QString& source, const QString& media_type,
                                                  const QString& format_or_quality,
                                                  const MetadataResult& metadata) const {
  const Request request = validated_request(source, media_type, format_or_quality);
  MediaInfo info;
  try {
    if (const auto* map = std::get_if<QJsonObject>(&metadata)) {
      info = media_info_from_metadata(*map);
    } else if (const auto* ready = std::get_if<MediaInfo>(&metadata)) {
      // A ready-made MediaInfo is taken as it stands, without the checks that
      // media_info_from_metadata applies to JSON.
      info = *ready;
    } else {
      throw PreflightError(QStringLiteral("Der Metadaten-Runner hat ein ungültiges Ergebnis geliefert."),
                           QStringLiteral("invalid_metadata"));
    }
  } catch (const PreflightError& error) {
    return failure_plan(request, quarantine_reason_for_error(error.category()), error.message());
  }
  return plan_media(request, info);
}

// The order of the steps decides the outcome: known identity, then likeness, then format
// selection. A medium that is already known is thus reported as a duplicate even if it has no
// usable format.
DownloadPlan PreflightPlanner::plan_media(const Request& request, const MediaInfo& info) const {
  DownloadPlan plan;
  plan.source = request.source;
  plan.requested_media_type = request.media_type;
  plan.requested_format_or_quality = request.format_or_quality;
  plan.retry_policy = retry_policy_;
  plan.extractor = info.extractor;
  plan.media_id = info.media_id;
  plan.title = info.title;
  plan.duration_seconds = info.duration_seconds;

  const auto identity = identity_key(info.extractor, info.media_id);
  // Runs through all known media before any likeness is considered, so an exact match late in the
  // list wins over a similar title near its start.
  for (size_t i = 0; i < known_media_.size(); ++i) {
    if (known_identity_keys_[i] == identity) {
      plan.status = PlanStatus::duplicate;
      plan.duplicate_kind = DuplicateKind::exact;
      plan.duplicate_of = known_media_[i];
      plan.detail = QStringLiteral("Dieses Video ist bereits in der Warteschlange oder wurde schon geladen.");
      return plan;
    }
  }

  const QString title_key = normalize_title(info.title);
  if (!title_key.isEmpty() && info.duration_seconds) {
    for (size_t i = 0; i < known_media_.size(); ++i) {
      const KnownMedia& known = known_media_[i];
      if (!known.title || !known.duration_seconds) continue;
      if (known_title_keys_[i] != title_key) continue;
      if (!durations_close(*info.duration_seconds, *known.duration_seconds, tolerance_)) continue;
      // Equal title and similar length suggest the same recording but do not prove it, so the plan
      // is held back with the matching entry attached rather than marked as a duplicate.
      plan.status = PlanStatus::quarantine;
      plan.quarantine_reason = QuarantineReason::possible_duplicate;
      plan.duplicate_kind = DuplicateKind::semantic;
      plan.duplicate_of = known;
      plan.detail = QStringLiteral("Mögliche Dublette: gleicher bereinigter Titel und nahezu gleiche Länge.");
      return plan;
    }
  }

  try {
    if (request.media_type == QLatin1String("audio")) {
      plan.selection = select_audio(info, request.format_or_quality);
    } else {
      // Drops the last character of the quality, so "1080p" gives 1080. This relies on the
      // validated qualities being a number followed by one letter; any other shape would give 0
      // and leave no candidate.
      const qint64 height = request.format_or_quality.chopped(1).toLongLong();
      plan.selection = select_video(info, height);
    }
  } catch (const PreflightError& error) {
    // The exception left plan.selection unassigned, yet title, id and duration set above remain,
    // so the quarantined source can still be named.
    plan.status = PlanStatus::quarantine;
    plan.quarantine_reason = quarantine_reason_for_error(error.category());
    plan.detail = error.message();
    return plan;
  }
  plan.status = PlanStatus::ready;
  return plan;
}

// Gives one plan per source in the given order; a source that cannot be inspected yields a
// quarantined plan and the rest go on. A wrong type or format throws at the first source, and with
// an empty list it goes unnoticed. Sources are compared with the known media but not with each
// other, so the same one listed twice is planned twice.
std::vector<DownloadPlan> PreflightPlanner::plan_many(const QStringList& sources, const QString& media_type,
                                                      const QString& format_or_quality) const {
  std::vector<DownloadPlan> plans;
  plans.reserve(static_cast<size_t>(sources.size()));
  for (const QString& source : sources) plans.push_back(plan(source, media_type, format_or_quality));
  return plans;
}

// Folds all known media again on each call, which suits a single source; for several, one planner
// with plan_many does that work once. The duration tolerance is the constructor's default.
DownloadPlan build_download_plan(const QString& source, const QString& media_type, const QString& format_or_quality,
                                 MetadataRunner runner, const std::vector<KnownMediaInput>& known_media,
                                 RetryPolicy retry_policy) {
  return PreflightPlanner(std::move(runner), known_media, std::move(retry_policy))
      .plan(source, media_type, format_or_quality);
}

}  // namespace velmora
