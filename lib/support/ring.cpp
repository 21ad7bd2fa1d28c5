#include "support/ring.h"

namespace modeldb {

void ring_init(ordered_ring &r, int64_t count, int slots) {
    assert(slots >= 1 && count >= 0);
    r.count = count;
    r.slots = slots;
    r.next_claim = r.next_consume = 0;
    r.made.assign((size_t)slots, -1);
    r.consumer_waits = false;
    r.makers_waiting = 0;
    r.stopped = false;
}

}  // namespace modeldb
