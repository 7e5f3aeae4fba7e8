// SPDX-License-Identifier: MIT
// AAUDIO_HOST_PRESENTATION_LOG: when the real-time engine's modelled device
// presented each burst, written next to the stream's WAV file.
#include "presentation_csv.h"
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace aaudio_test;

namespace {

namespace fs = std::filesystem;

// Writes its callback number into every left sample and keeps the time each
// callback was entered; one callback sleeps so that the device runs dry.
struct Numbered {
    static constexpr int kMax = 4096;
    std::atomic<int> calls{0};
    std::atomic<int64_t> entered[kMax] = {};
    int sleep_at = -1;
    int sleep_ms = 0;

    static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void* data, int32_t n) {
        auto* self = static_cast<Numbered*>(user);
        int k = self->calls.load();
        if (k < kMax) self->entered[k] = mono_ns();
        auto* f = static_cast<float*>(data);
        for (int32_t i = 0; i < n; ++i) {
            f[2 * i] = static_cast<float>(k);
            f[2 * i + 1] = 0.0f;
        }
        if (k == self->sleep_at) std::this_thread::sleep_for(std::chrono::milliseconds(self->sleep_ms));
        self->calls.fetch_add(1);
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

// Left channel of a stereo WAV file.
std::vector<float> left_channel(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 2) {
        if (f) sf_close(f);
        return {};
    }
    std::vector<float> all(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> left(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < left.size(); ++i) left[i] = all[2 * i];
    return left;
}

class PresentationLog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/aaudio-presentation-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("AAUDIO_HOST_OUTPUT_DIR");
        unsetenv("AAUDIO_HOST_PRESENTATION_LOG");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Plays `calls` callbacks through a 2-burst buffer; returns the stream id.
    int play(Numbered* n, int calls) {
        OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
            AAudioStreamBuilder_setSampleRate(b, kRate);
            AAudioStreamBuilder_setChannelCount(b, 2);
            AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
            AAudioStreamBuilder_setDataCallback(b, Numbered::cb, n);
        });
        EXPECT_EQ(o.result, AAUDIO_OK);
        if (!o.stream) return -1;
        EXPECT_EQ(AAudioStream_getFramesPerBurst(o.stream), kBurst);
        EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), 2 * kBurst);
        int id = aaudio_host::stream_id(o.stream);
        EXPECT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
        EXPECT_TRUE(wait_until([&] { return n->calls.load() >= calls; }));
        EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
        EXPECT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
        return id;
    }

    std::string csv_path(int id) const {
        return presentation_csv(dir_, id);
    }

    std::string dir_;
};

TEST_F(PresentationLog, EveryBurstPresentedAfterItsCallbackAtItsWavFrame) {
    setenv("AAUDIO_HOST_PRESENTATION_LOG", "1", 1);
    Numbered n;
    n.sleep_at = 60;  // well after priming; 40 ms outlasts the 8 ms buffer
    n.sleep_ms = 40;
    int id = play(&n, 150);
    ASSERT_GT(id, 0);

    std::string header;
    std::vector<PresentationRow> rows = read_presentation_csv(csv_path(id), &header);
    std::vector<float> left = left_channel(dir_ + "/output-" + std::to_string(id) + ".wav");
    EXPECT_EQ(header, "frame,frames,callback_ns,presented_ns");
    int calls = n.calls.load();
    ASSERT_EQ(static_cast<int>(rows.size()), calls);
    ASSERT_EQ(static_cast<long long>(left.size()), static_cast<long long>(calls) * kBurst);

    const int64_t buffer_ns = 2LL * kBurst * 1'000'000'000 / kRate;
    int within_buffer = 0;
    long long next_frame = 0;
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE("callback " + std::to_string(i));
        const PresentationRow& r = rows[i];
        // Contiguous bursts, and each row names the WAV frames its callback wrote.
        ASSERT_EQ(r.frame, next_frame);
        ASSERT_EQ(r.frames, kBurst);
        next_frame += r.frames;
        EXPECT_EQ(left[r.frame], static_cast<float>(i));
        // The engine's time is taken just before the callback, and the device
        // cannot present what the callback has not produced yet.
        int64_t entered = n.entered[i].load();
        EXPECT_LE(r.callback_ns, entered);
        EXPECT_GE(r.presented_ns, entered);
        if (i == n.sleep_at) {
            EXPECT_GE(r.presented_ns, entered + 40'000'000);
        }
        if (i > 0) {
            // Bursts are presented in order; after the device ran dry its
            // timeline starts again from what was delivered, so a burst may
            // follow the one before by less than its length, never precede it
            // (one frame of slack: the timeline counts whole frames).
            EXPECT_GE(r.presented_ns, rows[i - 1].presented_ns - 1'000'000'000LL / kRate);
        }
        if (r.presented_ns - r.callback_ns <= buffer_ns) ++within_buffer;
    }
    // A burst waits at most for what is in the buffer before it; callbacks
    // that came late only make that shorter.
    EXPECT_GE(within_buffer, calls / 2);
}

TEST_F(PresentationLog, NotWrittenUnlessAskedFor) {
    for (const char* value : {"", "0", "yes"}) {
        SCOPED_TRACE(std::string("AAUDIO_HOST_PRESENTATION_LOG=") + value);
        setenv("AAUDIO_HOST_PRESENTATION_LOG", value, 1);
        Numbered n;
        int id = play(&n, 5);
        ASSERT_GT(id, 0);
        EXPECT_TRUE(fs::exists(dir_ + "/output-" + std::to_string(id) + ".wav"));
        EXPECT_FALSE(fs::exists(csv_path(id)));
    }
}

}  // namespace
