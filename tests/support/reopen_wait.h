// SPDX-License-Identifier: MIT
// Waiting for a relay reopen worker to finish: it runs on its own detached
// thread, and a test's next step must not start while one still owns the
// record (or the microphone).
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "core/reopen_handoff.h"
#include "wait_until.h"

namespace test_support {

inline void wait_reopen_idle(const relay::reopen_handoff& h) {
    ASSERT_TRUE(wait_until([&] { return relay::reopen_idle(h); }, std::chrono::seconds(20), std::chrono::milliseconds(5)))
        << "the reopen worker did not finish (busy " << h.busy.load() << ", threads " << h.threads.load() << ")";
}

}  // namespace test_support
