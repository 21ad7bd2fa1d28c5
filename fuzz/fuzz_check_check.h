// The check behind fuzz_check, shared with tests/test_fuzz_regressions.cpp: reccheck's
// checks on any input never crash, give every input that the library cannot load at least
// one error, keep their findings in file order inside the file, and find the same on one
// thread as on four with a grain of one byte (the threads' load on every input).
#pragma once

#include <algorithm>

#include "check.h"
#include "fuzz_checks.h"

namespace fuzzcheck {

inline std::string describe(const check_report &r) {
    std::string out;
    for (const check_finding &x : r.findings)
        out += format("%llu %d %d %s\n", (unsigned long long)x.offset, x.severity, x.opcode, x.what.c_str());
    return out;
}

inline std::string check_check(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("check_in");
    input.write(data, size);

    // The library's own verdict, by the plain load every program makes.
    model *m = model_new();
    if (!m) std::abort();
    model_use_pool(m);
    bfile *f = bfile_open(input.path());
    if (!f) std::abort();
    int loaded = model_load(m, f);
    bfile_close(f);
    model_free(m);

    check_report one, four;
    threads_set_count(1);
    check_database(input.path(), &one);
    threads_set_count(4);
    threads_set_grain(1);
    check_database(input.path(), &four);
    threads_set_grain(0);
    threads_set_count(0);

    if (!one.readable) return "an input in memory cannot be read: " + one.reason;
    if (one.loaded != (loaded != 0)) return format("loaded %d, the checker says %d", loaded, (int)one.loaded);
    if (!loaded && one.errors == 0) return "a file that does not load has no error";
    int errors = 0, warnings = 0;
    for (size_t i = 0; i < one.findings.size(); i++) {
        const check_finding &x = one.findings[i];
        if (x.offset > size) return format("finding at %llu of %zu bytes", (unsigned long long)x.offset, size);
        if (i && x.offset < one.findings[i - 1].offset) return "findings out of file order";
        if (x.what.empty()) return "a finding that says nothing";
        (x.severity == CHECK_ERROR ? errors : warnings)++;
    }
    if (errors != one.errors || warnings != one.warnings) return "counts differ from the findings";
    std::string a = describe(one), b = describe(four);
    if (a != b) return "threads find otherwise:\n" + a + "--\n" + b;
    return "";
}

}  // namespace fuzzcheck
