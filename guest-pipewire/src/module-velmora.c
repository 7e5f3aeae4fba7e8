/* SPDX-License-Identifier: MIT */
/*
 * libpipewire-module-velmora: a sink and a source node on velmora-relay.
 *
 *   context.modules = [
 *     { name = libpipewire-module-velmora
 *       args = { velmora.socket = /run/user/1000/velmora-relay node.name = velmora } } ]
 *
 * The sink (sink_node.c) and the source (source_node.c) are pw_streams
 * that can drive the graph on a timer paced by the relay's rings
 * (node_driver.c); each has its own connection to the relay (relay_link.c)
 * while it runs.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include "relay_link.h"
#include "sink_node.h"
#include "source_node.h"
#include "stream_params.h"

#define MODULE_USAGE                                                                     \
	"[ velmora.socket=<relay socket, default $XDG_RUNTIME_DIR/velmora-relay> ] "      \
	"[ node.name=<sink name, default velmora> ] "                                    \
	"[ node.description=<sink description> ] "                                       \
	"[ audio.position=<two channels, default [ FL FR ]> ] "                          \
	"[ node.latency=<quantum the nodes ask for, e.g. 256/48000> ] "                  \
	"[ velmora.microphone=<true: also a source on the shared microphone> ] "          \
	"[ sink.props={ <extra sink properties> } ] "                                    \
	"[ source.props={ <extra source properties> } ]"

/* How often the sink's announced latency is brought up to date: a look at
 * one word, the graph hears of it only when it changed. */
#define LATENCY_UPDATE_MS 100

static const struct spa_dict_item module_props[] = {
	{ PW_KEY_MODULE_AUTHOR, "velmora" },
	{ PW_KEY_MODULE_DESCRIPTION, "Sink and source on velmora-relay, driven by its clock" },
	{ PW_KEY_MODULE_USAGE, MODULE_USAGE },
	{ PW_KEY_MODULE_VERSION, "0.2.0" },
};

struct impl {
	struct pw_context *context;
	struct pw_impl_module *module;
	struct spa_hook module_listener;
	struct pw_core *core;
	struct spa_hook core_listener;
	struct spa_hook core_proxy_listener;
	bool do_disconnect;
	struct sink_node *sink;
	struct source_node *source;
	struct spa_source *latency_timer;
};

static void impl_destroy(struct impl *impl)
{
	if (impl->latency_timer)
		pw_loop_destroy_source(pw_context_get_main_loop(impl->context), impl->latency_timer);
	sink_node_destroy(impl->sink);
	source_node_destroy(impl->source);
	if (impl->core) {
		spa_hook_remove(&impl->core_listener);
		spa_hook_remove(&impl->core_proxy_listener);
		if (impl->do_disconnect)
			pw_core_disconnect(impl->core);
	}
	free(impl);
}

static void module_destroy(void *data)
{
	struct impl *impl = data;
	spa_hook_remove(&impl->module_listener);
	impl_destroy(impl);
}

static const struct pw_impl_module_events module_events = {
	PW_VERSION_IMPL_MODULE_EVENTS,
	.destroy = module_destroy,
};

static void core_error(void *data, uint32_t id, int seq, int res, const char *message)
{
	struct impl *impl = data;
	pw_log_error("velmora: error id:%u seq:%d res:%d (%s): %s", id, seq, res, spa_strerror(res), message);
	if (id == PW_ID_CORE && res == -EPIPE)
		pw_impl_module_schedule_destroy(impl->module);
}

static const struct pw_core_events core_events = {
	PW_VERSION_CORE_EVENTS,
	.error = core_error,
};

static void core_destroy(void *data)
{
	struct impl *impl = data;
	spa_hook_remove(&impl->core_listener);
	spa_hook_remove(&impl->core_proxy_listener);
	impl->core = NULL;
	pw_impl_module_schedule_destroy(impl->module);
}

static const struct pw_proxy_events core_proxy_events = {
	PW_VERSION_PROXY_EVENTS,
	.destroy = core_destroy,
};

static void on_latency_timer(void *data, uint64_t expirations)
{
	struct impl *impl = data;
	if (impl->sink)
		sink_node_update_latency(impl->sink);
}

static void copy_prop(struct pw_properties *to, const struct pw_properties *from, const char *key)
{
	const char *v = pw_properties_get(from, key);
	if (v != NULL && pw_properties_get(to, key) == NULL)
		pw_properties_set(to, key, v);
}

/* One node's stream properties: its own *.props first, then what the
 * module's arguments give both, then the defaults. */
