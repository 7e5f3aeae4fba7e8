// SPDX-License-Identifier: MIT
// Every rate at its true pitch, whatever the period: aplay and arecord
// through `velmora` at each common rate and period size, against the real
// relay on the host engine; a tone's frequency in what the engine played
// (or in what arecord wrote) within 0.01 % of the truth, and the played
// length within one period of the file's; ffmpeg's own command lines; the
// formats and channel counts the plugin converts itself.
//
// The cases of one rate run at once (five players, each with a tone of its
// own so that its WAV is known by its frequency, and five recorders), so the
// table takes about 2.5 s a rate. On a loaded machine a case whose signal
// has no clean second (an underrun or overrun cut it) runs again alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "alsa_env.h"
#include "external_tools.h"
#include "relay_harness.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRingRate = 48000;
constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr unsigned kPeriods[] = {1, 14, 64, 441, 1024};
// One tone per period size, so that each player's WAV is known by its pitch;
// all below 3.5 kHz (the 8 kHz case's passband) and far apart.
constexpr double kTones[] = {997, 1409, 1877, 2459, 3203};
constexpr double kPlaySeconds = 2.0;
constexpr double kRecordSeconds = 2.0;
constexpr double kTolerance = 1e-4;  // 0.01 %

// Frequency of the tone in channel 0 of interleaved `s` over [first, last),
// from the rising zero crossings (interpolated between samples), fitted as
// a line against their count over the longest run in which every period is
// within 2 % of the median (a run of lost or repeated frames ends a run).
struct Pitch {
    double hz = 0;
    double seconds = 0;  // length of the run measured
};

Pitch measure_pitch(const std::vector<float>& s, int channels, size_t first, size_t last, int rate) {
    const size_t c = static_cast<size_t>(channels);
    std::vector<double> t;
    for (size_t i = std::max<size_t>(first, 1); i < last; ++i) {
        float a = s[(i - 1) * c], b = s[i * c];
        if (a < 0 && b >= 0) t.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
    if (t.size() < 10) return {};
    std::vector<double> d;
    for (size_t k = 1; k < t.size(); ++k) d.push_back(t[k] - t[k - 1]);
    std::vector<double> sorted = d;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    size_t best_from = 0, best_len = 0;
    for (size_t k = 0; k < d.size();) {
        size_t j = k;
        while (j < d.size() && std::fabs(d[j] - median) <= 0.02 * median) ++j;
        if (j - k > best_len) best_len = j - k, best_from = k;
        k = j + 1;
    }
    if (best_len < 4) return {};
    // Least squares of t[best_from + n] over n.
    double sn = 0, st = 0, snn = 0, snt = 0;
    const size_t count = best_len + 1;
    for (size_t n = 0; n < count; ++n) {
        double x = static_cast<double>(n), y = t[best_from + n];
        sn += x, st += y, snn += x * x, snt += x * y;
    }
    double period = (static_cast<double>(count) * snt - sn * st) / (static_cast<double>(count) * snn - sn * sn);
    return {rate / period, (t[best_from + best_len] - t[best_from]) / rate};
}

// Left sine, right cosine of `hz`: a frame is never both zero, so silence
// the relay plays between them (an underrun) can be taken out.
std::vector<float> sine_cosine(size_t frames, double hz, unsigned rate) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
        s[2 * i] = static_cast<float>(0.5 * std::sin(ph));
        s[2 * i + 1] = static_cast<float>(0.5 * std::cos(ph));
    }
    return s;
}

struct Outcome {
    bool ran = false;           // the program ran and its output could be read
    bool refused = false;       // the period size was not granted as asked
    unsigned period = 0;        // the period aplay or arecord got
    double error = NAN;         // relative frequency error
    double measured_s = 0;      // length of the clean run measured
    long length_error = 0;      // played frames - expected (ring frames)
    std::string note;
};

// aplay -v and arecord -v print the period they got ("period_size : N").
unsigned granted_period(const std::string& text) {
    size_t at = text.find("period_size");
    if (at == std::string::npos) return 0;
    return static_cast<unsigned>(std::strtoul(text.c_str() + text.find(':', at) + 1, nullptr, 10));
}

std::string describe_error(const Outcome& o) {
    if (!o.ran) return "no run";
    if (std::isnan(o.error)) return "no tone";
    char b[32];
    if (std::fabs(o.error) < 1e-4) std::snprintf(b, sizeof b, "%+.2f ppm", 1e6 * o.error);
    else std::snprintf(b, sizeof b, "%+.3f %%", 100 * o.error);
    return b;
}

