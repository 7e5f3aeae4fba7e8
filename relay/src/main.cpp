// SPDX-License-Identifier: MIT
#include <cstdio>
#include <unistd.h>

#include "daemon/relay_main.h"

int main(int argc, char** argv) {
    const int code = relay::relay_main(argc, argv);
    // Client threads are not waited for; leave without running static
    // destructors underneath them.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
