// The header record: decoding, writing back, registration in the walk state, cloning.
#include <gtest/gtest.h>

#include <cstring>

#include "record_harness.h"

using namespace modeldb;

namespace {

// A header of the current format (324 bytes) with a distinct value in every field and a
// raw tail of 46 bytes.
fixture::builder full_header(int32_t format_revision = 1570) {
    // Four bytes of type and length come first. The id then starts at offset 4, format_revision at
    // 12, flags at 64 and vertex_storage at 126; utm_zone, the last decoded field, ends at 278.
    // The 46 raw bytes bring the record to 324.
    fixture::builder b;
    b.begin(1).text("DBNAME01", 8).i32(format_revision).i32(42).text("Tue Dec 22 03:39:45 2026", 32);
    b.i16(11).i16(12).i16(13).i16(-14).i16(15).u8(3).u8(1).u32(0x80000001);
    for (int i = 0; i < 6; i++) b.i32(101 + i);
    b.i32(7);
    for (int i = 0; i < 7; i++) b.i32(201 + i);
    b.i16(16).i16(1).i32(100).f64(1.5).f64(-2.5).f64(3.25).f64(4.125).i16(17).i16(18).i32(301).i32(302);
    b.i16(19).i16(20).i16(21).i16(22).i32(400);
    for (int i = 0; i < 8; i++) b.f64(10.5 + i);
    b.i16(23).i16(24).i16(25).i16(26);
    for (int i = 0; i < 4; i++) b.i16((int16_t)(501 + i));
    b.i32(5).i16(27).i16(28).i16(29);
    for (int i = 0; i < 46; i++) b.u8((uint8_t)(0xA0 + i));
    return b.end();
}

class Header : public harness::record_test {};

}  // namespace

TEST_F(Header, DecodesEveryFieldAndKeepsTheTailRaw) {
    fixture::builder b = full_header();
    ASSERT_EQ(b.size(), 324u);
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    const header_body *h = (const header_body *)m->root->body;
    // The id fills all eight bytes and leaves no room for a terminating zero, so the comparison
    // must be limited by length. The date has 24 characters in a field of 32 and can be read as a
    // C string.
    EXPECT_EQ(std::string(h->id, 8), "DBNAME01");
    EXPECT_EQ(h->format_revision, 1570);
    EXPECT_EQ(h->edit_revision, 42);
    EXPECT_STREQ(h->date_time, "Tue Dec 22 03:39:45 2026");
    EXPECT_EQ(h->next_group_id, 11);
    EXPECT_EQ(h->next_face_id, -14);
    EXPECT_EQ(h->unit_multiplier, 15);
    EXPECT_EQ(h->vertex_units, 3);
    EXPECT_EQ(h->texwhite, 1);
    EXPECT_EQ(h->flags, 0x80000001u);
    EXPECT_EQ(h->reserved1[0], 101);
    EXPECT_EQ(h->reserved1[5], 106);
    EXPECT_EQ(h->projection, 7);
    EXPECT_EQ(h->reserved2[6], 207);
    EXPECT_EQ(h->next_dof_id, 16);
    EXPECT_EQ(h->vertex_storage, 1);
    EXPECT_EQ(h->database_origin, 100);
    EXPECT_EQ(h->southwest_x, 1.5);
    EXPECT_EQ(h->southwest_y, -2.5);
    EXPECT_EQ(h->delta_x, 3.25);
    EXPECT_EQ(h->delta_y, 4.125);
    EXPECT_EQ(h->next_sound_id, 17);
    EXPECT_EQ(h->next_path_id, 18);
    EXPECT_EQ(h->reserved3[1], 302);
    EXPECT_EQ(h->next_clip_id, 19);
    EXPECT_EQ(h->next_switch_id, 22);
    EXPECT_EQ(h->reserved4, 400);
    EXPECT_EQ(h->southwest_lat, 10.5);
    // Last of the eight doubles that start with southwest_lat at 10.5, hence 10.5 + 7.
    EXPECT_EQ(h->lambert_lower_lat, 17.5);
    EXPECT_EQ(h->next_light_source_id, 23);
    EXPECT_EQ(h->next_cat_id, 26);
    EXPECT_EQ(h->reserved5[3], 504);
    EXPECT_EQ(h->earth_model, 5);
    EXPECT_EQ(h->next_adaptive_id, 27);
    EXPECT_EQ(h->next_curve_id, 28);
    EXPECT_EQ(h->utm_zone, 29);
    // The body leaves out the four bytes of type and length, so body offsets are 4 lower than
    // record offsets: the tail at 278 is found at 274.
    const uint8_t *raw = (const uint8_t *)m->root->body + HEADER_DECODED_END - 4;
    for (int i = 0; i < 46; i++) ASSERT_EQ(raw[i], 0xA0 + i) << i;
    EXPECT_EQ(save_model(m), harness::bytes_of(b));
    EXPECT_EQ(messages, std::vector<captured_message>{});
}

