// The parallel paths against the sequential ones: the same bytes, messages and results, on
// terrain databases large enough to be spread over threads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "fixture.h"
#include "library.h"
#include "model/engines.h"
#include "terrain.h"
#include "threaded/loader_parallel.h"
#include "threaded/writer_parallel.h"
#if __has_include("convert.h")
#include "convert.h"
#include "vrml.h"
#endif

using namespace modeldb;

namespace {

// A terrain of about `megabytes` (a few hundred thousand records), written once per size.
std::string terrain_file(double megabytes) {
    static std::map<double, std::string> made;
    std::string &path = made[megabytes];
    if (path.empty()) {
        path = fixture::temp_path("terrain-" + std::to_string((int)(megabytes * 10)) + ".flt");
        terrain::totals t;
        EXPECT_EQ(terrain::write(path.c_str(), 7, terrain::tiles_for_megabytes(7, megabytes), &t), 1);
    }
    return path;
}

// The records with children below and with `root`, in walk order.
std::vector<node *> records_with_children(node *root) {
    std::vector<node *> owners, pending{root};
    while (!pending.empty()) {
        node *n = pending.back();
        pending.pop_back();
        if (!n->children) continue;
        owners.push_back(n);
        for (int i = array_count(n->children) - 1; i >= 0; i--) pending.push_back(n->children[i]);
    }
    return owners;
}

// Each record of a file, as offset and length, read from the framing alone.
std::vector<std::pair<size_t, size_t>> records_of(const std::string &bytes) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        size_t length = (uint8_t)bytes[at + 2] << 8 | (uint8_t)bytes[at + 3];
        out.emplace_back(at, length);
        at += length < 4 ? 4 : length;
    }
    return out;
}

// The library's tests take a small grain, so that the parallel paths run on databases of
// a few megabytes; the programs' tests run databases of several grains.
class parallel_test : public library_test {
   protected:
    void SetUp() override {
        library_test::SetUp();
        threads_set_grain(256 << 10);
    }
    void TearDown() override {
        threads_set_count(0);
        threads_set_grain(0);
        library_test::TearDown();
    }

    model *load(const std::string &path) {
        model *m = model_new();
        model_use_pool(m);
        bfile *f = bfile_open(path.c_str());
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(model_load(m, f), 1);
        bfile_close(f);
        return m;
    }

    // The model saved with `threads` threads, and the messages that the save posted.
    std::pair<std::string, std::vector<captured_message>> save(model *m, int threads) {
        threads_set_count(threads);
        messages.clear();
        std::string out = fixture::temp_path("saved-" + std::to_string(threads) + ".flt");
        bfile *f = bfile_create(out.c_str());
        EXPECT_EQ(model_save(m, f), 1);
        EXPECT_EQ(bfile_close(f), 1);
        return {fixture::read_file(out), messages};
    }
};

}  // namespace

// Every way the writer leaves records out: save methods that write nothing (for records
// with and without children, and inside the vertex palette), and nodes flagged to be skipped
// or left out with what lies below them.
// The library's start-up hands the entry points the threaded engines: without them every
// comparison below would compare the one-thread code with itself.
TEST_F(parallel_test, TheEntryPointsHaveTheThreadedEngines) {
    const model_engines &engines = model_engines_get();
    EXPECT_EQ(engines.load, &model_load_parallel);
    EXPECT_EQ(engines.save, &model_save_parallel);
    EXPECT_EQ(engines.release, &model_free_parallel);
}

TEST_F(parallel_test, SaveWritesTheSequentialBytes) {
    const std::string path = terrain_file(10);  // its vertex palette is saved in parts
    const std::string original = fixture::read_file(path);
    struct variant {
        const char *what;
        std::set<uint16_t> nothing;
        uint32_t flag;  // set on every 7th group's node
    };
    const variant variants[] = {
        {"everything", {}, 0},
        {"faces and pops write nothing", {5, 11}, 0},
        {"vertex lists and one vertex kind", {72, 70}, 0},
        {"the vertex palette", {67}, 0},
        {"the header", {1}, 0},
        {"groups skipped", {}, NODE_SKIP},
        {"groups left out", {}, NODE_SKIP_SAVE},
    };
    model *m = load(path);
    std::vector<node *> groups;
    walk_handler find_groups{[](state *s, uint64_t user) -> int {
                                 if (s->current->opcode == 2) ((std::vector<node *> *)user)->push_back(s->current);
                                 return WALK_CONTINUE;
                             },
                             (uint64_t)&groups};
    model_walk(m, find_groups);
    ASSERT_GT(groups.size(), 20u);
    for (const variant &v : variants) {
        SCOPED_TRACE(v.what);
        std::map<uint16_t, nodeinfo_save> kept;
        for (uint16_t op : v.nothing) {
            kept[op] = nodeinfo_find(op)->save;
            nodeinfo_find(op)->save = save_nothing;
        }
        for (size_t i = 0; i < groups.size(); i += 7) groups[i]->flags |= v.flag;
        auto [sequential, sequential_messages] = save(m, 1);
        auto [parallel, parallel_messages] = save(m, 4);
        EXPECT_TRUE(sequential == parallel) << sequential.size() << " against " << parallel.size() << " bytes";
        EXPECT_EQ(sequential_messages, parallel_messages);
        if (v.nothing.empty() && !v.flag) {
            EXPECT_TRUE(parallel == original);
        } else {
            EXPECT_LT(parallel.size(), original.size());
        }
        for (auto &[op, method] : kept) nodeinfo_find(op)->save = method;
        for (size_t i = 0; i < groups.size(); i += 7) groups[i]->flags &= ~v.flag;
    }
    model_free(m);
}

