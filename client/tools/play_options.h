// SPDX-License-Identifier: MIT
// Command line of velmora-play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common_options.h"
#include "velmora/client.h"

namespace velmora::play {

// Exit codes (also listed in --help).
enum ExitCode : int {
    kExitOk = velmora_tools::kExitOk,
    kExitPlaybackFailed = 1, // the relay went away or released the ring while playing
    kExitUsage = velmora_tools::kExitUsage,
    kExitInput = 3,          // the input (or the CSV file) cannot be read, written or played
    kExitNoRelay = velmora_tools::kExitNoRelay, // the relay cannot be reached or answered wrongly
    kExitRefused = velmora_tools::kExitRefused, // the relay refused the hello
};

enum class SourceKind { None, Tone, File, Raw };

// How raw standard input is laid out (aplay's names; little-endian).
enum class RawSample { S16_LE, S24_LE, S24_3LE, S32_LE, FLOAT_LE };

struct RawFormat {
    RawSample sample = RawSample::FLOAT_LE;
    int32_t rate = 48000;
    int32_t channels = 2; // 1 (played on both channels) or 2
};

struct PlayOptions {
    velmora_client_options client{};
    velmora_tools::ClientCommandLine common; // owns the strings client points at
    std::string settings_path;               // this one too

    SourceKind source = SourceKind::None;
    std::vector<std::string> files; // played one after another, without a gap
    RawFormat raw;
    bool raw_format_given = false;   // -f, -r or -c: only for raw input
    double freq_hz = 440.0;
    double level = -1.0;       // linear gain 0..1 (--level, --volume); < 0 until given:
                               // then 0.5 for the tone, 1 (unchanged) for files and raw input
    double seconds = -1.0;     // < 0 = tone: 3 s, other sources: until their end

    bool force_stats = false;
    std::string stats_csv;
    uint32_t jitter_ms = 0;    // > 0: about once a second a write is 0..jitter_ms ms late
};

using velmora_tools::kKeepGoing;

// Parses argv into opts. Returns kKeepGoing, or the exit code to stop with
// (after --help on standard output or an error on standard error).
int parse_play_options(int argc, char **argv, PlayOptions *opts);

} // namespace velmora::play
