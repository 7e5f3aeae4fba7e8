// Raw float32 stereo frames from a descriptor, whatever sizes the reads bring.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "frame_source.h"

namespace velmora::play {

namespace {

constexpr std::size_t kFrameBytes = 8;

class RawSource final : public FrameSource {
public:
    explicit RawSource(int fd) : fd_(fd) {}

    long read(float *frames, uint32_t max_frames) override {
        if (max_frames == 0) return 0;
        auto *dst = reinterpret_cast<unsigned char *>(frames);
        // Bytes of a frame cut by the previous read come first.
        std::memcpy(dst, carry_, carry_len_);
        std::size_t have = carry_len_;
        carry_len_ = 0;
        const std::size_t want = std::size_t{max_frames} * kFrameBytes;
        while (have < kFrameBytes) {
            ssize_t n = ::read(fd_, dst + have, want - have);
            if (n < 0) {
                if (errno == EINTR) {
                    keep(dst, have);
                    return kInterrupted;
                }
                error_ = std::string("reading standard input: ") + std::strerror(errno);
                return kFailed;
            }
            if (n == 0) {
                // A trailing partial frame cannot be played; drop it.
                return 0;
            }
            have += static_cast<std::size_t>(n);
        }
        std::size_t whole = have / kFrameBytes;
        keep(dst + whole * kFrameBytes, have - whole * kFrameBytes);
        return static_cast<long>(whole);
    }

private:
    void keep(const unsigned char *bytes, std::size_t len) {
        std::memmove(carry_, bytes, len);
        carry_len_ = len;
    }

    int fd_;
    unsigned char carry_[kFrameBytes] = {};
    std::size_t carry_len_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> make_raw_source(int fd) { return std::make_unique<RawSource>(fd); }

} // namespace velmora::play