// A second colour palette and a second header are refused with a message whenever the
// writer walks past them: the messages come in walk order, once, and the bytes are the same.
TEST_F(parallel_test, SaveMessagesOfTheWalkStayInTheirPlace) {
    const std::string original = fixture::read_file(terrain_file(3));
    std::string doubled;
    for (auto [at, length] : records_of(original)) {
        doubled.append(original, at, length);
        uint16_t opcode = (uint8_t)original[at] << 8 | (uint8_t)original[at + 1];
        if (opcode == 32) doubled.append(original, at, length);
    }
    fixture::builder b;
    b.raw(std::vector<uint8_t>(doubled.begin(), doubled.end()));
    const std::string path = b.file("two-palettes.flt");
    model *m = load(path);
    auto [sequential, sequential_messages] = save(m, 1);
    auto [parallel, parallel_messages] = save(m, 4);
    EXPECT_TRUE(sequential == parallel);
    EXPECT_TRUE(parallel == doubled);
    ASSERT_EQ(parallel_messages.size(), 1u);
    EXPECT_EQ(parallel_messages, sequential_messages);
    EXPECT_EQ(parallel_messages[0].text, "color palette entry: a color palette is already registered");
    // Releasing the model walks past the palettes too.
    std::vector<captured_message> released[2];
    for (int t = 0; t < 2; t++) {
        if (t) m = load(path);
        threads_set_count(t ? 4 : 1);
        messages.clear();
        model_free(m);
        released[t] = messages;
    }
    EXPECT_EQ(released[0].size(), 1u);
    EXPECT_EQ(released[0], released[1]);
}

// recstrip as run with one thread and with several: the same output files and streams.
TEST(ParallelPrograms, RecstripGivesTheSameFileWithAnyThreadCount) {
    const std::string path = terrain_file(40);
    const std::vector<std::vector<std::string>> opcode_sets = {{"0"}, {"5", "11"}, {"67"}, {"72", "68", "999"}};
    for (const auto &opcodes : opcode_sets) {
        std::string outputs[2];
        fixture::result results[2];
        for (int t = 0; t < 2; t++) {
            setenv("MODELDB_THREADS", t ? "4" : "1", 1);
            outputs[t] = fixture::temp_path("strip-" + std::to_string(t) + ".flt");
            std::vector<std::string> args = {path, outputs[t]};
            args.insert(args.end(), opcodes.begin(), opcodes.end());
            results[t] = fixture::run("recstrip", args);
        }
        unsetenv("MODELDB_THREADS");
        SCOPED_TRACE(opcodes[0]);
        EXPECT_EQ(results[0].status, 0);
        EXPECT_EQ(results[0].status, results[1].status);
        EXPECT_EQ(results[0].out, results[1].out);
        EXPECT_EQ(results[0].err, results[1].err);
        EXPECT_TRUE(fixture::read_file(outputs[0]) == fixture::read_file(outputs[1]));
    }
}

// A memory stream holds what was written across its buffer's blocks, can be used again,
// and its bytes go to a file as one block between ordinary writes.
TEST(BfileMemory, HoldsWhatWasWrittenAndGoesToAFileAsABlock) {
    bfile *mem = bfile_create_memory();
    ASSERT_NE(mem, nullptr);
    std::string expected;
    for (int round = 0; round < 2; round++) {
        bfile_memory_clear(mem);
        expected.clear();
        for (uint32_t i = 0; i < 5000; i++) {
            bfile_write_uint32(mem, i * 2654435761u + (uint32_t)round);
            for (int k = 3; k >= 0; k--) expected += (char)((i * 2654435761u + (uint32_t)round) >> (8 * k));
        }
        ASSERT_EQ(bfile_get_position(mem), expected.size());
        const uint8_t *data = bfile_memory_data(mem);
        EXPECT_TRUE(std::string((const char *)data, expected.size()) == expected);
    }
    std::string path = fixture::temp_path("block.bin");
    bfile *f = bfile_create(path.c_str());
    bfile_write_uint16(f, 0xABCD);
    EXPECT_EQ(bfile_write_block(f, bfile_memory_data(mem), bfile_get_position(mem)), 1);
    bfile_write_uint8(f, 0x5A);
    EXPECT_EQ(bfile_get_position(f), 2 + expected.size() + 1);
    EXPECT_EQ(bfile_close(f), 1);
    EXPECT_TRUE(fixture::read_file(path) == "\xAB\xCD" + expected + "\x5A");
    bfile_close(mem);
}

