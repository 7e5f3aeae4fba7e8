// SPDX-License-Identifier: MIT
#include "relay_player.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace latency {

// Runs a relay as a child process and plays an impulse train into it as a client, timing the write
// that carried each impulse. The socket paths are derived from the relay's directory, and the
// client socket exists once start has returned true. During a play the calling thread renders and
// writes while, if a control path is given, a second thread polls the engine for xruns. Both fill
// one PlayResult but touch different members, and the second thread is joined before the result is
// returned.
RelayProcess::RelayProcess(const std::string& dir, const std::string& output_dir, std::vector<std::string> extra_args)
    : dir_(dir), output_dir_(output_dir), socket_(dir + "/relay.sock"), control_(dir + "/engine"),
      extra_args_(std::move(extra_args)) {}

RelayProcess::~RelayProcess() { stop(); }

bool RelayProcess::start(std::string* why) {
    std::map<std::string, std::string> env = {{"AAUDIO_HOST_CONTROL", control_}};
    if (!output_dir_.empty()) {
        env["AAUDIO_HOST_OUTPUT_DIR"] = output_dir_;
        env["AAUDIO_HOST_PRESENTATION_LOG"] = "1";
    }
    std::vector<std::string> argv = {VELMORA_RELAY_BIN, "--socket", socket_};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    if (!process_.start(argv, env, dir_)) {
        *why = "cannot start " VELMORA_RELAY_BIN;
        return false;
    }
    // Set before the wait for the socket, so that stop() still ends the running process when no
    // socket appears within 10 s.
    started_ = true;
    struct stat st;
    if (!test_support::wait_until([&] { return ::stat(socket_.c_str(), &st) == 0; },
                                  std::chrono::seconds(10))) {
        *why = "the relay made no socket: " + process_.stderr_text();
        return false;
    }
    return true;
}

// Can block for about 25 s: up to 10 for the clients to go, 10 after SIGTERM and 5 after SIGKILL.
// A second call, such as the destructor's after an explicit stop, returns at once.
void RelayProcess::stop() {
    if (!started_) return;
    started_ = false;
    // The relay does not wait for its clients at exit: a client that has
    // just hung up may still be in its teardown, its stream not closed. The
    // play is measured as a client's normal end, so the relay is stopped
    // once it has let every client go.
    (void)test_support::wait_until(
        [&] { return process_.stderr_count("] gone (") >= process_.stderr_count("] serving:"); },
        std::chrono::seconds(10));
    process_.signal(SIGTERM);
    if (!process_.wait(std::chrono::seconds(10))) {
        process_.signal(SIGKILL);
        process_.wait(std::chrono::seconds(5));
    }
}

long long engine_output_xruns(const std::string& control) {
    long long sum = 0;
    // Tells a sum of zero from no data: without a matching output line the result is -1.
    bool any = false;
    for (const std::string& l : test_support::engine_control(control, "streams")) {
        size_t at = l.find(" xruns=");
        if (l.find(" output ") != std::string::npos && at != std::string::npos) {
            // 7 is the length of " xruns="; atoll reads the digits that follow and stops at the
            // first other character.
            sum += std::atoll(l.c_str() + at + 7);
            any = true;
        }
    }
    return any ? sum : -1;
}

