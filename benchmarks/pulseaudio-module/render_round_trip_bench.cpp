// Render round trip per callback: AAudio's data callback sends the render
// request to the sink's I/O thread, which mixes the sink straight into the
// callback's buffer and answers. The module is set up by its own pa__init()
// in a PulseAudio core created in this process, and the deterministic AAudio
// engine runs the data callback on the benchmark thread, so each iteration is
// one callback: growth check, request, render on the I/O thread, answer.
//
// Real time, not CPU time: most of the work happens on the I/O thread.
#include <aaudio_host/control.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

extern "C" {
#include "sink-userdata.h"

#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulsecore/core.h>
#include <pulsecore/log.h>
#include <pulsecore/module.h>
}

namespace {

// One loaded instance of the module in a private core.
class Instance {
public:
    Instance(pa_sample_format_t format, const std::string& args) {
        aaudio_host::use_deterministic_engine();
        aaudio_host::reset();
        pa_log_set_level(PA_LOG_ERROR);
        mainloop_ = pa_mainloop_new();
        core_ = pa_core_new(pa_mainloop_get_api(mainloop_), false, false, 0);
        if (!core_) return;
        core_->default_sample_spec.format = format;
        core_->default_sample_spec.rate = 48000;
        module_.core = core_;
        module_.name = const_cast<char*>("module-quillon-sink");
        module_.argument = const_cast<char*>(args.c_str());
        module_.proplist = pa_proplist_new();
        if (pa__init(&module_) < 0) return;
        auto streams = aaudio_host::streams();
        if (!streams.empty()) id_ = streams.back().id;
    }
    ~Instance() {
        if (core_) {
            if (module_.userdata) pa__done(&module_);
            pa_proplist_free(module_.proplist);
            pa_core_unref(core_);
        }
        if (mainloop_) pa_mainloop_free(mainloop_);
        aaudio_host::reset();
    }
    int stream_id() const { return id_; }

private:
    pa_mainloop* mainloop_ = nullptr;
    pa_core* core_ = nullptr;
    pa_module module_{};
    int id_ = 0;
};

void RenderRoundTrip(benchmark::State& state, pa_sample_format_t format) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    Instance instance(format, "");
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

}  // namespace

BENCHMARK_MAIN();
