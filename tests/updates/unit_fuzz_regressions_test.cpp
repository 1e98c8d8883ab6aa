// Every seed of the fuzz corpus and every input that once broke a parser runs
// through the fuzz target's own check again, so a fixed fault stays fixed.

#include <gtest/gtest.h>

#include "check.h"

namespace velmora {
namespace {

TEST(FuzzRegressions, UpdatesKeepsHolding) {
  EXPECT_GT(fuzz::replay_kept_inputs(QStringLiteral("updates"), fuzz::check_updates), 0);
}

}  // namespace
}  // namespace velmora
