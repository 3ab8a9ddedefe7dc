// Auto-reset event (see event.h).
#include "common/platform/event.h"

#include <chrono>

void SysEvent::Set() {
    // Notified under the lock so that a waiter that wakes, returns and destroys the event cannot
    // leave this call touching freed memory.
    std::lock_guard lock(mutex_);
    signalled_ = true;
    cond_.notify_one();
}

bool SysEvent::Wait(int64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    auto raised = [this] { return signalled_; };
    if (timeout_ms < 0) {
        cond_.wait(lock, raised);
    } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), raised)) {
        return false;
    }
    signalled_ = false;
    return true;
}