// Among the lengths, 11 cuts the id, 14 format_revision, 66 flags, 127 vertex_storage, 131
// database_origin and 277 utm_zone. The bytes of a cut field must be written back as they were
// read.
TEST_F(Header, RoundTripsAtEveryKindOfLength) {
    // No body; id only; cut inside a field; each field boundary up to the full record.
    for (uint16_t length : {4, 11, 12, 14, 16, 63, 64, 66, 127, 128, 131, 276, 277, 278, 324})
        expect_round_trip(harness::patterned(1, length), "header of length " + std::to_string(length));
}

TEST_F(Header, ShortRecordsHoldWhatTheyCoverAndZerosBeyond) {
    model *m = load_model(harness::patterned(1, 4));
    ASSERT_NE(m, nullptr);
    // Four bytes hold just the type and length, so there is nothing to allocate a body for, and
    // code that reads a header must expect null here.
    EXPECT_EQ(m->root->body, nullptr);

    // Length 14: the id, then bytes 12 and 13 raw where format_revision would begin.
    fixture::builder b = harness::patterned(1, 14);
    m = load_model(b);
    ASSERT_NE(m, nullptr);
    const uint8_t *body = (const uint8_t *)m->root->body;
    // Ten bytes follow the type and length: eight of id and two of the cut field, kept in file
    // order.
    EXPECT_EQ(0, std::memcmp(body, b.bytes.data() + 4, 10));
    const header_body *h = (const header_body *)body;
    EXPECT_EQ(h->edit_revision, 0);
    EXPECT_EQ(h->utm_zone, 0);
    walk(m, [](state *) {});
    EXPECT_EQ(m->format_revision, 0);  // not decoded: not taken
}

TEST_F(Header, VertexStorageOtherThanDoubleLoadsSilently) {
    fixture::builder b = full_header();
    // Offset 126 holds vertex_storage with the high byte first, so this turns the stored 1 into 2.
    b.bytes[126] = 0, b.bytes[127] = 2;
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(((const header_body *)m->root->body)->vertex_storage, 2);
    EXPECT_EQ(messages, std::vector<captured_message>{});
    EXPECT_EQ(load_err, "");
}

TEST_F(Header, LoadFailuresStepBackToTheRecordStart) {
    // A length that many records could have, but type 2: the type check has to refuse it before
    // anything is decoded.
    direct d = load_direct(header_load, harness::patterned(2, 44));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "tried header load method for node of type 2."}}));

    messages.clear();
    model no_pool{};
    no_pool.pool = 0xFFFF;  // names no pool: every allocation fails
    d = load_direct(header_load, full_header(), &no_pool);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.position, 0u);
    // The node must not be left pointing at a body when the allocation failed.
    EXPECT_EQ(d.node.body, nullptr);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "memory allocation problem (returned NULL)"}}));
}

TEST_F(Header, ARecordCutByTheEndOfTheFileFailsTheLoad) {
    fixture::builder b = full_header();
    // The length field still says 324 while only 100 bytes remain, which is what the loader has to
    // notice.
    b.truncate(100);
    std::string path;
    // The path is handed back because the last expected message quotes it.
    std::vector<captured_message> got = failed_load_messages(b, &path);
    // The cause is reported first, then the general failure, then the node and the place in the
    // file.
    EXPECT_EQ(got, (std::vector<captured_message>{
                       {6, "Header node reaches beyond the end of the file (324 bytes)"},
                       {9, "could not load model database."},
                       {6, "  failed while loading node \"Header\" (1), length: 324"},
                       {6, "  file: \"" + path + "\", position: 0 (of 100)"},
                   }));
}

TEST_F(Header, SaveRefusesOtherTypes) {
    model *m = load_model(full_header());
    ASSERT_NE(m, nullptr);
    // A loaded header is relabelled so that the save function meets a wrong type; the last line of
    // the test restores it.
    m->root->opcode = 2;
    int result = -1;
    EXPECT_EQ(save_direct(header_save, m->root, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "tried header save method on node of type 2."}}));
    m->root->opcode = 1;
}

