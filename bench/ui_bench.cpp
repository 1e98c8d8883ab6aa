// Queue table speed and memory at 10,000 rows, on the real window offscreen.
// Prints:
//   set_queue_items_ms_10k: full refresh of 10,000 rows (goal under 200 ms)
//   update_queue_item_us:   one in-place update at 10,000 rows (goal under 200 us)
//   update_queue_item_with_paint_us: the same with the view repainting every 30 updates
//   rss_mb_10k_rows:        resident memory with 10,000 rows shown
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStatusBar>
#include <cstdio>
#include <vector>

#include "ui/main_window.h"
#include "ui_bench_window.h"

namespace {

velmora::QueueRow make_row(std::int64_t id, const QString& code, double progress) {
  velmora::QueueRow row;
  row.id = id;
  row.source = QStringLiteral("https://www.youtube.com/watch?v=bench%1").arg(id, 6, 10, QLatin1Char('0'));
  row.media_type = id % 2 ? QStringLiteral("Audio") : QStringLiteral("Video");
  row.format_or_quality = id % 2 ? QStringLiteral("MP3") : QStringLiteral("1080p");
  row.status_code = code;
  row.status = code == QLatin1String("running") ? QStringLiteral("Läuft") : QStringLiteral("Bereit");
  row.progress = progress;
  row.active = code == QLatin1String("running");
  row.folder_path = QStringLiteral("/tmp");
  if (row.active) {
    row.downloaded_bytes = static_cast<std::int64_t>(progress * 50'000'000);
    row.total_bytes = 50'000'000;
    row.speed_bytes_per_second = 1'250'000.0;
  }
  return row;
}

double resident_megabytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) {
      return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::bench::use_offscreen_platform();
  QApplication app(argc, argv);
  velmora::bench::BenchWindow bench;
  velmora::DownloadMainWindow& window = bench.window;

  constexpr int ROWS = 10'000;
  std::vector<velmora::QueueRow> forward, backward;
  for (int i = 1; i <= ROWS; ++i) forward.push_back(make_row(i, QStringLiteral("pending"), 0.0));
  backward.assign(forward.rbegin(), forward.rend());

  // Full refreshes: alternating the order forces a rebuild every time.
  constexpr int REFRESHES = 6;
  double refresh_total = 0;
  for (int round = 0; round < REFRESHES; ++round) {
    QElapsedTimer timer;
    timer.start();
    window.set_queue_items(round % 2 ? backward : forward);
    QApplication::processEvents();
    refresh_total += static_cast<double>(timer.nsecsElapsed()) / 1e6;
  }
  window.set_queue_items(forward);
  QApplication::processEvents();

  // In-place updates of running rows as progress reports arrive: three jobs
  // run at a time, and every so often one finishes and the next starts.
  constexpr int UPDATES = 3000;
  std::int64_t running[3] = {1, 2, 3};
  std::int64_t next = 4;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < UPDATES; ++i) {
    const int slot = i % 3;
    if (i % 60 == 59) {
      window.update_queue_item(make_row(running[slot], QStringLiteral("completed"), 1.0));
      running[slot] = next++;
    }
    window.update_queue_item(make_row(running[slot], QStringLiteral("running"), (i % 99) / 100.0));
  }
  const double update_us = static_cast<double>(timer.nsecsElapsed()) / 1e3 / UPDATES;

  // The same updates with the view repainting between batches, as it does
  // between the controller's reports.
  timer.start();
  for (int i = 0; i < UPDATES; ++i) {
    const int slot = i % 3;
    window.update_queue_item(make_row(running[slot], QStringLiteral("running"), ((i + 7) % 99) / 100.0));
    if (i % 30 == 29) QApplication::processEvents();
  }
  QApplication::processEvents();
  const double painted_us = static_cast<double>(timer.nsecsElapsed()) / 1e3 / UPDATES;

  std::printf("set_queue_items_ms_10k: %.1f\n", refresh_total / REFRESHES);
  std::printf("update_queue_item_us: %.1f\n", update_us);
  std::printf("update_queue_item_with_paint_us: %.1f\n", painted_us);
  std::printf("rss_mb_10k_rows: %.1f\n", resident_megabytes());
  return 0;
}
