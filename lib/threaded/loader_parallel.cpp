#include "threaded/loader_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bfile/bfile.h"
#include "model/framing.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/opcodes.h"
#include "model/record_loop.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/pool.h"
#include "support/progress.h"
#include "support/ring.h"
#include "support/threads.h"
#include "threaded/writer_parallel.h"

namespace modeldb {

namespace {

// A chunk ends at the first record boundary after this many bytes; a record at least this
// long (the vertex palette with its vertices) is a chunk of its own.
constexpr uint64_t CHUNK_BYTES = 512u << 10;
constexpr uint64_t SCAN_WINDOW = 1u << 20;
// A chunk is cut within CHUNK_BYTES of its start, where records of 4 bytes fit this many.
constexpr int64_t MAX_CHUNK_RECORDS = CHUNK_BYTES / 4 + 2;
// The deepest nesting the threads take. Every chunk holds the levels open at its start, and
// the lists of those it adds to go through the join: a file nesting far deeper than real
// databases do (thousands of Push Level records in a row) would make the threads hold
// several times what the sequential loader holds, and it gains them nothing, so such a
// file is left to the sequential loader.
constexpr int THREADED_LEVELS = 1024;

inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// The placement rule (model/framing.h) over record indices: for every level, the record
// that owns its list (-1: none, at level 0) and the last record appended to it (-1: none).
// A record that already has children is the owner of the level below its own, and of no
// other; the two rules of the sequential loader that break this (a record that takes more
// children after another took its level, and a pop record that hands a level to a record
// without children) are reported as unusual.
//
// A chunk of n records can pop at most n levels below the one it starts at, so it holds the
// levels from `base` up only: a file nesting millions of levels would otherwise copy its
// whole stack into every chunk.
struct levels_state {
    int level = 0;
    int base = 0;                              // the lowest level held
    std::vector<int64_t> owner{-1}, last{-1};  // of levels base, base + 1, ...

