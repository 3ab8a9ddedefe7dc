// Ring queue (see ring_queue.h).
#include "common/platform/ring_queue.h"

#include <cstring>
#include <mutex>
#include <new>

#include "common/platform/event.h"

// A fixed ring of equal-sized records, copied in and out by value. read equal to write means
// empty, so one slot stays unused to tell full from empty: a capacity of 4 holds at most 3
// records. Empty, Full and Slot take no lock and rely on the caller holding the mutex.
struct RingQueue {
    RingQueue(uint32_t size, uint32_t slots)
        : record_size(size),
          capacity(slots),
          records(new (std::nothrow) uint8_t[static_cast<size_t>(size) * slots]) {}

    bool Empty() const { return read == write; }
    bool Full() const { return (write + 1) % capacity == read; }
    uint8_t* Slot(uint32_t index) {
        // Widened before multiplying, since index times record_size can exceed 32 bits.
        return records.get() + static_cast<size_t>(index) * record_size;
    }

    const uint32_t record_size;
    const uint32_t capacity;
    uint32_t read = 0;   // guarded by mutex
    uint32_t write = 0;  // guarded by mutex
    std::mutex mutex;
    SysEvent event;
    std::unique_ptr<uint8_t[]> records;
};

RingQueue* Queue_New(uint32_t record_size, uint32_t capacity) {
    if (capacity == 0) return nullptr;
    auto queue = std::unique_ptr<RingQueue>(new (std::nothrow) RingQueue(record_size, capacity));
    // Both allocations report failure as null instead of throwing; if only the records failed, the
    // unique_ptr frees the queue object.
    if (!queue || !queue->records) return nullptr;
    return queue.release();
}

bool Queue_Put(const void* record, RingQueue* queue) {
    if (!queue || !record) return false;
    std::lock_guard lock(queue->mutex);
    if (queue->Full()) return false;
    std::memcpy(queue->Slot(queue->write), record, queue->record_size);
    queue->write = (queue->write + 1) % queue->capacity;
    // The event has its own mutex, taken here inside the queue's. Queue_Get waits without holding
    // the queue's mutex, so a put can get in and wake it.
    queue->event.Set();
    return true;
}

bool Queue_Get(uint32_t timeout_ms, RingQueue* queue, void* out) {
    if (!queue || !out) return false;
    if (Queue_TryGet(queue, out)) return true;
    // Zero means no limit here, whereas SysEvent would take it as a poll, hence the translation.
    queue->event.Wait(timeout_ms == 0 ? SysEvent::kForever : timeout_ms);
    return Queue_TryGet(queue, out);
}

bool Queue_TryGet(RingQueue* queue, void* out) {
    if (!queue || !out) return false;
    std::lock_guard lock(queue->mutex);
    if (queue->Empty()) return false;
    std::memcpy(out, queue->Slot(queue->read), queue->record_size);
    queue->read = (queue->read + 1) % queue->capacity;
    return true;
}

void Queue_Free(RingQueue* queue) {
    if (!queue) return;
    // Declared before the lock so that it is destroyed after it: the mutex is unlocked first, then
    // freed with the queue.
    std::unique_ptr<RingQueue> owned(queue);
    // A put or get still inside the queue holds the mutex until it is done with the queue.
    std::lock_guard lock(owned->mutex);
}
