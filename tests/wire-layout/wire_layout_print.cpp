// SPDX-License-Identifier: MIT
// Prints the offset and size of every field of the socket messages and the
// ring header, as the relay and the client library see them, one per line.
// Built for two ABIs (say armhf and x86_64), the two listings must be equal:
// both ends of a connection may come from different builds, and the layout is
// fixed by the protocol, not by the compiler. Lines starting with '#' describe
// the build and are not compared.
#include <cstddef>
#include <cstdio>

#include "core/protocol.h"
#include "ring/ring.h"
#include "wire_format.h"

#define FIELD(type, member) \
    std::printf("%s.%s %zu %zu\n", #type, #member, offsetof(type, member), sizeof(type::member))
#define SIZE(type) std::printf("%s %zu\n", #type, sizeof(type))
#define VALUE(name) std::printf("%s %llu\n", #name, static_cast<unsigned long long>(name))

int main() {
    std::printf("# pointer bits %zu\n", sizeof(void*) * 8);

    using relay::ack_msg;
    using relay::control_msg;
    using relay::hello_msg;
    using relay::ring_header;
    SIZE(hello_msg);
    FIELD(hello_msg, magic);
    FIELD(hello_msg, version);
    FIELD(hello_msg, flags);
    FIELD(hello_msg, perf);
    FIELD(hello_msg, ms);
    FIELD(hello_msg, maxms);
    FIELD(hello_msg, bf);
    FIELD(hello_msg, mbf);
    FIELD(hello_msg, stall_ms);
    FIELD(hello_msg, decay_quiet_ms);
    FIELD(hello_msg, decay_window_ms);
    FIELD(hello_msg, backoff_max);
    FIELD(hello_msg, id);
    FIELD(hello_msg, log);
    FIELD(hello_msg, settings_path);
    FIELD(hello_msg, name);

    SIZE(ack_msg);
    FIELD(ack_msg, magic);
    FIELD(ack_msg, status);
    FIELD(ack_msg, sample_rate);
    FIELD(ack_msg, frames_per_burst);
    FIELD(ack_msg, buffer_frames);
    FIELD(ack_msg, out_capacity);
    FIELD(ack_msg, in_capacity);
    FIELD(ack_msg, in_rate);
    FIELD(ack_msg, mic_status);
    FIELD(ack_msg, reserved);

    SIZE(control_msg);
    FIELD(control_msg, type);
    FIELD(control_msg, reserved);

    SIZE(ring_header);
    FIELD(ring_header, magic);
    FIELD(ring_header, version);
    FIELD(ring_header, capacity);
    FIELD(ring_header, rate);
    FIELD(ring_header, channels);
    FIELD(ring_header, reserved0);
    FIELD(ring_header, write_index);
    FIELD(ring_header, read_index);
    FIELD(ring_header, wake_seq);
    FIELD(ring_header, closed);
    FIELD(ring_header, active);
    FIELD(ring_header, target_fill);
    FIELD(ring_header, device_buffer);
    FIELD(ring_header, burst);
    FIELD(ring_header, underruns);
    FIELD(ring_header, callbacks);
    FIELD(ring_header, reserved1);
    VALUE(relay::RING_HEADER_SIZE);
    VALUE(relay::RING_FRAME_BYTES);
    VALUE(relay::ring_bytes(relay::OUT_RING_FRAMES));

    using velmora::wire::AckMsg;
    using velmora::wire::ControlMsg;
    using velmora::wire::HelloMsg;
    using velmora::wire::RingHeader;
    SIZE(HelloMsg);
    FIELD(HelloMsg, magic);
    FIELD(HelloMsg, version);
    FIELD(HelloMsg, flags);
    FIELD(HelloMsg, perf);
    FIELD(HelloMsg, ms);
    FIELD(HelloMsg, maxms);
    FIELD(HelloMsg, bf);
    FIELD(HelloMsg, mbf);
    FIELD(HelloMsg, stall_ms);
    FIELD(HelloMsg, decay_quiet_ms);
    FIELD(HelloMsg, decay_window_ms);
    FIELD(HelloMsg, backoff_max);
    FIELD(HelloMsg, id);
    FIELD(HelloMsg, log);
    FIELD(HelloMsg, settings_path);
    FIELD(HelloMsg, name);

    SIZE(AckMsg);
    FIELD(AckMsg, magic);
    FIELD(AckMsg, status);
    FIELD(AckMsg, sample_rate);
    FIELD(AckMsg, frames_per_burst);
    FIELD(AckMsg, buffer_frames);
    FIELD(AckMsg, out_capacity);
    FIELD(AckMsg, in_capacity);
    FIELD(AckMsg, in_rate);
    FIELD(AckMsg, mic_status);
    FIELD(AckMsg, reserved);

    SIZE(ControlMsg);
    FIELD(ControlMsg, type);
    FIELD(ControlMsg, reserved);

    SIZE(RingHeader);
    FIELD(RingHeader, magic);
    FIELD(RingHeader, version);
    FIELD(RingHeader, capacity);
    FIELD(RingHeader, rate);
    FIELD(RingHeader, channels);
    FIELD(RingHeader, reserved0);
    FIELD(RingHeader, write_index);
    FIELD(RingHeader, read_index);
    FIELD(RingHeader, wake_seq);
    FIELD(RingHeader, closed);
    FIELD(RingHeader, active);
    FIELD(RingHeader, target_fill);
    FIELD(RingHeader, device_buffer);
    FIELD(RingHeader, burst);
    FIELD(RingHeader, underruns);
    FIELD(RingHeader, callbacks);
    FIELD(RingHeader, reserved1);
    VALUE(velmora::wire::kRingHeaderSize);
    VALUE(velmora::wire::kFrameBytes);
    VALUE(velmora::wire::ring_file_size(relay::OUT_RING_FRAMES));

    // The ack's descriptors: the payload is the same everywhere, only the
    // cmsghdr around it follows the ABI.
    std::printf("# ack control bytes %zu, cmsg_len one fd %zu, two fds %zu\n", relay::ACK_CONTROL_BYTES,
                static_cast<size_t>(CMSG_LEN(sizeof(int))), static_cast<size_t>(CMSG_LEN(2 * sizeof(int))));
    return 0;
}
