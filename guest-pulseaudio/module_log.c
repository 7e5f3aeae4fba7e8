/* SPDX-License-Identifier: MIT */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include "module_log.h"

#include <pulsecore/log.h>

/* Passes the relay link's lines to PulseAudio's log under the module's name, as warnings or else
   as info. */
void velmora_module_log(void *ctx, enum relay_link_log_level level, const char *line) {
    const char *module = ctx;
    if (level == RELAY_LINK_LOG_WARN)
        pa_log_warn("%s: %s", module, line);
    else
        pa_log_info("%s: %s", module, line);
}
