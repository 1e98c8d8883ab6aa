#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <random>
#include <thread>

#include "app/settings.h"
#include "settings_saver_records.h"
#include "support.h"

namespace velmora {
namespace {

QByteArray read_bytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

int iterations() {
  bool ok = false;
  const int count = qEnvironmentVariableIntValue("VELMORA_CRASH_ITERATIONS", &ok);
  return ok && count > 0 ? count : 200;
}

// A process that saves the settings over and over is killed at random moments;
// the file must always be one of the two complete records, never a torn one.
TEST(SettingsCrash, KilledSaverLeavesOldOrNewFile) {
  test::TempDir dir;
  const QString path = dir.file(QStringLiteral("settings.json"));
  const SettingsStore store(path);
  store.save(test::saver_record(0));
  const QByteArray first = settings_to_json(test::saver_record(0));
  const QByteArray second = settings_to_json(test::saver_record(1));

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 25000);
  bool saw_first = false;
  bool saw_second = false;

  for (int i = 0; i < iterations(); ++i) {
    QProcess saver;
    saver.start(QStringLiteral(VELMORA_SETTINGS_SAVER), {path});
    // Generous limits: a loaded machine can take seconds to start a process.
    ASSERT_TRUE(saver.waitForStarted(30000));
    ASSERT_TRUE(saver.waitForReadyRead(30000));  // "ready": it is saving now
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    saver.kill();  // SIGKILL
    ASSERT_TRUE(saver.waitForFinished(30000));

    const QByteArray on_disk = read_bytes(path);
    ASSERT_TRUE(on_disk == first || on_disk == second)
        << "kill " << i << " (seed " << seed << ") left " << on_disk.left(200).toStdString();
    const auto parsed = settings_from_json(on_disk);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(store.load(), *parsed);
    (on_disk == first ? saw_first : saw_second) = true;
  }
  // Both records were seen, so the kills did land between and during saves.
  EXPECT_TRUE(saw_first);
  EXPECT_TRUE(saw_second);
}

}  // namespace
}  // namespace velmora
