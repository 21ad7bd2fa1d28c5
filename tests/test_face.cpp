// Face and matrix records.
#include <gtest/gtest.h>

#include <cstring>

#include "record_harness.h"

using namespace modeldb;

namespace {

class Face : public harness::record_test {};

// A face of `length` bytes (at least 80) with a distinct value in every field; bytes behind
// offset 80 count up from 0xE0.
fixture::builder full_face(uint16_t length = 80) {
    fixture::builder b;
    // Behind four bytes of type and length, this line fills offsets 4 to 31, the next one 32 to 55
    // and the last 56 to 79. The truncation cases below depend on this layout.
    b.begin(5).text("f1", 8).i32(-11).i16(-12).u8(1).u8(2).u16(0x0405).u16(6).u8(7).u8(8).i16(9).i16(10).i16(-1);
    b.i16(13).i16(14).i32(15).u16(40000).u8(17).u8(18).u32(FACE_PACKED_COLOR).u8(3).u8(19).u16(20).u32(21);
    b.u32(0xFF332211).u32(22).i16(23).i16(24).u32(5 * 128 + 127).u32(25).i16(26).i16(27);
    for (int i = 80; i < length; i++) b.u8((uint8_t)(0xE0 + i - 80));
    return b.end();
}

// Four bytes of type and length plus 16 floats make 68. Extra bytes hold their own offset, so a
// record of 72 ends in 68, 69, 70, 71.
fixture::builder matrix(const float (&rows)[16], uint16_t length = 68) {
    fixture::builder b;
    b.begin(49);
    for (float v : rows) b.f32(v);
    for (int i = 68; i < length; i++) b.u8((uint8_t)i);
    return b.end();
}

}  // namespace

TEST_F(Face, RegisteredNamesAndFlags) {
    const nodeinfo *f = nodeinfo_find(5), *m = nodeinfo_find(49);
    EXPECT_STREQ(f->name, "Face");
    EXPECT_EQ(f->flags, 0x0100);
    // A face registers no entry function, whereas a matrix needs one to multiply itself into the
    // walk state.
    EXPECT_EQ(f->entry_state, nullptr);
    EXPECT_STREQ(m->name, "Matrix");
    EXPECT_EQ(m->flags, 0x0220);
    EXPECT_EQ(m->entry_state, matrix_entry);
}

TEST_F(Face, DecodesEveryFieldAndKeepsTheTailRaw) {
    fixture::builder b = full_face(84);
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    const face_body *f = (const face_body *)m->root->body;
    EXPECT_STREQ(f->id, "f1");
    EXPECT_EQ(f->ir_color, -11);
    EXPECT_EQ(f->priority, -12);
    EXPECT_EQ(f->draw_type, 1);
    EXPECT_EQ(f->texwhite, 2);
    EXPECT_EQ(f->color_name_index, 0x0405);
    EXPECT_EQ(f->alt_color_name_index, 6);
    EXPECT_EQ(f->billboard, 8);
    EXPECT_EQ(f->texture_pattern_index, 10);
    EXPECT_EQ(f->material_index, -1);
    EXPECT_EQ(f->ir_material_code, 15);
    EXPECT_EQ(f->transparency, 40000);
    EXPECT_EQ(f->line_style, 18);
    EXPECT_EQ(f->flags, FACE_PACKED_COLOR);
    EXPECT_EQ(f->light_mode, 3);
    EXPECT_EQ(f->reserved4, 21u);
    EXPECT_EQ(f->packed_color, 0xFF332211u);
    EXPECT_EQ(f->texture_mapping_index, 23);
    EXPECT_EQ(f->color_index, 5u * 128 + 127);
    EXPECT_EQ(f->alt_color_index, 25u);
    EXPECT_EQ(f->shader_index, 27);
    const uint8_t tail[] = {0xE0, 0xE1, 0xE2, 0xE3};
    // Record bytes 80 to 83 belong to no field; they must lie directly behind the struct in the
    // same body.
    EXPECT_EQ(0, std::memcmp((const uint8_t *)m->root->body + sizeof(face_body), tail, 4));
    // The byte comparison also covers the fields not checked one by one above, such as those
    // holding 7, 9 and 13.
    EXPECT_EQ(save_model(m), harness::bytes_of(b));
}

