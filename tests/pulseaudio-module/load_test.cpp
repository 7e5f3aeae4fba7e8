// SPDX-License-Identifier: MIT
// Loading module-quillon-sink into a real daemon: the sink and the stream
// that the arguments produce, and the loads that are refused.
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>

using namespace pa_test;

namespace {

// Raw volumes of the channels in a pactl "Volume:" value.
std::vector<long> volumes(const std::string& value) {
    // Reads text such as "front-left: 65536 / 100%", taking just the number between the colon and
    // the slash, so two channels give two entries in channel order. Text without a match gives an
    // empty vector, which then fails the comparison with the expected pair.
    std::vector<long> out;
    // Named rather than built in the loop header: a regex iterator keeps a pointer to its regex,
    // so the regex has to outlive the loop.
    std::regex re(R"(: (\d+) /)");
    for (auto it = std::sregex_iterator(value.begin(), value.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::atol((*it)[1].str().c_str()));
    return out;
}

// Returns the figure after "configured" in microseconds, or -1 when the text has none; since no
// expected latency is negative, a missing figure fails the comparison.
long configured_latency(const std::string& value) {
    std::smatch m;
    if (!std::regex_search(value, m, std::regex(R"(configured (\d+) usec)"))) return -1;
    return std::atol(m[1].str().c_str());
}

// Gives every test its own running daemon, so sinks, streams and log lines from one test can't
// reach the next. The tests count streams and log lines exactly and rely on this.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A fatal failure here makes GoogleTest skip the test body, so the bodies may take a
        // running daemon for granted.
        ASSERT_TRUE(daemon_.start(&why)) << why;
    }
    // A daemon that doesn't stop properly fails the test even when its body passed; the log is
    // added to the message only then.
    void TearDown() override { EXPECT_TRUE(daemon_.stop()) << daemon_.log(); }
    Daemon daemon_;
};

// The daemon runs s16le at 48000 Hz; the host engine reports a burst of 192
// frames and a capacity of 16 bursts (3072); on the mixer path of NONE and
// POWER_SAVING a 20 ms burst (960 frames).
struct LoadCase {
    const char* name;
    const char* args;
    const char* sink;
    const char* sample_spec;  // the sink's sample specification
    long volume;           // both channels, raw (65536 = 100 %)
    // In microseconds, half the device buffer at the sink's rate, rounded down: 384 frames at
    // 48000 Hz give 192 / 48000 s = 4000, and at 44100 Hz 192 / 44100 s = 4353.7, so 4353.
    long latency_usec;     // the sink's fixed latency
    // Without a usable buffer_frames argument this is two bursts: 2 x 192 = 384, or 2 x 960 = 1920
    // in the modes with the 20 ms burst. A requested size is cut to the capacity, as 5000 becomes
    // 3072.
    int buffer;            // the device buffer after set-up, frames
    int perf;              // the stream's performance mode
    // Matched as a substring, so a row needs to give only the part of the line its argument
    // affects.
    const char* setup_line;  // the set-up debug line
};

