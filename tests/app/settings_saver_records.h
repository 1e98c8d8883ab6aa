#pragma once

#include "app/settings.h"

namespace velmora::test {

// The two records the crash test's saver alternates between; they differ in
// many fields (and in length) so a torn write would show.
inline Settings saver_record(int which) {
  Settings s = Settings::defaults();
  if (which == 0) {
    s.language = QStringLiteral("de");
    s.ui_scale = 1.25;
    s.skipped_application_version = QStringLiteral("1.0.0");
  } else {
    s.language = QStringLiteral("ja");
    s.ui_scale = 2.5;
    s.max_concurrent_downloads = 3;
    s.skipped_application_version = QString(2000, QChar(0x00e9));  // long and escaped
    s.live_enabled = false;
  }
  return s;
}

}  // namespace velmora::test
