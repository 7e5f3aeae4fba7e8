// SPDX-License-Identifier: MIT
#include "core/relay_stats.h"

namespace relay {

relay_stats_t relay_stats;

}  // namespace relay