// No output stream is open: every client's WAV is complete.
bool outputs_closed(const relay_process::Relay& relay) {
    for (auto& s : relay_process::engine_streams(relay))
        if (s["dir"] == "output") return false;
    return true;
}

class RatePitch : public ::testing::Test {
protected:
    void SetUp() override {
        relay_process::RelayOptions o;
        o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
        relay_ = std::make_unique<relay_process::Relay>(o);
        ASSERT_TRUE(relay_->started()) << relay_->log();
        alsa_ = std::make_unique<alsa_test::AlsaEnv>(relay_->socket_path());
        logs_ = alsa_->file("logs");
        mkdir(logs_.c_str(), 0700);
    }

    std::string play_file(unsigned rate, double hz) {
        std::string path = alsa_->file("tone-" + std::to_string(rate) + "-" + std::to_string(int(hz)) + ".wav");
        auto frames = static_cast<size_t>(kPlaySeconds * rate);
        EXPECT_TRUE(alsa_test::write_wav(path, sine_cosine(frames, hz, rate), static_cast<int>(rate), true));
        return path;
    }

    // WAVs the engine has finished (their clients gone) that are not yet
    // looked at, read.
    std::vector<std::vector<float>> new_outputs() {
        std::vector<std::vector<float>> out;
        for (const std::string& wav : alsa_test::output_wavs(relay_->output_dir())) {
            if (std::find(seen_.begin(), seen_.end(), wav) != seen_.end()) continue;
            std::vector<float> s;
            int ch = 0;
            if (!test_support::read_wav(wav, &s, &ch, nullptr) || ch != 2) continue;
            seen_.push_back(wav);
            out.push_back(std::move(s));
        }
        return out;
    }

    // Plays the periods' tones at `rate` (one aplay each, at once), records
    // at `rate` with each period (one arecord each, at once); fills the
    // outcomes of the cases in `which` (indices into kPeriods).
    void run_rate(unsigned rate, const std::vector<size_t>& which, Outcome* play, Outcome* rec) {
        const std::string pcm = "velmora";
        std::vector<std::unique_ptr<test_support::Process>> players, recorders;
        std::vector<size_t> player_case, recorder_case;
        for (size_t k : which) {
            auto p = std::make_unique<test_support::Process>();
            std::string file = play_file(rate, kTones[k]);
            if (p->start({APLAY_BIN, "-v", "-D", pcm, "--period-size=" + std::to_string(kPeriods[k]), file},
                         alsa_->env(), logs_)) {
                players.push_back(std::move(p));
                player_case.push_back(k);
            }
            auto r = std::make_unique<test_support::Process>();
            std::string out = alsa_->file("rec-" + std::to_string(rate) + "-" + std::to_string(k) + ".wav");
            if (r->start({ARECORD_BIN, "-v", "-D", pcm, "-f", "S16_LE", "-c", "2", "-r", std::to_string(rate),
                          "--period-size=" + std::to_string(kPeriods[k]), "-d",
                          std::to_string(static_cast<int>(kRecordSeconds)), out},
                         alsa_->env(), logs_)) {
                recorders.push_back(std::move(r));
                recorder_case.push_back(k);
            }
        }
        for (size_t i = 0; i < players.size(); ++i) {
            Outcome& o = play[player_case[i]];
            auto code = players[i]->wait(60s);
            o.period = granted_period(players[i]->stdout_text() + players[i]->stderr_text());
            o.refused = o.period != kPeriods[player_case[i]];
            if (code != 0) o.note = "aplay: " + players[i]->stderr_text();
        }
        for (size_t i = 0; i < recorders.size(); ++i) {
            size_t k = recorder_case[i];
            Outcome& o = rec[k];
            auto code = recorders[i]->wait(60s);
            o.period = granted_period(recorders[i]->stdout_text() + recorders[i]->stderr_text());
            o.refused = o.period != kPeriods[k];
            if (code != 0) {
                o.note = "arecord: " + recorders[i]->stderr_text();
                continue;
            }
            std::vector<float> s;
            int ch = 0, r = 0;
            if (!test_support::read_wav(alsa_->file("rec-" + std::to_string(rate) + "-" + std::to_string(k) + ".wav"),
                                        &s, &ch, &r) ||
                ch != 2 || r != static_cast<int>(rate))
                continue;
            o.ran = true;
            size_t frames = s.size() / 2;
            // Past the start, where the shared capture stream is starting.
            Pitch pitch = measure_pitch(s, 2, frames / 5, frames, static_cast<int>(rate));
            o.measured_s = pitch.seconds;
            if (pitch.hz > 0) o.error = pitch.hz / alsa_test::kCaptureHz - 1;
        }
        // Every player's client is gone once the relay has logged it; the
        // engine has closed its WAV then.
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                size_t n = 0;
                for (const std::string& w : alsa_test::output_wavs(relay_->output_dir()))
                    if (std::find(seen_.begin(), seen_.end(), w) == seen_.end()) ++n;
                return n >= players.size() + recorders.size() && outputs_closed(*relay_);
            },
            30s))
            << relay_->log();
        for (std::vector<float>& out : new_outputs()) {
            std::vector<float> sound = alsa_test::without_silent_frames(out);
            size_t frames = sound.size() / 2;
            if (frames < 1000) continue;  // a recorder's silent output stream
            Pitch pitch = measure_pitch(sound, 2, frames / 10, frames - frames / 10, kRingRate);
            if (pitch.hz <= 0) continue;
            // Whose tone is it?
            size_t k = 0;
            for (size_t j = 1; j < std::size(kTones); ++j)
                if (std::fabs(pitch.hz - kTones[j]) < std::fabs(pitch.hz - kTones[k])) k = j;
            if (std::find(player_case.begin(), player_case.end(), k) == player_case.end()) continue;
            Outcome& o = play[k];
            o.ran = true;
            o.error = pitch.hz / kTones[k] - 1;
            o.measured_s = pitch.seconds;
            // aplay pads its last period with silence, which the converter's
            // tail makes not quite silent: up to a period more.
            double expected = kPlaySeconds * kRingRate;
            o.length_error = static_cast<long>(std::lround(static_cast<double>(frames) - expected));
        }
    }

    std::unique_ptr<relay_process::Relay> relay_;
    std::unique_ptr<alsa_test::AlsaEnv> alsa_;
    std::string logs_;
    std::vector<std::string> seen_;
};

