/* SPDX-License-Identifier: MIT */
/*
 * libvelmora-client: a reference client of velmora-relay.
 *
 * One velmora_client is one connection to the relay: the hello it sent, the
 * ack it got, and the mapped rings (the playback out ring, and the capture in
 * ring when the microphone was given). Audio never passes the socket; it goes
 * through the rings as 48000 Hz interleaved stereo float frames (8 bytes).
 *
 * Every call is non-blocking except velmora_client_connect (it waits for the
 * ack, bounded by ack_timeout_ms), velmora_client_wait and
 * velmora_client_wait_step (bounded by their time-outs). A handle is used by
 * one thread at a time, except that the query functions may run beside a
 * write or read from another thread, and velmora_client_wait_step and
 * velmora_client_wake beside any call but velmora_client_close.
 *
 * Results: 0 or a count on success, a negative VELMORA_ERROR_* code on
 * failure; velmora_strerror() turns a code into text.
 */
#ifndef VELMORA_CLIENT_H
#define VELMORA_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hello flag bits. */
#define VELMORA_FLAG_MIC       (1u << 0) /* ask for the microphone (in ring) */
#define VELMORA_FLAG_EXCLUSIVE (1u << 1) /* exclusive sharing mode for the output stream */
#define VELMORA_FLAG_ADAPTIVE  (1u << 2) /* adaptive latency */
#define VELMORA_FLAG_DECAY     (1u << 3) /* device-buffer decay */
#define VELMORA_FLAG_WATCHDOG  (1u << 4) /* stall watchdog */

/* Control message types. Any other value may be sent as a raw type. */
#define VELMORA_CTL_MIC_ON    1u
#define VELMORA_CTL_MIC_OFF   2u
#define VELMORA_CTL_KEEPALIVE 3u
/* Pause the output stream with what is queued kept in the out ring (no
 * underruns counted, no latency growth, the device stream asleep) until
 * VELMORA_CTL_RESUME_OUTPUT. A relay older than these ignores them and goes on
 * draining the ring. */
#define VELMORA_CTL_PAUSE_OUTPUT  4u
#define VELMORA_CTL_RESUME_OUTPUT 5u
/* The last frame is written: the ring running dry after it is no underrun and
 * no reason to raise the latency. The next write ends it (a drain, then more
 * playing). A relay older than it ignores it. */
#define VELMORA_CTL_DRAINING      6u

#define VELMORA_SAMPLE_RATE 48000 /* rate of the out ring, Hz */
#define VELMORA_CHANNELS    2     /* samples per frame */

/* Result codes. */
enum velmora_result {
    VELMORA_OK = 0,
    VELMORA_ERROR_INVALID_ARGUMENT = -1,
    VELMORA_ERROR_NO_SOCKET_PATH = -2,   /* no socket path given and XDG_RUNTIME_DIR unset */
    VELMORA_ERROR_PATH_TOO_LONG = -3,    /* socket path does not fit a Unix socket address */
    VELMORA_ERROR_NOT_RUNNING = -4,      /* nothing listens at the socket path */
    VELMORA_ERROR_CONNECT = -5,          /* socket or connect failed otherwise */
    VELMORA_ERROR_IO = -6,               /* send or receive on the socket failed */
    VELMORA_ERROR_NO_REPLY = -7,         /* the relay closed the connection without an ack */
    VELMORA_ERROR_TIMEOUT = -8,          /* the ack or the waited-for condition did not come in time */
    VELMORA_ERROR_PROTOCOL = -9,         /* malformed ack or descriptors */
    VELMORA_ERROR_VERSION_MISMATCH = -10,/* the relay speaks another protocol version */
    VELMORA_ERROR_REFUSED = -11,         /* the ack's status is nonzero (see velmora_connect_error) */
    VELMORA_ERROR_BAD_RING = -12,        /* a ring disagrees with the ack (size, header) */
    VELMORA_ERROR_MAP = -13,             /* a ring could not be mapped */
    VELMORA_ERROR_NO_MEMORY = -14,
    VELMORA_ERROR_CLOSED = -15,          /* the relay released the ring */
    VELMORA_ERROR_NO_IN_RING = -16,      /* this connection has no capture ring */
    VELMORA_ERROR_DISCONNECTED = -17     /* the relay's end of the socket is gone */
};

/* Text for a result code ("unknown error" for unlisted values). Never NULL. */
const char *velmora_strerror(int code);

/* Text for an ack status: the AAudio result code the relay refused with,
 * e.g. "AAUDIO_ERROR_NO_MEMORY (-887): the relay could not create the
 * playback ring". Never NULL. */
const char *velmora_ack_status_text(int32_t status);

