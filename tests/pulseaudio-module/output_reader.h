// SPDX-License-Identifier: MIT
// Finds the impulses in what the host engine played (output-<id>.wav) and
// when the device presented them (output-<id>.presentation.csv).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace latency {

// Impulse index -> CLOCK_MONOTONIC ns at which the device presented it.
// Empty when a file is missing or unreadable (*why says which).
std::map<int, int64_t> presented_impulses(const std::string& wav, const std::string& csv,
                                          std::string* why);

}  // namespace latency