    int64_t &owner_of(int k) { return owner[(size_t)(k - base)]; }
    int64_t &last_of(int k) { return last[(size_t)(k - base)]; }
    int top() const { return base + (int)owner.size(); }  // one past the highest level held
    void ensure(int k) {
        while (top() <= k) {
            owner.push_back(-1);
            last.push_back(-1);
        }
    }
    // The levels that `records` records placed from here can reach.
    levels_state reach(int64_t records) const {
        levels_state r;
        r.level = level;
        r.base = level - records > base ? (int)(level - records) : base;
        r.owner.assign(owner.begin() + (r.base - base), owner.end());
        r.last.assign(last.begin() + (r.base - base), last.end());
        return r;
    }
};

struct placement {
    int target;         // the level whose list the record joins
    int opened = -1;    // a level given to a new owner before, or -1
    int64_t new_owner;  // that owner
    bool usual = true;
};

// The caller makes sure that a record with NODEINFO_POP finds the level below its own held.
[[gnu::always_inline]] inline placement levels_place(levels_state &s, int64_t index, uint16_t flags) {
    placement r{};
    int64_t p = s.last_of(s.level);
    const framing_step step = framing_place(flags, s.level, p >= 0);
    if (step.opens) {
        s.ensure(s.level + 1);
        if (s.owner_of(s.level + 1) != p) {
            s.owner_of(s.level + 1) = p;
            s.last_of(s.level + 1) = -1;
            r.opened = s.level + 1;
            r.new_owner = p;
        }
    }
    r.target = step.target;
    s.last_of(r.target) = index;
    s.level = step.after;
    if (step.flags & NODEINFO_POP) {
        int64_t q = s.last_of(s.level);
        if (q >= 0 && s.owner_of(s.level + 1) != q) r.usual = false;
    }
    return r;
}

// Children of a record of an earlier chunk, in file order: `count` nodes of the chunk's
// `piece_nodes` from `first`.
struct piece {
    int64_t owner;
    size_t first;
    size_t count;
};

// A record of the chunk that later chunks may name: the owner of a level's list, or the last
// record of a level, as the chunk leaves them.
struct exported_record {
    int64_t index;
    node *n;
    bool operator<(const exported_record &o) const { return index < o.index; }
};

struct chunk {
    chunk(uint64_t at, int64_t index, const levels_state &levels)
        : start(at), first(index), low(levels.level), at_start(levels.reach(MAX_CHUNK_RECORDS)) {}
    uint64_t start, end = 0;  // file offsets
    int64_t first;            // index of its first record
    int64_t count = 0;
    int low;  // the lowest level its records leave open
    levels_state at_start;
    // Filled by the thread that loads it.
    diag_capture messages{};
    std::vector<piece> pieces;
    std::vector<node *> piece_nodes;
    std::vector<exported_record> exported;  // sorted by index
    node *first_node = nullptr;
};

// What the scan and the threads need of an opcode, looked up once per load (every load
// method is the library's: see qualifies).
struct opcode_rule {
    const nodeinfo *d;            // the descriptor, or null
    nodeinfo_decode decode;       // LAYOUT, BLOCK
    const nodeinfo_block *block;  // BLOCK
    uint16_t flags;
    uint16_t min_length;
    uint8_t kind;  // RAW, LAYOUT, BLOCK, or UNUSUAL (a load method that cannot decode from memory)
};
enum : uint8_t { RULE_RAW = FRAMING_RAW, RULE_LAYOUT = FRAMING_DECODED, RULE_BLOCK = FRAMING_BLOCK, RULE_UNUSUAL };

std::vector<opcode_rule> opcode_rules() {
    int slots = nodeinfo_slot_count();
    std::vector<opcode_rule> rules((size_t)slots + 1, opcode_rule{nullptr, nullptr, nullptr, 0, 0, RULE_RAW});
    for (int op = 0; op < slots; op++) {
        opcode_rule &r = rules[op];
        r.d = nodeinfo_find((uint16_t)op);
        if (!r.d) continue;
        r.flags = r.d->flags;
        if (!r.d->load) continue;
        const nodeinfo *own = nodeinfo_library((uint16_t)op);
        r.decode = own ? own->decode : nullptr;
        r.block = own ? own->block : nullptr;
        if (r.decode && r.block) {
            r.kind = RULE_BLOCK;
        } else if (r.decode) {
            r.kind = RULE_LAYOUT;
            r.min_length = own->min_length;
        } else {
            r.kind = RULE_UNUSUAL;
        }
    }
    return rules;
}

// The scan's common case, one word per opcode: the least length (low half; 0 for a record
// that takes the full checks: a record with a block, a load method that cannot decode, the
// suspect and unusual opcodes) and the placement flags (high half).
constexpr uint16_t PLACEMENT_FLAGS = NODEINFO_PUSH | NODEINFO_POP | NODEINFO_ANCILLARY;

std::vector<uint32_t> scan_table(const std::vector<opcode_rule> &rules) {
    std::vector<uint32_t> table(0x10000);
    for (uint32_t op = 0; op < table.size(); op++) {
        const opcode_rule &r = rules[op < rules.size() ? op : rules.size() - 1];
        uint32_t least = r.kind == RULE_RAW ? 4 : r.kind == RULE_LAYOUT ? (r.min_length > 4 ? r.min_length : 4) : 0;
        if (framing_is_suspect((uint16_t)op) || op == OPCODE_CONTINUATION || op == OPCODE_POP_LEVEL_SWAPPED) least = 0;
        table[op] = least | (uint32_t)(r.flags & PLACEMENT_FLAGS) << 16;
    }
    return table;
}

// How a chain ended: at its limit or the file's end, at a record marked MARK_STOP, at a
// record the parallel load does not take, or where it met another segment's chain.
enum : uint8_t { FRAME_LIMIT, FRAME_STOP, FRAME_UNUSUAL, FRAME_JOINED };

constexpr int64_t CHECKPOINT_EVERY = 1024;   // records between the positions kept
constexpr uint64_t SYNC_SPAN = 256u << 10;   // offsets tried for a segment's first record
constexpr int SYNC_RECORDS = 24;             // plausible records in a row that start a chain
constexpr size_t SEGMENTS_PER_THREAD = 4;    // small first segments, for the placement to start early
constexpr uint64_t WALK_WINDOW = 64u << 10;  // reads of a short walk along a chain

struct segment {
    uint64_t begin = 0, limit = 0;  // the part of the file it frames
    std::atomic<int> state{0};      // 0 free, 1 taken by a thread, 2 framed
    bool synced = false;            // a chain was found (the first segment's starts at 0)
    uint64_t sync = 0;              // where the chain starts
    uint64_t end = 0;               // its first position at or past limit, or where it ended
    uint8_t why = FRAME_LIMIT;
    int64_t joined = 0;                              // FRAME_JOINED: the record of the other chain it met
    std::vector<uint8_t> marks;                      // one per record of the chain
    std::vector<uint64_t> checkpoints;               // position of every CHECKPOINT_EVERY-th
    std::vector<std::pair<int64_t, uint64_t>> cuts;  // records that begin a chunk, and where
};

// The ordered step of the load, chunk after chunk in file order (the ring's consumer alone
// writes it; the caller reads it once the threads are done): every piece's owner named by
// its place among the records the chunks exported, and every owner's total of children, so
// that the join only makes each owner's array once and fills it.
struct join_count {
    std::vector<size_t> exported_from{0};  // per chunk consumed: its first exported record's place
    std::vector<int64_t> totals;           // per exported record: its children, or -1 when none joined
};

// Who writes and who reads what: rules, fast, m, f, size, pools and the segments' bounds are
// set before the threads start and only read by them.
// - A segment is framed by the thread that took it (its `state` from 0 to 1), and read by
//   the scan once its `state` is 2 (set with `lock` held, announced on `framed`).
// - The scan (worker 0, the caller's thread) alone writes `chunks` (appending; reserved for
//   every chunk the file can have, so that the chunks never move while others read them),
//   the levels, `scan_ok`, `end_level` and the garbage fields; it hands chunk k to the ring
//   (ring_grow) once it is cut, and closes the ring when the scan ends.
// - Chunk k is then decoded by whichever worker claims it from the ring, which alone fills
//   what the chunk says is filled by its loader, and consumed in order by worker 0 once the
//   scan is done (helping to decode while the next is not), which alone writes `join`.
// - The caller's thread reads the scan's fields and `join` after threads_run.
struct load_job {
    std::vector<opcode_rule> rules;
    std::vector<uint32_t> fast;  // scan_table
    model *m;
    bfile *f;  // read by the threads with bfile_read_at only
    uint64_t size;
    std::vector<chunk> chunks;
    std::vector<segment> segments;        // the file cut for the framing
    std::atomic<size_t> next_segment{1};  // the next segment to frame, taken by any worker but the scan's
    std::mutex lock;                      // held to set and to wait for a segment's `state` 2
    std::condition_variable framed;       // a segment was framed
    bool scan_ok = false;                 // the scan found the file usual
    int end_level = 0;
    bool garbage = false;  // the scan stopped at trailing garbage at level 0
    uint16_t garbage_opcode = 0;
    uint64_t garbage_at = 0;
    // Loading.
    std::vector<uint16_t> pools;  // one per worker, each used by its worker alone
    ordered_ring ring;            // the chunks: cut by the scan, decoded by any, consumed in order
    // Set by any thread; the scan stops cutting, the consumer stops the ring.
    std::atomic<bool> failed{false};
    // Bytes of the chunks decoded so far, added to by every worker; the caller's thread
    // shows it on the progress line (the scan runs far ahead of the decoding).
    std::atomic<uint64_t> decoded{0};
    join_count join;
    bool consumed_all = false;  // the consumer went through every chunk (written by it)
};

// The bytes a record takes, as the sequential loader consumes them; 0 when the record is
// anything but usual (its load would fail or post a message).
inline uint64_t record_extent(const uint8_t *h, uint64_t available, const opcode_rule &r) {
    return r.kind == RULE_UNUSUAL ? 0 : framing_extent(h, available, r.kind, r.min_length, r.block);
}

// ---- the scan ------------------------------------------------------------------------------
//
// The framing of the file (where each record starts, what it takes) is a chain of lengths,
// but from any record boundary on it is fixed by the bytes alone. So the file is cut into
// segments, a few per thread, and the threads frame them: each follows a chain of its own
// from the first offset inside its segment where a run of plausible records begins. The
// caller's thread then follows the true chain through the segments in order: where it
// enters a segment at a record of that segment's chain, the rest of the segment is taken as
// framed; else the true chain is framed from there until it meets a kept position of the
// segment's chain, or to the segment's end. The levels, which depend on everything before,
// are placed on the caller's thread from one byte per record.

// What the placement needs of a record, one byte: its placement flags and two checks.
enum : uint8_t {
    MARK_PUSH = 1,
    MARK_POP = 2,
    MARK_ANCILLARY = 4,
    MARK_POP_LEVEL = 8,  // a Pop Level record: trailing garbage when it comes at level 0
    MARK_STOP = 16,      // a suspect opcode, or a Pop Level the threads cannot take: bogus at any level
};
constexpr uint8_t MARK_PLACEMENT = MARK_PUSH | MARK_POP | MARK_ANCILLARY;

inline uint8_t marks_of(uint16_t flags) {
    return (uint8_t)((flags & NODEINFO_PUSH ? MARK_PUSH : 0) | (flags & NODEINFO_POP ? MARK_POP : 0) |
                     (flags & NODEINFO_ANCILLARY ? MARK_ANCILLARY : 0));
}
inline uint16_t flags_of(uint8_t marks) {
    return (uint16_t)((marks & MARK_PUSH ? NODEINFO_PUSH : 0) | (marks & MARK_POP ? NODEINFO_POP : 0) |
                      (marks & MARK_ANCILLARY ? NODEINFO_ANCILLARY : 0));
}

// The bytes the record at h takes and its marks; 0 when the parallel load does not take the
// record wherever it stands (a continuation, a swapped Pop Level, a length that does not fit
// its type or the file). A record marked MARK_STOP takes nothing: the chain ends with it.
inline uint64_t frame_record(const load_job &job, const uint8_t *h, uint64_t available, uint8_t *marks) {
    if (available < 4) return 0;
    uint16_t opcode = be16(h);
    uint32_t common = job.fast[opcode];
    uint16_t length = be16(h + 2);
    uint32_t least = common & 0xFFFF;
    if (least && length >= least && length <= available) {
        *marks = marks_of((uint16_t)(common >> 16)) | (opcode == OPCODE_POP_LEVEL ? MARK_POP_LEVEL : 0);
        return length;
    }
    if (opcode == OPCODE_CONTINUATION || opcode == OPCODE_POP_LEVEL_SWAPPED) return 0;
    if (framing_is_suspect(opcode)) {
        *marks = MARK_STOP;
        return 0;
    }
    const opcode_rule &rule = job.rules[opcode < job.rules.size() ? opcode : job.rules.size() - 1];
    uint64_t taken = record_extent(h, available, rule);
    // A Pop Level record that is not usual is still trailing garbage at level 0.
    if (!taken && opcode == OPCODE_POP_LEVEL) *marks = MARK_STOP;
    if (taken) *marks = marks_of(rule.flags) | (opcode == OPCODE_POP_LEVEL ? MARK_POP_LEVEL : 0);
    return taken;
}

// Windows of the file for a chain that moves forward through it.
struct file_window {
    const load_job &job;
    std::vector<uint8_t> bytes;
    uint64_t start = 0, length = 0;

