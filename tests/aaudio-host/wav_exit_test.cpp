// A process that exits with its output stream still open (a daemon that does
// not wait for its clients at exit) leaves WAV and presentation files that
// hold everything its callbacks produced until then.
#include "presentation_csv.h"
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    const int k = g_calls.load();
    auto* f = static_cast<float*>(data);
    for (int32_t i = 0; i < n; ++i) {
        f[2 * i] = static_cast<float>(k);
        f[2 * i + 1] = 0.0f;
    }
    g_calls.fetch_add(1);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

// The child: plays until `calls` callbacks ran, notes how many had run, and
// exits without stopping or closing the stream.
[[noreturn]] void play_and_exit_open(const std::string& dir, int calls) {
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir.c_str(), 1);
    setenv("AAUDIO_HOST_PRESENTATION_LOG", "1", 1);
    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, kRate);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        AAudioStreamBuilder_setDataCallback(b, numbered, nullptr);
    });
    if (!o.stream || AAudioStream_requestStart(o.stream) != AAUDIO_OK) std::_Exit(3);
    if (!wait_until([&] { return g_calls.load() >= calls; })) std::_Exit(4);
    std::ofstream(dir + "/calls") << g_calls.load() << " " << aaudio_host::stream_id(o.stream) << "\n";
    std::exit(0);
}

TEST(WavAtExit, StreamLeftOpenKeepsEveryFramePlayed) {
    // The child is this program run again up to the statement (not a fork of
    // this process, which may have threads of earlier tests: a thread
    // sanitizer refuses new threads in such a child). It finds the directory
    // the parent made in the environment.
    constexpr const char* kDirVariable = "WAV_AT_EXIT_TEST_DIR";
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir;
    if (const char* d = std::getenv(kDirVariable)) {
        dir = d;
    } else {
        char tmpl[] = "/tmp/aaudio-wav-exit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv(kDirVariable, dir.c_str(), 1);
    }
    // 150 bursts: 0.6 s, past two of the header's periodic updates.
    EXPECT_EXIT(play_and_exit_open(dir, 150), ::testing::ExitedWithCode(0), "");
    unsetenv(kDirVariable);
    GTEST_FLAG_SET(death_test_style, style);

    int calls = 0, id = 0;
    std::ifstream(dir + "/calls") >> calls >> id;
    ASSERT_GE(calls, 150);
    SF_INFO info{};
    const std::string wav = dir + "/output-" + std::to_string(id) + ".wav";
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << wav;
    ASSERT_EQ(info.channels, 2);
    // At least the callbacks that had run before exit(), each one in order.
    EXPECT_GE(info.frames, static_cast<sf_count_t>(calls) * kBurst);
    std::vector<float> all(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    for (sf_count_t i = 0; i < info.frames; ++i)
        ASSERT_EQ(all[static_cast<size_t>(2 * i)], static_cast<float>(i / kBurst)) << "frame " << i;

    std::string header;
    EXPECT_GE(read_presentation_csv(presentation_csv(dir, id), &header).size(), static_cast<size_t>(calls));
    std::error_code ec;
    fs::remove_all(dir, ec);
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
