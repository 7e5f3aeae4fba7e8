/* SPDX-License-Identifier: MIT */
#include "relay_link.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <spa/utils/result.h>

/* Bounds the wait for the relay to play the queued frames at a release,
 * which runs on the main loop. */
#define DRAIN_TIMEOUT_MS 500

struct relay_link {
	struct pw_loop *main_loop;
	struct pw_loop *data_loop;
	char *socket_path;       /* resolved: the file whose creation we watch */
	char *client_name;
	bool mic;
	bool adaptive;

	/* main thread */
	bool wanted;
	velmora_client *client;
	velmora_ack_info ack;
	struct spa_source *retry_timer;
	struct spa_source *socket_watch;
	struct spa_source *dir_io;
	bool dir_watched;
	int inotify_fd;
	uint32_t backoff_ms;
	uint32_t generation;
	bool outage_logged;

	/* data thread, set by invokes from the main thread */
	velmora_client *rt;
	bool rt_fresh;
	bool rt_lost;
};

static void try_connect(struct relay_link *link);

static void arm_retry(struct relay_link *link, uint32_t ms)
{
	struct timespec ts = { ms / 1000, (long)(ms % 1000) * 1000000L };
	pw_loop_update_timer(link->main_loop, link->retry_timer, &ts, NULL, false);
}

static int do_attach(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
		     void *user_data)
{
	struct relay_link *link = user_data;
	link->rt = *(velmora_client *const *)data;
	link->rt_fresh = true;
	link->rt_lost = false;
	return 0;
}

static void hand_to_data_loop(struct relay_link *link, velmora_client *c)
{
	pw_loop_invoke(link->data_loop, do_attach, 0, &c, sizeof(c), true, link);
}

/* Takes the connection back from the data loop (which then sees NULL and
 * runs on its fallback timer) and closes it. */
static void drop(struct relay_link *link, const char *why)
{
	if (link->client == NULL)
		return;
	if (link->socket_watch) {
		pw_loop_destroy_source(link->main_loop, link->socket_watch);
		link->socket_watch = NULL;
	}
	hand_to_data_loop(link, NULL);
	/* A node gone idle lets the relay play what it queued (a few device
	 * bursts) before the close drops it: the end of a stream. */
	if (!link->wanted && !link->mic && velmora_client_check(link->client) == 0)
		velmora_client_wait(link->client, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, DRAIN_TIMEOUT_MS);
	velmora_client_close(link->client);
	link->client = NULL;
	link->backoff_ms = RELAY_LINK_BACKOFF_FIRST_MS;
	if (!link->wanted) {
		pw_log_info("velmora: released the relay at %s (%s)", link->socket_path, why);
		return;
	}
	pw_log_warn("velmora: relay at %s lost (%s), reconnecting", link->socket_path, why);
	link->outage_logged = true;
	arm_retry(link, link->backoff_ms);
	link->backoff_ms = SPA_MIN(link->backoff_ms * 2, (uint32_t)RELAY_LINK_BACKOFF_MAX_MS);
}

static void on_socket_event(void *data, int fd, uint32_t mask)
{
	struct relay_link *link = data;
	if (mask & (SPA_IO_HUP | SPA_IO_ERR))
		drop(link, "socket closed");
}

static int do_lost_main(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
			void *user_data)
{
	struct relay_link *link = user_data;
	if (link->client != NULL && velmora_client_check(link->client) != 0)
		drop(link, "ring released");
	else if (link->client != NULL)
		drop(link, "ring call failed");
	return 0;
}