// A pool whose slabs helpers make in advance hands out the same blocks as one without, and
// its memory holds what is written to it; ending the helpers keeps the pool whole.
TEST_F(parallel_test, PoolWithPrefaultingHelpersHandsOutTheSameBlocks) {
    uint16_t plain = pool_create(), helped = pool_create();
    pool_prefault_begin(helped, 3);
    std::vector<uint32_t *> chunks;
    const int count = 12000, words = 1000;  // about 48 MB, a few dozen slabs
    for (int i = 0; i < count; i++) {
        ASSERT_NE(pool_alloc(plain, words * 4), nullptr);
        uint32_t *c = (uint32_t *)pool_alloc(helped, words * 4);
        ASSERT_NE(c, nullptr);
        for (int w = 0; w < words; w += 97) c[w] = (uint32_t)(i * 31 + w);
        chunks.push_back(c);
    }
    pool_prefault_end(helped);
    EXPECT_EQ(array_count(pool_get(plain)->blocks), array_count(pool_get(helped)->blocks));
    for (int i = 0; i < count; i++)
        for (int w = 0; w < words; w += 97) ASSERT_EQ(chunks[i][w], (uint32_t)(i * 31 + w));
    pool_prefault_begin(helped, 2);  // a pool destroyed with helpers running ends them first
    pool_destroy(plain);
    pool_destroy(helped);
}

namespace {

// What a caller can see of a loaded model: every node in walk order with its type, length,
// flags, the walk index of its parent and its children's count and capacity, and the
// model's bytes as the writer gives them.
struct model_view {
    std::vector<std::tuple<int, int, uint32_t, long, int, int>> nodes;
    std::string bytes;
    bool operator==(const model_view &o) const { return nodes == o.nodes && bytes == o.bytes; }
};

model_view view_of(model *m) {
    model_view v;
    if (!m->root) return v;
    std::map<const node *, long> index;
    std::vector<node *> pending{m->root};
    while (!pending.empty()) {
        node *n = pending.back();
        pending.pop_back();
        index[n] = (long)index.size();
        int count = n->children ? array_count(n->children) : -1;
        int capacity = n->children ? array_capacity(n->children) : -1;
        v.nodes.emplace_back(n->opcode, n->length, n->flags, n->parent ? index.at(n->parent) : -1, count, capacity);
        for (int i = count - 1; i >= 0; i--) {
            EXPECT_EQ(n->children[i]->parent, n);
            pending.push_back(n->children[i]);
        }
    }
    threads_set_count(1);
    bfile *mem = bfile_create_memory();
    model_save(m, mem);
    v.bytes.assign((const char *)bfile_memory_data(mem), bfile_get_position(mem));
    bfile_close(mem);
    return v;
}

struct hook_log {
    std::vector<std::pair<int, uint64_t>> calls;  // opcode, stream position
    bfile *f;
    size_t stop_at;  // the call that stops the load (counted from 1), 0: none
};

int log_call(node *n, uint64_t user) {
    hook_log *log = (hook_log *)user;
    log->calls.emplace_back(n->opcode, bfile_get_position(log->f));
    return log->calls.size() != log->stop_at;
}

struct load_result {
    int result;
    model_view view;
    std::vector<captured_message> messages;
    hook_log log;
    uint64_t end;
    uint32_t next;  // what the stream reads after the load
};

class parallel_load_test : public parallel_test {
   protected:
    load_result load_with(const std::string &path, int threads, bool hook, size_t stop_at = 0) {
        threads_set_count(threads);
        messages.clear();
        load_result r{};
        model *m = model_new();
        model_use_pool(m);
        bfile *f = bfile_open(path.c_str());
        r.log.f = f;
        r.log.stop_at = stop_at;
        r.result = hook ? model_load_with_hook(m, f, model_load_hook{log_call, (uint64_t)&r.log}) : model_load(m, f);
        r.end = bfile_get_position(f);
        r.next = bfile_read_uint32(f);
        bfile_close(f);
        r.messages = messages;
        r.view = view_of(m);
        model_free(m);
        return r;
    }

