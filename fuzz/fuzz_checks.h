// The checks behind the fuzzing harnesses, shared with the test that replays the kept
// inputs (tests/test_fuzz_regressions.cpp), so that a kept input goes down exactly the
// code paths on which it once failed.
//
// Each check takes one input and returns "" when every property held, else a description
// of the first one that did not. A harness aborts on a description; the test reports it.
// The library must be running (modeldb_init) around a check.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modeldb.h"

#if __has_include("records/vertex.h")
#include "records/vertex.h"
#define FUZZCHECK_HAVE_VERTEX 1
#endif
#if __has_include("records/vertex_list.h")
#include "records/vertex_list.h"
#define FUZZCHECK_HAVE_VERTEX_LIST 1
#endif

namespace fuzzcheck {

using namespace modeldb;

// ---- plumbing --------------------------------------------------------------------------

// A file that lives in memory (a memfd, or a temporary file where memfd is not offered),
// reached through a path because bfile opens files by name.
class memory_file {
   public:
    explicit memory_file(const char *tag) {
        fd_ = memfd_create(tag, 0);
        if (fd_ >= 0) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
        } else {
            char pattern[] = "/tmp/modeldb-fuzz-XXXXXX";
            fd_ = mkstemp(pattern);
            if (fd_ < 0) std::abort();
            path_ = pattern;
            unlink_ = true;
        }
    }
    ~memory_file() {
        close(fd_);
        if (unlink_) unlink(path_.c_str());
    }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;

    const char *path() const { return path_.c_str(); }

    void write(const uint8_t *data, size_t size) {
        if (ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, (off_t)done);
            if (n <= 0) std::abort();
            done += (size_t)n;
        }
    }
    void write(const std::vector<uint8_t> &bytes) { write(bytes.data(), bytes.size()); }

    std::vector<uint8_t> read() const {
        struct stat st;
        if (fstat(fd_, &st) != 0) std::abort();
        std::vector<uint8_t> bytes((size_t)st.st_size);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, (off_t)done);
            if (n <= 0) std::abort();
            done += (size_t)n;
        }
        return bytes;
    }

   private:
    int fd_ = -1;
    bool unlink_ = false;
    std::string path_;
};

