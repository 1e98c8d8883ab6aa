// Measures what the engine wrapper costs on top of yt-dlp itself: a ~100 MB
// local file is downloaded through DownloadEngine::download and through the
// very same command line run directly, alternating, and the medians compared.
// Also measures the progress-line parser on its own.
//
// Rounds: VELMORA_BENCH_ENGINE_ROUNDS (default 5).
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/process.h"
#include "engine/engine.h"
#include "engine/executables.h"
#include "support.h"

namespace {

using namespace velmora;

// Used both in the requested link and as the name of the served file, so the two carry the same
// id.
const QString MEDIA_ID = QStringLiteral("AbCdEf12345");

// Starts the engine's own command with its last argument replaced by the local address. This
// relies on the engine putting the source link last; everything else in the command runs
// unchanged. `DownloadEngine` gets a plain pointer to it, so the runner must outlive the engine's
// downloads.
class LocalSourceRunner final : public ProcessRunner {
 public:
  explicit LocalSourceRunner(QString source) : source_(std::move(source)) {}
  std::unique_ptr<ChildProcess> start(const ProcessSpec& spec) override {
    // The spec arrives const, so the change is made on a copy.
    ProcessSpec local = spec;
    local.arguments.last() = source_;
    return SystemProcessRunner::instance().start(local);
  }

 private:
  QString source_;
};

// About 100 MB of incompressible H.264 and AAC, made once per build folder.
QString big_media(const QString& folder) {
  const QString cache = QStringLiteral(VELMORA_BINARY_DIR) + QStringLiteral("/bench-media/big-100mb.mp4");
  // An existing file is used as it is, without looking at its content. That is why ffmpeg writes
  // under another name first: the final name appears only after a successful run.
  if (!QFileInfo::exists(cache)) {
    QDir().mkpath(QFileInfo(cache).path());
    // The name still ends in .mp4 because ffmpeg picks the container from the extension.
    const QString partial = cache + QStringLiteral(".partial.mp4");
    QProcess ffmpeg;
    // The length and bit rate set the size: 10.5 s at 80 Mbit/s is 840 Mbit, or about 105 MB. The
    // added noise gives the encoder enough detail to use up that rate; the plain test picture
    // would compress to far less.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"),
                                            QStringLiteral("error"),
                                            QStringLiteral("-y"),
                                            QStringLiteral("-f"),
                                            QStringLiteral("lavfi"),
                                            QStringLiteral("-i"),
                                            QStringLiteral("testsrc=size=1280x720:rate=25"),
                                            QStringLiteral("-f"),
                                            QStringLiteral("lavfi"),
                                            QStringLiteral("-i"),
                                            QStringLiteral("sine=frequency=440"),
                                            QStringLiteral("-t"),
                                            QStringLiteral("10.5"),
                                            QStringLiteral("-vf"),
                                            QStringLiteral("noise=alls=100:allf=t+u"),
                                            QStringLiteral("-c:v"),
                                            QStringLiteral("libx264"),
                                            QStringLiteral("-preset"),
                                            QStringLiteral("ultrafast"),
                                            QStringLiteral("-b:v"),
                                            QStringLiteral("80M"),
                                            QStringLiteral("-maxrate"),
                                            QStringLiteral("80M"),
                                            QStringLiteral("-bufsize"),
                                            QStringLiteral("40M"),
                                            QStringLiteral("-c:a"),
                                            QStringLiteral("aac"),
                                            QStringLiteral("-shortest"),
                                            partial});
    // Allows ten minutes. Without the media nothing can be measured, so a failure ends the program
    // instead of returning a path.
    if (!ffmpeg.waitForFinished(600000) || ffmpeg.exitCode() != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", ffmpeg.readAllStandardError().constData());
      std::exit(1);
    }
    QFile::rename(partial, cache);
  }
  const QString target = QDir(folder).filePath(MEDIA_ID + QStringLiteral(".mp4"));
  // Both `link` and `QFile::copy` refuse to replace an existing target, so it has to go first.
  QFile::remove(target);
  // A hard link: the test server refuses symbolic links that leave its root.
  if (::link(QFile::encodeName(cache).constData(), QFile::encodeName(target).constData()) != 0) {
    // Hard links cannot cross file systems, and the temporary folder is often on a different one
    // than the build folder.
    QFile::copy(cache, target);
  }
  return target;
}

// Run before each timed download, since yt-dlp skips a download whose output file already exists
// and would then finish far too fast. Hidden files go too; subfolders are left alone.
void empty_folder(const QString& folder) {
  QDir dir(folder);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) dir.remove(name);
}

