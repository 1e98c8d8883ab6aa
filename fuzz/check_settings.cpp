// The settings file is edited by hand: any bytes load as a repaired record or
// as nothing (the caller then takes the defaults), and a loaded record written
// back loads again as the same record, so a save never changes the settings.

#include "app/settings.h"
#include "check.h"

namespace velmora::fuzz {

void check_settings(QByteArrayView data) {
  const std::optional<Settings> loaded = settings_from_json(data.toByteArray());
  if (!loaded) return;
  const QByteArray written = settings_to_json(*loaded);
  const std::optional<Settings> again = settings_from_json(written);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(*again == *loaded);
  FUZZ_REQUIRE(settings_to_json(*again) == written);
}

}  // namespace velmora::fuzz
