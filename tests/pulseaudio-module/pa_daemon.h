// SPDX-License-Identifier: MIT
// The sink's daemon tests' PulseAudio: the shared private daemon
// (pulse_daemon.h) with this build's module directory searched before
// Debian's, so that `module-quillon-sink` loads by name from the build.
#pragma once

#include "pulse_daemon.h"

namespace pa_test {

using namespace std::chrono_literals;

using DaemonConfig = test_support::PulseDaemonConfig;
using test_support::debian_module_dir;
using test_support::EngineStream;
using test_support::make_tone;

class Daemon : public test_support::PulseDaemon {
public:
    explicit Daemon(DaemonConfig config = {}) : PulseDaemon(from_build(std::move(config))) {}

private:
    static DaemonConfig from_build(DaemonConfig config) {
        config.module_dir = QUILLON_MODULE_DIR;
        return config;
    }
};

}  // namespace pa_test
