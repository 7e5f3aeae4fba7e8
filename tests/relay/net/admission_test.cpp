// SPDX-License-Identifier: MIT
// The accept loop's admission rule on a client_list in known states: who is
// let in, who waits, who is refused, and which idle connection gives way.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/client_admission.h"
#include "relay_fixture.h"

namespace {

using namespace relay_test;
using relay::admission_verdict;
using relay::hello_state;

// add() turns these into record fields. An idle record is left as relay_client_new made it, with
// its hello still awaited; closing sets only the closing flag, so that flag alone must keep such a
// record from being picked as idle.
enum class rec { idle, served, closing, evicted };

struct Case {
    const char* name;
    int max_clients;
    std::vector<rec> oldest_first;  // the records on the list, oldest first
    admission_verdict verdict;
    int evicted;  // index into oldest_first of the record shut down; -1 none
};

// The rows expect idle records to hold at most half the limit, rounded down: with limit 5 the
// share is 5 / 2 = 2, so two idle ones already fill it and the oldest goes. An eviction below the
// limit still gives accept. On a full list it gives wait, because the evicted record keeps its
// place until it leaves; refuse is expected only when every record is served.
const Case cases[] = {
    {"empty_list", 4, {}, admission_verdict::accept, -1},
    {"one_idle_below_its_share", 4, {rec::idle}, admission_verdict::accept, -1},
    {"idle_share_full_oldest_gives_way", 4, {rec::served, rec::idle, rec::idle}, admission_verdict::accept, 1},
    {"full_with_an_idle_one", 4, {rec::served, rec::served, rec::idle, rec::served}, admission_verdict::wait, 2},
    {"full_of_served_refuses", 4, {rec::served, rec::served, rec::served, rec::served}, admission_verdict::refuse, -1},
    {"full_one_leaving_waits", 4, {rec::served, rec::closing, rec::served, rec::served}, admission_verdict::wait, -1},
    {"full_one_evicted_waits", 4, {rec::evicted, rec::served, rec::served, rec::served}, admission_verdict::wait, -1},
    {"evicted_ones_are_not_idle", 4, {rec::evicted, rec::evicted, rec::idle}, admission_verdict::accept, -1},
    {"limit_one_idle", 1, {rec::idle}, admission_verdict::wait, 0},
    {"limit_one_served", 1, {rec::served}, admission_verdict::refuse, -1},
    {"odd_limit_share_rounds_down", 5, {rec::idle, rec::idle}, admission_verdict::accept, 0},
};

class Admission : public RelayTest, public ::testing::WithParamInterface<Case> {
protected:
    // admission_decide gets only the limit and reads the shared list, so records left over from
    // one case would count in the next.
    void TearDown() override {
        for (auto* c : records_) relay::client_teardown(c);
        for (int fd : peers_) close(fd);
        RelayTest::TearDown();
    }
    relay::relay_client* add(rec state) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The record takes sv[0]; the test keeps only sv[1] and closes that in TearDown.
        relay::relay_client* c = relay::relay_client_new(sv[0]);
        if (state == rec::served) c->hello.store(hello_state::received);
        if (state == rec::evicted) c->hello.store(hello_state::evicted);
        if (state == rec::closing) c->closing.store(1);
        relay::client_list_push(c);
        // Both vectors grow together, so index i means the same connection in records_, peers_ and
        // oldest_first.
        records_.push_back(c);
        peers_.push_back(sv[1]);
        return c;
    }
    // True when the relay's end of record i was shut down.
    bool shut_down(size_t i) {
        // The zero timeout makes this a check of the present moment: a quiet open connection gives
        // 0 from poll, while a shut down one is readable and recv returns 0 for end of stream.
        pollfd p{peers_[i], POLLIN, 0};
        char b;
        return poll(&p, 1, 0) == 1 && recv(peers_[i], &b, 1, MSG_DONTWAIT) == 0;
    }
    std::vector<relay::relay_client*> records_;
    std::vector<int> peers_;
};