/* What goes into the hello, plus client-side knobs. Fill with
 * velmora_client_options_init() first, then change what you need. */
typedef struct velmora_client_options {
    const char *socket_path;    /* NULL or "" = $XDG_RUNTIME_DIR/velmora-relay */
    uint32_t flags;             /* VELMORA_FLAG_* */
    int32_t perf;               /* 0 none, 2 power saving, other = low latency (power saving
                                   when the buffer wish, ms or bf, is 80 ms or more) */
    int32_t ms;                 /* wanted device buffer, ms; <= 0 = not given */
    int32_t maxms;              /* largest device buffer, ms; <= 0 = not given */
    int32_t bf;                 /* wanted device buffer, frames (when ms not given) */
    int32_t mbf;                /* largest device buffer, frames (when maxms not given) */
    uint32_t stall_ms;          /* watchdog stall threshold, ms; 0 = relay default */
    uint32_t decay_quiet_ms;    /* quiet time before a decay step, ms; 0 = default */
    uint32_t decay_window_ms;   /* window after a decay step, ms; 0 = default */
    uint32_t backoff_max;       /* decay backoff cap; 0 = default */
    int32_t id;                 /* number shown in the relay's log lines */
    uint32_t log;               /* nonzero = switch the relay's verbose log on */
    const char *settings_path;  /* runtime settings file; NULL or "" = none; at most 255 bytes */
    const char *name;           /* client name; NULL = ""; cut at 63 bytes */

    int32_t ack_timeout_ms;     /* how long connect waits for the ack; 0 = 10000, < 0 = no limit */
    /* Floor of the fill goal in frames (see velmora_client_fill_goal).
     * VELMORA_FILL_GOAL_TARGET: 0 = two bursts of the ring header's burst,
     * < 0 = no floor. VELMORA_FILL_GOAL_LOW: > 0 = at least this, else none. */
    int32_t fill_floor_frames;
    int32_t fill_goal;          /* VELMORA_FILL_GOAL_*; 0 = VELMORA_FILL_GOAL_TARGET */
    uint32_t version_override;  /* 0 = the protocol version; other values for protocol tests */
} velmora_client_options;

/* How velmora_client_fill_goal() follows the relay's target_fill.
 * TARGET: the target itself (which the relay starts at two bursts).
 * LOW: one burst, raised by what the target rose since this client's first
 * write: every burst the relay adds after an underrun is added here too. Not
 * counted: the target's rise before the first write (the start-up of a client
 * that had not begun writing) and the rises right after a growth of the
 * device buffer (the relay grows it after an xrun; the device then takes a
 * whole buffer at once, which a one-burst ring cannot have ready; the writer
 * was not late). With VELMORA_FLAG_DECAY the
 * goal also gives one burst back after each quiet time without a counted
 * rise (decay_quiet_ms, default 10 s), never below one burst; a rise within
 * decay_window_ms (default 5 s) of such a step doubles the quiet time, up to
 * backoff_max (default 32) times: the relay's target itself never shrinks.
 * A reopen that sets the target back starts the goal at one burst again. */
#define VELMORA_FILL_GOAL_TARGET 0
#define VELMORA_FILL_GOAL_LOW    1

/* Zero-fills the options: a hello that asks for nothing, so the relay's own
 * defaults apply (performance mode none, 12 ms of device buffer, no
 * adaptation), and the TARGET fill goal. */
void velmora_client_options_init(velmora_client_options *opts);

/* The recommended options for playback: velmora_client_options_init, then
 * low-latency performance mode (perf 1), 8 ms of device buffer (ms 8, which
 * the relay rounds up to whole bursts: two 4 ms bursts), adaptive latency and
 * decay on (VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY) and the LOW fill
 * goal. The latency starts near the device's floor; when the machine makes
 * the writer or the device late, the relay grows the ring target and the
 * device buffer, and decays the buffer back once it is quiet again.
 * Why not one burst of device buffer: its callback must come the moment the
 * device ran dry, so any wake-up delay is an xrun; and since the decay never
 * goes below the size opened with, every stream would also probe down to it
 * again after its first quiet time, with an xrun or two each time. */
void velmora_client_options_recommended(velmora_client_options *opts);

/* Details of a failed connect. */
typedef struct velmora_connect_error {
    int32_t ack_status;         /* the status of a refusing ack, 0 otherwise */
    int sys_errno;              /* errno of the failing system call, 0 if none */
    char message[256];          /* one line for a person, without a newline */
} velmora_connect_error;

typedef struct velmora_client velmora_client;

/* Connects, sends the hello, waits for the ack, receives and maps the rings.
 * On success *out is the new handle and 0 is returned. On failure *out is
 * NULL, a negative code is returned, and err (may be NULL) tells why. */
