#include "model/state.h"

#include <cstdlib>
#include <cstring>

#include "model/node.h"
#include "model/nodeinfo.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/memory.h"

namespace modeldb {

static constexpr float IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A walk writes its state and its current matrix at every record, and walks of one model may
// run on several threads (the converter's) with states made one after another: each takes
// whole cache lines, so that no two threads write to one.
static constexpr size_t CACHE_LINE = 64;

static float *matrix_new() {
    void *m = std::aligned_alloc(CACHE_LINE, 16 * sizeof(float));
    if (!m) memory_exhausted();
    return (float *)m;
}

state *state_new() {
    constexpr size_t size = (sizeof(state) + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE;
    state *s = (state *)std::aligned_alloc(CACHE_LINE, size);
    if (!s) memory_exhausted();  // a walk state is the library's own, as its arrays are
    std::memset((void *)s, 0, size);
    s->materials = array_create<node *>(4);
    s->textures = array_create<node *>(4);
    s->instance_definitions = array_create<node *>(4);
    s->matrices = array_create<float *>(14);
    s->matrices = array_append_ptr(s->matrices, matrix_new());
    state_reset(s);
    return s;
}

void state_reset(state *s) {
    s->model = nullptr;
    s->current = nullptr;
    s->header = nullptr;
    s->vertex_palette = nullptr;
    s->color_palette = nullptr;
    s->material_palette = nullptr;
    s->object_flags = 0;
    s->object_transparency = 0;
    array_set_count(s->materials, 0);
    array_set_count(s->textures, 0);
    array_set_count(s->instance_definitions, 0);
    std::memcpy(s->matrices[0], IDENTITY, sizeof IDENTITY);
    s->transform_changed = 1;
    s->level_count = s->subface_count = s->attribute_count = s->extension_count = 0;
    s->matrix_level = 0;
    s->walk_depth = 0;
}

// The index behind state_add_instance_definition: the list position of the first definition
// of each instance number, and a hash set of the registered nodes. It follows the list: what
// was appended since it was last brought up to date is indexed on the next use, and a list
// that got shorter (state_reset empties it) is indexed anew.
struct instance_index {
    int32_t indexed;    // list entries indexed
    int32_t *first;     // 65536 list positions, -1 for a number without definition
    const node **seen;  // open addressing, capacity a power of two, null for a free slot
    int32_t capacity;
    int32_t used;
};

static bool definition_number(const node *n, uint16_t *number) {
    if (!n->body || n->length < 8) return false;
    std::memcpy(number, (const char *)n->body + 2, 2);
    return true;
}

static size_t seen_slot(const instance_index *x, const node *n) {
    uint64_t h = (uint64_t)(uintptr_t)n * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 32) & (size_t)(x->capacity - 1);
}

// True when the node was in the set already.
static bool seen_insert(instance_index *x, const node *n) {
    if (2 * (x->used + 1) > x->capacity) {
        int32_t old_capacity = x->capacity;
        const node **old = x->seen;
        x->capacity = old_capacity ? 2 * old_capacity : 64;
        x->seen = (const node **)memory_calloc((size_t)x->capacity, sizeof(node *));
        for (int32_t i = 0; i < old_capacity; i++) {
            if (!old[i]) continue;
            size_t k = seen_slot(x, old[i]);
            while (x->seen[k]) k = (k + 1) & (size_t)(x->capacity - 1);
            x->seen[k] = old[i];
        }
        std::free(old);
    }
    size_t k = seen_slot(x, n);
    while (x->seen[k]) {
        if (x->seen[k] == n) return true;
        k = (k + 1) & (size_t)(x->capacity - 1);
    }
    x->seen[k] = n;
    x->used++;
    return false;
}

static instance_index *instances_up_to_date(state *s) {
    instance_index *x = s->instances;
    int count = array_count(s->instance_definitions);
    if (!x) {
        x = (instance_index *)memory_calloc(1, sizeof(instance_index));
        x->first = (int32_t *)memory_alloc(65536 * sizeof(int32_t));
        std::memset(x->first, 0xFF, 65536 * sizeof(int32_t));
        s->instances = x;
    } else if (count < x->indexed) {
        std::memset(x->first, 0xFF, 65536 * sizeof(int32_t));
        std::free(x->seen);
        x->seen = nullptr;
        x->capacity = x->used = 0;
        x->indexed = 0;
    }
    for (int i = x->indexed; i < count; i++) {
        const node *d = s->instance_definitions[i];
        seen_insert(x, d);
        uint16_t number;
        if (definition_number(d, &number) && x->first[number] < 0) x->first[number] = i;
    }
    x->indexed = count;
    return x;
}

void state_add_instance_definition(state *s, node *n) {
    instance_index *x = instances_up_to_date(s);
    if (seen_insert(x, n)) return;
    int position = array_count(s->instance_definitions);
    s->instance_definitions = array_append_ptr(s->instance_definitions, n);
    uint16_t number;
    if (definition_number(n, &number) && x->first[number] < 0) x->first[number] = position;
    x->indexed = position + 1;
}

node *state_first_instance_definition(state *s, uint16_t number) {
    if (array_count(s->instance_definitions) == 0) return nullptr;
    instance_index *x = instances_up_to_date(s);
    return x->first[number] < 0 ? nullptr : s->instance_definitions[x->first[number]];
}

void state_free(state *s) {
    if (!s) return;
    if (s->instances) {
        std::free(s->instances->first);
        std::free(s->instances->seen);
        std::free(s->instances);
    }
    for (int i = 0; i < array_count(s->matrices); i++) std::free(s->matrices[i]);
    array_free(s->matrices);
    array_free(s->materials);
    array_free(s->textures);
    array_free(s->instance_definitions);
    std::free(s);
}

namespace {
node **copy_list(node **into, node **from) {
    array_set_count(into, 0);
    for (int i = 0; i < array_count(from); i++) into = array_append_ptr(into, from[i]);
    return into;
}
}  // namespace

state *state_clone(const state *from) {
    state *s = state_new();
    float **matrices = s->matrices;
    node **materials = s->materials, **textures = s->textures, **definitions = s->instance_definitions;
    *s = *from;
    s->instances = nullptr;  // made again on first use
    s->materials = copy_list(materials, from->materials);
    s->textures = copy_list(textures, from->textures);
    s->instance_definitions = copy_list(definitions, from->instance_definitions);
    s->matrices = matrices;
    for (int level = 1; level <= from->matrix_level; level++) s->matrices = array_append_ptr(s->matrices, matrix_new());
    for (int level = 0; level <= from->matrix_level; level++)
        std::memcpy(s->matrices[level], from->matrices[level], 16 * sizeof(float));
    return s;
}

void state_push(state *s) {
    s->matrix_level++;
    if (s->matrix_level >= array_count(s->matrices)) s->matrices = array_append_ptr(s->matrices, matrix_new());
    std::memcpy(s->matrices[s->matrix_level], s->matrices[s->matrix_level - 1], 16 * sizeof(float));
}

void state_pop(state *s) {
    if (s->matrix_level == 0) return;  // the walks never pop below the start
    if (s->transform_changed == 0) {
        if (s->matrix_level <= 1 ||
            std::memcmp(s->matrices[s->matrix_level], s->matrices[s->matrix_level - 1], 16 * sizeof(float)) != 0)
            s->transform_changed = 1;
    }
    s->matrix_level--;
}

void state_multiply_matrix(state *s, const float m[16]) {
    float *c = state_get_matrix(s);
    float r[16];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float sum = c[4 * i] * m[j];
            for (int k = 1; k < 4; k++) sum += c[4 * i + k] * m[4 * k + j];
            r[4 * i + j] = sum;
        }
    }
    std::memcpy(c, r, sizeof r);
    s->transform_changed = 1;
}