PlayResult play_through_relay(const RelayClientConfig& config, const ImpulseTrain& train) {
    PlayResult res;
    res.write_ns.assign(train.impulse_frames().size(), -1);
    velmora_client_options opts;
    if (config.recommended) velmora_client_options_recommended(&opts);
    else velmora_client_options_init(&opts);
    opts.socket_path = config.socket.c_str();
    // One value above zero replaces both: ms 20 with bf 0 sets bf to 0 too and does not keep the
    // preset's.
    if (config.ms > 0 || config.bf > 0) {
        opts.ms = config.ms;
        opts.bf = config.bf;
    }
    opts.fill_floor_frames = config.fill_floor_frames;
    opts.name = "latency-bench";
    velmora_client* c = nullptr;
    velmora_connect_error err{};
    if (int r = velmora_client_connect(&opts, &c, &err); r != 0) {
        res.error = std::string("connect: ") + velmora_strerror(r) + ": " + err.message;
        return res;
    }
    velmora_client_ack(c, &res.ack);

    constexpr int32_t kChunk = 192;
    float chunk[2 * kChunk];
    const auto& imp = train.impulse_frames();
    int64_t pos = 0, chunk_pos = 0;
    int32_t have = 0, off = 0;
    int64_t start = mono_ns();
    res.start_ns = start;
    int64_t one_second = start + 1'000'000'000;
    bool sampled = false;
    uint32_t underruns_1s = 0;
    long long xruns_1s = -1;
    // A thread of its own asks the engine, so the writer is never late for
    // it: at one second, then every half second while the play lasts.
    std::thread xrun_probe;
    std::atomic<bool> playing{true};
    if (!config.control.empty())
        xrun_probe = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::nanoseconds(one_second - mono_ns()));
            xruns_1s = engine_output_xruns(config.control);
            while (playing.load()) {
                long long x = engine_output_xruns(config.control);
                if (x >= 0) res.xrun_samples.emplace_back(mono_ns(), x);
                // Ten short sleeps make up the half second, so the end of the play is noticed
                // within about 50 ms and the join is not held up.
                for (int i = 0; i < 10 && playing.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    int64_t next_sample = start;
    while (pos < train.total_frames()) {
        // Takes the base that underruns_after_1s is counted from. If the loop ends before the
        // first second is over, the base stays 0.
        if (!sampled && mono_ns() >= one_second) {
            velmora_ring_stats st{};
            velmora_client_out_stats(c, &st);
            underruns_1s = st.underruns;
            sampled = true;
        }
        if (config.sample_stats && mono_ns() >= next_sample) {
            velmora_ring_stats st{};
            velmora_client_out_stats(c, &st);
            res.samples.push_back({mono_ns(), st.device_buffer, st.target_fill, st.underruns,
                                   velmora_client_fill_goal(c)});
            // Steps from the due time, not from now, so small delays do not add up. After a stall
            // the overdue samples are taken on the following turns.
            next_sample += 50'000'000;
        }
        // Both start at 0, so the first turn renders. Later a new chunk is rendered only when the
        // old one is used up: if 150 of 192 frames were taken, the next turn offers the remaining
        // 42.
        if (off == have) {
            have = static_cast<int32_t>(std::min<int64_t>(kChunk, train.total_frames() - pos));
            train.render(pos, have, chunk);
            chunk_pos = pos;
            off = 0;
        }
        int32_t took = velmora_client_write_to_goal(c, chunk + 2 * off, uint32_t(have - off));
        if (took < 0) {
            res.error = std::string("write: ") + velmora_strerror(took);
            break;
        }
        if (took > 0) {
            int64_t t = mono_ns();
            // The range covers just the frames this write took: 100 frames from offset 50 of the
            // chunk at 384 are 434 up to, not including, 534.
            int64_t from = chunk_pos + off, to = from + took;
            for (auto it = std::lower_bound(imp.begin(), imp.end(), from); it != imp.end() && *it < to; ++it)
                res.write_ns[size_t(it - imp.begin())] = t;
            off += took;
            pos += took;
            continue;
        }
        int w = velmora_client_wait(c, VELMORA_WAIT_OUT_BELOW_GOAL, 0, 1000);
        // A timeout is no failure: the loop goes round and tries the write again.
        if (w != 0 && w != VELMORA_ERROR_TIMEOUT) {
            res.error = std::string("wait: ") + velmora_strerror(w);
            break;
        }
    }
    // Underruns while there was something to write: the callback that takes
    // the last frames of the drain may find less than a burst.
    velmora_ring_stats st{};
    velmora_client_out_stats(c, &st);
    res.underruns_after_1s = st.underruns - underruns_1s;
    playing.store(false);
    velmora_client_wait(c, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, 5000);
    res.seconds = double(mono_ns() - start) / 1e9;
    // Has to come before xruns_1s is read, as the probe thread sets that plain variable. It also
    // has to happen before the thread object is destroyed, which would otherwise end the program.
    if (xrun_probe.joinable()) xrun_probe.join();
    // Without a base reading there is nothing to subtract from, and xruns_after_1s keeps its -1.
    if (xruns_1s >= 0) {
        long long x = engine_output_xruns(config.control);
        if (x >= 0) res.xruns_after_1s = x - xruns_1s;
    }
    // Let the device play what is still in its buffer before the stream goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    velmora_client_close(c);
    return res;
}

}  // namespace latency
