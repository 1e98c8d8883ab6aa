// Application shell speed: settings save (atomic, flushed) and load, activity
// log appends and bounded reads over many days of logs, the hand-over of a
// second launch to the running instance, and (when the application is built)
// the real program's start until its window is up and a second launch's exit.
// Prints one "name: value" line per figure.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/activity_log.h"
#include "app/settings.h"
#include "app/single_instance.h"

namespace {

using namespace velmora;

// Median microseconds of `runs` calls.
double median_us(int runs, const std::function<void()>& work) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer timer;
    timer.start();
    work();
    samples.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
  }
  std::nth_element(samples.begin(), samples.begin() + runs / 2, samples.end());
  return samples[static_cast<size_t>(runs / 2)];
}

// A log folder with `days` files of `lines_per_day` lines each.
QString log_folder(const QString& root, int days, int lines_per_day) {
  const QString folder = root + QStringLiteral("/logs-%1x%2").arg(days).arg(lines_per_day);
  QDir().mkpath(folder);
  for (int d = 0; d < days; ++d) {
    QFile file(folder + QStringLiteral("/2026-%1-%2.log")
                            .arg(1 + d / 28, 2, 10, QLatin1Char('0'))
                            .arg(1 + d % 28, 2, 10, QLatin1Char('0')));
    file.open(QIODevice::WriteOnly);
    QByteArray text;
    for (int i = 0; i < lines_per_day; ++i)
      text += "[2026-01-01 10:00:00] Download abgeschlossen: https://www.youtube.com/watch?v=AbCdEf12345 (" +
              QByteArray::number(i) + ")\n";
    file.write(text);
  }
  return folder;
}

}  // namespace

#ifdef VELMORA_EXECUTABLE
// The real program with quiet settings (no update checks) in a fresh data home.
QProcess* start_application(const QString& data_home, const QString& instance_name) {
  QFile settings(data_home + QStringLiteral("/Velmora/Velmora Downloader/settings.json"));
  QDir().mkpath(QFileInfo(settings).path());
  if (settings.open(QIODevice::WriteOnly)) {
    settings.write(QStringLiteral("{\"download_directory\": \"%1/Medien\", \"check_for_updates_on_launch\": false, "
                                  "\"application_update_mode\": \"off\"}")
                       .arg(data_home)
                       .toUtf8());
  }
  auto* process = new QProcess;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("FERROWIN_SINGLE_INSTANCE_NAME"), instance_name);
  env.insert(QStringLiteral("XDG_DATA_HOME"), data_home);
  process->setProcessEnvironment(env);
  process->start(QStringLiteral(VELMORA_EXECUTABLE), {});
  return process;
}

// Milliseconds from start to "window shown", and of a second launch until it
// has handed over and exited; medians of `runs` launches.
std::pair<double, double> application_launch_ms(int runs) {
  std::vector<double> shown;
  std::vector<double> second_exit;
  for (int run = 0; run < runs; ++run) {
    QTemporaryDir home;
    const QString name = QStringLiteral("velmora-bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QProcess> first(start_application(home.filePath(QStringLiteral("first")), name));
    QByteArray errors;
    while (!errors.contains("velmora: window shown") && first->state() != QProcess::NotRunning &&
           timer.elapsed() < 60000) {
      first->waitForReadyRead(20);
      errors += first->readAllStandardError();
    }
    shown.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    timer.restart();
    std::unique_ptr<QProcess> second(start_application(home.filePath(QStringLiteral("second")), name));
    second->waitForFinished(60000);
    second_exit.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    first->terminate();
    first->waitForFinished(60000);
  }
  const auto median = [](std::vector<double> samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  };
  return {median(shown), median(second_exit)};
}
#endif

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;

  const SettingsStore store(dir.filePath(QStringLiteral("settings.json")));
  Settings settings = Settings::defaults();
  const double save_us = median_us(200, [&] {
    settings.last_engine_check_epoch += 1.0;
    store.save(settings);
  });
  const double load_us = median_us(2000, [&] { (void)store.load(); });

  DailyActivityLog log(dir.filePath(QStringLiteral("logs")));
  const double append_us = median_us(2000, [&] { log.append(QStringLiteral("Status: Warteschlange läuft")); });

  // Reading stays bounded: 6,000 and 60,000 lines on disk both give 5,000 entries.
  const DailyActivityLog small(log_folder(dir.path(), 6, 1000));
  const DailyActivityLog large(log_folder(dir.path(), 60, 1000));
  const double read_small_ms = median_us(9, [&] { (void)small.read_entries(); }) / 1e3;
  const double read_large_ms = median_us(5, [&] { (void)large.read_entries(); }) / 1e3;

  const QString name = QStringLiteral("velmora-bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  SingleInstanceCoordinator primary(name);
  primary.acquire_or_activate();
  const double handover_us = median_us(50, [&] {
    SingleInstanceCoordinator second(name);
    second.acquire_or_activate();
    QCoreApplication::processEvents();
  });

  std::printf("settings_save_us: %.1f\n", save_us);
  std::printf("settings_load_us: %.1f\n", load_us);
  std::printf("activity_log_append_us: %.1f\n", append_us);
  std::printf("activity_log_read_6000_lines_ms: %.2f\n", read_small_ms);
  std::printf("activity_log_read_60000_lines_ms: %.2f\n", read_large_ms);
  std::printf("activity_log_read_ratio_60000_vs_6000: %.2f\n", read_large_ms / read_small_ms);
  std::printf("single_instance_handover_us: %.1f\n", handover_us);
#ifdef VELMORA_EXECUTABLE
  const auto [shown_ms, second_exit_ms] = application_launch_ms(5);
  std::printf("application_window_shown_ms: %.0f\n", shown_ms);
  std::printf("second_launch_handover_exit_ms: %.0f\n", second_exit_ms);
#endif
  return 0;
}
