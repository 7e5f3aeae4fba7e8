// The supervisor thread: once a second, reloads the runtime settings file when
// it changed and watches the output streams of clients that asked for it.
#pragma once

namespace relay {

// Thread entry; never returns.
void* supervisor_thread(void*);

}  // namespace relay