    explicit file_window(const load_job &j, uint64_t size = SCAN_WINDOW) : job(j), bytes(size) {}
    // Whether the header at pos, up to 8 bytes of it, is in the window.
    bool holds(uint64_t pos) const {
        uint64_t available = job.size - pos;
        return pos >= start && pos + (available < 8 ? available : 8) <= start + length;
    }
    // The header at pos, with up to 8 bytes of it in the window; null when the file cannot
    // be read.
    const uint8_t *at(uint64_t pos) {
        uint64_t available = job.size - pos;
        if (!holds(pos)) {
            start = pos;
            length = available < bytes.size() ? available : bytes.size();
            if (!bfile_read_at(job.f, bytes.data(), length, pos)) {
                length = 0;
                return nullptr;
            }
        }
        return bytes.data() + (pos - start);
    }
};

// Whether a chain of plausible records starts at pos: records that frame, nothing that ends
// a chain. A chain that leaves the window read is taken as it stands (whether it is the true
// one is checked anyway), so that trying every offset reads nothing more.
bool plausible_chain(const load_job &job, file_window &w, uint64_t pos) {
    for (int k = 0; k < SYNC_RECORDS && pos < job.size; k++) {
        if (!w.holds(pos)) return true;
        uint8_t marks = 0;
        uint64_t taken = frame_record(job, w.at(pos), job.size - pos, &marks);
        if (!taken) return false;
        pos += taken;
    }
    return true;
}

// Frames the segment from `from` (a true record, or where its own chain is to be found).
// With `join`, the framing ends where it meets a kept position of that segment's chain.
void frame_segment(const load_job &job, segment &g, uint64_t from, bool known, const segment *join = nullptr) {
    file_window w(job);
    g.marks.clear();
    g.checkpoints.clear();
    g.cuts.clear();
    g.synced = known;
    g.sync = from;
    g.why = FRAME_LIMIT;
    if (!known) {
        uint64_t last = g.begin + SYNC_SPAN < g.limit ? g.begin + SYNC_SPAN : g.limit;
        if (g.begin >= job.size || !w.at(g.begin)) last = g.begin;
        for (uint64_t at = g.begin; at < last && !g.synced; at++)
            if (plausible_chain(job, w, at)) g.synced = true, g.sync = at;
        if (!g.synced) {
            g.end = g.begin;
            return;
        }
    }
    g.marks.reserve((g.limit - g.sync) / 24 + 16);
    uint64_t pos = g.sync, chunk_start = g.sync;
    int64_t index = 0, chunk_first = 0;
    size_t check = 0;  // the next kept position of `join` to meet
    const size_t checks = join && join->synced ? join->checkpoints.size() : 0;
    while (pos < g.limit && pos < job.size) {
        if (check < checks) {
            while (check < checks && join->checkpoints[check] < pos) check++;
            if (check < checks && join->checkpoints[check] == pos) {
                g.why = FRAME_JOINED;
                g.joined = (int64_t)check * CHECKPOINT_EVERY;
                break;
            }
        }
        const uint8_t *h = w.at(pos);
        uint8_t marks = 0;
        uint64_t taken = h ? frame_record(job, h, job.size - pos, &marks) : 0;
        if (!taken) {
            if (marks & MARK_STOP) {
                g.marks.push_back(marks);
                g.why = FRAME_STOP;
            } else {
                g.why = FRAME_UNUSUAL;
            }
            break;
        }
        if ((index & (CHECKPOINT_EVERY - 1)) == 0) g.checkpoints.push_back(pos);
        if (index > chunk_first && (pos - chunk_start >= CHUNK_BYTES || taken >= CHUNK_BYTES)) {
            g.cuts.emplace_back(index, pos);
            chunk_start = pos;
            chunk_first = index;
        }
        g.marks.push_back(marks);
        pos += taken;
        index++;
    }
    g.end = pos;
}

// Walks the segment's chain from its kept position k while `more(at, index)` holds; false
// when a record on the way does not frame (or the file cannot be read).
template <typename F>
bool walk_chain(const load_job &job, const segment &g, size_t k, F more, uint64_t *at, int64_t *index) {
    file_window w(job, WALK_WINDOW);
    *at = g.checkpoints[k];
    *index = (int64_t)k * CHECKPOINT_EVERY;
    while (more(*at, *index)) {
        const uint8_t *h = w.at(*at);
        uint8_t marks = 0;
        uint64_t taken = h ? frame_record(job, h, job.size - *at, &marks) : 0;
        if (!taken) return false;
        *at += taken;
        ++*index;
    }
    return true;
}

// The index of the segment's record at `pos`, or -1 when its chain has no record there.
int64_t record_at(const load_job &job, const segment &g, uint64_t pos) {
    if (!g.synced || pos < g.sync || pos >= g.end || g.checkpoints.empty()) return -1;
    size_t k = (size_t)(std::upper_bound(g.checkpoints.begin(), g.checkpoints.end(), pos) - g.checkpoints.begin());
    uint64_t at;
    int64_t index;
    bool walked = walk_chain(
        job, g, k - 1, [pos](uint64_t a, int64_t) { return a < pos; }, &at, &index);
    return walked && at == pos ? index : -1;
}

// The position of the segment's record `index`, or false when the file cannot be read.
bool position_of(const load_job &job, const segment &g, int64_t index, uint64_t *pos) {
    int64_t reached;
    auto before = [index](uint64_t, int64_t i) { return i < index; };
    return walk_chain(job, g, (size_t)(index / CHECKPOINT_EVERY), before, pos, &reached);
}

// Takes segment k to frame it unless another thread has; true when the caller framed it.
bool take_segment(load_job &job, size_t k) {
    int free = 0;
    if (k >= job.segments.size() || !job.segments[k].state.compare_exchange_strong(free, 1)) return false;
    frame_segment(job, job.segments[k], job.segments[k].begin, k == 0);
    {
        std::lock_guard<std::mutex> held(job.lock);
        job.segments[k].state = 2;
    }
    job.framed.notify_all();
    return true;
}

// The placement of the records the true chain runs through, on the caller's thread; cuts
// and publishes the chunks. False when the file holds anything the parallel load does not
// reproduce.
bool scan(load_job &job) {
    levels_state s;
    int64_t index = 0, roots = 0;
    uint64_t pos = 0;  // the true chain's next record
    chunk current(0, 0, s);
    auto cut = [&](uint64_t at) {
        if (index == current.first) {
            current = chunk(at, index, s);
            return true;
        }
        if (job.failed || job.chunks.size() + 1 >= job.chunks.capacity()) return false;
        current.end = at;
        current.count = index - current.first;
        current.at_start = current.at_start.reach(current.at_start.level - current.low);
        job.chunks.push_back(std::move(current));
        ring_grow(job.ring, (int64_t)job.chunks.size());
        current = chunk(at, index, s);
        return true;
    };
    // Places the records of a chain from its record `first`, which stands at `at`: 0 when the
    // file is not usual, 1 at the chain's end, 2 when trailing garbage ends the load.
    auto place_chain = [&](const segment &g, int64_t first, uint64_t at) {
        if (!cut(at)) return 0;
        size_t next_cut = 0;
        while (next_cut < g.cuts.size() && g.cuts[next_cut].first <= first) next_cut++;
        const int64_t count = (int64_t)g.marks.size();
        for (int64_t j = first; j < count; j++) {
            if (next_cut < g.cuts.size() && g.cuts[next_cut].first == j) {
                if (!cut(g.cuts[next_cut].second)) return 0;
                next_cut++;
            }
            uint8_t marks = g.marks[(size_t)j];
            if (marks & (MARK_STOP | MARK_POP_LEVEL)) {
                bool stop = marks & MARK_STOP;
                if (framing_is_bogus(stop, (marks & MARK_POP_LEVEL) != 0, s.level)) {
                    // The sequential loader reads on below level 0, which the threads do not.
                    if (s.level != 0 || index == 0) return 0;
                    // Trailing garbage: the load ends here, with one message.
                    job.garbage = true;
                    job.garbage_at = g.end;
                    if (!stop && !position_of(job, g, j, &job.garbage_at)) return 0;
                    file_window w(job, 8);
                    const uint8_t *h = w.at(job.garbage_at);
                    if (!h) return 0;
                    job.garbage_opcode = be16(h);
                    pos = job.garbage_at;
                    return 2;
                }
            }
            if (marks & MARK_PLACEMENT) {
                placement r = levels_place(s, index, flags_of(marks));
                if (!r.usual) return 0;
                if (r.target == 0) roots++;
                if (s.level < current.low) current.low = s.level;
                if (s.level > THREADED_LEVELS) return 0;
            } else {
                // A plain member of the current level, most records.
                s.last_of(s.level) = index;
                if (s.level == 0) roots++;
            }
            index++;
        }
        return 1;
    };
    for (size_t k = 0; k < job.segments.size() && pos < job.size; k++) {
        segment &g = job.segments[k];
        if (pos >= g.limit) continue;  // a record of an earlier segment spans this one
        take_segment(job, k);
        {
            std::unique_lock<std::mutex> held(job.lock);
            job.framed.wait(held, [&] { return g.state == 2; });
        }
        int64_t first = k == 0 ? 0 : record_at(job, g, pos);
        if (first < 0) {
            // The segment's chain missed the true one here: the true one is framed until it
            // meets that chain, if it does.
            segment own;
            own.begin = pos;
            own.limit = g.limit;
            frame_segment(job, own, pos, true, &g);
            int placed = place_chain(own, 0, pos);
            if (placed != 1) {
                if (placed == 2) break;
                return false;
            }
            if (own.why != FRAME_JOINED) {
                if (own.why != FRAME_LIMIT) return false;
                pos = own.end;
                continue;
            }
            first = own.joined;
            pos = own.end;
        }
        int placed = place_chain(g, first, pos);
        if (placed != 1) {
            if (placed == 2) break;
            return false;
        }
        if (g.why != FRAME_LIMIT) return false;
        pos = g.end;
    }
    if (pos != job.size && !job.garbage) return false;
    if (index > current.first) {
        current.end = pos;
        current.count = index - current.first;
        current.at_start = current.at_start.reach(current.at_start.level - current.low);
        job.chunks.push_back(std::move(current));
    }
    if (roots != 1) return false;
    job.end_level = s.level;
    return true;
}

// Reads a large record's bytes straight into its place (the vertex palette's block).
struct file_at {
    const bfile *f;
    uint64_t start;
};

bool read_record_bytes(uint8_t *to, uint64_t offset, uint64_t count, void *context) {
    const file_at &at = *(const file_at *)context;
    return bfile_read_at(at.f, to, count, at.start + offset);
}

// One thread's view of the levels inside a chunk: the lists of children it collects, and
// for each level the list records join now and the node of its last record if that lies
// in the chunk (null: an earlier one's); levels indexed from the chunk's lowest, s.base.
// The members of all lists go into one vector, sorted into their arrays at the chunk's end:
// a chunk of a deeply nested file has a list per level, most of one or two records.
struct chunk_levels {
    struct list {
        int64_t owner;     // the owner's index, -1: none (the outermost level)
        node *owner_node;  // null: the owner lies in an earlier chunk
        size_t count = 0;
    };
    levels_state s;
    std::vector<list> lists;
    std::vector<uint32_t> level_list;                  // per level: its list in `lists`
    std::vector<node *> last_node;                     // per level
    std::vector<std::pair<uint32_t, node *>> members;  // list, node, in file order

