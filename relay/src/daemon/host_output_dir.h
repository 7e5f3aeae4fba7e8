// SPDX-License-Identifier: MIT
// Linux host engine only (built when VELMORA_HOST_ENGINE is set): the
// engine's AAUDIO_HOST_OUTPUT_DIR checked at start. The engine opens its WAV
// files only when a stream opens, and a directory it cannot write then costs
// the file and not the stream: a mistake found only after the first client
// played. Android's AAudio has no such directory; this file is not built there.
#pragma once

namespace relay {

// True when AAUDIO_HOST_OUTPUT_DIR is unset, empty, or a directory a file can
// be made in (tried, not guessed from the mode: root, read-only mounts and
// ACLs all count). Otherwise says why on standard error, with what to do.
/* main thread */
bool host_output_dir_usable();

}  // namespace relay
