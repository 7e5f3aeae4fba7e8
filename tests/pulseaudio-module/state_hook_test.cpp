// SPDX-License-Identifier: MIT
// sink_set_state_in_io_thread(): the stream follows the sink's state changes
// (start when it opens, stop when it suspends or unlinks, nothing between
// RUNNING and IDLE), and the hook never refuses a change.
#include "module_unit_fixture.h"

#include <cstring>

namespace {

struct Transition {
    const char* name;
    pa_sink_state_t from;
    pa_sink_state_t to;
    uint64_t starts;  // start requests the change makes
    uint64_t stops;   // stop requests the change makes
};

const Transition kTransitions[] = {
    {"init_to_idle_starts", PA_SINK_INIT, PA_SINK_IDLE, 1, 0},
    {"init_to_running_starts", PA_SINK_INIT, PA_SINK_RUNNING, 1, 0},
    {"suspended_to_idle_starts", PA_SINK_SUSPENDED, PA_SINK_IDLE, 1, 0},
    {"suspended_to_running_starts", PA_SINK_SUSPENDED, PA_SINK_RUNNING, 1, 0},
    {"running_to_suspended_stops", PA_SINK_RUNNING, PA_SINK_SUSPENDED, 0, 1},
    {"idle_to_suspended_stops", PA_SINK_IDLE, PA_SINK_SUSPENDED, 0, 1},
    {"running_to_unlinked_stops", PA_SINK_RUNNING, PA_SINK_UNLINKED, 0, 1},
    {"idle_to_unlinked_stops", PA_SINK_IDLE, PA_SINK_UNLINKED, 0, 1},
    {"running_to_idle_keeps_running", PA_SINK_RUNNING, PA_SINK_IDLE, 0, 0},
    {"idle_to_running_keeps_running", PA_SINK_IDLE, PA_SINK_RUNNING, 0, 0},
    {"init_to_suspended_waits_for_resume", PA_SINK_INIT, PA_SINK_SUSPENDED, 0, 0},
    {"init_to_unlinked_does_nothing", PA_SINK_INIT, PA_SINK_UNLINKED, 0, 0},
    {"suspended_to_unlinked_does_nothing", PA_SINK_SUSPENDED, PA_SINK_UNLINKED, 0, 0},
};

class StateHook : public ModuleUnitTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(StateHook, StreamFollowsSink) {
    const Transition& t = GetParam();
    init_record();
    ASSERT_EQ(create_stream(), 0);
    // Streams that are started before the change, as they would be in the
    // daemon, so that a wrong stop or start is visible in the counts.
    if (PA_SINK_IS_OPENED(t.from)) {
        ASSERT_EQ(AAudioStream_requestStart(u_.stream), AAUDIO_OK);
    }
    aaudio_host::StreamInfo before = stream_info();

    // Only the fields the hook may read: a real pa_sink needs a core.
    pa_sink sink;
    std::memset(&sink, 0, sizeof sink);
    sink.userdata = &u_;
    sink.thread_info.state = t.from;

    EXPECT_EQ(sink_set_state_in_io_thread(&sink, t.to, (pa_suspend_cause_t)0), 0);

    aaudio_host::StreamInfo after = stream_info();
    EXPECT_EQ(after.start_requests - before.start_requests, t.starts);
    EXPECT_EQ(after.stop_requests - before.stop_requests, t.stops);
}

INSTANTIATE_TEST_SUITE_P(Cases, StateHook, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing start is ignored: the hook still lets the sink change state.
TEST_F(ModuleUnitTest, RefusedStartDoesNotRefuseTheStateChange) {
    init_record();
    ASSERT_EQ(create_stream(), 0);
    aaudio_host::fail_start(1, AAUDIO_ERROR_INTERNAL);
    pa_sink sink;
    std::memset(&sink, 0, sizeof sink);
    sink.userdata = &u_;
    sink.thread_info.state = PA_SINK_INIT;
    EXPECT_EQ(sink_set_state_in_io_thread(&sink, PA_SINK_IDLE, (pa_suspend_cause_t)0), 0);
    EXPECT_EQ(stream_info().start_requests, 1u);
}

}  // namespace
