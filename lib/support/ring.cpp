/*
 * Sets up a ring between makers and a consumer, whose item count can grow until the ring is
 * closed.
 */
#include "support/ring.h"

namespace modeldb {

// Takes no lock, so it must finish before other threads use the ring.
void ring_init(ordered_ring &r, int64_t count, int slots, bool open) {
    assert(slots >= 1 && count >= 0);
    r.count = count;
    r.closed = !open;
    r.slots = slots;
    r.next_claim = r.next_consume = 0;
    r.made.assign((size_t)slots, -1);
    r.consumer_waits = false;
    r.makers_waiting = 0;
    r.stopped = false;
}

void ring_grow(ordered_ring &r, int64_t count) {
    std::lock_guard<std::mutex> held(r.lock);
    assert(!r.closed && count >= r.count);
    r.count = count;
    if (r.consumer_waits) r.ready.notify_one();
    if (r.makers_waiting) r.freed.notify_all();
}

// The last ring_grow must come before this, since it asserts an open ring.
void ring_close(ordered_ring &r) {
    std::lock_guard<std::mutex> held(r.lock);
    r.closed = true;
    if (r.consumer_waits) r.ready.notify_one();
    if (r.makers_waiting) r.freed.notify_all();
}

}  // namespace modeldb
