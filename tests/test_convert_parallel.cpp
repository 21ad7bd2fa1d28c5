// The conversion spread over threads on the layouts that writers make: flat lists of faces
// under the header (palettes among them), deep nesting, one wide group, many small shapes.
// The threaded document is the one-thread document; what the threads hold, and how the
// program ends when memory runs out, are checked on the built program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "convert.h"
#include "convert_detail.h"
#include "fixture.h"
#include "library.h"
#include "scene.h"
#include "vrml.h"

using namespace modeldb;
using scene::face_spec;
using scene::vtx;

namespace {

// A grid of side x side cells, two triangles each, over a vertex palette of its corners.
struct grid {
    int side;
    std::vector<int32_t> at;
    grid(fixture::builder &b, int side_) : side(side_) {
        std::vector<vtx> corners;
        for (int i = 0; i < (side + 1) * (side + 1); i++) {
            vtx v{(double)(i % (side + 1)), (double)(i / (side + 1)), (double)(i * 7919 % 1000) / 64.0};
            if (i % 5 == 0) v.kind = 71, v.u = (float)(i % 3), v.v = 0.5f;
            if (i % 7 == 0) v.flags = 0x1000, v.packed = scene::packed(i % 256, 40, 90);  // packed colour
            corners.push_back(v);
        }
        at = scene::palette(b, corners);
    }
    std::vector<int32_t> triangle(int k) const {
        int c = (k / 2) % (side * side), x = c % side, y = c / side;
        int a = y * (side + 1) + x, e = a + side + 2;
        return k % 2 ? std::vector<int32_t>{at[a], at[e], at[e - 1]} : std::vector<int32_t>{at[a], at[a + 1], at[e]};
    }
};

// Faces of a few kinds: colours, a material and a texture that the file may register only
// later, light modes that colour by vertex, a hidden face now and then.
face_spec kind_of(int k) {
    face_spec f;
    f.color_index = (uint32_t)(k / 50 % 4) * 128 + 127;
    if (k % 11 == 0) f.material = 3;
    if (k % 13 == 0) f.texture = 1;
    if (k % 17 == 0) f.light_mode = 1;
    if (k % 97 == 0) f.flags = 0x04000000;  // hidden
    return f;
}

// Flat: every face straight under the header. `faces_first` faces come before the vertex
// palette (they find no vertices in it), and the list holds palettes, a group and a matrix
// among the faces, which the walk registers or applies in its order.
std::string flat_file(int faces, int faces_first) {
    fixture::builder b;
    b.header();
    b.push();
    int k = 0;
    std::vector<int32_t> early = {8, 48, 88};
    for (; k < faces_first; k++) scene::polygon(b, kind_of(k), early);
    grid g(b, 40);
    for (; k < faces; k++) {
        if (k == faces / 3) scene::material(b, {.index = 3});
        if (k == faces / 2) scene::texture(b, "late.rgb", 1);
        if (k == 2 * faces / 3) {
            scene::group(b, "g");
            b.push();
            for (int i = 0; i < 40; i++) scene::polygon(b, kind_of(k + i), g.triangle(k + i));
            b.pop();
        }
        if (k == 3 * faces / 4) scene::translate(b, 100, 0, 0);
        scene::polygon(b, kind_of(k), g.triangle(k));
    }
    b.pop();
    return b.file("flat.flt");
}

// Deep: groups nested `levels` deep, each holding a face and the next group, and below them
// Push Level records alone.
std::string deep_file(int levels, int bare_levels) {
    fixture::builder b;
    b.header();
    grid g(b, 8);
    b.push();
    for (int i = 0; i < levels; i++) {
        scene::group(b, "g");
        b.push();
        scene::polygon(b, kind_of(i), g.triangle(i));
        if (i % 3 == 0) scene::polygon(b, kind_of(i + 1), g.triangle(i + 1));
    }
    for (int i = 0; i < bare_levels; i++) b.push();
    for (int i = 0; i < bare_levels; i++) b.pop();
    for (int i = 0; i < levels; i++) b.pop();
    b.pop();
    return b.file("deep.flt");
}

// Wide: one group holding every face.
std::string wide_file(int faces) {
    fixture::builder b;
    b.header();
    grid g(b, 30);
    b.push();
    scene::group(b, "wide");
    b.push();
    for (int k = 0; k < faces; k++) scene::polygon(b, kind_of(k), g.triangle(k));
    b.pop();
    b.pop();
    return b.file("wide.flt");
}

// Many small shapes: every face a material of its own (none registered: the default), so
// that each makes a shape of one face.
fixture::builder small_shapes(int faces) {
    fixture::builder b;
    b.header();
    std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    b.push();
    for (int k = 0; k < faces; k++) scene::polygon(b, {.material = (int16_t)(k % 30000)}, at);
    b.pop();
    return b;
}

class convert_parallel_test : public library_test {
   protected:
    void TearDown() override {
        threads_set_count(0);
        threads_set_grain(0);
        library_test::TearDown();
    }

