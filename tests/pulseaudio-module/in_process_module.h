// SPDX-License-Identifier: MIT
// One instance of the module loaded by its own pa__init() into a PulseAudio
// core created in this process, against the deterministic AAudio engine:
// the sink, its I/O thread and its message queues are PulseAudio's own, and
// the test thread runs the data callbacks with aaudio_host::pump().
#pragma once

// Before the pulsecore headers: one of them defines gettext() away when
// PulseAudio is built without NLS, which breaks <libintl.h> for the C++
// library headers (<locale>, through gtest or Google Benchmark) included
// after this one.
#include <aaudio_host/control.h>
#include <libintl.h>

#include <string>

extern "C" {
#include "sink-userdata.h"

#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulsecore/core.h>
#include <pulsecore/log.h>
#include <pulsecore/module.h>
}

class InProcessModule {
public:
    InProcessModule(pa_sample_format_t format, const std::string& args) : args_(args) {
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
        module_.argument = const_cast<char*>(args_.c_str());
        module_.proplist = pa_proplist_new();
        if (pa__init(&module_) < 0) return;
        auto streams = aaudio_host::streams();
        if (!streams.empty()) id_ = streams.back().id;
    }
    ~InProcessModule() {
        if (core_) {
            if (module_.userdata) pa__done(&module_);
            pa_proplist_free(module_.proplist);
            pa_core_unref(core_);
        }
        if (mainloop_) pa_mainloop_free(mainloop_);
        aaudio_host::reset();
    }
    InProcessModule(const InProcessModule&) = delete;
    InProcessModule& operator=(const InProcessModule&) = delete;

    // 0 when set-up failed.
    int stream_id() const { return id_; }
    sink_userdata* record() const { return static_cast<sink_userdata*>(module_.userdata); }
    pa_sink* sink() const { return record() ? record()->sink : nullptr; }

private:
    std::string args_;
    pa_mainloop* mainloop_ = nullptr;
    pa_core* core_ = nullptr;
    pa_module module_{};
    int id_ = 0;
};
