// SPDX-License-Identifier: MIT
// Texts for result codes and for the AAudio codes an ack can carry.
#include "velmora/client.h"

// Turns numbers into fixed English texts by two separate lookups, one for the library's result
// codes and one for the status the relay puts in its ack. Neither keeps state or allocates: the
// pointers lead to string literals, stay valid for the whole run and must not be freed. A number
// without a case still gets a text, so the result is never null.
extern "C" const char *velmora_strerror(int code) {
    switch (code) {
    case VELMORA_OK: return "success";
    case VELMORA_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case VELMORA_ERROR_NO_SOCKET_PATH: return "no socket path (XDG_RUNTIME_DIR is not set)";
    case VELMORA_ERROR_PATH_TOO_LONG: return "socket path too long";
    case VELMORA_ERROR_NOT_RUNNING: return "relay not running";
    case VELMORA_ERROR_CONNECT: return "cannot connect to the relay";
    case VELMORA_ERROR_IO: return "socket input/output error";
    case VELMORA_ERROR_NO_REPLY: return "the relay closed the connection without an answer";
    // Shared by a late ack and by velmora_client_wait_step, so the text does not say what was
    // waited for.
    case VELMORA_ERROR_TIMEOUT: return "timed out";
    case VELMORA_ERROR_PROTOCOL: return "malformed answer from the relay";
    case VELMORA_ERROR_VERSION_MISMATCH: return "the relay speaks another protocol version";
    case VELMORA_ERROR_REFUSED: return "the relay refused the hello";
    case VELMORA_ERROR_BAD_RING: return "the shared ring disagrees with the ack";
    case VELMORA_ERROR_MAP: return "cannot map the shared ring";
    case VELMORA_ERROR_NO_MEMORY: return "out of memory";
    case VELMORA_ERROR_CLOSED: return "the relay released the ring";
    case VELMORA_ERROR_NO_IN_RING: return "no capture ring on this connection";
    case VELMORA_ERROR_DISCONNECTED: return "the relay's end of the connection is gone";
    default: return "unknown error";
    }
}

// A negative status gets its AAudio name and number ahead of the explanation, so a printed line
// can be matched to either. The same number passed to velmora_strerror would be looked up among
// unrelated codes.
extern "C" const char *velmora_ack_status_text(int32_t status) {
    switch (status) {
    case 0: return "0: set up";
    case -899: return "AAUDIO_ERROR_DISCONNECTED (-899): the audio device went away";
    case -898: return "AAUDIO_ERROR_ILLEGAL_ARGUMENT (-898): the output stream refused its settings";
    case -896: return "AAUDIO_ERROR_INTERNAL (-896): internal error of the audio service";
    case -895: return "AAUDIO_ERROR_INVALID_STATE (-895): the output stream is in the wrong state";
    case -892: return "AAUDIO_ERROR_INVALID_HANDLE (-892): invalid stream handle";
    // The explanation follows what this status means in an ack, which is narrower than the AAudio
    // name.
    case -890: return "AAUDIO_ERROR_UNIMPLEMENTED (-890): protocol version mismatch";
    case -889: return "AAUDIO_ERROR_UNAVAILABLE (-889): the audio device is unavailable";
    case -888: return "AAUDIO_ERROR_NO_FREE_HANDLES (-888): no free stream handles";
    case -887: return "AAUDIO_ERROR_NO_MEMORY (-887): the relay ran out of memory (playback ring or stream)";
    case -886: return "AAUDIO_ERROR_NULL (-886): null pointer in the audio service";
    case -885: return "AAUDIO_ERROR_TIMEOUT (-885): the audio service timed out";
    case -884: return "AAUDIO_ERROR_WOULD_BLOCK (-884): the operation would block";
    case -883: return "AAUDIO_ERROR_INVALID_FORMAT (-883): the audio format is not supported";
    case -882: return "AAUDIO_ERROR_OUT_OF_RANGE (-882): a setting is out of range";
    case -881: return "AAUDIO_ERROR_NO_SERVICE (-881): the audio service is not running";
    case -880: return "AAUDIO_ERROR_INVALID_RATE (-880): the sample rate is not supported";
    // Zero has its own case, so the second text is only for numbers above it: -897 gives the
    // first, 5 the second.
    default: return status < 0 ? "unknown AAudio error code" : "unknown positive status";
    }
}
