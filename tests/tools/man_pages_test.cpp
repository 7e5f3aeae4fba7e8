// SPDX-License-Identifier: MIT
// The man pages as one set: one date on every page, each page's SEE ALSO
// names all the others, and velmora-relay(1) documents every variable of the
// host engine that docs/host-engine.md lists.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "velmora-play.1" and the like: every page of docs/man.
std::vector<std::string> pages() {
    std::vector<std::string> out;
    if (DIR* d = opendir(VELMORA_MAN_DIR)) {
        while (dirent* e = readdir(d))
            if (std::regex_match(e->d_name, std::regex(R"(velmora-[a-z-]+\.[1-8])"))) out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// The page's text between ".SH <name>" and the next ".SH".
std::string section(const std::string& page, const std::string& name) {
    const size_t at = page.find(".SH " + name + "\n");
    if (at == std::string::npos) return "";
    const size_t end = page.find("\n.SH ", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ManPages, EveryPageCarriesTheSameDate) {
    const std::vector<std::string> all = pages();
    ASSERT_GE(all.size(), 5u);
    std::set<std::string> dates;
    for (const auto& p : all) {
        std::smatch m;
        const std::string text = read_file(std::string(VELMORA_MAN_DIR) + "/" + p);
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re((?:^|\n)\.TH \S+ \d "([^"]+)")re"))) << p;
        dates.insert(m[1]);
    }
    EXPECT_EQ(dates.size(), 1u) << "dates: " << ::testing::PrintToString(dates);
}

TEST(ManPages, SeeAlsoNamesEveryOtherPage) {
    const std::vector<std::string> all = pages();
    for (const auto& p : all) {
        const std::string see_also = section(read_file(std::string(VELMORA_MAN_DIR) + "/" + p), "SEE ALSO");
        ASSERT_NE(see_also, "") << p << " has no SEE ALSO";
        for (const auto& other : all) {
            if (other == p) continue;
            const std::string name = other.substr(0, other.size() - 2), sect = other.substr(other.size() - 1);
            EXPECT_NE(see_also.find(".BR " + name + " (" + sect + ")"), std::string::npos)
                << p << " does not refer to " << name << "(" << sect << ")";
        }
    }
}

TEST(ManPages, TheRelaysPageDocumentsEveryHostEngineVariable) {
    const std::string reference = read_file(VELMORA_HOST_ENGINE_DOC);
    std::set<std::string> variables;
    static const std::regex variable(R"(AAUDIO_HOST_[A-Z_]+)");
    for (auto it = std::sregex_iterator(reference.begin(), reference.end(), variable); it != std::sregex_iterator(); ++it)
        variables.insert(it->str());
    ASSERT_GE(variables.size(), 8u);
    const std::string environment = section(read_file(std::string(VELMORA_MAN_DIR) + "/velmora-relay.1"), "ENVIRONMENT");
    // Each heads an item of its own.
    for (const auto& v : variables)
        EXPECT_TRUE(std::regex_search(environment, std::regex("\\.TP\n\\.B[IR]? " + v + "[= \n]")))
            << v << " is not an item of velmora-relay(1)'s ENVIRONMENT";
}

}  // namespace
