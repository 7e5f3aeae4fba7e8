// SPDX-License-Identifier: MIT
// Plays the impulse train with an unmodified paplay or pacat into a
// PulseAudio daemon: the train as a float WAV file, the tool started with
// the write clock shim preloaded, which notes when each of its
// pa_stream_write() calls returned and at which byte of the stream.
#pragma once

#include "impulse_train.h"
#include "relay_player.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {
class PulseDaemon;
}

namespace latency {

enum class PulseTool { paplay, pacat };

// The command line of `tool` playing `wav` into `sink`; latency_msec 0 asks
// for no buffer attributes (the tool's own defaults).
std::vector<std::string> pulse_tool_argv(PulseTool tool, int latency_msec, const std::string& sink,
                                         const std::string& wav);

// Plays the whole train with the tool and waits for it to exit.
// `after_first_second` runs once, one second after the tool was started
// (the rows count underruns and xruns from then on). The files go into
// `work_dir`.
PlayResult play_with_pulse_tool(test_support::PulseDaemon& daemon, PulseTool tool, int latency_msec,
                                const std::string& sink, const ImpulseTrain& train, const std::string& work_dir,
                                const std::function<void()>& after_first_second);

}  // namespace latency