// While it lives, what the library prints on standard error (the diagnostics handler and
// the bfile warnings and dumps) goes to /dev/null. Sanitizer reports are written to the
// descriptor directly and still show.
class quiet_stderr {
   public:
    quiet_stderr() {
        static FILE *sink = std::fopen("/dev/null", "w");
        std::fflush(stderr);
        saved_ = stderr;
        if (sink) stderr = sink;
    }
    ~quiet_stderr() {
        std::fflush(stderr);
        stderr = saved_;
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

   private:
    FILE *saved_;
};

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// ---- the loaded tree -------------------------------------------------------------------

// Counts the nodes below (and with) the root and checks the links: every child names the
// node whose children array holds it as its parent, no children array is empty, and no node
// is reached twice (which would be a cycle or a shared list).
inline std::string check_tree(const model *m, uint64_t limit, uint64_t *count) {
    *count = 0;
    if (!m->root) return "loaded model without root";
    if (m->root->parent) return "root has a parent";
    std::vector<const node *> pending{m->root};
    while (!pending.empty()) {
        const node *n = pending.back();
        pending.pop_back();
        if (++*count > limit)
            return format("tree holds more nodes than the loader placed (%llu)", (unsigned long long)limit);
        if (!n->children) continue;
        int k = array_count(n->children);
        if (k == 0) return format("node of opcode %d has an empty children array", n->opcode);
        for (int i = 0; i < k; i++) {
            const node *c = n->children[i];
            if (!c) return format("null child %d of opcode %d", i, n->opcode);
            if (c->parent != n)
                return format("child %d (opcode %d) of opcode %d names another parent", i, c->opcode, n->opcode);
            pending.push_back(c);
        }
    }
    return "";
}

struct load_watch {
    bfile *input;
    const uint8_t *data;
    uint64_t placed;    // nodes the hook saw
    uint64_t last_end;  // stream position after the previous record
    bool bad_position;  // the stream went backwards or beyond the file between two records
    // Where the loader turned a little-endian Pop Level header around: the four bytes it
    // stands for in a faithful copy.
    std::vector<std::pair<uint64_t, uint32_t>> corrected;
};

inline int watch_record(node *n, uint64_t user) {
    load_watch *w = (load_watch *)user;
    uint64_t end = bfile_get_position(w->input);
    if (end < w->last_end || end > bfile_get_size(w->input)) w->bad_position = true;
    uint64_t start = w->last_end;
    if (!w->bad_position && end >= start + 4) {
        const uint8_t *p = w->data + start;
        if (p[0] == 0x0B && p[1] == 0x00 && n->opcode == 11)
            w->corrected.push_back({start, (uint32_t)p[1] << 24 | (uint32_t)p[0] << 16 | (uint32_t)p[3] << 8 | p[2]});
    }
    w->last_end = end;
    w->placed++;
    return 1;
}

// Loads a file into a fresh model. Returns the model (with or without root) and fills the
// watch; `consumed_all` tells whether the loader read the file to its end.
inline model *load_file(const char *path, const uint8_t *data, bool pooled, load_watch *w, int *loaded,
                        bool *consumed_all) {
    model *m = model_new();
    if (!m) std::abort();
    if (pooled) model_use_pool(m);
    bfile *f = bfile_open(path);
    if (!f) std::abort();
    *w = load_watch{f, data, 0, 0, false, {}};
    *loaded = model_load_with_hook(m, f, model_load_hook{watch_record, (uint64_t)w});
    *consumed_all = bfile_at_end(f);
    bfile_close(f);
    return m;
}

// ---- walks -----------------------------------------------------------------------------

struct walk_probe {
    uint64_t visited;
    uint64_t sum;         // keeps the reads from being optimised away
    uint32_t pattern;     // picks the walk results
    const char *problem;  // the first broken property met on the way
    char line[320];
};

// What recdump does for a node, into a buffer, and a read of every byte that a record
// kept raw (so that a body shorter than its record shows up under the sanitizer).
inline void probe_node(state *s, walk_probe *p) {
    const node *n = s->current;
    const nodeinfo *d = nodeinfo_find(n->opcode);
    int depth = s->level_count < 96 ? s->level_count : 96;
    std::snprintf(p->line, sizeof p->line, "%*sopcode %d, name \"%s\", size %d", 2 * depth, "",
                  d ? d->opcode : n->opcode, d ? d->name : "", n->length);
    p->sum += std::strlen(p->line);
    if (n->opcode == 67 && n->body && n->length >= 8) {
        uint32_t size;
        std::memcpy(&size, n->body, 4);
        p->sum += size;
    }
    if (!(d && d->load) && n->length > 4) {
        const uint8_t *b = (const uint8_t *)n->body;
        if (!b && !p->problem) p->problem = "a record kept raw has no body";
        for (int i = 0; b && i < n->length - 4; i++) p->sum += b[i];
    }
    const float *matrix = state_get_matrix(s);
    for (int i = 0; i < 16; i++) p->sum += std::isfinite(matrix[i]);
#if defined(FUZZCHECK_HAVE_VERTEX) && defined(FUZZCHECK_HAVE_VERTEX_LIST)
    // The converter's reads of vertices: every offset of a vertex list looked up in the
    // palette that the walk has registered, and vertex records outside a palette filled.
    vertex v;
    if (n->opcode == 72) {
        int count = vertex_list_get_count(n);
        const uint32_t *offsets = vertex_list_get_list_ptr(n);
        for (int i = 0; i < count && offsets; i++) p->sum += vertex_lookup(s->model, offsets[i], &v);
    } else if (n->opcode == 89) {
        int count = morph_vertex_list_get_count(n);
        const uint32_t *words = morph_vertex_list_get_list_ptr(n);
        for (int i = 0; i < count && words; i++) p->sum += vertex_lookup(s->model, words[2 * i], &v);
    }
    vertex_clear(&v);
    p->sum += vertex_fill(n, &v);
#endif
}

inline int probe_continue(state *s, uint64_t user) {
    walk_probe *p = (walk_probe *)user;
    p->visited++;
    probe_node(s, p);
    return WALK_CONTINUE;
}

// The same with every result a walk callback may give but stop, picked by the input.
inline int probe_mixed(state *s, uint64_t user) {
    walk_probe *p = (walk_probe *)user;
    p->visited++;
    probe_node(s, p);
    p->pattern = p->pattern * 1103515245u + 12345u;
    switch ((p->pattern >> 16) % 5) {
        case 0: return WALK_SKIP_CHILDREN;
        case 1: return WALK_SKIP_TO_POP;
        default: return WALK_CONTINUE;
    }
}

inline int count_postorder(state *, uint64_t user) {
    (*(uint64_t *)user)++;
    return WALK_CONTINUE;
}

// ---- extras and clones -----------------------------------------------------------------

#ifdef FUZZCHECK_HAVE_VERTEX
// No program gives a model extra vertex blocks or clones a palette, but the library offers
// both, so they get the loaded palette's hostile records too: a copy of the palette's
// records becomes the model's one extra block, after which every record of the palette must
// be found again one palette size further on, the palette must save with its size grown by
// the block, and a clone must hold the palette and the block in one.
inline std::string check_extras(model *m) {
    node *palette = m->vertex_palette;
    if (!palette || !palette->body || m->extras) return "";
    int32_t size = vertex_palette_get_size(palette);
    if (size <= 8) return "";
    const uint8_t *block = (const uint8_t *)palette->body;
    model_extra *extra = (model_extra *)std::malloc(sizeof(model_extra));
    uint8_t *copy = (uint8_t *)std::malloc((size_t)size - 8);
    if (!extra || !copy) std::abort();
    std::memcpy(copy, block + 8, (size_t)size - 8);
    *extra = model_extra{copy, (uint32_t)size - 8};
    m->extras = array_create<model_extra *>(1);
    m->extras = array_append_ptr(m->extras, extra);

    std::string problem;
    for (uint32_t off = 8; off < (uint32_t)size && problem.empty();) {
        uint16_t length;
        std::memcpy(&length, block + off + 2, 2);
        vertex a, b;
        std::memset(&a, 0x5A, sizeof a);
        std::memset(&b, 0x5A, sizeof b);
        int found_a = vertex_lookup(m, off, &a);
        int found_b = vertex_lookup(m, (uint32_t)size + off - 8, &b);
        if (found_a != found_b || (found_a && std::memcmp(&a, &b, sizeof a) != 0))
            problem = format("the vertex at palette offset %u differs from its copy in the extra block", off);
        if (length < 4) break;
        off += length;
    }
    vertex v;
    vertex_lookup(m, (uint32_t)size * 2 - 8, &v);  // just behind the extra block
    vertex_lookup(m, 0xFFFFFFFFu, &v);

    if (problem.empty()) {
        model *target = model_new();
        model_use_pool(target);
        node *clone = vertex_palette_clone(palette, m, target);
        if (clone) {
            int32_t total = vertex_palette_get_size(clone);
            const uint8_t *cb = (const uint8_t *)clone->body;
            if (total != 2 * size - 8)
                problem = format("the clone's size is %d, not %d", total, 2 * size - 8);
            else if (std::memcmp(cb + 8, block + 8, (size_t)size - 8) != 0 ||
                     std::memcmp(cb + size, copy, (size_t)size - 8) != 0)
                problem = "the clone does not hold the palette and its extra block";
            if (!(clone->flags & NODE_POOLED)) node_free(clone);
        }
        model_free(target);
    }
    if (problem.empty()) {
        memory_file out("extras");
        bfile *f = bfile_create(out.path());
        if (!f) std::abort();
        state *s = state_new();
        s->model = m;
        vertex_palette_save(palette, s, f);
        state_free(s);
        bfile_close(f);
        std::vector<uint8_t> saved = out.read();
        int32_t written =
            saved.size() >= 8
                ? (int32_t)((uint32_t)saved[4] << 24 | (uint32_t)saved[5] << 16 | (uint32_t)saved[6] << 8 | saved[7])
                : -1;
        if (written != 2 * size - 8)
            problem = format("the palette saved with extras has size %d, not %d", written, 2 * size - 8);
    }
    return problem;
}
#else
inline std::string check_extras(model *) { return ""; }
#endif

// ---- harness 1: load and walk ----------------------------------------------------------

// Loads the input as every program does (pooled model, with a recfind-like hook) and as a
// model without pool, checks the tree, walks it as recdump does, with mixed walk results,
// post-order, and frees it.
inline std::string check_load_walk(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("load_walk");
    input.write(data, size);
    uint32_t seed = 0;
    for (size_t i = 0; i < size && i < 64; i++) seed = seed * 31 + data[i];
    for (int pooled = 1; pooled >= 0; pooled--) {
        load_watch w;
        int loaded;
        bool consumed_all;
        model *m = load_file(input.path(), data, pooled, &w, &loaded, &consumed_all);
        if (w.bad_position) {
            model_free(m);
            return "the stream left the file or went backwards between two records";
        }
        if (loaded) {
            uint64_t count;
            std::string problem = check_tree(m, w.placed, &count);
            if (problem.empty() && count != w.placed)
                problem = format("the tree holds %llu of the %llu records the loader placed", (unsigned long long)count,
                                 (unsigned long long)w.placed);
            if (!problem.empty()) {
                model_free(m);
                return problem;
            }
            walk_probe p{};
            model_walk(m, walk_handler{probe_continue, (uint64_t)&p});
            if (p.problem) {
                model_free(m);
                return p.problem;
            }
            if (p.visited != count) {
                model_free(m);
                return format("a full walk visited %llu of %llu nodes", (unsigned long long)p.visited,
                              (unsigned long long)count);
            }
            walk_probe mixed{};
            mixed.pattern = seed;
            model_walk(m, walk_handler{probe_mixed, (uint64_t)&mixed});
            if (mixed.visited > count) {
                model_free(m);
                return "a walk with skips visited more nodes than the tree holds";
            }
            if (pooled) {
                std::string extras = check_extras(m);
                if (!extras.empty()) {
                    model_free(m);
                    return extras;
                }
            }
            uint64_t post = 0;
            model_walk_postorder(m, walk_handler{count_postorder, (uint64_t)&post});
            if (post != count) {
                model_free(m);
                return format("the post-order walk visited %llu of %llu nodes", (unsigned long long)post,
                              (unsigned long long)count);
            }
        } else if (m->root) {
            model_free(m);
            return "a failed load left a root";
        }
        model_free(m);
    }
    return "";
}

// ---- harness 2: load, save, load, save -------------------------------------------------

inline std::string first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    return format("sizes %zu and %zu, first difference at offset %zu", a.size(), b.size(), i);
}