// Each row changes one argument and otherwise expects the values of the "defaults" row, so a
// failing row points at its argument. Arguments that are ignored are told from those that take
// effect by these columns: performance_mode=3 loads but keeps 12, while performance_mode=0 gives
// 10 and the longer buffer.
const LoadCase kLoads[] = {
    {"defaults", "", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "aaudio-sink: perf_mode=12 adaptive=1 burst=192 cap=3072 init_buf=384"},
    {"sink_name", "sink_name=quill_out", "quill_out", "s16le 2ch 48000Hz", 65536, 4000, 384, 12, "init_buf=384"},
    {"rate", "rate=44100", "AAudioSink", "s16le 2ch 44100Hz", 65536, 4353, 384, 12, "init_buf=384"},
    {"volume_half", "volume=0.5", "AAudioSink", "s16le 2ch 48000Hz", 32768, 4000, 384, 12, "init_buf=384"},
    {"volume_one_sets_nothing", "volume=1", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12, "init_buf=384"},
    {"volume_negative_is_mute", "volume=-2", "AAudioSink", "s16le 2ch 48000Hz", 0, 4000, 384, 12, "init_buf=384"},
    {"volume_unparsed_keeps_default", "volume=loud", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "init_buf=384"},
    // volume x 65536 beyond 32 bits gives the largest pa_volume_t, which
    // PulseAudio clamps to its own maximum.
    {"volume_beyond_32_bits", "volume=1e10", "AAudioSink", "s16le 2ch 48000Hz", 2147483647, 4000, 384, 12,
     "init_buf=384"},
    {"performance_mode_none", "performance_mode=0", "AAudioSink", "s16le 2ch 48000Hz", 65536, 20000, 1920, 10,
     "perf_mode=10 adaptive=1"},
    {"performance_mode_low_latency", "performance_mode=1", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "perf_mode=12 adaptive=1"},
    {"performance_mode_power_saving", "performance_mode=2", "AAudioSink", "s16le 2ch 48000Hz", 65536, 20000, 1920,
     11, "perf_mode=11 adaptive=1"},
    {"performance_mode_3_ignored", "performance_mode=3", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "perf_mode=12 adaptive=1"},
    {"performance_mode_negative_ignored", "performance_mode=-1", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000,
     384, 12, "perf_mode=12 adaptive=1"},
    {"performance_mode_word_ignored", "performance_mode=x", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384,
     12, "perf_mode=12 adaptive=1"},
    {"adaptive_off", "adaptive=0", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12, "adaptive=0 burst"},
    {"adaptive_yes_stays_on", "adaptive=yes", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "adaptive=1 burst"},
    {"adaptive_five_is_on", "adaptive=5", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "adaptive=1 burst"},
    {"buffer_frames", "buffer_frames=960", "AAudioSink", "s16le 2ch 48000Hz", 65536, 10000, 960, 12,
     "init_buf=960"},
    {"buffer_frames_zero_is_auto", "buffer_frames=0", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384, 12,
     "init_buf=384"},
    {"buffer_frames_negative_is_auto", "buffer_frames=-5", "AAudioSink", "s16le 2ch 48000Hz", 65536, 4000, 384,
     12, "init_buf=384"},
    {"buffer_frames_above_capacity", "buffer_frames=5000", "AAudioSink", "s16le 2ch 48000Hz", 65536, 32000, 3072,
     12, "cap=3072 init_buf=3072"},
};

class Loads : public LoadTest, public ::testing::WithParamInterface<LoadCase> {};

