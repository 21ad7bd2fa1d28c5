// The conversion spread over threads: units of the walk, segments of faces, rounds.
//
// The conversion walk stays one walk on the caller's thread (the main walk), but the children
// of a record that holds faces and no lists of other records, and runs of consecutive faces
// in a list (units), are walked by other threads from a copy of the walk state. Each unit's
// faces, and each stretch of faces the main walk gathers itself between units, form a segment
// with shapes of its own; segments are merged in walk order as soon as each unit is walked,
// and each thread then enters every face of the shapes dealt to it, in walk order, so that
// every shape is filled as one walk fills it. Whatever the threads cannot stand for (a message, a unit
// whose state does not come back, a budget or list limit that may have been reached) gives
// the conversion back to the one walk.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convert_detail.h"
#include "support/ring.h"

namespace modeldb::convert_detail {

// A face gathered by a walk and not yet entered into its shape: its vertices lie in the
// vertex arrays of its segment from `first` on; its matrix is an index into the segment's
// matrices (16 floats each), a new one whenever the matrix differs from the previous face's.
struct pending_face {
    int32_t shape;
    int32_t n;
    uint32_t first;
    uint32_t matrix;
    bool vertex_colors;
};

// What a walk's own record of the state must come back to once it has walked the children
// of a record, for the walk that skipped them to be where the whole walk would be.
struct state_marks {
    const node *header, *vertex_palette, *color_palette, *material_palette;
    int materials, textures, definitions;
    uint32_t object_flags;
    uint16_t object_transparency, level_count, subface_count, attribute_count, extension_count;
    int32_t matrix_level, walk_depth;
};

state_marks marks_of(const state *s);
bool marks_equal(const state_marks &a, const state_marks &b);

// A stretch of the faces in walk order, gathered by one thread with shapes of its own (local
// ids, in the order of their first face): the faces below one unit (the children of a record
// that holds faces), or those the main walk gathered between two units. Merged in walk order,
// the local shapes become the conversion's exactly as one walk would have made them.
// A unit's segment is written by the worker that walks it, then by the merge once the ring
// has handed the unit over; from the next round on its faces are read by every filler.
struct alignas(CACHE_LINE) segment {
    pointset *keys;
    shape **shapes;    // array, by local id; empty shapes, made with the state of their first face
    int64_t *planned;  // array, by local id: the indices its polygons add to the shape's lists
    std::vector<pending_face> faces;
    std::vector<float> positions;
    std::vector<float> texcoords;
    std::vector<int32_t> colors;
    std::vector<float> matrices;
    int64_t instanced_records = 0;
    int64_t instanced_vertices = 0;
    uint32_t faces_closed = 0;
    // Something happened that only the one-thread conversion reproduces exactly: it runs instead.
    bool fault = false;
    // A unit: the records it walks (the children of a record that holds faces, or a run of
    // sibling faces), the state they start from and its marks.
    node **list = nullptr;
    int begin = 0, end = 0;
    state *start = nullptr;
    state_marks marks{};
    size_t merge_at = 0;  // its place among the round's segments
};

// Where the main walk has got in a list of siblings at one depth: faces of a run are found
// from there on, so that a list is searched once however many runs it holds.
struct run_cursor {
    node **list;
    int next;
};

// A conversion whose units are walked and whose shapes are filled by several threads, a
// round of units at a time.
//
// A round runs on the main walk's thread, from its callback, as one threads_run: every worker
// first enters the faces of the round before into the shapes dealt to it; then the round's
// units go through an ordered ring, walked by any worker (the caller's too, while its next
// unit is not walked yet) and merged in walk order by the caller's thread as soon as each is
// walked. Between rounds the main walk alone touches the job.
struct parallel_job {
    // Set once before the walk, read by all.
    int threads;
    int64_t round_limit;               // past which a round is run
    const converter *main_walk;        // its limits and budgets, read by the merge
    std::vector<converter *> walkers;  // per worker: written by that worker alone while it walks a unit

