// SPDX-License-Identifier: MIT
// A PipeWire playback client that plays an impulse train and notes, for
// every impulse, when the graph says it will be presented: the way an
// application keeping pictures in step with its audio asks.
//
// pw_stream's time report says that the first frame of a buffer queued now
// reaches the device at
//   now + delay + buffered + queued
// (pw_time: `delay` in the graph's rate, the others in the stream's), and
// the driver's clock in the position area says the same with its own
// `delay`. Both are written per impulse, for a test to hold against when
// the device really presented it.
//
// The buffers are filled in the graph's cycle (PW_STREAM_FLAG_RT_PROCESS),
// where that sum is exact: a buffer queued from the main loop instead (as
// pw-play does) waits for the next cycle, a quantum that PipeWire 0.3.65's
// `queued` does not count.
//
//   guest_pipewire_latency_probe --out FILE --seconds S [--latency N]
//
// FILE gets one line per impulse: index, predicted_ns (from pw_time),
// clock_predicted_ns (from the position's clock), delay_frames.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/node/io.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "impulse_train.h"

namespace {

constexpr int kChannels = 2;

struct Prediction {
    int64_t from_time = -1, from_clock = -1, delay = 0;
};

struct Probe {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_io_position* position = nullptr;
    const latency::ImpulseTrain* train = nullptr;
    int64_t pos = 0;
    bool draining = false;
    std::vector<Prediction> predictions;
    std::string error;
};

int64_t frames_ns(double frames, double rate) { return int64_t(frames * 1e9 / rate); }

void on_process(void* data) {
    auto* p = static_cast<Probe*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr) {
        pw_stream_queue_buffer(p->stream, b);
        return;
    }
    const int64_t left = p->train->total_frames() - p->pos;
    if (left <= 0) {
        d.chunk->size = 0;
        pw_stream_queue_buffer(p->stream, b);
        if (!p->draining) {
            p->draining = true;
            pw_stream_flush(p->stream, true);
        }
        return;
    }
    uint32_t frames = d.maxsize / (kChannels * sizeof(float));
    if (b->requested > 0) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    frames = uint32_t(std::min<int64_t>(frames, left));

    pw_time t{};
    pw_stream_get_time_n(p->stream, &t, sizeof(t));
    const double graph_rate = t.rate.num ? double(t.rate.denom) / t.rate.num : double(latency::kRate);
    // Where the first frame of this buffer is presented, by either report.
    const int64_t ahead = frames_ns(double(t.buffered + t.queued), latency::kRate);
    const int64_t first_by_time = t.now + frames_ns(double(t.delay), graph_rate) + ahead;
    int64_t first_by_clock = -1;
    if (p->position != nullptr && p->position->clock.rate.denom != 0) {
        const spa_io_clock& c = p->position->clock;
        first_by_clock = int64_t(c.nsec) + frames_ns(double(c.delay), double(c.rate.denom) / c.rate.num) + ahead;
    }

    auto* out = static_cast<float*>(d.data);
    p->train->render(p->pos, int32_t(frames), out);
    for (const int64_t f : p->train->impulse_frames()) {
        if (f < p->pos) continue;
        if (f >= p->pos + frames) break;
        const int k = p->train->impulse_at(f);
        const int64_t in_buffer = frames_ns(double(f - p->pos), latency::kRate);
        Prediction& pr = p->predictions[size_t(k)];
        pr.from_time = first_by_time + in_buffer;
        pr.from_clock = first_by_clock < 0 ? -1 : first_by_clock + in_buffer;
        pr.delay = t.delay;
    }
    d.chunk->offset = 0;
    d.chunk->stride = kChannels * sizeof(float);
    d.chunk->size = frames * kChannels * sizeof(float);
    b->size = frames;
    p->pos += frames;
    pw_stream_queue_buffer(p->stream, b);
}

void on_io_changed(void* data, uint32_t id, void* area, uint32_t size) {
    auto* p = static_cast<Probe*>(data);
    if (id == SPA_IO_Position) p->position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
}

void on_drained(void* data) { pw_main_loop_quit(static_cast<Probe*>(data)->loop); }

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* p = static_cast<Probe*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        p->error = error ? error : "stream error";
        pw_main_loop_quit(p->loop);
    }
}

const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.io_changed = on_io_changed;
    e.process = on_process;
    e.drained = on_drained;
    return e;
}();

}  // namespace

int main(int argc, char** argv) {
    std::string out_path;
    int seconds = 6;
    std::string node_latency;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--out")) out_path = argv[i + 1];
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--latency")) node_latency = argv[i + 1];
    }
    if (out_path.empty() || seconds <= 0) {
        std::fprintf(stderr, "usage: %s --out FILE --seconds S [--latency N/48000]\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    latency::ImpulseTrain train(latency::kRate / 2, int64_t(seconds) * latency::kRate);
    Probe p;
    p.train = &train;
    p.predictions.resize(train.impulse_frames().size());
    p.loop = pw_main_loop_new(nullptr);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME, "latency-probe", nullptr);
    if (!node_latency.empty()) pw_properties_set(props, PW_KEY_NODE_LATENCY, node_latency.c_str());
    p.stream = pw_stream_new_simple(pw_main_loop_get_loop(p.loop), "latency-probe", props, &kEvents, &p);
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = latency::kRate;
    info.channels = kChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    int res = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (res < 0) {
        std::fprintf(stderr, "cannot connect: %s\n", spa_strerror(res));
        return 1;
    }
    pw_main_loop_run(p.loop);
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    if (!p.error.empty()) {
        std::fprintf(stderr, "%s\n", p.error.c_str());
        return 1;
    }
    FILE* f = std::fopen(out_path.c_str(), "w");
    if (f == nullptr) return 1;
    for (size_t k = 0; k < p.predictions.size(); ++k) {
        const Prediction& pr = p.predictions[k];
        if (pr.from_time >= 0)
            std::fprintf(f, "%zu %lld %lld %lld\n", k, (long long)pr.from_time, (long long)pr.from_clock,
                         (long long)pr.delay);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
