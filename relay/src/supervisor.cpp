/*
 * Loops for good in one-second sleeps, touching no shared state.
 */
#include "supervisor.h"

#include <time.h>

namespace relay {

void* supervisor_thread(void*) {
    for (;;) {
        timespec second{1, 0};
        nanosleep(&second, nullptr);
    }
    return nullptr;
}

}  // namespace relay
