// Hierarchy records: groups, objects, levels of detail, external references, instancing.
#include <gtest/gtest.h>

#include <cstring>

#include "record_harness.h"

using namespace modeldb;

namespace {

class Hierarchy : public harness::record_test {};

// One row per record type, with what the library must answer for it. RegisteredNamesAndFlags pairs
// the rows by index with a second list, so a new row or another order has to be made in both.
struct kind {
    uint16_t opcode;
    nodeinfo_load load;
    nodeinfo_save save;
    const char *name;
    // Text without a level, since every row expects level 9 here and the test adds it. The save
    // guard's level differs, 3 for Group and 9 for the rest, so that one carries its own.
    const char *load_guard;  // filled with opcode 999
    // For 73, 63 and 62 this is one byte under the shortest length that round-trips below (72, 212
    // and 8), which pins the limit exactly; 24, 20 and 4 lie further under theirs.
    uint16_t too_short;      // a length below the minimum
    captured_message short_message;
    captured_message save_guard;  // filled with opcode 999
};

// clang-format off
const kind KINDS[] = {
    {2, group_load, group_save, "Group", "tried group load method for node of type 999.", 24,
     {3, "no support for so short (24 bytes) group nodes."}, {3, "tried group save method on node of type 999."}},
    {4, object_load, object_save, "Object", "tried object load method on node of type 999.", 20,
     {6, "object node of unsupported length (20 bytes short)."}, {9, "tried object save method on node of type 999."}},
    {73, lod_load, lod_save, "Level-Of-Detail", "tried level of detail node load method on node of type 999.", 71,
     {9, "level of detail node too short (71 bytes)"}, {9, "tried level of detail save method on node of type 999."}},
    {63, external_reference_load, external_reference_save, "External Reference",
     "tried external reference node load method on node of type 999.", 211,
     {9, "external reference node too short (211 bytes)"},
     {9, "tried external reference save method on node of type 999."}},
    {62, instance_definition_load, instance_definition_save, "Instance Definition",
     "tried instance definition load method for node of type 999.", 7,
     {9, "instance definition node too short (7 bytes)"}, {9, "instance definition save method on node of type 999."}},
    {61, instance_reference_load, instance_reference_save, "Instance Reference",
     "tried instance reference load method for node of type 999.", 4,
     {9, "instance reference node too short (4 bytes)"}, {9, "instance reference save method on node of type 999."}},
};
// clang-format on

}  // namespace

TEST_F(Hierarchy, RegisteredNamesAndFlags) {
    // Same order as KINDS, because the loop goes by index. The second value of each pair is what
    // gets compared; the opcode just labels the row.
    const std::pair<uint16_t, uint16_t> flags[] = {{2, 0x0100},  {4, 0x0100},  {73, 0x0100},
                                                   {63, 0x0180}, {62, 0x0440}, {61, 0x0480}};
    for (size_t i = 0; i < std::size(KINDS); i++) {
        const nodeinfo *d = nodeinfo_find(KINDS[i].opcode);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, KINDS[i].name);
        EXPECT_EQ(d->flags, flags[i].second);
        EXPECT_EQ(d->load, KINDS[i].load);
        EXPECT_EQ(d->save, KINDS[i].save);
    }
    EXPECT_EQ(nodeinfo_find(4)->entry_state, object_entry);
    EXPECT_EQ(nodeinfo_find(4)->exit_state, object_exit);
    EXPECT_NE(nodeinfo_find(73)->entry_state, nullptr);
    EXPECT_NE(nodeinfo_find(63)->entry_state, nullptr);
    EXPECT_EQ(nodeinfo_find(62)->entry_state, instance_definition_entry);
    EXPECT_EQ(nodeinfo_find(61)->entry_state, nullptr);
    EXPECT_EQ(nodeinfo_find(2)->entry_state, nullptr);
}

TEST_F(Hierarchy, RoundTripsAtMinimumCutAndLongerLengths) {
    // Lengths include the four bytes of opcode and length. Besides whole layouts, some records end
    // inside a field or run past the last one, and those bytes have to come back as well: a group
    // of 30 ends two bytes into the field that fills 28 to 31.
    const std::pair<uint16_t, std::vector<uint16_t>> cases[] = {
        {2, {28, 30, 31, 32, 44}},        // the 32-bit reserved field from 32 on; 12 raw bytes at 44
        {4, {28, 29, 40}},                //
        {73, {72, 73, 80}},               // 8 raw bytes behind transition_range at 80
        {63, {212, 213, 214, 216, 300}},  // the last reserved field from 214 on
        {62, {8, 9, 12}},
        {61, {8, 10}},
    };
    for (auto &[opcode, lengths] : cases)
        for (uint16_t length : lengths)
            expect_round_trip(harness::patterned(opcode, length),
                              "opcode " + std::to_string(opcode) + " length " + std::to_string(length));
}

