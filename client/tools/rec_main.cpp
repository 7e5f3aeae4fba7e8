// SPDX-License-Identifier: MIT
// velmora-rec: records the relay's microphone into a WAV or FLAC file.
#include <cstdio>

#include "connect_failure.h"
#include "rec_loop.h"
#include "rec_options.h"
#include "rec_writer.h"
#include "stop_signals.h"
#include "velmora/client.h"

using namespace velmora::rec;
using velmora_tools::g_stop_signals;

// Runs one recording: parse the options, connect, open the file, switch the microphone on, loop,
// switch it off, close the client and finish the file. Connecting comes before opening the file
// because the file's rate may come from the relay's answer, and a failed connection then leaves an
// existing file untouched. Once the file is open, rc carries the first failure to the end, so the
// file is finished and the summary printed in that case too.
int main(int argc, char **argv) {
    RecOptions opts;
    int rc = parse_rec_options(argc, argv, &opts);
    if (rc != kKeepGoing) return rc;

    // Comes before connecting, so that a signal during the setup is already counted when
    // run_rec_loop() first looks.
    velmora_tools::count_stop_signals();
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    rc = velmora_client_connect(&opts.client, &client, &err);
    if (rc != VELMORA_OK) return velmora_tools::connect_failed("velmora-rec", rc, err);

    velmora_ack_info ack{};
    velmora_client_ack(client, &ack);
    if (ack.in_capacity == 0) {
        std::fprintf(stderr, "velmora-rec: the relay could not give the microphone\n");
        velmora_client_close(client);
        return kExitNoMicrophone;
    }
    const int32_t file_rate = opts.file_rate > 0 ? opts.file_rate : ack.in_rate;
    // Adding 0.5 before the cast rounds to the nearest frame: 0.0333 s at 44100 Hz is 1468.53,
    // plus 0.5 is 1469.03, so 1469 frames.
    const auto limit = static_cast<uint64_t>(opts.seconds * file_rate + 0.5);

    RecWriter out;
    std::string error;
    if (!out.open(opts.file, opts.format, file_rate, limit, &error)) {
        std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
        velmora_client_close(client);
        return kExitOutput;
    }
    if (!opts.common.quiet) {
        std::fprintf(stderr, "velmora-rec: recording %.3f s at %d Hz (capture ring %u frames at %d Hz) to %s\n",
                     opts.seconds, file_rate, ack.in_capacity, ack.in_rate, opts.file.c_str());
    }

    // Frames already in the ring were captured before we asked; they are kept.
    rc = velmora_client_control(client, VELMORA_CTL_MIC_ON, 0);
    if (rc != VELMORA_OK) {
        std::fprintf(stderr, "velmora-rec: %s\n", velmora_strerror(rc));
        rc = kExitRecordingFailed;
    } else {
        rc = run_rec_loop(client, out, opts.silence_timeout_ms, &g_stop_signals);
        (void)velmora_client_control(client, VELMORA_CTL_MIC_OFF, 0);  // the relay may be gone already
    }

    // Taken while the client still exists; the summary that uses the numbers is printed after it
    // is closed.
    velmora_ring_stats stats{};
    const bool have_stats = velmora_client_in_stats(client, &stats) == VELMORA_OK;
    velmora_client_close(client);
    // Also runs after a failed recording, so that the frames captured until then stay in the file.
    // An error here sets the exit code only if nothing failed earlier.
    if (!out.finish(&error)) {
        std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
        if (rc == kExitOk) rc = kExitOutput;
    }
    if (!opts.common.quiet) {
        std::fprintf(stderr, "velmora-rec: wrote %llu frames at %d Hz", static_cast<unsigned long long>(out.frames_written()),
                     file_rate);
        if (have_stats) std::fprintf(stderr, "; capture ring overruns %u", stats.underruns);
        std::fputc('\n', stderr);
    }
    return rc;
}