    int64_t index;  // the next record's

    chunk_levels(const levels_state &start, int64_t first) : s(start), index(first) {
        size_t n = s.owner.size();
        level_list.resize(n);
        last_node.assign(n, nullptr);
        for (size_t k = 0; k < n; k++) open(k, s.owner[k], nullptr);
    }
    void open(size_t k, int64_t owner, node *owner_node) {
        level_list[k] = (uint32_t)lists.size();
        lists.push_back(list{owner, owner_node});
    }
    void ensure(size_t k) {
        while (level_list.size() <= k) {
            last_node.push_back(nullptr);
            level_list.push_back(0);
            open(level_list.size() - 1, -1, nullptr);
        }
    }

    // The levels of the record loop (model/record_loop.h): the placement by record index,
    // and the node into the list its level takes now. False for a placement the scan would
    // have found unusual.
    int depth() const { return s.level; }
    bool place(node *n, uint16_t flags) {
        const int base = s.base;
        // Cannot happen: the chunk holds every level its records reach.
        if ((flags & NODEINFO_POP) && s.level > 0 && s.level - 1 < base) return false;
        node *p = last_node[(size_t)(s.level - base)];
        placement r = levels_place(s, index++, flags);
        if (!r.usual) return false;
        ensure(s.owner.size() - 1);
        if (r.opened >= 0) {
            size_t opened = (size_t)(r.opened - base);
            open(opened, r.new_owner, p);
            last_node[opened] = nullptr;
        }
        size_t target = (size_t)(r.target - base);
        list &joined = lists[level_list[target]];
        members.emplace_back(level_list[target], n);
        joined.count++;
        n->parent = joined.owner_node;
        last_node[target] = n;
        return true;
    }
};

// The chunk's side of the record loop: its bytes in memory, each record decoded by its
// type's descriptor or copied raw. The scan applied the framing checks to every record and
// ended every chunk before a record that the stream's reader would report or act on (a
// continuation, a bogus or a swapped opcode).
struct chunk_reader {
    static constexpr bool screened = true;
    const load_job &job;
    const opcode_rule *rules;  // job.rules, the last for every opcode past them
    size_t last_rule;
    chunk &c;
    model *wm;
    const uint8_t *bytes;  // the chunk's, from c.start
    bool large;            // the chunk is one record with a block, of which `bytes` holds the header
    uint64_t pos;
    int64_t index;
    const uint8_t *h = nullptr;  // the record at pos

