// SPDX-License-Identifier: MIT
// The latency the sink node reports against when the relay's device really
// presented the audio (the host engine's presentation log).
//
// A PipeWire client plays one-frame impulses and notes for each when the
// graph says it will be presented (latency_probe.cpp): once from its
// pw_time (the sink's port latency, carried up the graph to the client),
// once from the driver's clock (the position's delay). Both must agree
// with the truth within 2 ms (median) at a small, a middle and a large
// quantum.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "external_tools.h"
#include "guest_pipewire.h"
#include "output_reader.h"

using namespace std::chrono_literals;
using guest_pipewire::GuestPipeWire;

namespace {

constexpr double kMedianBoundMs = 2.0;
constexpr int kSeconds = 6;

struct Predicted {
    int64_t by_time, by_clock;
};

std::map<int, Predicted> read_predictions(const std::string& path) {
    std::map<int, Predicted> out;
    std::ifstream in(path);
    int k;
    long long t, c, delay;
    while (in >> k >> t >> c >> delay) out[k] = {t, c};
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class ReportedLatency : public ::testing::TestWithParam<int> {};

TEST_P(ReportedLatency, WithinTwoMillisecondsOfThePresentation) {
    const int quantum = GetParam();
    GuestPipeWire pw;
    auto relay = pw.start_relay(true);
    ASSERT_TRUE(relay->started()) << relay->log();
    if (std::string why = pw.start(); !why.empty()) {
        if (why.rfind("not installed", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_TRUE(pw.force_quantum(quantum));
    const std::string predictions = pw.file("predicted.txt");
    auto probe = pw.run({GUEST_PIPEWIRE_LATENCY_PROBE, "--out", predictions, "--seconds", std::to_string(kSeconds)},
                        120s);
    ASSERT_EQ(probe.code, 0) << probe.err << pw.daemon_log();
    ASSERT_TRUE(relay->process().wait_stderr_contains("] gone (velmora)", 30s)) << relay->log();
    relay->process().signal(SIGTERM);
    relay->process().wait(20s);

    const std::map<int, Predicted> predicted = read_predictions(predictions);
    std::vector<double> by_time, by_clock;
    for (const std::string& wav : guest_pipewire::output_wavs(relay->out_dir())) {
        std::string why;
        for (auto [k, ns] : latency::presented_impulses(wav, wav.substr(0, wav.size() - 4) + ".presentation.csv", &why)) {
            auto it = predicted.find(k);
            if (it == predicted.end()) continue;
            by_time.push_back(double(it->second.by_time - ns) / 1e6);
            if (it->second.by_clock >= 0) by_clock.push_back(double(it->second.by_clock - ns) / 1e6);
        }
    }
    ASSERT_GE(by_time.size(), size_t{30}) << "the impulses were not found in the relay's output";
    ASSERT_GE(by_clock.size(), size_t{30}) << "the client never saw the driver's clock";
    const double time_diff = median(by_time), clock_diff = median(by_clock);
    RecordProperty("median_time_diff_ms", std::to_string(time_diff));
    RecordProperty("median_clock_diff_ms", std::to_string(clock_diff));
    std::cout << "quantum " << quantum << ": reported - presented, median: pw_time " << time_diff
              << " ms, clock " << clock_diff << " ms (" << by_time.size() << " impulses)\n";
    EXPECT_LE(std::fabs(time_diff), kMedianBoundMs) << "pw_time's delay, reported - presented";
    EXPECT_LE(std::fabs(clock_diff), kMedianBoundMs) << "the clock's delay, reported - presented";
}

INSTANTIATE_TEST_SUITE_P(Quanta, ReportedLatency, ::testing::Values(128, 256, 1024),
                         [](const auto& info) { return "quantum_" + std::to_string(info.param); });

}  // namespace
