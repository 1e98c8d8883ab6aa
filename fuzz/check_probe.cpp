// The metadata probe's output and the preflight planner over it. The answer
// is picked from the lines as the probe does; the planner turns any map into a
// plan whose status agrees with its fields, and metadata planned against a
// record of itself is always an exact duplicate.

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "base/errors.h"
#include "check.h"
#include "engine/probe.h"
#include "planning/preflight.h"

namespace velmora::fuzz {
namespace {

MetadataResult no_runner(const QString&) {
  return std::monostate{};
}

void check_plan(const DownloadPlan& plan) {
  switch (plan.status) {
    case PlanStatus::ready:
      FUZZ_REQUIRE(plan.selection.has_value());
      FUZZ_REQUIRE(!plan.selection->format_ids.isEmpty());
      FUZZ_REQUIRE(!plan.expected_filesize_bytes() || *plan.expected_filesize_bytes() >= 0);
      break;
    case PlanStatus::quarantine:
      FUZZ_REQUIRE(plan.quarantine_reason.has_value());
      FUZZ_REQUIRE(plan.detail && !plan.detail->isEmpty());
      break;
    case PlanStatus::duplicate:
      FUZZ_REQUIRE(plan.duplicate_of.has_value());
      break;
  }
}

void check_answer(const QJsonObject& answer) {
  const PreflightPlanner planner(no_runner);
  const QString source = QStringLiteral("https://example.invalid/watch");
  check_plan(planner.plan_from_metadata(source, QStringLiteral("audio"), QStringLiteral("mp3"), answer));
  check_plan(planner.plan_from_metadata(source, QStringLiteral("video"), QStringLiteral("720p"), answer));

  try {
    const MediaInfo info = media_info_from_metadata(answer);
    const PreflightPlanner knowing(no_runner, {KnownMediaInput(info)});
    const DownloadPlan plan =
        knowing.plan_from_metadata(source, QStringLiteral("audio"), QStringLiteral("best"), answer);
    FUZZ_REQUIRE(plan.status == PlanStatus::duplicate);
    FUZZ_REQUIRE(plan.duplicate_kind == DuplicateKind::exact);
  } catch (const PreflightError&) {
  } catch (const InvalidArgument&) {
    // Metadata the planner reads may still lack what a known record needs.
  }

  // The collection walk, with a reference to a tab answered by the same map.
  constexpr int limit = 7;
  const QJsonArray entries = collection_entries(
      answer, [&answer](const QString&) { return answer; }, limit);
  FUZZ_REQUIRE(entries.size() <= limit);
}

}  // namespace

void check_probe(QByteArrayView data) {
  const QStringList lines = QString::fromUtf8(data).split(u'\n');
  for (const ProbeSourceKind kind : {ProbeSourceKind::url, ProbeSourceKind::search}) {
    if (const auto answer = probe_answer(lines, kind)) check_answer(*answer);
  }
}

}  // namespace velmora::fuzz