    bool more() const { return pos < c.end; }
    node *take() {
        c.messages.tag = index;
        return model_node_new(wm);
    }
    bool peek(node *n) {
        h = bytes + (pos - c.start);
        n->opcode = be16(h);
        return true;
    }
    bool read(node *n, uint16_t *flags) {
        const opcode_rule &rule = rules[n->opcode < last_rule ? n->opcode : last_rule];
        uint64_t taken;
        if (rule.kind == RULE_BLOCK && large) {
            file_at at{job.f, pos};
            taken = rule.block->decode_read(n, wm, h, job.size - pos, read_record_bytes, &at);
        } else if (rule.decode) {
            taken = rule.decode(n, wm, h, job.size - pos);
        } else {
            taken = n->length = be16(h + 2);
            if (n->length > 4) {
                n->body = model_body_new(wm, n, n->length - 4u);
                if (!n->body) return false;
                std::memcpy(n->body, h + 4, n->length - 4u);
            }
        }
        if (!taken) return false;
        *flags = rule.flags;
        pos += taken;
        index++;
        return true;
    }
};

// The chunk's lists are complete: an owner in the chunk whose list was closed gets an array
// of exactly its children in the worker's pool; the children of an owner of an earlier
// chunk, or of a list still open, become a piece for the join. False when the pool has no
// memory for an array.
bool finish_lists(chunk &c, chunk_levels &v, uint16_t pool) {
    std::vector<node **> arrays(v.lists.size(), nullptr);
    std::vector<size_t> filled(v.lists.size(), 0);
    // A list that a level still takes at the chunk's end may take more records from later
    // chunks: it goes to the join as well, which makes its owner's array once.
    std::vector<bool> open(v.lists.size(), false);
    for (uint32_t l : v.level_list) open[l] = true;
    size_t in_pieces = 0;
    for (size_t l = 0; l < v.lists.size(); l++) {
        const chunk_levels::list &L = v.lists[l];
        if (!L.count || L.owner < 0) continue;
        if (L.owner_node && !open[l]) {
            arrays[l] = array_create_pooled<node *>(pool, (int)L.count);
            if (!arrays[l]) return false;
        } else {
            c.pieces.push_back(piece{L.owner, in_pieces, L.count});
            filled[l] = in_pieces;
            in_pieces += L.count;
        }
    }
    c.piece_nodes.resize(in_pieces);
    for (auto [l, n] : v.members) {
        if (arrays[l]) {
            arrays[l][filled[l]++] = n;
        } else if (v.lists[l].owner >= 0) {
            c.piece_nodes[filled[l]++] = n;
        }
    }
    for (size_t l = 0; l < v.lists.size(); l++)
        if (arrays[l]) v.lists[l].owner_node->children = array_set_count(arrays[l], (int)v.lists[l].count);
    std::vector<std::pair<uint32_t, node *>>().swap(v.members);
    return true;
}

bool load_chunk(load_job &job, chunk &c, model *wm, std::vector<uint8_t> &buffer) {
    // The chunk's bytes, and a few behind (what a palette header cut by its size reads on).
    // A chunk larger than any record of 16-bit length is one record with a block (the vertex
    // palette), which reads its records into the block: only its header is read here.
    uint64_t length = c.end - c.start;
    uint64_t behind = job.size - c.end < 4 ? job.size - c.end : 4;
    bool large = c.count == 1 && length > 0xFFFF;
    uint64_t reading = large ? (job.size - c.start < 8 ? job.size - c.start : 8) : length + behind;
    if (buffer.size() < reading) buffer.resize(reading);
    uint8_t *bytes = buffer.data();
    if (!bfile_read_at(job.f, bytes, reading, c.start)) return false;
    chunk_levels v(c.at_start, c.first);
    chunk_reader in{job, job.rules.data(), job.rules.size() - 1, c, wm, bytes, large, c.start, c.first};
    diag_capture_begin(&c.messages);
    bool ok = record_loop(in, v, [&c](node *n) {
        if (!c.first_node) c.first_node = n;
        return true;
    });
    diag_capture_end();
    ok = ok && finish_lists(c, v, wm->pool);
    if (!ok || in.pos != c.end || in.index != c.first + c.count) return false;
    for (size_t k = 0; k < v.level_list.size(); k++) {
        const chunk_levels::list &L = v.lists[v.level_list[k]];
        if (L.owner_node) c.exported.push_back(exported_record{L.owner, L.owner_node});
        if (v.last_node[k]) c.exported.push_back(exported_record{v.s.last[k], v.last_node[k]});
    }
    std::sort(c.exported.begin(), c.exported.end());
    c.exported.erase(std::unique(c.exported.begin(), c.exported.end(),
                                 [](const exported_record &a, const exported_record &b) { return a.index == b.index; }),
                     c.exported.end());
    return true;
}

// The ordered step for chunk k, all chunks before it done: its pieces' owners named among
// the records exported so far (a piece's owner lies in an earlier chunk, or in its own for
// a list still open), and their totals counted. False when an owner is not among them.
bool count_chunk(load_job &job, size_t k) {
    join_count &j = job.join;
    chunk &c = job.chunks[k];
    j.exported_from.push_back(j.exported_from.back() + c.exported.size());
    j.totals.resize(j.exported_from.back(), -1);
    const auto begin = job.chunks.begin(), end = job.chunks.begin() + (ptrdiff_t)k + 1;
    for (piece &p : c.pieces) {
        auto in = std::upper_bound(begin, end, p.owner, [](int64_t i, const chunk &h) { return i < h.first; });
        if (in == begin) return false;
        const std::vector<exported_record> &e = (in - 1)->exported;
        auto at = std::lower_bound(e.begin(), e.end(), exported_record{p.owner, nullptr});
        if (at == e.end() || at->index != p.owner) return false;
        const size_t named = j.exported_from[(size_t)(in - 1 - begin)] + (size_t)(at - e.begin());
        p.owner = (int64_t)named;  // from here on, the owner's place among the exported records
        if (j.totals[named] < 0) j.totals[named] = 0;
        j.totals[named] += (int64_t)p.count;
    }
    return true;
}

void load_worker(int worker, void *context) {
    load_job &job = *(load_job *)context;
    // The scan and the ordered step are the caller's: a worker that threads_run could not
    // start runs after it, so nothing the caller's thread does may wait for one.
    if (worker == 0) {
        bool usual = scan(job);
        job.scan_ok = usual;
        if (!usual) job.failed = true;
        ring_grow(job.ring, (int64_t)job.chunks.size());
        ring_close(job.ring);
    } else {
        // The framing first, segments in file order, for the scan to place.
        for (size_t k = job.next_segment++; k < job.segments.size(); k = job.next_segment++) take_segment(job, k);
    }
    model wm = *job.m;
    wm.pool = job.pools[(size_t)worker];
    std::vector<uint8_t> buffer;
    auto decode = [&](int64_t k, int) {
        chunk &c = job.chunks[(size_t)k];
        if (job.failed || !load_chunk(job, c, &wm, buffer)) job.failed = true;
        uint64_t done = job.decoded += c.end - c.start;
        if (worker == 0) progress_update(done);
    };
    if (worker == 0) {
        job.consumed_all = ring_consume(job.ring, RING_MAKE_ANY, decode, [&](int64_t k, int, bool) {
            if (job.failed || !count_chunk(job, (size_t)k)) return job.failed = true, false;
            progress_update(job.decoded);
            return true;
        });
    } else {
        ring_make(job.ring, decode);
    }
}

// The bytes a loaded record took in the file (a record with a block takes the records in it).
uint64_t taken_by(const node *n) {
    if (nodeinfo_library_traits(n->opcode) & NODEINFO_TRAIT_BLOCK) return nodeinfo_library(n->opcode)->block->taken(n);
    return n->length < 4 ? 4 : n->length;
}

// The hook's calls in file order, each record's messages posted before its call, the
// stream standing behind the record.
struct replay {
    load_job *job;
    bfile *f;
    model_load_hook hook;
    uint64_t end = 0;
    int64_t index = 0;
    // The next message to post, and the record it belongs to (-1: none is left).
    size_t in_chunk = 0;
    int message = -1;
    int64_t next_tag = -1;

