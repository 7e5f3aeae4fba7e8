// SPDX-License-Identifier: MIT
#include "ring_mapping.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

#include "wire_format.h"

namespace velmora {

namespace {

// The fixed header words are read atomically too: the other side can write
// any of them at any time, and a torn or racing read must not be undefined.
template <class T> T read_word(T &w) { return std::atomic_ref<T>(w).load(std::memory_order_acquire); }

// Reads each word once into a local, so the value tested is also the value reported, even if the
// other side rewrites it meanwhile. The first mismatch decides the result.
int check_header(wire::RingHeader *h, const RingExpectation &expect, ConnectReport &report) {
    uint32_t magic = read_word(h->magic);
    if (magic != wire::kRingMagic)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: bad magic 0x%08x in the ring header (expected 0x%08x)",
                           expect.label, magic, wire::kRingMagic);
    uint32_t version = read_word(h->version);
    if (version != wire::kRingVersion)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: ring layout version %u, this client knows %u",
                           expect.label, version, wire::kRingVersion);
    uint32_t capacity = read_word(h->capacity);
    if (capacity != expect.capacity)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: header says %u frames, the ack said %u", expect.label,
                           capacity, expect.capacity);
    uint32_t channels = read_word(h->channels);
    if (channels != 2)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: %u channels, expected 2", expect.label, channels);
    int32_t rate = read_word(h->rate);
    // A required rate must match exactly: 48000 refuses 44100, while 0 accepts both and still
    // refuses 0 or a negative rate.
    if (expect.required_rate ? rate != expect.required_rate : rate <= 0)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: sample rate %d in the ring header", expect.label, rate);
    return VELMORA_OK;
}

} // namespace

int map_ring(int fd, const RingExpectation &expect, RingMapping *out, ConnectReport &report) {
    // Comes before any size is computed, so the largest mapping asked for is 76 + 16777216 * 8 =
    // 134217804 bytes.
    if (expect.capacity == 0 || expect.capacity > kMaxRingCapacity)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: the ack announced a capacity of %u frames", expect.label,
                           expect.capacity);
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return report.fail(VELMORA_ERROR_BAD_RING, errno, "%s: fstat: %s", expect.label, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: the descriptor is not a memory file", expect.label);
    const uint64_t size = wire::ring_file_size(expect.capacity);
    // Must match to the byte: 4096 frames need 76 + 4096 * 8 = 32844. Touching a mapped page that
    // lies wholly past the file's end raises SIGBUS, so a short file is refused before mapping.
    if (static_cast<uint64_t>(st.st_size) != size)
        return report.fail(VELMORA_ERROR_BAD_RING, 0, "%s: memory file has %lld bytes, %llu expected for %u frames",
                           expect.label, static_cast<long long>(st.st_size), static_cast<unsigned long long>(size),
                           expect.capacity);

    // MAP_SHARED lets both sides see each other's index stores; a private mapping would keep ours
    // to this process. The mapping outlives the descriptor, so the caller may close fd afterwards.
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED)
        return report.fail(VELMORA_ERROR_MAP, errno, "%s: mmap: %s", expect.label, std::strerror(errno));
    int rc = check_header(static_cast<wire::RingHeader *>(base), expect, report);
    // The header can only be read once mapped, so this failure has to undo the mapping. *out is
    // still untouched here, as on every earlier failure.
    if (rc != VELMORA_OK) {
        munmap(base, size);
        return rc;
    }
    out->base = base;
    out->size = size;
    // Holds pointers into the mapping, so copies of it must not be used after unmap_ring.
    out->access = RingAccess(base, expect.capacity);
    return VELMORA_OK;
}

void unmap_ring(RingMapping *ring) {
    // A null base means nothing is mapped, so a second call does nothing. The reset below also
    // makes access.valid() false.
    if (ring->base) munmap(ring->base, ring->size);
    *ring = RingMapping{};
}

} // namespace velmora
