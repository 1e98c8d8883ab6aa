// Live recording speed: progress writes per second on a real live database (the
// runtime writes one per recording and second, up to ten at a time), the due
// check over 500 follows, progress lines parsed per second, plans built per
// second, and the launcher's start-to-exit time against QProcess run directly.
// Prints one "name: value" line per figure.

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "live/live_store.h"
#include "live/recording.h"

namespace {

using namespace velmora;

double seconds(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

struct StoreFigures {
  double progress_writes_per_second = 0;
  double due_check_ms = 0;
};

StoreFigures store_figures(const QString& folder) {
  LiveStore store(folder + QStringLiteral("/live.sqlite3"));
  std::vector<qint64> recordings;
  for (int i = 0; i < 500; ++i) {
    const QString key = QStringLiteral("streamer%1").arg(i);
    const auto channel =
        store.upsert_channel(QStringLiteral("twitch"), key, QStringLiteral("https://www.twitch.tv/") + key);
    const auto follow = store.create_follow(channel.id, folder + QStringLiteral("/out"));
    if (i < 10) {
      recordings.push_back(
          store.create_recording(channel.id, QStringLiteral("s%1").arg(i), RecordingSource::follow, follow.id).id);
    }
  }
  StoreFigures figures;
  constexpr int writes = 3000;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < writes; ++i) {
    store.update_recording(recordings[static_cast<size_t>(i) % recordings.size()],
                           {.status = RecordingStatus::recording,
                            .downloaded_bytes = qint64(i) * 65536,
                            .speed_bytes_per_second = 750000.0});
  }
  figures.progress_writes_per_second = writes / seconds(timer);

  constexpr int checks = 200;
  size_t due = 0;
  timer.restart();
  for (int i = 0; i < checks; ++i) due += store.due_follows().size();
  figures.due_check_ms = seconds(timer) * 1000.0 / checks;
  if (due != static_cast<size_t>(checks) * 500) std::fprintf(stderr, "due check missed follows\n");
  return figures;
}

double progress_lines_per_second() {
  const QStringList lines{QStringLiteral("velmora-progress:1048576:524288.5:12.5%"),
                          QStringLiteral("[download] Written 265.84 KiB to /tmp/x.ts (5s @ 82.36 KiB/s)"),
                          QStringLiteral("[cli][info] Opening stream: 1080p60 (hls)"),
                          QStringLiteral("frame=  250 fps= 31 q=-1.0 size=     256kB time=00:00:10.00")};
  constexpr int rounds = 50000;
  int parsed = 0;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < rounds; ++i) {
    for (const QString& line : lines) parsed += parse_progress_line(line).has_value() ? 1 : 0;
  }
  const double rate = rounds * lines.size() / seconds(timer);
  if (parsed != rounds * 2) std::fprintf(stderr, "progress parsing changed: %d\n", parsed);
  return rate;
}

double plans_per_second(const QString& folder) {
  const LivePlatformAdapter& twitch = live_platforms().get(QStringLiteral("twitch"));
  LiveChannel channel;
  channel.platform = QStringLiteral("twitch");
  channel.channel_key = QStringLiteral("somename");
  channel.display_name = QStringLiteral("SomeName");
  RecordingPlanOptions options;
  options.url = QStringLiteral("https://www.twitch.tv/somename");
  options.output_directory = folder + QStringLiteral("/plans");
  options.yt_dlp_path = QStringLiteral("/usr/bin/yt-dlp");
  options.streamlink_command_prefix =
      QStringList{QStringLiteral("/usr/bin/velmora"), QStringLiteral("--streamlink-sidecar")};
  options.ffmpeg_path = QStringLiteral("/usr/bin/ffmpeg");
  constexpr int plans = 5000;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < plans; ++i) {
    options.stream_id = QStringLiteral("s%1").arg(i % 50);
    options.title = QStringLiteral("Abendstream Folge %1 – Live!").arg(i);
    options.quality = i % 2 ? QStringLiteral("720p") : QStringLiteral("best");
    build_recording_plan(twitch, channel, options);
  }
  return plans / seconds(timer);
}

// Milliseconds from start to observed exit of a short program, through the
// launcher (reader thread, poll every 5 ms) and through QProcess directly.
std::pair<double, double> launch_ms() {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("true"));
  constexpr int runs = 30;
  PopenProcessLauncher launcher;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < runs; ++i) {
    auto process = launcher.start({program});
    while (!process->poll()) QThread::msleep(5);
  }
  const double launcher_ms = seconds(timer) * 1000.0 / runs;
  timer.restart();
  for (int i = 0; i < runs; ++i) {
    QProcess process;
    process.start(program, {});
    process.waitForFinished(5000);
  }
  const double direct_ms = seconds(timer) * 1000.0 / runs;
  return {launcher_ms, direct_ms};
}

}  // namespace

int main() {
  QTemporaryDir folder;
  const StoreFigures store = store_figures(folder.path());
  std::printf("live_store_progress_writes_per_second: %.0f\n", store.progress_writes_per_second);
  std::printf("live_store_due_follows_500_ms: %.3f\n", store.due_check_ms);
  std::printf("live_progress_lines_per_second: %.0f\n", progress_lines_per_second());
  std::printf("live_recording_plans_per_second: %.0f\n", plans_per_second(folder.path()));
  const auto [launcher_ms, direct_ms] = launch_ms();
  std::printf("live_launcher_start_to_exit_ms: %.2f\n", launcher_ms);
  std::printf("qprocess_start_to_exit_ms: %.2f\n", direct_ms);
  std::printf("live_launcher_vs_qprocess_ratio: %.2f\n", launcher_ms / direct_ms);
  return 0;
}
