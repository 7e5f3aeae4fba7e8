// SPDX-License-Identifier: MIT
// escape_for_display: which bytes stay, which escape and how, and how a
// buffer too small ends the text (never inside an escape or a character).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/display_text.h"

namespace {

using velmora::text::escape_for_display;
using velmora::text::escaped_capacity;
using velmora::text::escaped_for_display;

// The bytes are held in std::string, not as a C string, so a row can contain a NUL: "other C0
// bytes" passes the count 4 to keep the \0 and the z behind it. The what text only names the row
// in failure messages.
struct Case {
    const char* what;
    std::string in;
    std::string shown;
};

// Some literals are split in two because a hex escape swallows every hex digit after it: "\x9b"
// followed directly by "31m", or "\x9d" by "A", would be read as one longer escape. In the rows
// with broken UTF-8 each offending byte gets its own \xNN, and reading resumes at the next byte,
// so the last row escapes one \xe6 and keeps the whole character after it.
const Case kCases[] = {
    {"plain ASCII", "velmora-play", "velmora-play"},
    {"empty", "", ""},
    {"space and punctuation", "beta gamma (1) #2", "beta gamma (1) #2"},
    {"backslash doubled", "a\\nb", "a\\\\nb"},
    {"newline", "evil\n[77] gone (fake): cb=0", "evil\\n[77] gone (fake): cb=0"},
    {"carriage return", "ok\rXX", "ok\\rXX"},
    {"tab", "a\tb", "a\\tb"},
    {"ESC sequences and BEL", "\x1b[2J\x1b]2;pwned\x07", "\\x1b[2J\\x1b]2;pwned\\x07"},
    {"other C0 bytes", std::string("\x01\x1f\0z", 4), "\\x01\\x1f\\x00z"},
    {"DEL", "del\x7f", "del\\x7f"},
    {"C1 controls (CSI, NEL, first and last)", "\xc2\x9b" "31m\xc2\x85\xc2\x80\xc2\x9f",
     "\\xc2\\x9b31m\\xc2\\x85\\xc2\\x80\\xc2\\x9f"},
    {"first character past C1 stays", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
    {"accents, CJK, emoji stay", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5",
     "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5"},
    {"highest code point stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"bytes that never start UTF-8", "bad\xff\xfe\xf5", "bad\\xff\\xfe\\xf5"},
    {"stray continuation bytes", "\x80\xbf", "\\x80\\xbf"},
    {"overlong two-byte forms", "\xc0\xaf\xc1\x9b", "\\xc0\\xaf\\xc1\\x9b"},
    {"overlong three- and four-byte forms", "\xe0\x80\xaf\xf0\x80\x80\xaf",
     "\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"sequence cut short, then ASCII", "\xe6\x9d" "A", "\\xe6\\x9dA"},
    {"sequence cut short at the end", "x\xf0\x9f\x8e", "x\\xf0\\x9f\\x8e"},
    {"a valid character after a broken one", "\xe6\xe6\x9d\xb1", "\\xe6\xe6\x9d\xb1"},
};

// Runs each row through both entry points, the one that returns a string and the one that fills a
// caller's buffer. The 256-byte buffer is larger than any escape in the table, so truncation plays
// no part here.
TEST(DisplayText, EscapesTheTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escaped_for_display(c.in), c.shown);
        char out[256];
        // The returned length leaves out the terminator, which is why out[n] can be read below and
        // has to be the NUL.
        const size_t n = escape_for_display(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.shown);
        EXPECT_EQ(out[n], '\0');
    }
}

// A hello name fills at most 63 bytes; each byte can take four characters.
TEST(DisplayText, WorstCaseFitsItsCapacity) {
    // 0x01 has no short form like \n, so each of the 63 bytes grows to the four characters \x01.
    const std::string name(63, '\x01');
    char out[escaped_capacity(63)];
    // 63 * 4 characters plus the terminator make 253; the call below then returns 252.
    ASSERT_EQ(sizeof out, 253u);
    const size_t n = escape_for_display(name.data(), name.size(), out, sizeof out);
    ASSERT_EQ(n, 252u);
    std::string expected;
    for (int i = 0; i < 63; ++i) expected += "\\x01";
    EXPECT_EQ(std::string(out, n), expected);
}

// Every buffer size short of the whole: the output is the longest prefix of
// the full escape that ends between two pieces, never inside one.
TEST(DisplayText, ShortBufferEndsBetweenPieces) {
    // The pieces are the units that must not be split. A C1 control counts as two, since its bytes
    // are escaped separately and the text may end between them.
    struct Short {
        const char* what;
        std::string in;
        std::vector<std::string> pieces;  // the escape, piece by piece
    };
    const Short cases[] = {
        {"escapes", "a\x1b\\\n", {"a", "\\x1b", "\\\\", "\\n"}},
        {"UTF-8 characters", "\xe6\x9d\xb1z\xf0\x9f\x8e\xb5", {"\xe6\x9d\xb1", "z", "\xf0\x9f\x8e\xb5"}},
        {"a C1 control", "\xc2\x9b!", {"\\xc2", "\\x9b", "!"}},
    };
    for (const Short& c : cases) {
        std::string whole;
        for (const std::string& p : c.pieces) whole += p;
        ASSERT_EQ(escaped_for_display(c.in), whole) << c.what;
        // Size 1 has room for the terminator only, and whole.size() + 1 is the first size that
        // holds everything. The row "escapes" is 1 + 4 + 2 + 2 = 9 characters long, so it runs
        // with sizes 1 to 10.
        for (size_t size = 1; size <= whole.size() + 1; ++size) {
            SCOPED_TRACE(std::string(c.what) + ", buffer of " + std::to_string(size));
            std::string expected;
            for (const std::string& p : c.pieces) {
                // One byte is kept back for the terminator. With size 5 the "a" fits but "\x1b"
                // would make 5 characters where 4 are allowed, so "a" is expected; size 6 takes
                // both. Stopping here, not skipping on, keeps a shorter later piece from slipping
                // in after a gap.
                if (expected.size() + p.size() > size - 1) break;
                expected += p;
            }
            // Filled with '#', so a NUL found at out[n] must have been written by the call.
            std::string out(size, '#');
            const size_t n = escape_for_display(c.in.data(), c.in.size(), out.data(), size);
            EXPECT_EQ(out.substr(0, n), expected);
            EXPECT_EQ(out[n], '\0');
        }
    }
    // With size 0 there is no room even for the terminator, so the call must return 0 and leave
    // the byte alone.
    char untouched = '#';
    EXPECT_EQ(escape_for_display("abc", 3, &untouched, 0), 0u);
    EXPECT_EQ(untouched, '#');
}

// No byte that drives a terminal or splits a line survives, whatever the input.
TEST(DisplayText, NoControlByteSurvivesAnyPair) {
    // Two bytes are enough to form every C1 control in UTF-8 (c2 80 to c2 9f), as well as each
    // lone control byte beside any neighbour.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char in[2] = {static_cast<char>(a), static_cast<char>(b)};
            const std::string out = escaped_for_display(std::string_view(in, 2));
            for (size_t i = 0; i < out.size(); ++i) {
                const auto c = static_cast<unsigned char>(out[i]);
                ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << "," << b;
                // A c2 byte is fine by itself as the start of characters such as c2 a0; only a
                // following 80 to 9f makes it a control.
                if (c == 0xc2 && i + 1 < out.size()) {
                    const auto next = static_cast<unsigned char>(out[i + 1]);
                    ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << a << "," << b;
                }
            }
        }
    }
}

}  // namespace