TEST_F(Face, ShortFacesDecodeAsFarAsTheirLengthAndReadZerosBeyond) {
    struct expect {
        uint16_t length;
        uint32_t flags;
        int light_mode;
        int reserved2;
        uint32_t packed_color;
        uint32_t color_index;
    };
    // Each length ends right behind a field: flags take offsets 44 to 47, light_mode 48, reserved2
    // 49, packed_color 56 to 59 and color_index 68 to 71. shader_index starts at 78, so it reads 0
    // in every case.
    const expect cases[] = {
        {44, 0, 0, 0, 0, 0},                            // up to line_style
        {48, FACE_PACKED_COLOR, 0, 0, 0, 0},            //
        {49, FACE_PACKED_COLOR, 3, 0, 0, 0},            // flags and light mode
        {50, FACE_PACKED_COLOR, 3, 19, 0, 0},           // and the first reserved byte
        {60, FACE_PACKED_COLOR, 3, 19, 0xFF332211, 0},  //
        {72, FACE_PACKED_COLOR, 3, 19, 0xFF332211, 5 * 128 + 127},
    };
    fixture::builder whole = full_face(80);
    for (const expect &e : cases) {
        fixture::builder b = whole;
        // Cutting the bytes leaves the old length in the record, so its low byte at offset 3 is
        // set to match; the high byte is already 0 for a face of 80. Working on a copy keeps the
        // whole face intact for the next case.
        b.truncate(e.length).bytes[3] = (uint8_t)e.length;
        model *m = load_model(b);
        ASSERT_NE(m, nullptr) << e.length;
        const face_body *f = (const face_body *)m->root->body;
        EXPECT_EQ(f->line_style, 18) << e.length;
        EXPECT_EQ(f->flags, e.flags) << e.length;
        EXPECT_EQ(f->light_mode, e.light_mode) << e.length;
        EXPECT_EQ(f->reserved2, e.reserved2) << e.length;
        EXPECT_EQ(f->packed_color, e.packed_color) << e.length;
        EXPECT_EQ(f->color_index, e.color_index) << e.length;
        EXPECT_EQ(f->shader_index, 0) << e.length;
        EXPECT_EQ(save_model(m), harness::bytes_of(b)) << e.length;
    }
    // Most of these lengths cut a field in two: 45 and 46 split flags, 51 and 55 split reserved
    // fields, and 79 leaves half of shader_index. Such partial bytes must come back unchanged, as
    // must the 40 tail bytes of length 120.
    for (uint16_t length : {45, 46, 51, 55, 79, 80, 120})
        expect_round_trip(harness::patterned(5, length), "face of length " + std::to_string(length));
}

TEST_F(Face, FailuresStepBackAndReport) {
    // 40 bytes end just before transparency; 44, the shortest length in the test above, still
    // loads.
    fixture::builder b = harness::patterned(5, 40);
    direct d = load_direct(face_load, b);
    EXPECT_EQ(d.result, 0);
    // Position 0 shows that the loader moved the reader back to the start of the record after
    // refusing it.
    EXPECT_EQ(d.position, 0u);
    model no_pool{};
    // No pool has this number, so a face of valid length gets past the length check and then fails
    // when its body is allocated.
    no_pool.pool = 0xFFFF;
    d = load_direct(face_load, full_face(), &no_pool);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);
    EXPECT_EQ(messages, (std::vector<captured_message>{{3, "face node too short (only 40 bytes)"},
                                                       {9, "memory allocation problem (returned NULL)"}}));

    messages.clear();
    EXPECT_EQ(load_model(b), nullptr);
    // Through the full loader the face's own message comes first and three general ones follow;
    // the one at index 2 names the node, its type and its length.
    EXPECT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], (captured_message{3, "face node too short (only 40 bytes)"}));
    EXPECT_EQ(messages[2], (captured_message{6, "  failed while loading node \"Face\" (5), length: 40"}));

    messages.clear();
    model *m = load_model(full_face());
    ASSERT_NE(m, nullptr);
    // Only the type is changed, so the save function has nothing but the opcode to object to. It
    // is set back once the refusal has been seen.
    m->root->opcode = 2;
    // Starts at -1 so that the 0 expected below has to come from the call.
    int result = -1;
    EXPECT_EQ(save_direct(face_save, m->root, &result), "");
    EXPECT_EQ(result, 0);
    m->root->opcode = 5;
    EXPECT_EQ(messages, (std::vector<captured_message>{{6, "tried face node save method for other node type"}}));
}

