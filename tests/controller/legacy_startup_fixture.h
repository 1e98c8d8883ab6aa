#pragma once

// The controller started the way an upgraded installation starts it: scripted
// live probes, processes and power, and optionally an engine script that the
// older Twitch service runs as its yt-dlp.

#include "../live/live_runtime_fixture.h"
#include "app/settings.h"
#include "controller_fixture.h"

namespace velmora::test {

struct LegacyStartupFixture : ControllerFixture {
  void start() {
    controller.reset();
    write_settings(QStringLiteral("{\"download_directory\": \"%1\", \"live_quality\": \"720p\"}").arg(downloads));
    ControllerOptions o = options();
    o.live_prober = &prober;
    o.live_launcher = &launcher;
    o.live_power = &power;
    if (!engine.isEmpty()) {
      o.engine_executable = [this](const QString&) { return engine; };
      o.ffmpeg_location = [] { return std::optional<QString>(FFMPEG); };
    }
    controller = std::make_unique<LocalDownloadController>(paths, o);
    seen_ = window.log_lines().size();
    controller->attach_window(&window);
  }
  // The log lines of the latest start.
  QStringList new_lines() { return window.log_lines().mid(seen_); }

  ScriptedProber prober;
  ScriptedLauncher launcher;
  CountingPower power;
  QString engine;  // "" keeps the fixture's (absent) engine
  qsizetype seen_ = 0;
};

}  // namespace velmora::test