    // Written by the main walk between rounds; during a round, read by all.
    std::vector<segment *> segments;  // this round's, in walk order
    std::vector<segment *> units;     // those of them that are units; unit k is the ring's piece k
    // The round before, merged: its faces enter their shapes while this round's units are
    // walked. The faces' shape numbers are read by every worker, written by none.
    std::vector<segment *> filling;
    std::vector<int32_t> owner;  // per shape of the round before: the worker that fills it
    int64_t round_faces;         // children of the round's units and faces of the main walk's own
    uint64_t walked_before;      // faces of the conversion before the round

    // The round's units: who walks which, and their merge in order.
    ordered_ring ring;
    // Faces of the round's units walked so far: added to by whoever walked one, read by the
    // caller's thread for the progress line.
    alignas(CACHE_LINE) std::atomic<uint64_t> walked;
    // Per worker: the messages posted while it walks; written by that worker alone, checked
    // by it after each unit (a unit that posts fails the round).
    std::vector<diag_capture> captures;
    // The main walk's messages outside rounds (its thread's alone).
    diag_capture main_capture;
    // Per worker: the memo of the shapes it fills (that worker's alone).
    std::vector<vertex_memo> memos;
    // Where the main walk has got in the lists it makes runs of, by walk depth (its alone).
    std::vector<run_cursor> cursors;

