// SPDX-License-Identifier: MIT
// The runtime settings file: parsing, loading, and what it does to clients.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "relay_fixture.h"
#include "core/runtime_settings.h"

namespace {

using relay::runtime_settings_parse;

struct ParseCase {
    const char* name;
    std::string text;
    int32_t ms, maxms, perf;
};

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, Values) {
    const ParseCase& c = GetParam();
    auto v = runtime_settings_parse(c.text.data(), c.text.size());
    EXPECT_EQ(v.ms, c.ms);
    EXPECT_EQ(v.maxms, c.maxms);
    EXPECT_EQ(v.perf, c.perf);
}

const std::string long_line = std::string(127, 'x') + "MS=33\n";  // the rest of a long line is a line of its own
const std::string long_key = std::string(130, 'y') + "=5\nPERF=1";

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsParse,
    ::testing::Values(
        ParseCase{"all_three", "MS=20\nMAXMS=80\nPERF=2\n", 20, 80, 2},
        ParseCase{"empty_file_unsets_all", "", -1, -1, -1},
        ParseCase{"ms_zero_is_unset", "MS=0\n", -1, -1, -1},
        ParseCase{"perf_3_and_minus_1_unset", "PERF=3\nMS=4\n", 4, -1, -1},
        ParseCase{"perf_minus_1", "PERF=-1\n", -1, -1, -1},
        ParseCase{"perf_zero_is_valid", "PERF=0", -1, -1, 0},
        ParseCase{"value_starting_with_letter", "MAXMS=abc\n", -1, -1, -1},
        ParseCase{"digits_then_letters", "MS=12ms\n", 12, -1, -1},
        ParseCase{"leading_space_in_value", "MS=  7\n", 7, -1, -1},
        ParseCase{"blank_before_key_is_another_key", " MS=9\nMS =8\n", -1, -1, -1},
        ParseCase{"lower_case_key", "ms=9\n", -1, -1, -1},
        ParseCase{"last_line_wins", "MS=5\nMS=6\nMS=0\n", -1, -1, -1},
        ParseCase{"last_valid_wins", "MS=0\nMS=6\n", 6, -1, -1},
        ParseCase{"line_without_equals", "MS\nMAXMS=10\n", -1, 10, -1},
        ParseCase{"second_equals_is_value", "MS=3=4\n", 3, -1, -1},
        ParseCase{"no_trailing_newline", "MAXMS=41", -1, 41, -1},
        ParseCase{"long_line_remainder", long_line, 33, -1, -1},
        ParseCase{"long_key_split", long_key, -1, -1, 1},
        ParseCase{"huge_value_saturates", "MS=99999999999999999999\n", 2147483647, -1, -1},
        ParseCase{"huge_negative", "MAXMS=-99999999999999999999\n", -1, -1, -1},
        ParseCase{"crlf", "MS=15\r\n", 15, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsAtoi, LikeAtoiWithoutOverflow) {
    EXPECT_EQ(relay::settings_atoi(" \t+42x"), 42);
    EXPECT_EQ(relay::settings_atoi("-17"), -17);
    EXPECT_EQ(relay::settings_atoi("x1"), 0);
    EXPECT_EQ(relay::settings_atoi("2147483647"), 2147483647);
    EXPECT_EQ(relay::settings_atoi("2147483648"), 2147483647);
    EXPECT_EQ(relay::settings_atoi("-2147483648"), INT32_MIN);
    EXPECT_EQ(relay::settings_atoi("-2147483649"), INT32_MIN);
}

class SettingsLoad : public relay_test::RelayTest {
protected:
    std::string dir_ = [] {
        char t[] = "/tmp/vl-settings-XXXXXX";
        return std::string(mkdtemp(t));
    }();
    void TearDown() override {
        RelayTest::TearDown();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    static void expect_overrides(int32_t ms, int32_t maxms, int32_t perf) {
        EXPECT_EQ(relay::runtime_overrides.ms.load(), ms);
        EXPECT_EQ(relay::runtime_overrides.maxms.load(), maxms);
        EXPECT_EQ(relay::runtime_overrides.perf.load(), perf);
    }
};

TEST_F(SettingsLoad, PathIsSetOnceAndMissingFileChangesNothing) {
    std::string p = write("a.conf", "MS=20\nPERF=1\n");
    EXPECT_TRUE(relay::runtime_settings_path_set(p.c_str(), 255));
    EXPECT_FALSE(relay::runtime_settings_path_set("/elsewhere", 255));
    EXPECT_STREQ(relay::runtime_settings_path(), p.c_str());
    relay::runtime_settings_load();
    expect_overrides(20, -1, 1);
    unlink(p.c_str());
    relay::runtime_settings_load();  // gone: overrides stay
    expect_overrides(20, -1, 1);
}

TEST_F(SettingsLoad, NotARegularFileIsUnreadable) {
    // A client names the path: a FIFO, a device or a directory must neither
    // hang nor spin the loader, and changes nothing.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {fifo, std::string("/dev/zero"), dir_}) {
        relay::runtime_settings_reset_for_test();
        relay::runtime_overrides.ms.store(7);
        ASSERT_TRUE(relay::runtime_settings_path_set(p.c_str(), 255));
        relay::runtime_settings_load();
        expect_overrides(7, -1, -1);
    }
}

TEST_F(SettingsLoad, ReadsAtMostABoundedAmount) {
    // A valid line past the first 64 KiB is never seen.
    std::string text(relay::RUNTIME_SETTINGS_MAX_BYTES, '\n');
    text += "MS=99\n";
    std::string p = write("big.conf", "MAXMS=30\n" + text);
    ASSERT_TRUE(relay::runtime_settings_path_set(p.c_str(), 255));
    relay::runtime_settings_load();
    expect_overrides(-1, 30, -1);
}

TEST_F(SettingsLoad, OverridesAppliedAtOpenAndKept) {
    std::string p = write("o.conf", "MS=20\nMAXMS=50\nPERF=2\n");
    ASSERT_TRUE(relay::runtime_settings_path_set(p.c_str(), 255));
    relay::runtime_settings_load();

    auto h = relay_test::default_hello();
    h.bf = 1000;
    h.perf = 1;
    relay::relay_client* c = open_client(h);
    EXPECT_EQ(c->ms.load(), 20);
    EXPECT_EQ(c->bf.load(), 0);  // MS clears the hello's bf
    EXPECT_EQ(c->mbf.load(), 50 * 48);
    EXPECT_EQ(c->perf_mode.load(), AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
    auto s = info_of(id_of(c->stream.load()));
    EXPECT_EQ(s.req_capacity, 2400);
    EXPECT_EQ(s.req_perf, AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
    EXPECT_EQ(s.buffer_size, 1920);  // 20 ms: one mixer burst, and power saving holds two

    // The keys go away: the next open keeps what was applied.
    std::ofstream(p) << "";
    relay::runtime_settings_load();
    expect_overrides(-1, -1, -1);
    std::atomic<AAudioStream*> again{nullptr};
    ASSERT_EQ(relay::output_open(c, &again), AAUDIO_OK);
    EXPECT_EQ(c->ms.load(), 20);
    EXPECT_EQ(c->bf.load(), 0);
    EXPECT_EQ(c->mbf.load(), 2400);
    EXPECT_EQ(c->perf_mode.load(), AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
    AAudioStream_requestStop(again.load());
    AAudioStream_close(again.load());
}

}  // namespace
