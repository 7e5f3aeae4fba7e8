// SPDX-License-Identifier: MIT
// A first-in first-out store of interleaved stereo float frames, sized once
// (hw_params) and never grown: the frames the out ring cannot hold yet
// (playback), or converted frames the application has not taken (capture).
// Not thread-safe: the PCM's stage_lock guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora_alsa {

class FrameFifo {
public:
    // Allocates room for `frames`; may throw std::bad_alloc.
    void reserve(uint32_t frames) {
        slots_.assign(size_t{frames} * 2, 0.0f);
        capacity_ = frames;
        clear();
    }
    void clear() { head_ = tail_ = 0; }
    uint32_t size() const { return static_cast<uint32_t>(tail_ - head_); }
    uint32_t room() const { return capacity_ - size(); }
    bool empty() const { return head_ == tail_; }

    // Appends up to n frames (nullptr: silence); returns how many fit.
    uint32_t push(const float *frames, uint32_t n) {
        n = std::min(n, room());
        for (uint32_t done = 0; done < n;) {
            uint32_t at = static_cast<uint32_t>(tail_ % capacity_), k = std::min(n - done, capacity_ - at);
            if (frames) std::memcpy(&slots_[size_t{at} * 2], frames + size_t{done} * 2, size_t{k} * 2 * sizeof(float));
            else std::memset(&slots_[size_t{at} * 2], 0, size_t{k} * 2 * sizeof(float));
            tail_ += k, done += k;
        }
        return n;
    }
    // The oldest frames up to the wrap: *n gets their count.
    const float *front(uint32_t *n) const {
        if (!capacity_) {
            *n = 0;
            return slots_.data();
        }
        uint32_t at = static_cast<uint32_t>(head_ % capacity_);
        *n = std::min(size(), capacity_ - at);
        return slots_.data() + size_t{at} * 2;
    }
    void pop(uint32_t n) { head_ += std::min(n, size()); }
    // Takes back the newest n frames (a rewind).
    void drop_newest(uint32_t n) { tail_ -= std::min(n, size()); }

private:
    std::vector<float> slots_;
    uint32_t capacity_ = 0;        // frames
    uint64_t head_ = 0, tail_ = 0; // frames taken and put since the last clear
};

} // namespace velmora_alsa
