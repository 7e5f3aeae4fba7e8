// SPDX-License-Identifier: MIT
// Collects why a connect failed, for velmora_connect_error.
#pragma once

#include <cstdint>

#include "velmora/client.h"

namespace velmora {

class ConnectReport {
public:
    explicit ConnectReport(velmora_connect_error *err);

    // Records the failure (printf-style message) and returns code.
    [[gnu::format(printf, 4, 5)]] int fail(int code, int sys_errno, const char *fmt, ...);
    void set_ack_status(int32_t status);

private:
    velmora_connect_error *err_;
};

} // namespace velmora