TEST_F(Header, EntryRegistersTheHeaderAndTheLow16BitsOfTheRevision) {
    model *m = load_model(full_header(1570));
    ASSERT_NE(m, nullptr);
    node *seen = nullptr;
    // The walk state is available only inside the callback, so the registered header is copied out
    // for the check afterwards.
    walk(m, [&](state *s) { seen = s->header; });
    EXPECT_EQ(seen, m->root);
    EXPECT_EQ(m->format_revision, 1570);

    m = load_model(full_header(0x12345));
    ASSERT_NE(m, nullptr);
    walk(m, [](state *) {});
    // 0x12345 does not fit into 16 bits; the upper part is dropped and 0x2345 remains. 1570 fits
    // and comes through unchanged.
    EXPECT_EQ(m->format_revision, 0x2345);
}

TEST_F(Header, EntryTakesOneHeaderPerStateAndEmptiesTheMaterialList) {
    model *a = load_model(full_header(1500));
    model *b = load_model(full_header(1600));
    ASSERT_TRUE(a && b);
    state *s = state_new();
    s->model = a;
    header_entry(a->root, s);
    EXPECT_EQ(a->format_revision, 1500);
    // This entry only makes the list's fate visible: the count must stay 1 after a refused header
    // and fall to 0 after an accepted one.
    node dummy{};
    s->materials = array_append_ptr(s->materials, &dummy);

    // The state points to the second model during the refused call, so a revision taken by mistake
    // would appear there; it must stay 0.
    s->model = b;
    header_entry(b->root, s);  // another header: refused
    EXPECT_EQ(s->header, a->root);
    EXPECT_EQ(array_count(s->materials), 1);
    EXPECT_EQ(b->format_revision, 0);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "header entry: a header node is already registered"}}));

    messages.clear();
    s->model = a;
    header_entry(a->root, s);  // the registered one again: accepted
    EXPECT_EQ(array_count(s->materials), 0);
    EXPECT_EQ(messages, std::vector<captured_message>{});

    node group{};
    group.opcode = 2;
    // The reset drops the registered header and the model, so the null checked below shows that
    // the group node was refused, not that an old header was kept.
    state_reset(s);
    header_entry(&group, s);
    EXPECT_EQ(s->header, nullptr);
    header_entry(a->root, s);  // a state without model: registered, the model not told
    // Registration does not depend on a model: the header is entered although a message is posted.
    EXPECT_EQ(s->header, a->root);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "header entry state method tried on node of type 2."},
                                                       {9, "model is "}}));
    state_free(s);
}

TEST_F(Header, CloneCopiesTheWholeBodyIntoTheTargetModel) {
    fixture::builder b = full_header();
    model *source = load_model(b);
    ASSERT_NE(source, nullptr);
    const nodeinfo *d = nodeinfo_find(1);
    ASSERT_NE(d->clone, nullptr);

    // Runs once with single allocations and once with a pool, since the copy must take its memory
    // the way the target model does.
    for (bool pooled : {false, true}) {
        model *target = model_new();
        if (pooled) model_use_pool(target);
        node *copy = d->clone(source->root, source, target);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->opcode, 1);
        EXPECT_EQ(copy->length, 324);
        // The copy comes back unlinked; parent and children of the source are not carried over.
        EXPECT_EQ(copy->parent, nullptr);
        EXPECT_EQ(copy->children, nullptr);
        EXPECT_EQ((copy->flags & NODE_POOLED) != 0, pooled);
        ASSERT_NE(copy->body, source->root->body);
        // 320 is the length of 324 without type and length, so the raw tail is compared too.
        EXPECT_EQ(0, std::memcmp(copy->body, source->root->body, 320));
        EXPECT_EQ(save_direct(header_save, copy), harness::bytes_of(b));
        // The copy was never linked into the target's tree and must be freed on its own. With a
        // pool this call is left out, because the pool owns the node.
        if (!pooled) node_free(copy);
        model_free(target);  // a pooled copy goes with the pool
    }

    model *bare = load_model(harness::patterned(1, 4));
    ASSERT_NE(bare, nullptr);
    // Without a target model the copy is not pooled and is released by node_free. A header without
    // a body gives a copy without one.
    node *copy = d->clone(bare->root, bare, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->body, nullptr);
    node_free(copy);
}

TEST_F(Header, CloneReportsExhaustedMemory) {
    model *source = load_model(full_header());
    ASSERT_NE(source, nullptr);
    model no_pool{};
    no_pool.pool = 0xFFFF;
    // A failed allocation must yield null and a single message. Its wording differs from that of
    // the load function, which says problem instead of failure.
    EXPECT_EQ(header_clone(source->root, source, &no_pool), nullptr);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "memory allocation failure (returned NULL)"}}));
}
