// SPDX-License-Identifier: MIT
// velmora-play's ring statistics: the live terminal line and the CSV record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "velmora/client.h"

namespace velmora::play {

// One '\r'-updated line on standard error.
class StatsLine {
public:
    explicit StatsLine(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    void update(const velmora_ring_stats &s, int64_t latency_frames);
    // Ends the line so that later messages start on their own.
    void finish();

private:
    bool enabled_;
    bool shown_ = false;
};

// time_s,target_fill,device_buffer,burst,underruns,fill
class StatsCsv {
public:
    ~StatsCsv();
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return file_ != nullptr; }
    void record(double time_s, const velmora_ring_stats &s);
    bool close(std::string *error);

private:
    std::FILE *file_ = nullptr;
    std::string path_;
};

} // namespace velmora::play
