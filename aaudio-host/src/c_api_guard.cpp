// SPDX-License-Identifier: MIT
#include "c_api_guard.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

namespace aaudio_host::detail {

aaudio_result_t result_of_exception(const char* function) noexcept {
    aaudio_result_t r = AAUDIO_ERROR_INTERNAL;
    const char* why = "unexpected exception";
    try {
        throw;
    } catch (const std::bad_alloc&) {
        r = AAUDIO_ERROR_NO_MEMORY;
        why = "out of memory";
    } catch (const std::system_error& e) {
        // std::thread reports a thread the system refuses (RLIMIT_NPROC, no
        // room for a stack) as EAGAIN: a shortage that may pass.
        if (e.code() == std::errc::resource_unavailable_try_again) {
            r = AAUDIO_ERROR_UNAVAILABLE;
            why = "resource temporarily unavailable";
        } else {
            why = "system error";
        }
    } catch (...) {
    }
    // No allocation here: stderr is unbuffered.
    std::fprintf(stderr, "aaudio-host: %s: %s, returning %d\n", function, why, r);
    return r;
}

}  // namespace aaudio_host::detail