int velmora_client_connect(const velmora_client_options *opts, velmora_client **out,
                           velmora_connect_error *err);

/* Looks whether a relay can be listening where velmora_client_connect would
 * connect, without connecting: nothing reaches the relay. 0 when a socket is
 * there (its relay may still be gone, refuse the hello or not answer: only
 * the connect tells); otherwise the code and err (may be NULL) the connect
 * would give for a path that cannot be made (VELMORA_ERROR_NO_SOCKET_PATH,
 * VELMORA_ERROR_PATH_TOO_LONG) or where nothing can listen: no such file, or
 * a file that is no socket (VELMORA_ERROR_NOT_RUNNING). For a client that
 * connects only at its first use (the ALSA plugin at the first write, so
 * that a program probing the device costs the relay nothing) and still
 * fails at once where it can. */
int velmora_client_find_relay(const velmora_client_options *opts, velmora_connect_error *err);

/* Unmaps the rings and closes the descriptors and the socket; the relay then
 * tears the client down. NULL is ignored. Nothing queued is waited for; use
 * velmora_client_wait(VELMORA_WAIT_OUT_FILL_AT_MOST, 0, ...) to drain first. */
void velmora_client_close(velmora_client *c);

/* The ack as received. */
typedef struct velmora_ack_info {
    int32_t status;
    int32_t sample_rate;        /* rate of the relay's output stream, Hz */
    int32_t frames_per_burst;
    int32_t buffer_frames;      /* device buffer after opening, frames */
    uint32_t out_capacity;      /* frames */
    uint32_t in_capacity;       /* frames; 0 = no in ring */
    int32_t in_rate;            /* Hz; 0 = no in ring */
    int32_t mic_status;         /* 1 = the microphone was asked for and not given */
} velmora_ack_info;

int velmora_client_ack(const velmora_client *c, velmora_ack_info *info);

/* A snapshot of one ring header. Indices and counters are as the relay and
 * this client published them; fill is bounded by the capacity. */
typedef struct velmora_ring_stats {
    uint32_t capacity;          /* from the ack, not from the header */
    int32_t rate;               /* Hz */
    uint32_t write_index;
    uint32_t read_index;
    uint32_t fill;              /* frames queued, 0..capacity */
    uint32_t wake_seq;
    uint32_t closed;
    uint32_t active;
    int32_t target_fill;        /* out ring: frames the relay wants queued */
    int32_t device_buffer;      /* out ring: device buffer, frames */
    int32_t burst;              /* out ring: device burst; in ring: capture burst (0 from older relays); frames */
    uint32_t underruns;
    uint32_t callbacks;
} velmora_ring_stats;

int velmora_client_out_stats(const velmora_client *c, velmora_ring_stats *stats);
int velmora_client_in_stats(const velmora_client *c, velmora_ring_stats *stats);

/* Frames queued in the out ring plus the device buffer: roughly how long a
 * frame written now takes to reach the device, in frames at 48000 Hz. */
int64_t velmora_client_latency_frames(const velmora_client *c);

/* The most frames a writer may keep queued in a ring of `capacity` frames:
 * frame i lies in slot i mod capacity of its 32-bit index, and across the
 * index's wrap at 2^32 a slot comes round again after 2^32 mod capacity
 * frames (11296 for the out ring's 12000), not after a whole ring. So this is
 * 2^32 mod capacity, or the capacity when that divides 2^32. The library's
 * writes keep the out ring's fill within it; an ALSA or other writer that
 * sizes its own buffer on the ring should too. */
uint32_t velmora_ring_max_fill(uint32_t capacity);

/* Free room of the out ring, frames: what brings its fill to
 * velmora_ring_max_fill() of its capacity. */
uint32_t velmora_client_out_room(const velmora_client *c);

/* The fill the writer should keep in the out ring, by the options'
 * fill_goal rule (see VELMORA_FILL_GOAL_*) and fill_floor_frames, bounded by
 * velmora_ring_max_fill() of the capacity. */
uint32_t velmora_client_fill_goal(const velmora_client *c);

/* Copies up to frame_count interleaved stereo frames into the out ring, never
 * more than its free room, then publishes them. Returns the frames taken
 * (possibly 0) or a negative code (VELMORA_ERROR_CLOSED once released). */
int32_t velmora_client_write(velmora_client *c, const float *frames, uint32_t frame_count);

/* Like velmora_client_write, but takes only what brings the fill up to
 * velmora_client_fill_goal(). */
int32_t velmora_client_write_to_goal(velmora_client *c, const float *frames, uint32_t frame_count);