    // The conversion's shapes, made of the segments' in walk order. Written by the merge alone,
    // on the caller's thread, but for `shapes`, which the workers read (each the shapes dealt
    // to it) while the merge runs: shapes new in the round wait in `added` until the workers
    // have ended, so that the array never moves under them.
    pointset *keys;
    shape **shapes;
    shape **added;
    int64_t *planned;            // per shape (added ones too)
    std::vector<int32_t> remap;  // per local shape of the segment being merged: its shape
    size_t merged;               // segments of the round merged so far
    bool round_whole;            // no segment merged so far gave the conversion up
    int64_t instanced_records;   // of the units merged so far
    int64_t instanced_vertices;
    uint64_t faces;
    std::vector<int64_t> load;  // per shape: vertices of the round (the main walk's, between rounds)
};

// What the threaded conversion keeps beside each converter it runs, as the converter's
// hook_context: where its faces go, and for the main walk the job it makes units of.
struct alignas(CACHE_LINE) thread_walk {
    // The segment the walk's faces go to (the converter's keys, shapes and planned_indices
    // are then the segment's), or null. Written and read by the converter's own thread.
    segment *seg = nullptr;
    // The main walk's: the job whose units it makes and whose rounds it runs. Null for a
    // unit's walker.
    parallel_job *job = nullptr;
    // The main walk's: the faces it passes over, the rest of the run it has made a unit of;
    // and the faces it converts itself, the rest of a stretch too short to be a unit.
    int32_t run_skip = 0;
    int32_t run_plain = 0;
};

thread_walk &walk_of(converter &cv) { return *(thread_walk *)cv.hook_context; }

state_marks marks_of(const state *s) {
    return {s->header,
            s->vertex_palette,
            s->color_palette,
            s->material_palette,
            array_count(s->materials),
            array_count(s->textures),
            array_count(s->instance_definitions),
            s->object_flags,
            s->object_transparency,
            s->level_count,
            s->subface_count,
            s->attribute_count,
            s->extension_count,
            s->matrix_level,
            s->walk_depth};
}

bool marks_equal(const state_marks &a, const state_marks &b) {
    return a.header == b.header && a.vertex_palette == b.vertex_palette && a.color_palette == b.color_palette &&
           a.material_palette == b.material_palette && a.materials == b.materials && a.textures == b.textures &&
           a.definitions == b.definitions && a.object_flags == b.object_flags &&
           a.object_transparency == b.object_transparency && a.level_count == b.level_count &&
           a.subface_count == b.subface_count && a.attribute_count == b.attribute_count &&
           a.extension_count == b.extension_count && a.matrix_level == b.matrix_level && a.walk_depth == b.walk_depth;
}

// ---- segments ------------------------------------------------------------------------

segment *segment_new() {
    segment *g = new segment;
    g->keys = pointset_new(3);
    g->shapes = array_create<shape *>(4);
    g->planned = array_create<int64_t>(4);
    return g;
}

void segment_free(segment *g) {
    if (!g) return;
    pointset_free(g->keys);
    for (int i = 0; i < array_count(g->shapes); i++) shape_free(g->shapes[i]);
    array_free(g->shapes);
    array_free(g->planned);
    if (g->start) state_free(g->start);
    delete g;
}

// The converter's faces and shapes go to the segment from now on.
void segment_open(converter &cv, segment *g) {
    walk_of(cv).seg = g;
    cv.keys = g->keys;
    cv.shapes = g->shapes;
    cv.planned_indices = g->planned;
}

// The arrays the converter grew go back to the segment.
void segment_close(converter &cv) {
    segment *&g = walk_of(cv).seg;
    if (!g) return;
    g->shapes = cv.shapes;
    g->planned = cv.planned_indices;
    g = nullptr;
    cv.keys = nullptr;
    cv.shapes = nullptr;
    cv.planned_indices = nullptr;
}

// The face in hand into the segment.
void segment_add(converter &cv, const float *m, int n) {
    segment *g = walk_of(cv).seg;
    size_t matrices = g->matrices.size() / 16;
    if (!matrices || std::memcmp(&g->matrices[16 * (matrices - 1)], m, 16 * sizeof(float)) != 0) {
        g->matrices.insert(g->matrices.end(), m, m + 16);
        matrices++;
    }
    uint32_t first = (uint32_t)(g->positions.size() / 3);
    g->faces.push_back(pending_face{cv.current_shape, n, first, (uint32_t)(matrices - 1), cv.vertex_colors});
    g->positions.insert(g->positions.end(), cv.face_positions, cv.face_positions + 3 * n);
    g->texcoords.insert(g->texcoords.end(), cv.face_texcoords, cv.face_texcoords + 2 * n);
    if (cv.vertex_colors)
        g->colors.insert(g->colors.end(), cv.face_colors, cv.face_colors + n);
    else
        g->colors.resize(g->colors.size() + (size_t)n);
}

// A face the walk gathered into its segment; the lists' limit is checked once the segments
// are merged, on the whole shape.
void segment_face(converter &cv, const float *m, int n) {
    if (n < 2) return;
    if (n >= 3) cv.planned_indices[cv.current_shape] += n + 1;
    segment_add(cv, m, n);
}

// A unit's walk: its segment is open from its first record to its last.
constexpr face_sink unit_sink{[](converter &) {}, segment_face, true};

// The main walk's own faces, after the units before them, go to a segment of their own.
void main_open(converter &cv) {
    if (walk_of(cv).seg) return;
    segment *g = segment_new();
    walk_of(cv).job->segments.push_back(g);
    segment_open(cv, g);
}

void count_main_face(converter &cv);

// The main walk's own faces count towards the round as units' faces do, so that the faces
// waiting for their shapes stay a round's.
void main_close(converter &cv, const float *m, int n) {
    segment_face(cv, m, n);
    count_main_face(cv);
}

constexpr face_sink main_sink{main_open, main_close, true};

// A round is walked once its units and the main walk's own faces hold this many faces (or
// children), which bounds the memory of the faces waiting for their shapes to two rounds'.
// Both shrink with the grain (a few faces at a test's), so that small files run many rounds.
enum : int64_t { ROUND_FACES = 1 << 16, ROUND_SEGMENTS = 4096 };
int64_t round_faces() { return std::clamp((int64_t)(threads_grain() / 32), (int64_t)16, (int64_t)ROUND_FACES); }
// A unit's walk starts from a copy of the state, lists of registered records included: past
// this many of them the main walk walks the records itself.
enum : int { UNIT_STATE_MAX = 4096 };

bool run_round(converter &cv);

// A run of faces is at most a thirty-second of a round's faces, so that the threads share a
// round; one under a sixty-fourth of that is not worth its clone of the state and is
// converted by the main walk.
int64_t run_most(const parallel_job &job) { return std::max(job.round_limit / 32, (int64_t)2); }
int64_t run_least(const parallel_job &job) { return std::max(run_most(job) / 64, (int64_t)2); }

// A record that registers a palette, material, texture or definition for the rest of the walk.
bool registers_state(const node *n) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    return d && (d->flags & NODEINFO_ANCILLARY) && d->entry_state && !(d->flags & NODEINFO_TRANSFORM);
}

