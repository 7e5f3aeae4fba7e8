// SPDX-License-Identifier: MIT
// The exit handler that finishes the WAV files of streams still open: a
// forked child's exit() is not its parent's. (A process of its own that exits
// with a stream open: wav_output_test.cpp.)
#include "numbered_bursts.h"
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace aaudio_test;

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_calls{0};
bool g_forked_child = false;

}  // namespace

// LeakSanitizer's exit check asks this. A child forked from a process that
// plays has none of its threads, so what only those threads referred to
// would look leaked.
extern "C" int __lsan_is_turned_off() { return g_forked_child ? 1 : 0; }

namespace {

// Callback k writes k into every left sample.
aaudio_data_callback_result_t numbered(AAudioStream*, void*, void* data, int32_t n) {
    aaudio_test::write_burst_number(data, n, g_calls.load());
    g_calls.fetch_add(1);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

// A child forked while the stream plays shares the file; its exit() must not
// write its copy of the parent's queue into it.
TEST(WavAtExit, ForkedChildThatExitsLeavesTheParentsFileAlone) {
    char tmpl[] = "/tmp/aaudio-wav-fork-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir.c_str(), 1);
    g_calls = 0;
    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, kRate);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        AAudioStreamBuilder_setDataCallback(b, numbered, nullptr);
    });
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    ASSERT_EQ(o.result, AAUDIO_OK);
    const int id = aaudio_host::stream_id(o.stream);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([] { return g_calls.load() >= 60; }));
    // Between two of the writer's wake-ups its queue holds bursts not yet in the file.
    EXPECT_EXIT((g_forked_child = true, std::exit(0)), ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(wait_until([] { return g_calls.load() >= 120; }));
    ASSERT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);

    SF_INFO info{};
    const std::string wav = dir + "/output-" + std::to_string(id) + ".wav";
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << wav;
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(g_calls.load()) * kBurst);
    std::vector<float> all(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    for (sf_count_t i = 0; i < info.frames; ++i)
        ASSERT_EQ(all[static_cast<size_t>(2 * i)], static_cast<float>(i / kBurst)) << "frame " << i;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
