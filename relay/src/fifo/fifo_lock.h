// SPDX-License-Identifier: MIT
// One relay per FIFO: two relays writing into the same FIFO would interleave
// their chunks. The feeder takes an exclusive flock on "<fifo path>.lock" in
// the FIFO's directory and holds it for the life of the process. (A lock on
// the FIFO itself would need a descriptor of it: opening it for writing fails
// until a reader comes, and opening it for reading would count as a reader.)
// The lock file is left in place: removing it could let two relays lock two
// different files under the same name.
#pragma once

namespace relay {

enum class fifo_lock_outcome {
    taken,           // *fd holds the lock
    held_elsewhere,  // another process holds it
    no_directory,    // the FIFO's directory does not exist (yet)
    unavailable,     // the lock file cannot be made or locked; *err says why
};

/* fifo feeder */
fifo_lock_outcome fifo_lock_take(const char* fifo_path, int* fd, int* err);

}  // namespace relay
