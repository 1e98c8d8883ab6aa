// Every seed of the fuzz corpus and every input that once broke a parser runs
// through the fuzz target's own check again, so a fixed fault stays fixed.

#include <gtest/gtest.h>

#include "check.h"

namespace velmora {
namespace {

TEST(FuzzRegressions, TxtImportKeepsHolding) {
  EXPECT_GT(fuzz::replay_kept_inputs(QStringLiteral("txt_import"), fuzz::check_txt_import), 0);
}

TEST(FuzzRegressions, ProbeKeepsHolding) {
  EXPECT_GT(fuzz::replay_kept_inputs(QStringLiteral("probe"), fuzz::check_probe), 0);
}

}  // namespace
}  // namespace velmora
