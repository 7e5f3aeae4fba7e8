// SPDX-License-Identifier: MIT
// Command line of velmora-top.
#pragma once

#include <string>

#include "common_options.h"

namespace velmora::top {

enum ExitCode : int {
    kExitOk = velmora_tools::kExitOk,
    kExitRelayGone = 1, // the status socket closed or answered wrongly while watching
    kExitUsage = velmora_tools::kExitUsage,
    kExitNoRelay = velmora_tools::kExitNoRelay, // the status socket cannot be reached
};

enum class Mode { Live, Once, Dump };

struct TopOptions {
    std::string status_path; // resolved: --status, or --socket / $XDG_RUNTIME_DIR + ".status"
    Mode mode = Mode::Live;
    bool json = false;
};

using velmora_tools::kKeepGoing;

// Parses argv into opts. Returns kKeepGoing, or the exit code to stop with
// (after --help on standard output or an error on standard error).
int parse_top_options(int argc, char **argv, TopOptions *opts);

} // namespace velmora::top
