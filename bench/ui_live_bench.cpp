// The Live tab with 200 recordings, on the real window offscreen.
// Prints:
//   set_live_items_ms_200:       one snapshot of 200 rows whose bytes and speed
//                                changed, applied in place (goal under 20 ms)
//   set_live_items_first_ms_200: the first snapshot, which creates the rows
#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <cstdio>
#include <vector>

#include "ui/live_panel.h"
#include "ui/main_window.h"
#include "ui_bench_window.h"

namespace {

std::vector<velmora::LiveRow> snapshot(int rows, int round) {
  static const char* const statuses[] = {"recording", "queued", "starting", "retry_wait", "finalizing"};
  std::vector<velmora::LiveRow> live;
  for (int i = 1; i <= rows; ++i) {
    velmora::LiveRow row;
    row.id = QStringLiteral("follow:%1").arg(i);
    row.platform = QStringLiteral("Twitch");
    row.channel_url = QStringLiteral("https://www.twitch.tv/streamer%1").arg(i);
    row.title = QStringLiteral("Late night session %1").arg(i);
    row.status = QString::fromLatin1(statuses[i % 5]);
    row.active = i % 5 == 0;
    row.downloaded_bytes = 1'000'000LL * i + 250'000LL * round;
    row.speed_bytes_per_second = 800'000.0 + round;
    row.folder_path = QStringLiteral("/tmp");
    live.push_back(row);
  }
  return live;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::bench::use_offscreen_platform();
  QApplication app(argc, argv);
  velmora::bench::BenchWindow bench;
  velmora::DownloadMainWindow& window = bench.window;
  window.tabs()->setCurrentWidget(window.live_panel());
  QApplication::processEvents();

  constexpr int ROWS = 200;
  QElapsedTimer timer;
  timer.start();
  window.set_live_items(snapshot(ROWS, 0));
  QApplication::processEvents();
  const double first_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;

  // Snapshots as the controller sends them while recordings grow, each
  // followed by a repaint.
  constexpr int ROUNDS = 50;
  double total_ms = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    const std::vector<velmora::LiveRow> rows = snapshot(ROWS, round);
    timer.start();
    window.set_live_items(rows);
    QApplication::processEvents();
    total_ms += static_cast<double>(timer.nsecsElapsed()) / 1e6;
  }
  std::printf("set_live_items_ms_200: %.2f\n", total_ms / ROUNDS);
  std::printf("set_live_items_first_ms_200: %.2f\n", first_ms);
  return 0;
}