bool clean(const Outcome& o) { return o.ran && !std::isnan(o.error) && o.measured_s >= 1.0; }

TEST_F(RatePitch, EveryRateAndPeriodPlaysAndRecordsAtTheTruePitch) {
    constexpr size_t kCases = std::size(kPeriods);
    struct Row {
        unsigned rate;
        Outcome play[kCases], rec[kCases];
    };
    std::vector<Row> rows;
    std::vector<size_t> all(kCases);
    for (size_t k = 0; k < kCases; ++k) all[k] = k;
    int retried = 0;
    for (unsigned rate : kRates) {
        Row row{rate, {}, {}};
        run_rate(rate, all, row.play, row.rec);
        // A case cut by a loaded machine (no clean second) runs again, alone.
        for (size_t k = 0; k < kCases; ++k) {
            if (clean(row.play[k]) && clean(row.rec[k])) continue;
            Outcome play[kCases], rec[kCases];
            run_rate(rate, {k}, play, rec);
            if (!clean(row.play[k])) row.play[k] = play[k];
            if (!clean(row.rec[k])) row.rec[k] = rec[k];
            ++retried;
        }
        rows.push_back(row);
    }
    // The table: frequency error per rate, period and direction.
    std::ostringstream table;
    table << "rate    ";
    for (unsigned per : kPeriods) table << " | play p" << per << std::string(per < 10 ? 4 : per < 100 ? 3 : per < 1000 ? 2 : 1, ' ');
    for (unsigned per : kPeriods) table << " | rec p" << per << std::string(per < 10 ? 5 : per < 100 ? 4 : per < 1000 ? 3 : 2, ' ');
    table << "\n";
    for (const Row& r : rows) {
        char b[16];
        std::snprintf(b, sizeof b, "%-8u", r.rate);
        table << b;
        for (const Outcome& o : r.play) {
            std::snprintf(b, sizeof b, " | %-11s", describe_error(o).c_str());
            table << b;
        }
        for (const Outcome& o : r.rec) {
            std::snprintf(b, sizeof b, " | %-11s", describe_error(o).c_str());
            table << b;
        }
        table << "\n";
    }
    std::cout << table.str() << "cases run again alone: " << retried << "\n";
    for (const Row& r : rows) {
        for (size_t k = 0; k < kCases; ++k) {
            for (int dir = 0; dir < 2; ++dir) {
                const Outcome& o = dir ? r.rec[k] : r.play[k];
                std::string what = std::string(dir ? "record" : "play") + " at " + std::to_string(r.rate) +
                                   " Hz, period " + std::to_string(kPeriods[k]);
                SCOPED_TRACE(what);
                if (o.refused && o.period != 0)
                    std::cout << what << ": period " << kPeriods[k] << " not granted, got " << o.period << "\n";
                ASSERT_TRUE(o.ran) << o.note;
                ASSERT_FALSE(std::isnan(o.error)) << "no tone found";
                EXPECT_GE(o.measured_s, 1.0) << "no clean second of tone";
                EXPECT_LE(std::fabs(o.error), kTolerance) << describe_error(o);
                if (dir == 0) {
                    // Within one period (the one granted) of the file's length, in ring frames.
                    double period = std::max(o.period, 1u) * static_cast<double>(kRingRate) / r.rate;
                    EXPECT_GE(o.length_error, -2) << "played frames short of " << kPlaySeconds * kRingRate;
                    EXPECT_LE(static_cast<double>(o.length_error), period + 2)
                        << "played frames beyond " << kPlaySeconds * kRingRate;
                }
            }
        }
    }
}

