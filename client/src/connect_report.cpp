// SPDX-License-Identifier: MIT
#include "connect_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velmora {

// Fills the caller's optional error struct as a connect goes on: zeroed first, then given errno,
// message and ack status, while fail hands its code back unchanged, with or without a struct.
ConnectReport::ConnectReport(velmora_connect_error *err) : err_(err) {
    if (err_) std::memset(err_, 0, sizeof *err_);
}

int ConnectReport::fail(int code, int sys_errno, const char *fmt, ...) {
    if (!err_) return code;
    err_->sys_errno = sys_errno;
    va_list ap;
    va_start(ap, fmt);
    // A message longer than the array is cut, still zero-terminated.
    std::vsnprintf(err_->message, sizeof err_->message, fmt, ap);
    va_end(ap);
    return code;
}

void ConnectReport::set_ack_status(int32_t status) {
    if (err_) err_->ack_status = status;
}

} // namespace velmora
