#pragma once
// Carries the outcomes of decisions that waited (script rules, access
// requests), made on the runtime's pool, back to the queue thread, where the
// run loop finishes them. Unbounded; sending wakes the thread through an
// eventfd that it polls together with its netlink socket, so an outcome is
// applied as soon as it exists.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/unique_fd.hpp"

namespace korvane::backend {

template <class Outcome>
class WaitedOutcomeQueue {
public:
    WaitedOutcomeQueue() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), open_errno_(efd_.valid() ? 0 : errno) {}
    WaitedOutcomeQueue(const WaitedOutcomeQueue&) = delete;
    WaitedOutcomeQueue& operator=(const WaitedOutcomeQueue&) = delete;

    bool valid() const { return efd_.valid(); }
    // Why the eventfd could not be made (0 when valid).
    int open_errno() const { return open_errno_; }
    int wake_fd() const { return efd_.get(); }

    // False once the receiving thread has gone (the outcome is discarded).
    bool send(Outcome v) {
        bool first;
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            first = items_.empty();
            items_.push_back(std::move(v));
            has_items_.store(true, std::memory_order_release);
        }
        if (first) wake();
        return true;
    }

    // Cheap check, no system call: whether drain() would find anything.
    bool has_items() const { return has_items_.load(std::memory_order_acquire); }

    // Wakes the receiving thread without an outcome (shutdown).
    void wake() {
        uint64_t one = 1;
        (void)!::write(efd_.get(), &one, sizeof one);
    }

    // Takes everything queued so far.
    void drain(std::vector<Outcome>& out) {
        if (!has_items()) return;
        std::lock_guard lk(mu_);
        out.swap(items_);
        has_items_.store(false, std::memory_order_release);
    }

    // Resets the wake-up once poll reported it.
    void clear_wake() {
        uint64_t n;
        (void)!::read(efd_.get(), &n, sizeof n);
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        items_.clear();
    }

private:
    UniqueFd efd_;
    int open_errno_;
    std::mutex mu_;
    std::vector<Outcome> items_;
    std::atomic<bool> has_items_{false};
    bool closed_ = false;
};

}  // namespace korvane::backend