inline std::vector<uint8_t> save_model(model *m, memory_file &out) {
    bfile *f = bfile_create(out.path());
    if (!f) std::abort();
    model_save(m, f);
    bfile_close(f);
    return out.read();
}

// A file that loaded is written; the copy must load again and be written the same, byte for
// byte. When the loader kept the whole input (it read to the end), the first copy must equal
// the input, except for the Pop Level headers the loader turned from little-endian.
inline std::string check_roundtrip(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("roundtrip_in"), first("roundtrip_1"), second("roundtrip_2");
    input.write(data, size);
    load_watch w;
    int loaded;
    bool consumed_all;
    model *m = load_file(input.path(), data, true, &w, &loaded, &consumed_all);
    if (!loaded) {
        model_free(m);
        return "";
    }
    std::vector<uint8_t> copy1 = save_model(m, first);
    // A little-endian Pop Level header at the very start becomes the root once turned
    // around; its copy then starts with a Pop Level at level 0, which a loader takes for
    // trailing garbage. That copy cannot load again.
    bool pop_root = m->root->opcode == 11 && !w.corrected.empty() && w.corrected[0].first == 0;
    model_free(m);
    if (consumed_all) {
        std::vector<uint8_t> expected(data, data + size);
        for (auto &c : w.corrected)
            for (int k = 0; k < 4; k++) expected[c.first + k] = (uint8_t)(c.second >> (24 - 8 * k));
        if (copy1 != expected)
            return "the copy of a wholly kept file differs from it: " + first_difference(expected, copy1);
    }
    load_watch w2;
    m = load_file(first.path(), copy1.data(), false, &w2, &loaded, &consumed_all);
    if (!loaded) {
        model_free(m);
        return pop_root ? "" : "the copy of a loaded file does not load";
    }
    if (!consumed_all) {
        model_free(m);
        return "the copy of a loaded file is not read to its end";
    }
    std::vector<uint8_t> copy2 = save_model(m, second);
    model_free(m);
    if (copy2 != copy1) return "the second copy differs from the first: " + first_difference(copy1, copy2);
    return "";
}

}  // namespace fuzzcheck
