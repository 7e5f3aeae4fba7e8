// SPDX-License-Identifier: MIT
// Open descriptors of this process, to catch descriptors a failed connect
// forgot to close.
#pragma once

#include <dirent.h>

inline int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

#include <fstream>
#include <string>

// Mappings of ring memory files ("vl_ring") in this process.
inline int ring_mapping_count() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("memfd:vl_ring") != std::string::npos) ++n;
    return n;
}
