// Plans made from answers the real yt-dlp gave for ffmpeg-made HLS media
// (recorded by the contract tests into fixtures/).
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

#include "planning/preflight.h"
#include "support.h"

namespace velmora {
namespace {

// Gives an empty object when the file cannot be opened and also when its content is not a JSON
// object, because a failed parse leaves a null document. The test below treats both as a missing
// fixture.
QJsonObject fixture(const QString& name) {
  QFile file(test::tests_dir() + QStringLiteral("/planning/fixtures/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(RecordedPlans, RealAnswersPlanLikeTheEngineWouldDownload) {
  struct Case {
    const char* name;
    QString fixture;
    QString media_type;
    QString quality;
    std::vector<KnownMediaInput> known;
    // For quarantine and duplicate cases the id list stays empty and the size unset, and both are
    // compared too: a plan that is not ready must not carry a selection.
    PlanStatus status;
    QStringList ids;
    std::optional<qint64> size;
    // Unset means the detail is not checked, whereas an unset note or size is itself the expected
    // value.
    std::optional<QString> detail;
    std::optional<QString> note;
  };
  // The sizes fit a sum over the selected formats: 80 alone counts 20000 bytes, so 300 with 80 at
  // 95000 leaves 75000 for 300, and 600 with 80 at 170000 leaves 150000 for 600.
  const std::vector<Case> cases = {
      {"audio source as mp3",
       "generic_hls_audio.json",
       "audio",
       "mp3",
       {},
       PlanStatus::ready,
       {"96"},
       24000,
       std::nullopt,
       std::nullopt},
      {"video source at 240p",
       "generic_hls_video.json",
       "video",
       "240p",
       {},
       PlanStatus::ready,
       {"300", "80"},
       95000,
       std::nullopt,
       std::nullopt},
      {"video source capped at 360p",
       "generic_hls_video.json",
       "video",
       "1080p",
       {},
       PlanStatus::ready,
       {"600", "80"},
       170000,
       std::nullopt,
       QStringLiteral("1080p ist nicht verfügbar; 360p wird verwendet.")},
      {"audio from the video source",
       "generic_hls_video.json",
       "audio",
       "flac",
       {},
       PlanStatus::ready,
       {"80"},
       20000,
       std::nullopt,
       std::nullopt},
      {"video from an audio-only source",
       "generic_hls_audio.json",
       "video",
       "720p",
       {},
       PlanStatus::quarantine,
       {},
       std::nullopt,
       QStringLiteral("Kein Videoformat bis 720p ist öffentlich verfügbar."),
       std::nullopt},
      {"already queued",
       "generic_hls_video.json",
       "video",
       "720p",
       {KnownMedia{"Generic", "XyZvid12345", std::nullopt, std::nullopt}},
       PlanStatus::duplicate,
       {},
       std::nullopt,
       QStringLiteral("Dieses Video ist bereits in der Warteschlange oder wurde schon geladen."),
       std::nullopt},
      {"same title, nearly same length",
       "generic_hls_audio.json",
       "audio",
       "mp3",
       {KnownMedia{"youtube", "other123456", QStringLiteral("abcdef12345"), 3.5}},
       PlanStatus::quarantine,
       {},
       std::nullopt,
       QStringLiteral("Mögliche Dublette: gleicher bereinigter Titel und nahezu gleiche Länge."),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const QJsonObject answer = fixture(c.fixture);
    // Ends the whole test, not just this case, since a plan made from an empty answer would only
    // produce misleading failures.
    ASSERT_FALSE(answer.isEmpty()) << "missing fixture " << c.fixture.toStdString();
    // The planner gets the recorded answer through its lookup function, which ignores the
    // requested address, so this lookup needs no network. A new planner for each case keeps the
    // known media of one case out of the next.
    const PreflightPlanner planner([answer](const QString&) { return MetadataResult(answer); }, c.known);
    const DownloadPlan plan = planner.plan(answer.value("webpage_url").toString(), c.media_type, c.quality);
    EXPECT_EQ(plan.status, c.status) << c.name;
    EXPECT_EQ(plan.selected_format_ids(), c.ids) << c.name;
    EXPECT_EQ(plan.expected_filesize_bytes(), c.size) << c.name;
    if (c.detail) {
      EXPECT_EQ(plan.detail, c.detail) << c.name;
    }
    // A plan without a selection counts as having no note, so quarantined and duplicate plans can
    // be compared without reading an empty optional.
    EXPECT_EQ(plan.selection ? plan.selection->fallback_note : std::nullopt, c.note) << c.name;
    EXPECT_EQ(plan.extractor, QStringLiteral("generic")) << c.name;
  }
}

}  // namespace
}  // namespace velmora