TEST_F(Hierarchy, GroupAndObjectFields) {
    fixture::builder g;
    // Adds up to 36 bytes: 4 of opcode and length, 8 of text, 16 up to reserved2, 4 for reserved3
    // and 4 that no field covers. Distinct values make swapped fields or a wrong offset fail.
    g.begin(2).text("g1", 8).i16(-3).i16(7).u32(0x40000000).i16(1).i16(2).i16(-9).u8(4).u8(5).i32(-6).u32(0xDEADBEEF);
    g.end();
    model *m = load_model(g);
    ASSERT_NE(m, nullptr);
    const group_body *gb = (const group_body *)m->root->body;
    EXPECT_STREQ(gb->id, "g1");
    EXPECT_EQ(gb->priority, -3);
    EXPECT_EQ(gb->reserved1, 7);
    EXPECT_EQ(gb->flags, GROUP_FORWARD_ANIMATION);
    EXPECT_EQ(gb->special_effect1, 1);
    EXPECT_EQ(gb->special_effect2, 2);
    EXPECT_EQ(gb->significance, -9);
    EXPECT_EQ(gb->layer_code, 4);
    EXPECT_EQ(gb->reserved2, 5);
    EXPECT_EQ(gb->reserved3, -6);
    const uint8_t tail[] = {0xDE, 0xAD, 0xBE, 0xEF};  // raw, file order
    // Record offset 32 is body offset 28, since the body starts behind the four bytes of opcode
    // and length.
    EXPECT_EQ(0, std::memcmp((const uint8_t *)m->root->body + 28, tail, 4));

    // A group of 28 bytes still has room for the field it lacks: zero.
    m = load_model(harness::patterned(2, 28));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(((const group_body *)m->root->body)->reserved3, 0);

    fixture::builder o;
    o.begin(4).text("o1", 8).u32(0x12345678).i16(-2).u16(30000).i16(3).i16(4).i16(5).i16(6).end();
    m = load_model(o);
    ASSERT_NE(m, nullptr);
    const object_body *ob = (const object_body *)m->root->body;
    EXPECT_EQ(ob->flags, 0x12345678u);
    EXPECT_EQ(ob->priority, -2);
    EXPECT_EQ(ob->transparency, 30000);
    EXPECT_EQ(ob->significance, 5);
    EXPECT_EQ(ob->reserved, 6);
}

