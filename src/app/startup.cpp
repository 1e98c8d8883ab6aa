/*
 * Turns the settings and the engine's presence into a plan of update checks, without starting any
 * itself.
 */
#include "app/startup.h"

namespace velmora {

LaunchChecks plan_launch_checks(const Settings& settings, bool engine_present) {
  LaunchChecks checks;
  checks.engine = settings.check_for_updates_on_launch || !engine_present;
  checks.application = settings.application_update_mode != QStringLiteral("off");
  return checks;
}

}  // namespace velmora