// The state a unit's walk starts from: a clone that keeps of the matrix stack only the
// current matrix, as its level 0. A unit's walk never pops below where it starts and reads
// no level below the current one, so the levels beneath are not copied: a unit deep in the
// tree costs what one at the top costs, not its depth.
state *clone_for_unit(const state *s) {
    float *current[1] = {s->matrices[s->matrix_level]};
    state view = *s;
    view.matrices = current;
    view.matrix_level = 0;
    return state_clone(&view);
}

bool state_fits_unit(const state *s) {
    return array_count(s->materials) + array_count(s->textures) + array_count(s->instance_definitions) <=
           UNIT_STATE_MAX;
}

// A new unit of the round: its segment, after those before it in walk order.
segment *unit_add(converter &cv, node **list, int begin, int end, state *start) {
    parallel_job &job = *walk_of(cv).job;
    segment_close(cv);
    segment *g = segment_new();
    g->list = list;
    g->begin = begin;
    g->end = end;
    g->start = start;
    g->marks = marks_of(start);
    g->merge_at = job.segments.size();
    job.segments.push_back(g);
    job.units.push_back(g);
    job.round_faces += end - begin;
    if ((job.round_faces >= job.round_limit || job.segments.size() >= ROUND_SEGMENTS) && !run_round(cv))
        cv.stopped = true;
    return g;
}

// Whether record n (met by the main walk, outside any face) becomes a unit: its children are
// then walked on another thread, from a copy of the state they would start from.
bool make_unit(converter &cv, node *n, state *s) {
    // A record with more children than a quarter of a round is walked into by the main walk,
    // whose runs and units then cut its list (a group of millions of faces would otherwise be
    // one unit, on one thread, all its faces waiting at once). A terrain tile's object of a
    // few thousand faces stays one unit: the main walk need not visit its faces.
    if (!n->children || array_count(n->children) > std::max(walk_of(cv).job->round_limit / 4, (int64_t)2)) return false;
    // Records that register palettes, materials, textures or definitions for the rest of the
    // walk (the header's children hold them) keep their list on the main walk. So does a
    // record with a child that is a list of its own, other than a face's: the main walk goes
    // down to it, so that a unit is never a subtree of unknown size (a chain of groups nested
    // thousands deep, each with a face, would be one unit on one thread).
    bool faces = false;
    for (int i = 0; i < array_count(n->children); i++) {
        const node *c = n->children[i];
        faces = faces || c->opcode == OPCODE_FACE;
        if (registers_state(c) || (c->children && c->opcode != OPCODE_FACE)) return false;
    }
    if (!faces || !state_fits_unit(s)) return false;
    state *start = clone_for_unit(s);
    if (!start) return false;
    // As the walk goes on after this call: the record's exit, then one level down.
    const nodeinfo *d = nodeinfo_find(n->opcode);
    if (d && d->exit_state) d->exit_state(n, start);
    state_push(start);
    start->walk_depth++;
    unit_add(cv, n->children, 0, array_count(n->children), start);
    return true;
}

// Flat files hold their faces straight in one list (the header's, millions of them, with the
// palettes among them): runs of consecutive faces become units of their own. A face has no
// state methods, so the state in its callback is the one its walk starts from, and a run of
// faces leaves the state as it found it (the unit's check makes sure). Faces that the walk
// skips (NODE_SKIP, no callback) end a run, and so does a face that registers a palette,
// material, texture or definition for the faces after it (the record after a face is its
// ancillary): the main walk walks it.
enum : int { RUN_DEPTH_MAX = 64 };

bool run_face(const node *n) {
    if (n->opcode != OPCODE_FACE || (n->flags & NODE_SKIP)) return false;
    for (int i = 0; n->children && i < array_count(n->children); i++)
        if (registers_state(n->children[i])) return false;
    return true;
}