// Checks one load from three sides: what pactl shows of the sink, what the host engine shows of
// the stream, and what the module logged while setting up.
TEST_P(Loads, SinkAndStream) {
    const LoadCase& c = GetParam();
    ASSERT_GE(daemon_.load_module("module-quillon-sink", c.args), 0) << daemon_.log();

    // The field is an optional, and an empty optional equals no string, so a sink that is absent
    // or has another name fails here without being dereferenced.
    EXPECT_EQ(daemon_.sink_field(c.sink, "Sample Specification"), c.sample_spec);
    EXPECT_EQ(daemon_.sink_field(c.sink, "Channel Map"), "front-left,front-right");
    std::optional<std::string> volume = daemon_.sink_field(c.sink, "Volume");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volumes(*volume), (std::vector<long>{c.volume, c.volume})) << *volume;
    std::optional<std::string> latency = daemon_.sink_field(c.sink, "Latency");
    ASSERT_TRUE(latency);
    EXPECT_EQ(configured_latency(*latency), c.latency_usec) << *latency;
    // Only PA_SINK_LATENCY: it reports its latency, which stays fixed, and
    // its volume is software volume.
    std::optional<std::string> flags = daemon_.sink_field(c.sink, "Flags");
    ASSERT_TRUE(flags);
    std::istringstream tokens(*flags);
    std::vector<std::string> flag_list{std::istream_iterator<std::string>(tokens), {}};
    // Compares whole tokens, because a substring search for LATENCY would also succeed on
    // DYNAMIC_LATENCY.
    auto has = [&](const char* f) { return std::find(flag_list.begin(), flag_list.end(), f) != flag_list.end(); };
    EXPECT_TRUE(has("LATENCY")) << *flags;
    EXPECT_FALSE(has("DYNAMIC_LATENCY")) << *flags;
    EXPECT_FALSE(has("HW_VOLUME_CTRL")) << *flags;

    std::vector<EngineStream> streams = daemon_.engine_streams();
    ASSERT_EQ(streams.size(), 1u);
    const EngineStream& s = streams[0];
    // Takes what follows the last space of the specification, so "s16le 2ch 44100Hz" gives
    // "44100Hz" and the stream's rate is held to the sink's without a column of its own.
    std::string rate = std::string(c.sample_spec).substr(std::string(c.sample_spec).rfind(' ') + 1);
    EXPECT_EQ(std::to_string(s.rate) + "Hz", rate);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.format, "i16");
    // A late first callback is an xrun like any other and may already have
    // grown the buffer: then it is a size the module logged since.
    std::vector<int> sizes = {c.buffer};
    std::smatch m;
    // The log is read after the stream's buffer size was taken. Growth logged in between only adds
    // sizes to the list, which does no harm because one match is enough.
    for (const std::string& l : daemon_.log_lines("aaudio-sink: grew buffer to "))
        if (std::regex_search(l, m, std::regex(R"(grew buffer to (\d+) frames)"))) sizes.push_back(std::stoi(m[1]));
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), s.buffer), sizes.end()) << s.buffer;
    EXPECT_EQ(s.perf, c.perf);
    // pa_sink_put() made the sink live, which started the stream.
    EXPECT_TRUE(test_support::wait_until([&] { auto e = daemon_.engine_stream(s.id); return e && e->state == "started"; },
                                         20s));

    // Fatal because the next check indexes the first line; exactly one line also means the set-up
    // ran once for this load.
    ASSERT_EQ(daemon_.log_lines("aaudio-sink: perf_mode=").size(), 1u) << daemon_.log();
    EXPECT_NE(daemon_.log_lines("aaudio-sink: perf_mode=")[0].find(c.setup_line), std::string::npos)
        << daemon_.log_lines("aaudio-sink: perf_mode=")[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, Loads, ::testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// The single quotes keep the whole property list one module argument, and the inner double quotes
// keep the space inside one value. device.description is not in the list, so its value shows that
// properties the argument doesn't name survive.
TEST_F(LoadTest, OwnPropertiesThenSinkPropertiesReplacing) {
    ASSERT_GE(daemon_.load_module("module-quillon-sink",
                                  "sink_properties='device.class=sound quill.tag=\"two words\"'"),
              0)
        << daemon_.log();
    EXPECT_EQ(daemon_.sink_property("AAudioSink", "device.description"), "AAudio Output");
    EXPECT_EQ(daemon_.sink_property("AAudioSink", "device.class"), "sound");
    EXPECT_EQ(daemon_.sink_property("AAudioSink", "quill.tag"), "two words");
    EXPECT_EQ(daemon_.sink_field("AAudioSink", "Driver"), "module-quillon-sink.c");
}

// The daemon refuses a module of another version, so pa__get_version is the
// daemon's own; the rest is what pactl shows of the module.
TEST_F(LoadTest, ModuleDescribesItself) {
    ASSERT_GE(daemon_.load_module("module-quillon-sink"), 0) << daemon_.log();
    std::string modules = daemon_.pactl({"list", "modules"}).out;
    size_t at = modules.find("\tName: module-quillon-sink\n");
    ASSERT_NE(at, std::string::npos) << modules;
    // Cuts the listing down to this module, so that another module's properties can't satisfy the
    // checks. When it is the last one listed, find() returns npos and the count becomes huge,
    // which substr() limits to the end of the text.
    std::string block = modules.substr(at, modules.find("Module #", at) - at);
    EXPECT_NE(block.find("module.description = \"Calvane AAudio sink (adaptive)\""), std::string::npos) << block;
    std::smatch m;
    std::string info = daemon_.pactl({"info"}).out;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Server Version: (\S+))"))) << info;
    // The closing quote is part of the search, so a version that merely begins with the server's
    // doesn't match.
    EXPECT_NE(block.find("module.version = \"" + m[1].str() + "\""), std::string::npos) << block;
}

TEST_F(LoadTest, EachLoadIsAnIndependentInstance) {
    int a = daemon_.load_module("module-quillon-sink", "sink_name=one");
    int b = daemon_.load_module("module-quillon-sink", "sink_name=two rate=44100");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(daemon_.engine_streams().size(), 2u);
    ASSERT_TRUE(daemon_.unload_module(a));
    EXPECT_FALSE(daemon_.sink_state("one"));
    ASSERT_TRUE(daemon_.sink_state("two"));
    std::vector<EngineStream> left = daemon_.engine_streams();
    ASSERT_EQ(left.size(), 1u);
    // Of the two sinks only "two" was loaded at 44100 Hz, so the rate shows that the stream left
    // is its own and not that of the unloaded one.
    EXPECT_EQ(left[0].rate, 44100);
}

// The daemon's default format decides the sink's: float stays float (as
// little endian), anything else becomes s16le; the stream follows.
struct FormatCase {
    const char* daemon_format;
    const char* sink_spec;
    const char* stream_format;
};

