/*
 * Writes small model files, loads them and compares the resulting tree, the collected messages,
 * the text on standard error and the stream positions a hook sees. Most tests go through the
 * fixture's load(), which leaves the model in m even when the load fails; tests that need a hook
 * or a shrinking file open the stream themselves. Expected positions are sums of record lengths,
 * 324 for the header and 4 for a Push or Pop Level. A test that loads again frees m first, and
 * clears the messages if it compares them exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "library.h"

using namespace modeldb;

namespace {

class Loader : public library_test {
   protected:
    // TearDown frees whatever this holds, so a test that frees the model itself must store a new
    // one or null here, or it would be freed twice.
    model *m = nullptr;
    std::string err;  // what the load printed on standard error
    std::string path;

    // Overwrites m without freeing the old model. The stream is closed before the tree is
    // inspected, so nodes cannot depend on the open file.
    int load(const fixture::builder &b, bool pooled = true) {
        path = b.file();
        bfile *in = bfile_open(path.c_str());
        m = model_new();
        if (pooled) model_use_pool(m);
        testing::internal::CaptureStderr();
        int ok = model_load(m, in);
        err = testing::internal::GetCapturedStderr();
        bfile_close(in);
        return ok;
    }
    void TearDown() override {
        model_free(m);
        library_test::TearDown();
    }
    // The opcodes of a node's children.
    static std::vector<int> kids(const node *n) {
        std::vector<int> v;
        // A node without children has a null list, not an empty one, so the check comes before
        // array_count.
        if (n->children)
            for (int i = 0; i < array_count(n->children); i++) v.push_back(n->children[i]->opcode);
        return v;
    }
};

}  // namespace

TEST_F(Loader, BuildsTheTreeFromPushPopAndAncillaryRecords) {
    // Header, Text Comment, Push Level, Group, Long ID, Push Level, Face, Pop Level, Pop Level
    fixture::builder b;
    // Push and Pop Level are members of the list they bracket. An ancillary record goes to the
    // record before it: the Text Comment to the header, the Long ID to the group.
    b.header().record(31, {'c', 0, 0, 0}).push().record_of_length(2, 44).record(33, {'g', 0, 0, 0});
    b.push().record_of_length(5, 80).pop().pop();
    ASSERT_TRUE(load(b));
    EXPECT_EQ(err, "");
    node *h = m->root;
    EXPECT_EQ(h->opcode, 1);
    EXPECT_EQ(h->parent, nullptr);
    EXPECT_EQ(kids(h), (std::vector<int>{31, 10, 2, 11}));
    node *g = h->children[2];
    EXPECT_EQ(kids(g), (std::vector<int>{33, 10, 5, 11}));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(h->children[i]->parent, h);
        EXPECT_EQ(g->children[i]->parent, g);
    }
    EXPECT_EQ(g->children[1]->body, nullptr);  // length 4: no body
    EXPECT_EQ(g->children[0]->length, 8);
    EXPECT_EQ(std::string((char *)g->children[0]->body, 1), "g");
}

TEST_F(Loader, HeaderAloneIsARootWithoutChildren) {
    fixture::builder b;
    b.header();
    ASSERT_TRUE(load(b));
    EXPECT_EQ(m->root->children, nullptr);
}

TEST_F(Loader, EmptyFileAndMultipleRootsFail) {
    ASSERT_FALSE(load(fixture::builder()));
    // The loader wants exactly one root, so the same wording reports none as well as two.
    EXPECT_EQ(messages, (std::vector<captured_message>{{8, "model got multiple 0 root nodes"}}));
    EXPECT_EQ(m->root, nullptr);
    model_free(m);
    messages.clear();
    fixture::builder two;
    two.header().header();
    ASSERT_FALSE(load(two));
    EXPECT_EQ(messages, (std::vector<captured_message>{{8, "model got multiple 2 root nodes"}}));
    EXPECT_EQ(err, "ERROR (8): model got multiple 2 root nodes\n");
}

TEST_F(Loader, TrailingZerosAndPopLevelAtLevelZeroEndTheFile) {
    fixture::builder b;
    // 324 + 4 + 4 puts the zeros at 332 and the file size at 338. A zero opcode outside any open
    // level is taken as trailing garbage: reported, yet the load succeeds.
    b.header().push().pop().zeros(6);
    ASSERT_TRUE(load(b));
    EXPECT_EQ(messages, (std::vector<captured_message>{{1, "bogus node opcode 0x0000 at level 0, location 332/338"}}));
    model_free(m);
    messages.clear();
    fixture::builder p;
    // The size is 324 + 4 + 324 = 652. Had the second header been read, the load would fail with
    // two roots, so success shows that reading stopped at the Pop Level.
    p.header().pop().header();  // everything after the stray Pop Level is ignored
    ASSERT_TRUE(load(p));
    EXPECT_EQ(messages, (std::vector<captured_message>{{1, "bogus node opcode 0x000b at level 0, location 324/652"}}));
    EXPECT_EQ(m->root->children, nullptr);
}

TEST_F(Loader, SuspectOpcodesInsideALevelAreKept) {
    fixture::builder b;
    // Inside an open level a strange opcode cannot mark the end of the file: 0x3230 lies at 328
    // with 8 bytes, the zero opcode at 336 with 4, and both stay in the tree.
    b.header().push().record(0x3230, {1, 2, 3, 4}).record(0).pop();
    ASSERT_TRUE(load(b));
    EXPECT_EQ(messages, (std::vector<captured_message>{
                            {1, "bogus node opcode 0x3230 at level 1, location 328/344"},
                            {1, "since level != 0, can't assume trailing garbage"},
                            {1, "bogus node opcode 0x0000 at level 1, location 336/344"},
                            {1, "since level != 0, can't assume trailing garbage"},
                        }));
    EXPECT_EQ(kids(m->root), (std::vector<int>{10, 0x3230, 0, 11}));
}

TEST_F(Loader, ContinuationAndUnknownOpcodesArePlainMembers) {
    fixture::builder b;
    b.header().push().record(23, {9, 9, 9, 9}).record(200, {7, 7}).record(33, {1, 0, 0, 0}).pop();
    ASSERT_TRUE(load(b));
    EXPECT_EQ(messages, (std::vector<captured_message>{{1, "detected continuation (>= 15.7) - unsupported"}}));
    EXPECT_EQ(kids(m->root), (std::vector<int>{10, 23, 200, 11}));
    // The Long ID after the unknown record belongs to it.
    EXPECT_EQ(kids(m->root->children[2]), (std::vector<int>{33}));
}

TEST_F(Loader, ByteSwappedPopLevelIsReadAsPopLevel) {
    fixture::builder b;
    // Opcode 11 and length 4 with their bytes swapped. Read as they stand they would be opcode
    // 2816 with a length of 1024, far past the end of the file.
    b.header().push().record_of_length(2, 44).u16(0x0B00).u16(0x0400);
    ASSERT_TRUE(load(b));
    EXPECT_EQ(kids(m->root), (std::vector<int>{10, 2, 11}));
    EXPECT_EQ(m->root->children[2]->length, 4);
}

TEST_F(Loader, HeaderCutShortFailsWithTheReport) {
    fixture::builder b;
    // Two bytes are enough for an opcode but not for the length behind it, so the report can name
    // the record as Face while its length is still 0.
    b.header().u8(0).u8(5);
    ASSERT_FALSE(load(b));
    EXPECT_EQ(messages, (std::vector<captured_message>{
                            {6, "would reach EOF before reading node header."},
                            {9, "could not load model database."},
                            {6, "  failed while loading node \"Face\" (5), length: 0"},
                            {6, "  file: \"" + path + "\", position: 322 (of 326)"},
                        }));
}

TEST_F(Loader, RawRecordLongerThanTheFileFailsWithTheDump) {
    fixture::builder b;
    // Claims 20 bytes but supplies 8, so the record would run to 348 in a file of 336. The report
    // has no name for opcode 200 and gives the number; the dump covers 0x148 = 328 up to the end
    // at 0x150 = 336.
    b.header().push().begin(200).u32(0x41424344).end_as(20);
    ASSERT_FALSE(load(b, false));
    EXPECT_EQ(err,
              "ERROR (9): could not load model database.\n"
              "ERROR (6):   failed while loading node with opcode 200, length: 20\n"
              "ERROR (6):   file: \"" +
                  path +
                  "\", position: 328 (of 336)\n"
                  "0x000148:  00c800 144142 4344                  \"....ABCD\"\n"
                  "0x000150:  [reached end of file]\n");
}

TEST_F(Loader, MalformedNestingNeverLosesOrBreaksTheTree) {
    // An ancillary record first has nothing to attach to: it is a root of its own.
    fixture::builder a;
    a.record(33, {1, 0, 0, 0}).header();
    EXPECT_FALSE(load(a));
    EXPECT_EQ(messages.back(), (captured_message{8, "model got multiple 2 root nodes"}));
    model_free(m);
    // A pop of another kind at level 0 is a plain member too.
    fixture::builder p;
    p.header().record(20);
    EXPECT_FALSE(load(p));
    model_free(m);
    // Levels left open at the end of the file stay attached to their parents.
    fixture::builder open;
    open.header().push().record_of_length(2, 44).push().record_of_length(4, 28);
    for (int i = 0; i < 40; i++) open.record_of_length(4, 28);
    ASSERT_TRUE(load(open, false));
    node *g = m->root->children[1];
    EXPECT_EQ(g->opcode, 2);
    ASSERT_TRUE(g->children);
    // The Push, the first object and the 40 from the loop make 42, with no Pop to close the list.
    EXPECT_EQ(array_count(g->children), 42);
    EXPECT_EQ(g->children[41]->parent, g);
}

TEST_F(Loader, DeepNestingLoadsWalksAndFrees) {
    fixture::builder b;
    b.header();
    // A loader, walk or free that called itself once per level would need 20000 nested calls here.
    // The free is exercised by TearDown.
    const int depth = 20000;
    for (int i = 0; i < depth; i++) b.push().record_of_length(2, 44);
    for (int i = 0; i < depth; i++) b.pop();
    ASSERT_TRUE(load(b, false));
    int max_depth = 0;
    struct deepest {
        static int cb(state *s, uint64_t user) {
            int *d = (int *)user;
            if (s->walk_depth > *d) *d = s->walk_depth;
            return 1;
        }
    };
    model_walk(m, walk_handler{deepest::cb, (uint64_t)&max_depth});
    EXPECT_EQ(max_depth, depth);
}

TEST_F(Loader, HookSeesEveryRecordWithTheStreamJustBehindIt) {
    fixture::builder b;
    b.header().record(31, {1, 2, 3, 4}).push().record_of_length(2, 44).pop();
    std::string file = b.file();
    bfile *in = bfile_open(file.c_str());
    m = model_new();
    struct seen {
        bfile *f;
        std::vector<std::pair<int, uint64_t>> ends;
        static int cb(node *n, uint64_t user) {
            seen *s = (seen *)user;
            s->ends.push_back({n->opcode, bfile_get_position(s->f)});
            return 1;
        }
    } s{in, {}};
    ASSERT_TRUE(model_load_with_hook(m, in, model_load_hook{seen::cb, (uint64_t)&s}));
    bfile_close(in);
    // Each end is the running sum of the lengths: 324, + 8 = 332, + 4 = 336, + 44 = 380, + 4 =
    // 384. A loader that read ahead before calling the hook would show larger positions.
    EXPECT_EQ(s.ends, (std::vector<std::pair<int, uint64_t>>{{1, 324}, {31, 332}, {10, 336}, {2, 380}, {11, 384}}));
}

TEST_F(Loader, FileEndingInsideOpenLevelsSaysSoAndStillLoads) {
    fixture::builder b;
    b.header().push().record_of_length(2, 44).push().record_of_length(4, 28);
    ASSERT_TRUE(load(b));
    // Two Push Levels have no Pop. The file ends between records, so no read fails and this notice
    // is the sole sign that something may be lacking.
    EXPECT_EQ(messages, (std::vector<captured_message>{{1, "file ends with 2 levels still open (cut short?)"}}));
    EXPECT_EQ(kids(m->root), (std::vector<int>{10, 2}));
    model_free(m);
    // Closed levels, and a failure inside open levels, give no such notice.
    fixture::builder closed;
    closed.header().push().pop();
    messages.clear();
    ASSERT_TRUE(load(closed));
    EXPECT_TRUE(messages.empty());
    model_free(m);
    fixture::builder failing;
    // A lone opcode inside an open level: the load fails on the incomplete record header, and that
    // failure takes the place of the notice about open levels.
    failing.header().push().record_of_length(2, 44).u16(5);
    messages.clear();
    EXPECT_FALSE(load(failing));
    EXPECT_EQ(messages.front(), (captured_message{6, "would reach EOF before reading node header."}));
    for (auto &message : messages) EXPECT_EQ(message.text.find("still open"), std::string::npos);
}

// The file shrinks between the open (which took its size) and the load: whatever record
// the cut falls in, the load fails once, with the reason, and a hook sees no record that
// was not read whole.
TEST_F(Loader, InputThatShrinksWhileReadFailsTheLoad) {
    fixture::builder b;
    b.header().push();
    for (int i = 0; i < 300; i++) b.record_of_length(2, 44);
    b.pop();
    // The whole file has 324 + 4 + 300 * 44 + 4 = 13532 bytes. The cuts fall before the first
    // byte, inside the header, inside a group (4068 to 4112), right behind the opcode and length
    // of the group at 8996, and before the final Pop Level.
    for (size_t cut : {(size_t)0, (size_t)200, (size_t)4096, (size_t)9000, b.size() - 4}) {
        std::string file = b.file("shrinking.flt");
        bfile *in = bfile_open(file.c_str());
        // Has to follow the open, which took the size: cut earlier, the file would just be a short
        // one.
        ASSERT_EQ(truncate(file.c_str(), (off_t)cut), 0);
        m = model_new();
        model_use_pool(m);
        messages.clear();
        struct last_end {
            bfile *f;
            uint64_t end = 0;
            static int cb(node *, uint64_t user) {
                last_end *l = (last_end *)user;
                l->end = bfile_get_position(l->f);
                return 1;
            }
        } seen{in};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(model_load_with_hook(m, in, model_load_hook{last_end::cb, (uint64_t)&seen})) << cut;
        err = testing::internal::GetCapturedStderr();
        EXPECT_LE(seen.end, cut);
        EXPECT_NE(bfile_get_read_error(in), 0);
        bfile_close(in);
        EXPECT_EQ(m->root, nullptr);
        std::string said = "Error: fread() failed on \"" + file + "\" at byte " + std::to_string(cut) + " of " +
                           std::to_string(b.size()) + ": the file shrank while it was read.\n";
        EXPECT_EQ(err.substr(0, said.size()), said) << cut;
        // The read failure is printed once; a second fread() line would mean that reading went on
        // after it.
        EXPECT_EQ(err.find("fread()", said.size()), std::string::npos) << err;
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], (captured_message{9, "could not load model database."}));
        model_free(m);
        m = nullptr;
    }
}

TEST_F(Loader, HookResultZeroStopsTheLoad) {
    fixture::builder b;
    b.header().push().record_of_length(2, 44).record_of_length(2, 44).pop();
    std::string file = b.file();
    bfile *in = bfile_open(file.c_str());
    m = model_new();
    struct stop_at_group {
        int seen = 0;
        static int cb(node *n, uint64_t user) {
            ((stop_at_group *)user)->seen++;
            // Zero at the first group ends the load. The count reaches 3 (header, Push, group), so
            // the second group is not passed to the hook.
            return n->opcode != 2;
        }
    } hook;
    EXPECT_FALSE(model_load_with_hook(m, in, model_load_hook{stop_at_group::cb, (uint64_t)&hook}));
    bfile_close(in);
    EXPECT_EQ(hook.seen, 3);
    EXPECT_EQ(m->root, nullptr);
    // A stop asked for by the hook logs nothing: the caller learns of it from the result and the
    // missing root.
    EXPECT_TRUE(messages.empty());
}
