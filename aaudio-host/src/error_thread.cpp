// SPDX-License-Identifier: MIT
#include "error_thread.h"

#include "resource_faults.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace aaudio_host::detail {
namespace {

struct Pending {
    Stream* stream;
    aaudio_result_t code;
    bool finished = false;   // delivered or dropped
    bool delivered = false;
};

class ErrorThread {
public:
    static ErrorThread& get() {
        static ErrorThread* t = new ErrorThread;  // never destroyed
        return *t;
    }

    bool deliver(Stream* s, aaudio_result_t code) {
        Pending p{s, code};
        std::unique_lock<std::mutex> lk(mu_);
        // Checked under mu_: close marks the stream closing before it takes
        // mu_ to drop what is queued, so nothing queued here is missed.
        if (is_closing_or_closed(s->state.load()) || !s->req.error_cb) return false;
        if (std::this_thread::get_id() == thread_id_) {
            // Raised from inside an error callback: queueing would wait on ourselves.
            return false;
        }
        // Without a thread or room in the queue the error is not delivered,
        // as for a stream that closed meanwhile: the caller hears so.
        try {
            if (!started_) {
                fault_point(Fault::thread);
                std::thread t([this] { run(); });
                thread_id_ = t.get_id();
                t.detach();
                started_ = true;
            }
            queue_.push_back(&p);
        } catch (...) {
            std::fprintf(stderr, "aaudio-host: stream %d: no thread or memory to run its error callback\n",
                         s->id);
            return false;
        }
        cv_.notify_all();
        cv_.wait(lk, [&] { return p.finished; });
        return p.delivered;
    }

    void forget(Stream* s) {
        std::unique_lock<std::mutex> lk(mu_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->stream == s) {
                (*it)->finished = true;
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        cv_.notify_all();
        if (std::this_thread::get_id() == thread_id_) return;  // close from its own error callback
        cv_.wait(lk, [&] { return current_ != s; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !queue_.empty(); });
            Pending* p = queue_.front();
            queue_.pop_front();
            current_ = p->stream;
            Stream* s = p->stream;
            lk.unlock();
            s->req.error_cb(s, s->req.error_user, p->code);
            lk.lock();
            current_ = nullptr;
            p->delivered = true;
            p->finished = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Pending*> queue_;
    Stream* current_ = nullptr;  // stream whose error callback runs now
    std::thread::id thread_id_;
    bool started_ = false;
};

}  // namespace

bool deliver_error(Stream* s, aaudio_result_t code) { return ErrorThread::get().deliver(s, code); }

void forget_errors_of(Stream* s) { ErrorThread::get().forget(s); }

}  // namespace aaudio_host::detail

