// Every seed of the fuzz corpus and every input that once broke a parser runs
// through the fuzz target's own check again, so a fixed fault stays fixed.

#include <gtest/gtest.h>

#include "check.h"

namespace velmora {
namespace {

TEST(FuzzRegressions, I18nKeepsHolding) {
  EXPECT_GT(fuzz::replay_kept_inputs(QStringLiteral("i18n"), fuzz::check_i18n), 0);
}

}  // namespace
}  // namespace velmora
