// SPDX-License-Identifier: MIT
// How deep a client thread's stack goes over a whole client life, against
// the stack size client threads are started with.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "worker/client_thread.h"
#include "mic/mic.h"
#include "recv_fds.h"
#include "relay_fixture.h"

namespace {

using namespace relay_test;

constexpr unsigned char PAINT = 0xA5;
// The painted stack the measured thread runs on: large enough that a deeper
// path than expected shows as a number, not as a crash.
constexpr size_t PAINTED_BYTES = 8 * relay::CLIENT_STACK_BYTES;

// Lowest byte of [base, base + size) that is no longer paint. Stacks grow
// down, so everything above it was used. Read without instrumentation: the
// sanitizers may keep the dead thread's frames marked.
__attribute__((no_sanitize("address", "thread"))) size_t used_bytes(const unsigned char* base, size_t size) {
    size_t i = 0;
    while (i < size && base[i] == PAINT) ++i;
    return size - i;
}

// Where the thread's own frames begin: what lies above is glibc's thread
// record and static TLS, which the sanitizers make large (TSan keeps its
// per-thread state there).
std::atomic<uintptr_t> entry_frame{0};
void* measured_worker(void* c) {
    entry_frame.store(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    return relay::client_worker(c);
}

// Reads the 40-byte ack and closes the descriptors that came with it; their count.
int read_ack(int fd, relay::ack_msg* ack) {
    std::vector<int> fds;
    const ssize_t got = test_support::recv_with_fds(fd, ack, sizeof *ack, &fds, std::chrono::seconds(20));
    for (int f : fds) close(f);
    return got == static_cast<ssize_t>(sizeof *ack) ? static_cast<int>(fds.size()) : -1;
}

class ClientStack : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        relay::mic_state_reset_for_test();
    }
    void TearDown() override {
        RelayTest::TearDown();
        relay::mic_state_reset_for_test();
    }
};

// The deepest path a client thread takes: a hello that names a settings file
// and asks for verbose logging and the microphone, the ring and both stream
// opens, the ack, microphone on and off (capture start and stop), an unknown
// message (a verbose log line), and the teardown that closes both streams.
TEST_F(ClientStack, AWholeClientLifeFitsTheClientStackFourTimesOver) {
    char dir[] = "/tmp/vl-stack-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string settings = std::string(dir) + "/settings";
    std::ofstream(settings) << "MS=20\nMAXMS=80\nPERF=1\n";

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    relay::relay_client* c = relay::relay_client_new(sv[0]);
    ASSERT_NE(c, nullptr);
    relay::client_list_push(c);

    void* stack = mmap(nullptr, PAINTED_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    std::memset(stack, PAINT, PAINTED_BYTES);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, PAINTED_BYTES), 0);
    pthread_t worker;
    ASSERT_EQ(pthread_create(&worker, &attr, measured_worker, c), 0);
    pthread_attr_destroy(&attr);

    auto h = default_hello();
    h.id = 77;
    h.flags = relay::HELLO_FLAG_MIC | relay::HELLO_FLAG_ADAPTIVE | relay::HELLO_FLAG_WATCHDOG;
    h.log = 1;
    std::snprintf(h.settings_path, sizeof h.settings_path, "%s", settings.c_str());
    std::memset(h.name, 'n', sizeof h.name);
    ASSERT_EQ(send(sv[1], &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    relay::ack_msg ack{};
    EXPECT_EQ(read_ack(sv[1], &ack), 2) << "the out ring and the in ring";
    EXPECT_EQ(ack.status, 0);
    for (uint32_t type : {relay::CTL_MIC_ON, relay::CTL_KEEPALIVE, relay::CTL_MIC_OFF, 7u}) {
        relay::control_msg m{type, 0};
        ASSERT_EQ(send(sv[1], &m, sizeof m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof m));
    }
    close(sv[1]);
    pthread_join(worker, nullptr);

    // The whole path ran on the measured thread.
    EXPECT_TRUE(LogCapture::contains("[77] serving: out ring 12000 frames, in ring"));
    EXPECT_TRUE(LogCapture::contains("mic start ("));
    EXPECT_TRUE(LogCapture::contains("mic stop ("));
    EXPECT_TRUE(LogCapture::contains("[77] unknown msg 7"));
    EXPECT_TRUE(LogCapture::contains("[77] gone ("));

    const auto* base = static_cast<unsigned char*>(stack);
    const size_t used = used_bytes(base, PAINTED_BYTES);
    const uintptr_t top = reinterpret_cast<uintptr_t>(base) + PAINTED_BYTES;
    const uintptr_t entry = entry_frame.load();
    munmap(stack, PAINTED_BYTES);
    std::remove(settings.c_str());
    rmdir(dir);
    ASSERT_GT(entry, reinterpret_cast<uintptr_t>(base));
    ASSERT_LT(entry, top);
    const size_t thread_record = top - entry;  // thread record and static TLS
    ASSERT_GT(used, thread_record);
    const size_t frames = used - thread_record;
    RecordProperty("client_stack_frames_bytes", static_cast<int>(frames));
    RecordProperty("client_stack_tls_bytes", static_cast<int>(thread_record));
    std::printf("client thread stack: %zu bytes of frames, %zu of thread record and TLS, of %zu\n", frames,
                thread_record, relay::CLIENT_STACK_BYTES);
    EXPECT_LE(thread_record + 4 * frames, relay::CLIENT_STACK_BYTES);
}

}  // namespace
