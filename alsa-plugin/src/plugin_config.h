// SPDX-License-Identifier: MIT
// The fields of a velmora PCM definition in the ALSA configuration.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

#include "velmora/client.h"

namespace velmora_alsa {

struct PluginConfig {
    std::string socket;  // "" = the relay's default, $XDG_RUNTIME_DIR/velmora-relay
    std::string name = "alsa";
    bool native = false;  // only the relay's own rate, stereo, FLOAT_LE and S32_LE, with limits in ring frames
    bool ms_given = false;  // the PCM's fields set `ms`: the buffer time does not choose the device buffer
    int32_t preset_ms = 0;  // the `latency` preset's device buffer, for a buffer time that is short
    velmora_client_options options{};  // hello fields; socket_path and name point into the strings above
};

// Reads every field of `conf` (comment, type and hint are ALSA's own);
// an unknown field or a value of the wrong kind is reported with SNDERR and
// gives -EINVAL.
int parse_config(snd_config_t *conf, PluginConfig *out);

} // namespace velmora_alsa
