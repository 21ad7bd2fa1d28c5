// The check behind fuzz_mend, shared with tests/test_fuzz_regressions.cpp and the salvage
// tests: any input is salvaged as recmend does, past its damage and stopping at the first,
// and each salvaged file must be what the salvage result describes, keep the records of
// the input that load soundly before its first damage, load without a message with every
// level closed, and be its own salvage.
#pragma once

#include "fuzz_checks.h"
#include "records/salvage.h"

namespace fuzzcheck {

// Salvages the file `input` into `output` and returns the salvaged bytes in *out (empty
// when nothing was kept), with the result in *s (freed by the caller).
inline int salvage_file(const char *input, memory_file &output, model_salvage *s, std::vector<uint8_t> *out,
                        int first_damage = 0) {
    bfile *f = bfile_open(input);
    if (!f) std::abort();
    int kept = model_salvage_read(f, first_damage, s);
    bfile_close(f);
    out->clear();
    if (kept != 1) return kept;
    bfile *o = bfile_create(output.path());
    if (!o) std::abort();
    int written = model_salvage_write(s, o);
    if (!bfile_close(o) || !written) return -2;
    *out = output.read();
    return 1;
}

// The messages a load (and a walk) of a file posts, and how far it read records before
// the first message.
struct quiet_load {
    int loaded = 0;
    bool consumed_all = false;
    int messages = 0;            // of the load and of a walk over its tree
    uint64_t sound_end = 0;      // the end of the last record placed before any message
    uint64_t sound_records = 0;  // records placed before any message
};

struct message_watch {
    bfile *f;
    diag_capture *c;
    quiet_load *q;
};

inline int watch_messages(node *, uint64_t user) {
    message_watch *w = (message_watch *)user;
    if (!w->c->records || array_count(w->c->records) == 0) {
        w->q->sound_end = bfile_get_position(w->f);
        w->q->sound_records++;
    }
    return 1;
}

inline int walk_nothing(state *, uint64_t) { return WALK_CONTINUE; }

inline quiet_load load_quietly(const char *path) {
    quiet_load q;
    model *m = model_new();
    if (!m) std::abort();
    model_use_pool(m);
    bfile *f = bfile_open(path);
    if (!f) std::abort();
    diag_capture c{};
    message_watch w{f, &c, &q};
    diag_capture_begin(&c);
    q.loaded = model_load_with_hook(m, f, model_load_hook{watch_messages, (uint64_t)&w});
    q.consumed_all = bfile_at_end(f);
    bfile_close(f);
    if (q.loaded) model_walk(m, walk_handler{walk_nothing, 0});
    diag_capture_end();
    q.messages = c.records ? array_count(c.records) : 0;
    diag_capture_clear(&c);
    model_free(m);
    return q;
}

// One salvage of the input (`first_damage` as recmend's option) and the checks of its output.
inline std::string check_salvage(const uint8_t *data, size_t size, const quiet_load &in, memory_file &input,
                                 int first_damage, model_salvage *s, std::vector<uint8_t> *out) {
    memory_file output("mend-out"), again("mend-again");
    int kept = salvage_file(input.path(), output, s, out, first_damage);
    const char *mode = first_damage ? " (first damage)" : "";
    if (kept == -2) return format("salvaged file not written whole%s", mode);
    uint64_t first = s->stretch_count ? s->stretches[0].start : size;
    if (s->stretch_count && s->stretches[0].palette_stop != SALVAGE_PALETTE_WHOLE) first = s->stretches[0].palette_at;
    if (!kept) {
        // Not even the first record: the ordinary load cannot do better without a message,
        // unless it takes a length below 4 as a bare header.
        if (in.sound_records && in.loaded && s->stop != SALVAGE_SHORT_LENGTH && s->stop != SALVAGE_REGISTERED)
            return format("nothing kept (stop %d) of a file whose first record loads%s", s->stop, mode);
        return "";
    }
    if (out->size() != model_salvage_output_size(s))
        return format("salvaged file size differs from the result%s", mode);

    // Every record that the ordinary load reads before its first message is kept as it is:
    // the damage starts behind them, unless it is a record that the load takes silently but
    // that frames nothing (a length below 4) or that a walk refuses (a second Header...), a
    // second record at the outermost level, which the load places before it fails, or a
    // record of an unknown type whose length runs over sound records.
    int why = s->stretch_count ? s->stretches[0].stop : SALVAGE_END;
    bool silent = why == SALVAGE_SHORT_LENGTH || why == SALVAGE_REGISTERED || why == SALVAGE_SWALLOWS ||
                  (why == SALVAGE_SECOND_ROOT && !in.loaded);
    if (first < in.sound_end && !silent)
        return format("damage found at %llu (stop %d) inside records that load soundly up to %llu%s",
                      (unsigned long long)first, why, (unsigned long long)in.sound_end, mode);
    uint64_t prefix = first < in.sound_end ? first : in.sound_end;
    if (out->size() < prefix || std::memcmp(out->data(), data, (size_t)prefix) != 0)
        return format("the records that load soundly are not kept as they are%s", mode);
    if (s->stretch_count == 0 && s->closed == 0 && *out != std::vector<uint8_t>(data, data + size))
        return format("sound input not copied unchanged%s", mode);
    // A file that loads whole without a message is mended only where a length below 4
    // frames nothing, or where a record of an unknown type runs over sound records.
    bool whole = in.loaded && in.consumed_all && in.messages == 0;
    for (uint32_t i = 0; whole && i < s->stretch_count; i++)
        if (s->stretches[i].stop != SALVAGE_SHORT_LENGTH && s->stretches[i].stop != SALVAGE_SWALLOWS)
            return format("a file that loads whole without a message was mended at %llu (stop %d)%s",
                          (unsigned long long)s->stretches[i].start, s->stretches[i].stop, mode);
    if (whole && !s->stretch_count && s->closed)
        return format("a file that loads whole without a message had levels closed%s", mode);

    // It loads whole without a message, and salvaging it again changes nothing.
    quiet_load o = load_quietly(output.path());
    if (!o.loaded || !o.consumed_all) return format("salvaged file does not load whole%s", mode);
    if (o.messages) return format("salvaged file loads with %d messages%s", o.messages, mode);
    model_salvage s2;
    std::vector<uint8_t> out2;
    int kept2 = salvage_file(output.path(), again, &s2, &out2, first_damage);
    bool sound = kept2 == 1 && s2.stretch_count == 0 && s2.closed == 0 && out2 == *out;
    int stop2 = s2.stop;
    model_salvage_free(&s2);
    if (!sound) return format("salvaged file is not sound (stop %d)%s", stop2, mode);
    return "";
}

inline std::string check_mend(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("mend-in");
    input.write(data, size);
    quiet_load in = load_quietly(input.path());

    model_salvage past{}, first{};
    std::vector<uint8_t> out_past, out_first;
    struct freer {
        model_salvage *a, *b;
        ~freer() {
            model_salvage_free(a);
            model_salvage_free(b);
        }
    } free_both{&past, &first};
    std::string problem = check_salvage(data, size, in, input, 0, &past, &out_past);
    if (problem.empty()) problem = check_salvage(data, size, in, input, 1, &first, &out_first);
    if (!problem.empty()) return problem;
    // Past the damage, nothing that stopping at it keeps is lost.
    if (past.kept_counts.records < first.kept_counts.records || past.kept_counts.vertices < first.kept_counts.vertices)
        return format(
            "salvage past the damage keeps fewer records (%llu, %llu vertices) than at the first (%llu, %llu)",
            (unsigned long long)past.kept_counts.records, (unsigned long long)past.kept_counts.vertices,
            (unsigned long long)first.kept_counts.records, (unsigned long long)first.kept_counts.vertices);
    return "";
}

}  // namespace fuzzcheck
