// SPDX-License-Identifier: MIT
#include "worker/client_thread.h"

#include <pthread.h>

#include "worker/client_worker.h"

namespace relay {

// Each step runs only while r is 0, so the first error is the one returned.
int client_thread_start(relay_client* c) {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) return r;
    r = pthread_attr_setstacksize(&attr, CLIENT_STACK_BYTES);
    // Nobody joins the thread; detached, it frees its own resources on exit.
    if (r == 0) r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (r == 0) r = pthread_create(&thread, &attr, client_worker, c);
    pthread_attr_destroy(&attr);
    return r;
}

}  // namespace relay
