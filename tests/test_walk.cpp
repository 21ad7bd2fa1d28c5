/*
 * Loads small models and walks them with a callback that notes the opcode, matrix level and level
 * count at each visit, then compares the visits with the expected order. The Walk fixture holds
 * one model for the tests of callback answers, skipped nodes and both walk directions, and its
 * recorder travels through the handler's integer user value. The State tests drive a state
 * directly, to check its matrix stack and the counters kept by control records. Those that need
 * the record types call modeldb_init first and modeldb_exit last.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "library.h"

using namespace modeldb;

namespace {

// The two levels are copied during the callback, so they show which state changes had already
// happened when the node was handed over.
struct visit {
    int opcode;
    int matrix_level;
    int level_count;
    bool operator==(const visit &o) const {
        return opcode == o.opcode && matrix_level == o.matrix_level && level_count == o.level_count;
    }
};
// Lets gtest print readable visits when a comparison fails. It has to stay in the namespace of
// `visit` to be found.
std::ostream &operator<<(std::ostream &os, const visit &v) {
    return os << "{" << v.opcode << "," << v.matrix_level << "," << v.level_count << "}";
}

struct recorder {
    std::vector<visit> visits;
    // The default -1 matches no record's opcode, so such a recorder lets the walk continue
    // throughout.
    int answer_opcode = -1;  // answer `answer` for this opcode, 1 otherwise
    int answer = 1;
};

int record_visit(state *s, uint64_t user) {
    recorder *r = (recorder *)user;
    // Recorded before the answer is chosen, so a node that stops or skips still appears in the
    // list.
    r->visits.push_back({s->current->opcode, s->matrix_level, s->level_count});
    return s->current->opcode == r->answer_opcode ? r->answer : WALK_CONTINUE;
}

class Walk : public library_test {
   protected:
    model *m = nullptr;
    // Header{Text Comment, Push Level, Group{Long ID}, Pop Level}
    void SetUp() override {
        // The base is set up before the model is loaded, and TearDown goes the other way round:
        // the model is freed first.
        library_test::SetUp();
        fixture::builder b;
        b.header().record(31, {'h', 'i', 0, 0}).push().record_of_length(2, 44).record(33, {'g', 0, 0, 0}).pop();
        bfile *in = bfile_open(b.file().c_str());
        m = model_new();
        ASSERT_TRUE(model_load(m, in));
        // The stream is closed before a test runs, so the walks work from the loaded nodes alone.
        bfile_close(in);
    }
    void TearDown() override {
        model_free(m);
        library_test::TearDown();
    }
    std::vector<visit> walk(int opcode = -1, int answer = 1, int *result = nullptr) {
        recorder r;
        r.answer_opcode = opcode;
        r.answer = answer;
        // The recorder is passed by address and lives on this stack frame, which is enough because
        // the walk finishes before the function returns.
        int res = model_walk(m, walk_handler{record_visit, (uint64_t)&r});
        if (result) *result = res;
        return r.visits;
    }
};

}  // namespace

TEST_F(Walk, PreorderVisitsInFileOrderWithMatrixAndLevelCounts) {
    // The matrix level follows tree depth: 0 at the root, 1 for its children and 2 for the Long ID
    // inside the group. The Push Level is already counted when its own callback runs, while the
    // Pop Level is still seen at count 1, since it counts down on exit.
    std::vector<visit> expected{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {2, 1, 1}, {33, 2, 1}, {11, 1, 1}};
    int result = 0;
    EXPECT_EQ(walk(-1, 1, &result), expected);
    EXPECT_EQ(result, 1);
}

TEST_F(Walk, SkipChildrenSkipsTheSubtreeOnly) {
    // Just the Long ID (33) is missing; the walk resumes with the group's next sibling, the Pop
    // Level.
    std::vector<visit> expected{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {2, 1, 1}, {11, 1, 1}};
    EXPECT_EQ(walk(2, WALK_SKIP_CHILDREN), expected);
    EXPECT_EQ(walk(2, 77), expected);  // any other value acts as a skip
}

TEST_F(Walk, SkipToPopGoesOnWithThePopRecord) {
    // Answering at the Push Level passes over the group and its Long ID. The Pop Level is still
    // handed over with count 1, so the push stays balanced by its pop.
    std::vector<visit> expected{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {11, 1, 1}};
    EXPECT_EQ(walk(10, WALK_SKIP_TO_POP), expected);
    // No pop record after the one answering: the list simply ends.
    std::vector<visit> to_end{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {2, 1, 1}, {33, 2, 1}, {11, 1, 1}};
    EXPECT_EQ(walk(33, WALK_SKIP_TO_POP), to_end);
}

TEST_F(Walk, StopEndsAtOnce) {
    // Starts at 1 so that the 0 checked below must have come from the walk.
    int result = 1;
    std::vector<visit> expected{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {2, 1, 1}};
    EXPECT_EQ(walk(2, WALK_STOP, &result), expected);
    EXPECT_EQ(result, 0);
}

TEST_F(Walk, SkippedNodesGetNoCallback) {
    node *group = m->root->children[2];
    ASSERT_EQ(group->opcode, 2);
    // The flag hides the whole subtree: neither the group nor its Long ID is visited.
    group->flags |= NODE_SKIP;
    std::vector<visit> expected{{1, 0, 0}, {31, 1, 0}, {10, 1, 1}, {11, 1, 1}};
    EXPECT_EQ(walk(), expected);
    state *s = state_new();
    s->model = m;
    // Called directly, the node walk reports the skip to its caller as if a callback had asked for
    // the children to be passed over.
    EXPECT_EQ(node_walk(group, s), WALK_SKIP_CHILDREN);
    state_free(s);
}

TEST_F(Walk, PostorderHandsParentsAfterTheirChildren) {
    recorder r;
    EXPECT_EQ(model_walk_postorder(m, walk_handler{record_visit, (uint64_t)&r}), 1);
    std::vector<int> order;
    for (auto &v : r.visits) order.push_back(v.opcode);
    // The Long ID (33) comes before its group (2), and the root comes last; siblings keep their
    // file order.
    EXPECT_EQ(order, (std::vector<int>{31, 10, 33, 2, 11, 1}));
}

TEST(State, PushCopiesAndPopRestoresTheMatrix) {
    state *s = state_new();
    // Doubles the axes and moves by (1, 2, 3); the translation sits in elements 12 to 14.
    const float scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
    state_push(s);
    // 64 bytes are the 16 floats of one matrix.
    EXPECT_EQ(std::memcmp(state_get_matrix(s), s->matrices[0], 64), 0);
    // Cleared by hand so that the next check sees what the multiplication itself sets.
    s->transform_changed = 0;
    state_multiply_matrix(s, scale);
    EXPECT_EQ(s->transform_changed, 1);
    EXPECT_EQ(state_get_matrix(s)[0], 2.0f);
    EXPECT_EQ(state_get_matrix(s)[12], 1.0f);
    state_multiply_matrix(s, scale);  // C x M in order: translation scaled, then added
    EXPECT_EQ(state_get_matrix(s)[0], 4.0f);
    // The old y translation 2 is doubled and the new 2 added: 2 * 2 + 2 = 6.
    EXPECT_EQ(state_get_matrix(s)[13], 2 * 2.0f + 2.0f);
    s->transform_changed = 0;
    state_pop(s);
    EXPECT_EQ(s->matrix_level, 0);
    EXPECT_EQ(s->transform_changed, 1);
    EXPECT_EQ(state_get_matrix(s)[0], 1.0f);
    // An unchanged matrix above level 1 leaves the flag as it was.
    state_push(s);
    // The second push makes the following pop start from level 2, with no multiplication since the
    // copy.
    state_push(s);
    s->transform_changed = 0;
    state_pop(s);
    EXPECT_EQ(s->transform_changed, 0);
    state_free(s);
}

TEST(State, ControlRecordsCountLevelsAndStopAtZero) {
    modeldb_init();
    // Face, Push Level, Vertex List, Push Subface, Face, Push Subface, Face, Pop Subface, Pop Subface, Pop Level
    fixture::builder b;
    b.header().push().record_of_length(5, 80).push().record(72, {0, 0, 0, 8});
    b.push_subface().record_of_length(5, 80).push_subface().record_of_length(5, 80).pop_subface().pop_subface();
    b.pop().pop();
    bfile *in = bfile_open(b.file().c_str());
    model *m = model_new();
    ASSERT_TRUE(model_load(m, in));
    bfile_close(in);
    // The callback is a plain function pointer, so the result vector is reached through the
    // state's user value.
    struct probe {
        static int cb(state *s, uint64_t user) {
            auto *v = (std::vector<std::pair<int, int>> *)user;
            if (s->current->opcode == 5) v->push_back({s->subface_count, s->level_count});
            return 1;
        }
    };
    std::vector<std::pair<int, int>> faces;
    state *s = state_new();
    s->model = m;
    s->callback = probe::cb;
    s->user = (uint64_t)&faces;
    // Walks with a state of the test's own, not through model_walk, so that the counters can still
    // be read afterwards.
    node_walk(m->root, s);
    // The first face lies inside the outer push alone. The nested faces are also inside the first
    // face's own push, hence level 2, and their subface counts rise to 1 and 2 without touching
    // the level count.
    EXPECT_EQ(faces, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 2}}));
    EXPECT_EQ(s->subface_count, 0);
    EXPECT_EQ(s->level_count, 0);
    // A pop walked with its counter at 0 leaves it at 0.
    node stray{20, 4, 0, nullptr, nullptr, nullptr};
    pop_subface_exit(&stray, s);
    EXPECT_EQ(s->subface_count, 0);
    state_free(s);
    model_free(m);
    // Captures what modeldb_exit prints to stderr; fetching the text ends the capture and drops
    // it.
    testing::internal::CaptureStderr();
    modeldb_exit();
    testing::internal::GetCapturedStderr();
}

TEST(State, ControlMethodsRefuseOtherRecordTypes) {
    modeldb_init();
    struct {
        nodeinfo_state method;
        const char *message;
    } cases[] = {
        {push_level_entry, "tried push level entry state method on node of type 5."},
        {pop_level_exit, "tried pop level exit state method on node of type 5."},
        {push_subface_entry, "tried push subface entry state method on node of type 5."},
        {pop_subface_exit, "tried pop subface exit state method on node of type 5."},
        {push_extension_entry, "tried push extension entry state method on node of type 5."},
        {pop_extension_exit, "tried pop extension exit state method on node of type 5."},
        {push_attribute_entry, "tried push attribute entry state method on node of type 5."},
        {pop_attribute_exit, "tried pop attribute exit state method on node of type 5."},
    };
    state *s = state_new();
    // Starts above 0, because a pop method leaves a counter that is already 0 unchanged even when
    // it accepts the node.
    s->level_count = s->subface_count = s->extension_count = s->attribute_count = 3;
    node face{5, 80, 0, nullptr, nullptr, nullptr};
    for (auto &c : cases) {
        // A separate capture for each call ties the exact message, with its severity 9, to one
        // method.
        testing::internal::CaptureStderr();
        c.method(&face, s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ERROR (9): ") + c.message + "\n");
    }
    // Four counters at 3 give 12, the sum expected after the refused calls.
    EXPECT_EQ(s->level_count + s->subface_count + s->extension_count + s->attribute_count, 12);
    // Each registered descriptor carries its named method.
    EXPECT_EQ(nodeinfo_find(10)->entry_state, push_level_entry);
    EXPECT_EQ(nodeinfo_find(123)->exit_state, pop_attribute_exit);
    // A pop type has no entry method: it counts down on exit, after its callback, which is why the
    // walks above still see the old count there.
    EXPECT_EQ(nodeinfo_find(123)->entry_state, nullptr);
    state_free(s);
    modeldb_exit();
}

TEST_F(Walk, ModelWithoutRootVisitsNothing) {
    model *empty = model_new();
    int calls = 0;
    struct count {
        // The comma expression raises the caller's counter and then returns 1 to continue.
        static int cb(state *, uint64_t user) { return ++*(int *)user, 1; }
    };
    // A walk with nothing to visit reports 1, the same result as one that ran to its end.
    EXPECT_EQ(model_walk(empty, walk_handler{count::cb, (uint64_t)&calls}), 1);
    EXPECT_EQ(model_walk_postorder(empty, walk_handler{count::cb, (uint64_t)&calls}), 1);
    EXPECT_EQ(calls, 0);
    model_free(empty);
}

// Result 3 in the children-first walk: the nodes up to the next pop record of the list are
// passed over with their exit and entry states (the Push Level's entry counts its level),
// without callbacks; the walk goes on with the pop record. Without a pop record behind it,
// the list ends there and the walk goes on with the parent.
TEST_F(Walk, PostorderSkipToPopGoesOnWithThePopRecord) {
    recorder r;
    r.answer_opcode = 31;
    r.answer = WALK_SKIP_TO_POP;
    EXPECT_EQ(model_walk_postorder(m, walk_handler{record_visit, (uint64_t)&r}), 1);
    // The passed-over Push Level has raised the count to 1, which shows at the Pop Level and still
    // at the root.
    EXPECT_EQ(r.visits, (std::vector<visit>{{31, 1, 0}, {11, 1, 1}, {1, 0, 1}}));

    recorder last;
    last.answer_opcode = 33;
    last.answer = WALK_SKIP_TO_POP;
    EXPECT_EQ(model_walk_postorder(m, walk_handler{record_visit, (uint64_t)&last}), 1);
    std::vector<int> order;
    for (auto &v : last.visits) order.push_back(v.opcode);
    // The Long ID is alone in the group's list, so the answer has nothing to skip and the order
    // equals that of an uninterrupted walk.
    EXPECT_EQ(order, (std::vector<int>{31, 10, 33, 2, 11, 1}));
}