    void expect_same(const std::string &path, bool hook, size_t stop_at = 0) {
        load_result a = load_with(path, 1, hook, stop_at), b = load_with(path, 4, hook, stop_at);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.messages, b.messages);
        EXPECT_TRUE(a.view == b.view) << a.view.nodes.size() << " against " << b.view.nodes.size() << " nodes";
        EXPECT_EQ(a.log.calls, b.log.calls);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.next, b.next);  // the stream reads on from there as it would after the sequential load
    }
};

std::string with_bytes(const std::string &bytes, const std::string &name) {
    fixture::builder b;
    b.raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return b.file(name);
}

}  // namespace

// The terrain, whole, with and without a hook, and stopped by the hook early, in the middle
// and at the last record: the same tree, messages, hook calls and stream position.
TEST_F(parallel_load_test, LoadGivesTheSequentialModel) {
    const std::string path = terrain_file(10);
    expect_same(path, false);
    expect_same(path, true);
    size_t records = load_with(path, 1, true).log.calls.size();
    ASSERT_GT(records, 200000u);
    for (size_t stop : {(size_t)1, (size_t)12, records / 2, records}) {
        SCOPED_TRACE(stop);
        expect_same(path, true, stop);
    }
}

// Files that end unusually: inside open levels (a message after the last record), before
// trailing zeros or a Pop Level at the outermost level (a message, then the end), cut inside a record (the sequential loader's
// failure report), with a continuation record, a second root and a vertex palette whose
// records do not fit it (messages and results of the sequential loader).
TEST_F(parallel_load_test, UnusualEndsAndRecordsGiveTheSequentialResults) {
    const std::string original = fixture::read_file(terrain_file(10));
    auto records = records_of(original);
    size_t cut = records[records.size() * 2 / 3].first;  // a record boundary inside a tile
    // A vertex record inside the palette with a length that does not fit: the palette fails.
    std::string bad_palette = original;
    for (size_t i = 0; i + 1 < records.size(); i++)
        if (original[records[i].first + 1] == 67) {
            size_t at = records[i + 1].first;
            bad_palette[at + 2] = 0, bad_palette[at + 3] = 3;
            break;
        }
    const std::pair<const char *, std::string> cases[] = {
        {"cut at a record boundary", original.substr(0, cut)},
        {"cut inside a record", original.substr(0, cut + 2)},
        {"trailing zeros", original + std::string(64, '\0')},
        {"a Pop Level at the outermost level",
         original + std::string("\x00\x0B\x00\x04", 4) + original.substr(0, 4000)},
        {"a continuation record", original.substr(0, cut) + std::string("\x00\x17\x00\x04", 4) + original.substr(cut)},
        {"a second root", original + original.substr(0, 324)},
        {"a vertex palette that fails", bad_palette},
    };
    for (auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::string path = with_bytes(bytes, "unusual.flt");
        expect_same(path, false);
        expect_same(path, true);
    }
}

// Records whose bytes read as other records: Comment records full of Push Level headers,
// some that end inside the record after them, some that end with the Comment, all over the
// file, so that the threads' framing of a part of the file starts inside them. The same
// tree, messages, hook calls and stream position as the sequential loader.
TEST_F(parallel_load_test, RecordsThatHoldHeadersOfOthersGiveTheSequentialModel) {
    const std::string original = fixture::read_file(terrain_file(6));
    auto records = records_of(original);
    std::string bytes;
    size_t from = 0, made = 0, lists = 0;
    for (size_t i = 0; i < records.size(); i++) {
        if (original[records[i].first + 1] != 72 || lists++ % 16 != 0) continue;
        size_t end = records[i].first + records[i].second;
        bytes += original.substr(from, end - from);
        from = end;
        // 300 Push Level headers, and in every other Comment two bytes more.
        std::string body;
        for (int k = 0; k < 300; k++) body += std::string("\x00\x0A\x00\x04", 4);
        if (made++ % 2) body += std::string("\x00\x0A", 2);
        size_t length = 4 + body.size();
        bytes += std::string("\x00\x1F", 2) + (char)(length >> 8) + (char)(length & 0xFF) + body;
    }
    bytes += original.substr(from);
    ASSERT_GT(made, 200u);
    std::string path = with_bytes(bytes, "headers-inside.flt");
    expect_same(path, false);
    expect_same(path, true);
    size_t calls = load_with(path, 1, true).log.calls.size();
    expect_same(path, true, calls / 3);
}

namespace {

// Appends a node of the caller's own (from the heap) to the children of `n`.
node *adopt_new_child(node *n) {
    node *c = node_new();
    c->opcode = OPCODE_PUSH_LEVEL;
    c->parent = n;
    n->children = array_append_ptr(n->children, c);
    return c;
}

// At its call `stop_at` the hook grows the children array of a record it saw before, one
// that is final (in the pool), and stops the load.
struct growing_hook {
    size_t stop_at;
    std::vector<node *> seen;
    bool grown = false;
};

int grow_and_stop(node *n, uint64_t user) {
    growing_hook *h = (growing_hook *)user;
    h->seen.push_back(n);
    if (h->seen.size() < h->stop_at) return 1;
    for (node *o : h->seen)
        if (o->children && !array_owned(o->children)) {
            adopt_new_child(o);
            h->grown = true;
            break;
        }
    return 0;
}

}  // namespace