TEST_F(Face, MatrixIsStoredTransposedAndWrittenBackAsRead) {
    // Rows on file; the translation (7, 8, 9) in the fourth row.
    const float rows[16] = {1, 2, 3, 0, 4, 5, 6, 0, -1, -2, -3, 0, 7, 8, 9, 1};
    for (uint16_t length : {68, 72}) {
        fixture::builder b = matrix(rows, length);
        model *m = load_model(b);
        ASSERT_NE(m, nullptr);
        const float *body = ((const matrix_body *)m->root->body)->m;
        // Row r, column c on file lands at 4 * c + r in memory. The 7 of the translation is
        // rows[12], with r = 3 and c = 0, and so becomes body[3]; the 8 after it becomes body[7].
        // Each mirrored pair in the test matrix differs, so a skipped transposition would show.
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) EXPECT_EQ(body[4 * c + r], rows[4 * r + c]) << r << c;
        EXPECT_EQ(body[3], 7);
        EXPECT_EQ(body[7], 8);
        EXPECT_EQ(body[11], 9);
        if (length == 72) {
            const uint8_t tail[] = {68, 69, 70, 71};
            // The 16 floats fill 64 bytes of body, so the tail of the record, from offset 68,
            // starts at body offset 64.
            EXPECT_EQ(0, std::memcmp((const uint8_t *)m->root->body + 64, tail, 4));
        }
        // Saving has to undo the transposition, or the file would receive columns in place of
        // rows.
        EXPECT_EQ(save_model(m), harness::bytes_of(b));
    }
}

TEST_F(Face, MatrixFailures) {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The length is valid here, so the type alone causes the refusal; the next call has the right
    // type but is one byte short of 68.
    direct d = load_direct(matrix_load, harness::patterned(50, 68));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);
    d = load_direct(matrix_load, harness::patterned(49, 67));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);
    model no_pool{};
    no_pool.pool = 0xFFFF;
    d = load_direct(matrix_load, matrix(identity), &no_pool);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);

    model *m = load_model(matrix(identity));
    ASSERT_NE(m, nullptr);
    // With type 50 in the node, both the save and the entry function must refuse: the save yields
    // no bytes and result 0, and the entry reports the wrong type.
    m->root->opcode = 50;
    int result = -1;
    EXPECT_EQ(save_direct(matrix_save, m->root, &result), "");
    EXPECT_EQ(result, 0);
    state *s = state_new();
    matrix_entry(m->root, s);
    EXPECT_EQ(0, std::memcmp(state_get_matrix(s), identity, sizeof identity));
    state_free(s);
    m->root->opcode = 49;
    // One message for each of the five refused calls, in call order.
    EXPECT_EQ(messages, (std::vector<captured_message>{
                            {9, "tried matrix node load method on node of type 50."},
                            {9, "matrix node too short (67 bytes)"},
                            {9, "memory allocation problem (returned NULL)"},
                            {9, "tried matrix save method on node of type 50."},
                            {9, "matrix entry state method on node of type 50."},
                        }));

    messages.clear();
    EXPECT_EQ(load_model(harness::patterned(49, 60)), nullptr);
    EXPECT_EQ(messages[0], (captured_message{9, "matrix node too short (60 bytes)"}));
    EXPECT_EQ(messages[2], (captured_message{6, "  failed while loading node \"Matrix\" (49), length: 60"}));
}

TEST_F(Face, MatricesMultiplyInFileOrderForTheRestOfTheirList) {
    // Group { Matrix T (translate 10, 0, 0), Matrix S (scale 2), Push, Face, Pop }, Group
    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    const float scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    fixture::builder b;
    // The matrix records stand behind the group record and before the push that opens its
    // children. The group is therefore visited before they take effect, while the face below it
    // sees their product.
    b.header().push().record_of_length(2, 32).raw(matrix(translate).bytes).raw(matrix(scale).bytes);
    b.push().raw(full_face().bytes).pop().record_of_length(2, 32).pop();
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    std::vector<std::pair<int, std::vector<float>>> seen;
    walk(m, [&](state *s) {
        if (s->current->opcode == 5 || s->current->opcode == 2) {
            const float *c = state_get_matrix(s);
            // The 16 values are copied because the state's matrix changes as the walk goes on; a
            // kept pointer would not preserve what this node saw.
            seen.emplace_back(s->current->opcode, std::vector<float>(c, c + 16));
        }
    });
    // C x T x S: the translation is applied after the scale, so it stays 10.
    const std::vector<float> face = {2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(2, identity));
    EXPECT_EQ(seen[1], std::make_pair(5, face));
    EXPECT_EQ(seen[2], std::make_pair(2, identity));  // the product ended with the group's list
}
