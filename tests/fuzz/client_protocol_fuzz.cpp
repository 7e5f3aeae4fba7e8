// SPDX-License-Identifier: MIT
// libFuzzer target: the bytes a client sends on its connection, fed to the
// relay's handshake and control loop (client_serve) over a socketpair, in
// process on the deterministic AAudio engine.
//
// The input is the client's byte stream as it is. How it is cut into writes,
// whether the output stream's open or start fails, and whether the client
// half-closes or closes outright are drawn from a small generator seeded by
// the input, so the corpus stays plain protocol bytes (tests/fuzz/corpus/).
//
// Oracle besides the sanitizers: what the relay sends back is nothing, when the
// stream is shorter than a hello or its magic is wrong, and exactly one 40-byte
// ack otherwise, with ACK_MAGIC, every field after `status` zero when `status`
// is not 0, and one descriptor per ring when it is 0.
#include <aaudio_host/control.h>
#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "worker/client_worker.h"
#include "fifo/fifo_feeder.h"
#include "mic/mic_state.h"
#include "core/protocol.h"
#include "recv_fds.h"
#include "clients/relay_client.h"
#include "log/relay_log.h"
#include "core/runtime_settings.h"

namespace {

void drop_log_line(const char*) {}

// A settings file that exists, for hellos that name it (see the seed
// "settings_file"): its overrides then shape the output stream's open.
constexpr char SETTINGS_FILE[] = "/tmp/velmora-fuzz.settings";

int init() {
    signal(SIGPIPE, SIG_IGN);
    if (FILE* f = std::fopen(SETTINGS_FILE, "w")) {
        std::fputs("MS=3\nMAXMS=7\nPERF=2\n", f);
        std::fclose(f);
    }
    if (!aaudio_host::use_deterministic_engine()) abort();
    relay::relay_log_set_hook(drop_log_line);
    return 0;
}

struct rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
};

// The relay serves each connection on a thread of its own. One thread serves
// every input here, in turn: a thread per input costs more than most inputs,
// and its stack and thread-local blocks would show as allocations still live
// at the end of the input, which sends libFuzzer's leak check scanning.
class serve_worker {
public:
    serve_worker() {
        if (pthread_create(&thread_, nullptr, body, this) != 0) abort();
    }
    // Hands c to the worker, which runs client_serve(c).
    void start(relay::relay_client* c) {
        std::lock_guard<std::mutex> lk(mu_);
        job_ = c;
        cv_.notify_all();
    }
    // Returns once that client_serve has returned.
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return job_ == nullptr; });
    }

private:
    static void* body(void* self) {
        auto* w = static_cast<serve_worker*>(self);
        std::unique_lock<std::mutex> lk(w->mu_);
        for (;;) {
            w->cv_.wait(lk, [&] { return w->job_ != nullptr; });
            relay::relay_client* c = w->job_;
            lk.unlock();
            relay::client_serve(c);
            lk.lock();
            w->job_ = nullptr;
            w->cv_.notify_all();
        }
        return nullptr;
    }

    pthread_t thread_{};
    std::mutex mu_;
    std::condition_variable cv_;
    relay::relay_client* job_ = nullptr;
};

serve_worker& worker() {
    static serve_worker* w = new serve_worker;  // never destroyed: the thread outlives main()
    return *w;
}

[[noreturn]] void fail(const char* what) {
    // libFuzzer may have closed standard error (-close_fd_mask); the
    // sanitizer's report channel stays open.
    __sanitizer_report_error_summary(what);
    abort();
}

// Reads what the relay sends until it closes; checks it and closes any
// descriptors that came with it.
void check_reply(int fd, const uint8_t* data, size_t size) {
    unsigned char buf[256];
    size_t total = 0;
    relay::ack_msg ack{};
    std::vector<int> fds;
    for (;;) {
        const ssize_t r = test_support::recv_once_with_fds(fd, buf, sizeof buf, &fds);
        if (r < 0) {
            // The relay may close with our bytes unread, which resets the
            // connection on our side: it sent nothing then, or all was read.
            if (errno == ECONNRESET) break;
            fail("recvmsg failed");
        }
        if (r == 0) break;
        if (total + static_cast<size_t>(r) <= sizeof ack)
            std::memcpy(reinterpret_cast<unsigned char*>(&ack) + total, buf, static_cast<size_t>(r));
        total += static_cast<size_t>(r);
    }

    for (int d : fds) close(d);
    const size_t fds_seen = fds.size();

    uint32_t magic = 0;
    if (size >= 4) std::memcpy(&magic, data, 4);
    const bool hello_complete = size >= sizeof(relay::hello_msg) && magic == relay::HELLO_MAGIC;
    if (!hello_complete) {
        if (total != 0) fail("a reply without a complete hello");
        return;
    }
    if (total != sizeof ack) fail("the reply to a hello is not one 40-byte ack");
    if (ack.magic != relay::ACK_MAGIC) fail("ack magic");
    if (ack.status != 0) {
        const relay::ack_msg zero{};
        if (std::memcmp(reinterpret_cast<const char*>(&ack) + 8, reinterpret_cast<const char*>(&zero) + 8,
                        sizeof ack - 8) != 0)
            fail("a failed ack with nonzero fields");
        if (fds_seen != 0) fail("descriptors with a failed ack");
        return;
    }
    if (ack.out_capacity != relay::OUT_RING_FRAMES) fail("out_capacity");
    if (fds_seen != (ack.in_capacity ? 2u : 1u)) fail("descriptor count");
    if (ack.reserved != 0) fail("ack reserved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = init();
    (void)once;

    rng g{size * 0x9E3779B97F4A7C15ull ^ (size ? data[size - 1] : 0) ^ (size > 1 ? data[size / 2] << 8 : 0)};

    // Every input starts from the same process state.
    relay::runtime_settings_reset_for_test();
    relay::verbose_log.store(false, std::memory_order_relaxed);
    switch (g.next() % 8) {
    case 0: aaudio_host::fail_open(1, AAUDIO_ERROR_UNAVAILABLE); break;
    case 1: aaudio_host::fail_start(1, AAUDIO_ERROR_INVALID_STATE); break;
    default: break;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    relay::relay_client* c = relay::relay_client_new(sv[1]);
    if (!c) fail("relay_client_new");
    relay::client_list_push(c);  // as the accept loop does
    worker().start(c);

    // Cut the stream into writes of 1..400 bytes, now and then very short ones.
    size_t pos = 0;
    while (pos < size) {
        size_t want = (g.next() % 4 == 0) ? 1 + g.next() % 8 : 1 + g.next() % 400;
        if (want > size - pos) want = size - pos;
        ssize_t w = send(sv[0], data + pos, want, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) break;  // the relay has closed (wrong magic, refusal)
        pos += static_cast<size_t>(w);
    }
    // Half-close: the relay sees the end of the stream, we still read the reply.
    shutdown(sv[0], SHUT_WR);
    check_reply(sv[0], data, size);
    close(sv[0]);
    worker().wait();

    // The shared capture stream stays open by design; forget it with the engine.
    relay::mic_state_reset_for_test();
    aaudio_host::reset();
    return 0;
}
