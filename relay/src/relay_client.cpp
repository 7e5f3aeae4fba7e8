/*
 * Creates and frees client records and links them into one list, whose head and next pointers push
 * and unlink change under client_list_lock; freeing a record neither unlinks it nor closes its
 * descriptors.
 */
#include "relay_client.h"

#include <new>

namespace relay {

relay_client* client_list = nullptr;
pthread_mutex_t client_list_lock = PTHREAD_MUTEX_INITIALIZER;

relay_client* relay_client_new(int sock) {
    auto* c = new (std::nothrow) relay_client;
    if (!c) return nullptr;
    pthread_mutex_init(&c->lock, nullptr);
    c->sock = sock;
    c->in_ring_fd = -1;
    c->out_ring_fd = -1;
    return c;
}

void relay_client_free(relay_client* c) {
    pthread_mutex_destroy(&c->lock);
    delete c;
}

void client_list_push(relay_client* c) {
    pthread_mutex_lock(&client_list_lock);
    c->next = client_list;
    client_list = c;
    pthread_mutex_unlock(&client_list_lock);
}

void client_list_unlink(relay_client* c) {
    pthread_mutex_lock(&client_list_lock);
    // p is the address of the link leading to the record, so removing the head needs no special
    // case; an absent record changes nothing.
    for (relay_client** p = &client_list; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            c->next = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&client_list_lock);
}

}  // namespace relay