bool make_run(converter &cv, node *n, state *s) {
    if (walk_of(cv).run_plain > 0) {
        walk_of(cv).run_plain--;
        return false;
    }
    const node *parent = n->parent;
    if (!parent || !parent->children || s->walk_depth < 0 || s->walk_depth >= RUN_DEPTH_MAX || !state_fits_unit(s))
        return false;
    parallel_job &job = *walk_of(cv).job;
    if (job.cursors.size() <= (size_t)s->walk_depth) job.cursors.resize((size_t)s->walk_depth + 1, {nullptr, 0});
    run_cursor &at = job.cursors[(size_t)s->walk_depth];
    node **list = parent->children;
    int count = array_count(list);
    int i = at.list == list ? at.next : 0;
    while (i < count && list[i] != n) i++;
    if (i == count) {  // not after the cursor: the walk has come to this list anew
        for (i = 0; i < count && list[i] != n;) i++;
        if (i == count) return false;
    }
    if (!run_face(n)) {
        at = run_cursor{list, i + 1};
        return false;
    }
    const int64_t most = run_most(job), least = run_least(job);
    int end = i + 1;
    while (end < count && end - i < most && run_face(list[end])) end++;
    at = run_cursor{list, end};
    if (end - i < least) {
        walk_of(cv).run_plain = end - i - 1;
        return false;
    }
    state *start = clone_for_unit(s);
    if (!start) return false;
    walk_of(cv).run_skip = end - i - 1;
    unit_add(cv, list, i, end, start);
    return true;
}

void count_main_face(converter &cv) {
    parallel_job &job = *walk_of(cv).job;
    if (++job.round_faces >= job.round_limit && !run_round(cv)) cv.stopped = true;
}

// The main walk's records outside any face: a face may start a run (or lie in one already
// made a unit, which the walk passes over), another record may be a unit.
bool claim_unit(converter &cv, node *n, state *s) {
    if (n->opcode != OPCODE_FACE) return make_unit(cv, n, s);
    if (walk_of(cv).run_skip > 0) {  // walked in a unit
        walk_of(cv).run_skip--;
        return true;
    }
    return make_run(cv, n, s);
}

constexpr unit_hook unit_claims{claim_unit};

// A unit's records, walked as the main walk would walk them. What the main walk assumes of
// the state after them (it skipped them) is checked: the palettes and records registered,
// the object, level and walk counts are what they were, and no face is left open.
void walk_unit(converter &w, segment *g) {
    segment_open(w, g);
    w.face_open = false;
    w.current_shape = -1;
    w.nesting = 0;
    w.instanced_records = w.instanced_vertices = 0;
    w.faces = 0;
    state *s = g->start;
    s->callback = convert_node;
    s->user = (uint64_t)&w;
    for (int i = g->begin; i < g->end; i++) node_walk(g->list[i], s);
    if (w.face_open || !marks_equal(marks_of(s), g->marks)) g->fault = true;
    g->instanced_records = w.instanced_records;
    g->instanced_vertices = w.instanced_vertices;
    g->faces_closed = w.faces;
    segment_close(w);
}

// One segment of the round, the next in walk order, into the conversion's shapes: each local
// shape becomes the shape of its key, a new one when the key is new. False when the round
// cannot stand for one walk: a unit posted a message or failed its check, or a shape outgrew
// its lists (the one-thread conversion then runs instead).
bool merge_segment(parallel_job &job, segment *g) {
    if (g->fault) return false;
    std::vector<int32_t> &remap = job.remap;
    job.instanced_records += g->instanced_records;
    job.instanced_vertices += g->instanced_vertices;
    job.faces += g->faces_closed;
    remap.resize((size_t)pointset_count(g->keys));
    for (int32_t i = 0; i < pointset_count(g->keys); i++) {
        float key[3];
        pointset_get(g->keys, i, key);
        int32_t k = pointset_insert(job.keys, key);
        if (k == array_count(job.shapes) + array_count(job.added)) {
            shape_add_sets(g->shapes[i]);
            job.added = array_append_ptr(job.added, g->shapes[i]);
            job.planned = array_append(job.planned, (int64_t)0);
        } else {
            shape_free(g->shapes[i]);  // the key's shape is made already
        }
        g->shapes[i] = nullptr;
        job.planned[k] += g->planned[i];
        if (job.planned[k] > job.main_walk->limits.shape_indices) return false;
        remap[(size_t)i] = k;
    }
    for (pending_face &f : g->faces) f.shape = remap[(size_t)f.shape];
    return true;
}