static struct pw_properties *node_props(const struct pw_properties *args, const char *own_key,
					const char *media_class, const char *name, const char *description,
					const char *driver_priority, const char *session_priority)
{
	struct pw_properties *p = pw_properties_new(NULL, NULL);
	if (p == NULL)
		return NULL;
	const char *own = pw_properties_get(args, own_key);
	if (own != NULL)
		pw_properties_update_string(p, own, strlen(own));
	copy_prop(p, args, SPA_KEY_AUDIO_POSITION);
	copy_prop(p, args, PW_KEY_NODE_LATENCY);
	if (pw_properties_get(p, PW_KEY_NODE_NAME) == NULL)
		pw_properties_set(p, PW_KEY_NODE_NAME, name);
	if (pw_properties_get(p, PW_KEY_NODE_DESCRIPTION) == NULL)
		pw_properties_set(p, PW_KEY_NODE_DESCRIPTION, description);
	pw_properties_set(p, PW_KEY_MEDIA_CLASS, media_class);
	if (pw_properties_get(p, PW_KEY_PRIORITY_DRIVER) == NULL)
		pw_properties_set(p, PW_KEY_PRIORITY_DRIVER, driver_priority);
	if (pw_properties_get(p, PW_KEY_PRIORITY_SESSION) == NULL)
		pw_properties_set(p, PW_KEY_PRIORITY_SESSION, session_priority);
	pw_properties_set(p, PW_KEY_AUDIO_RATE, "48000");
	pw_properties_set(p, PW_KEY_AUDIO_CHANNELS, "2");
	pw_properties_set(p, PW_KEY_AUDIO_FORMAT, "F32LE");
	/* A device of the guest, not a filter: the session manager may make
	 * it the default and links streams to it. */
	pw_properties_set(p, PW_KEY_NODE_VIRTUAL, "false");
	pw_properties_set(p, "device.api", "velmora");
	return p;
}

SPA_EXPORT
int pipewire__module_init(struct pw_impl_module *module, const char *args)
{
	struct pw_context *context = pw_impl_module_get_context(module);
	struct impl *impl = calloc(1, sizeof(*impl));
	struct pw_properties *props = NULL;
	int res;
	if (impl == NULL)
		return -errno;
	impl->context = context;
	impl->module = module;

	props = pw_properties_new_string(args ? args : "");
	if (props == NULL) {
		res = -errno;
		goto error;
	}
	struct spa_audio_info_raw info;
	spa_zero(info);
	if (!stream_params_parse_position(pw_properties_get(props, SPA_KEY_AUDIO_POSITION), &info)) {
		pw_log_error("velmora: audio.position must name two channels (the relay plays stereo): %s",
			     pw_properties_get(props, SPA_KEY_AUDIO_POSITION));
		res = -EINVAL;
		goto error;
	}
	const char *name = pw_properties_get(props, PW_KEY_NODE_NAME);
	if (name == NULL)
		name = "velmora";
	const char *description = pw_properties_get(props, PW_KEY_NODE_DESCRIPTION);
	if (description == NULL)
		description = "Velmora";
	const bool mic = pw_properties_get_bool(props, "velmora.microphone", true);

	impl->core = pw_context_get_object(context, PW_TYPE_INTERFACE_Core);
	if (impl->core == NULL) {
		impl->core = pw_context_connect(context,
						pw_properties_new(PW_KEY_REMOTE_NAME,
								  pw_properties_get(props, PW_KEY_REMOTE_NAME), NULL),
						0);
		impl->do_disconnect = true;
	}
	if (impl->core == NULL) {
		res = -errno;
		pw_log_error("velmora: cannot connect to the daemon: %m");
		goto error;
	}
	pw_proxy_add_listener((struct pw_proxy *)impl->core, &impl->core_proxy_listener, &core_proxy_events, impl);
	pw_core_add_listener(impl->core, &impl->core_listener, &core_events, impl);

	/* Each node has a connection of its own, made while it runs: the
	 * sink's with the relay's adaptive latency, the source's with the
	 * microphone (its out ring stays unused). */
	char source_client[128];
	snprintf(source_client, sizeof(source_client), "%s.source", name);
	const struct relay_link_config sink_link = {
		.socket_path = pw_properties_get(props, "velmora.socket"),
		.client_name = name,
		.adaptive = true,
	};
	const struct relay_link_config source_link = {
		.socket_path = sink_link.socket_path,
		.client_name = source_client,
		.mic = true,
	};

	char source_name[256], source_description[256];
	snprintf(source_name, sizeof(source_name), "%s.source", name);
	snprintf(source_description, sizeof(source_description), "%s Microphone", description);
	/* With both in one graph (a node.group given), the sink leads. The
	 * source ranks above the sink for the session manager, which also
	 * offers the sink's monitor as a default source. */
	impl->sink = sink_node_new(context, impl->core, &sink_link,
				   node_props(props, "sink.props", "Audio/Sink", name, description, "2000", "2000"),
				   &info);
	if (impl->sink == NULL) {
		res = -EIO;
		goto error;
	}
	if (mic) {
		impl->source = source_node_new(context, impl->core, &source_link,
					       node_props(props, "source.props", "Audio/Source", source_name,
							  source_description, "1900", "2100"),
					       &info);
		if (impl->source == NULL) {
			res = -EIO;
			goto error;
		}
	}
	struct pw_loop *main_loop = pw_context_get_main_loop(context);
	impl->latency_timer = pw_loop_add_timer(main_loop, on_latency_timer, impl);
	if (impl->latency_timer) {
		struct timespec period = { 0, LATENCY_UPDATE_MS * 1000000L };
		pw_loop_update_timer(main_loop, impl->latency_timer, &period, &period, false);
	}
	pw_properties_free(props);
	pw_impl_module_add_listener(module, &impl->module_listener, &module_events, impl);
	pw_impl_module_update_properties(module, &SPA_DICT_INIT_ARRAY(module_props));
	return 0;

error:
	pw_properties_free(props);
	impl_destroy(impl);
	return res;
}
