// SPDX-License-Identifier: MIT
// The real-time engine's presentation log (AAUDIO_HOST_PRESENTATION_LOG),
// read back: a CSV next to the stream's WAV file, one row per callback.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace aaudio_test {

struct PresentationRow {
    long long frame, frames, callback_ns, presented_ns;
};

// Where the engine writes the log of stream `stream_id` under AAUDIO_HOST_OUTPUT_DIR `dir`.
inline std::string presentation_csv(const std::string& dir, int stream_id) {
    return dir + "/output-" + std::to_string(stream_id) + ".presentation.csv";
}

// The header line (into *header, when given) and the rows; a row that does
// not parse fails the test.
inline std::vector<PresentationRow> read_presentation_csv(const std::string& path, std::string* header = nullptr) {
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    if (header) *header = first;
    std::vector<PresentationRow> rows;
    for (std::string l; std::getline(in, l);) {
        PresentationRow r{};
        char c1, c2, c3;
        std::istringstream ls(l);
        ls >> r.frame >> c1 >> r.frames >> c2 >> r.callback_ns >> c3 >> r.presented_ns;
        EXPECT_TRUE(ls && c1 == ',' && c2 == ',' && c3 == ',') << "row: " << l;
        rows.push_back(r);
    }
    return rows;
}

}  // namespace aaudio_test
