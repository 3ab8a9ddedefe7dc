// Hand-over program mutex (see c_mutex.h).
#include "common/platform/c_mutex.h"

void c_mutex::lock() {
    std::unique_lock held(guard_);
    if (!owned_) {
        owned_ = true;
        return;
    }
    const uint64_t ticket = next_ticket_++;
    handed_over_.wait(held, [&] { return granted_ > ticket; });
    // owned_ stayed true throughout: the mutex came straight from the unlocking thread.
}

void c_mutex::unlock() {
    std::lock_guard held(guard_);
    if (next_ticket_ > granted_) {
        ++granted_;
        // Every waiter checks whether the grant is its own; only the oldest ticket proceeds.
        handed_over_.notify_all();
        return;
    }
    owned_ = false;
}

void c_mutex::destroy() {
    lock();
    for (;;) {
        {
            std::lock_guard held(guard_);
            if (next_ticket_ == granted_) {
                owned_ = false;
                return;
            }
        }
        unlock();
        lock();
    }
}

uint32_t c_mutex::waiters() const {
    std::lock_guard held(guard_);
    return static_cast<uint32_t>(next_ticket_ - granted_);
}