TEST_P(Admission, Decides) {
    const Case& k = GetParam();
    for (rec r : k.oldest_first) add(r);
    const relay::admission a = relay::admission_decide(k.max_clients);
    EXPECT_EQ(a.verdict, k.verdict);
    // The index -1 turns into false here; which record went is checked in the loop, where every
    // other one must still be open.
    EXPECT_EQ(a.evicted, k.evicted >= 0);
    for (size_t i = 0; i < k.oldest_first.size(); ++i) {
        const bool was_idle = k.oldest_first[i] == rec::idle;
        const bool evicted = static_cast<int>(i) == k.evicted;
        EXPECT_EQ(shut_down(i), evicted) << "record " << i;
        if (was_idle)
            EXPECT_EQ(records_[i]->hello.load(), evicted ? hello_state::evicted : hello_state::awaited) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Admission, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(AdmissionLimit, FitsTheDescriptorLimit) {
    struct {
        int max_clients;
        // Wide and unsigned, so the rows can reach both ends: 0 must not wrap when the reserve of
        // 32 is taken off, and 2^40 gives a quotient too large for int, which has to be capped at
        // max_clients before it is narrowed.
        unsigned long long open_files;
        int fitted;
    } rows[] = {
        {64, 1024, 64},   // (1024 - 32) / 8 = 124 clients fit
        {64, 256, 28},    // (256 - 32) / 8
        {1000, 20000, 1000},
        {64, 40, 1},      // never below one
        {64, 0, 1},
        {5, 1ull << 40, 5},
    };
    for (auto& r : rows)
        EXPECT_EQ(relay::admission_fit_descriptor_limit(r.max_clients, r.open_files), r.fitted)
            << r.max_clients << " clients, " << r.open_files << " descriptors";
}

// The accept loop evicting a connection while its worker reads the hello:
// either the client is served or its connection ends; never both, and the
// record is released once (ASan and TSan watch the race).
TEST_F(RelayTest, EvictionRacingTheHelloEitherServesOrCloses) {
    int served = 0, closed = 0;
    for (int round = 0; round < 200; ++round) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        relay::relay_client* c = relay::relay_client_new(sv[0]);
        relay::client_list_push(c);
        pthread_t t;
        // From here the worker owns c, so the test follows the outcome only through sv[1].
        ASSERT_EQ(pthread_create(&t, nullptr, relay::client_worker, c), 0);
        auto h = default_hello();
        h.id = 1000 + round;
        std::thread evictor([] { relay::admission_evict_oldest(); });
        // Yielding on odd rounds varies which side gets ahead. The eviction may already have shut
        // the socket, so the send may fail; MSG_NOSIGNAL keeps that from killing the process, and
        // the outcome is read from the reply instead.
        if (round % 2) std::this_thread::yield();
        (void)send(sv[1], &h, sizeof h, MSG_NOSIGNAL);
        // Joined within the round, so a late evictor cannot hit the next round's connection.
        evictor.join();
        relay::ack_msg ack{};
        pollfd p{sv[1], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        const ssize_t r = recv(sv[1], &ack, sizeof ack, 0);
        // A whole ack means served. End of stream (0) or an error (-1) counts as closed, and a
        // partial ack fails the check below.
        if (r == static_cast<ssize_t>(sizeof ack)) {
            EXPECT_EQ(ack.status, 0);
            ++served;
        } else {
            EXPECT_LE(r, 0);
            ++closed;
        }
        // Closed before the join, since a worker still serving this client could otherwise wait on
        // it and never return.
        close(sv[1]);
        pthread_join(t, nullptr);
    }
    // All workers and evictors are joined by now, so any record still listed was leaked.
    pthread_mutex_lock(&relay::client_list_lock);
    EXPECT_EQ(relay::client_list, nullptr) << "a record was left on the list";
    pthread_mutex_unlock(&relay::client_list_lock);
    RecordProperty("served", served);
    RecordProperty("closed", closed);
    EXPECT_EQ(served + closed, 200);
    EXPECT_GT(closed, 0) << "the eviction never won: the race was not run";
}

}  // namespace