static bool is_pop(const node *n) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    return d && (d->flags & NODEINFO_POP);
}

namespace {
// The arrays of one walk's stacks. Walks end in the reverse order of their start, so the
// arrays of ended walks wait on a short stack of spares for the next walk: a converter that
// walks each child of every face on its own then allocates nothing per walk. Arrays that
// grew large for a deep tree are freed instead of kept.
struct walk_arrays {
    node ***lists;
    int32_t *index;
    int32_t *count;
    node **root_list;
};
constexpr int SPARE_WALKS = 4;
constexpr int SPARE_DEPTH = 1024;
// Per thread, as walks of one model may run on several (the converter's); a thread's spares
// are freed when it ends.
struct walk_spares {
    walk_arrays walks[SPARE_WALKS];
    int count;
    void release() {
        while (count > 0) {
            walk_arrays &a = walks[--count];
            array_free(a.lists);
            array_free(a.index);
            array_free(a.count);
            array_free(a.root_list);
        }
    }
    ~walk_spares() { release(); }
};
thread_local walk_spares spares;

}  // namespace

void walk_spares_release() { spares.release(); }

namespace {
// The explicit stacks of a walk: a children list, the index into it and its count as
// taken on entry, per depth. Depth is bounded by memory, not by the call stack.
struct walk_stacks {
    node ***lists;
    int32_t *index;
    int32_t *count;
    node **root_list;

