/* SPDX-License-Identifier: MIT */
/* The public header used from C: compiles as C11 and drives one connection. */
#include "velmora/client.h"

#include <stddef.h>

/* Connects to socket_path, writes `frames` frames of a constant, and returns
 * the frames the ring then holds, or a negative code. */
int c_api_write_frames(const char *socket_path, uint32_t frames) {
    velmora_client_options opts;
    velmora_client_options_init(&opts);
    opts.socket_path = socket_path;
    opts.name = "c-client";
    opts.flags = VELMORA_FLAG_ADAPTIVE;

    velmora_client *c = NULL;
    velmora_connect_error err;
    int rc = velmora_client_connect(&opts, &c, &err);
    if (rc != VELMORA_OK) return rc;

    float block[2 * 64];
    for (size_t i = 0; i < sizeof block / sizeof block[0]; ++i) block[i] = 0.125f;
    uint32_t written = 0;
    while (written < frames) {
        uint32_t n = frames - written < 64 ? frames - written : 64;
        int32_t w = velmora_client_write(c, block, n);
        if (w <= 0) break;
        written += (uint32_t)w;
    }
    velmora_ring_stats st;
    rc = velmora_client_out_stats(c, &st);
    velmora_client_close(c);
    return rc == VELMORA_OK ? (int)st.fill : rc;
}
