// Command line of velmora-rec.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/client.h"

namespace velmora::rec {

// Exit codes (also listed in --help).
enum ExitCode : int {
    kExitOk = 0,
    kExitRecordingFailed = 1, // the relay went away, or delivered no audio for too long
    kExitUsage = 2,
    kExitOutput = 3,          // the WAV file cannot be written
    kExitNoRelay = 4,         // the relay cannot be reached or answered wrongly
    kExitRefused = 5,         // the relay refused the hello
    kExitNoMicrophone = 6,    // served, but the relay could not give the microphone
};

struct RecOptions {
    velmora_client_options client{};
    std::string socket_path; // owns the strings client points at
    std::string name = "velmora-rec";

    std::string file;
    double seconds = 5.0;
    int32_t file_rate = 0;   // 0 = the in ring's rate when recording starts
    int32_t silence_timeout_ms = 10000;
    bool quiet = false;
};

inline constexpr int kKeepGoing = -1;

// Parses argv into opts. Returns kKeepGoing, or the exit code to stop with
// (after --help on standard output or an error on standard error).
int parse_rec_options(int argc, char **argv, RecOptions *opts);

} // namespace velmora::rec