    explicit walk_stacks(node *start) {
        if (spares.count > 0) {
            walk_arrays &a = spares.walks[--spares.count];
            lists = array_set_count(a.lists, 0);
            index = array_set_count(a.index, 0);
            count = array_set_count(a.count, 0);
            root_list = array_set_count(a.root_list, 0);
        } else {
            lists = array_create<node **>(8);
            index = array_create<int32_t>(8);
            count = array_create<int32_t>(8);
            root_list = array_create<node *>(1);
        }
        root_list = array_append_ptr(root_list, start);
        enter(root_list);
    }
    ~walk_stacks() {
        if (spares.count < SPARE_WALKS && array_capacity(lists) <= SPARE_DEPTH) {
            spares.walks[spares.count++] = walk_arrays{lists, index, count, root_list};
            return;
        }
        array_free(lists);
        array_free(index);
        array_free(count);
        array_free(root_list);
    }
    void enter(node **list) {
        lists = array_append_ptr(lists, list);
        index = array_append_int(index, 0);
        count = array_append_int(count, array_count(list));
    }
    void leave() {
        int d = array_count(lists) - 1;
        array_set_count(lists, d);
        array_set_count(index, d);
        array_set_count(count, d);
    }
    int depth() const { return array_count(lists) - 1; }
    node *at() const {
        int d = depth();
        return lists[d][index[d]];
    }
};
}  // namespace

static int visit_node(node *n, state *s) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    s->current = n;
    if (n->flags & NODE_SKIP) return WALK_SKIP_CHILDREN;
    if (d && d->visit) return d->visit(n, s);
    if (d && d->entry_state) d->entry_state(n, s);
    int result = s->callback ? s->callback(s, s->user) : WALK_CONTINUE;
    if (d && d->exit_state) d->exit_state(n, s);
    return result;
}

int node_walk(node *start, state *s) {
    // A record without children, as the converter walks each child of a face: the walk is
    // the one visit, and needs no stacks.
    if (!start->children) {
        int result = visit_node(start, s);
        return result == WALK_STOP ? 0 : result;
    }
    walk_stacks w(start);
    int result = WALK_CONTINUE;
    while (w.index[0] < w.count[0]) {
        int d = w.depth();
        node *n = w.at();
        result = visit_node(n, s);
        if (result == WALK_STOP) return 0;
        if (result == WALK_CONTINUE && n->children) {
            w.enter(n->children);
            state_push(s);
            s->walk_depth++;
            continue;
        }
        if (result == WALK_SKIP_TO_POP) {
            do w.index[d]++;
            while (w.index[d] < w.count[d] && !is_pop(w.lists[d][w.index[d]]));
            if (w.index[d] < w.count[d]) continue;
        } else {
            w.index[d]++;
        }
        while (w.depth() > 0 && w.index[w.depth()] >= w.count[w.depth()]) {
            w.leave();
            state_pop(s);
            s->walk_depth--;
            w.index[w.depth()]++;
        }
    }
    return result;
}

int model_walk(model *m, walk_handler handler) {
    if (!m->root) return WALK_CONTINUE;  // a model never loaded: nothing to visit
    state *s = state_new();
    s->model = m;
    s->callback = handler.callback;
    s->user = handler.user;
    int result = node_walk(m->root, s);
    state_free(s);
    return result;
}

static void enter_state(node *n, state *s) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    if (d && d->entry_state) d->entry_state(n, s);
}

static void exit_state(node *n, state *s) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    if (d && d->exit_state) d->exit_state(n, s);
}

int model_walk_postorder(model *m, walk_handler handler) {
    if (!m->root) return WALK_CONTINUE;
    state *s = state_new();
    s->model = m;
    s->callback = handler.callback;
    s->user = handler.user;
    int result = WALK_CONTINUE;
    {
        walk_stacks w(m->root);
        while (w.index[0] < w.count[0]) {
            node *n = w.at();
            enter_state(n, s);
            while (n->children) {
                w.enter(n->children);
                state_push(s);
                s->walk_depth++;
                n = w.at();
                enter_state(n, s);
            }
            s->current = n;
            result = handler.callback(s, handler.user);
            if (result == WALK_STOP) break;
            int d = w.depth();
            if (result == WALK_SKIP_TO_POP) {
                bool found = false;
                while (!found) {
                    exit_state(w.lists[d][w.index[d]], s);
                    if (++w.index[d] >= w.count[d]) break;
                    node *next = w.lists[d][w.index[d]];
                    enter_state(next, s);
                    found = is_pop(next);
                }
                if (found) continue;  // the pop record is taken up as any node
            } else
                w.index[d]++;
            bool stopped = false;
            while (w.depth() > 0 && w.index[w.depth()] >= w.count[w.depth()]) {
                w.leave();
                state_pop(s);
                s->walk_depth--;
                s->current = w.at();
                result = handler.callback(s, handler.user);
                if (result == WALK_STOP) {
                    stopped = true;
                    break;
                }
                w.index[w.depth()]++;
            }
            if (stopped) break;
        }
    }
    state_free(s);
    return result == WALK_STOP ? 0 : result;
}

}  // namespace modeldb
