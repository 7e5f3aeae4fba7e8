// SPDX-License-Identifier: MIT
// Signals a relay may get from its surroundings: SIGHUP ends it as cleanly as
// SIGTERM; SIGUSR1, SIGUSR2 and SIGALRM change nothing for a playing client.
#include <unistd.h>

#include "pattern_client.h"

namespace {

using namespace relay_process;

TEST(Signals, StraySignalsAreIgnoredAndSighupEndsTheRelayCleanly) {
    Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGUSR1}) {
        relay.process().signal(sig);
        ASSERT_TRUE(playing.played_more(2400)) << "after signal " << sig;
        ASSERT_TRUE(relay.process().running()) << "signal " << sig << " ended the relay";
    }
    RawClient next;
    Hello h;
    h.id = 2;
    EXPECT_TRUE(next.handshake(relay.socket_path(), h));
    ASSERT_TRUE(playing.finish());
    ASSERT_TRUE(relay.wait_log("[1] gone"));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), playing.written()));

    EXPECT_EQ(relay.stop(SIGHUP), 0);
    EXPECT_NE(relay.log().find("exiting"), std::string::npos) << relay.log();
    EXPECT_NE(access(relay.socket_path().c_str(), F_OK), 0) << "socket file left behind";
}

}  // namespace
