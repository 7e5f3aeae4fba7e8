// SPDX-License-Identifier: MIT
#include "stats_output.h"

#include <cerrno>
#include <cstring>

namespace velmora::play {

// Shows ring statistics as one line on standard error, redrawn in place, and writes the same kind
// of figures as CSV rows. A disabled StatsLine prints nothing, finish included. Latency arrives in
// frames and is shown in milliseconds at 48 frames each, so 960 reads as 20.0.
void StatsLine::update(const velmora_ring_stats &s, int64_t latency_frames) {
    if (!enabled_) return;
    std::fprintf(stderr,
                 "\rtarget %5d  fill %5u  device %5d  burst %4d  latency %6.1f ms  underruns %6u  callbacks %8u ",
                 s.target_fill, s.fill, s.device_buffer, s.burst, static_cast<double>(latency_frames) / 48.0,
                 s.underruns, s.callbacks);
    std::fflush(stderr);
    shown_ = true;
}

void StatsLine::finish() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
}

StatsCsv::~StatsCsv() {
    if (file_) std::fclose(file_);
}

bool StatsCsv::open(const std::string &path, std::string *error) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    std::fputs("time_s,target_fill,device_buffer,burst,underruns,fill\n", file_);
    return true;
}

void StatsCsv::record(double time_s, const velmora_ring_stats &s) {
    if (!file_) return;
    std::fprintf(file_, "%.4f,%d,%d,%d,%u,%u\n", time_s, s.target_fill, s.device_buffer, s.burst, s.underruns,
                 s.fill);
}

bool StatsCsv::close(std::string *error) {
    if (!file_) return true;
    bool ok = std::ferror(file_) == 0;
    // fclose stands first so that it runs even after an earlier write error. It also flushes, so a
    // full disk may show only here.
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    if (!ok) *error = "writing " + path_ + " failed";
    return ok;
}

} // namespace velmora::play
