/*
 * Gives adaptive_step an empty body, so calling it changes nothing.
 */
#include "adaptive.h"

namespace relay {

void adaptive_step(relay_client*, AAudioStream*, int32_t, uint32_t, uint32_t, int64_t) {}

}  // namespace relay
