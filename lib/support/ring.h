// An ordered ring: the pieces 0 .. count - 1 of a job are made by any of its threads, in
// any order, piece k in slot k % slots, and consumed in order by one thread, the caller's
// (worker 0 of threads_run): a file or a listing written in order from pieces made in
// parallel, or a walk handed in order to a visitor.
//
// A thread claims the next piece while a slot is free for it: at most `slots` pieces are
// made and not yet consumed, which bounds the memory of a job whatever its size. The
// consumer waits for its next piece and, meanwhile, helps (ring_consume). The slots
// themselves are the job's (an array of `slots` entries of its own type); the ring only says
// who may touch which:
//   - the thread that claimed piece k writes slot k % slots until it hands it over (the ring
//     then records k as made in it);
//   - the consumer reads the slot from then on, until it has consumed piece k;
//   - after that only the thread that claims piece k + slots writes it again.
// A job whose pieces are found while it runs (a file cut into pieces as it is read) starts
// open: its producer raises the count as it finds pieces (ring_grow) and says when no more
// come (ring_close); makers and the consumer wait for pieces beyond the count meanwhile.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace modeldb {

struct ordered_ring {
    // Set by ring_init before the threads start, read by all.
    int slots = 0;

    // Everything below is read and written with `lock` held.
    std::mutex lock;
    // The pieces there are: set by ring_init, raised by the producer of an open job alone.
    int64_t count = 0;
    // No more pieces come (count is final): set by ring_init, or by ring_close.
    bool closed = true;
    // The consumer waits on `ready` for its next piece, woken by the thread that made it
    // (only when it waits: a wake-up costs it more than a small piece), or by the producer
    // of an open job.
    std::condition_variable ready;
    // The makers wait on `freed` for a free slot, woken by the consumer once half the slots
    // are free, or when the job ends; in an open job also for a piece, woken by the producer.
    std::condition_variable freed;
    // The next piece to claim: written by whoever claims one (makers, and the consumer when
    // it helps). Invariant: next_consume <= next_claim <= next_consume + slots, and <= count.
    int64_t next_claim = 0;
    // The next piece to consume; those below it are consumed and their slots free. Written by
    // the consumer alone.
    int64_t next_consume = 0;
    // Per slot: the piece made in it and not yet consumed, else -1. Written by the piece's
    // maker when it hands the slot over, cleared by the consumer when it has consumed it.
    std::vector<int64_t> made;
    // The consumer waits on `ready` (written by the consumer).
    bool consumer_waits = false;
    // Makers waiting on `freed` (written by makers).
    int makers_waiting = 0;
    // The consumer wants no more pieces, or has consumed them all (written by the consumer):
    // makers claim nothing more.
    bool stopped = false;
};

// How the consumer helps while its next piece is not made yet.
enum ring_help : uint8_t {
    // It makes any piece it can claim, into its slot: where making is the work (a save, a
    // listing) and consuming is a copy.
    RING_MAKE_ANY,
    // It takes its next piece itself when no thread has claimed it yet, and consumes it
    // without its slot: where consuming is the work (a visitor) and the piece need not be
    // made ahead.
    RING_TAKE_NEXT,
};

// Prepares the ring for a job of `count` pieces in `slots` slots (at least 1); an `open`
// job has `count` pieces so far, and more as its producer finds them.
void ring_init(ordered_ring &r, int64_t count, int slots, bool open = false);
// The producer of an open job: there are `count` pieces now (no fewer than before).
void ring_grow(ordered_ring &r, int64_t count);
// The producer of an open job: no more pieces come. Calling it again does nothing.
void ring_close(ordered_ring &r);

namespace ring_detail {

inline bool claimable(const ordered_ring &r) {
    return !r.stopped && r.next_claim < r.count && r.next_claim < r.next_consume + r.slots;
}

// Claims the next piece (claimable holds), makes it without the lock and hands it over.
template <typename Make>
void make_one(ordered_ring &r, std::unique_lock<std::mutex> &held, Make &make) {
    int64_t k = r.next_claim++;
    int slot = (int)(k % r.slots);
    assert(r.made[(size_t)slot] < 0 && k < r.next_consume + r.slots);
    held.unlock();
    make(k, slot);
    held.lock();
    r.made[(size_t)slot] = k;
    if (r.consumer_waits) r.ready.notify_one();
}

}  // namespace ring_detail

// A maker's part (every worker but the consumer's): claims and makes pieces, make(k, slot)
// without the lock, while any is left and the consumer has not stopped; waits for a free slot
// when all are taken, and in an open job for the next piece.
template <typename Make>
void ring_make(ordered_ring &r, Make make) {
    std::unique_lock<std::mutex> held(r.lock);
    for (;;) {
        while (!r.stopped && (r.next_claim < r.count || !r.closed) && !ring_detail::claimable(r)) {
            r.makers_waiting++;
            r.freed.wait(held);
            r.makers_waiting--;
        }
        if (!ring_detail::claimable(r)) break;
        ring_detail::make_one(r, held, make);
    }
}

// The consumer's part, on the caller's thread: consume(k, slot, in_slot) for k = 0 ..
// count - 1 in order (in an open job, until it is closed and all are consumed), without the
// lock, until it returns false; in_slot is false for a piece the consumer took itself under
// RING_TAKE_NEXT, which is in no slot. Helps as `help` says, with make(k, slot) as the
// makers make. Returns false when consume stopped the job.
template <typename Make, typename Consume>
bool ring_consume(ordered_ring &r, ring_help help, Make make, Consume consume) {
    std::unique_lock<std::mutex> held(r.lock);
    bool going = true;
    for (int64_t k = 0; going; k++) {
        const int slot = (int)(k % r.slots);
        bool in_slot = true;
        while (r.made[(size_t)slot] != k) {
            if (k >= r.count && r.closed) break;
            if (help == RING_TAKE_NEXT && k < r.count && r.next_claim <= k) {
                r.next_claim = k + 1;
                in_slot = false;
                break;
            }
            if (help == RING_MAKE_ANY && ring_detail::claimable(r)) {
                while (ring_detail::claimable(r)) ring_detail::make_one(r, held, make);
                continue;
            }
            r.consumer_waits = true;
            r.ready.wait(held);
            r.consumer_waits = false;
        }
        if (in_slot && r.made[(size_t)slot] != k) break;  // no piece k comes
        held.unlock();
        going = consume(k, slot, in_slot);
        held.lock();
        assert(!in_slot || r.made[(size_t)slot] == k);
        r.made[(size_t)slot] = -1;
        r.next_consume = k + 1;
        r.stopped = !going;
        if (r.makers_waiting && (r.stopped || (r.closed && r.next_consume >= r.count) ||
                                 r.next_consume + r.slots - r.next_claim >= r.slots / 2))
            r.freed.notify_all();
    }
    // Whoever still waits stops waiting.
    r.stopped = true;
    r.freed.notify_all();
    return going;
}

}  // namespace modeldb
