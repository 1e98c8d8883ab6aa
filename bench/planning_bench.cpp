// Planning speed: plans per second from real engine answers (recorded in the
// test fixtures) against 1,000 known media, as an import batch plans them, and
// how fast 100,000 sources are cut into import batches. Prints one
// "name: value" line per figure.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>
#include <cstdio>

#include "planning/import_sessions.h"
#include "planning/preflight.h"

namespace {

using namespace velmora;

QJsonObject fixture(const QString& name) {
  QFile file(QStringLiteral(VELMORA_SOURCE_DIR "/tests/planning/fixtures/") + name);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "missing fixture %s\n", qPrintable(name));
    return {};
  }
  return QJsonDocument::fromJson(file.readAll()).object();
}

double seconds(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

double plans_per_second() {
  const QJsonObject answers[] = {fixture("generic_hls_video.json"), fixture("generic_hls_audio.json")};
  std::vector<KnownMediaInput> known;
  for (int i = 0; i < 1000; ++i)
    known.emplace_back(KnownMedia{"youtube", QStringLiteral("known%1").arg(i, 6, 10, QLatin1Char('0')),
                                  QStringLiteral("Bekanntes Video – Folge %1 (Live!)").arg(i), 100.0 + i});
  int turn = 0;
  const PreflightPlanner planner([&](const QString&) { return MetadataResult(answers[turn++ % 2]); }, known);
  constexpr int plans = 20000;
  int ready = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < plans; ++i) {
    // The runner alternates video and audio answers; ask each for its own kind.
    const bool video = i % 2 == 0;
    const DownloadPlan plan =
        planner.plan(QStringLiteral("http://127.0.0.1:8000/x"), video ? "video" : "audio", video ? "1080p" : "mp3");
    ready += plan.status == PlanStatus::ready ? 1 : 0;
  }
  const double rate = plans / seconds(timer);
  if (ready != plans) std::fprintf(stderr, "only %d of %d plans were ready\n", ready, plans);
  return rate;
}

double batches_per_second() {
  QStringList sources;
  sources.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    sources << QStringLiteral("https://www.youtube.com/watch?v=v%1").arg(i, 10, 10, QLatin1Char('0'));
  constexpr int rounds = 50;
  qsizetype items = 0;
  QElapsedTimer timer;
  timer.start();
  for (int r = 0; r < rounds; ++r) {
    for (const ImportBatch& batch : iter_import_batches(sources)) items += batch.size();
  }
  const double elapsed = seconds(timer);
  if (items != static_cast<qsizetype>(rounds) * sources.size()) std::fprintf(stderr, "batches lost items\n");
  // Whole cuttings of the 100,000 sources per second.
  return rounds / elapsed;
}

}  // namespace

int main() {
  std::printf("plan_per_second: %.0f\n", plans_per_second());
  std::printf("iter_import_batches_per_second: %.1f\n", batches_per_second());
  return 0;
}
