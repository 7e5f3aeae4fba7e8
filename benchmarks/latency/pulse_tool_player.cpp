// SPDX-License-Identifier: MIT
#include "pulse_tool_player.h"

#include "pulse_daemon.h"
#include "write_clock_log.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

namespace latency {

namespace {

// 32-bit float stereo at kRate: the tools play it as float32le, the
// daemon's own format, so nothing is converted on the way.
bool write_train(const std::string& path, const ImpulseTrain& train, std::string* why) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        *why = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<float> chunk(2 * 4800);
    bool ok = true;
    // The last chunk may be shorter: 10000 frames go out as 4800, 4800 and 400. A short write ends
    // the loop, yet the file is still closed before the failure is reported.
    for (int64_t pos = 0; ok && pos < train.total_frames(); pos += 4800) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(4800, train.total_frames() - pos));
        train.render(pos, n, chunk.data());
        ok = sf_writef_float(f, chunk.data(), n) == n;
    }
    sf_close(f);
    if (!ok) *why = "short write to " + path;
    return ok;
}

}  // namespace

// The two tools differ only in their first arguments: pacat has to be told to play and that its
// input is a WAV, since it otherwise takes raw samples.
std::vector<std::string> pulse_tool_argv(PulseTool tool, int latency_msec, const std::string& sink,
                                         const std::string& wav) {
    std::vector<std::string> argv;
    if (tool == PulseTool::paplay) argv = {PAPLAY_BIN};
    else argv = {PACAT_BIN, "--playback", "--file-format=wav"};
    argv.push_back("--device=" + sink);
    if (latency_msec > 0) argv.push_back("--latency-msec=" + std::to_string(latency_msec));
    argv.push_back(wav);
    return argv;
}

// Writes the train to a WAV, runs the tool on it and turns the shim's log into one time per
// impulse. No impulse is stamped while the tool plays: write_ns stays at -1 until the tool has
// exited with 0 and its log is read, so a failed run returns an error and no times. The callback
// runs on this thread, and the wait for the tool begins only after it returns.
PlayResult play_with_pulse_tool(test_support::PulseDaemon& daemon, PulseTool tool, int latency_msec,
                                const std::string& sink, const ImpulseTrain& train, const std::string& work_dir,
                                const std::function<void()>& after_first_second) {
    PlayResult res;
    res.write_ns.assign(train.impulse_frames().size(), -1);
    const std::string wav = work_dir + "/impulses.wav";
    const std::string log = work_dir + "/writes.log";
    if (!write_train(wav, train, &res.error)) return res;

    test_support::Process player;
    // Taken before the launch, so the one-second mark and the wall time both include the tool's
    // start-up.
    res.start_ns = mono_ns();
    if (!daemon.start_client(&player, pulse_tool_argv(tool, latency_msec, sink, wav),
                             {{"LD_PRELOAD", WRITE_CLOCK_SHIM}, {"VELMORA_WRITE_LOG", log}})) {
        res.error = "cannot start " + pulse_tool_argv(tool, latency_msec, sink, wav)[0];
        return res;
    }
    // Sleeps for what is left of the first second: if the launch took 30 ms, 970 ms remain. If it
    // took longer than a second, the target is already past and there is no sleep.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::nanoseconds(res.start_ns + 1'000'000'000 - mono_ns()));
    after_first_second();
    // paplay's own buffer is about 2 s: room for it and a loaded machine.
    const auto limit = std::chrono::seconds(int(double(train.total_frames()) / kRate) * 3 + 60);
    // The limit is three times the train's length in whole seconds, plus 60: a 10 s train gets 90
    // s.
    std::optional<int> code = player.wait(limit);
    res.seconds = double(mono_ns() - res.start_ns) / 1e9;
    if (!code) {
        player.signal(SIGKILL);
        player.wait(std::chrono::seconds(5));
        res.error = "the player did not finish";
        return res;
    }
    if (*code != 0) {
        res.error = "the player exited with " + std::to_string(*code) + ": " + player.stderr_text();
        return res;
    }
    const std::vector<bench::WriteRecord> writes = bench::read_write_log(log);
    if (writes.empty()) {
        res.error = "no write was noted (is the shim loaded?)";
        return res;
    }
    const auto& imp = train.impulse_frames();
    // The log is searched by byte offset, so frames are scaled by 8 bytes per stereo float frame:
    // the impulse at frame 4800 is looked up at byte 38400.
    for (size_t k = 0; k < imp.size(); ++k) res.write_ns[k] = bench::write_time_of(writes, uint64_t(imp[k]) * 8);
    // Let the device play what the sink still holds before the daemon goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return res;
}

}  // namespace latency
