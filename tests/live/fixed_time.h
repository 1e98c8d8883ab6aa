#pragma once

namespace velmora::test {

// The fixed moment (November 2023, seconds since the epoch) that the tests of
// the live stores and rules count their times from.
inline constexpr double T0 = 1'700'000'000.0;

}  // namespace velmora::test
