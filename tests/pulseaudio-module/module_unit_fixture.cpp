// SPDX-License-Identifier: MIT
#include "module_unit_fixture.h"

extern "C" {
#include <pulsecore/log.h>
}

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Selects the deterministic engine before resetting it, then sends PulseAudio's log to a fresh
// file that log_text() reads and TearDown() removes. After a failed ASSERT here gtest skips the
// test body but still runs TearDown().
void ModuleUnitTest::SetUp() {
    ASSERT_TRUE(aaudio_host::use_deterministic_engine());
    aaudio_host::reset();

    char tmpl[] = "/tmp/quillon-unit-log-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the log target opens the file again by its path.
    close(fd);
    log_path_ = tmpl;
    // Parsed by the library rather than built from the enum: the enum's
    // numbering depends on how the library was configured (journal support).
    pa_log_target* target = pa_log_parse_target(("file:" + log_path_).c_str());
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(pa_log_set_target(target), 0);
    pa_log_target_free(target);
    pa_log_set_level(PA_LOG_DEBUG);
}

void ModuleUnitTest::TearDown() {
    if (u_.stream) AAudioStream_close(u_.stream);
    u_.stream = nullptr;
    aaudio_host::reset();

    // The log leaves the file before the file is unlinked, so later lines still land somewhere
    // visible.
    pa_log_target* target = pa_log_parse_target("stderr");
    pa_log_set_target(target);
    pa_log_target_free(target);
    unlink(log_path_.c_str());
}

void ModuleUnitTest::init_record(pa_sample_format_t format, uint32_t rate) {
    // Replaces the whole record, u_.stream included, so call this before create_stream():
    // TearDown() closes only the stream u_ still points to.
    u_ = sink_userdata{};
    u_.sample_spec.format = format;
    u_.sample_spec.rate = rate;
    u_.sample_spec.channels = 2;
    u_.volume = 1.0f;
    u_.perf_mode = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY;
    u_.adaptive = 1;
}

int ModuleUnitTest::create_stream() { return pa_create_aaudio_stream(&u_); }

aaudio_host::StreamInfo ModuleUnitTest::stream_info() const {
    aaudio_host::StreamInfo info;
    // ASSERT cannot be used in a function that returns a value; a failed lookup marks the test
    // failed and returns the default info.
    EXPECT_TRUE(aaudio_host::stream_info(stream_id(), &info));
    return info;
}

std::string ModuleUnitTest::log_text() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
