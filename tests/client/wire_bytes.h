// SPDX-License-Identifier: MIT
// The protocol's byte layout as the tests know it, written down here on its
// own (not taken from the library) so that a layout fault in the library
// shows up as a test failure instead of being shared by both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wire_bytes {

constexpr uint32_t kHelloMagic = 0x564C4831; // "VLH1"
constexpr uint32_t kAckMagic = 0x564C4131;   // "VLA1"
constexpr uint32_t kRingMagic = 0x564C5247;  // "VLRG"

constexpr std::size_t kHelloSize = 376;
constexpr std::size_t kAckSize = 40;
constexpr std::size_t kControlSize = 8;

namespace hello {
constexpr std::size_t magic = 0, version = 4, flags = 8, perf = 12, ms = 16, maxms = 20, bf = 24, mbf = 28,
                      stall_ms = 32, decay_quiet_ms = 36, decay_window_ms = 40, backoff_max = 44, id = 48, log = 52,
                      settings_path = 56, name = 312;
constexpr std::size_t settings_path_len = 256, name_len = 64;
} // namespace hello

namespace ack {
constexpr std::size_t magic = 0, status = 4, sample_rate = 8, frames_per_burst = 12, buffer_frames = 16,
                      out_capacity = 20, in_capacity = 24, in_rate = 28, mic_status = 32, reserved = 36;
} // namespace ack

namespace ring {
constexpr std::size_t magic = 0, version = 4, capacity = 8, rate = 12, channels = 16, reserved0 = 20,
                      write_index = 24, read_index = 28, wake_seq = 32, closed = 36, active = 40, target_fill = 44,
                      device_buffer = 48, burst = 52, underruns = 56, callbacks = 60, reserved1 = 64;
constexpr std::size_t header_size = 76, frame_bytes = 8;
} // namespace ring

inline uint32_t get_u32(const void *base, std::size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + off, 4);
    return v;
}
inline int32_t get_i32(const void *base, std::size_t off) { return static_cast<int32_t>(get_u32(base, off)); }
inline void put_u32(void *base, std::size_t off, uint32_t v) {
    std::memcpy(static_cast<unsigned char *>(base) + off, &v, 4);
}
inline void put_i32(void *base, std::size_t off, int32_t v) { put_u32(base, off, static_cast<uint32_t>(v)); }

} // namespace wire_bytes
