// velmora-play: plays a tone, an audio file or raw standard input through
// velmora-relay.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "frame_source.h"
#include "play_loop.h"
#include "play_options.h"
#include "stats_output.h"
#include "velmora/client.h"

using namespace velmora::play;

namespace {

volatile sig_atomic_t g_stop_signals = 0;

extern "C" void on_stop_signal(int) { g_stop_signals = g_stop_signals + 1; }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking read of stdin returns and the loop sees the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::unique_ptr<FrameSource> make_source(const PlayOptions &opts, std::string *error) {
    std::unique_ptr<FrameSource> src;
    switch (opts.source) {
    case SourceKind::Tone: src = make_tone_source(opts.freq_hz, opts.level); break;
    case SourceKind::File: src = open_file_source(opts.file, error); break;
    case SourceKind::Raw: src = make_raw_source(STDIN_FILENO); break;
    case SourceKind::None: break;
    }
    if (src && opts.seconds > 0)
        src = limit_source(std::move(src), static_cast<uint64_t>(opts.seconds * VELMORA_SAMPLE_RATE + 0.5));
    return src;
}

int connect_failed(int rc, const velmora_connect_error &err) {
    std::fprintf(stderr, "velmora-play: %s\n", err.message[0] ? err.message : velmora_strerror(rc));
    if (rc == VELMORA_ERROR_REFUSED || rc == VELMORA_ERROR_VERSION_MISMATCH) return kExitRefused;
    if (rc == VELMORA_ERROR_INVALID_ARGUMENT) return kExitUsage;
    return kExitNoRelay;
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
    StatsLine line(!opts.quiet && (opts.force_stats || isatty(STDERR_FILENO)));

    install_stop_handlers();
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    rc = velmora_client_connect(&opts.client, &client, &err);
    if (rc != VELMORA_OK) return connect_failed(rc, err);

    if (!opts.quiet) {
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
        if (rc == kExitOk) rc = kExitInput;
    }
    return rc;
}