// Callers may grow a loaded node's children array with the array functions, with each
// loader: the array keeps its children, takes the new one with the capacity a heap array
// would have, and model_free releases it with the caller's node (the leak checker of the
// sanitizer build sees any that is lost). So does a load that a hook stopped after it grew
// an array.
TEST_F(parallel_load_test, LoadedChildrenArraysGrowAndAreFreed) {
    const std::string path = terrain_file(10);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        threads_set_count(threads);
        model *m = load(path);
        ASSERT_NE(m->root, nullptr);
        // The records with children, in walk order: the first, one in the middle, the last.
        std::vector<node *> owners = records_with_children(m->root);
        ASSERT_GT(owners.size(), 1000u);
        for (node *p : {owners.front(), owners[owners.size() / 2], owners.back()}) {
            int count = array_count(p->children);
            ASSERT_EQ(array_capacity(p->children), count);
            std::vector<node *> before(p->children, p->children + count);
            node *added = adopt_new_child(p);
            ASSERT_EQ(array_count(p->children), count + 1);
            EXPECT_EQ(array_capacity(p->children), 2 * count);
            EXPECT_EQ(std::vector<node *>(p->children, p->children + count), before);
            EXPECT_EQ(p->children[count], added);
        }
        model_free(m);

        growing_hook h{5000, {}, false};
        model *stopped = model_new();
        model_use_pool(stopped);
        bfile *f = bfile_open(path.c_str());
        EXPECT_EQ(model_load_with_hook(stopped, f, model_load_hook{grow_and_stop, (uint64_t)&h}), 0);
        bfile_close(f);
        EXPECT_TRUE(h.grown);
        EXPECT_EQ(stopped->root, nullptr);
        model_free(stopped);
    }
}

namespace {

// What a text walk's callback can see of a node: its type and the open Push Level records.
void text_line(const node *n, int level_count, bfile *text, uint64_t) {
    std::string line = std::to_string(n->opcode) + " " + std::to_string(level_count) + "\n";
    bfile_write_bytes(text, line.data(), (uint32_t)line.size());
}

int walk_line(state *s, uint64_t out) {
    *(std::string *)out += std::to_string(s->current->opcode) + " " + std::to_string(s->level_count) + "\n";
    return WALK_CONTINUE;
}

// The text of model_walk_text_parallel, or "none" when it did not walk.
std::string walk_text(model *m) {
    FILE *out = std::tmpfile();
    std::string text = model_walk_text_parallel(m, text_line, 0, out) ? "" : "none";
    std::fflush(out);
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) text += (char)c;
    std::fclose(out);
    return text;
}

// `count` Pop Level records of the caller's own, put before the children of `n`.
void insert_pops(node *n, int count) {
    int had = array_count(n->children);
    node **children = array_create<node *>(had + count);
    for (int i = 0; i < count; i++) {
        node *pop = node_new();
        pop->opcode = OPCODE_POP_LEVEL;
        pop->parent = n;
        children = array_append_ptr(children, pop);
    }
    for (int i = 0; i < had; i++) children = array_append_ptr(children, n->children[i]);
    array_free(n->children);
    n->children = children;
}

}  // namespace

// The text walk gives the lines of the sequential walk: the level count of every node, also
// where pops outnumber pushes (the count stays at 0) at the outermost level and deep inside
// the tree, without the nodes flagged to be skipped and what lies below them. With one
// thread, or with a walk whose state methods would post (a second colour palette), it
// leaves the walk to the caller, having written and posted nothing.
TEST_F(parallel_test, TextWalkGivesTheSequentialWalksLines) {
    model *m = load(terrain_file(10));
    std::vector<node *> owners = records_with_children(m->root);
    ASSERT_GT(owners.size(), 1000u);
    insert_pops(m->root, 5);
    insert_pops(owners[owners.size() / 2], 4);
    insert_pops(owners[owners.size() / 3], 1);
    m->root->children[array_count(m->root->children) / 2]->flags |= NODE_SKIP;
    owners[owners.size() * 3 / 4]->children[0]->flags |= NODE_SKIP;

    std::string sequential;
    threads_set_count(1);
    ASSERT_EQ(model_walk(m, walk_handler{walk_line, (uint64_t)&sequential}), WALK_CONTINUE);
    EXPECT_EQ(walk_text(m), "none");
    threads_set_count(4);
    std::string parallel = walk_text(m);
    EXPECT_GT(parallel.size(), 1000000u);
    EXPECT_TRUE(parallel == sequential) << parallel.size() << " against " << sequential.size() << " bytes";

    node *second = nullptr;
    for (int i = 0; i < array_count(m->root->children) && !second; i++)
        if (m->root->children[i]->opcode == OPCODE_COLOR_PALETTE) second = m->root->children[i];
    ASSERT_NE(second, nullptr);
    node *copy = node_new();
    *copy = *second;
    copy->flags &= ~NODE_POOLED;
    copy->body = std::malloc(second->length - 4u);
    std::memcpy(copy->body, second->body, second->length - 4u);
    m->root->children = array_append_ptr(m->root->children, copy);
    messages.clear();
    EXPECT_EQ(walk_text(m), "none");
    EXPECT_TRUE(messages.empty());
    model_free(m);
}

