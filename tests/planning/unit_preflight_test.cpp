/*
 * Checks the steps that turn a download request into a plan: retry delays, error categories, title
 * keys, the reading of metadata and the planner itself. The small helpers build JSON shaped like
 * extractor output and wrap it in fake runners, which either return that fixed data or throw. A
 * planner calls its runner and turns a failure or unreadable data into a quarantined plan.
 * Otherwise it compares the result with the known media, and then picks formats and estimates the
 * size. The expected numbers depend on the helpers' defaults, above all the 60 second duration, so
 * changing a default shifts results in many tests.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <stdexcept>

#include "base/errors.h"
#include "planning/preflight.h"
#include "support.h"

namespace velmora {
namespace {

// Builds one format entry. The text "none" for a codec marks a missing stream, so vcodec "none"
// gives an audio-only format and acodec "none" a silent video. Rates, height and sizes go in
// through extra and stay absent unless given, which is how the tests express unknown values.
QJsonObject format(const QString& id, const QString& ext, const QString& acodec, const QString& vcodec,
                   QJsonObject extra = {}) {
  // The four named arguments are written after extra has been filled, so they win if extra holds
  // the same key.
  extra.insert(QStringLiteral("format_id"), id);
  extra.insert(QStringLiteral("ext"), ext);
  extra.insert(QStringLiteral("acodec"), acodec);
  extra.insert(QStringLiteral("vcodec"), vcodec);
  return extra;
}

// Builds a complete metadata map that passes the required-field checks. Keys in extra replace the
// defaults, but formats is inserted last and so overrides a formats key in extra.
QJsonObject metadata(const QJsonArray& formats, QJsonObject extra = {}) {
  QJsonObject map{{"extractor", "youtube"}, {"id", "abcDEF12345"}, {"title", "Some Title"}, {"duration", 60}};
  for (auto it = extra.begin(); it != extra.end(); ++it) map.insert(it.key(), it.value());
  map.insert(QStringLiteral("formats"), formats);
  return map;
}

// The lambda holds its own copy of the map, so the runner stays valid after a temporary argument
// is gone. It ignores the source it is asked for.
MetadataRunner returning(const QJsonObject& map) {
  return [map](const QString&) { return MetadataResult(map); };
}

// The return type is spelled out because a body that only throws would otherwise be deduced as
// returning void.
MetadataRunner failing(const QString& message, const QString& category) {
  return [message, category](const QString&) -> MetadataResult { throw PreflightError(message, category); };
}

// Two audio-only formats, one combined format at 720p and two silent 1080p videos. The 1080p pair
// is set so that container and codec preference disagrees with bitrate: 248 has the higher rate,
// yet 137 is the expected pick.
const QJsonArray typical_formats{
    format("140", "m4a", "mp4a.40.2", "none", {{"abr", 129.5}, {"filesize", 1000}}),
    format("251", "webm", "opus", "none", {{"abr", 135.0}, {"filesize", 1100}}),
    format("22", "mp4", "mp4a.40.2", "avc1.64001F", {{"height", 720}, {"tbr", 900.0}, {"filesize", 9000}}),
    format("137", "mp4", "none", "avc1.640028", {{"height", 1080}, {"tbr", 4000.0}, {"filesize", 40000}}),
    format("248", "webm", "none", "vp9", {{"height", 1080}, {"tbr", 4500.0}, {"filesize", 45000}}),
};

// Both lookups read the same list from different ends of a wait. Attempt n uses entry n - 1, while
// n completed failures use entry n, so the wait after failure 4 is the wait before attempt 5:
// 21600 seconds. After failure 5 no attempt remains, hence nullopt and not an error.
TEST(RetryPolicy, DefaultDelaysAndLookups) {
  const RetryPolicy policy;
  EXPECT_EQ(policy.delays_seconds(), (std::vector<qint64>{0, 300, 1200, 3600, 21600}));
  EXPECT_EQ(policy.max_attempts(), 5);
  EXPECT_EQ(policy.delay_before_attempt(1), 0);
  EXPECT_EQ(policy.delay_before_attempt(5), 21600);
  EXPECT_EQ(policy.delay_after_failure(0), 0);
  EXPECT_EQ(policy.delay_after_failure(4), 21600);
  EXPECT_EQ(policy.delay_after_failure(5), std::nullopt);
  // 0 and 6 lie just outside the valid range of 1 to 5. ADD_FAILURE is reached only if the call
  // returns instead of throwing, and catching by hand lets the test compare the exact message.
  for (int bad : {0, 6}) {
    try {
      policy.delay_before_attempt(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), QStringLiteral("attempt_number must be between 1 and 5"));
    }
  }
  // This range starts at 0, since zero completed attempts is a valid state before the first try.
  // That makes -1 the first bad value below it.
  for (int bad : {-1, 6}) {
    try {
      policy.delay_after_failure(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), QStringLiteral("completed_attempts must be between 0 and 5"));
    }
  }
}

// Each row breaks a rule and expects that rule's message. The row with -10 breaks two, being
// negative and also lower than the 0 before it, so it pins the sign check ahead of the ordering
// check.
TEST(RetryPolicy, ConstructionRulesInOrder) {
  struct Case {
    // Doubles rather than integers, so that a fractional delay such as 20.5 can reach the
    // constructor and be refused there instead of being cut to 20.
    std::vector<double> delays;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, "RetryPolicy requires exactly five total attempts"},
      {{0, 1, 2, 3, 4, 5}, "RetryPolicy requires exactly five total attempts"},
      {{5, 10, 20, 30, 40}, "The first retry-policy delay must be zero (initial attempt)"},
      {{0, 10, 20.5, 30, 40}, "Retry delays must be non-negative integers"},
      {{0, -10, 20, 30, 40}, "Retry delays must be non-negative integers"},
      {{0, 30, 20, 30, 40}, "Retry delays must be non-decreasing"},
  };
  for (const Case& c : cases) {
    try {
      RetryPolicy policy(c.delays);
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
    }
  }
  // Equal neighbours are allowed, because the rule is non-decreasing and not strictly increasing.
  // Attempt 3 reads the third entry, 60.
  EXPECT_EQ(RetryPolicy({0, 0, 60, 60, 120}).delay_before_attempt(3), 60);
}

// Normalising in the constructor lets later code compare categories as plain text. An empty
// category and an omitted one both end as "unknown", so category() has a usable value in either
// case.
TEST(PreflightError, CategoryIsTrimmedFoldedAndNeverEmpty) {
  EXPECT_EQ(PreflightError("x", "  Rate_Limit ").category(), QStringLiteral("rate_limit"));
  EXPECT_EQ(PreflightError("x", "").category(), QStringLiteral("unknown"));
  EXPECT_EQ(PreflightError("x").category(), QStringLiteral("unknown"));
  EXPECT_EQ(PreflightError("x", ErrorCategory::format_unavailable).category(), QStringLiteral("format_unavailable"));
}

// Short and long spellings such as "output" and "output_error" lead to the same reason, and
// trimming and case folding apply here too. Categories without a reason of their own, such as
// "ffmpeg_missing" and "cancelled", fall back to unknown_error.
TEST(QuarantineReason, FromCategory) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"rate_limit", "rate_limit"},
      {" TEMPORARY ", "temporary_error"},
      {"temporary_error", "temporary_error"},
      {"format_unavailable", "format_unavailable"},
      {"restricted", "restricted"},
      {"unavailable", "unavailable"},
      {"output", "output_error"},
      {"output_error", "output_error"},
      {"engine", "engine_error"},
      {"Engine_Error", "engine_error"},
      {"invalid_metadata", "invalid_metadata"},
      {"ffmpeg_missing", "unknown_error"},
      {"cancelled", "unknown_error"},
      {"unknown", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& [category, reason] : cases)
    EXPECT_EQ(to_text(quarantine_reason_for_error(category)), reason) << category.toStdString();
}

// The key drops accents, folds case and turns each run of punctuation and spaces into one space.
// Full case folding is needed, not just lowercasing: ß becomes ss, the ligature ﬁ becomes two
// letters and the Greek final sigma becomes the ordinary one. Underscores survive, and so do words
// inside brackets. A title made only of punctuation gives an empty key.
TEST(NormalizeTitle, Keys) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("Café – Live!"), "cafe live"},
      {"cafe live", "cafe live"},
      {QStringLiteral("  STRASSE / Straße  "), "strasse strasse"},
      {QStringLiteral("ﬁne_tune (Official Video) [4K]"), "fine_tune official video 4k"},
      {"!!!", ""},
      {QStringLiteral("Ελληνικά – ΤΊΤΛΟΣ"), QStringLiteral("ελληνικα τιτλοσ")},
  };
  for (const auto& [title, key] : cases) EXPECT_EQ(normalize_title(title), key) << title.toStdString();
}

TEST(MetadataReading, ValuesCountOnlyWhenTheyMeanWhatTheySay) {
  // Six entries go in and three come out. An empty id, a numeric id and an entry that is not a map
  // each drop the whole entry, while a bad value in another field clears only that field.
  QJsonObject map = metadata(QJsonArray{
      QJsonObject{
          {"format_id", " a "}, {"height", "1080"}, {"abr", "96.5"}, {"filesize", 0}, {"filesize_approx", 5000}},
      QJsonObject{{"format_id", "b"}, {"height", "1080.5"}, {"abr", true}, {"filesize", -3}},
      QJsonObject{{"format_id", "c"}, {"height", 719.9}, {"tbr", "-1"}, {"ext", "  "}, {"filesize", false}},
      QJsonObject{{"format_id", ""}},
      QJsonObject{{"format_id", 17}},
      QJsonValue("not a map"),
  });
  // A duration given as text is parsed like a number, so 61.5 is expected below.
  map.insert("duration", "61.5");
  map.insert("original_url", "https://example.org/v");
  const MediaInfo info = media_info_from_metadata(map);
  // A fatal assertion, because the lines below index the first three elements and would read out
  // of range if fewer had survived.
  ASSERT_EQ(info.formats.size(), 3u);
  EXPECT_EQ(info.formats[0].format_id, QStringLiteral("a"));
  EXPECT_EQ(info.formats[0].height, 1080);
  EXPECT_EQ(info.formats[0].abr_kbps, 96.5);
  // A filesize of 0 counts as not given, so the reader falls through to filesize_approx and takes
  // 5000.
  EXPECT_EQ(info.formats[0].filesize_bytes, 5000);
  // The text "1080.5" is not a whole number and is refused, whereas the JSON number 719.9 in the
  // third entry is cut to 719. Booleans do not count as numbers: true gives no rate and false
  // gives no size.
  EXPECT_EQ(info.formats[1].height, std::nullopt);
  EXPECT_EQ(info.formats[1].abr_kbps, std::nullopt);
  EXPECT_EQ(info.formats[1].filesize_bytes, std::nullopt);
  EXPECT_EQ(info.formats[2].height, 719);
  EXPECT_EQ(info.formats[2].tbr_kbps, std::nullopt);
  EXPECT_EQ(info.formats[2].extension, std::nullopt);
  EXPECT_EQ(info.formats[2].filesize_bytes, std::nullopt);
  EXPECT_EQ(info.duration_seconds, 61.5);
  // The map has no webpage_url key, so the address comes from original_url.
  EXPECT_EQ(info.webpage_url, QStringLiteral("https://example.org/v"));
}

// Whatever goes wrong while fetching or reading metadata must come back as a quarantined plan and
// not as an exception. PreflightError supplies both category and message; another std::exception
// keeps its text but is filed under unknown_error. An empty message is replaced by a general
// German sentence, so the plan still has a detail to show.
TEST(PreflightPlanner, BadMetadataBecomesQuarantine) {
  struct Case {
    QString name;
    MetadataRunner runner;
    QString reason;
    QString detail;
  };
  // A title of blanks counts as missing, just like an absent key.
  QJsonObject no_title = metadata(typical_formats);
  no_title.insert("title", "   ");
  // Both extractor and id are removed, yet the expected detail names only the extractor, which
  // fixes the order in which required fields are checked.
  QJsonObject no_extractor = metadata(typical_formats);
  no_extractor.remove("extractor");
  no_extractor.remove("id");
  const std::vector<Case> cases = {
      {"formats not a list",
       [](const QString&) {
         QJsonObject map = metadata({});
         map.insert("formats", "x");
         return MetadataResult(map);
       },
       "invalid_metadata", QStringLiteral("Die Quelle hat keine lesbare Formatliste geliefert.")},
      {"no usable format", returning(metadata(QJsonArray{QJsonObject{{"ext", "mp4"}}})), "invalid_metadata",
       QStringLiteral("Die Quelle hat keine nutzbaren Formate geliefert.")},
      {"missing title", returning(no_title), "invalid_metadata",
       QStringLiteral("Erforderliche Metadaten fehlen: title.")},
      {"missing extractor first", returning(no_extractor), "invalid_metadata",
       QStringLiteral("Erforderliche Metadaten fehlen: extractor.")},
      {"runner result unusable", [](const QString&) { return MetadataResult(); }, "invalid_metadata",
       QStringLiteral("Der Metadaten-Runner hat ein ungültiges Ergebnis geliefert.")},
      {"rate limit", failing("HTTP Error 429", "rate_limit"), "rate_limit", "HTTP Error 429"},
      {"ffmpeg missing", failing("ffmpeg not found", "ffmpeg_missing"), "unknown_error", "ffmpeg not found"},
      {"empty message", failing("", "restricted"), "restricted",
       QStringLiteral("Die Quelle konnte nicht geprüft werden.")},
      {"other failure", [](const QString&) -> MetadataResult { throw std::runtime_error("boom"); }, "unknown_error",
       "boom"},
  };
  for (const Case& c : cases) {
    // The padded, mixed-case request shows that source, media type and quality are normalised even
    // when the plan fails. Only the type and quality are lowercased; the source is just trimmed.
    const DownloadPlan plan = PreflightPlanner(c.runner).plan("  https://example.org/x  ", " Audio ", "MP3");
    EXPECT_EQ(plan.status, PlanStatus::quarantine) << c.name.toStdString();
    EXPECT_EQ(to_text(plan.quarantine_reason.value()), c.reason) << c.name.toStdString();
    EXPECT_EQ(plan.detail, c.detail) << c.name.toStdString();
    EXPECT_EQ(plan.source, QStringLiteral("https://example.org/x"));
    EXPECT_EQ(plan.requested_media_type, QStringLiteral("audio"));
    EXPECT_EQ(plan.requested_format_or_quality, QStringLiteral("mp3"));
    // Identity fields stay empty for the whole table, even in the missing-title row where
    // extractor and id could be read. A plan carries an identity only once the metadata has been
    // accepted in full.
    EXPECT_FALSE(plan.extractor || plan.media_id || plan.title || plan.selection || plan.duplicate_kind)
        << c.name.toStdString();
  }
}

// A bad request is the caller's mistake, so it throws InvalidArgument instead of producing a
// quarantined plan. The choices in the message are in text order, which puts 1080p before 240p.
TEST(PreflightPlanner, InvalidRequestFailsTheCall) {
  const PreflightPlanner planner(returning(metadata(typical_formats)));
  const std::vector<std::tuple<QString, QString, QString>> cases = {
      {"podcast", "mp3", "media_type must be 'audio' or 'video'"},
      {"audio", "1080p",
       "Invalid audio format/quality '1080p'; choose: aac, alac, best, flac, m4a, mp3, ogg, opus, vorbis, wav"},
      {"video", "mp3", "Invalid video format/quality 'mp3'; choose: 1080p, 240p, 360p, 480p, 720p"},
  };
  for (const auto& [type, quality, message] : cases) {
    try {
      planner.plan("x", type, quality);
      ADD_FAILURE() << message.toStdString();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// These fail on construction, before a runner could be called: an empty runner, a negative last
// argument, and a known-media map that has an id but no extractor.
TEST(PreflightPlanner, ConstructionFailures) {
  EXPECT_THROW(PreflightPlanner{MetadataRunner{}}, InvalidArgument);
  EXPECT_THROW(PreflightPlanner(returning({}), {}, RetryPolicy(), -0.1), InvalidArgument);
  EXPECT_THROW(PreflightPlanner(returning({}), {KnownMediaInput(QJsonObject{{"id", "x"}})}), InvalidArgument);
}

// An exact match compares extractor and id without regard to case and ignores title and duration.
// A semantic match needs equal normalised titles and lengths at most 2 seconds apart: against 200,
// a known length of 202 matches and 202.5 does not. If the known length is missing, there is no
// semantic match.
TEST(PreflightPlanner, DuplicatesComeBeforeSelection) {
  const QJsonObject source = metadata(typical_formats, {{"title", QStringLiteral("Café – Live!")}, {"duration", 200}});
  struct Case {
    QString name;
    KnownMediaInput known;
    PlanStatus status;
    std::optional<DuplicateKind> kind;
  };
  const std::vector<Case> cases = {
      {"exact in another letter case", KnownMedia{"YouTube", "ABCdef12345", "Other title", 10.0}, PlanStatus::duplicate,
       DuplicateKind::exact},
      {"exact from a map", QJsonObject{{"extractor", "youtube"}, {"id", "abcDEF12345"}}, PlanStatus::duplicate,
       DuplicateKind::exact},
      {"semantic 2 s longer", KnownMedia{"youtube", "zzz", "cafe live", 202.0}, PlanStatus::quarantine,
       DuplicateKind::semantic},
      {"not semantic 2.5 s longer", KnownMedia{"youtube", "zzz", "cafe live", 202.5}, PlanStatus::ready, std::nullopt},
      {"no duration known", KnownMedia{"youtube", "zzz", "cafe live", std::nullopt}, PlanStatus::ready, std::nullopt},
  };
  for (const Case& c : cases) {
    const DownloadPlan plan = PreflightPlanner(returning(source), {c.known}).plan("x", "audio", "mp3");
    EXPECT_EQ(plan.status, c.status) << c.name.toStdString();
    EXPECT_EQ(plan.duplicate_kind, c.kind) << c.name.toStdString();
    if (c.kind == DuplicateKind::exact) {
      EXPECT_EQ(plan.detail, QStringLiteral("Dieses Video ist bereits in der Warteschlange oder wurde schon geladen."));
      // The formats in the source could satisfy this request, so an empty selection shows that
      // planning stopped at the duplicate.
      EXPECT_FALSE(plan.selection);
      ASSERT_TRUE(plan.duplicate_of);
    }
    if (c.kind == DuplicateKind::semantic) {
      EXPECT_EQ(plan.quarantine_reason, QuarantineReason::possible_duplicate);
      EXPECT_EQ(plan.detail, QStringLiteral("Mögliche Dublette: gleicher bereinigter Titel und nahezu gleiche Länge."));
      EXPECT_EQ(plan.duplicate_of->media_id, QStringLiteral("zzz"));
    }
  }
}

// The semantic match is listed first on purpose: an exact match further down the list must still
// win. The exact entry has neither title nor duration, which shows that identity alone is enough.
TEST(PreflightPlanner, ExactDuplicateWinsOverSemanticAndKeepsIdentity) {
  const QJsonObject source = metadata(typical_formats, {{"duration", 200}});
  const PreflightPlanner planner(returning(source), {KnownMedia{"youtube", "other", "Some Title", 200.0},
                                                     KnownMedia{"youtube", "abcdef12345", std::nullopt, std::nullopt}});
  const DownloadPlan plan = planner.plan("x", "video", "720p");
  EXPECT_EQ(plan.status, PlanStatus::duplicate);
  // duplicate_of keeps the known entry's spelling of the id, while the plan's own media_id keeps
  // the spelling from the source.
  EXPECT_EQ(plan.duplicate_of->media_id, QStringLiteral("abcdef12345"));
  EXPECT_EQ(plan.media_id, QStringLiteral("abcDEF12345"));
  EXPECT_EQ(plan.title, QStringLiteral("Some Title"));
}

// One row of the selection table: the offered formats and the request, followed by the expected
// outcome. An empty height, size or note is itself an expectation, meaning not applicable, unknown
// or nothing to report.
struct SelectionCase {
  const char* name;
  QJsonArray formats;
  QString media_type;
  QString quality;
  // The video part comes first and a separate audio part second; extensions follows the same
  // order.
  QStringList ids;
  QString target;
  QStringList extensions;
  std::optional<qint64> height;
  std::optional<qint64> size;
  std::optional<QString> note;
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, PicksFormatsNotesAndSize) {
  const SelectionCase& c = GetParam();
  // No known media is passed, so duplicates cannot interfere, and metadata() supplies the 60
  // second duration used in the size estimates.
  const DownloadPlan plan = PreflightPlanner(returning(metadata(c.formats))).plan("x", c.media_type, c.quality);
  ASSERT_EQ(plan.status, PlanStatus::ready) << plan.detail.value_or("").toStdString();
  ASSERT_TRUE(plan.selection);
  EXPECT_EQ(plan.selected_format_ids(), c.ids);
  EXPECT_EQ(plan.selection->target_extension, c.target);
  EXPECT_EQ(plan.selection->source_extensions, c.extensions);
  // Audio requests expect no height, even when the audio is taken from a combined format that has
  // one, such as the 360 line format 18.
  EXPECT_EQ(plan.selection->selected_height, c.height);
  // A part without a positive size is estimated as rate × 60 × 1000 ÷ 8, so 128 kbit/s gives
  // 960000 bytes. The total is unknown if one part is unknown or the result does not fit: two
  // parts of 8.9e18 each fit in qint64, but their sum does not.
  EXPECT_EQ(plan.expected_filesize_bytes(), c.size);
  EXPECT_EQ(plan.selection->fallback_note, c.note);
}

// Audio is ranked by rate, then codec, then list position: 129 kbit/s AAC beats 128 kbit/s Opus,
// but Opus wins at equal rates. In the row with two formats named "b", only the size tells them
// apart: 480000 means the first was taken, 1 would mean the second. Video takes the greatest
// height within the limit, then prefers mp4 and avc over bitrate, so 137 at 4000 beats 248 at
// 9000. Tests are named by index because the row names contain spaces, which gtest does not
// accept.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(
        SelectionCase{"opus wins over aac at the same rate",
                      {format("140", "m4a", "mp4a.40.2", "none", {{"abr", 128}}),
                       format("251", "webm", "opus", "none", {{"abr", 128}})},
                      "audio",
                      "mp3",
                      {"251"},
                      "mp3",
                      {"webm"},
                      std::nullopt,
                      960000,
                      std::nullopt},
        SelectionCase{"higher rate beats codec",
                      {format("251", "webm", "opus", "none", {{"abr", 128}}),
                       format("140", "m4a", "mp4a.40.2", "none", {{"abr", 129}})},
                      "audio",
                      "best",
                      {"140"},
                      "best",
                      {"m4a"},
                      std::nullopt,
                      967500,
                      std::nullopt},
        SelectionCase{
            "audio from a combined format only",
            {format("18", "mp4", "mp4a.40.2", "avc1", {{"height", 360}, {"tbr", 500}, {"filesize", 777}}),
             format("137", "mp4", "none", "avc1", {{"height", 1080}})},
            "audio",
            "ogg",
            {"18"},
            "ogg",
            {"mp4"},
            std::nullopt,
            777,
            QStringLiteral("Kein separater Audiostream verfügbar; Audio wird aus einem Kombiformat extrahiert.")},
        SelectionCase{"equal audio keys: the first in the list",
                      {format("b", "m4a", "mp4a", "none", {{"abr", 64}}),
                       format("b", "m4a", "mp4a", "none", {{"abr", 64}, {"filesize", 1}})},
                      "audio",
                      "m4a",
                      {"b"},
                      "m4a",
                      {"m4a"},
                      std::nullopt,
                      480000,
                      std::nullopt},
        SelectionCase{"size 0 without an approximate size: estimated from the rate",
                      {format("140", "m4a", "mp4a.40.2", "none", {{"abr", 128}, {"filesize", 0}})},
                      "audio",
                      "mp3",
                      {"140"},
                      "mp3",
                      {"m4a"},
                      std::nullopt,
                      960000,
                      std::nullopt},
        SelectionCase{
            "size 0 and approximate size 0: estimated from the rate",
            {format("140", "m4a", "mp4a.40.2", "none", {{"abr", 128}, {"filesize", 0}, {"filesize_approx", 0}})},
            "audio",
            "mp3",
            {"140"},
            "mp3",
            {"m4a"},
            std::nullopt,
            960000,
            std::nullopt},
        SelectionCase{"size 0 of one video part: the total is estimated, not cut short",
                      {format("137", "mp4", "none", "avc1", {{"height", 240}, {"tbr", 100}, {"filesize", 0}}),
                       format("140", "m4a", "mp4a", "none", {{"abr", 128}, {"filesize", 10}})},
                      "video",
                      "240p",
                      {"137", "140"},
                      "mp4",
                      {"mp4", "m4a"},
                      240,
                      750000 + 10,
                      std::nullopt},
        SelectionCase{"audio rate unknown: size unknown",
                      {format("a", "m4a", "mp4a", "none")},
                      "audio",
                      "mp3",
                      {"a"},
                      "mp3",
                      {"m4a"},
                      std::nullopt,
                      std::nullopt,
                      std::nullopt},
        SelectionCase{"absurd rate: an estimate beyond any size is unknown",
                      {format("a", "m4a", "mp4a", "none", {{"abr", 1e306}})},
                      "audio",
                      "mp3",
                      {"a"},
                      "mp3",
                      {"m4a"},
                      std::nullopt,
                      std::nullopt,
                      std::nullopt},
        SelectionCase{"two parts whose sizes together overflow: unknown",
                      {format("137", "mp4", "none", "avc1", {{"height", 240}, {"filesize", 8.9e18}}),
                       format("140", "m4a", "mp4a", "none", {{"abr", 128}, {"filesize", 8.9e18}})},
                      "video",
                      "240p",
                      {"137", "140"},
                      "mp4",
                      {"mp4", "m4a"},
                      240,
                      std::nullopt,
                      std::nullopt},
        SelectionCase{"720p webm without audio for a 1080p request",
                      {format("247", "webm", "none", "vp9", {{"height", 720}, {"tbr", 1000}}),
                       format("244", "webm", "none", "vp9", {{"height", 480}, {"tbr", 500}}),
                       format("251", "webm", "opus", "none", {{"abr", 130}, {"filesize", 2000}}),
                       format("140", "m4a", "mp4a.40.2", "none", {{"abr", 128}})},
                      "video",
                      "1080p",
                      {"247", "251"},
                      "mp4",
                      {"webm", "webm"},
                      720,
                      7500000 + 2000,
                      QStringLiteral("1080p ist nicht verfügbar; 720p wird verwendet. Das öffentliche Quellvideo wird "
                                     "als MP4 zusammengeführt.")},
        SelectionCase{"mp4 and avc beat others of the same height",
                      {format("248", "webm", "none", "vp9", {{"height", 1080}, {"tbr", 9000}}),
                       format("399", "mp4", "none", "av01", {{"height", 1080}, {"tbr", 8000}}),
                       format("137", "mp4", "none", "avc1.640028", {{"height", 1080}, {"tbr", 4000}}),
                       format("140", "m4a", "mp4a.40.2", "none", {{"abr", 128}, {"filesize", 10}})},
                      "video",
                      "1080p",
                      {"137", "140"},
                      "mp4",
                      {"mp4", "m4a"},
                      1080,
                      30000000 + 10,
                      std::nullopt},
        SelectionCase{"combined format needs no audio; taller formats ignored",
                      {format("22", "mp4", "mp4a", "avc1", {{"height", 720}, {"filesize", 5}}),
                       format("137", "mp4", "none", "avc1", {{"height", 1080}, {"filesize", 9}})},
                      "video",
                      "720p",
                      {"22"},
                      "mp4",
                      {"mp4"},
                      720,
                      5,
                      std::nullopt},
        SelectionCase{"one part of unknown size makes the total unknown",
                      {format("137", "mp4", "none", "avc1", {{"height", 240}, {"filesize", 9}}),
                       format("140", "m4a", "mp4a", "none")},
                      "video",
                      "240p",
                      {"137", "140"},
                      "mp4",
                      {"mp4", "m4a"},
                      240,
                      std::nullopt,
                      std::nullopt}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::to_string(info.index); });

// Both halves are needed to pin the rule: rounding halves up would turn 62.5 into 63, and cutting
// off would turn 187.5 into 187. The third row is exact and shows that duration enters the
// product.
TEST(PreflightPlanner, SizeEstimateRoundsHalvesToEven) {
  // duration × kbit/s × 1000 ÷ 8: 62.5 bytes goes down to 62, 187.5 up to 188.
  const std::vector<std::tuple<double, double, qint64>> cases = {{1, 0.5, 62}, {1, 1.5, 188}, {2, 0.5, 125}};
  for (const auto& [duration, rate, expected] : cases) {
    const QJsonObject map = metadata({format("a", "m4a", "mp4a", "none", {{"abr", rate}})}, {{"duration", duration}});
    EXPECT_EQ(PreflightPlanner(returning(map)).plan("x", "audio", "mp3").expected_filesize_bytes(), expected)
        << duration << " " << rate;
  }
}

// Unlike failed metadata, a failed selection keeps the media's identity. In the second case a
// format without a height is not accepted as being within 720p. In the third, the 1080 line
// combined format has sound but is not used as the audio partner of the silent 720p video,
// although a pure audio request may fall back to a combined format.
TEST(PreflightPlanner, SelectionFailuresKeepIdentity) {
  const std::vector<std::tuple<QJsonArray, QString, QString, QString>> cases = {
      {{format("137", "mp4", "none", "avc1", {{"height", 1080}})},
       "audio",
       "mp3",
       QStringLiteral("Kein öffentlich verfügbares Audioformat gefunden.")},
      {{format("137", "mp4", "none", "avc1", {{"height", 1080}}), format("x", "mp4", "none", "avc1")},
       "video",
       "720p",
       QStringLiteral("Kein Videoformat bis 720p ist öffentlich verfügbar.")},
      {{format("136", "mp4", "none", "avc1", {{"height", 720}}),
        format("18", "mp4", "mp4a", "avc1", {{"height", 1080}})},
       "video",
       "720p",
       QStringLiteral("Das Videoformat hat keine Tonspur und kein passendes öffentliches Audioformat wurde gefunden.")},
  };
  for (const auto& [formats, type, quality, detail] : cases) {
    const DownloadPlan plan = PreflightPlanner(returning(metadata(formats))).plan("x", type, quality);
    EXPECT_EQ(plan.status, PlanStatus::quarantine);
    EXPECT_EQ(plan.quarantine_reason, QuarantineReason::format_unavailable);
    EXPECT_EQ(plan.detail, detail);
    EXPECT_EQ(plan.media_id, QStringLiteral("abcDEF12345"));
    EXPECT_EQ(plan.duration_seconds, 60.0);
    EXPECT_FALSE(plan.selection);
  }
}

TEST(PreflightPlanner, PlanManyKeepsOrderAndIsolatesFailures) {
  int calls = 0;
  // The source is echoed as id and title, so each plan shows which input it came from.
  const PreflightPlanner planner([&calls](const QString& source) -> MetadataResult {
    ++calls;
    if (source == QLatin1String("bad")) throw PreflightError("Video unavailable", "unavailable");
    return metadata(typical_formats, {{"id", source}, {"title", source}});
  });
  const auto plans = planner.plan_many({"one", "bad", "three"}, "video", "1080p");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].media_id, QStringLiteral("one"));
  // 137 wins as mp4 with avc although 248 has the higher rate, and 251 joins it because 135 kbit/s
  // beats 129.5.
  EXPECT_EQ(plans[0].selected_format_ids(), (QStringList{"137", "251"}));
  // The exception for "bad" becomes a plan in its own slot, so the results still line up with the
  // inputs and the third source is planned as usual.
  EXPECT_EQ(plans[1].quarantine_reason, QuarantineReason::unavailable);
  EXPECT_EQ(plans[2].status, PlanStatus::ready);
  EXPECT_EQ(plans[2].retry_policy, RetryPolicy());
}

// A runner may return a finished MediaInfo instead of a JSON map. The free function takes the
// request and the runner in one call, without the caller keeping a planner. The size is again
// estimated: 8 kbit/s × 10 s × 1000 ÷ 8 = 10000 bytes.
TEST(PreflightPlanner, AcceptsReadyMediaInfoAndBuildsOnce) {
  MediaInfo info{"generic", "id1", "T", 10.0, {MediaFormat{"a", "m4a", std::nullopt, "mp4a", "none", 8.0, {}, {}}}, {}};
  const DownloadPlan plan =
      build_download_plan("x", "audio", "mp3", [info](const QString&) { return MetadataResult(info); });
  EXPECT_EQ(plan.status, PlanStatus::ready);
  EXPECT_EQ(plan.expected_filesize_bytes(), 10000);
}

}  // namespace
}  // namespace velmora
