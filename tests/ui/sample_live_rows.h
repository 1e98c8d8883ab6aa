#pragma once

#include <QDir>
#include <vector>

#include "controller/window_contract.h"

namespace velmora::test {

// Three recordings as the Live tab shows them: two running (Twitch, Kick),
// one finalising. Used wherever a test draws or measures the Live tab.
inline std::vector<LiveRow> sample_live_rows() {
  std::vector<LiveRow> live;
  for (int i = 1; i <= 3; ++i) {
    LiveRow row;
    row.id = QStringLiteral("follow:%1").arg(i);
    row.platform = i == 2 ? QStringLiteral("Kick") : QStringLiteral("Twitch");
    row.channel_url = QStringLiteral("https://www.twitch.tv/streamer%1").arg(i);
    row.title = QStringLiteral("Late night session %1").arg(i);
    row.status = i == 3 ? QStringLiteral("finalizing") : QStringLiteral("recording");
    row.active = i != 3;
    row.downloaded_bytes = 734003200LL * i;
    row.speed_bytes_per_second = i == 3 ? 0.0 : 812000.0 * i;
    row.folder_path = QDir::tempPath();
    live.push_back(row);
  }
  return live;
}

}  // namespace velmora::test
