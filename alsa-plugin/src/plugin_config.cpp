// SPDX-License-Identifier: MIT
#include "plugin_config.h"

#include <cerrno>
#include <cstring>

namespace velmora_alsa {

namespace {

// The range is checked on the long before the cast: where long has 64 bits, 3000000000 is refused
// instead of wrapping to a negative number. On failure *out keeps its value.
int get_int(snd_config_t *n, const char *id, int32_t *out) {
    long v;
    if (snd_config_get_integer(n, &v) < 0 || v < INT32_MIN || v > INT32_MAX) {
        SNDERR("velmora: %s must be an integer", id);
        return -EINVAL;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

// Only `bit` changes, so the defaults parse_config has set survive for flags the configuration
// does not name: "decay no" clears DECAY and leaves ADAPTIVE and WATCHDOG set.
int get_flag(snd_config_t *n, const char *id, uint32_t bit, uint32_t *flags) {
    int v = snd_config_get_bool(n);
    if (v < 0) {
        SNDERR("velmora: %s must be a boolean", id);
        return -EINVAL;
    }
    *flags = v ? (*flags | bit) : (*flags & ~bit);
    return 0;
}

// The text belongs to the configuration node; assigning it to the std::string makes a copy that
// outlives the node.
int get_string(snd_config_t *n, const char *id, std::string *out) {
    const char *s;
    if (snd_config_get_string(n, &s) < 0) {
        SNDERR("velmora: %s must be a string", id);
        return -EINVAL;
    }
    *out = s;
    return 0;
}

// perf: an integer as in the hello, or one of the names.
int get_perf(snd_config_t *n, int32_t *out) {
    const char *s;
    // An integer node fails this call and falls through to get_int. A quoted "1" is a string,
    // matches no name and is refused.
    if (snd_config_get_string(n, &s) >= 0) {
        if (!strcmp(s, "none")) *out = 0;
        else if (!strcmp(s, "low-latency")) *out = 1;
        else if (!strcmp(s, "power-saving")) *out = 2;
        else {
            SNDERR("velmora: perf must be none, low-latency, power-saving or an integer");
            return -EINVAL;
        }
        return 0;
    }
    return get_int(n, "perf", out);
}

// latency: "low" or "safe".
int get_latency(snd_config_t *n, bool *low) {
    const char *s;
    // The || order matters: `s` is compared only once the call has set it.
    if (snd_config_get_string(n, &s) < 0 || (strcmp(s, "low") && strcmp(s, "safe"))) {
        SNDERR("velmora: latency must be low or safe");
        return -EINVAL;
    }
    *low = !strcmp(s, "low");
    return 0;
}

} // namespace

// Defaults come first, then the fields, then the preset that depends on them. A bad field ends the
// parse at once with *out partly filled, so it is usable only after a return of 0.
int parse_config(snd_config_t *conf, PluginConfig *out) {
    velmora_client_options &o = out->options;
    velmora_client_options_init(&o);
    // Adaptive latency and the watchdog are what a desktop program wants;
    // the relay's own defaults apply to every number left at 0. `latency`
    // picks the device buffer and the fill goal: low is the library's
    // recommended 8 ms and one burst, safe the relay's default buffer and its
    // target as the goal.
    o.flags = VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY | VELMORA_FLAG_WATCHDOG;
    o.perf = 1;
    o.ack_timeout_ms = 5000;
    // Fields come in any order, so `latency` and `ms` are only noted in the loop and combined
    // after it.
    bool low_latency = true, ms_given = false;

    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0) continue;
        int rc;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) rc = 0;
        else if (!strcmp(id, "socket")) rc = get_string(n, id, &out->socket);
        else if (!strcmp(id, "name")) rc = get_string(n, id, &out->name);
        else if (!strcmp(id, "ms")) {
            rc = get_int(n, id, &o.ms);
            // Noted apart from the value, so that an explicit "ms 0" also counts as given and the
            // preset does not replace it.
            ms_given = true;
        }
        else if (!strcmp(id, "latency")) rc = get_latency(n, &low_latency);
        else if (!strcmp(id, "native")) {
            int v = snd_config_get_bool(n);
            if (v < 0) SNDERR("velmora: native must be a boolean");
            rc = v < 0 ? -EINVAL : 0;
            out->native = v > 0;
        }
        else if (!strcmp(id, "maxms")) rc = get_int(n, id, &o.maxms);
        else if (!strcmp(id, "id")) rc = get_int(n, id, &o.id);
        else if (!strcmp(id, "perf")) rc = get_perf(n, &o.perf);
        else if (!strcmp(id, "adaptive")) rc = get_flag(n, id, VELMORA_FLAG_ADAPTIVE, &o.flags);
        else if (!strcmp(id, "decay")) rc = get_flag(n, id, VELMORA_FLAG_DECAY, &o.flags);
        else if (!strcmp(id, "watchdog")) rc = get_flag(n, id, VELMORA_FLAG_WATCHDOG, &o.flags);
        else if (!strcmp(id, "exclusive")) rc = get_flag(n, id, VELMORA_FLAG_EXCLUSIVE, &o.flags);
        else {
            SNDERR("velmora: unknown field %s", id);
            rc = -EINVAL;
        }
        if (rc < 0) return rc;
    }
    // A separate struct, since only its ms and fill_goal are wanted: initialising `o` again would
    // wipe the fields just parsed. With "latency safe" and "ms 20", ms stays 20 while the fill
    // goal is the safe preset's.
    velmora_client_options preset;
    if (low_latency) velmora_client_options_recommended(&preset);
    else velmora_client_options_init(&preset);
    if (!ms_given) o.ms = preset.ms;
    out->ms_given = ms_given;
    out->preset_ms = preset.ms;
    o.fill_goal = preset.fill_goal;
    // These pointers borrow from the strings in *out, so they are taken after the last assignment;
    // changing, moving or destroying *out later can leave them dangling.
    o.socket_path = out->socket.c_str();
    o.name = out->name.c_str();
    return 0;
}

} // namespace velmora_alsa
