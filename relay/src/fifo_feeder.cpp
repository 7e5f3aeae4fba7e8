#include "fifo_feeder.h"

#include "relay_log.h"

namespace relay {

void fifo_feeder_setup(const char*) { relay_log("mic-fifo: disabled"); }

}  // namespace relay
