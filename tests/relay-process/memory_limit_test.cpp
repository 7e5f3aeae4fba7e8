// SPDX-License-Identifier: MIT
// The relay's address space runs out while it serves (`ulimit -v`, lowered
// under the running relay with prlimit): the client that no longer fits is
// refused as any client whose stream cannot be opened (its ack carries the
// error), the relay keeps running, and the client it already serves plays on
// bit-exact.
#include <unistd.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pattern_client.h"
#include "relay_harness.h"
#include "target_program.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMORY_LIMIT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMORY_LIMIT_SANITIZED 1
#endif
#endif

namespace {

using namespace relay_process;

// The ack's status for a stream the engine had no memory or thread for.
constexpr int32_t AAUDIO_ERROR_UNAVAILABLE = -889, AAUDIO_ERROR_NO_MEMORY = -887;

long vm_size_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
    return 0;
}

TEST(MemoryLimit, ClientsBeyondTheAddressSpaceAreRefusedAndTheRelayServesOn) {
#ifdef MEMORY_LIMIT_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: RLIMIT_AS cannot be lowered under them";
#else
    if (test_support::runs_under_emulator())
        GTEST_SKIP() << "qemu-user reserves the guest's address space up front: RLIMIT_AS does not limit it";
    Relay relay{RelayOptions{{"--max-clients", "1000"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const pid_t pid = relay.process().pid();
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));
    ASSERT_TRUE(playing.played_more(4800));

    // Room for a few more clients (each has a worker, a callback thread, a
    // WAV writer and their queues), far from the hundreds tried below.
    const long in_use = vm_size_bytes(pid);
    ASSERT_GT(in_use, 0);
    const rlim_t cap = static_cast<rlim_t>(in_use) + (192u << 20);
    const rlimit tight{cap, cap};
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << errno;

    std::vector<std::unique_ptr<RawClient>> served;
    Ack refusal;
    bool refused = false;
    for (int id = 2; id < 400 && !refused; ++id) {
        auto c = std::make_unique<RawClient>();
        Hello h;
        h.id = id;
        ASSERT_TRUE(c->connect(relay.socket_path())) << relay.log();
        ASSERT_TRUE(c->send_hello(h));
        std::vector<int> fds;
        ASSERT_TRUE(c->read_ack(&c->ack, &fds)) << "client " << id << " got no ack\n" << relay.log();
        for (int fd : fds) close(fd);
        if (c->ack.status != 0) {
            refusal = c->ack;
            refused = true;
            EXPECT_TRUE(relay.wait_log("[" + std::to_string(id) + "] output open failed: " +
                                       std::to_string(c->ack.status)))
                << relay.log();
        }
        served.push_back(std::move(c));
        ASSERT_TRUE(relay.process().running()) << "the relay died at client " << id << "\n" << relay.log();
    }
    ASSERT_TRUE(refused) << "the limit was never reached";
    EXPECT_GE(served.size(), 2u) << "not one more client fit: the limit says nothing";
    EXPECT_TRUE(refusal.status == AAUDIO_ERROR_NO_MEMORY || refusal.status == AAUDIO_ERROR_UNAVAILABLE)
        << refusal.status;

    ASSERT_TRUE(playing.played_more(9600)) << "the playing client stalled\n" << relay.log();
    EXPECT_TRUE(relay.process().running()) << relay.log();
    served.clear();
    ASSERT_TRUE(playing.finish());
    const uint32_t frames = playing.written();
    ASSERT_TRUE(relay.wait_log("[1] gone")) << relay.log();
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), frames));
    EXPECT_TRUE(relay.process().running());
#endif
}

// The same refusals with the shortage injected through the engine's control
// socket, in every build: the stream's WAV queue, then the WAV writer
// thread, then the callback thread at the start cannot be had.
TEST(MemoryLimit, InjectedShortagesRefuseTheClientThatHitsThem) {
    Relay relay{RelayOptions{{"--max-clients", "1000"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));
    ASSERT_TRUE(playing.played_more(4800));

    struct Case {
        const char* request;
        int32_t status;
    };
    const Case cases[] = {
        {"fail-alloc 1 2", AAUDIO_ERROR_NO_MEMORY},     // after the record and the callback buffer
        {"fail-thread 1 0", AAUDIO_ERROR_UNAVAILABLE},  // the WAV writer
        {"fail-thread 1 1", AAUDIO_ERROR_UNAVAILABLE},  // the callback thread
    };
    int32_t id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(relay.control(c.request), std::vector<std::string>{"ok"});
        RawClient refused;
        Hello h;
        h.id = id;
        ASSERT_TRUE(refused.connect(relay.socket_path()));
        ASSERT_TRUE(refused.send_hello(h));
        std::vector<int> fds;
        ASSERT_TRUE(refused.read_ack(&refused.ack, &fds)) << relay.log();
        for (int fd : fds) close(fd);
        EXPECT_EQ(refused.ack.status, c.status);
        EXPECT_TRUE(relay.wait_log("[" + std::to_string(id) + "] output open failed: " + std::to_string(c.status)))
            << relay.log();
        ASSERT_TRUE(relay.process().running()) << relay.log();
        ++id;
    }
    // The shortage is over: the next client is served.
    RawClient next;
    Hello h;
    h.id = id;
    EXPECT_TRUE(next.handshake(relay.socket_path(), h)) << relay.log();

    ASSERT_TRUE(playing.played_more(4800)) << relay.log();
    ASSERT_TRUE(playing.finish());
    const uint32_t frames = playing.written();
    ASSERT_TRUE(relay.wait_log("[1] gone")) << relay.log();
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), frames));
    EXPECT_TRUE(relay.process().running());
}

}  // namespace