// The programs that load, with one thread and with several: the same streams and files.
TEST(ParallelPrograms, LoadingProgramsGiveTheSameOutputWithAnyThreadCount) {
    const std::string path = terrain_file(40);
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"recdump", {path}},
        {"recfind", {"5000", path}},
        {"recfind", {std::to_string(fixture::read_file(path).size() / 4), path}},
        {"recfind", {std::to_string(fixture::read_file(path).size() * 3 / 4), path}},
        {"recfind", {std::to_string(fixture::read_file(path).size() - 1), path}},
        {"scenepress", {path, "OUT"}},
    };
    for (const auto &[program, args] : runs) {
        SCOPED_TRACE(program + " " + args[0]);
        fixture::result results[2];
        std::string outputs[2];
        for (int t = 0; t < 2; t++) {
            setenv("MODELDB_THREADS", t ? "4" : "1", 1);
            std::vector<std::string> a = args;
            for (auto &s : a)
                if (s == "OUT") s = outputs[t] = fixture::temp_path("out-" + std::to_string(t) + ".wrl");
            results[t] = fixture::run(program, a);
        }
        unsetenv("MODELDB_THREADS");
        EXPECT_EQ(results[0].status, 0);
        EXPECT_EQ(results[0].status, results[1].status);
        EXPECT_TRUE(results[0].out == results[1].out);
        EXPECT_EQ(results[0].err, results[1].err);
        if (!outputs[0].empty()) {
            EXPECT_TRUE(fixture::read_file(outputs[0]) == fixture::read_file(outputs[1]));
        }
    }
}

// The converter's long number lists are formatted in ranges by several threads: the same
// document as one thread writes.
TEST_F(parallel_test, ConversionWritesTheSameDocument) {
    const std::string path = terrain_file(10);
    std::string documents[2];
    for (int t = 0; t < 2; t++) {
        threads_set_count(t ? 4 : 1);
        threads_set_grain(64 << 10);
        model *m = load(path);
        std::string name = fixture::temp_path("converted-" + std::to_string(t) + ".wrl");
        FILE *file = std::fopen(name.c_str(), "w");
        ASSERT_NE(file, nullptr);
        vrml_out *out = vrml_out_open(file);
        EXPECT_EQ(convert_model(m, out), 1);
        EXPECT_EQ(vrml_out_close(out), 1);
        std::fclose(file);
        model_free(m);
        documents[t] = fixture::read_file(name);
    }
    EXPECT_GT(documents[0].size(), 4000000u);
    EXPECT_TRUE(documents[0] == documents[1]);
}

// The corpus's databases converted by threads, down to a unit per record that holds faces
// and a shape filled per thread, and on one thread: the same documents and messages.
TEST_F(parallel_test, ConversionOfTheCorpusIsTheSameOnThreads) {
    std::string dir = fixture::corpus_dir();
    std::vector<std::string> files;
    for (const char *sub : {"real", "osg"}) {
        DIR *d = opendir((dir + "/" + sub).c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".flt")
                files.push_back(dir + "/" + sub + "/" + name);
        }
        closedir(d);
    }
    if (files.empty()) GTEST_SKIP() << "no corpus at " << dir;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::string documents[2];
        std::vector<captured_message> posted[2];
        for (int t = 0; t < 2; t++) {
            threads_set_count(t ? 4 : 1);
            threads_set_grain(t ? 1 : 0);
            model *m = load(path);
            messages.clear();
            char *text = nullptr;
            size_t length = 0;
            FILE *doc = open_memstream(&text, &length);
            vrml_out *out = vrml_out_open(doc);
            EXPECT_EQ(convert_model(m, out), 1);
            EXPECT_EQ(vrml_out_close(out), 1);
            std::fclose(doc);
            documents[t].assign(text, length);
            std::free(text);
            posted[t] = messages;
            model_free(m);
        }
        EXPECT_GT(documents[0].size(), 100u);
        EXPECT_TRUE(documents[0] == documents[1]);
        EXPECT_EQ(posted[0], posted[1]);
    }
}