// ffmpeg's ALSA output and input ask for the smallest period there is;
// through `velmora` the tone keeps its pitch and its length.
TEST_F(RatePitch, FfmpegPlaysAndRecordsAtTheTruePitch) {
    const std::string ffmpeg = relay_process::find_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is not installed (scripts/setup.sh installs it)";
    auto r = alsa_->run({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=997:sample_rate=44100", "-t", "3", "-f", "alsa", "velmora"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(test_support::wait_until([&] { return outputs_closed(*relay_); }, 20s));
    auto outs = new_outputs();
    ASSERT_EQ(outs.size(), 1u);
    auto [first, last] = alsa_test::sounding_span(outs[0], 2);
    ASSERT_GT(last, first);
    Pitch pitch = measure_pitch(outs[0], 2, first + kRingRate / 5, last - kRingRate / 5, kRingRate);
    EXPECT_GE(pitch.seconds, 2.0);
    EXPECT_NEAR(pitch.hz / 997.0 - 1, 0, kTolerance) << pitch.hz << " Hz";
    // 3 s of sound: ffmpeg's period is a frame; allow the converter's tail.
    EXPECT_NEAR(static_cast<double>(last - first), 3.0 * kRingRate, 48.0) << "played frames";
    std::cout << "ffmpeg play: " << pitch.hz << " Hz, " << (last - first) << " frames\n";

    const std::string rec = alsa_->file("ffmpeg-rec.wav");
    r = alsa_->run({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "alsa", "-sample_rate", "44100", "-i",
                    "velmora", "-t", "3", "-y", rec});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<float> s;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(rec, &s, &ch, &rate));
    ASSERT_EQ(rate, 44100);
    ASSERT_GE(ch, 1);
    size_t frames = s.size() / static_cast<size_t>(ch);
    ASSERT_GT(frames, size_t{2 * 44100});
    pitch = measure_pitch(s, ch, frames / 5, frames, rate);
    EXPECT_GE(pitch.seconds, 2.0);
    EXPECT_NEAR(pitch.hz / alsa_test::kCaptureHz - 1, 0, kTolerance) << pitch.hz << " Hz";
    std::cout << "ffmpeg record: " << pitch.hz << " Hz\n";
}

// Raw interleaved samples of `format` and `channels` channels at 44100 Hz:
// a 1 kHz tone of amplitude 0.5 in channel `tone` (all channels when -1),
// silence in the others.
std::string raw_samples(const std::string& format, unsigned channels, int tone, size_t frames) {
    std::string out;
    for (size_t i = 0; i < frames; ++i) {
        double v = 0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 44100);
        for (unsigned c = 0; c < channels; ++c) {
            double x = tone < 0 || static_cast<int>(c) == tone ? v : 0.0;
            char b[4];
            if (format == "S16_LE") {
                int16_t s = static_cast<int16_t>(std::lrint(x * 32767));
                std::memcpy(b, &s, 2);
                out.append(b, 2);
            } else if (format == "S24_LE" || format == "S24_3LE") {
                int32_t s = static_cast<int32_t>(std::lrint(x * 8388607));
                std::memcpy(b, &s, 4);
                out.append(b, format == "S24_LE" ? 4 : 3);
            } else if (format == "S32_LE") {
                int32_t s = static_cast<int32_t>(std::lrint(x * 2147483647.0));
                std::memcpy(b, &s, 4);
                out.append(b, 4);
            } else {
                float f = static_cast<float>(x);
                std::memcpy(b, &f, 4);
                out.append(b, 4);
            }
        }
    }
    return out;
}

// Level of a 1 kHz tone in one channel (least-squares amplitude).
double tone_level(const std::vector<float>& s, int channels, int channel, size_t first, size_t last, int rate) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = first; i < last; ++i) {
        double ph = 2 * M_PI * 1000.0 * static_cast<double>(i) / rate;
        double y = s[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        double si = std::sin(ph), co = std::cos(ph);
        ss += si * si, cc += co * co, sc += si * co, ys += y * si, yc += y * co;
    }
    double det = ss * cc - sc * sc;
    return std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
}