// The round's segments up to `last` (not included), in walk order.
bool merge_until(parallel_job &job, size_t last) {
    for (; job.round_whole && job.merged < last; job.merged++)
        job.round_whole = merge_segment(job, job.segments[job.merged]);
    return job.round_whole;
}

// The shapes a round made new join the conversion's, once no worker reads the array.
void add_new_shapes(parallel_job &job) {
    for (int i = 0; i < array_count(job.added); i++) job.shapes = array_append_ptr(job.shapes, job.added[i]);
    array_set_count(job.added, 0);
}

// Each thread enters every face of its shapes in the merged round, in walk order.
void fill_round(int worker, void *context) {
    parallel_job &job = *(parallel_job *)context;
    vertex_memo &memo = job.memos[(size_t)worker];
    uint32_t seen = 0;
    for (segment *g : job.filling)
        for (const pending_face &p : g->faces) {
            if (worker == 0 && (++seen & 4095) == 0)
                progress_update(job.walked_before + job.walked.load(std::memory_order_relaxed));
            if (job.owner[(size_t)p.shape] != worker) continue;
            face_view f{&g->positions[3 * (size_t)p.first], &g->texcoords[2 * (size_t)p.first],
                        p.vertex_colors ? &g->colors[p.first] : nullptr, p.shape};
            add_face(memo, f, job.shapes[p.shape], &g->matrices[16 * (size_t)p.matrix], p.n);
        }
}

// The shapes are dealt to the threads by their vertices in the round, largest first, each
// to the thread with the fewest so far.
void deal_shapes(parallel_job &job) {
    size_t count = (size_t)array_count(job.shapes);
    job.owner.assign(count, 0);
    job.load.assign(count, 0);
    for (segment *g : job.segments)
        for (const pending_face &p : g->faces) job.load[(size_t)p.shape] += p.n;
    std::vector<int32_t> order;
    for (size_t i = 0; i < count; i++)
        if (job.load[i]) order.push_back((int32_t)i);
    std::stable_sort(order.begin(), order.end(),
                     [&job](int32_t x, int32_t y) { return job.load[(size_t)x] > job.load[(size_t)y]; });
    std::vector<int64_t> given((size_t)job.threads);
    for (int32_t i : order) {
        size_t least = 0;
        for (size_t t = 1; t < given.size(); t++)
            if (given[t] < given[least]) least = t;
        job.owner[(size_t)i] = (int32_t)least;
        given[least] += job.load[(size_t)i];
    }
}

// A worker's part of a round: the faces of the round before into the shapes dealt to it,
// then the round's units as the ring hands them out; the caller's thread (worker 0) merges
// each unit, and the main walk's segments before it, as soon as it is walked.
void round_work(int worker, void *context) {
    parallel_job &job = *(parallel_job *)context;
    if (!job.filling.empty()) fill_round(worker, context);
    converter &w = *job.walkers[(size_t)worker];
    diag_capture &messages = job.captures[(size_t)worker];
    auto walk = [&](int64_t k, int) {
        segment *g = job.units[(size_t)k];
        walk_unit(w, g);
        if (messages.records && array_count(messages.records)) g->fault = true;
        job.walked.fetch_add(g->faces_closed, std::memory_order_relaxed);
    };
    diag_capture_begin(&messages);
    if (worker) {
        ring_make(job.ring, walk);
    } else {
        ring_consume(job.ring, RING_MAKE_ANY, walk, [&](int64_t k, int, bool) {
            // The progress line counts the faces of the round's units walked so far.
            progress_update(job.walked_before + job.walked.load(std::memory_order_relaxed));
            const segment *g = job.units[(size_t)k];
            assert(job.segments[g->merge_at] == g && job.merged <= g->merge_at);
            return merge_until(job, g->merge_at + 1);
        });
    }
    diag_capture_end();
}

