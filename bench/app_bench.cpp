// Application shell speed: settings save (atomic, flushed) and load, activity
// log appends and bounded reads over many days of logs, and the hand-over of a
// second launch to the running instance. Prints one "name: value" line per figure.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <functional>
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
  return 0;
}
