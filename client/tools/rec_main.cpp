// velmora-rec: records the relay's microphone into a WAV file.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <vector>

#include "rec_options.h"
#include "rec_writer.h"
#include "velmora/client.h"

using namespace velmora::rec;

namespace {

constexpr uint32_t kReadFrames = 1024;
constexpr int32_t kWaitSliceMs = 100;

volatile sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int connect_failed(int rc, const velmora_connect_error &err) {
    std::fprintf(stderr, "velmora-rec: %s\n", err.message[0] ? err.message : velmora_strerror(rc));
    if (rc == VELMORA_ERROR_REFUSED || rc == VELMORA_ERROR_VERSION_MISMATCH) return kExitRefused;
    if (rc == VELMORA_ERROR_INVALID_ARGUMENT) return kExitUsage;
    return kExitNoRelay;
}

// Reads the in ring into the writer until it is full, a stop signal comes, or
// the relay goes or falls silent.
int record(velmora_client *c, RecWriter &out, const RecOptions &opts) {
    std::vector<float> frames(static_cast<size_t>(kReadFrames) * VELMORA_CHANNELS);
    int64_t last_audio = now_ms();
    std::string error;
    while (!out.full() && !g_stop) {
        // The rate is read before the frames: frames the relay wrote after a
        // change are then never taken at the old rate for longer than one read.
        const int32_t rate = velmora_client_in_rate(c);
        const int32_t n = velmora_client_read(c, frames.data(), kReadFrames);
        if (n < 0 || rate < 0) {
            std::fprintf(stderr, "velmora-rec: recording stopped: %s\n", velmora_strerror(n < 0 ? n : rate));
            return kExitRecordingFailed;
        }
        if (n > 0) {
            last_audio = now_ms();
            if (!out.push(frames.data(), static_cast<uint32_t>(n), rate, &error)) {
                std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
                return kExitOutput;
            }
            continue;
        }
        int w = velmora_client_wait(c, VELMORA_WAIT_IN_FRAMES, 1, kWaitSliceMs);
        if (w == VELMORA_ERROR_TIMEOUT) w = velmora_client_check(c);
        if (w != VELMORA_OK) {
            std::fprintf(stderr, "velmora-rec: recording stopped: %s\n", velmora_strerror(w));
            return kExitRecordingFailed;
        }
        if (now_ms() - last_audio > opts.silence_timeout_ms) {
            std::fprintf(stderr, "velmora-rec: no audio from the relay for %d ms\n", opts.silence_timeout_ms);
            return kExitRecordingFailed;
        }
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    RecOptions opts;
    int rc = parse_rec_options(argc, argv, &opts);
    if (rc != kKeepGoing) return rc;

    install_stop_handlers();
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    rc = velmora_client_connect(&opts.client, &client, &err);
    if (rc != VELMORA_OK) return connect_failed(rc, err);

    velmora_ack_info ack{};
    velmora_client_ack(client, &ack);
    if (ack.in_capacity == 0) {
        std::fprintf(stderr, "velmora-rec: the relay could not give the microphone\n");
        velmora_client_close(client);
        return kExitNoMicrophone;
    }
    const int32_t file_rate = opts.file_rate > 0 ? opts.file_rate : ack.in_rate;
    const auto limit = static_cast<uint64_t>(opts.seconds * file_rate + 0.5);

    RecWriter out;
    std::string error;
    if (!out.open(opts.file, file_rate, limit, &error)) {
        std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
        velmora_client_close(client);
        return kExitOutput;
    }
    if (!opts.quiet) {
        std::fprintf(stderr, "velmora-rec: recording %.3f s at %d Hz (capture ring %u frames at %d Hz) to %s\n",
                     opts.seconds, file_rate, ack.in_capacity, ack.in_rate, opts.file.c_str());
    }

    // Frames already in the ring were captured before we asked; they are kept.
    rc = velmora_client_control(client, VELMORA_CTL_MIC_ON, 0);
    if (rc != VELMORA_OK) {
        std::fprintf(stderr, "velmora-rec: %s\n", velmora_strerror(rc));
        rc = kExitRecordingFailed;
    } else {
        rc = record(client, out, opts);
        (void)velmora_client_control(client, VELMORA_CTL_MIC_OFF, 0);  // the relay may be gone already
    }

    velmora_ring_stats stats{};
    const bool have_stats = velmora_client_in_stats(client, &stats) == VELMORA_OK;
    velmora_client_close(client);
    if (!out.finish(&error)) {
        std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
        if (rc == kExitOk) rc = kExitOutput;
    }
    if (!opts.quiet) {
        std::fprintf(stderr, "velmora-rec: wrote %llu frames at %d Hz", static_cast<unsigned long long>(out.frames_written()),
                     file_rate);
        if (have_stats) std::fprintf(stderr, "; capture ring overruns %u", stats.underruns);
        std::fputc('\n', stderr);
    }
    return rc;
}