void free_segments(std::vector<segment *> &segments) {
    for (segment *g : segments) segment_free(g);
    segments.clear();
}

// Walks the round's units (while the round before fills its shapes) and merges its segments,
// whose faces then wait for the next round, or the end, to enter their shapes. Runs on the
// main walk's thread, from its callback; its own messages stay captured meanwhile.
bool run_round(converter &cv) {
    parallel_job &job = *walk_of(cv).job;
    segment_close(cv);
    diag_capture_end();
    job.walked = 0;
    job.walked_before = cv.faces + job.faces;
    job.merged = 0;
    // A message of the main walk's own leaves the conversion to the one walk.
    job.round_whole = !(job.main_capture.records && array_count(job.main_capture.records));
    ring_init(job.ring, (int64_t)job.units.size(), std::max((int)job.units.size(), 1));
    if (job.round_whole && (!job.units.empty() || !job.filling.empty())) threads_run(job.threads, round_work, &job);
    diag_capture_begin(&job.main_capture);
    free_segments(job.filling);
    // The main walk's segments after the last unit.
    bool merged = merge_until(job, job.segments.size()) &&
                  cv.instanced_records + job.instanced_records < cv.limits.instanced_records &&
                  cv.instanced_vertices + job.instanced_vertices < cv.limits.instanced_vertices;
    add_new_shapes(job);
    if (merged) {
        deal_shapes(job);
        progress_update(cv.faces + job.faces);
        job.filling.swap(job.segments);
    }
    free_segments(job.segments);
    job.units.clear();
    job.round_faces = 0;
    return merged;
}

// The shapes of the model as one walk makes them, or null when the threads cannot stand for
// it; nothing is posted either way.
shape **convert_parallel(model *m, const convert_limits &limits, int threads) {
    parallel_job job{};
    job.threads = threads;
    job.round_limit = round_faces();
    job.keys = pointset_new(3);
    job.shapes = array_create<shape *>(4);
    job.planned = array_create<int64_t>(4);
    job.added = array_create<shape *>(4);
    job.captures.resize((size_t)threads);
    job.memos.resize((size_t)threads);
    for (vertex_memo &memo : job.memos) memo_init(memo);
    std::vector<converter> walkers((size_t)threads);
    std::vector<thread_walk> walker_sides((size_t)threads);
    for (size_t w = 0; w < walkers.size(); w++) {
        converter_init(walkers[w], m, limits);
        walkers[w].sink = &unit_sink;
        walkers[w].hook_context = &walker_sides[w];
        job.walkers.push_back(&walkers[w]);
    }
    converter cv;
    thread_walk main_side;
    main_side.job = &job;
    converter_init(cv, m, limits);
    job.main_walk = &cv;
    cv.hook_context = &main_side;
    cv.sink = &main_sink;
    cv.units = &unit_claims;
    diag_capture_begin(&job.main_capture);
    model_walk(m, walk_handler{convert_node, (uint64_t)&cv});
    bool whole = !cv.stopped && run_round(cv);
    diag_capture_end();
    if (whole) threads_run(job.threads, fill_round, &job);  // the last round's faces
    free_segments(job.filling);
    for (segment *g : job.segments) segment_free(g);
    segment_close(cv);
    converter_release(cv);
    for (converter &w : walkers) converter_release(w);
    for (vertex_memo &memo : job.memos) std::free(memo.entries);
    diag_capture_clear(&job.main_capture);
    for (diag_capture &c : job.captures) diag_capture_clear(&c);
    pointset_free(job.keys);
    array_free(job.planned);
    array_free(job.added);
    if (!whole) {
        for (int i = 0; i < array_count(job.shapes); i++) shape_free(job.shapes[i]);
        array_free(job.shapes);
        return nullptr;
    }
    return job.shapes;
}

}  // namespace modeldb::convert_detail
