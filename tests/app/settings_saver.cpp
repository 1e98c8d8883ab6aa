// Saves one of two settings records over and over, alternating, until killed.
// Usage: velmora_settings_saver <settings.json>
#include <QString>
#include <cstdio>

#include "app/settings.h"
#include "settings_saver_records.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora_settings_saver <settings.json>\n");
    return 2;
  }
  const velmora::SettingsStore store(QString::fromLocal8Bit(argv[1]));
  const velmora::Settings records[2] = {velmora::test::saver_record(0), velmora::test::saver_record(1)};
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned long i = 0;; ++i) store.save(records[i % 2]);
}
