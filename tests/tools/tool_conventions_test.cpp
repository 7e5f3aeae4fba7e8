// SPDX-License-Identifier: MIT
// Every tool answers --help on standard output and --version with exit 0, and
// its man page documents each option --help lists and no option it lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// tools() builds one of these per line of the build's list, and each becomes the parameter of the
// three tests below.
struct Tool {
    std::string name;
    std::string path;
    std::string man_page;  // empty: not installed, no man page
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Tool& t, std::ostream* os) { *os << t.name; }

std::vector<Tool> tools() {
    // One "name=path" line per tool the build has.
    std::vector<Tool> out;
    std::ifstream list(VELMORA_TOOL_LIST);
    std::string entry;
    while (std::getline(list, entry)) {
        if (entry.empty()) continue;
        // Splits at the first '=', so a path may itself contain one: "a=/x=y" gives name "a" and
        // path "/x=y".
        const auto eq = entry.find('=');
        Tool t{entry.substr(0, eq), entry.substr(eq + 1), ""};
        // aaudio-tone is an example of the build tree, not installed.
        if (t.name != "aaudio-tone") t.man_page = std::string(VELMORA_MAN_DIR) + "/" + t.name + ".1";
        out.push_back(t);
    }
    return out;
}

// Short options are not matched, a value after '=' is cut off ("--rate=48000" yields "--rate"),
// and repeats collapse in the set.
std::set<std::string> long_options(const std::string& text) {
    std::set<std::string> out;
    static const std::regex option(R"(--[a-z][a-z0-9-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

// A file that cannot be opened yields an empty string, which the man page test checks for.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The options a man page documents: those that head a .TP item.
std::set<std::string> man_page_items(const std::string& page) {
    std::set<std::string> out;
    std::stringstream lines(page);
    std::string line, previous;
    while (std::getline(lines, line)) {
        // Only the line straight after .TP counts, so an option merely mentioned in running text
        // is not taken as documented.
        if (previous == ".TP") {
            // Pages may write a dash as "\-"; "\-\-help" has to become "--help" before
            // long_options() can match it.
            std::string plain = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            for (const auto& o : long_options(plain)) out.insert(o);
        }
        previous = line;
    }
    return out;
}

class ToolConventions : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolConventions, HelpGoesToStdoutWithExit0) {
    auto r = test_support::run({GetParam().path, "--help"});
    EXPECT_EQ(r.code, 0);
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("usage: " + GetParam().name + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_P(ToolConventions, VersionPrintsNameAndVersion) {
    auto r = test_support::run({GetParam().path, "--version"});
    EXPECT_EQ(r.code, 0);
    // The literals are joined at compile time, so the version macro must be a string literal.
    EXPECT_EQ(r.out, GetParam().name + " " VELMORA_TEST_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

// -h and -V, as every Debian tool takes them: the same as --help and --version.
TEST_P(ToolConventions, ShortHelpAndVersionMatchTheLongOnes) {
    // aaudio-tone is a build-tree example with a command line of its own.
    if (GetParam().name == "aaudio-tone") GTEST_SKIP() << GetParam().name << " has no -h or -V";
    for (const auto& [short_option, long_option] : {std::pair{"-h", "--help"}, std::pair{"-V", "--version"}}) {
        SCOPED_TRACE(short_option);
        const auto by_short = test_support::run({GetParam().path, short_option});
        const auto by_long = test_support::run({GetParam().path, long_option});
        EXPECT_EQ(by_short.code, 0) << by_short.err;
        EXPECT_EQ(by_short.out, by_long.out);
        EXPECT_EQ(by_short.err, "");
    }
}

TEST_P(ToolConventions, ManPageDocumentsExactlyTheOptions) {
    if (GetParam().man_page.empty()) GTEST_SKIP() << GetParam().name << " is not installed and has no man page";
    const std::string page = read_file(GetParam().man_page);
    ASSERT_FALSE(page.empty()) << GetParam().man_page;
    auto help = test_support::run({GetParam().path, "--help"});
    ASSERT_EQ(help.code, 0);
    const auto in_help = long_options(help.out);
    const auto in_page = man_page_items(page);
    // With no options found, the first loop below would pass without checking anything.
    ASSERT_FALSE(in_help.empty());
    for (const auto& o : in_help) EXPECT_TRUE(in_page.count(o)) << o << " is in --help but not an item of " << GetParam().man_page;
    for (const auto& o : in_page) EXPECT_TRUE(in_help.count(o)) << o << " is documented in " << GetParam().man_page << " but not in --help";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolConventions, ::testing::ValuesIn(tools()), [](const auto& info) {
    std::string n = info.param.name;
    // GoogleTest does not accept '-' in parameter names: "aaudio-tone" becomes "aaudio_tone".
    for (auto& c : n)
        if (c == '-') c = '_';
    return n;
});

}  // namespace
