// SPDX-License-Identifier: MIT
#include "resource_faults.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

namespace aaudio_host::detail {
namespace {

struct Plan {
    int after = 0;  // checks that still pass
    int count = 0;  // failures that follow them
};

std::mutex plans_mu;
Plan plans[2];  // by Fault; under plans_mu
// Any plan has failures left: the checks of a process that never arms one
// cost an atomic load, not a lock.
std::atomic<bool> armed{false};

// The plan's verdict for one check; plans_mu held.
bool take(Plan& p) {
    if (p.count <= 0) return false;
    if (p.after > 0) {
        --p.after;
        return false;
    }
    --p.count;
    return true;
}

void update_armed() {
    armed.store(plans[0].count > 0 || plans[1].count > 0, std::memory_order_release);
}

}  // namespace

void arm_faults(Fault kind, int after, int count) {
    std::lock_guard<std::mutex> g(plans_mu);
    plans[static_cast<int>(kind)] = {after > 0 ? after : 0, count > 0 ? count : 0};
    update_armed();
}

void clear_faults() {
    std::lock_guard<std::mutex> g(plans_mu);
    plans[0] = plans[1] = Plan{};
    update_armed();
}

void fault_point(Fault kind) {
    if (!armed.load(std::memory_order_acquire)) return;
    bool fail;
    {
        std::lock_guard<std::mutex> g(plans_mu);
        fail = take(plans[static_cast<int>(kind)]);
        update_armed();
    }
    if (!fail) return;
    if (kind == Fault::allocation) throw std::bad_alloc();
    throw std::system_error(EAGAIN, std::generic_category(), "injected thread creation failure");
}

}  // namespace aaudio_host::detail
