// SPDX-License-Identifier: MIT
// AAudioStream_getTimestamp on the real-time engine: a presented frame and its
// time from the same device timeline the presentation log is written from,
// and no timestamp before the first burst of a start is playing.
#include "presentation_csv.h"
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace aaudio_test;

namespace {

namespace fs = std::filesystem;

// Silence; while `hold` is set a callback waits (bounded) before it returns.
struct Holding {
    std::atomic<int> entered{0};
    std::atomic<bool> hold{false};

    static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void*, int32_t) {
        auto* self = static_cast<Holding*>(user);
        self->entered.fetch_add(1);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (self->hold.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

OpenResult open_output(Holding* h) {
    return open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, kRate);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        AAudioStreamBuilder_setDataCallback(b, Holding::cb, h);
    });
}

aaudio_result_t timestamp(AAudioStream* s, int64_t* pos, int64_t* t) {
    return AAudioStream_getTimestamp(s, CLOCK_MONOTONIC, pos, t);
}

TEST(DeviceTimestamp, NoneUntilTheFirstBurstOfAStartPlays) {
    Holding h;
    OpenResult o = open_output(&h);
    ASSERT_EQ(o.result, AAUDIO_OK);
    int64_t pos = -1, t = -1;
    EXPECT_EQ(timestamp(o.stream, &pos, &t), AAUDIO_ERROR_INVALID_STATE) << "open, never started";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "restart after a stop");
        int before = h.entered.load();
        int64_t last_pos = pos;
        h.hold = true;
        ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
        ASSERT_TRUE(wait_until([&] { return h.entered.load() > before; }));
        // Started, the first callback still running: nothing plays yet.
        EXPECT_EQ(timestamp(o.stream, &pos, &t), AAUDIO_ERROR_INVALID_STATE);
        int64_t released = mono_ns();
        h.hold = false;
        ASSERT_TRUE(wait_until([&] { return timestamp(o.stream, &pos, &t) == AAUDIO_OK; }));
        EXPECT_GE(t, released) << "presented once the burst existed";
        EXPECT_LE(t, mono_ns());
        EXPECT_GE(pos, last_pos < 0 ? 0 : last_pos) << "positions go on across a restart";
        // Frames keep being presented.
        int64_t pos2 = pos, t2 = t;
        ASSERT_TRUE(wait_until([&] { return timestamp(o.stream, &pos2, &t2) == AAUDIO_OK && pos2 > pos; }));
        EXPECT_GT(t2, t);

        ASSERT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
        EXPECT_EQ(timestamp(o.stream, &pos, &t), AAUDIO_ERROR_INVALID_STATE) << "stopped";
        pos = pos2;
    }
    EXPECT_EQ(timestamp(o.stream, nullptr, &t), AAUDIO_ERROR_NULL);
    EXPECT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
}

TEST(DeviceTimestamp, LiesOnThePresentationLogsTimeline) {
    char tmpl[] = "/tmp/aaudio-timestamp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir.c_str(), 1);
    setenv("AAUDIO_HOST_PRESENTATION_LOG", "1", 1);

    Holding h;
    OpenResult o = open_output(&h);
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    unsetenv("AAUDIO_HOST_PRESENTATION_LOG");
    ASSERT_EQ(o.result, AAUDIO_OK);
    int id = aaudio_host::stream_id(o.stream);
    // A deep buffer, so that even a loaded machine seldom lets it run dry.
    ASSERT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, 8 * kBurst), 8 * kBurst);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);

    struct Sample {
        int64_t pos, t;
    };
    std::vector<Sample> samples;
    int64_t pos, t;
    ASSERT_TRUE(wait_until([&] { return timestamp(o.stream, &pos, &t) == AAUDIO_OK; }));
    // Samples taken while the device never ran dry: after a dry spell the
    // timeline starts again, and a burst made then is logged as presented
    // when its callback returned.
    for (int i = 0; i < 200 && AAudioStream_getXRunCount(o.stream) == 0; ++i) {
        ASSERT_EQ(timestamp(o.stream, &pos, &t), AAUDIO_OK);
        if (AAudioStream_getXRunCount(o.stream) == 0) samples.push_back({pos, t});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);  // the log is complete

    const std::vector<PresentationRow> rows = read_presentation_csv(presentation_csv(dir, id));
    fs::remove_all(dir);
    ASSERT_FALSE(rows.empty());
    ASSERT_GE(samples.size(), 10u) << "the device ran dry at once; no samples to compare";
    for (const Sample& s : samples) {
        SCOPED_TRACE("timestamp at frame " + std::to_string(s.pos));
        auto it = std::upper_bound(rows.begin(), rows.end(), s.pos,
                                   [](int64_t v, const PresentationRow& r) { return v < r.frame; });
        ASSERT_NE(it, rows.begin());
        --it;
        ASSERT_LT(s.pos, it->frame + it->frames) << "a frame no callback delivered";
        int64_t logged = it->presented_ns + (s.pos - it->frame) * 1'000'000'000LL / kRate;
        // Both come from one timeline; they differ by the rounding of a frame.
        EXPECT_NEAR(double(s.t), double(logged), 50'000.0);
    }
    // Frames later in the stream are presented later.
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].pos, samples[i - 1].pos);
        EXPECT_GE(samples[i].t, samples[i - 1].t);
    }
}

}  // namespace
