// SPDX-License-Identifier: MIT
// Units of time, for the conversions between the protocol's milliseconds,
// the clocks' nanoseconds and the sleeps' microseconds.
#pragma once

#include <cstdint>

namespace relay {

inline constexpr int64_t NS_PER_US = 1000;
inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;
inline constexpr int64_t US_PER_MS = 1000;
inline constexpr int64_t MS_PER_S = 1000;

}  // namespace relay
