// SPDX-License-Identifier: MIT
// The guest modules' connecting thread against a real relay: it connects
// only while wanted, hands the connection over through its ready fd, pauses
// 50 ms doubling to 2 s between failed tries, finds a relay that appears on
// its socket, and frees what was never taken.
#include <gtest/gtest.h>
#include <poll.h>

#include "relay_harness.h"
#include "relay_link.h"

using namespace std::chrono_literals;

namespace {

TEST(RelayLinkBackoff, DoublesFromFiftyToTwoSeconds) {
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 50},     {50, 100},    {100, 200},   {200, 400},
                                                   {400, 800},  {800, 1600},  {1600, 2000}, {2000, 2000},
                                                   {1999, 2000}};
    for (auto [previous, next] : steps) EXPECT_EQ(relay_link_next_backoff(previous), next) << previous;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

struct Link {
    explicit Link(const std::string& socket, uint32_t flags = 0) {
        relay_link_config c{};
        c.socket_path = socket.c_str();
        c.flags = flags;
        c.name = "link-test";
        link = relay_link_new(&c);
    }
    ~Link() { relay_link_free(link); }
    // Waits for the ready fd and takes the connection.
    velmora_client* take(std::chrono::milliseconds timeout = 20s) {
        velmora_client* c = nullptr;
        test_support::wait_until(
            [&] { return readable(relay_link_ready_fd(link), 10) && (c = relay_link_take(link)) != nullptr; }, timeout);
        return c;
    }
    relay_link* link = nullptr;
};

TEST(RelayLink, ConnectsOnlyWhileWantedAndHandsOver) {
    relay_process::Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    Link l(relay.socket_path());
    ASSERT_NE(l.link, nullptr);
    EXPECT_FALSE(readable(relay_link_ready_fd(l.link), 200));
    EXPECT_EQ(relay_link_attempts(l.link), 0u);

    relay_link_want(l.link, 1);
    velmora_client* c = l.take();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(velmora_client_check(c), 0);
    // Taken: nothing more is parked.
    EXPECT_EQ(relay_link_take(l.link), nullptr);
    relay_link_want(l.link, 0);
    velmora_client_close(c);
}

// The I/O thread may take a connection the moment it is parked, before the
// link's thread has looked again: still wanted, the slot empty, the link
// must not make a second one. Taking by spinning on relay_link_take (not
// on the ready fd) makes that moment the usual one.
TEST(RelayLink, OneConnectionForEachWant) {
    relay_process::Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    Link l(relay.socket_path());
    ASSERT_NE(l.link, nullptr);
    relay_link_want(l.link, 1);
    velmora_client* c = nullptr;
    ASSERT_TRUE(test_support::wait_until([&] { return (c = relay_link_take(l.link)) != nullptr; }, 20s, 0ms));
    // A second connect would follow at once (no pause after a success):
    // a quarter of a second is ample to see it.
    EXPECT_FALSE(test_support::wait_until([&] { return relay_link_attempts(l.link) > 1; }, 250ms, 5ms))
        << relay_link_attempts(l.link) << " connects for one want";
    // Nothing parked (the ready fd may still be readable from the poke
    // that followed the spin's take: a take then finds nothing).
    EXPECT_EQ(relay_link_take(l.link), nullptr);
    // Wanted again (the I/O thread lost its relay): the next one comes.
    relay_link_want(l.link, 1);
    velmora_client* again = l.take();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(velmora_client_check(again), 0);
    relay_link_want(l.link, 0);
    velmora_client_close(again);
    velmora_client_close(c);
}

TEST(RelayLink, PausesWhileNoRelayAndFindsOneThatAppears) {
    test_support::TempDir dir;
    const std::string socket = dir.file("velmora-relay");
    Link l(socket);
    relay_link_want(l.link, 1);
    // 50 + 100 + 200 + 400 + 800 ms: about six tries in the first 1.6 s; a
    // thread that did not pause would make thousands.
    ASSERT_TRUE(test_support::wait_until([&] { return relay_link_attempts(l.link) >= 3; }, 20s));
    const uint32_t before = relay_link_attempts(l.link);
    std::this_thread::sleep_for(1s);  // a span to count tries in, not a wait for a condition
    EXPECT_LE(relay_link_attempts(l.link) - before, 6u);
    EXPECT_EQ(relay_link_take(l.link), nullptr);

    relay_process::RelayOptions o;
    o.extra_args = {"--socket", socket};
    relay_process::Relay relay(o);
    ASSERT_TRUE(relay.started()) << relay.log();
    velmora_client* c = l.take();
    ASSERT_NE(c, nullptr);
    velmora_client_close(c);
}

TEST(RelayLink, ConnectionNeverTakenIsClosedWithTheLink) {
    relay_process::Relay relay({.extra_args = {"--log"}});
    ASSERT_TRUE(relay.started()) << relay.log();
    {
        Link l(relay.socket_path(), VELMORA_FLAG_MIC);
        relay_link_want(l.link, 1);
        ASSERT_TRUE(readable(relay_link_ready_fd(l.link), 20000));
        relay_link_want(l.link, 0);
    }
    EXPECT_TRUE(relay.wait_log("] gone (link-test)", 20s)) << relay.log();
}

}  // namespace
