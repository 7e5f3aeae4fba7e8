// SPDX-License-Identifier: MIT
// Opens <streams> output streams on the real-time engine and prints, for each,
// the scheduling policy and priority its data callback runs at:
// "stream <k>: SCHED_FIFO <priority>" or "stream <k>: SCHED_OTHER 0".
// With --without-rt it first gives up what lets a process ask for SCHED_FIFO:
// RLIMIT_RTPRIO goes to 0 and CAP_SYS_NICE leaves its capability sets; exit 77
// when that cannot be done here.
#include <aaudio/AAudio.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct Seen {
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

aaudio_data_callback_result_t record(AAudioStream*, void* user, void* audio, int32_t frames) {
    auto* seen = static_cast<Seen*>(user);
    int policy = -1;
    sched_param p{};
    if (seen->policy.load(std::memory_order_relaxed) < 0 && pthread_getschedparam(pthread_self(), &policy, &p) == 0) {
        seen->priority.store(p.sched_priority, std::memory_order_relaxed);
        seen->policy.store(policy, std::memory_order_release);
    }
    std::memset(audio, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

bool give_up_rt() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &head, data) != 0) return false;
    // Check that it took: a FIFO request of our own must now be refused.
    sched_param p{};
    p.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <streams> [--without-rt]\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    if (argc > 2 && std::strcmp(argv[2], "--without-rt") == 0 && !give_up_rt()) {
        std::printf("cannot give up real-time scheduling here\n");
        return 77;
    }
    std::vector<Seen> seen(static_cast<size_t>(count));
    std::vector<AAudioStream*> streams;
    for (int k = 0; k < count; ++k) {
        AAudioStreamBuilder* b = nullptr;
        if (AAudio_createStreamBuilder(&b) != AAUDIO_OK) return 1;
        AAudioStreamBuilder_setSampleRate(b, 48000);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        AAudioStreamBuilder_setDataCallback(b, record, &seen[static_cast<size_t>(k)]);
        AAudioStream* s = nullptr;
        const aaudio_result_t r = AAudioStreamBuilder_openStream(b, &s);
        AAudioStreamBuilder_delete(b);
        if (r != AAUDIO_OK || AAudioStream_requestStart(s) != AAUDIO_OK) return 1;
        streams.push_back(s);
    }
    // Until every stream has called back once; the parent's time-out bounds it.
    for (const Seen& s : seen) {
        while (s.policy.load(std::memory_order_acquire) < 0) {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    for (int k = 0; k < count; ++k) {
        const Seen& s = seen[static_cast<size_t>(k)];
        std::printf("stream %d: %s %d\n", k + 1, s.policy.load() == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER",
                    s.priority.load());
    }
    for (AAudioStream* s : streams) AAudioStream_close(s);
    return 0;
}
