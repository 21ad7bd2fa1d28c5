// The loader's children arrays: every record's children in file order, with parent links,
// in an array of exactly their number, also when a record takes children again after its
// level was closed.
#include <string>

#include "fixture.h"
#include "library.h"

using namespace modeldb;

namespace {

class LoaderLists : public library_test {
   protected:
    model *m = nullptr;
    void TearDown() override {
        if (m) model_free(m);
        library_test::TearDown();
    }
    node *load(const fixture::builder &b) {
        bfile *in = bfile_open(b.file().c_str());
        m = model_new();
        model_use_pool(m);
        int ok = model_load(m, in);
        bfile_close(in);
        return ok ? m->root : nullptr;
    }
};

// The tree as text: each record's opcode, its children in brackets. Checks on the way that
// every child points back at its parent and that no children array has spare room.
std::string shape(const node *n, const node *parent = nullptr) {
    std::string s = std::to_string(n->opcode);
    EXPECT_EQ(n->parent, parent) << "opcode " << n->opcode;
    if (!n->children) return s;
    EXPECT_EQ(array_capacity(n->children), array_count(n->children)) << "opcode " << n->opcode;
    s += "[";
    for (int i = 0; i < array_count(n->children); i++) {
        if (i) s += ' ';
        s += shape(n->children[i], n);
    }
    return s + "]";
}

fixture::builder &face(fixture::builder &b) {
    b.record_of_length(5, 80).push();
    return b.begin(72).u32(8).u32(48).u32(88).end().pop();
}

}  // namespace

TEST_F(LoaderLists, PushAfterPushBelowOneRecordKeepsAddingToItsChildren) {
    fixture::builder b;
    b.header().push();
    for (int i = 0; i < 3; i++) b.push().record(33, {'a', 0, 0, 0}).record(33, {'b', 0, 0, 0}).pop();
    b.pop();
    node *root = load(b);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(shape(root), "1[10[10[33 33] 11 10[33 33] 11 10[33 33] 11] 11]");
}

TEST_F(LoaderLists, SubfacesJoinTheirFaceAndTheNextFaceStartsAfresh) {
    fixture::builder b;
    b.header().push();
    face(b).push_subface();
    face(b).pop_subface();
    face(b).record(33, {'c', 0, 0, 0});
    b.pop();
    node *root = load(b);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(shape(root), "1[10 5[10 72 11 19 5[10 72 11] 20] 5[10 72 11 33] 11]");
}

TEST_F(LoaderLists, LevelsLeftOpenAtTheEndStayInTheTree) {
    fixture::builder b;
    b.header().push().record_of_length(2, 44).push();
    face(b);
    node *root = load(b);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(shape(root), "1[10 2[10 5[10 72 11]]]");
}
