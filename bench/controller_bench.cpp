// Pause latency with a large queue and the rate of row pushes per running job.
// Prints "pause_ms_10k_rows: N" and "row_pushes_per_job_per_second: N".

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <thread>

#include "../tests/controller/controller_fixture.h"

namespace velmora {
namespace {

// Every job reports progress every 10 ms until it is cancelled.
class ChattyEngine final : public JobEngine {
 public:
  // `cancel->wait` serves as both pacing and stop check: it sleeps up to 10 ms and ends the loop
  // as soon as the flag is set. The only way out is the exception, so a job never completes during
  // a measurement. At 1000 bytes per report, the announced total would take 100,000 reports, at
  // least 1000 seconds.
  DownloadResult download(const DownloadRequest&, const ProgressObserver& progress, const EventFlag* cancel) override {
    qint64 done = 0;
    while (!cancel->wait(std::chrono::milliseconds(10))) {
      ProgressUpdate update;
      update.status = QStringLiteral("downloading");
      update.downloaded_bytes = done += 1000;
      update.total_bytes = 100'000'000;
      progress(update);
    }
    throw DownloadCancelled();
  }
};

// Builds a controller over a queue of `rows` links. The settings go to disk before the controller
// is constructed, so the limit on parallel jobs is already there to be read, and the queue is
// filled before the window is attached.
struct Setup {
  test::ControllerFixture f;
  explicit Setup(int rows, int concurrent) {
    f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": %1})").arg(concurrent));
    ControllerOptions options = f.options();
    options.clock = nullptr;  // real time: the throttle is what is measured
    options.engine_factory = [](const QString&, const std::optional<QString>&) {
      return std::make_unique<ChattyEngine>();
    };
    f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
    std::vector<QueueEntryInput> entries;
    for (int i = 0; i < rows; ++i) entries.emplace_back(QStringLiteral("https://vimeo.com/%1").arg(100000 + i));
    f.controller->queue().enqueue_many(entries, QStringLiteral("audio"), QStringLiteral("mp3"), f.downloads);
    f.controller->attach_window(&f.window);
  }
};

// Takes its argument by value because sorting reorders it. Five samples give index 2, the true
// middle; an empty list is not allowed.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run() {
  std::vector<double> pauses;
  for (int round = 0; round < 5; ++round) {
    // A fresh controller and queue for each round, so no pause benefits from rows an earlier round
    // has already touched.
    Setup s(10'000, 3);
    s.f.controller->start();
    // The timer must not start before active rows have reached the window, or the pause would hit
    // a queue that is still starting up.
    test::ControllerFixture::eventually([&] {
      int running = 0;
      for (const QueueRow& row : s.f.window.row_updates()) running += row.active ? 1 : 0;
      return running >= 3;
    });
    QElapsedTimer timer;
    timer.start();
    s.f.controller->pause();
    // Only the `pause()` call is timed; waiting for the workers to finish comes afterwards and
    // stays out of the figure.
    pauses.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    s.f.controller->wait_until_idle(10);
  }
  std::printf("pause_ms_10k_rows: %.2f\n", median(pauses));

  // With one row and one job, every push in the window belongs to that job, so dividing by the
  // time gives a rate per job.
  Setup s(1, 1);
  s.f.controller->start();
  test::ControllerFixture::eventually([&] { return !s.f.window.row_updates().empty(); });
  // Counting from here leaves out the pushes made while the job started. For example, 2 updates
  // before and 14 after give 12 / 3 = 4.00 per second.
  const size_t before = s.f.window.row_updates().size();
  const double seconds = 3.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  const size_t after = s.f.window.row_updates().size();
  s.f.controller->pause();
  s.f.controller->wait_until_idle(10);
  std::printf("row_pushes_per_job_per_second: %.2f\n", static_cast<double>(after - before) / seconds);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  velmora::run();
  return 0;
}
