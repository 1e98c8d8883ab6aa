// Queue speed: inserting rows, claiming the next job at 1,000 and at 100,000
// rows (the claim reads one row through its index, so the two should be
// close), and parsing import lines. Prints one "name: value" line per figure.

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/sqlite.h"
#include "planning/importer.h"
#include "planning/queue.h"

namespace {

using velmora::DownloadQueue;

// The queue is opened before the timer starts, so the rate covers the 5,000 enqueue calls alone.
// Each URL carries its own number, so no two calls pass the same address.
double enqueue_per_second(const QString& folder) {
  DownloadQueue queue(folder + "/enqueue.sqlite3");
  constexpr int rows = 5000;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < rows; ++i) queue.enqueue(QStringLiteral("https://example.com/watch/%1?utm_source=x").arg(i));
  return rows / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
}

// A queue file holding `rows` pending rows, filled in one transaction.
QString queue_with(const QString& folder, int rows) {
  const QString path = folder + QStringLiteral("/claim-%1.sqlite3").arg(rows);
  { DownloadQueue create(path); }
  // The block above opens and closes a DownloadQueue first, because the inserts below need the
  // queue_items table and nothing here creates it.
  velmora::SqliteConnection db(path);
  db.transaction([&] {
    for (int i = 0; i < rows; ++i) {
      db.execute(QStringLiteral("INSERT INTO queue_items (source_kind, source_value, normalized_key, status, "
                                "created_at, updated_at) VALUES ('url', ?1, ?2, 'pending', 1, 1)"),
                 {QStringLiteral("https://example.com/v/%1").arg(i), QStringLiteral("url://example.com/v/%1").arg(i)});
    }
  });
  return path;
}

// Median microseconds of one claim over `claims` claims.
double claim_us(const QString& path) {
  DownloadQueue queue(path);
  // Warm-up and measured claims come to at most 420, fewer than the 1,000 rows of the smaller
  // file, so both sizes start with enough pending rows.
  for (int i = 0; i < 20; ++i) queue.claim_next();  // warm the page cache
  constexpr int claims = 400;
  std::vector<double> samples;
  samples.reserve(claims);
  for (int i = 0; i < claims; ++i) {
    QElapsedTimer timer;
    timer.start();
    const auto item = queue.claim_next();
    // Stored before the check for an empty result, so samples holds at least one value and the
    // median has an element to read.
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
    if (!item) break;
  }
  std::sort(samples.begin(), samples.end());
  // With all 400 samples the index is 200, the upper of the two middle values; a few slow claims
  // barely move it.
  return samples[samples.size() / 2];
}

double parse_per_second() {
  const QStringList lines = {
      QStringLiteral("https://www.youtube.com/watch?v=abcDEF12345&list=PLx&si=zz&utm_source=a#t=5"),
      QStringLiteral("youtu.be/abcDEF12345?t=42"),
      QStringLiteral("HTTP://Example.COM//a//b/?b=2&a=1&flag&fbclid=9"),
      QStringLiteral("  Artist   -  Title (Live at Straße 2019)  "),
      QStringLiteral("# a comment line"),
  };
  constexpr int rounds = 40'000;
  qsizetype checksum = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < rounds; ++i) {
    for (const QString& line : lines) {
      // Adding up key lengths uses each parse result, and a total of zero reveals that nothing
      // parsed. Lines without an entry add nothing here but still count in the rate.
      if (const auto entry = velmora::parse_import_line(line)) checksum += entry->normalized_key.size();
    }
  }
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (checksum == 0) std::fprintf(stderr, "nothing parsed\n");
  // Five lines over 40,000 rounds make 200,000 parses, so a run of 0.5 seconds gives 400,000 per
  // second.
  return rounds * lines.size() / seconds;
}

}  // namespace

int main() {
  QTemporaryDir dir;
  const double enqueue = enqueue_per_second(dir.path());
  // queue_with returns before claim_us begins, so filling the file is not part of the measured
  // time.
  const double at_1k = claim_us(queue_with(dir.path(), 1'000));
  const double at_100k = claim_us(queue_with(dir.path(), 100'000));
  const double parse = parse_per_second();
  std::printf("enqueue_per_second: %.0f\n", enqueue);
  std::printf("claim_next_us_at_1k: %.1f\n", at_1k);
  std::printf("claim_next_us_at_100k: %.1f\n", at_100k);
  std::printf("claim_next_ratio_100k_vs_1k: %.2f\n", at_100k / at_1k);
  std::printf("parse_import_line_per_second: %.0f\n", parse);
  return 0;
}