static void watch_socket_dir(struct relay_link *link)
{
	if (link->inotify_fd < 0 || link->dir_watched)
		return;
	char dir[PATH_MAX];
	snprintf(dir, sizeof(dir), "%s", link->socket_path);
	char *slash = strrchr(dir, '/');
	if (slash == NULL)
		snprintf(dir, sizeof(dir), ".");
	else if (slash == dir)
		slash[1] = '\0';
	else
		*slash = '\0';
	/* A folder not there yet is watched from a later retry on. */
	if (inotify_add_watch(link->inotify_fd, dir, IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
		return;
	link->dir_watched = true;
}

static void on_dir_event(void *data, int fd, uint32_t mask)
{
	struct relay_link *link = data;
	char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
	const char *base = strrchr(link->socket_path, '/');
	base = base ? base + 1 : link->socket_path;
	bool ours = false;
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		for (char *p = buf; p < buf + n;) {
			const struct inotify_event *ev = (const struct inotify_event *)p;
			if (ev->len > 0 && strcmp(ev->name, base) == 0)
				ours = true;
			p += sizeof(*ev) + ev->len;
		}
	}
	/* The relay came back: connect now rather than at the end of the
	 * current backoff step. */
	if (ours && link->wanted && link->client == NULL)
		try_connect(link);
}

static void try_connect(struct relay_link *link)
{
	velmora_client_options opts;
	if (link->adaptive) {
		velmora_client_options_recommended(&opts);
	} else {
		velmora_client_options_init(&opts);
		opts.perf = 1;
	}
	opts.socket_path = link->socket_path;
	opts.name = link->client_name;
	if (link->mic)
		opts.flags |= VELMORA_FLAG_MIC;
	/* Bounded: this runs on PipeWire's main loop. */
	opts.ack_timeout_ms = 2000;

	watch_socket_dir(link);
	velmora_connect_error err;
	velmora_client *c = NULL;
	int res = velmora_client_connect(&opts, &c, &err);
	if (res < 0) {
		if (!link->outage_logged)
			pw_log_info("velmora: cannot connect to %s: %s", link->socket_path, err.message);
		else
			pw_log_debug("velmora: cannot connect to %s: %s", link->socket_path, err.message);
		link->outage_logged = true;
		arm_retry(link, link->backoff_ms);
		link->backoff_ms = SPA_MIN(link->backoff_ms * 2, (uint32_t)RELAY_LINK_BACKOFF_MAX_MS);
		return;
	}
	velmora_client_ack(c, &link->ack);
	/* The relay counts a microphone consumer, and runs the shared capture
	 * stream, only from this message on; the connection lasts as long as
	 * the source runs, and its close ends the count. Sent before the data
	 * loop has the handle, which is used by one thread at a time. */
	if (link->mic && link->ack.in_capacity > 0)
		velmora_client_control(c, VELMORA_CTL_MIC_ON, 0);
	link->client = c;
	link->generation++;
	link->backoff_ms = RELAY_LINK_BACKOFF_FIRST_MS;
	link->outage_logged = false;
	arm_retry(link, 0);
	link->socket_watch = pw_loop_add_io(link->main_loop, velmora_client_socket_fd(c), SPA_IO_HUP | SPA_IO_ERR,
					    false, on_socket_event, link);
	hand_to_data_loop(link, c);
	pw_log_info("velmora: connected to %s (burst %d, device buffer %d frames%s)", link->socket_path,
		    link->ack.frames_per_burst, link->ack.buffer_frames,
		    link->ack.in_capacity ? ", microphone" : "");
}

static void on_retry(void *data, uint64_t expirations)
{
	struct relay_link *link = data;
	if (link->wanted && link->client == NULL)
		try_connect(link);
}

static char *resolve_socket_path(const char *path)
{
	if (path != NULL && path[0] != '\0')
		return strdup(path);
	const char *run = getenv("XDG_RUNTIME_DIR");
	char buf[PATH_MAX];
	snprintf(buf, sizeof(buf), "%s/velmora-relay", run ? run : "");
	return strdup(buf);
}

struct relay_link *relay_link_new(struct pw_context *context, const struct relay_link_config *config)
{
	struct relay_link *link = calloc(1, sizeof(*link));
	if (link == NULL)
		return NULL;
	link->main_loop = pw_context_get_main_loop(context);
	link->data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(context));
	link->socket_path = resolve_socket_path(config->socket_path);
	link->client_name = strdup(config->client_name ? config->client_name : "pipewire");
	link->mic = config->mic;
	link->adaptive = config->adaptive;
	link->backoff_ms = RELAY_LINK_BACKOFF_FIRST_MS;
	link->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	link->retry_timer = pw_loop_add_timer(link->main_loop, on_retry, link);
	if (link->socket_path == NULL || link->client_name == NULL || link->retry_timer == NULL) {
		relay_link_destroy(link);
		return NULL;
	}
	if (link->inotify_fd >= 0) {
		struct spa_source *s = pw_loop_add_io(link->main_loop, link->inotify_fd, SPA_IO_IN, false,
						      on_dir_event, link);
		if (s == NULL) {
			close(link->inotify_fd);
			link->inotify_fd = -1;
		} else {
			link->dir_io = s;
		}
	}
	return link;
}

void relay_link_set_wanted(struct relay_link *link, bool wanted)
{
	if (wanted == link->wanted)
		return;
	link->wanted = wanted;
	if (wanted) {
		link->backoff_ms = RELAY_LINK_BACKOFF_FIRST_MS;
		link->outage_logged = false;
		try_connect(link);
	} else {
		arm_retry(link, 0);
		drop(link, "node idle");
	}
}

void relay_link_destroy(struct relay_link *link)
{
	if (link == NULL)
		return;
	if (link->client != NULL) {
		if (link->socket_watch)
			pw_loop_destroy_source(link->main_loop, link->socket_watch);
		hand_to_data_loop(link, NULL);
		velmora_client_close(link->client);
	}
	if (link->retry_timer)
		pw_loop_destroy_source(link->main_loop, link->retry_timer);
	if (link->dir_io)
		pw_loop_destroy_source(link->main_loop, link->dir_io);
	if (link->inotify_fd >= 0)
		close(link->inotify_fd);
	free(link->socket_path);
	free(link->client_name);
	free(link);
}

bool relay_link_connected(struct relay_link *link)
{
	return link->client != NULL;
}

bool relay_link_ack(struct relay_link *link, velmora_ack_info *ack)
{
	if (link->client == NULL)
		return false;
	*ack = link->ack;
	return true;
}

uint32_t relay_link_generation(struct relay_link *link)
{
	return link->generation;
}

velmora_client *relay_link_rt_client(struct relay_link *link, bool *fresh)
{
	if (link->rt == NULL || link->rt_lost)
		return NULL;
	*fresh = link->rt_fresh;
	link->rt_fresh = false;
	return link->rt;
}

void relay_link_rt_lost(struct relay_link *link)
{
	if (link->rt_lost)
		return;
	link->rt_lost = true;
	pw_loop_invoke(link->main_loop, do_lost_main, 0, NULL, 0, false, link);
}
