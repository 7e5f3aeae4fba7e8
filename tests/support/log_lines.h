// SPDX-License-Identifier: MIT
// Counting the relay's log lines in what a test captured of its standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

// Lines of the relay's --log echo ("VL-Relay: <line>" on stderr; the Android
// log's copy of each line goes there too) that contain `needle` anywhere.
inline size_t echoed_lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        if (line.starts_with("VL-Relay: ") && line.find(needle) != std::string_view::npos) ++n;
        begin = end + 1;
    }
    return n;
}

}  // namespace test_support
