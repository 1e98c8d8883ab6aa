// TXT import figures: planning speed with recorded probe answers (no engine)
// and the peak memory of reading and cutting a 100,000-line file.

#include <sys/resource.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>

#include "planning/import_sessions.h"
#include "planning/importer.h"
#include "planning/preflight.h"

using namespace velmora;

namespace {

// Formats 0 to 3 are audio only and 4 to 11 video only. Heights repeat every six entries, from 144
// to 864, so the 720 that the video plans ask for occurs as video at i = 4 and i = 10, both mp4.
QJsonObject recorded_answer(const QString& id) {
  QJsonArray formats;
  for (int i = 0; i < 12; ++i) {
    formats.append(QJsonObject{{"format_id", QString::number(200 + i)},
                               {"ext", i % 2 ? "webm" : "mp4"},
                               {"height", 144 * (1 + i % 6)},
                               {"acodec", i < 4 ? "opus" : "none"},
                               {"vcodec", i < 4 ? "none" : "avc1.4d401f"},
                               {"abr", 48 + i * 16},
                               {"tbr", 300 + i * 100}});
  }
  return QJsonObject{{"extractor", "youtube"},
                     {"id", id},
                     {"title", "Recorded title " + id},
                     {"duration", 215.0},
                     {"formats", formats}};
}

// Linux reports `ru_maxrss` in kilobytes. It is the highest value since the process started and
// never falls, so it has to be read before any other heavy work.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  // Reading and cutting first, so the peak is its own.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.txt"));
  {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    for (int i = 0; i < 100000; ++i) {
      // Padding to 11 characters gives each line its own id of the usual length: 42 becomes
      // AAAAAAAAA42.
      file.write(QStringLiteral("https://www.youtube.com/watch?v=%1\n").arg(i, 11, 10, QLatin1Char('A')).toUtf8());
    }
  }
  const std::vector<ImportEntry> entries = parse_txt_file(path);
  QStringList sources;
  sources.reserve(static_cast<qsizetype>(entries.size()));
  for (const ImportEntry& entry : entries) sources << entry.value;
  const std::vector<ImportBatch> batches = iter_import_batches(sources);
  // Taken while entries, sources and batches are all still in memory, and before planning can
  // raise the peak.
  const double rss = peak_rss_mb();

  // Planning: 2000 sources against 5000 known media.
  std::vector<KnownMediaInput> known;
  // These ids start with K and the imported ones are padded with A, so no source shares an id with
  // known media.
  for (int i = 0; i < 5000; ++i)
    known.emplace_back(KnownMedia{"youtube", QStringLiteral("K%1").arg(i), "Other", 100.0});
  // The last 11 characters of the link are the id written above, so each source gets an answer of
  // its own.
  const PreflightPlanner planner(
      [](const QString& source) -> MetadataResult { return recorded_answer(source.right(11)); }, known);
  const int count = 2000;
  const auto start = std::chrono::steady_clock::now();
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // Odd entries are planned as audio and even ones as video, so the rate covers both kinds
    // equally.
    const DownloadPlan plan = planner.plan(sources.at(i), i % 2 ? "audio" : "video", i % 2 ? "mp3" : "720p");
    ready += plan.status == PlanStatus::ready ? 1 : 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("import_plans_ready: %d\n", ready);
  std::printf("import_batches_of_100k_lines: %zu\n", batches.size());
  std::printf("import_plan_per_second: %.0f\n", count / seconds);
  std::printf("import_100k_lines_peak_rss_mb: %.1f\n", rss);
  // If any plan is not ready, the speed was measured on different work, so the exit code reports
  // failure.
  return ready == count ? 0 : 1;
}