namespace {

// A database as OpenSceneGraph's writer lays it out: one vertex palette, then every face
// with its own Push Level, Vertex List and Pop Level straight under the header, so that the
// header's one list holds nearly every record of the file.
std::string flat_file(int faces) {
    fixture::builder b;
    b.header();
    const int vertices = faces + 2;
    b.begin(OPCODE_VERTEX_PALETTE).i32(8 + 40 * vertices).end();
    for (int v = 0; v < vertices; v++)
        b.begin(68).u16(0).u16(0x2000).f64(v).f64(v % 7).f64(0).u32(0xFF808080u).u32(0).end();
    b.push();
    for (int f = 0; f < faces; f++) {
        b.begin(OPCODE_FACE).text("f", 8).zeros(68).end();
        b.push();
        b.begin(OPCODE_VERTEX_LIST).u32(8 + 40 * f).u32(8 + 40 * (f + 1)).u32(8 + 40 * (f + 2)).end();
        b.pop();
    }
    b.pop();
    return b.file("flat.flt");
}

// A header, then Push Level records that each open a level inside the last, then as many
// Pop Level records.
std::string deep_file(int levels) {
    fixture::builder b;
    b.header();
    for (int i = 0; i < levels; i++) b.push();
    for (int i = 0; i < levels; i++) b.pop();
    return b.file("deep.flt");
}

// A number of kibibytes from /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    size_t n = std::strlen(field);
    while (f && std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n) && line[n] == ':') kib = std::atol(line + n + 1);
    if (f) std::fclose(f);
    return kib;
}

// The memory that a load of `path` on `threads` threads takes at its peak, measured in a
// process of its own (this test program again, running only the test below) so that
// nothing another test left in this one counts: the peak resident size above the size
// before the load, in bytes (-1 when it could not be measured or the load failed), and
// whether the parallel load took it (with several threads it may step aside).
std::pair<long long, bool> load_peak_bytes(const std::string &path, int threads) {
    std::string out = fixture::temp_path("peak-" + std::to_string(threads) + ".txt");
    std::remove(out.c_str());
    std::string filter = "--gtest_filter=ParallelLoadPeak.OneLoad";
    std::string request = path + "\n" + std::to_string(threads) + "\n" + out;
    pid_t child = fork();
    if (child == 0) {
        setenv("MODELDB_TEST_PEAK", request.c_str(), 1);
        execl("/proc/self/exe", "modeldb_tests", filter.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status))
        return {-1, false};
    std::istringstream text(fixture::read_file(out));
    long long bytes = -1;
    int threaded = 0;
    if (!(text >> bytes >> threaded)) bytes = -1;
    return {bytes, threaded != 0};
}

}  // namespace

// A threaded load takes at most a little more memory than the sequential load, whatever
// the file's shape: a flat file's one list gets a piece from every chunk, a terrain is a
// tree of tiles; a file nesting hundreds of thousands of levels is left to the sequential
// loader, which a chunk starting inside them would cost several times over.
TEST_F(parallel_load_test, ThreadedLoadTakesTheMemoryOfTheSequentialLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory a while";
#endif
    if (status_kib("VmHWM") < 0) GTEST_SKIP() << "no peak resident size in /proc/self/status";
    const std::tuple<const char *, std::string, bool> shapes[] = {
        {"flat", flat_file(240000), true},
        {"tiled", terrain_file(10), true},
        {"deep", deep_file(600000), false},
    };
    for (auto &[shape, path, threaded] : shapes) {
        SCOPED_TRACE(shape);
        auto [one, one_threaded] = load_peak_bytes(path, 1);
        auto [many, many_threaded] = load_peak_bytes(path, 4);
        ASSERT_GT(one, 0);
        ASSERT_GT(many, 0);
        EXPECT_FALSE(one_threaded);
        EXPECT_EQ(many_threaded, threaded);
        // Beside the 15 %, the four workers' pools, stacks and framing, which a busy machine
        // leaves in different states: a few megabytes each.
        EXPECT_LE(many, one + one * 15 / 100 + (16ll << 20)) << one << " bytes on one thread";
        expect_same(path, false);
    }
}

// One measured load for load_peak_bytes, in a process of its own; skipped otherwise.
TEST(ParallelLoadPeak, OneLoad) {
    const char *request = std::getenv("MODELDB_TEST_PEAK");
    if (!request) GTEST_SKIP() << "run by ThreadedLoadTakesTheMemoryOfTheSequentialLoad";
    std::string path, threads, out;
    std::istringstream lines(request);
    std::getline(lines, path);
    std::getline(lines, threads);
    std::getline(lines, out);
    modeldb_init();
    threads_set_grain(256 << 10);
    threads_set_count(std::atoi(threads.c_str()));
    long start = status_kib("VmRSS");
    model *m = model_new();
    model_use_pool(m);
    bfile *f = bfile_open(path.c_str());
    ASSERT_NE(f, nullptr);
    int result = 0;
    bool threaded = threads_count() > 1 && model_load_parallel(m, f, model_load_hook{}, false, &result);
    if (!threaded) result = model_load(m, f);
    long peak = status_kib("VmHWM");
    ASSERT_EQ(result, 1);
    ASSERT_GT(start, 0);
    std::string text = std::to_string((long long)(peak - start) << 10) + " " + (threaded ? "1" : "0");
    fixture::write_file(out, std::vector<uint8_t>(text.begin(), text.end()));
    bfile_close(f);
    model_free(m);
    modeldb_exit();
}

