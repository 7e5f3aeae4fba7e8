// SPDX-License-Identifier: MIT
#include "net/client_admission.h"

#include <sys/socket.h>

namespace relay {

namespace {

struct census {
    int total = 0;    // records on client_list
    int idle = 0;     // still awaiting their hello
    int leaving = 0;  // evicted or closing: their places come free soon
    relay_client* oldest_idle = nullptr;
};

// Under client_list_lock. The list is newest first, so the last idle record
// seen is the oldest.
census count_clients() {
    census n;
    for (relay_client* c = client_list; c; c = c->next) {
        ++n.total;
        if (c->closing.load(std::memory_order_acquire) ||
            c->hello.load(std::memory_order_acquire) == hello_state::evicted) {
            ++n.leaving;
        } else if (c->hello.load(std::memory_order_acquire) == hello_state::awaited) {
            ++n.idle;
            n.oldest_idle = c;
        }
    }
    return n;
}

// Under client_list_lock. False when the worker has just ended its hello read.
bool evict(relay_client* c) {
    hello_state expected = hello_state::awaited;
    if (!c->hello.compare_exchange_strong(expected, hello_state::evicted, std::memory_order_acq_rel)) return false;
    // The worker's read returns 0 and it tears the record down. sock stays
    // open until then: the worker closes it only after leaving the list.
    shutdown(c->sock, SHUT_RDWR);
    return true;
}

}  // namespace

int admission_fit_descriptor_limit(int max_clients, unsigned long long open_files) {
    const unsigned long long fit =
        open_files > FDS_RESERVED + FDS_PER_CLIENT ? (open_files - FDS_RESERVED) / FDS_PER_CLIENT : 1;
    return fit < static_cast<unsigned long long>(max_clients) ? static_cast<int>(fit) : max_clients;
}

int admission_idle_limit(int max_clients) { return max_clients / 2 > 0 ? max_clients / 2 : 1; }

admission admission_decide(int max_clients) {
    admission a{admission_verdict::accept, false};
    pthread_mutex_lock(&client_list_lock);
    census n = count_clients();
    if (n.oldest_idle && (n.idle >= admission_idle_limit(max_clients) || n.total >= max_clients)) {
        a.evicted = evict(n.oldest_idle);
        if (a.evicted) ++n.leaving;
    }
    if (n.total >= max_clients) a.verdict = n.leaving > 0 ? admission_verdict::wait : admission_verdict::refuse;
    pthread_mutex_unlock(&client_list_lock);
    return a;
}

bool admission_evict_oldest() {
    pthread_mutex_lock(&client_list_lock);
    const census n = count_clients();
    const bool evicted = n.oldest_idle && evict(n.oldest_idle);
    pthread_mutex_unlock(&client_list_lock);
    return evicted;
}

}  // namespace relay
