// SPDX-License-Identifier: MIT
// Text that a peer chose (a client's hello name above all), made fit to be
// shown to people: in a log line, in a terminal's table. A name is whatever
// bytes a client sent; written raw, a newline forges log lines of its own and
// an ESC drives the terminal that shows it.
//
// One escape form, everywhere such text is shown:
//   \\  a backslash (so that every escape below is unambiguous)
//   \n \r \t
//   \xHH  any other C0 control byte, DEL, each byte of a C1 control
//         (U+0080..U+009F, C2 80..C2 9F) and each byte that is not part of
//         well-formed UTF-8 (stray continuation bytes, overlong forms,
//         surrogates, beyond U+10FFFF, sequences cut short); lower-case hex
// Everything else, printable ASCII and well-formed UTF-8 (accents, CJK,
// emoji), stays as it is.
//
// escape_for_display allocates nothing, takes no lock and cannot throw: the
// relay's log may call it from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

// The longest escape: "\xHH" for one byte.
inline constexpr size_t ESCAPE_MAX_PER_BYTE = 4;

// Room for the escaped form of `raw_bytes` bytes whatever they are, with the
// terminating zero.
constexpr size_t escaped_capacity(size_t raw_bytes) { return raw_bytes * ESCAPE_MAX_PER_BYTE + 1; }

namespace detail {

constexpr bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the well-formed UTF-8 sequence of two or more bytes at s (n bytes
// there), 0 when there is none (Unicode's table of well-formed byte sequences).
constexpr size_t utf8_sequence_length(const unsigned char* s, size_t n) {
    const unsigned char b = s[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (in_range(b, 0xc2, 0xdf)) {
        len = 2;
    } else if (in_range(b, 0xe0, 0xef)) {
        len = 3;
        if (b == 0xe0) lo = 0xa0;  // below: overlong
        if (b == 0xed) hi = 0x9f;  // above: surrogates
    } else if (in_range(b, 0xf0, 0xf4)) {
        len = 4;
        if (b == 0xf0) lo = 0x90;  // below: overlong
        if (b == 0xf4) hi = 0x8f;  // above: beyond U+10FFFF
    } else {
        return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
    }
    if (n < len || !in_range(s[1], lo, hi)) return 0;
    for (size_t i = 2; i < len; ++i)
        if (!in_range(s[i], 0x80, 0xbf)) return 0;
    return len;
}

// The escape of one byte shown as itself no longer: 2 or 4 characters.
constexpr size_t escape_byte(unsigned char b, char* out) {
    out[0] = '\\';
    switch (b) {
    case '\\': out[1] = '\\'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default: break;
    }
    constexpr char hex[] = "0123456789abcdef";
    out[1] = 'x';
    out[2] = hex[b >> 4];
    out[3] = hex[b & 0x0f];
    return 4;
}

}  // namespace detail

// Writes the escaped form of in[0, len) to out (out_size bytes, terminating
// zero included) and returns its length. Text that does not fit ends before
// the first escape or UTF-8 character that would not fit whole: the output
// never ends inside one. With out_size >= escaped_capacity(len) it always
// fits. A zero byte in the input is escaped like any other control byte.
inline size_t escape_for_display(const char* in, size_t len, char* out, size_t out_size) noexcept {
    if (out_size == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t w = 0;
    const size_t room = out_size - 1;
    for (size_t i = 0; i < len;) {
        const unsigned char b = s[i];
        size_t take = 0;  // input bytes copied as they are
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            take = 1;
        } else if (b >= 0x80) {
            take = detail::utf8_sequence_length(s + i, len - i);
            if (take == 2 && b == 0xc2 && s[i + 1] <= 0x9f) take = 0;  // a C1 control
        }
        if (take > 0) {
            if (room - w < take) break;
            for (size_t k = 0; k < take; ++k) out[w++] = in[i + k];
            i += take;
            continue;
        }
        // A C1 control escapes byte by byte like the rest: "\xc2\x9b".
        char e[ESCAPE_MAX_PER_BYTE] = {};
        const size_t n = detail::escape_byte(b, e);
        if (room - w < n) break;
        for (size_t k = 0; k < n; ++k) out[w++] = e[k];
        ++i;
    }
    out[w] = '\0';
    return w;
}

// The same into a string (for the tools, which may allocate).
inline std::string escaped_for_display(std::string_view in) {
    std::string out(escaped_capacity(in.size()), '\0');
    out.resize(escape_for_display(in.data(), in.size(), out.data(), out.size()));
    return out;
}

}  // namespace velmora::text
