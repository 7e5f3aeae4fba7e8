// SPDX-License-Identifier: MIT
#include "output_reader.h"

#include "impulse_train.h"

#include <sndfile.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace latency {
namespace {

struct Burst {
    int64_t frame, presented_ns;
};

// Keeps the rows in file order. presented_impulses() searches them by bisection, so the file must
// list its bursts by ascending frame.
std::vector<Burst> read_presentation(const std::string& csv) {
    std::vector<Burst> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        long long frame, frames, cb, presented;
        char c;
        std::istringstream ls(line);
        // A row that does not yield all four numbers is skipped; of those that do, only the first
        // and last number are kept.
        if (ls >> frame >> c >> frames >> c >> cb >> c >> presented) out.push_back({frame, presented});
    }
    return out;
}

}  // namespace

std::map<int, int64_t> presented_impulses(const std::string& wav, const std::string& csv,
                                          std::string* why) {
    std::map<int, int64_t> out;
    std::vector<Burst> bursts = read_presentation(csv);
    if (bursts.empty()) {
        *why = "no presentation rows in " + csv;
        return out;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f || info.channels != 2) {
        if (f) sf_close(f);
        *why = "cannot read stereo " + wav;
        return out;
    }
    std::vector<float> buf(2 * 48000);
    int64_t frame = 0;
    int previous = -1;
    for (;;) {
        sf_count_t n = sf_readf_float(f, buf.data(), 48000);
        if (n <= 0) break;
        for (sf_count_t i = 0; i < n; ++i) {
            // The left channel marks an impulse and the right one, at the same frame, carries its
            // code.
            if (buf[2 * i] < 0.5f) continue;
            // Decoding depends on the index found before, so frames must be visited in order, and
            // a failed decode leaves previous as it was.
            int k = decode_impulse(buf[2 * i + 1], previous);
            if (k < 0) continue;
            previous = k;
            int64_t at = frame + i;
            // The burst holding the frame; later frames of a burst follow at the rate.
            auto it = std::upper_bound(bursts.begin(), bursts.end(), at,
                                       [](int64_t v, const Burst& b) { return v < b.frame; });
            // A frame ahead of the first burst has no known time.
            if (it == bursts.begin()) continue;
            --it;
            // A burst at frame 960 presented at 5,000,000 ns puts frame 1008 at 48000 Hz 48 frames
            // later, at 6,000,000 ns. Multiplying before dividing keeps the fraction of a frame's
            // time. If an index is decoded twice, the later one wins.
            out[k] = it->presented_ns + (at - it->frame) * 1'000'000'000LL / info.samplerate;
        }
        frame += n;
    }
    sf_close(f);
    return out;
}

}  // namespace latency
