// The check behind fuzz_mend, shared with tests/test_fuzz_regressions.cpp and the salvage
// tests: any input is salvaged as recmend does, and the salvaged file must be what the
// salvage result describes, load with every level closed, and be its own salvage.
#pragma once

#include "fuzz_checks.h"
#include "model/salvage.h"

namespace fuzzcheck {

// Salvages `input` into a file and returns the salvaged bytes in *out (empty when
// nothing was kept), with the result in *s (freed by the caller).
inline int salvage_file(const char *input, memory_file &output, model_salvage *s, std::vector<uint8_t> *out) {
    model *m = model_new();
    if (!m) std::abort();
    model_use_pool(m);
    bfile *f = bfile_open(input);
    if (!f) std::abort();
    int kept = model_load_salvage(m, f, s);
    bfile_close(f);
    if (kept != (m->root != nullptr)) kept = -1;
    model_free(m);
    out->clear();
    if (kept != 1) return kept;
    bfile *in = bfile_open(input);
    bfile *o = bfile_create(output.path());
    if (!in || !o) std::abort();
    int written = model_salvage_write(s, in, o);
    bfile_close(in);
    if (!bfile_close(o) || !written) return -2;
    *out = output.read();
    return 1;
}

inline std::string check_mend(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("mend-in"), output("mend-out"), again("mend-again");
    input.write(data, size);

    // What the ordinary load makes of the input.
    load_watch w;
    int loaded = 0;
    bool consumed_all = false;
    model_free(load_file(input.path(), data, true, &w, &loaded, &consumed_all));

    model_salvage s;
    std::vector<uint8_t> out;
    int kept = salvage_file(input.path(), output, &s, &out);
    struct freer {
        model_salvage *s;
        ~freer() { model_salvage_free(s); }
    } free_s{&s};
    if (kept == -1) return "salvage result and model root disagree";
    if (kept == -2) return "salvaged file not written whole";
    if (s.kept > size) return format("kept %llu bytes of %zu", (unsigned long long)s.kept, size);
    if (!kept) {
        // Not even the first record: the ordinary load cannot do better, unless it takes a
        // length below 4 as a bare header.
        if (loaded && s.stop != SALVAGE_SHORT_LENGTH)
            return format("nothing kept (stop %d) of a file that loads", s.stop);
        return "";
    }
    if (loaded && consumed_all && s.stop != SALVAGE_END && s.stop != SALVAGE_SHORT_LENGTH)
        return format("a file that loads whole was cut at %llu (stop %d)", (unsigned long long)s.kept, s.stop);
    if (s.stop == SALVAGE_END && s.kept != size) return "stopped at the end before the end";

    // The salvaged file: the kept bytes, the kept palette part, one pop per open level.
    if (out.size() != model_salvage_output_size(&s)) return "salvaged file size differs from the result";
    if (std::memcmp(out.data(), data, s.kept) != 0) return "kept bytes differ from the input";
    uint64_t at = s.kept;
    if (s.palette_size > 0) {
        if ((uint64_t)s.palette_size < 8 || s.kept + (uint64_t)s.palette_size > size)
            return "palette part outside the input";
        const uint8_t *p = out.data() + at;
        uint32_t stated = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        if (std::memcmp(p, data + at, 4) != 0 || stated != (uint32_t)s.palette_size ||
            std::memcmp(p + 8, data + at + 8, (size_t)s.palette_size - 8) != 0)
            return "palette part is not the input's with its size";
        at += (uint64_t)s.palette_size;
    }
    for (int i = array_count(s.open) - 1; i >= 0; i--, at += 4) {
        const uint8_t *p = out.data() + at;
        uint16_t pop = salvage_pop_for(s.open[i]);
        if (p[0] != pop >> 8 || p[1] != (pop & 0xFF) || p[2] != 0 || p[3] != 4)
            return "closing pop records out of order";
    }
    if (s.stop == SALVAGE_END && array_count(s.open) == 0 && out != std::vector<uint8_t>(data, data + size))
        return "sound input not copied unchanged";

    // It loads whole, with every level closed, and salvaging it again changes nothing.
    int reloaded = 0;
    bool reconsumed = false;
    load_watch w2;
    model_free(load_file(output.path(), out.data(), true, &w2, &reloaded, &reconsumed));
    if (!reloaded || !reconsumed) return "salvaged file does not load whole";
    model_salvage s2;
    std::vector<uint8_t> out2;
    int kept2 = salvage_file(output.path(), again, &s2, &out2);
    bool sound = kept2 == 1 && s2.stop == SALVAGE_END && array_count(s2.open) == 0 && out2 == out;
    int stop2 = s2.stop;
    model_salvage_free(&s2);
    if (!sound) return format("salvaged file is not sound (stop %d)", stop2);
    return "";
}

}  // namespace fuzzcheck