TEST_F(Hierarchy, LevelOfDetailAndExternalReferenceKeepAlignedMembers) {
    fixture::builder l;
    // In the file the text ends at body offset 8 and the i32 at 12, so the first double starts at
    // no multiple of eight. The fields take 68 body bytes there, and the two u32 values behind
    // them are the raw tail.
    l.begin(73).text("lod", 8).i32(-1).f64(100.5).f64(2.25).i16(7).i16(8).i32(0x20).f64(1).f64(2).f64(3).f64(4.5);
    l.u32(0x01020304).u32(0x05060708).end();
    model *m = load_model(l);
    ASSERT_NE(m, nullptr);
    const lod_body *lb = (const lod_body *)m->root->body;
    EXPECT_EQ(lb->reserved, -1);
    EXPECT_EQ(lb->switch_in, 100.5);
    EXPECT_EQ(lb->switch_out, 2.25);
    EXPECT_EQ(lb->special_effect2, 8);
    EXPECT_EQ(lb->flags, 0x20);
    EXPECT_EQ(lb->center_z, 3);
    EXPECT_EQ(lb->transition_range, 4.5);
    const uint8_t tail[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The tail is looked for behind the struct and not at file offset 68, because alignment
    // padding can make the struct longer in memory than its fields are in the file.
    EXPECT_EQ(0, std::memcmp((const uint8_t *)m->root->body + sizeof(lod_body), tail, 8));
    EXPECT_EQ(save_model(m), harness::bytes_of(l));

    for (uint16_t length : {212, 216}) {
        fixture::builder e;
        e.begin(63).text("child.flt", 200).u8(1).u8(2).i16(3).i16(4);
        if (length == 216) e.i32(-5);
        e.u8(0xAB).u8(0xCD).end();
        m = load_model(e);
        ASSERT_NE(m, nullptr);
        const external_reference_body *x = (const external_reference_body *)m->root->body;
        EXPECT_STREQ(x->path, "child.flt");
        EXPECT_EQ(x->reserved2, 2);
        EXPECT_EQ(x->reserved4, 4);
        // 212: bytes 210 and 211 raw, no 32-bit field; 216: the field and 2 raw bytes.
        EXPECT_EQ(x->reserved5, length == 216 ? -5 : 0);
        EXPECT_EQ(save_model(m), harness::bytes_of(e));
    }
}

TEST_F(Hierarchy, ShortRecordsFailTheLoadWithTheirMessage) {
    for (const kind &k : KINDS) {
        messages.clear();
        fixture::builder b = harness::patterned(k.opcode, k.too_short);
        // First the load method by itself: it must refuse by the length, before it moves the
        // stream (position 0) or leaves a body behind.
        direct d = load_direct(k.load, b);
        EXPECT_EQ(d.result, 0) << k.name;
        EXPECT_EQ(d.position, 0u) << k.name;
        EXPECT_EQ(d.node.body, nullptr) << k.name;
        EXPECT_EQ(messages, std::vector<captured_message>{k.short_message});

        std::string path;
        std::vector<captured_message> got = failed_load_messages(b, &path);
        std::string length = std::to_string(k.too_short);
        // Then the whole loader: the method's own message comes first, followed by the loader's
        // three-line report. The short record is the entire file, so the position is 0 and the
        // file size equals its length.
        EXPECT_EQ(got, (std::vector<captured_message>{
                           k.short_message,
                           {9, "could not load model database."},
                           {6, "  failed while loading node \"" + std::string(k.name) + "\" (" +
                                   std::to_string(k.opcode) + "), length: " + length},
                           {6, "  file: \"" + path + "\", position: 0 (of " + length + ")"},
                       }));
    }
}

TEST_F(Hierarchy, WrongTypesAndExhaustedMemoryAreRefused) {
    // Three refusals in this order: loading a wrong type, loading when memory runs out, saving a
    // wrong type. Comparing the entire list also shows that nothing else is logged.
    for (const kind &k : KINDS)
        EXPECT_EQ(refusals(k.load, k.save, k.opcode, 300),
                  (std::vector<captured_message>{{9, k.load_guard},
                                                 {9, "memory allocation problem (returned NULL)"},
                                                 k.save_guard}))
            << k.name;
}

TEST_F(Hierarchy, EntryMethodsCheckTheirType) {
    node other{};
    other.opcode = 999;
    state *s = state_new();
    // Called directly with a zeroed node that has no body, so each method has to check the opcode
    // before it touches body fields.
    lod_entry(&other, s);
    external_reference_entry(&other, s);
    instance_definition_entry(&other, s);
    EXPECT_EQ(array_count(s->instance_definitions), 0);
    EXPECT_EQ(messages, (std::vector<captured_message>{
                            {9, "level of detail entry state method on node of type 999."},
                            {9, "external reference entry state method on node of type 999."},
                            {9, "instance definition entry state method tried on node of type 999."},
                        }));
    state_free(s);
}

TEST_F(Hierarchy, ObjectTransparencyHoldsForTheObjectOnly) {
    // Header { Push, Object(flags, transparency 30000) { Push, Group, Pop }, Object(0) , Pop }
    fixture::builder b;
    b.header().push();
    b.begin(4).text("o1", 8).u32(0x0A0B0C0D).i16(0).u16(30000).zeros(8).end();
    b.push().record_of_length(2, 32).pop();
    b.begin(4).text("o2", 8).u32(0).i16(0).u16(0).zeros(8).end();
    b.pop();
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    std::vector<std::tuple<int, uint32_t, int>> seen;  // opcode, object flags, transparency
    walk(m, [&](state *s) { seen.emplace_back(s->current->opcode, s->object_flags, s->object_transparency); });
    // One row per record in walk order, the object's Push, Group and Pop included. The flags last
    // through the object's subtree, while transparency shows at the object record itself and is
    // back to 0 at the Push below it.
    const std::vector<std::tuple<int, uint32_t, int>> expected = {
        {1, 0, 0}, {10, 0, 0}, {4, 0x0A0B0C0D, 30000}, {10, 0x0A0B0C0D, 0}, {2, 0x0A0B0C0D, 0}, {11, 0x0A0B0C0D, 0},
        {4, 0, 0}, {11, 0, 0},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(Hierarchy, InstanceDefinitionsRegisterOnceAndResolveReferences) {
    auto instance = [](fixture::builder &b, uint16_t opcode, int16_t number) {
        b.begin(opcode).i16(0).i16(number).end();
    };
    // Header { Push, Ref 7 (before its definition), Def 7, Def 9, Def 7 (second), Ref 7, Ref 9, Ref 8, Pop }
    fixture::builder b;
    b.header().push();
    instance(b, 61, 7);
    instance(b, 62, 7);
    instance(b, 62, 9);
    instance(b, 62, 7);
    instance(b, 61, 7);
    instance(b, 61, 9);
    instance(b, 61, -8);
    b.pop();
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    // Indexes into the root's children: 0 is the Push, 1 the first reference, 2 to 4 the
    // definitions, 5 to 7 the later references, 8 the Pop.
    node **level = m->root->children;
    std::vector<node *> found;
    walk(m, [&](state *s) {
        // Looked up during the walk, since the state's list grows as definitions are passed.
        if (s->current->opcode == 61) found.push_back(state_find_instance_definition(s, s->current));
    });
    // The early reference to 7 finds nothing, as its definition is still ahead. The later one gets
    // level[2], so a second definition of the same number does not replace the first. No
    // definition has the number -8, hence the last null.
    EXPECT_EQ(found, (std::vector<node *>{nullptr, level[2], level[3], nullptr}));
    EXPECT_EQ(((const instance_body *)level[3]->body)->instance_number, 9);

    state *s = state_new();
    instance_definition_entry(level[2], s);
    instance_definition_entry(level[2], s);
    // Shares number 7 with level[2] but is another node, so it is added; the lookup still returns
    // the earlier one.
    instance_definition_entry(level[4], s);
    EXPECT_EQ(array_count(s->instance_definitions), 2);  // by identity: twice the same node once
    EXPECT_EQ(state_find_instance_definition(s, level[5]), level[2]);
    state_free(s);
}
