#pragma once

#include "app/settings.h"

namespace velmora {

// Which update checks the window is asked to run after its first paint.
struct LaunchChecks {
  bool engine = false;       // schedule_engine_update_check
  bool application = false;  // schedule_application_update_check

  bool operator==(const LaunchChecks&) const = default;
};

// From the controller's settings: the engine check when launch checks are on,
// or whenever the engine executable is missing (a missing engine is always
// offered); the application check unless its mode is "off".
LaunchChecks plan_launch_checks(const Settings& settings, bool engine_present);

}  // namespace velmora
