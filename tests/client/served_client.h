// SPDX-License-Identifier: MIT
// A library client served by the fake relay: the session reads the hello,
// answers with an ack carrying the test's rings, then collects everything the
// client sends until it closes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_relay.h"
#include "test_ring.h"
#include "velmora/client.h"

struct ServedClient {
    FakeRelay relay;
    std::unique_ptr<TestRing> out;
    std::unique_ptr<TestRing> in;
    AckFields ack;
    std::vector<unsigned char> hello;       // valid after finish()
    std::vector<unsigned char> after_hello; // valid after finish()
    velmora_client *client = nullptr;
    velmora_connect_error err{};

    ServedClient(uint32_t out_capacity = 12000, uint32_t in_capacity = 0, int32_t in_rate = 48000) {
        out = std::make_unique<TestRing>(out_capacity, 48000);
        out->set_serving(384, 576, 192);
        ack.out_capacity = out_capacity;
        if (in_capacity) {
            in = std::make_unique<TestRing>(in_capacity, in_rate);
            in->u32(wire_bytes::ring::active).store(1, std::memory_order_release);
            ack.in_capacity = in_capacity;
            ack.in_rate = in_rate;
        }
    }

    ~ServedClient() { finish(); }

    // Serves one connection and connects to it; returns the library's result.
    int connect(velmora_client_options opts = defaults()) {
        std::vector<int> fds{out->fd()};
        if (in) fds.push_back(in->fd());
        relay.serve([this, fds](int sock) {
            hello = read_hello(sock);
            if (hello.empty()) return;
            auto bytes = ack_bytes(ack);
            send_with_fds(sock, bytes.data(), bytes.size(), fds);
            after_hello = read_until_eof(sock);
        });
        opts.socket_path = relay.socket_path().c_str();
        return velmora_client_connect(&opts, &client, &err);
    }

    // Closes the client and waits for the session to end.
    void finish() {
        velmora_client_close(client);
        client = nullptr;
        relay.join();
    }

    static velmora_client_options defaults() {
        velmora_client_options o;
        velmora_client_options_init(&o);
        return o;
    }
};
