// The two queues of the main loop as the main loop's own files see them: Host_Main opens them
// before anything can post and closes them after the last taker is gone.
//
// Ownership: the queues belong to Host_Main (the window thread). Posters on any thread reach them
// only through Host_PostMsg and Host_PostFaderEvent, which hold the queue lock in shared mode for
// the put, so closing (exclusive) never frees a queue under a put. The takers (the window thread
// and the fader thread) wait without that lock: the window thread closes the queues itself, and
// the fader thread has ended before they close.
#pragma once

#include <cstdint>

#include "common/platform/ring_queue.h"

// Creates both queues with the slots set by Host_SetQueueSlots; false (logged) when either
// cannot be had or they are already open, and then neither is open.
[[nodiscard]] bool HostQueue_Open();
// Takes both queues away from the posters, frees the payloads of messages never dispatched and
// frees the queues. The fader thread must have ended.
void HostQueue_Close();
// Window thread: one message, waiting at most wait_ms (which must not be 0).
[[nodiscard]] bool HostQueue_Take(uint32_t wait_ms, struct HostMsg* out);
// Window thread: one message if one is there, without waiting.
[[nodiscard]] bool HostQueue_TryTake(struct HostMsg* out);

// The window thread's other way to wait: on its window (SDL events) instead of on the queue.
// `wake` (any thread; null: none) is what makes that wait return. Before the window thread
// looks at the queue for the last time ahead of such a wait it arms the wake-up; the first
// post after that calls `wake` once and disarms it, so a message posted at any moment either
// is seen by that look or ends the wait, and posts while the window thread is busy cost nothing.
void HostQueue_SetWaker(void (*wake)());
void HostQueue_ArmWake();
void HostQueue_DisarmWake();
// The fader queue, for the fader thread between open and close.
RingQueue* HostQueue_Fader();