/* Staged writing of the out ring, for a writer that fills the ring ahead of
 * the relay and lets it have the frames later (an ALSA PCM before its start),
 * and that may write frames again while the relay has not read them (an ALSA
 * rewind). Positions are ring indices: frame counts like write_index and
 * read_index, free-running, wrapping at 2^32 (velmora_client_out_stats gives
 * both). A velmora_client_write copies to write_index, over staged frames. */

/* Copies frame_count frames into the slots of the ring indices first,
 * first + 1, ..., without publishing them; frames NULL copies silence. The
 * frames of indices the relay has read already (before read_index) are
 * dropped, and the copy ends velmora_ring_max_fill() of the capacity ahead of
 * read_index, where a slot may still hold an unread frame. Returns the frames used up, the dropped ones
 * included (0..frame_count, at most INT32_MAX), or a negative code
 * (VELMORA_ERROR_CLOSED once released). */
int32_t velmora_client_stage(velmora_client *c, uint32_t first, const float *frames, uint32_t frame_count);

/* Moves write_index to the given index: the relay may now play every frame
 * staged before it. write_index never goes back, nor beyond
 * velmora_ring_max_fill() of the capacity ahead of read_index (VELMORA_ERROR_INVALID_ARGUMENT). Returns 0 or a
 * negative code (VELMORA_ERROR_CLOSED once released). */
int velmora_client_publish(velmora_client *c, uint32_t write_index);

/* Frames available in the in ring (0..capacity), or a negative code. */
int32_t velmora_client_in_available(const velmora_client *c);

/* Rate of the frames in the in ring, Hz, as the relay announces it now (it
 * changes when the capture format changes), or a negative code. */
int32_t velmora_client_in_rate(const velmora_client *c);

/* Copies up to max_frames captured stereo frames out of the in ring and
 * releases their slots. Returns the frames taken (possibly 0) or a negative
 * code (VELMORA_ERROR_NO_IN_RING, VELMORA_ERROR_CLOSED). */
int32_t velmora_client_read(velmora_client *c, float *frames, uint32_t max_frames);

/* Conditions for velmora_client_wait. */
enum velmora_wait_for {
    VELMORA_WAIT_OUT_ROOM = 1,        /* out ring has at least n frames of free room */
    VELMORA_WAIT_OUT_BELOW_GOAL = 2,  /* out fill is below the fill goal (n unused) */
    VELMORA_WAIT_OUT_FILL_AT_MOST = 3,/* out fill is n frames or fewer (0 = drained) */
    VELMORA_WAIT_IN_FRAMES = 4        /* in ring holds at least n frames */
};

/* Sleeps on the ring's wake_seq until the condition holds (0), the ring is
 * released (VELMORA_ERROR_CLOSED), or timeout_ms passed
 * (VELMORA_ERROR_TIMEOUT; < 0 = no limit). n is bounded by the capacity. */
int velmora_client_wait(velmora_client *c, int what, uint32_t n, int32_t timeout_ms);

/* Rings, for the calls that name one. */
#define VELMORA_RING_OUT 0
#define VELMORA_RING_IN  1

/* For a thread that waits for a condition of its own (a poll helper): sleeps
 * while the ring's wake_seq still equals seq, read from its
 * velmora_ring_stats before looking at the condition, so that a step between
 * the look and the sleep is not missed. Returns 0 once the relay stepped or
 * released the ring, velmora_client_wake woke it, or spuriously (look again
 * in any case); VELMORA_ERROR_TIMEOUT after timeout_ms (< 0 = no limit);
 * VELMORA_ERROR_NO_IN_RING, or VELMORA_ERROR_INVALID_ARGUMENT for another
 * ring. This and velmora_client_wake may run on other threads beside any
 * call on the handle but velmora_client_close. */
int velmora_client_wait_step(velmora_client *c, int ring, uint32_t seq, int32_t timeout_ms);

/* Ends the velmora_client_wait_step sleeps on the ring at once, without
 * changing the ring (waits of velmora_client_wait look again and sleep on).
 * Returns 0, or the errors of velmora_client_wait_step for the ring. */
int velmora_client_wake(velmora_client *c, int ring);

/* Sends one control message. type is any value; VELMORA_CTL_* are those the
 * relay acts on. */
int velmora_client_control(velmora_client *c, uint32_t type, uint32_t reserved);

/* 0 while the relay serves this connection; VELMORA_ERROR_CLOSED once it
 * released the rings, VELMORA_ERROR_DISCONNECTED once its end of the socket
 * is gone. Non-blocking. */
int velmora_client_check(velmora_client *c);

/* The connected socket, for poll loops (readable or hung up = relay gone). */
int velmora_client_socket_fd(const velmora_client *c);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_CLIENT_H */
