// Small helpers for opening host AAudio streams in tests.
#pragma once

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "wait_until.h"

namespace aaudio_test {

struct OpenResult {
    aaudio_result_t result = AAUDIO_ERROR_INTERNAL;
    AAudioStream* stream = nullptr;
};

// Creates a builder, lets `configure` set it, opens and deletes the builder.
inline OpenResult open_stream(const std::function<void(AAudioStreamBuilder*)>& configure) {
    OpenResult r;
    AAudioStreamBuilder* b = nullptr;
    EXPECT_EQ(AAudio_createStreamBuilder(&b), AAUDIO_OK);
    if (!b) return r;
    if (configure) configure(b);
    r.result = AAudioStreamBuilder_openStream(b, &r.stream);
    EXPECT_EQ(AAudioStreamBuilder_delete(b), AAUDIO_OK);
    return r;
}

using test_support::wait_until;

}  // namespace aaudio_test
