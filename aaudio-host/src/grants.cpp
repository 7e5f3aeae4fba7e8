// SPDX-License-Identifier: MIT
#include "grants.h"

#include <cstdint>

#include <algorithm>

namespace aaudio_host::detail {
namespace {

constexpr int32_t kDefaultRate = 48000;
constexpr int32_t kDefaultChannels = 2;
constexpr int32_t kMaxChannels = 8;
constexpr int32_t kMinRate = 8000;
constexpr int32_t kMaxRate = 768000;
constexpr int32_t kDefaultCapacityBursts = 16;
// Like a real device, the engine has a largest buffer it grants; a request
// beyond it gets this many frames (rounded down to whole bursts).
constexpr int32_t kMaxCapacityFrames = 65536;

aaudio_result_t validate(const BuilderRequest& r) {
    if (r.direction != AAUDIO_DIRECTION_OUTPUT && r.direction != AAUDIO_DIRECTION_INPUT)
        return AAUDIO_ERROR_ILLEGAL_ARGUMENT;
    if (r.sample_rate != AAUDIO_UNSPECIFIED &&
        (r.sample_rate < kMinRate || r.sample_rate > kMaxRate))
        return AAUDIO_ERROR_INVALID_RATE;
    if (r.channels != AAUDIO_UNSPECIFIED && (r.channels < 1 || r.channels > kMaxChannels))
        return AAUDIO_ERROR_OUT_OF_RANGE;
    switch (r.format) {
        case AAUDIO_FORMAT_UNSPECIFIED: case AAUDIO_FORMAT_PCM_I16: case AAUDIO_FORMAT_PCM_FLOAT:
        case AAUDIO_FORMAT_PCM_I24_PACKED: case AAUDIO_FORMAT_PCM_I32:
            break;
        default:
            return AAUDIO_ERROR_INVALID_FORMAT;
    }
    if (r.sharing != AAUDIO_SHARING_MODE_EXCLUSIVE && r.sharing != AAUDIO_SHARING_MODE_SHARED)
        return AAUDIO_ERROR_ILLEGAL_ARGUMENT;
    if (r.perf != AAUDIO_PERFORMANCE_MODE_NONE && r.perf != AAUDIO_PERFORMANCE_MODE_POWER_SAVING &&
        r.perf != AAUDIO_PERFORMANCE_MODE_LOW_LATENCY)
        return AAUDIO_ERROR_ILLEGAL_ARGUMENT;
    if (r.capacity < 0 || r.frames_per_callback < 0) return AAUDIO_ERROR_OUT_OF_RANGE;
    return AAUDIO_OK;
}

// Android mixes every output stream that does not ask for low latency
// (performance modes NONE and POWER_SAVING) in AudioFlinger's normal or
// deep-buffer mixer instead of a fast track: its callbacks come once per
// mixer period, about 20 ms, and the mixer pulls a whole period from the
// track while the app writes the next, so a track on that path never holds
// less than two periods (AudioTrack's minimum frame count there).
constexpr int32_t kMixerPeriodsPerSecond = 50;  // 20 ms
constexpr int32_t kMixerMinBufferBursts = 2;

bool on_mixer_path(bool input, aaudio_performance_mode_t perf) {
    return !input && perf != AAUDIO_PERFORMANCE_MODE_LOW_LATENCY;
}

int32_t mixer_burst(const HostEnv& env, int32_t rate) {
    if (env.mixer_burst > 0) return env.mixer_burst;
    return std::max(rate / kMixerPeriodsPerSecond, 1);
}

// In 64 bits: a client may ask for a capacity near INT32_MAX. The result stays
// a whole number of units that fits int32.
int32_t round_up(int32_t v, int32_t unit) {
    int64_t r = (static_cast<int64_t>(v) + unit - 1) / unit * unit;
    if (r > INT32_MAX) r = static_cast<int64_t>(INT32_MAX) / unit * unit;
    return static_cast<int32_t>(r);
}

}  // namespace

aaudio_result_t compute_grant(const BuilderRequest& req, const HostEnv& env,
                              const GrantOverrides* ov, Grant* g) {
    if (aaudio_result_t r = validate(req); r != AAUDIO_OK) return r;
    bool input = req.direction == AAUDIO_DIRECTION_INPUT;

    g->sample_rate = req.sample_rate ? req.sample_rate : kDefaultRate;
    g->channels = req.channels ? req.channels : kDefaultChannels;
    // The engine renders i16 and float; other requested formats get float.
    g->format = req.format == AAUDIO_FORMAT_PCM_I16 ? AAUDIO_FORMAT_PCM_I16
                                                    : AAUDIO_FORMAT_PCM_FLOAT;
    if (input) {
        if (env.capture_rate) g->sample_rate = env.capture_rate;
        if (env.capture_channels) g->channels = env.capture_channels;
        if (env.capture_format) g->format = env.capture_format;
    }
    g->sharing = req.sharing;
    g->perf = req.perf;

    if (ov && ov->set_rate) g->sample_rate = ov->sample_rate;
    if (ov && ov->set_channels) g->channels = ov->channels;
    if (ov && ov->set_format) g->format = ov->format;
    if (ov && ov->set_sharing) g->sharing = ov->sharing;
    if (ov && ov->set_perf) g->perf = ov->perf;
    // The path follows the mode granted, so that what the stream reports is
    // what the engine does.
    const bool mixer = on_mixer_path(input, g->perf);
    g->engine_burst = mixer ? mixer_burst(env, g->sample_rate) : env.burst;
    g->burst = g->engine_burst;
    if (ov && ov->set_burst) {
        g->burst = ov->burst;  // reported as is, 0 and negative included
        if (ov->burst > 0) g->engine_burst = ov->burst;
    }

    int32_t b = g->engine_burst;
    int64_t capacity = req.capacity > 0 ? round_up(std::max(req.capacity, 2 * b), b)
                                        : int64_t(kDefaultCapacityBursts) * b;
    if (capacity > kMaxCapacityFrames) capacity = std::max(kMaxCapacityFrames / b * b, 2 * b);
    g->capacity = static_cast<int32_t>(capacity);
    if (ov && ov->set_capacity) g->capacity = ov->capacity;
    int32_t usable_capacity = g->capacity > 0 ? g->capacity : kDefaultCapacityBursts * b;
    g->buffer_size = std::min(2 * b, usable_capacity);
    g->min_buffer_size = mixer ? std::min(kMixerMinBufferBursts * b, usable_capacity) : 1;
    if (ov && ov->set_buffer_size) g->buffer_size = ov->buffer_size;
    // An override may make the device report odd bursts and capacities, but
    // the engine cannot run a stream without frames.
    if (g->sample_rate <= 0 || g->channels <= 0) return AAUDIO_ERROR_ILLEGAL_ARGUMENT;
    return AAUDIO_OK;
}

}  // namespace aaudio_host::detail