// A flat file's header list is cut into runs of siblings for the threads: the save gives
// the file's bytes, the text walk the sequential walk's lines, the hook the sequential
// calls (also stopped inside a run), whatever falls where the runs are cut.
TEST_F(parallel_load_test, FlatFileIsSavedListedAndVisitedAsSequentially) {
    const std::string path = flat_file(60000);
    const std::string original = fixture::read_file(path);
    model *m = load(path);
    int widest = 0;
    for (node *n : records_with_children(m->root)) widest = std::max(widest, array_count(n->children));
    ASSERT_GT(widest, 50000);
    EXPECT_TRUE(save(m, 4).first == original);
    threads_set_count(1);
    std::string sequential = walk_text(m);
    EXPECT_EQ(sequential, "none");
    std::string lines;
    model_walk(m, walk_handler{walk_line, (uint64_t)&lines});
    threads_set_count(4);
    EXPECT_EQ(walk_text(m), lines);
    model_free(m);
    expect_same(path, true);
    for (size_t stop : {(size_t)3, (size_t)100001, (size_t)240003}) expect_same(path, true, stop);
}

namespace {

// Runs a program of the project with its address space limited to `limit` bytes, stdout and
// stderr to files; its exit code as a shell sees it, or 128 + signal.
int run_limited(const std::string &program, const std::vector<std::string> &args, uint64_t limit, std::string *err) {
    std::string out_path = fixture::temp_path("limited.out"), err_path = fixture::temp_path("limited.err");
    std::string tool = fixture::tool_path(program);
    std::vector<char *> argv{(char *)tool.c_str()};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        FILE *o = std::freopen(out_path.c_str(), "w", stdout);
        FILE *e = std::freopen(err_path.c_str(), "w", stderr);
        struct rlimit r {
            (rlim_t) limit, (rlim_t)limit
        };
        if (!o || !e || setrlimit(RLIMIT_AS, &r) != 0) _exit(126);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    *err = fixture::read_file(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Out of memory anywhere, on threads or not, ends one way: the library's message, exit -1,
// the old output untouched and no temporary beside it; or the run succeeds with the bytes of
// an unlimited one. Address-space limits from below what the load needs to above it.
TEST(ParallelPrograms, OutOfMemoryEndsCleanlyAtEveryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    const std::string path = terrain_file(40);
    const std::string original = fixture::read_file(path);
    const std::string dir = fixture::fresh_folder("oom");
    const std::string out = dir + "/out.flt";
    const std::string old = "the old output";
    int failed = 0, succeeded = 0;
    for (const char *threads : {"1", "4"}) {
        setenv("MODELDB_THREADS", threads, 1);
        for (uint64_t mib = 96; mib <= 416; mib += 32) {
            SCOPED_TRACE(std::string(threads) + " threads, " + std::to_string(mib) + " MiB");
            fixture::write_file(out, std::vector<uint8_t>(old.begin(), old.end()));
            std::string err;
            int status = run_limited("recstrip", {path, out, "0"}, mib << 20, &err);
            EXPECT_EQ(fixture::listing(dir), std::set<std::string>{"out.flt"});
            if (status == 0) {
                succeeded++;
                EXPECT_TRUE(fixture::read_file(out) == original);
                continue;
            }
            failed++;
            EXPECT_EQ(status, 255) << err;
            EXPECT_EQ(fixture::read_file(out), old);
            // The allocation message, or a load that failed for memory with its record's message.
            EXPECT_NE(err.find("memory"), std::string::npos) << err;
            EXPECT_EQ(err.find("bad_alloc"), std::string::npos) << err;
        }
    }
    unsetenv("MODELDB_THREADS");
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
}

// The threads' listing holds each piece's text until its turn, where the sequential walk
// writes each line as it goes: a tree nested so deep that a piece's indented lines could
// pass what a piece may hold is left to the caller's walk.
TEST_F(parallel_load_test, DeeplyNestedListingIsLeftToTheSequentialWalk) {
    threads_set_count(1);
    model *m = load(deep_file(3000));
    threads_set_count(4);
    threads_set_grain(1);
    EXPECT_EQ(walk_text(m), "none");
    model_free(m);
}
