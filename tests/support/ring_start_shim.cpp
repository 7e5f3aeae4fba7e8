// SPDX-License-Identifier: MIT
// Moves a client's out ring indices to VELMORA_TEST_OUT_RING_START before the
// client has looked at them: a recvmsg that wraps the C library's, and which,
// for the first descriptor of a message that is a velmora ring (the relay's
// ack brings the out ring first), sets both indices there once the relay's
// callback keeps them. A writer that reads write_index once at its start
// (the ALSA plugin) then runs from that point of the index space, as after
// about a day of playing.
//
// Linked into a test program (the client library it links then calls this
// recvmsg), or preloaded into one that loads the plugin (LD_PRELOAD). Without
// the variable it is the C library's recvmsg and nothing else.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The ring header's words (client/src/wire_format.h).
constexpr size_t kHeaderSize = 76, kMagic = 0, kCapacity = 8, kWriteIndex = 24, kReadIndex = 28, kCallbacks = 60;
constexpr uint32_t kRingMagic = 0x564C5247;

std::atomic_ref<uint32_t> word(unsigned char* base, size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// The relay's callback loads read_index and stores it advanced, so a store of
// ours in between is lost: set both, let a few callbacks pass, and try again
// until they kept the value. The time-outs follow the callbacks, not the clock.
bool move_indices(unsigned char* base, uint32_t to) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        word(base, kWriteIndex).store(to, std::memory_order_release);
        word(base, kReadIndex).store(to, std::memory_order_release);
        const uint32_t from = word(base, kCallbacks).load(std::memory_order_acquire);
        int waited = 0;
        while (word(base, kCallbacks).load(std::memory_order_acquire) - from < 3) {
            if (++waited > 20000) return false; // 20 s without three callbacks
            sleep_ms(1);
        }
        if (word(base, kReadIndex).load(std::memory_order_acquire) == to &&
            word(base, kWriteIndex).load(std::memory_order_acquire) == to)
            return true;
    }
    return false;
}

// A descriptor of a velmora ring: its size is a header and whole frames, and
// the header says so.
bool move_if_ring(int fd, uint32_t to) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize) ||
        (st.st_size - static_cast<off_t>(kHeaderSize)) % 8 != 0)
        return false;
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    auto* base = static_cast<unsigned char*>(map);
    uint32_t magic = 0, capacity = 0;
    std::memcpy(&magic, base + kMagic, 4);
    std::memcpy(&capacity, base + kCapacity, 4);
    const bool ring = magic == kRingMagic && kHeaderSize + size_t{capacity} * 8 == size;
    if (ring && !move_indices(base, to)) {
        std::fprintf(stderr, "ring_start_shim: the relay did not keep the indices at %u\n", to);
        std::abort();
    }
    munmap(map, size);
    return ring;
}

void move_first_ring(msghdr* msg, uint32_t to) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (move_if_ring(fd, to)) return;
        }
    }
}

} // namespace

extern "C" ssize_t recvmsg(int sock, msghdr* msg, int flags) {
    using recvmsg_fn = ssize_t (*)(int, msghdr*, int);
    static const auto real = reinterpret_cast<recvmsg_fn>(dlsym(RTLD_NEXT, "recvmsg"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int saved = errno;
    const ssize_t n = real(sock, msg, flags);
    const char* start = std::getenv("VELMORA_TEST_OUT_RING_START");
    if (n > 0 && start && *start && msg->msg_controllen > 0) {
        move_first_ring(msg, static_cast<uint32_t>(std::strtoul(start, nullptr, 0)));
        errno = saved;
    }
    return n;
}
