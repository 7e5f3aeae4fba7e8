// SPDX-License-Identifier: MIT
// velmora-play: plays a tone, an audio file or raw standard input through
// velmora-relay.
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "connect_failure.h"
#include "frame_source.h"
#include "play_loop.h"
#include "play_options.h"
#include "stats_output.h"
#include "stop_signals.h"
#include "velmora/client.h"

using namespace velmora::play;
using velmora_tools::g_stop_signals;

namespace {

// Builds the chain from the inside out: source, then gain, then length limit. Null means failure
// with *error set; SourceKind::None would give null without a message, but parse_play_options
// refuses it first.
std::unique_ptr<FrameSource> make_source(const PlayOptions &opts, std::string *error) {
    std::unique_ptr<FrameSource> src;
    switch (opts.source) {
    case SourceKind::Tone: src = make_tone_source(opts.freq_hz, opts.level); break;
    case SourceKind::File: {
        // Every file is opened before the first plays: a bad one stops the
        // tool before it reaches the relay, not in the middle of the list.
        std::vector<std::unique_ptr<FrameSource>> files;
        for (const std::string &path : opts.files) {
            files.push_back(open_file_source(path, error));
            // Returning here destroys the vector and with it closes the files opened before the
            // bad one.
            if (!files.back()) return nullptr;
        }
        // The gain wraps the joined stream, so one wrapper serves the whole list. The tone takes
        // its level directly instead.
        src = gain_source(concat_sources(std::move(files)), opts.level);
        break;
    }
    case SourceKind::Raw:
        src = make_raw_source(STDIN_FILENO, opts.raw, error);
        if (src) src = gain_source(std::move(src), opts.level);
        break;
    case SourceKind::None: break;
    }
    // The limit is outermost, so it counts frames across all files. Adding 0.5 rounds to the
    // nearest frame: 0.5 s at 48000 Hz gives 24000. Without a value above 0 there is no limit.
    if (src && opts.seconds > 0)
        src = limit_source(std::move(src), static_cast<uint64_t>(opts.seconds * VELMORA_SAMPLE_RATE + 0.5));
    return src;
}

} // namespace

int main(int argc, char **argv) {
    PlayOptions opts;
    int rc = parse_play_options(argc, argv, &opts);
    if (rc != kKeepGoing) return rc;

    // The input is opened before connecting, so a bad file never reaches the relay.
    std::string error;
    std::unique_ptr<FrameSource> source = make_source(opts, &error);
    if (!source) {
        std::fprintf(stderr, "velmora-play: %s\n", error.c_str());
        return kExitInput;
    }
    StatsCsv csv;
    if (!opts.stats_csv.empty() && !csv.open(opts.stats_csv, &error)) {
        std::fprintf(stderr, "velmora-play: %s\n", error.c_str());
        return kExitInput;
    }
    // --quiet wins over --stats.
    StatsLine line(!opts.common.quiet && (opts.force_stats || isatty(STDERR_FILENO)));

    // Counting starts before the connect, so a signal that comes meanwhile makes run_play_loop
    // skip reading and go straight to its drain.
    velmora_tools::count_stop_signals();
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    rc = velmora_client_connect(&opts.client, &client, &err);
    if (rc != VELMORA_OK) return velmora_tools::connect_failed("velmora-play", rc, err);

    if (!opts.common.quiet) {
        velmora_ack_info ack{};
        velmora_client_ack(client, &ack);
        std::fprintf(stderr, "velmora-play: served: device %d Hz, burst %d, buffer %d frames, out ring %u frames\n",
                     ack.sample_rate, ack.frames_per_burst, ack.buffer_frames, ack.out_capacity);
        if (ack.mic_status == 1) std::fprintf(stderr, "velmora-play: the relay could not give the microphone\n");
    }

    rc = run_play_loop(client, *source, line, csv, &g_stop_signals, opts.jitter_ms);
    velmora_client_close(client);
    if (!csv.close(&error)) {
        std::fprintf(stderr, "velmora-play: %s\n", error.c_str());
        // A CSV error sets the exit code only after good playback; an earlier failure keeps its
        // own code.
        if (rc == kExitOk) rc = kExitInput;
    }
    return rc;
}
