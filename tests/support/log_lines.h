// SPDX-License-Identifier: MIT
// Reading the relay's log lines out of what a test captured of its standard
// error. They have one form, logcat's "threadtime" with the year:
//   2027-01-02 14:45:01.123  4242  4250 I VL-Relay: <text>
// (local time, pid and thread id right-aligned in five columns, priority
// letter, tag padded to eight). Parsed by hand: some tests read tens of
// thousands of lines under emulation, where std::regex costs too much.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct log_line {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    long pid = 0, tid = 0;
    char priority = 0;
    std::string_view tag, text;
};

namespace log_lines_detail {

// Exactly `digits` decimal digits at the front of `s`, dropped from it.
inline bool take_fixed(std::string_view& s, size_t digits, int* v) {
    if (s.size() < digits) return false;
    int x = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        x = x * 10 + (s[i] - '0');
    }
    *v = x;
    s.remove_prefix(digits);
    return true;
}

inline bool take_char(std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

// A number printed with %5d after a blank: blanks, then at least one digit.
inline bool take_padded(std::string_view& s, long* v) {
    if (!take_char(s, ' ')) return false;
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    size_t n = 0;
    long x = 0;
    while (n < s.size() && n < 10 && s[n] >= '0' && s[n] <= '9') x = x * 10 + (s[n++] - '0');
    if (n == 0) return false;
    *v = x;
    s.remove_prefix(n);
    return true;
}

}  // namespace log_lines_detail

// The line (without its newline) in the log's form; nullopt for anything else.
inline std::optional<log_line> parse_log_line(std::string_view s) {
    using namespace log_lines_detail;
    log_line l;
    if (!take_fixed(s, 4, &l.year) || !take_char(s, '-') || !take_fixed(s, 2, &l.month) || !take_char(s, '-') ||
        !take_fixed(s, 2, &l.day) || !take_char(s, ' ') || !take_fixed(s, 2, &l.hour) || !take_char(s, ':') ||
        !take_fixed(s, 2, &l.minute) || !take_char(s, ':') || !take_fixed(s, 2, &l.second) || !take_char(s, '.') ||
        !take_fixed(s, 3, &l.millisecond) || !take_padded(s, &l.pid) || !take_padded(s, &l.tid) ||
        !take_char(s, ' ') || s.empty())
        return std::nullopt;
    l.priority = s[0];
    s.remove_prefix(1);
    if (std::string_view("VDIWEF").find(l.priority) == std::string_view::npos || !take_char(s, ' ')) return std::nullopt;
    const size_t colon = s.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    l.tag = s.substr(0, colon);
    while (l.tag.size() > 1 && l.tag.back() == ' ') l.tag.remove_suffix(1);  // padded to eight
    if (l.tag.size() < 8 && colon != 8) return std::nullopt;
    l.text = s.substr(colon + 2);
    return l;
}

// The text of a line the relay logged (tag VL-Relay); nullopt for any other line.
inline std::optional<std::string_view> relay_log_text(std::string_view line) {
    const auto l = parse_log_line(line);
    if (!l || l->tag != "VL-Relay") return std::nullopt;
    return l->text;
}

// The texts of the relay's log lines in `text`, in order.
inline std::vector<std::string> relay_log_texts(const std::string& text) {
    std::vector<std::string> out;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (const auto t = relay_log_text(std::string_view(text.data() + begin, end - begin))) out.emplace_back(*t);
        begin = end + 1;
    }
    return out;
}

// The relay's log lines in `text` whose text contains `needle` anywhere.
inline size_t relay_log_lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const auto t = relay_log_text(std::string_view(text.data() + begin, end - begin));
        if (t && t->find(needle) != std::string_view::npos) ++n;
        begin = end + 1;
    }
    return n;
}

}  // namespace test_support
