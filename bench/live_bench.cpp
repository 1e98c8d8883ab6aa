// Live recording speed: progress writes per second on a real live database (the
// runtime writes one per recording and second, up to ten at a time), the due
// check over 500 follows, progress lines parsed per second, plans built per
// second, the launcher's start-to-exit time against QProcess run directly, one
// scheduling pass of the runtime over 500 follows (probes answered at once and
// their time left out), and the CPU time of recording a local HLS broadcast
// through the runtime against the same Streamlink command run on its own.
// Prints one "name: value" line per figure.

#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "base/clock.h"
#include "live/live_runtime.h"
#include "live/live_store.h"
#include "live/recording.h"
#ifdef VELMORA_BENCH_HAS_TEST_SUPPORT
#include "../tests/live/live_publisher.h"
#endif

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

// Answers every probe "offline" at once and keeps the time it spent.
class InstantProber final : public LiveProber {
 public:
  LiveProbeResult probe(const LivePlatformAdapter&, const QString&) override {
    QElapsedTimer timer;
    timer.start();
    LiveProbeResult result;
    result.status = LiveProbeStatus::Offline;
    ++calls;
    spent_ns += timer.nsecsElapsed();
    return result;
  }
  qint64 spent_ns = 0;
  int calls = 0;
};

// Milliseconds of one runtime pass over 500 due follows, probe time excluded.
double tick_ms_500_follows(const QString& folder) {
  LiveStore store(folder + QStringLiteral("/tick.sqlite3"));
  for (int i = 0; i < 500; ++i) {
    const QString key = QStringLiteral("follow%1").arg(i);
    const auto channel =
        store.upsert_channel(QStringLiteral("twitch"), key, QStringLiteral("https://www.twitch.tv/") + key);
    store.create_follow(channel.id, folder + QStringLiteral("/out"), {}, 1'700'000'000.0);
  }
  ManualClock clock(1'700'000'000.0);
  InstantProber prober;
  LiveRuntimeConfig config;
  config.store = &store;
  config.prober = &prober;
  config.clock = &clock;
  config.temporary_directory = folder + QStringLiteral("/temp");
  LiveRuntime runtime(config);
  runtime.start(false);
  constexpr int passes = 5;
  QElapsedTimer timer;
  qint64 total_ns = 0;
  for (int pass = 0; pass < passes; ++pass) {
    clock.advance(3600);  // every follow is due again
    const qint64 probe_before = prober.spent_ns;
    timer.start();
    runtime.tick();
    total_ns += timer.nsecsElapsed() - (prober.spent_ns - probe_before);
  }
  if (prober.calls != passes * 500) std::fprintf(stderr, "tick probed %d follows\n", prober.calls);
  return static_cast<double>(total_ns) / 1e6 / passes;
}

#ifdef VELMORA_BENCH_HAS_TEST_SUPPORT
// CPU seconds (user + system) a process has used so far, from /proc.
double process_cpu_seconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) / ::sysconf(_SC_CLK_TCK);
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The pid of the running program whose command line holds `marker`.
qint64 pid_mentioning(const QByteArray& marker) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(marker)) return entry.toLongLong();
  }
  return 0;
}

// Swaps the channel link for the local broadcast and remembers the command.
class LocalLauncher final : public ProcessLauncher {
 public:
  LocalLauncher(QString channel, QString stream) : channel_(std::move(channel)), stream_(std::move(stream)) {}
  std::unique_ptr<RunningProcess> start(const QStringList& command) override {
    QStringList mapped = command;
    for (QString& argument : mapped) {
      if (argument == channel_) argument = stream_;
    }
    last = mapped;
    return real_.start(mapped);
  }
  QStringList last;

 private:
  QString channel_, stream_;
  PopenProcessLauncher real_;
};

class LiveProberStub final : public LiveProber {
 public:
  LiveProbeResult probe(const LivePlatformAdapter&, const QString&) override {
    LiveProbeResult result;
    result.status = LiveProbeStatus::Live;
    result.stream_id = QStringLiteral("bench");
    result.title = QStringLiteral("Bench");
    return result;
  }
};

// CPU of recording `seconds` of a local broadcast through the runtime (the
// recorder plus everything this process spent meanwhile) over the CPU of the
// same recorder command run directly.
double recording_cpu_ratio(const QString& folder, int seconds) {
  const QString streamlink = QStandardPaths::findExecutable(QStringLiteral("streamlink"));
  if (streamlink.isEmpty()) return -1;
  const QString www = folder + QStringLiteral("/www");
  test::LocalHttpServer server(www);
  test::LivePublisher publisher(www);
  const QString channel_url = QStringLiteral("https://www.twitch.tv/bench");
  LiveStore store(folder + QStringLiteral("/cpu.sqlite3"));
  const auto channel = store.upsert_channel(QStringLiteral("twitch"), QStringLiteral("bench"), channel_url);
  store.create_follow(channel.id, folder + QStringLiteral("/Live"));
  LiveProberStub prober;
  LocalLauncher launcher(channel_url, server.url(QStringLiteral("/live.m3u8")));
  LiveRuntimeConfig config;
  config.store = &store;
  config.prober = &prober;
  config.launcher = &launcher;
  config.streamlink_command_prefix = QStringList{streamlink};
  config.ffmpeg_path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  config.temporary_directory = folder + QStringLiteral("/temp");
  double ours = 0;
  QStringList command;
  {
    LiveRuntime runtime(config);
    runtime.start(true);  // probes the follow and launches the recorder
    command = launcher.last;
    const qint64 pid = pid_mentioning(command.value(command.indexOf(QStringLiteral("--output")) + 1).toUtf8());
    const double own_before = own_cpu_seconds();
    // The runtime thread's pace: one pass a second.
    for (int i = 0; i < seconds; ++i) {
      QThread::sleep(1);
      runtime.tick();
    }
    ours = process_cpu_seconds(pid) + (own_cpu_seconds() - own_before);
    runtime.stop_all();
  }
  QProcess direct;
  direct.setProcessChannelMode(QProcess::MergedChannels);
  direct.start(command.first(), command.mid(1));
  direct.waitForStarted(10000);
  QThread::sleep(static_cast<unsigned long>(seconds));
  const double theirs = process_cpu_seconds(direct.processId());
  direct.kill();
  direct.waitForFinished(5000);
  return theirs > 0 ? ours / theirs : -1;
}
#endif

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
  std::printf("live_tick_ms_500_follows: %.2f\n", tick_ms_500_follows(folder.path()));
#ifdef VELMORA_BENCH_HAS_TEST_SUPPORT
  std::printf("recording_cpu_ratio: %.3f\n", recording_cpu_ratio(folder.path(), 10));
#endif
  return 0;
}
