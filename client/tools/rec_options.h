// SPDX-License-Identifier: MIT
// Command line of velmora-rec.
#pragma once

#include <cstdint>
#include <string>

#include "common_options.h"
#include "rec_file.h"
#include "velmora/client.h"

namespace velmora::rec {

// Exit codes (also listed in --help).
enum ExitCode : int {
    kExitOk = velmora_tools::kExitOk,
    kExitRecordingFailed = 1, // the relay went away, or delivered no audio for too long
    kExitUsage = velmora_tools::kExitUsage,
    kExitOutput = 3,          // the file cannot be written
    kExitNoRelay = velmora_tools::kExitNoRelay, // the relay cannot be reached or answered wrongly
    kExitRefused = velmora_tools::kExitRefused, // the relay refused the hello
    kExitNoMicrophone = 6,    // served, but the relay could not give the microphone
};

struct RecOptions {
    velmora_client_options client{};
    velmora_tools::ClientCommandLine common; // owns the strings client points at

    std::string file;
    FileFormat format;       // the type from --file-type, else from the file's name
    bool file_type_given = false;
    double seconds = 5.0;
    int32_t file_rate = 0;   // 0 = the in ring's rate when recording starts
    int32_t silence_timeout_ms = 10000;
};

using velmora_tools::kKeepGoing;

// Parses argv into opts. Returns kKeepGoing, or the exit code to stop with
// (after --help on standard output or an error on standard error).
int parse_rec_options(int argc, char **argv, RecOptions *opts);

} // namespace velmora::rec
