// SPDX-License-Identifier: MIT
// Fixture for the module's unit parts: the module's own functions, called
// directly on a zero-filled sink_userdata, against the deterministic AAudio
// engine (nothing runs by itself; streams only do what the test makes them do).
// PulseAudio's log goes to a private file so tests can read the module's lines.
#pragma once

// Before the pulsecore headers: one of them defines gettext() away when
// PulseAudio is built without NLS, which breaks <libintl.h> for the C++
// library headers.
#include <aaudio_host/control.h>
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "sink-userdata.h"
}

class ModuleUnitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record as pa__init() leaves it just before pa_create_aaudio_stream():
    // stereo in `format` at `rate`, the tuning arguments at their defaults.
    void init_record(pa_sample_format_t format = PA_SAMPLE_S16LE, uint32_t rate = 48000);
    // pa_create_aaudio_stream() on the record; the engine's view of the stream after it.
    int create_stream();
    aaudio_host::StreamInfo stream_info() const;
    int stream_id() const { return aaudio_host::stream_id(u_.stream); }

    std::string log_text() const;

    sink_userdata u_{};

private:
    std::string log_path_;
};
