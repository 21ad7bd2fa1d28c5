// The ordered ring under the threads: every piece made once, in its slot, consumed in order,
// never more pieces made ahead than there are slots, and a consumer that stops the job; also
// for a job whose pieces a producer finds while the others make and consume them.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "support/ring.h"
#include "support/threads.h"

using namespace modeldb;

namespace {

struct ring_case {
    int64_t pieces;
    int slots;
    int threads;
    ring_help help;
    int64_t stop_at;    // consume returns false at this piece (-1: never)
    bool open = false;  // the last worker raises the count in steps, then closes the job
};

struct ring_job {
    ordered_ring ring;
    ring_case c;
    std::vector<int64_t> slot_piece;               // per slot: the piece last made in it
    std::vector<std::atomic<int>> made;            // per piece: times made
    std::atomic<int64_t> ahead{0}, most_ahead{0};  // pieces made and not yet consumed
    std::vector<int64_t> consumed;                 // in the order consumed
    std::vector<bool> in_slot;                     // per consumed piece
    std::atomic<int64_t> found{0};                 // pieces the producer has announced
    bool finished = false;

    explicit ring_job(const ring_case &k) : c(k), slot_piece((size_t)k.slots, -1), made((size_t)k.pieces) {}
};

void ring_worker(int worker, void *context) {
    ring_job &job = *(ring_job *)context;
    auto make = [&](int64_t k, int slot) {
        EXPECT_LT(k, job.found.load());
        job.made[(size_t)k]++;
        job.slot_piece[(size_t)slot] = k;
        int64_t now = ++job.ahead;
        for (int64_t most = job.most_ahead; now > most && !job.most_ahead.compare_exchange_weak(most, now);) {
        }
    };
    if (worker == 0) {
        job.finished = ring_consume(job.ring, job.c.help, make, [&](int64_t k, int slot, bool in_slot) {
            job.consumed.push_back(k);
            job.in_slot.push_back(in_slot);
            if (in_slot) {
                EXPECT_EQ(job.slot_piece[(size_t)slot], k);
                job.ahead--;
            }
            EXPECT_EQ(slot, (int)(k % job.c.slots));
            EXPECT_LT(k, job.found.load());
            return k != job.c.stop_at;
        });
    } else {
        if (job.c.open && worker == job.c.threads - 1) {
            // Steps of 1 to 7 pieces, with pauses, so that the others catch up and wait.
            for (int64_t k = 0, step = 1; k < job.c.pieces; step = step % 7 + 1) {
                k = k + step < job.c.pieces ? k + step : job.c.pieces;
                job.found = k;
                ring_grow(job.ring, k);
                if (step == 7) std::this_thread::yield();
            }
            ring_close(job.ring);
        }
        ring_make(job.ring, make);
    }
}

}  // namespace

TEST(OrderedRing, PiecesAreMadeOnceAndConsumedInOrder) {
    const ring_case cases[] = {
        {0, 3, 4, RING_MAKE_ANY, -1},    {1, 1, 1, RING_MAKE_ANY, -1},     {500, 1, 4, RING_MAKE_ANY, -1},
        {2000, 6, 4, RING_MAKE_ANY, -1}, {2000, 8, 4, RING_TAKE_NEXT, -1}, {300, 2, 8, RING_TAKE_NEXT, -1},
        {50, 4, 1, RING_TAKE_NEXT, -1},  {1000, 6, 4, RING_MAKE_ANY, 10},  {1000, 8, 4, RING_TAKE_NEXT, 0},
    };
    const ring_case open_cases[] = {
        {0, 3, 2, RING_MAKE_ANY, -1, true},       {1, 1, 2, RING_TAKE_NEXT, -1, true},
        {3000, 4, 4, RING_MAKE_ANY, -1, true},    {3000, 16, 8, RING_TAKE_NEXT, -1, true},
        {2000, 3000, 4, RING_MAKE_ANY, -1, true}, {1000, 6, 4, RING_MAKE_ANY, 500, true},
        {1000, 8, 3, RING_TAKE_NEXT, 20, true},
    };
    std::vector<ring_case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(open_cases), std::end(open_cases));
    for (const ring_case &c : all) {
        SCOPED_TRACE(testing::Message() << c.pieces << " pieces, " << c.slots << " slots, " << c.threads
                                        << " threads, help " << (int)c.help << ", stop at " << c.stop_at
                                        << (c.open ? ", open" : ""));
        ring_job job(c);
        if (!c.open) job.found = c.pieces;
        ring_init(job.ring, c.open ? 0 : c.pieces, c.slots, c.open);
        threads_run(c.threads, ring_worker, &job);
        const int64_t expected = c.stop_at >= 0 ? c.stop_at + 1 : c.pieces;
        ASSERT_EQ((int64_t)job.consumed.size(), expected);
        for (int64_t k = 0; k < expected; k++) {
            EXPECT_EQ(job.consumed[(size_t)k], k);
            // A piece is in its slot, made once, unless the consumer took it itself.
            EXPECT_EQ(job.made[(size_t)k], job.in_slot[(size_t)k] ? 1 : 0) << k;
            EXPECT_TRUE(c.help == RING_TAKE_NEXT || job.in_slot[(size_t)k]) << k;
        }
        for (int64_t k = expected; k < c.pieces; k++) EXPECT_LE(job.made[(size_t)k], 1) << k;
        EXPECT_LE(job.most_ahead, c.slots);
        EXPECT_EQ(job.finished, c.stop_at < 0);
    }
}
