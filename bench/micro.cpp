// Micro-benchmarks of the hot paths: the bfile reads and writes, the loader's per-record
// loop, the writer and the walk, pool allocation, array appends, and the converter's point
// set, transformation and VRML text when those parts are built.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modeldb.h"
#include "terrain.h"

#ifdef MODELDB_BENCH_POINTSET
#include "pointset.h"
#include "vrml.h"
#endif
#ifdef MODELDB_BENCH_CONVERT
#include "convert.h"
#endif

using namespace modeldb;

namespace {

// Files shared by the benchmarks, made once in a temporary folder and removed at exit.
struct files {
    std::string dir;
    std::string bytes;    // 4 MiB of varied bytes
    std::string terrain;  // a small terrain database (about 2 MB)
    terrain::totals t;

    files() {
        char pattern[] = "/tmp/modeldb-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        bytes = dir + "/bytes.bin";
        std::vector<unsigned char> data(4 << 20);
        uint32_t x = 12345;
        // A linear congruential generator with a fixed start, so each run reads the same data. The
        // top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        for (auto &b : data) b = (unsigned char)((x = x * 1664525u + 1013904223u) >> 24);
        FILE *f = std::fopen(bytes.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        terrain = dir + "/terrain.flt";
        // Seed 7 and 8 tiles; the totals kept in t supply the byte count for the throughput
        // figures of load and save.
        if (!terrain::write(terrain.c_str(), 7, 8, &t)) std::abort();
        modeldb_init();
    }
    ~files() {
        modeldb_exit();
        std::remove(bytes.c_str());
        std::remove(terrain.c_str());
        rmdir(dir.c_str());
    }
};

files &shared() {
    // Built on the first call and destroyed at normal exit. Callers fetch a path before their
    // timed loop where they can, so that making the files does not count as benchmark time.
    static files f;
    return f;
}

// ---- bfile -------------------------------------------------------------------------------

// Reads the whole 4 MiB file in values of one width, starting one byte in so that every
// 4096-byte block boundary falls inside a value for the wider reads.
template <typename Read>
void read_all(benchmark::State &st, unsigned width, Read read) {
    const std::string &path = shared().bytes;
    for (auto _ : st) {
        bfile *f = bfile_open(path.c_str());
        // This one byte causes the misalignment; the values then start at offset 1.
        bfile_read_uint8(f);
        uint64_t sum = 0;
        // Only whole values are read. Of the 4194303 bytes left, width 4 gives 1048575 reads and
        // leaves 3 bytes; width 76 gives 55188 and leaves 15. The rate below still counts the full
        // 4 MiB, an error of at most 75 bytes.
        uint64_t n = (bfile_get_size(f) - 1) / width;
        for (uint64_t i = 0; i < n; i++) sum += read(f);
        // The sum makes each value count, so the compiler cannot drop the reads as unused.
        benchmark::DoNotOptimize(sum);
        bfile_close(f);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (4 << 20));
}

void BM_bfile_read_uint8(benchmark::State &st) {
    read_all(st, 1, [](bfile *f) { return (uint64_t)bfile_read_uint8(f); });
}
void BM_bfile_read_uint16(benchmark::State &st) {
    read_all(st, 2, [](bfile *f) { return (uint64_t)bfile_read_uint16(f); });
}
void BM_bfile_read_uint32(benchmark::State &st) {
    read_all(st, 4, [](bfile *f) { return (uint64_t)bfile_read_uint32(f); });
}
void BM_bfile_read_float32(benchmark::State &st) {
    // Compared with zero instead of converted: the file holds arbitrary bit patterns, and
    // converting a NaN or a huge float to an integer is undefined behaviour.
    read_all(st, 4, [](bfile *f) { return (uint64_t)(bfile_read_float32(f) != 0.0f); });
}
void BM_bfile_read_float64(benchmark::State &st) {
    read_all(st, 8, [](bfile *f) { return (uint64_t)(bfile_read_float64(f) != 0.0); });
}
void BM_bfile_read_bytes76(benchmark::State &st) {
    read_all(st, 76, [](bfile *f) {
        unsigned char body[76];
        // Adding the last byte ties the result to the buffer's contents as well as to the return
        // value.
        return (uint64_t)bfile_read_bytes(f, body, sizeof body) + body[75];
    });
}
// The loader's framing step: peek the opcode, then read the record header.
void BM_bfile_peek_uint16(benchmark::State &st) {
    // The width is 4, not 6, because the peek leaves the position alone and the header read then
    // consumes the same two bytes again.
    read_all(st, 4, [](bfile *f) { return (uint64_t)bfile_peek_uint16(f) + bfile_read_uint32(f); });
}
BENCHMARK(BM_bfile_read_uint8);
BENCHMARK(BM_bfile_read_uint16);
BENCHMARK(BM_bfile_read_uint32);
BENCHMARK(BM_bfile_read_float32);
BENCHMARK(BM_bfile_read_float64);
BENCHMARK(BM_bfile_read_bytes76);
BENCHMARK(BM_bfile_peek_uint16);

template <typename Write>
void write_all(benchmark::State &st, unsigned width, Write write) {
    const uint64_t total = 4 << 20;
    for (auto _ : st) {
        // Writing to /dev/null keeps the disk out of the figure, leaving the cost of the library's
        // encoding and buffering and of the system calls.
        bfile *f = bfile_create("/dev/null");
        // One leading byte puts the wider values at odd offsets, as in the read benchmarks.
        bfile_write_uint8(f, 1);
        for (uint64_t i = 0; i < (total - 1) / width; i++) write(f, (uint32_t)i);
        bfile_close(f);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)total);
}
void BM_bfile_write_uint16(benchmark::State &st) {
    write_all(st, 2, [](bfile *f, uint32_t v) { bfile_write_uint16(f, (uint16_t)v); });
}
void BM_bfile_write_uint32(benchmark::State &st) {
    write_all(st, 4, [](bfile *f, uint32_t v) { bfile_write_uint32(f, v); });
}
void BM_bfile_write_float64(benchmark::State &st) {
    write_all(st, 8, [](bfile *f, uint32_t v) { bfile_write_float64(f, (double)v); });
}
void BM_bfile_write_bytes76(benchmark::State &st) {
    static const unsigned char body[76] = {1, 2, 3};
    write_all(st, 76, [](bfile *f, uint32_t) { bfile_write_bytes(f, body, sizeof body); });
}
BENCHMARK(BM_bfile_write_uint16);
BENCHMARK(BM_bfile_write_uint32);
BENCHMARK(BM_bfile_write_float64);
BENCHMARK(BM_bfile_write_bytes76);

// ---- model: load, walk, save -------------------------------------------------------------

model *load_terrain() {
    bfile *f = bfile_open(shared().terrain.c_str());
    model *m = model_new();
    model_use_pool(m);
    if (!model_load(m, f)) std::abort();
    bfile_close(f);
    return m;
}

// user is the address of a uint64_t counter, passed as an integer because that is what
// walk_handler carries.
int count_node(state *, uint64_t user) {
    ++*(uint64_t *)user;
    return WALK_CONTINUE;
}

uint64_t record_count() {
    // Counted once by loading and walking the database, then cached. The benchmarks call this
    // after their timed loops, so the extra load does not enter their times.
    static uint64_t n = [] {
        model *m = load_terrain();
        uint64_t count = 0;
        model_walk(m, walk_handler{count_node, (uint64_t)&count});
        model_free(m);
        return count;
    }();
    return n;
}

// The loader's per-record loop over a whole database, freeing included.
void BM_model_load(benchmark::State &st) {
    for (auto _ : st) model_free(load_terrain());
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)record_count());
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)shared().t.bytes);
}
BENCHMARK(BM_model_load)->Unit(benchmark::kMillisecond);

