// Hand-over program mutex (see c_mutex.h).
#include "common/platform/c_mutex.h"

void c_mutex::lock() {
    std::unique_lock held(guard_);
    if (!owned_) {
        owned_ = true;
        return;
    }
    Waiter me;
    if (tail_)
        tail_->next = &me;
    else
        head_ = &me;
    tail_ = &me;
    ++waiting_;
    me.handed_over.wait(held, [&] { return me.granted; });
    // owned_ stayed true throughout: the mutex came straight from the unlocking thread, which
    // already took this waiter off the queue.
}

void c_mutex::unlock() {
    std::lock_guard held(guard_);
    if (Waiter* w = head_) {
        head_ = w->next;
        if (!head_) tail_ = nullptr;
        --waiting_;
        w->granted = true;
        // Notified under the guard: the waiter cannot leave lock() (and take its node with it)
        // before this returns.
        w->handed_over.notify_one();
        return;
    }
    owned_ = false;
}

void c_mutex::destroy() {
    lock();
    for (;;) {
        {
            std::lock_guard held(guard_);
            if (!head_) {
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
    return waiting_;
}
