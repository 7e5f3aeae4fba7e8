/* SPDX-License-Identifier: MIT */
/* The relay link's lines in the daemon's log. */
#ifndef VELMORA_MODULE_LOG_H
#define VELMORA_MODULE_LOG_H

#include "relay_link.h"

/* A relay_link_log_fn; ctx is the module's name. */
void velmora_module_log(void *ctx, enum relay_link_log_level level, const char *line);

#endif