// The loop alone: records without load methods (Push Level, Pop Level, Long ID), read raw.
void BM_model_load_raw(benchmark::State &st) {
    constexpr int RECORDS = 200000;
    static std::string path = [] {
        std::string p = shared().dir + "/raw.flt";
        // Each record starts with a big-endian opcode and a length that includes these four bytes,
        // so a bare Push Level is 0, 10, 0, 4.
        std::vector<unsigned char> bytes = {0, 1, 0, 4, 0, 10, 0, 4};  // Header, Push Level
        for (int i = 0; i < RECORDS; i++) {
            // Each group of four is Push, Long ID, Long ID, Pop, so the depth returns to where it
            // was and 200000 records make 50000 balanced groups. The Long ID length of 12 covers
            // the 4-byte header and 8 bytes of text.
            if (i % 4 == 0)
                bytes.insert(bytes.end(), {0, 10, 0, 4});  // Push Level
            else if (i % 4 == 3)
                bytes.insert(bytes.end(), {0, 11, 0, 4});  // Pop Level
            else
                bytes.insert(bytes.end(), {0, 33, 0, 12, 'r', 'a', 'w', 0, 0, 0, 0, 0});
        }
        // Closes the level that was opened straight after the header.
        bytes.insert(bytes.end(), {0, 11, 0, 4});
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }();
    for (auto _ : st) {
        bfile *f = bfile_open(path.c_str());
        model *m = model_new();
        model_use_pool(m);
        if (!model_load(m, f)) std::abort();
        bfile_close(f);
        model_free(m);
    }
    // The header and the outer Push and Pop are left out of the count: 200000 items stand for
    // 200003 records.
    st.SetItemsProcessed((int64_t)st.iterations() * RECORDS);
}
BENCHMARK(BM_model_load_raw)->Unit(benchmark::kMillisecond);

