// SPDX-License-Identifier: MIT
// What an open grants: the builder's request, then the environment's capture
// settings (input streams), then a test's overrides.
#pragma once

#include "env_config.h"
#include "stream.h"

#include <aaudio_host/control.h>

namespace aaudio_host::detail {

// Checks the request and fills `out`; returns 0 or the AAudio error an open
// reports for an invalid request. `ov` may be null.
aaudio_result_t compute_grant(const BuilderRequest& req, const HostEnv& env,
                              const GrantOverrides* ov, Grant* out);

}  // namespace aaudio_host::detail
