// The parallel load, save and release against the sequential ones, on inputs of any size:
// the check takes a grain of one byte, so that every input of two bytes and more is
// spread over threads (one chunk, the scan, the join and the replay of messages and hook
// calls; the writer's pieces and its palette parts). Loads with and without hook, and with
// a hook that stops the load after a number of records taken from the input, must give the
// same results, stream positions, hook calls, messages, saved bytes and walks (the text walk
// against the ordinary one), and the threads' model may hold little more than the sequential one.
#pragma once

#include "fuzz_checks.h"

namespace fuzzcheck {

// While it lives, what the library prints on standard error is kept in memory.
class stderr_text {
   public:
    stderr_text() {
        std::fflush(stderr);
        saved_ = stderr;
        memory_ = open_memstream(&text_, &length_);
        if (!memory_) std::abort();
        stderr = memory_;
    }
    ~stderr_text() {
        if (memory_) take();
        std::free(text_);
    }
    stderr_text(const stderr_text &) = delete;
    stderr_text &operator=(const stderr_text &) = delete;

    std::string take() {
        std::fflush(memory_);
        stderr = saved_;
        std::string text(text_, length_);
        std::fclose(memory_);
        memory_ = nullptr;
        return text;
    }

   private:
    FILE *saved_, *memory_;
    char *text_ = nullptr;
    size_t length_ = 0;
};

struct parallel_outcome {
    int loaded = 0;
    bool at_end = false;
    uint64_t held = 0;  // the blocks of the model's pool after the load, in bytes
    std::string hooked, messages, saved, walked;

    bool operator==(const parallel_outcome &o) const {
        return loaded == o.loaded && at_end == o.at_end && hooked == o.hooked && messages == o.messages &&
               saved == o.saved && walked == o.walked;
    }
};

// A walk's lines as recdump's depend on the walk: each visited node's type and level count.
inline int parallel_walk_line(state *s, uint64_t out) {
    *(std::string *)out += std::to_string(s->current->opcode) + " " + std::to_string(s->level_count) + "\n";
    return WALK_CONTINUE;
}

inline void parallel_text_line(const node *n, int level_count, bfile *text, uint64_t) {
    std::string line = std::to_string(n->opcode) + " " + std::to_string(level_count) + "\n";
    bfile_write_bytes(text, line.data(), (uint32_t)line.size());
}

// The walk as recdump makes it: the threads' text walk, or, when it does not qualify, the
// ordinary walk.
inline std::string parallel_walk(model *m) {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    if (!out) std::abort();
    int made = model_walk_text_parallel(m, parallel_text_line, 0, out);
    std::fclose(out);
    std::string walked = made ? std::string(text, length) : std::string();
    std::free(text);
    if (!made) model_walk(m, walk_handler{parallel_walk_line, (uint64_t)&walked});
    return walked;
}

struct parallel_hook {
    bfile *f;
    std::string *calls;
    uint64_t left;  // records before the hook stops the load
};

inline int parallel_record(node *n, uint64_t user) {
    parallel_hook *h = (parallel_hook *)user;
    *h->calls += std::to_string(n->opcode) + "@" + std::to_string(bfile_get_position(h->f)) + " ";
    return h->left-- ? 1 : 0;
}

// mode 0: no hook; 1: a hook; 2: a hook that stops after `stop_after` records.
inline parallel_outcome parallel_run(const char *path, int threads, int mode, uint64_t stop_after) {
    threads_set_count(threads);
    parallel_outcome o;
    stderr_text text;
    model *m = model_new();
    if (!m) std::abort();
    model_use_pool(m);
    bfile *f = bfile_open(path);
    if (!f) std::abort();
    parallel_hook h{f, &o.hooked, mode == 2 ? stop_after : ~(uint64_t)0};
    o.loaded = mode ? model_load_with_hook(m, f, model_load_hook{parallel_record, (uint64_t)&h}) : model_load(m, f);
    o.at_end = bfile_at_end(f);
    o.held = (uint64_t)pool_block_count(m->pool) * POOL_BLOCK_SIZE;
    o.hooked += "end " + std::to_string(bfile_get_position(f));
    bfile_close(f);
    if (o.loaded) {
        o.walked = parallel_walk(m);
        memory_file out("parallel_out");
        std::vector<uint8_t> bytes = save_model(m, out);
        o.saved.assign(bytes.begin(), bytes.end());
    }
    model_free(m);
    o.messages = text.take();
    return o;
}

inline std::string check_parallel(const uint8_t *data, size_t size) {
    memory_file input("parallel_in");
    input.write(data, size);
    threads_set_grain(1);
    std::string problem;
    for (int mode = 0; mode < 3 && problem.empty(); mode++) {
        uint64_t stop_after = size ? data[size - 1] : 0;
        parallel_outcome a = parallel_run(input.path(), 1, mode, stop_after);
        parallel_outcome b = parallel_run(input.path(), 4, mode, stop_after);
        // What the threads' model holds after a whole load: the sequential model's blocks,
        // and what a partly used block per pool of the four workers and the joined arrays'
        // block add. (A load the hook stopped keeps what the threads decoded of the whole
        // file until the model is freed, where the sequential one stops decoding.)
        if (a == b && mode < 2 && b.held > a.held + a.held * 15 / 100 + 8 * (uint64_t)POOL_BLOCK_SIZE) {
            problem = format("mode %d: the threads' model holds %llu bytes, the sequential one %llu", mode,
                             (unsigned long long)b.held, (unsigned long long)a.held);
            break;
        }
        if (a == b) continue;
        problem = format("mode %d: loaded %d and %d, at end %d and %d, saved %zu and %zu bytes%s", mode, a.loaded,
                         b.loaded, (int)a.at_end, (int)b.at_end, a.saved.size(), b.saved.size(),
                         a.saved == b.saved ? "" : " (they differ)");
        if (a.hooked != b.hooked) problem += "\nhook calls, sequential: " + a.hooked + "\nparallel: " + b.hooked;
        if (a.walked != b.walked) problem += "\nwalk, sequential:\n" + a.walked + "parallel:\n" + b.walked;
        if (a.messages != b.messages) problem += "\nmessages, sequential:\n" + a.messages + "parallel:\n" + b.messages;
    }
    threads_set_grain(0);
    threads_set_count(0);
    return problem;
}

}  // namespace fuzzcheck