void BM_model_walk(benchmark::State &st) {
    // Loaded once outside the timed loop, so only the traversal and the callback are measured.
    model *m = load_terrain();
    for (auto _ : st) {
        uint64_t count = 0;
        model_walk(m, walk_handler{count_node, (uint64_t)&count});
        benchmark::DoNotOptimize(count);
    }
    model_free(m);
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)record_count());
}
BENCHMARK(BM_model_walk)->Unit(benchmark::kMillisecond);

void BM_model_save(benchmark::State &st) {
    // The same model is saved on each pass, so loading and freeing stay out of the time.
    model *m = load_terrain();
    for (auto _ : st) {
        bfile *out = bfile_create("/dev/null");
        model_save(m, out);
        bfile_close(out);
    }
    model_free(m);
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)record_count());
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)shared().t.bytes);
}
BENCHMARK(BM_model_save)->Unit(benchmark::kMillisecond);

// One record type's load method over a run of 80-byte faces, against the floor of decoding
// the same records from views into the loaded block (bfile_view): the distance between the
// two is what a record type can gain by decoding whole records from memory.
constexpr int FACES = 50000;

const std::string &faces_file() {
    static std::string path = [] {
        std::string p = shared().dir + "/faces.flt";
        std::vector<unsigned char> bytes;
        for (int i = 0; i < FACES; i++) {
            // Opcode 5 and length 80, big-endian. The file is a bare run of such records with no
            // database header, which is why its users decode it directly and do not call
            // model_load.
            unsigned char r[80] = {0, 5, 0, 80};
            // Fills the body with bytes that vary by record and position; the cast wraps them
            // modulo 256. The fields hold no meaningful values.
            for (int k = 4; k < 80; k++) r[k] = (unsigned char)(i + k);
            bytes.insert(bytes.end(), r, r + 80);
        }
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

void BM_face_load(benchmark::State &st) {
    faces_file();  // starts the library too
    // The method is looked up by opcode, as there is no loader loop here to dispatch to it.
    const nodeinfo *d = nodeinfo_find(5);
    if (!d || !d->load) {
        st.SkipWithError("no face load method registered");
        return;
    }
    for (auto _ : st) {
        model *m = model_new();
        model_use_pool(m);
        state *s = state_new();
        // The load method gets its model through the state, which model_load would otherwise have
        // set up.
        s->model = m;
        bfile *f = bfile_open(faces_file().c_str());
        for (int i = 0; i < FACES; i++) {
            // The node itself lives on the stack, so allocating nodes is not part of this figure.
            // The loop relies on load consuming exactly one 80-byte record per call.
            node n;
            node_init(&n);
            if (!d->load(&n, s, f)) std::abort();
        }
        bfile_close(f);
        state_free(s);
        model_free(m);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * FACES);
}
BENCHMARK(BM_face_load);

void BM_face_view_floor(benchmark::State &st) {
    // The face's fields by width in file order after the 4-byte header: id, then 2-, 4- and
    // 1-byte fields, decoded into host order as a load method would.
    static const uint8_t widths[] = {8, 4, 2, 1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 2, 4, 2,
                                     1, 1, 4, 1, 1, 2, 4, 4, 4, 2, 2, 4, 4, 2, 2};
    for (auto _ : st) {
        model *m = model_new();
        model_use_pool(m);
        bfile *f = bfile_open(faces_file().c_str());
        for (int i = 0; i < FACES; i++) {
            // A view gives the record in place, without a copy, and does not advance the file,
            // hence the skip. Without one the record is copied out: the record at bytes 4080 to
            // 4159, for instance, straddles a 4096-byte block boundary.
            const uint8_t *v = bfile_view(f, 80);
            uint8_t record[80];
            if (!v) {
                bfile_read_bytes(f, record, 80);
                v = record;
            } else {
                bfile_skip(f, 80);
            }
            node n;
            node_init(&n);
            // Assembled from big-endian bytes by shifting, so this step works on a host of either
            // byte order.
            n.opcode = (uint16_t)(v[0] << 8 | v[1]);
            n.length = (uint16_t)(v[2] << 8 | v[3]);
            // 80 bytes less the 4-byte header; the widths above add up to exactly 76, so the loop
            // below fills the body and stops at its end.
            uint8_t *body = (uint8_t *)pool_alloc(m->pool, 76);
            const uint8_t *in = v + 4;
            for (uint8_t w : widths) {
                // The 8-byte id is text and keeps its order. Other fields are reversed, which
                // turns big-endian into little-endian: bytes 0, 0, 1, 2 become 2, 1, 0, 0.
                if (w == 8) std::memcpy(body, in, 8);
                for (int k = 0; k < w && w != 8; k++) body[k] = in[w - 1 - k];
                body += w;
                in += w;
            }
            n.body = body;
            benchmark::DoNotOptimize(n);
        }
        bfile_close(f);
        model_free(m);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * FACES);
}
BENCHMARK(BM_face_view_floor);

// ---- support -------------------------------------------------------------------------------

// A node and a body per record, as the loader asks for them.
void BM_pool_alloc(benchmark::State &st) {
    const int sizes[4] = {(int)sizeof(node), 76, (int)sizeof(node), 12};
    for (auto _ : st) {
        st.PauseTiming();
        // Each pass gets an empty pool. Creating and destroying it happens with the clock stopped,
        // so the figure is that of the allocations alone.
        uint16_t id = pool_create();
        st.ResumeTiming();
        for (int i = 0; i < 100000; i++) benchmark::DoNotOptimize(pool_alloc(id, sizes[i & 3]));
        st.PauseTiming();
        pool_destroy(id);
        st.ResumeTiming();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}
BENCHMARK(BM_pool_alloc);

void BM_array_append_int(benchmark::State &st) {
    for (auto _ : st) {
        int32_t *a = array_create<int32_t>(4);
        // The returned pointer must replace the old one, because an append may move the array when
        // it grows.
        for (int32_t i = 0; i < 100000; i++) a = array_append_int(a, i);
        benchmark::DoNotOptimize(a);
        array_free(a);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}
void BM_array_append_ptr(benchmark::State &st) {
    // One node's address is appended again and again; the loop stores the pointer and never looks
    // at the node.
    node n;
    for (auto _ : st) {
        node **a = array_create<node *>(8);
        for (int i = 0; i < 100000; i++) a = array_append_ptr(a, &n);
        benchmark::DoNotOptimize(a);
        array_free(a);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}
BENCHMARK(BM_array_append_int);
BENCHMARK(BM_array_append_ptr);

// ---- converter -------------------------------------------------------------------------------

#ifdef MODELDB_BENCH_POINTSET
// Points as the converter meets them: a terrain grid (each point inserted about six
// times, as the triangles around it name it), uniformly random, and clustered in a few
// tight spots.
std::vector<float> points(const char *kind, int n) {
    std::vector<float> p;
    uint32_t x = 99;
    // The top 24 bits divided by 2 to the 24th give a value in [0, 1) that a float holds exactly.
    // The state is captured by reference, so successive calls advance it.
    auto rnd = [&x] { return (float)((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f; };
    std::string k = kind;
    if (k == "grid") {
        // Finds the smallest square of cells that takes n points at six per cell: for 65536 points
        // that is 105, as 104 * 104 * 6 is only 64896.
        int side = 1;
        while (side * side * 6 < n) side++;
        for (int i = 0; p.size() < (size_t)n * 3; i++) {
            // Six points in a row name one cell's corners 0, 1, 2, 0, 1, 2. An inner grid point is
            // thus named twice by its own cell, twice by the cell to its left and twice by the one
            // below.
            int cell = (i / 6) % (side * side), corner = i % 3;
            int gx = cell % side + (corner & 1), gy = cell / side + (corner >> 1);
            // The height depends on gx and gy alone, so a repeated point has the same bits and can
            // be found as a duplicate.
            p.insert(p.end(), {gx * 10.0f, gy * 10.0f, (float)((gx * 7 + gy * 13) % 64) * 0.25f});
        }
    } else if (k == "random") {
        for (int i = 0; i < n; i++) p.insert(p.end(), {rnd() * 1000, rnd() * 1000, rnd() * 100});
    } else {
        for (int i = 0; i < n; i++) {
            // Eight spots along the diagonal, 100 apart, each about 0.01 wide. Consecutive points
            // go to different spots.
            float c = (float)(i % 8) * 100;
            p.insert(p.end(), {c + rnd() * 0.01f, c + rnd() * 0.01f, rnd() * 0.01f});
        }
    }
    return p;
}

void pointset_bench(benchmark::State &st, const char *kind) {
    const int n = (int)st.range(0);
    std::vector<float> p = points(kind, n);
    for (auto _ : st) {
        // A new set per pass, since inserting into a filled one would find only duplicates.
        // Growing the set and freeing it are part of the time.
        pointset *set = pointset_new(3);
        for (int i = 0; i < n; i++) benchmark::DoNotOptimize(pointset_insert(set, &p[3 * (size_t)i]));
        pointset_free(set);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * n);
}
void BM_pointset_insert_grid(benchmark::State &st) { pointset_bench(st, "grid"); }
void BM_pointset_insert_random(benchmark::State &st) { pointset_bench(st, "random"); }
void BM_pointset_insert_clustered(benchmark::State &st) { pointset_bench(st, "clustered"); }
BENCHMARK(BM_pointset_insert_grid)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pointset_insert_random)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pointset_insert_clustered)->Arg(1 << 16)->Unit(benchmark::kMillisecond);

// VRML text: index lists, and a shape's number lists ("%g" of floats).
void BM_vrml_indices(benchmark::State &st) {
    int32_t *list = array_create<int32_t>(4);
    // Three indices, then the -1 that ends a polygon in VRML: 0, 7, 14, -1, 28, 35, 42, -1. The
    // product stays below 7 million, well inside an int32_t.
    for (int32_t i = 0; i < 1000000; i++) list = array_append_int(list, (i & 3) == 3 ? -1 : i * 7 % 500000);
    FILE *null = std::fopen("/dev/null", "w");
    for (auto _ : st) {
        // The writer is opened and closed on each pass over the same FILE, so its set-up and final
        // flush are timed; the FILE itself is closed once, after the loop.
        vrml_out *out = vrml_out_open(null);
        shape_write_indices(out, list);
        vrml_out_close(out);
    }
    std::fclose(null);
    array_free(list);
    st.SetItemsProcessed((int64_t)st.iterations() * 1000000);
}
BENCHMARK(BM_vrml_indices)->Unit(benchmark::kMillisecond);

void BM_vrml_shape(benchmark::State &st) {
    shape *s = shape_new();
    std::vector<float> p = points("random", 100000);
    for (int i = 0; i < 100000; i++) {
        // pointset_insert yields the point's index in coords, which is what the index list must
        // hold. The shape is built before the timed loop, so only the writing is measured.
        s->coord_indices = array_append_int(s->coord_indices, pointset_insert(s->coords, &p[3 * (size_t)i]));
        if (i % 3 == 2) s->coord_indices = array_append_int(s->coord_indices, -1);
    }
    FILE *null = std::fopen("/dev/null", "w");
    for (auto _ : st) {
        vrml_out *out = vrml_out_open(null);
        shape_write(s, out);
        vrml_out_close(out);
    }
    std::fclose(null);
    shape_free(s);
    // Items are points here, not list entries: separators and coordinate components are not
    // counted separately.
    st.SetItemsProcessed((int64_t)st.iterations() * 100000);
}
BENCHMARK(BM_vrml_shape)->Unit(benchmark::kMillisecond);
#endif

#ifdef MODELDB_BENCH_CONVERT
void BM_transform_point(benchmark::State &st) {
    const float m[16] = {0.5f, 0.1f, 0, 100, -0.1f, 0.5f, 0, 200, 0, 0, 1, 3, 0, 0, 0, 1};
    std::vector<float> p = points("random", 4096);
    for (auto _ : st) {
        for (size_t i = 0; i < 4096; i++) {
            // Works on a copy because the transformation changes the point in place; otherwise
            // each pass would start from the results of the last.
            float q[3] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
            transform_point(m, q);
            benchmark::DoNotOptimize(q);
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations() * 4096);
}
BENCHMARK(BM_transform_point);
#endif

}  // namespace

BENCHMARK_MAIN();
