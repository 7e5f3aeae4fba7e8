// SPDX-License-Identifier: MIT
// Wire format between velmora-relay and its clients: one hello (client to
// relay), one ack (relay to client, with the ring descriptors), then any number
// of control messages. Little-endian, naturally aligned; both ends run on the
// same machine, so the structs are sent as they lie in memory.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace relay {

inline constexpr uint32_t HELLO_MAGIC = 0x564C4831;  // "VLH1"
inline constexpr uint32_t ACK_MAGIC = 0x564C4131;    // "VLA1"
inline constexpr uint32_t PROTOCOL_VERSION = 1;

// What every client plays: 48 kHz, stereo, float.
inline constexpr int32_t RELAY_RATE = 48000;     // frames per second
inline constexpr int32_t RELAY_CHANNELS = 2;     // samples per frame
inline constexpr int32_t RELAY_FRAMES_PER_MS = RELAY_RATE / 1000;

// What a 0 in the hello's fields means.
inline constexpr uint32_t HELLO_DEFAULT_STALL_MS = 1000;
inline constexpr uint32_t HELLO_DEFAULT_DECAY_QUIET_MS = 10000;
inline constexpr uint32_t HELLO_DEFAULT_DECAY_WINDOW_MS = 5000;
inline constexpr uint32_t HELLO_DEFAULT_BACKOFF_MAX = 32;

// hello_msg.flags
inline constexpr uint32_t HELLO_FLAG_MIC = 1u << 0;
inline constexpr uint32_t HELLO_FLAG_EXCLUSIVE = 1u << 1;
inline constexpr uint32_t HELLO_FLAG_ADAPTIVE = 1u << 2;
inline constexpr uint32_t HELLO_FLAG_DECAY = 1u << 3;
inline constexpr uint32_t HELLO_FLAG_WATCHDOG = 1u << 4;

// control_msg.type
inline constexpr uint32_t CTL_MIC_ON = 1;
inline constexpr uint32_t CTL_MIC_OFF = 2;
inline constexpr uint32_t CTL_KEEPALIVE = 3;
// The client stops writing for a while and wants nothing it queued lost: the
// relay pauses its output stream (no callbacks, no underruns counted, no
// growth) until CTL_RESUME_OUTPUT starts it again. A relay that predates them
// ignores both, as it does every type it does not know.
inline constexpr uint32_t CTL_PAUSE_OUTPUT = 4;
inline constexpr uint32_t CTL_RESUME_OUTPUT = 5;
// The client has written its last frame: the ring running dry from here on is
// the end of its playing, not an underrun, and no reason to grow its target.
// Its next write ends the drain. A relay that predates it ignores it (and
// counts the dry ring as before).
inline constexpr uint32_t CTL_DRAINING = 6;

struct hello_msg {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
    int32_t perf;             // 0 none, 2 power saving, anything else low latency
    int32_t ms;               // wanted device buffer, ms; <= 0 = not given
    int32_t maxms;            // largest device buffer, ms; <= 0 = not given
    int32_t bf;               // wanted device buffer, frames (when ms is not given)
    int32_t mbf;              // largest device buffer, frames (when maxms is not given)
    uint32_t stall_ms;        // watchdog threshold, ms; 0 = HELLO_DEFAULT_STALL_MS
    uint32_t decay_quiet_ms;  // quiet time before a decay step, ms; 0 = HELLO_DEFAULT_DECAY_QUIET_MS
    uint32_t decay_window_ms; // window after a decay step, ms; 0 = HELLO_DEFAULT_DECAY_WINDOW_MS
    uint32_t backoff_max;     // cap of the decay backoff multiplier; 0 = HELLO_DEFAULT_BACKOFF_MAX
    int32_t id;               // printed in the relay's log lines
    uint32_t log;             // nonzero switches verbose logging on
    char settings_path[256];  // runtime settings file; "" = none; at most 255 bytes used
    char name[64];            // at most 63 bytes used
};
static_assert(sizeof(hello_msg) == 376);
// The longest settings path a hello can carry (the field keeps a terminating 0).
inline constexpr size_t HELLO_SETTINGS_PATH_MAX = sizeof(hello_msg::settings_path) - 1;
static_assert(HELLO_SETTINGS_PATH_MAX == 255);
static_assert(offsetof(hello_msg, magic) == 0);
static_assert(offsetof(hello_msg, version) == 4);
static_assert(offsetof(hello_msg, flags) == 8);
static_assert(offsetof(hello_msg, perf) == 12);
static_assert(offsetof(hello_msg, ms) == 16);
static_assert(offsetof(hello_msg, maxms) == 20);
static_assert(offsetof(hello_msg, bf) == 24);
static_assert(offsetof(hello_msg, mbf) == 28);
static_assert(offsetof(hello_msg, stall_ms) == 32);
static_assert(offsetof(hello_msg, decay_quiet_ms) == 36);
static_assert(offsetof(hello_msg, decay_window_ms) == 40);
static_assert(offsetof(hello_msg, backoff_max) == 44);
static_assert(offsetof(hello_msg, id) == 48);
static_assert(offsetof(hello_msg, log) == 52);
static_assert(offsetof(hello_msg, settings_path) == 56);
static_assert(offsetof(hello_msg, name) == 312);

struct ack_msg {
    uint32_t magic;
    int32_t status;            // 0 = set up, descriptors attached; else a negative AAudio code
    int32_t sample_rate;       // of the client's output stream, Hz
    int32_t frames_per_burst;  // of the output stream
    int32_t buffer_frames;     // output stream buffer size after opening
    uint32_t out_capacity;     // frames of the out ring
    uint32_t in_capacity;      // frames of the in ring; 0 = none
    int32_t in_rate;           // Hz of the in ring; 0 = none
    int32_t mic_status;        // 1 = mic asked for and not available
    uint32_t reserved;
};
static_assert(sizeof(ack_msg) == 40);
static_assert(offsetof(ack_msg, status) == 4);
static_assert(offsetof(ack_msg, sample_rate) == 8);
static_assert(offsetof(ack_msg, frames_per_burst) == 12);
static_assert(offsetof(ack_msg, buffer_frames) == 16);
static_assert(offsetof(ack_msg, out_capacity) == 20);
static_assert(offsetof(ack_msg, in_capacity) == 24);
static_assert(offsetof(ack_msg, in_rate) == 28);
static_assert(offsetof(ack_msg, mic_status) == 32);
static_assert(offsetof(ack_msg, reserved) == 36);

struct control_msg {
    uint32_t type;
    uint32_t reserved;  // not examined
};
static_assert(sizeof(control_msg) == 8);
static_assert(offsetof(control_msg, type) == 0);
static_assert(offsetof(control_msg, reserved) == 4);

// The ack's ancillary buffer always has room for two descriptors. Its size
// follows the ABI's cmsghdr, whose length word is a size_t: 24 bytes on 64-bit
// ABIs, 20 on 32-bit ones (armeabi-v7a, armhf, i386).
inline constexpr size_t ACK_CONTROL_BYTES = CMSG_SPACE(2 * sizeof(int));
static_assert(ACK_CONTROL_BYTES == (sizeof(size_t) == 8 ? 24 : 20));

}  // namespace relay
