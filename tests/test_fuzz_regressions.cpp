// Every input that once made a fuzzing harness fail is kept under fuzz/regressions/<harness>/
// and replayed here through the harness's own check (fuzz/fuzz_checks.h and its siblings), so
// that the plain and the sanitizer builds of the suite guard each fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_bfile_check.h"
#include "../fuzz/fuzz_checks.h"
#include "../fuzz/fuzz_mend_check.h"
#include "../fuzz/fuzz_parallel_check.h"
#if __has_include("pointset.h")
#include "../fuzz/fuzz_pointset_check.h"
// Set where pointset.h can be included, so that a build without it still compiles and simply has
// no PointSet test at the end.
#define HAVE_POINTSET_CHECK 1
#endif
#if __has_include("check.h")
#include "../fuzz/fuzz_check_check.h"
#define HAVE_RECCHECK_CHECK 1
#endif
#if __has_include("convert.h")
#include "../fuzz/fuzz_convert_check.h"
#define HAVE_CONVERT_CHECK 1
#endif

namespace {

using check_function = std::string (*)(const uint8_t *, size_t);

// Gives an empty list when the harness has no folder yet, which replay turns into a skip instead
// of an error.
std::vector<std::string> kept_inputs(const std::string &harness) {
    std::vector<std::string> files;
    std::filesystem::path dir = std::filesystem::path(MODELDB_SOURCE_DIR) / "fuzz" / "regressions" / harness;
    if (!std::filesystem::is_directory(dir)) return files;
    for (auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path().string());
    // Directory iteration promises no order; sorting keeps the replay order the same from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const std::string &harness, check_function check) {
    std::vector<std::string> files = kept_inputs(harness);
    // GTEST_SKIP also returns from this helper, so the loop is not entered and the test is
    // reported as skipped, not as passed.
    if (files.empty()) GTEST_SKIP() << "no kept inputs for " << harness;
    for (const std::string &path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The library is started and shut down around each input, so one replay does not run
        // inside the session of the one before.
        modeldb::modeldb_init();
        std::string problem = check(data.data(), data.size());
        modeldb::modeldb_exit();
        // A check answers with an empty string when it finds nothing wrong. EXPECT lets the
        // remaining inputs run after a failure, and the path tells which one failed.
        EXPECT_EQ(problem, "") << path;
    }
}

}  // namespace

TEST(FuzzRegressions, LoadWalk) { replay("fuzz_load_walk", fuzzcheck::check_load_walk); }
TEST(FuzzRegressions, RoundTrip) { replay("fuzz_roundtrip", fuzzcheck::check_roundtrip); }
TEST(FuzzRegressions, Mend) { replay("fuzz_mend", fuzzcheck::check_mend); }
TEST(FuzzRegressions, Parallel) { replay("fuzz_parallel", fuzzcheck::check_parallel); }
TEST(FuzzRegressions, Bfile) { replay("fuzz_bfile", fuzzcheck::check_bfile); }
#ifdef HAVE_RECCHECK_CHECK
TEST(FuzzRegressions, Check) { replay("fuzz_check", fuzzcheck::check_check); }
#endif
#ifdef HAVE_CONVERT_CHECK
TEST(FuzzRegressions, Convert) { replay("fuzz_convert", fuzzcheck::check_convert); }
#endif
#ifdef HAVE_POINTSET_CHECK
TEST(FuzzRegressions, PointSet) { replay("fuzz_pointset", fuzzcheck::check_pointset); }
#endif
