// SPDX-License-Identifier: MIT
// A WAV file of 32-bit float samples, written the way the format asks for:
// WAVE_FORMAT_IEEE_FLOAT with an 18-byte fmt chunk (cbSize 0) and a fact
// chunk. libsndfile writes a 16-byte fmt chunk for float, which sox and
// others read only with a warning ("wave header missing extended part of fmt
// chunk"). The host engine's WAV sink and velmora-rec both write through it.
// Plain POSIX I/O: the header is rewritten in place (pwrite) whenever asked,
// so the file is valid while it grows.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora::wav {

static_assert(std::endian::native == std::endian::little, "float samples are written in host byte order");

class FloatWavFile {
public:
    static constexpr std::size_t kHeaderBytes = 58;

    FloatWavFile() = default;
    ~FloatWavFile() { close(); }
    FloatWavFile(const FloatWavFile &) = delete;
    FloatWavFile &operator=(const FloatWavFile &) = delete;

    // Creates (or truncates) path with an empty, valid header. False with
    // errno set on failure.
    bool open(const std::string &path, int32_t rate, int32_t channels) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return false;
        rate_ = rate;
        channels_ = channels;
        data_bytes_ = 0;
        if (!update_header()) {
            const int e = errno;
            close();
            errno = e;
            return false;
        }
        return true;
    }
    bool is_open() const { return fd_ >= 0; }

    // Appends samples (whole frames, interleaved); returns how many samples
    // reached the file (fewer after a short write, with errno set).
    std::size_t append(const float *samples, std::size_t count) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(samples);
        const std::size_t want = count * sizeof(float);
        std::size_t done = 0;
        while (done < want) {
            ssize_t n = ::pwrite(fd_, bytes + done, want - done, static_cast<off_t>(kHeaderBytes + data_bytes_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // A sample cut in two is not part of the file.
        const std::size_t whole = done / sizeof(float);
        data_bytes_ += whole * sizeof(float);
        return whole;
    }

    // Brings the sizes in the header up to what was appended.
    bool update_header() {
        unsigned char h[kHeaderBytes];
        const uint32_t frame_bytes = static_cast<uint32_t>(channels_) * 4;
        const uint64_t max_data = 0xFFFFFFFFu - (kHeaderBytes - 8);
        // Frames cut by a short write stay out of the counts.
        const uint64_t data = std::min<uint64_t>(data_bytes_ - data_bytes_ % frame_bytes, max_data);
        std::size_t at = 0;
        auto tag = [&](const char *t) { std::memcpy(h + at, t, 4), at += 4; };
        auto u16 = [&](uint32_t v) { h[at++] = uint8_t(v), h[at++] = uint8_t(v >> 8); };
        auto u32 = [&](uint64_t v) { u16(uint32_t(v & 0xFFFF)), u16(uint32_t(v >> 16 & 0xFFFF)); };
        tag("RIFF"), u32(kHeaderBytes - 8 + data), tag("WAVE");
        tag("fmt "), u32(18);
        u16(3); // WAVE_FORMAT_IEEE_FLOAT
        u16(uint32_t(channels_)), u32(uint32_t(rate_)), u32(uint64_t(rate_) * frame_bytes), u16(frame_bytes), u16(32);
        u16(0); // cbSize: IEEE float has no extension
        tag("fact"), u32(4), u32(data / frame_bytes);
        tag("data"), u32(data);
        std::size_t done = 0;
        while (done < at) {
            ssize_t n = ::pwrite(fd_, h + done, at - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The last header update and the close; false when either failed.
    bool close() {
        if (fd_ < 0) return true;
        bool ok = update_header();
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        return ok;
    }

private:
    int fd_ = -1;
    int32_t rate_ = 0;
    int32_t channels_ = 0;
    uint64_t data_bytes_ = 0;
};

} // namespace velmora::wav