// Not built on LoadTest, whose daemon has the default configuration: here the sample format must
// be in the configuration before the daemon is constructed.
class DaemonFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DaemonFormat, SinkAndStreamFormat) {
    DaemonConfig config;
    config.sample_format = GetParam().daemon_format;
    Daemon daemon(config);
    std::string why;
    ASSERT_TRUE(daemon.start(&why)) << why;
    ASSERT_GE(daemon.load_module("module-quillon-sink"), 0) << daemon.log();
    EXPECT_EQ(daemon.sink_field("AAudioSink", "Sample Specification"), GetParam().sink_spec);
    std::vector<EngineStream> streams = daemon.engine_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].format, GetParam().stream_format);
    EXPECT_TRUE(daemon.stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonFormat,
                         ::testing::Values(FormatCase{"float32le", "float32le 2ch 48000Hz", "float"},
                                           FormatCase{"float32be", "float32le 2ch 48000Hz", "float"},
                                           FormatCase{"s24le", "s16le 2ch 48000Hz", "i16"},
                                           FormatCase{"u8", "s16le 2ch 48000Hz", "i16"}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and wants them unique, which a format added to the list must
                             // respect.
                             return std::string(info.param.daemon_format);
                         });

struct RefusedCase {
    const char* name;
    const char* engine_request;  // sent to the host engine before the load, or nullptr
    const char* args;
    const char* function;        // the function that logs the failure
    const char* message;
};

// The rows fail at successive stages: a key the module doesn't know, a known key with an unusable
// value, and a stream that won't open. The keys for format and channels are refused like any
// unknown key, whereas rate=0 passes the key check and fails on its value.
const RefusedCase kRefused[] = {
    {"format_key", nullptr, "format=s16le", "pa__init", "Failed to parse module arguments."},
    {"channels_key", nullptr, "channels=2", "pa__init", "Failed to parse module arguments."},
    {"channel_map_key", nullptr, "channel_map=front-left,front-right", "pa__init",
     "Failed to parse module arguments."},
    {"unknown_key", nullptr, "quill=1", "pa__init", "Failed to parse module arguments."},
    {"rate_zero", nullptr, "rate=0", "pa__init", "pa_modargs_get_sample_spec_and_channel_map() failed."},
    {"rate_word", nullptr, "rate=fast", "pa__init", "pa_modargs_get_sample_spec_and_channel_map() failed."},
    {"rate_too_high", nullptr, "rate=100000000", "pa__init",
     "pa_modargs_get_sample_spec_and_channel_map() failed."},
    {"sink_properties", nullptr, "sink_properties=novalue", "pa__init", "pa_modargs_get_proplist() failed."},
    {"stream_open_fails", "fail-open 1 -896", "", "pa_create_aaudio_stream",
     "AAudioStreamBuilder_openStream() failed."},
};

class Refused : public LoadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LoadFailsWithItsErrorLineAndLeavesNothing) {
    const RefusedCase& c = GetParam();
    // One good load first: the host engine (and its control socket) comes
    // up with the first stream in the daemon.
    int warm_up = daemon_.load_module("module-quillon-sink");
    ASSERT_GE(warm_up, 0) << daemon_.log();
    // Unloaded again so that the later checks for no sink and no streams speak of the refused load
    // alone.
    ASSERT_TRUE(daemon_.unload_module(warm_up));
    if (c.engine_request) {
        // Sent after the warm-up load, so that the failure meets the load under test and not the
        // warm-up.
        std::vector<std::string> reply = daemon_.engine(c.engine_request);
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply.back(), "ok");
    }
    EXPECT_EQ(daemon_.load_module("module-quillon-sink", c.args), -1);

    // "E: [pulseaudio][module-quillon-sink.c:NN <function>()] <message>"
    bool found = false;
    // rfind() with position 0 tests only the start of the line, so this accepts error-level lines
    // alone. Function and message are searched as one string, such as "pa__init()] Failed to parse
    // module arguments.", which leaves the source line number free to change.
    for (const std::string& l : daemon_.log_lines(c.message))
        found |= l.rfind("E: ", 0) == 0 && l.find(std::string(c.function) + "()] " + c.message) != std::string::npos;
    EXPECT_TRUE(found) << daemon_.log();

    EXPECT_FALSE(daemon_.sink_state("AAudioSink"));
    EXPECT_TRUE(daemon_.engine_streams().empty());
    std::vector<std::string> stats = daemon_.engine("stats");
    ASSERT_FALSE(stats.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(stats.back(), m, std::regex(R"(opened=(\d+) closed=(\d+) misuse=0)")))
        << stats.back();
    // Equal counts mean that each stream opened so far, the warm-up's included, was closed again.
    // This has to come before the final load, whose live stream would make opened exceed closed.
    EXPECT_EQ(m[1], m[2]);
    // The daemon goes on, and the next load works.
    EXPECT_GE(daemon_.load_module("module-quillon-sink"), 0) << daemon_.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