    // Finds the first message at or after the current one.
    void seek() {
        std::vector<chunk> &chunks = job->chunks;
        next_tag = -1;
        for (; in_chunk < chunks.size(); in_chunk++, message = -1) {
            diag_record **posted = chunks[in_chunk].messages.records;
            if (posted && ++message < array_count(posted)) {
                next_tag = posted[message]->tag;
                return;
            }
        }
    }
    void post() {
        while (next_tag == index) {
            diag_capture_replay(job->chunks[in_chunk].messages.records[message]);
            seek();
        }
    }
};

int replay_records(node *const *nodes, const uint64_t *taken, int count, void *context) {
    replay &r = *(replay *)context;
    bfile *f = r.f;
    for (int i = 0; i < count; i++) {
        if (r.index == r.next_tag) r.post();
        r.end += taken[i];
        bfile_set_position(f, r.end);
        r.index++;
        if (!r.hook.function(nodes[i], r.hook.user)) return 0;
    }
    return 1;
}

bool qualifies(model *m, bfile *f) {
    if (threads_for(bfile_get_size(f)) < 2 || !m->pool || m->root || !bfile_is_untouched(f)) return false;
    int slots = nodeinfo_slot_count();
    for (int op = 0; op < slots; op++)
        if (!nodeinfo_is_library((uint16_t)op, NODEINFO_METHOD_LOAD)) return false;
    return true;
}

}  // namespace

int model_load_parallel(model *m, bfile *f, model_load_hook hook, bool has_hook, int *result) {
    if (!qualifies(m, f)) return 0;
    const uint64_t moves_at_start = array_pooled_moves();
    load_job job;
    job.m = m;
    job.f = f;
    job.size = bfile_get_size(f);
    job.rules = opcode_rules();
    job.fast = scan_table(job.rules);
    int threads = threads_for(job.size);
    // Every segment may begin a chunk of its own.
    const size_t segments = (size_t)threads * SEGMENTS_PER_THREAD;
    job.chunks.reserve(2 * (job.size / CHUNK_BYTES) + 2 + segments);
    job.segments = std::vector<segment>(segments);
    for (size_t k = 0; k < segments; k++) {
        job.segments[k].begin = job.size * k / segments;
        job.segments[k].limit = job.size * (k + 1) / segments;
    }
    for (int w = 0; w < threads; w++) {
        uint16_t id = pool_create();
        if (!id) break;
        job.pools.push_back(id);
    }
    bool ok = (int)job.pools.size() == threads;
    // A slot for every chunk: the chunks' results stay until the join whatever the ring
    // allows, so bounding how far the decoding runs ahead would only idle the workers behind
    // one long chunk (a vertex palette of hundreds of megabytes).
    ring_init(job.ring, 0, (int)std::min<size_t>(job.chunks.capacity(), INT32_MAX), true);
    if (ok) threads_run(threads, load_worker, &job);
    ok = ok && job.scan_ok && !job.failed;

    // The join: the children that chunks found for records of earlier chunks, each owner's
    // array made once from the totals the ordered step counted (a record with millions of
    // children, the header's list in a flat file, has a piece in every chunk, and regrowing
    // its array per piece would keep every old copy in the pool), then filled in file order.
    ok = ok && job.consumed_all;
    const std::vector<size_t> &exported_from = job.join.exported_from;
    const std::vector<int64_t> &totals = job.join.totals;
    std::vector<node **> joined;  // per exported record: its array in the making
    auto owner_of = [&](size_t e) {
        size_t k =
            (size_t)(std::upper_bound(exported_from.begin(), exported_from.end(), e) - exported_from.begin()) - 1;
        return job.chunks[k].exported[e - exported_from[k]].n;
    };
    bool joined_on_heap = false;  // the model's pool had no memory for an array of the join
    if (ok) {
        joined.assign(totals.size(), nullptr);
        for (size_t e = 0; ok && e < totals.size(); e++) {
            if (totals[e] < 0) continue;
            node *o = owner_of(e);
            int had = o->children ? array_count(o->children) : 0;
            if (totals[e] + had > INT32_MAX / 2) {
                ok = false;
                break;
            }
            int count = had + (int)totals[e];
            node **exact = array_create_pooled<node *>(m->pool, count);
            if (!exact) {
                exact = array_create<node *>(count);
                joined_on_heap = true;
            }
            if (had) std::memcpy(exact, o->children, (size_t)had * sizeof(node *));
            if (o->children) array_free(o->children);
            o->children = array_set_count(exact, had);
            joined[e] = exact;
        }
    }
    if (!ok) {
        // Nothing of it is kept: the sequential loader does everything again. Nodes and
        // their children arrays are all in the workers' pools, or the heap's arrays of the join.
        for (node **a : joined)
            if (a && array_owned(a)) array_free(a);
        for (uint16_t id : job.pools) pool_destroy(id);
        for (chunk &c : job.chunks) diag_capture_clear(&c.messages);
        return 0;
    }
    for (chunk &c : job.chunks) {
        for (piece &p : c.pieces) {
            node *o = owner_of((size_t)p.owner);
            node **children = o->children;
            int had = array_count(children);
            std::memcpy(children + had, c.piece_nodes.data() + p.first, p.count * sizeof(node *));
            for (size_t i = 0; i < p.count; i++) c.piece_nodes[p.first + i]->parent = o;
            o->children = array_set_count(children, had + (int)p.count);
        }
        std::vector<node *>().swap(c.piece_nodes);
        std::vector<piece>().swap(c.pieces);
    }
    for (uint16_t id : job.pools) pool_adopt(m->pool, id);
    node *root = job.chunks[0].first_node;

    // The records' messages and the hook, in file order: the tree in walk order is the file.
    bool stopped = false;
    if (has_hook) {
        replay r{&job, f, hook};
        r.seek();
        stopped = !tree_visit_parallel(root, threads, taken_by, replay_records, &r);
    } else {
        for (chunk &c : job.chunks)
            for (int i = 0; c.messages.records && i < array_count(c.messages.records); i++)
                diag_capture_replay(c.messages.records[i]);
    }
    for (chunk &c : job.chunks) diag_capture_clear(&c.messages);
    // The stream stands where the sequential loader leaves it: behind the last record read.
    if (!stopped) bfile_set_position(f, job.garbage ? job.garbage_at : job.size);
    if (stopped) {
        // The hook has what it wanted; the model stays empty. The tree is the pool's, unless
        // a hook grew a children array: then what of it is the heap's goes.
        if (joined_on_heap || array_pooled_moves() != moves_at_start) tree_free_parallel(root, true);
        *result = 0;
        return 1;
    }
    if (job.garbage) framing_report_bogus(job.garbage_opcode, 0, job.garbage_at, job.size);
    if (job.end_level > 0) framing_report_open_levels(job.end_level);
    m->root = root;
    *result = 1;
    return 1;
}

}  // namespace modeldb
