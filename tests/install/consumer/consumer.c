/* SPDX-License-Identifier: MIT */
/*
 * Plays one second of a 440 Hz tone through velmora-relay with nothing but
 * the installed <velmora/client.h> and libvelmora-client.
 * usage: consumer SOCKET   (exit 0 after the second was queued and played)
 */
#include <math.h>
#include <stdio.h>

#include <velmora/client.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer SOCKET\n");
        return 2;
    }
    struct velmora_client_options opts;
    velmora_client_options_init(&opts);
    opts.socket_path = argv[1];
    opts.name = "consumer";
    velmora_client* c = NULL;
    struct velmora_connect_error err;
    int rc = velmora_client_connect(&opts, &c, &err);
    if (rc != VELMORA_OK) {
        fprintf(stderr, "consumer: %s\n", err.message[0] ? err.message : velmora_strerror(rc));
        return 1;
    }
    enum { BLOCK = 480 };
    float frames[BLOCK * VELMORA_CHANNELS];
    long played = 0;
    while (played < VELMORA_SAMPLE_RATE) {
        for (int i = 0; i < BLOCK; ++i) {
            float s = 0.5f * (float)sin(2.0 * M_PI * 440.0 * (double)(played + i) / VELMORA_SAMPLE_RATE);
            frames[2 * i] = frames[2 * i + 1] = s;
        }
        int off = 0;
        while (off < BLOCK) {
            int n = velmora_client_write(c, frames + 2 * off, (uint32_t)(BLOCK - off));
            if (n < 0) {
                fprintf(stderr, "consumer: write: %s\n", velmora_strerror(n));
                velmora_client_close(c);
                return 1;
            }
            off += n;
            if (off < BLOCK && (rc = velmora_client_wait(c, VELMORA_WAIT_OUT_ROOM, BLOCK - off, 2000)) < 0 &&
                rc != VELMORA_ERROR_TIMEOUT) {
                fprintf(stderr, "consumer: wait: %s\n", velmora_strerror(rc));
                velmora_client_close(c);
                return 1;
            }
        }
        played += BLOCK;
    }
    /* Let the relay play what is queued before leaving. */
    (void)velmora_client_wait(c, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, 5000); /* best effort */
    velmora_client_close(c);
    printf("consumer: played %ld frames\n", played);
    return 0;
}
