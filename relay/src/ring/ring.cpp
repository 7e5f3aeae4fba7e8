// SPDX-License-Identifier: MIT
#include "ring/ring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/relay_log.h"

namespace relay {

namespace {

int make_memfd() {
    // Sealing lets us forbid the client to shrink the file under our mapping
    // (a SIGBUS in a callback would take every client down). Kernels without
    // sealing get an unsealed ring.
    int fd = memfd_create("vl_ring", MFD_ALLOW_SEALING);
    if (fd < 0 && errno == EINVAL) fd = memfd_create("vl_ring", 0);
    return fd;
}

void futex_wake_all(std::atomic<uint32_t>* word) {
    // Shared futex (no FUTEX_PRIVATE_FLAG): the waiter is in another process.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

int ring_create(uint32_t capacity, int32_t rate, ring_header** mapping, int* fd_out) {
    int fd = make_memfd();
    if (fd < 0) {
        relay_log("memfd_create failed: %s", strerror(errno));
        return -1;
    }
    const size_t bytes = ring_bytes(capacity);
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        relay_log("ftruncate failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        relay_log("mmap ring failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // The file is fresh and zero: bytes 20..75 and the frame area already are.
    auto* ring = static_cast<ring_header*>(p);
    ring->magic = RING_MAGIC;
    ring->version = RING_VERSION;
    ring->capacity = capacity;
    ring->rate.store(rate, std::memory_order_relaxed);
    ring->channels = RING_CHANNELS;
    // Refused seals (old kernel, memfd without sealing) leave the ring usable.
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    *mapping = ring;
    *fd_out = fd;
    return 0;
}

void ring_release(ring_header* ring, uint32_t capacity) {
    ring->closed.store(1, std::memory_order_release);
    futex_wake_all(&ring->wake_seq);
    munmap(ring, ring_bytes(capacity));
}

void ring_wake(ring_header* ring) {
    ring->wake_seq.fetch_add(1, std::memory_order_release);
    futex_wake_all(&ring->wake_seq);
}

consume_result out_ring_consume(ring_header* ring, uint32_t capacity, float* dst, int32_t n) {
    const uint32_t want = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t r = ring->read_index.load(std::memory_order_acquire);
    const uint32_t w = ring->write_index.load(std::memory_order_acquire);
    const uint32_t fill = w - r;
    uint32_t take = fill < want ? fill : want;
    if (take > capacity) take = capacity;

    // Frame i lies in slot i % capacity of its 32-bit index. A run of
    // consecutive slots ends at the end of the frame area, and also where the
    // index wraps past 2^32: the slot then jumps back to 0, since the capacity
    // (12000) does not divide 2^32. So a block is up to three runs.
    const float* frames = ring_frames(ring);
    uint32_t done = 0;
    while (done < take) {
        const uint32_t index = r + done;
        const uint32_t slot = index % capacity;
        const uint64_t to_index_wrap = (uint64_t{1} << 32) - index;
        const uint32_t run = static_cast<uint32_t>(
            std::min<uint64_t>({take - done, capacity - slot, to_index_wrap}));
        std::memcpy(dst + static_cast<size_t>(done) * RING_CHANNELS, frames + static_cast<size_t>(slot) * RING_CHANNELS,
                    static_cast<size_t>(run) * RING_FRAME_BYTES);
        done += run;
    }
    if (take < want) {
        std::memset(dst + static_cast<size_t>(take) * RING_CHANNELS, 0,
                    static_cast<size_t>(want - take) * RING_FRAME_BYTES);
    }
    ring->read_index.store(r + take, std::memory_order_release);
    ring_wake(ring);
    return {fill, take};
}

}  // namespace relay