// The formats and channel counts the plugin converts itself: the tone
// arrives at its pitch and at the level of the fold-down (mono to both
// sides at full level; a front-left tone of 6 channels to the left only, at
// 1 / (1 + 2 * 0.7071); a centre tone to both at 0.7071 of that).
TEST_F(RatePitch, FormatsAndChannelsFoldDownToStereo) {
    struct Case {
        const char* format;
        unsigned channels;
        int tone;  // channel with the tone, -1 = all
        double left, right;
    } cases[] = {
        {"S16_LE", 1, -1, 0.5, 0.5},
        {"S24_LE", 2, 0, 0.5, 0.0},
        {"S24_3LE", 2, 1, 0.0, 0.5},
        {"S32_LE", 4, 2, 0.5 * 0.70710678 / (1 + 0.70710678), 0.0},  // RL
        {"FLOAT_LE", 6, 0, 0.5 / (1 + 2 * 0.70710678), 0.0},
        {"S16_LE", 6, 4, 0.5 * 0.70710678 / (1 + 2 * 0.70710678), 0.5 * 0.70710678 / (1 + 2 * 0.70710678)},
        {"S16_LE", 8, 7, 0.0, 0.5 * 0.70710678 / (1 + 3 * 0.70710678)},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.format) + " " + std::to_string(c.channels) + " channels";
        SCOPED_TRACE(what);
        std::string file = alsa_->file("fold.raw");
        {
            std::ofstream f(file, std::ios::binary);
            f << raw_samples(c.format, c.channels, c.tone, 44100);
        }
        auto r = alsa_->run({APLAY_BIN, "-q", "-D", "velmora", "-t", "raw", "-f", c.format, "-r", "44100", "-c",
                             std::to_string(c.channels), file});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(test_support::wait_until([&] { return outputs_closed(*relay_); }, 20s));
        auto outs = new_outputs();
        ASSERT_EQ(outs.size(), 1u);
        auto [first, last] = alsa_test::sounding_span(outs[0], 2);
        ASSERT_GT(last, first + kRingRate / 2);
        size_t edge = (last - first) / 10;
        EXPECT_NEAR(tone_level(outs[0], 2, 0, first + edge, last - edge, kRingRate), c.left, 0.002);
        EXPECT_NEAR(tone_level(outs[0], 2, 1, first + edge, last - edge, kRingRate), c.right, 0.002);
        const int ch = c.left > 0 ? 0 : 1;
        std::vector<float> side(outs[0].size() / 2 * 2);
        for (size_t i = 0; i < outs[0].size() / 2; ++i) side[2 * i] = side[2 * i + 1] = outs[0][2 * i + ch];
        Pitch pitch = measure_pitch(side, 2, first + edge, last - edge, kRingRate);
        EXPECT_NEAR(pitch.hz / 1000.0 - 1, 0, kTolerance) << pitch.hz;
    }
    // Recording: mono gets the mean of the two sides, more channels get
    // the two sides first and silence after.
    for (auto [format, channels] : {std::pair{"S24_3LE", 1u}, std::pair{"S32_LE", 4u}}) {
        SCOPED_TRACE(std::string("record ") + format);
        std::string file = alsa_->file("rec.wav");
        auto r = alsa_->run({ARECORD_BIN, "-q", "-D", "velmora", "-f", format, "-c", std::to_string(channels), "-r",
                             "44100", "-d", "2", file});
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<float> s;
        int ch = 0, rate = 0;
        ASSERT_TRUE(test_support::read_wav(file, &s, &ch, &rate));
        ASSERT_EQ(ch, static_cast<int>(channels));
        size_t frames = s.size() / channels;
        Pitch pitch = measure_pitch(s, ch, frames / 5, frames, rate);
        EXPECT_NEAR(pitch.hz / alsa_test::kCaptureHz - 1, 0, kTolerance) << pitch.hz;
        double peak = 0, rest = 0;
        for (size_t i = frames / 5; i < frames; ++i) {
            peak = std::max<double>(peak, std::fabs(s[i * channels]));
            for (unsigned c2 = 2; c2 < channels; ++c2) rest = std::max<double>(rest, std::fabs(s[i * channels + c2]));
        }
        EXPECT_NEAR(peak, 0.5, 0.01);  // the engine's capture tone has amplitude 0.5
        EXPECT_EQ(rest, 0.0);
    }
}

}  // namespace
