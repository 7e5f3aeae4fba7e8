#include "mic.h"

namespace relay {

// No capture stream yet: every client that asks is told the microphone is
// unavailable.
bool mic_attach(relay_client*, int32_t*) { return false; }

void mic_consumers_adjust(int32_t, const char*) {}

}  // namespace relay