    model *load(const std::string &path) {
        threads_set_count(1);
        bfile *f = bfile_open(path.c_str());
        EXPECT_NE(f, nullptr);
        model *m = model_new();
        model_use_pool(m);
        EXPECT_EQ(model_load(m, f), 1);
        bfile_close(f);
        return m;
    }

    static std::string document(shape **shapes) {
        char *text = nullptr;
        size_t length = 0;
        FILE *doc = open_memstream(&text, &length);
        vrml_out *out = vrml_out_open(doc);
        convert_write(shapes, out);
        EXPECT_EQ(vrml_out_close(out), 1);
        std::fclose(doc);
        std::string s(text, length);
        std::free(text);
        return s;
    }

    // The document of one walk, and the document of the threads at several grains (a few
    // faces a run up to a round of thousands): the threads must have stood for one walk
    // (they give up to it otherwise) and made its bytes, posting what it posts.
    void expect_threads_make_the_document(const std::string &path) {
        model *m = load(path);
        messages.clear();
        shape **one = convert_shapes(m);
        ASSERT_NE(one, nullptr);
        const std::string expected = document(one);
        const std::vector<captured_message> expected_messages = messages;
        convert_free_shapes(one);
        for (uint64_t grain : {(uint64_t)1, (uint64_t)4096, (uint64_t)256 << 10}) {
            SCOPED_TRACE(grain);
            threads_set_count(4);
            threads_set_grain(grain);
            messages.clear();
            shape **threaded = convert_detail::convert_parallel(m, {}, 4);
            ASSERT_NE(threaded, nullptr) << "the threads gave the conversion up";
            EXPECT_TRUE(document(threaded) == expected);
            EXPECT_EQ(messages, expected_messages);
            convert_free_shapes(threaded);
        }
        model_free(m);
        EXPECT_GT(expected.size(), 10000u);
    }
};

TEST_F(convert_parallel_test, FlatFileGivesTheOneThreadDocument) {
    expect_threads_make_the_document(flat_file(6000, 70));
}

TEST_F(convert_parallel_test, DeepFileGivesTheOneThreadDocument) {
    expect_threads_make_the_document(deep_file(3000, 5000));
}

TEST_F(convert_parallel_test, WideGroupGivesTheOneThreadDocument) { expect_threads_make_the_document(wide_file(6000)); }

TEST_F(convert_parallel_test, ManySmallShapesGiveTheOneThreadDocument) {
    expect_threads_make_the_document(small_shapes(5000).file("small.flt"));
}

// The built program in a child process: its exit status, its peak resident memory, and what
// it left in its folder. `address_space` (bytes, 0 for none) limits the child's address space.
struct child_run {
    int status;  // as a shell sees it
    long peak_kib;
    std::string err;
};

child_run run_scenepress(const std::vector<std::string> &args, const char *threads, rlim_t address_space = 0) {
    std::string err_path = fixture::temp_path("child.err");
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MODELDB_THREADS", threads, 1);
        if (address_space) {
            rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(120);
        if (!std::freopen("/dev/null", "w", stdout)) _exit(120);
        std::string tool = fixture::tool_path("scenepress");
        std::vector<char *> argv{tool.data()};
        std::vector<std::string> copies = args;
        for (std::string &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(121);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss,
            fixture::read_file(err_path)};
}

// Thirty thousand shapes of one face each: the threads' document text waits in memory a
// few batches at a time, not a buffer per shape, so the run holds what one thread holds
// within the program's bound (a seventh more, and 64 MiB).
TEST(ConvertParallelProgram, ManySmallShapesHoldWhatOneThreadHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory a while";
#endif
    std::string dir = fixture::fresh_folder("small-shapes");
    std::string input = small_shapes(86000).file("small.flt");
    long peak[2];
    std::string outputs[2];
    for (int t = 0; t < 2; t++) {
        outputs[t] = dir + "/out-" + std::to_string(t) + ".wrl";
        child_run r = run_scenepress({input, outputs[t]}, t ? "4" : "1");
        ASSERT_EQ(r.status, 0) << r.err;
        peak[t] = r.peak_kib;
    }
    EXPECT_TRUE(fixture::read_file(outputs[0]) == fixture::read_file(outputs[1]));
    EXPECT_LE(peak[1], peak[0] + peak[0] / 7 + (64 << 10)) << "one thread " << peak[0] << " KiB";
}

// Out of memory anywhere, on the caller's thread or a worker's, in the library's arrays or
// a container: the library's message and exit -1, no temporary beside the output, the old
// output kept. At each address-space limit the run either succeeds with the one-thread
// document or fails so.
TEST(ConvertParallelProgram, RunningOutOfMemoryOnThreadsFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    std::string dir = fixture::fresh_folder("out-of-memory");
    std::string input = small_shapes(86000).file("small.flt");
    std::string expected_path = dir + "/expected.wrl";
    ASSERT_EQ(run_scenepress({input, expected_path}, "1").status, 0);
    const std::string expected = fixture::read_file(expected_path);
    std::remove(expected_path.c_str());
    const std::string output = dir + "/out.wrl";
    int failed = 0, succeeded = 0;
    for (rlim_t mib = 40; mib <= 400; mib += 20) {
        SCOPED_TRACE(mib);
        fixture::write_file(output, {'o', 'l', 'd'});
        child_run r = run_scenepress({input, output}, "4", mib << 20);
        EXPECT_EQ(fixture::listing(dir), std::set<std::string>{"out.wrl"});
        if (r.status == 0) {
            EXPECT_TRUE(fixture::read_file(output) == expected);
            succeeded++;
            continue;
        }
        failed++;
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(fixture::read_file(output), "old");
        // The library's message for memory, or a load that failed on a record it could not
        // allocate, and nothing after the program's own last line.
        EXPECT_TRUE(r.err.find("memory allocation") != std::string::npos ||
                    r.err.find("could not allocate memory") != std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
}

// On a terminal the threads' conversion moves its progress line as one thread's does: a
// flat file above the line's threshold (64 MiB) shows many percentages while it converts
// (how many depends on how the units' walks finish on a busy machine).
TEST(ConvertParallelProgram, ProgressMovesWhileThreadsConvert) {
    if (std::system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no script(1), or no pseudo-terminal can be made";
    fixture::builder b;
    b.header();
    grid g(b, 200);
    b.push();
    for (int k = 0; b.size() < (66u << 20); k++) scene::polygon(b, {}, g.triangle(k));
    b.pop();
    std::string input = b.file("flat-large.flt");
    b = fixture::builder{};
    std::string session = fixture::temp_path("session.txt"), output = fixture::temp_path("large.wrl");
    std::string line = "MODELDB_THREADS=4 script -qec '" + fixture::tool_path("scenepress") + " " + input + " " +
                       output + "' /dev/null >" + session + " 2>&1 </dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0);
    std::set<int> shown;
    const std::string text = fixture::read_file(session), phase = "scenepress: converting ";
    for (size_t at = text.find(phase); at != std::string::npos; at = text.find(phase, at + 1))
        shown.insert(std::atoi(text.c_str() + at + phase.size()));
    // One thread shows every percentage; the threads' line moves as their units are walked
    // (a loaded machine may hold a thread back for many of them).
    std::string seen;
    for (int p : shown) seen += std::to_string(p) + " ";
    EXPECT_GE(shown.size(), 10u) << seen;
    EXPECT_EQ(shown.count(100), 1u);
}

}  // namespace