// With an even count the two middle values are averaged: 1, 2, 4, 5 gives 3.0. The list must not
// be empty, which holds here because there is at least one round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Unset, non-numeric, zero and negative values all lead to 5 rounds.
  const int rounds = std::max(1, qEnvironmentVariableIntValue("VELMORA_BENCH_ENGINE_ROUNDS") > 0
                                     ? qEnvironmentVariableIntValue("VELMORA_BENCH_ENGINE_ROUNDS")
                                     : 5);

  // Source and outputs live in separate folders, so emptying an output folder before a run cannot
  // delete the served file.
  QTemporaryDir served;
  QTemporaryDir wrapped_folder;
  QTemporaryDir direct_folder;
  QTemporaryDir engine_folder;
  const QString media = big_media(served.path());
  test::LocalHttpServer server(served.path());
  const QString local = server.url(QStringLiteral("/") + MEDIA_ID + QStringLiteral(".mp4"));
  const QString engine_path = resolve_engine_executable(engine_folder.path());

  DownloadRequest request;
  // A normal watch link, so the command is built as for a real request; the local address is put
  // in only afterwards.
  request.source = QStringLiteral("https://www.youtube.com/watch?v=") + MEDIA_ID;
  request.media_type = QStringLiteral("video");
  request.format_or_quality = QStringLiteral("720p");

  LocalSourceRunner runner(local);
  const DownloadEngine engine(engine_path, std::nullopt, &runner);
  // The folder must be set before `build_command`, which turns the request into the fixed direct
  // command. `run_wrapped` later points the same request at its own folder without affecting that
  // command.
  request.output_directory = direct_folder.path();
  QStringList direct_command = engine.build_command(request);
  // The same replacement that `LocalSourceRunner` makes, so both sides fetch the same address.
  direct_command.last() = local;

  auto run_wrapped = [&]() -> double {
    empty_folder(wrapped_folder.path());
    request.output_directory = wrapped_folder.path();
    QElapsedTimer timer;
    timer.start();
    const DownloadResult result = engine.download(request);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Half the source size is a deliberately loose limit: for 105 MB, anything under 52.5 MB
    // fails. A missing file has size 0 and fails too, so a broken download cannot pass as a fast
    // one.
    if (QFileInfo(result.destination).size() < QFileInfo(media).size() / 2) {
      std::fprintf(stderr, "wrapped download is too small\n");
      std::exit(1);
    }
    return seconds;
  };
  // `lowered` runs the direct command at the wrapper's lowered priority, which
  // separates what the pipe reading costs from what the priority costs on a
  // busy machine.
  auto run_direct = [&](bool lowered) -> double {
    empty_folder(direct_folder.path());
    QProcess process;
    if (lowered) {
      // Runs in the child between fork and exec, so only the engine is lowered and the benchmark
      // keeps its own priority.
      process.setChildProcessModifier([] { [[maybe_unused]] int ignored = ::nice(10); });
    }
    // Both output channels go straight to the null device, so this side has no pipe for the
    // benchmark to read.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setWorkingDirectory(direct_folder.path());
    QElapsedTimer timer;
    timer.start();
    process.start(direct_command.first(), direct_command.mid(1));
    process.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      std::fprintf(stderr, "direct run failed\n");
      std::exit(1);
    }
    return seconds;
  };

  std::vector<double> wrapped;
  std::vector<double> direct;
  std::vector<double> direct_lowered;
  // One untimed pair warms the file cache and the engine's first start; then
  // the order rotates every round so no side always runs in the same place.
  run_wrapped();
  run_direct(false);
  for (int round = 0; round < rounds; ++round) {
    for (int slot = 0; slot < 3; ++slot) {
      // Round 0 runs cases 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Every case
      // comes up once per round, so the three `back()` values printed below belong to the same
      // round.
      switch ((round + slot) % 3) {
        case 0:
          wrapped.push_back(run_wrapped());
          break;
        case 1:
          direct.push_back(run_direct(false));
          break;
        default:
          direct_lowered.push_back(run_direct(true));
          break;
      }
    }
    std::fprintf(stderr, "round %d: wrapped %.3f s, direct %.3f s, direct lowered %.3f s\n", round, wrapped.back(),
                 direct.back(), direct_lowered.back());
  }

  // The parser alone, on a realistic mix of progress lines.
  const QStringList lines = {
      QStringLiteral("__VELMORA_PROGRESS__downloading|1048576|104857600|42|2496921.6|NA|NA"),
      QStringLiteral("__VELMORA_PROGRESS__downloading|52428800|104857600.0|3|25000000.5|17|40"),
      QStringLiteral("__VELMORA_PROGRESS__downloading|1024|NA|NA"),
      QStringLiteral("__VELMORA_PROGRESS__finished|104857600|104857600|0|NA|NA|NA"),
  };
  const int parse_count = 400000;
  qint64 checksum = 0;
  QElapsedTimer parse_timer;
  parse_timer.start();
  for (int i = 0; i < parse_count; ++i) {
    const auto update = parse_download_progress_line(lines.at(i % lines.size()));
    // Adding up the results and printing the sum keeps the parsing from being optimised away. A
    // line that yields no update or no byte count adds 0.
    checksum += update ? update->downloaded_bytes.value_or(0) : 0;
  }
  const double parse_seconds = parse_timer.nsecsElapsed() / 1e9;

  // Context goes to stderr, which leaves only the figures on stdout.
  std::fprintf(stderr, "rounds: %d, file bytes: %lld, parser checksum: %lld\n", rounds,
               static_cast<long long>(QFileInfo(media).size()), static_cast<long long>(checksum));
  std::printf("engine_wrapped_median_seconds: %.3f\n", median(wrapped));
  std::printf("engine_direct_median_seconds: %.3f\n", median(direct));
  // A ratio of 1.050 means the wrapped run took 5 % longer than the direct one.
  std::printf("engine_overhead_ratio: %.3f\n", median(wrapped) / median(direct));
  std::printf("engine_direct_lowered_priority_median_seconds: %.3f\n", median(direct_lowered));
  std::printf("engine_overhead_ratio_same_priority: %.3f\n", median(wrapped) / median(direct_lowered));
  std::printf("progress_lines_per_second: %.0f\n", parse_count / parse_seconds);
  return 0;
}
