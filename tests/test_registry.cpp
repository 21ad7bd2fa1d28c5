/*
 * Checks the table that maps a record opcode to its descriptor: which opcodes have one, what the
 * built-in ones contain, and how registering changes them. Lookups return a pointer into live
 * state, so a test can alter a descriptor and see the library follow it. The exact slot counts
 * hold only while no earlier registration of a higher opcode is still in effect.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "library.h"

using namespace modeldb;

using Registry = library_test;

TEST_F(Registry, OpcodesWithoutDescriptorGiveNull) {
    // The list mixes gaps inside the table with 134, the first opcode past its end, and 0xFFFF,
    // the largest a lookup can take.
    for (int opcode : {0, 15, 18, 24, 30, 34, 39, 54, 56, 59, 75, 99, 134, 0xFFFF})
        EXPECT_EQ(nodeinfo_find((uint16_t)opcode), nullptr) << opcode;
    EXPECT_EQ(nodeinfo_slot_count(), 134);
}

TEST_F(Registry, StaticEntriesKeepNamesAndFlags) {
    struct {
        int opcode;
        uint16_t flags;
        const char *name;
    } cases[] = {
        {1, 0x0100, "Header"},
        {84, 0x0100, "Mesh"},
        {3, 0x8100, "Level of Detail (obsolete)"},
        {10, 0x0401, "Push Level"},
        {11, 0x0402, "Pop Level"},
        {23, 0x0800, "Continuation"},
        {33, 0x0200, "Long ID"},
        {60, 0x0280, "Replicate"},
        {62, 0x0440, "Instance Definition"},
        {63, 0x0180, "External Reference"},
        {103, 0x4000, "Reserved"},
        {125, 0x0000, "Adaptive Attribute"},
        {133, 0x0200, "Shader Palette"},
        {77, 0x8220, "Scale (obsolete)"},
    };
    for (auto &c : cases) {
        nodeinfo *d = nodeinfo_find((uint16_t)c.opcode);
        ASSERT_TRUE(d) << c.opcode;
        EXPECT_EQ(d->opcode, c.opcode);
        EXPECT_EQ(d->flags, c.flags) << c.opcode;
        EXPECT_STREQ(d->name, c.name);
    }
    // A descriptor may have no methods at all, so callers must test each pointer before using it.
    nodeinfo *mesh = nodeinfo_find(84);
    EXPECT_FALSE(mesh->load || mesh->save || mesh->entry_state || mesh->exit_state || mesh->visit || mesh->clone);
    // Counting every filled slot catches an entry added or lost that the cases above do not name.
    int described = 0;
    for (int op = 0; op < nodeinfo_slot_count(); op++) described += nodeinfo_find((uint16_t)op) != nullptr;
    EXPECT_EQ(described, NODEINFO_STATIC_COUNT);
}

namespace {
int save_one(node *, state *, bfile *) { return 1; }
void entry_a(node *, state *) {}
}  // namespace

TEST_F(Registry, RegisteringGrowsTheTableAndReplacesWholeDescriptors) {
    char name[] = "Mine";
    nodeinfo t{};
    t.opcode = 300;
    t.flags = NODEINFO_ANCILLARY;
    t.name = name;
    t.entry_state = entry_a;
    EXPECT_EQ(nodeinfo_register(&t), 1);
    std::strcpy(name, "Gone");  // the registry keeps its own copy
    // Slots are indexed by opcode, so opcode 300 needs 301 of them, and the new ones in between
    // must read as null.
    EXPECT_EQ(nodeinfo_slot_count(), 301);
    for (int op = 134; op < 300; op++) EXPECT_EQ(nodeinfo_find((uint16_t)op), nullptr);
    EXPECT_STREQ(nodeinfo_find(300)->name, "Mine");

    // This descriptor sets no entry_state, so the null found below shows that nothing of the first
    // registration is merged in.
    nodeinfo r{};
    r.opcode = 300;
    r.flags = NODEINFO_PRIMARY;
    r.name = "Other";
    nodeinfo_register(&r);
    nodeinfo *d = nodeinfo_find(300);
    EXPECT_STREQ(d->name, "Other");
    EXPECT_EQ(d->flags, NODEINFO_PRIMARY);
    EXPECT_EQ(d->entry_state, nullptr);
}

TEST_F(Registry, AReplacedSaveMethodServesEveryLaterWrite) {
    fixture::builder b;
    b.header().push().record_of_length(5, 80).record_of_length(5, 80).pop();
    bfile *in = bfile_open(b.file().c_str());
    model *m = model_new();
    model_use_pool(m);
    ASSERT_TRUE(model_load(m, in));
    bfile_close(in);
    // The method is swapped after loading, so the save must consult the descriptor at write time.
    // save_one reports success but writes nothing, which drops both faces and leaves header, push
    // and pop.
    nodeinfo_find(5)->save = save_one;
    std::string out = fixture::temp_path("no-faces.flt");
    bfile *f = bfile_create(out.c_str());
    model_save(m, f);
    bfile_close(f);
    fixture::builder expected;
    expected.header().push().pop();
    EXPECT_EQ(fixture::read_file(out), std::string(expected.bytes.begin(), expected.bytes.end()));
    model_free(m);
}
