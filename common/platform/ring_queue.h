// The ring queue: the fixed-size record queue that carries every hand-over between threads
// (host messages to the window thread, fader levels, script page replies, the engine's
// source-allocation events).
//
// Records are copied in and out by value; the queue never blocks a producer: a put into a full
// queue fails at once. A queue of capacity N holds at most N - 1 records (one slot always stays
// empty so that read == write means empty and write + 1 == read means full).
//
// Any number of threads may put; the design has one taker per queue. The queue's mutex is held
// only for the copy of one record; a taker waits on the queue's auto-reset event without it. The
// event is set by every put and cleared only by the wait it ends, so after several puts a get on
// an empty queue may come back false at once, before its time-out: callers treat false as
// "nothing for now" and go round their loop again.
//
// Ownership: `Queue_New` hands the queue to its caller, who alone calls `Queue_Free` once no
// thread will touch it again (`RingQueuePtr` does that on scope exit).
#pragma once

#include <cstdint>
#include <memory>

struct RingQueue;

// A queue of `capacity` slots of `record_size` bytes, or null (no memory, or capacity 0).
[[nodiscard]] RingQueue* Queue_New(uint32_t record_size, uint32_t capacity);
// Copies one record in; false for a null queue or record or a full queue. Never waits for room.
bool Queue_Put(const void* record, RingQueue* queue);
// Copies the oldest record out. When the queue is empty, waits on the event for timeout_ms
// (0: without limit) and looks once more; false when it is still empty or a pointer is null.
[[nodiscard]] bool Queue_Get(uint32_t timeout_ms, RingQueue* queue, void* out);
// Copies the oldest record out if there is one, without waiting; false when empty or a pointer
// is null.
[[nodiscard]] bool Queue_TryGet(RingQueue* queue, void* out);
// Lets a put or get that is still inside the queue finish, then frees it; null does nothing.
void Queue_Free(RingQueue* queue);

struct RingQueueDeleter {
    void operator()(RingQueue* queue) const { Queue_Free(queue); }
};
using RingQueuePtr = std::unique_ptr<RingQueue, RingQueueDeleter>;

// The engine's event queue is this queue with 1024 slots (1023 records), taken with a get that
// waits at most 100 ms before it looks again: Queue_New(size, kMsgQueueCapacity) and
// Queue_Get(kMsgQueueWaitMs, queue, out). There is one queue API; these are its engine figures.
inline constexpr uint32_t kMsgQueueCapacity = 1024;
inline constexpr uint32_t kMsgQueueWaitMs = 100;
