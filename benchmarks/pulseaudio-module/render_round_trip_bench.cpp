// SPDX-License-Identifier: MIT
// Render round trip per callback: AAudio's data callback sends the render
// request to the sink's I/O thread, which mixes the sink straight into the
// callback's buffer and answers. The module is set up by its own pa__init()
// in a PulseAudio core created in this process, and the deterministic AAudio
// engine runs the data callback on the benchmark thread, so each iteration is
// one callback: growth check, request, render on the I/O thread, answer.
//
// Beside it, in the same run, its floors: a plain pa_asyncmsgq ping-pong
// between two threads (one pa_asyncmsgq_send answered by a thread blocked in
// pa_asyncmsgq_get), and the same answered from inside pa_rtpoll_run() by an
// asyncmsgq read item, as the sink's I/O thread serves it. The program ends
// with the ratios of the round trip to each. Wall times of cross-thread
// wake-ups move with the machine's load, so by default every benchmark runs
// 9 times in random interleaving and the medians are compared (any
// --benchmark_repetitions on the command line replaces that).
//
// Real time, not CPU time: most of the work happens on the I/O thread.
#include "in_process_module.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <pulsecore/asyncmsgq.h>
#include <pulsecore/rtpoll.h>
}

namespace {

void RenderRoundTrip(benchmark::State& state, pa_sample_format_t format) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    InProcessModule instance(format, "");
    if (instance.stream_id() <= 0) {
        state.SkipWithError("module set-up failed");
        return;
    }
    for (auto _ : state) {
        int r = aaudio_host::pump(instance.stream_id(), frames);
        if (r != AAUDIO_CALLBACK_RESULT_CONTINUE) {
            state.SkipWithError("callback did not continue");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["frames_per_callback"] = frames;
}

BENCHMARK_CAPTURE(RenderRoundTrip, s16, PA_SAMPLE_S16LE)->Arg(192)->Arg(960)->UseRealTime();
BENCHMARK_CAPTURE(RenderRoundTrip, float, PA_SAMPLE_FLOAT32LE)->Arg(192)->Arg(960)->UseRealTime();

constexpr int kPing = 1;

// Floor 1: the other thread waits in pa_asyncmsgq_get and answers at once.
void AsyncmsgqPingPong(benchmark::State& state) {
    pa_asyncmsgq* q = pa_asyncmsgq_new(0);
    std::thread answerer([q] {
        for (;;) {
            pa_msgobject* object;
            int code;
            void* data;
            int64_t offset;
            pa_memchunk chunk;
            if (pa_asyncmsgq_get(q, &object, &code, &data, &offset, &chunk, true) < 0) break;
            pa_asyncmsgq_done(q, 0);
            if (code == PA_MESSAGE_SHUTDOWN) break;
        }
    });
    for (auto _ : state) pa_asyncmsgq_send(q, nullptr, kPing, nullptr, 0, nullptr);
    pa_asyncmsgq_send(q, nullptr, PA_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
    answerer.join();
    pa_asyncmsgq_unref(q);
}
BENCHMARK(AsyncmsgqPingPong)->UseRealTime();

// Floor 2: answered by an asyncmsgq read item from inside pa_rtpoll_run(),
// the sink's way of serving its render requests, without the render.
void RtpollPingPong(benchmark::State& state) {
    pa_asyncmsgq* q = pa_asyncmsgq_new(0);
    std::thread answerer([q] {
        pa_rtpoll* rtpoll = pa_rtpoll_new();
        pa_rtpoll_item* item = pa_rtpoll_item_new_asyncmsgq_read(rtpoll, static_cast<pa_rtpoll_priority_t>(PA_RTPOLL_EARLY - 1), q);
        while (pa_rtpoll_run(rtpoll) > 0) {
        }
        pa_rtpoll_item_free(item);
        pa_rtpoll_free(rtpoll);
    });
    for (auto _ : state) pa_asyncmsgq_send(q, nullptr, kPing, nullptr, 0, nullptr);
    pa_asyncmsgq_send(q, nullptr, PA_MESSAGE_SHUTDOWN, nullptr, 0, nullptr);
    answerer.join();
    pa_asyncmsgq_unref(q);
}
BENCHMARK(RtpollPingPong)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // One run, or the median of the repetitions.
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                ns_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        const double plain = find("AsyncmsgqPingPong/real_time");
        const double rtpoll = find("RtpollPingPong/real_time");
        for (const auto& [name, ns] : ns_) {
            if (name.rfind("RenderRoundTrip", 0) != 0) continue;
            std::printf("%-40s %9.0f ns: %.2f x the plain ping-pong (%.0f ns), %.2f x the rtpoll ping-pong (%.0f ns)\n",
                        name.c_str(), ns, plain > 0 ? ns / plain : 0.0, plain, rtpoll > 0 ? ns / rtpoll : 0.0,
                        rtpoll);
        }
    }

private:
    double find(const std::string& name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bool repetitions_given = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitions_given = true;
    static char reps[] = "--benchmark_repetitions=9", interleave[] = "--benchmark_enable_random_interleaving=true",
                aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions_given) {
        args.push_back(reps);
        args.push_back(interleave);
        args.push_back(aggregates);
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
