/*
 * Builds small databases in memory, loads them and checks how vertex records and vertex palettes
 * are decoded, looked up, saved, cloned and refused. Most tests follow one path: vertex_record and
 * palette make the file bytes, load_walked loads them and walks the model, vertex_lookup decodes
 * by byte offset into the palette, and save must give the same bytes back. The walk matters,
 * because lookups find no palette until it has entered one. Other tests call the fill, load and
 * save methods directly to reach their guards. Captured messages are compared in full, so tests
 * that provoke several failures clear them between cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vertex_records.h"

using namespace modeldb;
using namespace vtest;

namespace {

class VertexTest : public model_test {};

// The values vertex_record(opcode, length, 1) stores, for the fields a row expects.
vertex full_seed1() {
    // Clearing comes first because a local vertex starts with indeterminate bytes. The numbers set
    // below are exact in binary, so expect_vertex can compare floating-point fields with plain
    // equality.
    vertex v;
    vertex_clear(&v);
    v.x = 1.5, v.y = -2.25, v.z = 3.125;
    v.color = 0x101, v.flags = 0x1000;
    v.normal[0] = 0.25f, v.normal[1] = 0.5f, v.normal[2] = 0.75f;
    v.u = 0.125f, v.v = 0.875f;
    v.packed_color = 0xFF102031u, v.color_index = 8;
    v.has_normal = v.has_uv = 1;
    return v;
}

// Compares field by field instead of with memcmp, so padding bytes cannot cause a mismatch. The
// checks do not stop at the first difference, and the label tells which row or record a failure
// belongs to.
void expect_vertex(const vertex &got, const vertex &want, const std::string &label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
    EXPECT_EQ(got.color, want.color);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.normal[0], want.normal[0]);
    EXPECT_EQ(got.normal[1], want.normal[1]);
    EXPECT_EQ(got.normal[2], want.normal[2]);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
    EXPECT_EQ(got.packed_color, want.packed_color);
    EXPECT_EQ(got.color_index, want.color_index);
    EXPECT_EQ(got.has_normal, want.has_normal);
    EXPECT_EQ(got.has_uv, want.has_uv);
}

// Every byte gets the same pattern, which no expected value here uses. A field that a call neither
// sets nor clears therefore stands out, where a zeroed vertex would hide it.
vertex sentinel() {
    vertex v;
    std::memset(&v, 0x5A, sizeof v);
    return v;
}

// Compares all bytes of the structure, so it tells a vertex the call left alone from one that was
// cleared but not filled. Both cases can go with a result of 0.
bool untouched(const vertex &v) {
    vertex s = sentinel();
    return std::memcmp(&v, &s, sizeof v) == 0;
}

// Reads a 16-bit value in the machine's own byte order, the form a loaded palette body uses. It
// copies the bytes because a record can start at an odd offset, where a direct read through a
// pointer would be misaligned.
uint16_t host16(const void *block, int at) {
    uint16_t v;
    std::memcpy(&v, (const uint8_t *)block + at, 2);
    return v;
}

}  // namespace

TEST_F(VertexTest, PaletteHoldsEveryKindInOneBlockAtItsPaletteOffsets) {
    // A palette offset counts from the palette record's first byte, and its head takes 8. These
    // lengths therefore put the records at 8, 48, 100, 160, 208 and 224, and the palette ends at
    // 240.
    std::vector<bytes> records = {vertex_record(68, 40), vertex_record(69, 52), vertex_record(70, 60),
                                  vertex_record(71, 48), vertex_record(8, 16),  vertex_record(9, 16)};
    fixture::builder b = file_of({palette(records)});
    b.push().record_of_length(5, 80).push().record(72, {0, 0, 0, 8, 0, 0, 0, 48}).pop().pop();
    model *m = load_walked(b);
    node *pal = m->root->children[0];
    ASSERT_EQ(pal->opcode, 67);
    // The vertex records are no nodes: the header holds the palette, push, face and pop.
    EXPECT_EQ(array_count(m->root->children), 4);
    EXPECT_EQ(m->vertex_palette, pal);
    EXPECT_EQ(vertex_palette_get_size(pal), 8 + 40 + 52 + 60 + 48 + 16 + 16);
    int off = 8;
    for (auto &r : records) {
        // The record as built is in file order, high byte first, while the loaded block holds the
        // same opcode and length in host order. Finding them at the same offsets shows that
        // loading converts in place and moves nothing, which keeps the offsets in vertex lists
        // valid.
        uint16_t opcode = (uint16_t)(r[0] << 8 | r[1]);
        EXPECT_EQ(host16(pal->body, off), opcode);
        EXPECT_EQ(host16(pal->body, off + 2), r.size());
        off += (int)r.size();
    }
    vertex v;
    vertex want = full_seed1();
    ASSERT_EQ(vertex_lookup(m, 8, &v), 1);
    // Each expected vertex starts from the full one and loses what its kind has no room for. The
    // lookup has to leave zeros there, since v still holds the previous record's result.
    vertex w68 = want;
    w68.normal[0] = w68.normal[1] = w68.normal[2] = 0, w68.u = w68.v = 0, w68.has_normal = w68.has_uv = 0;
    expect_vertex(v, w68, "68");
    ASSERT_EQ(vertex_lookup(m, 48, &v), 1);
    vertex w69 = want;
    w69.u = w69.v = 0, w69.has_uv = 0;
    expect_vertex(v, w69, "69");
    ASSERT_EQ(vertex_lookup(m, 100, &v), 1);
    expect_vertex(v, want, "70");
    ASSERT_EQ(vertex_lookup(m, 160, &v), 1);
    vertex w71 = want;
    w71.normal[0] = w71.normal[1] = w71.normal[2] = 0, w71.has_normal = 0;
    expect_vertex(v, w71, "71");
    // Offset 208 is the record of opcode 8 and 224 that of opcode 9. Both store nothing but three
    // integer coordinates, so they decode alike and the normal and colour fields stay 0.
    for (int at : {208, 224}) {
        ASSERT_EQ(vertex_lookup(m, at, &v), 1);
        vertex wobs;
        vertex_clear(&wobs);
        wobs.x = 1001, wobs.y = 2001, wobs.z = 3001;
        expect_vertex(v, wobs, "obsolete at " + std::to_string(at));
    }
    EXPECT_EQ(save(m), str(b.bytes));
    EXPECT_TRUE(messages.empty());
}

// Each row: a kind at one length, and what the lookup decodes of it. Fields the record
// does not cover stay 0; a record that ends inside a field keeps its bytes raw.
TEST_F(VertexTest, DecodesOnlyTheFieldsItsLengthCoversAndSavesTheRestRaw) {
    vertex all = full_seed1();
    // Builds the expected vertex from the fields that end by byte 32, which all accepted lengths
    // of 68 to 71 cover, plus the named ones. A presence flag goes with the last component of its
    // group: kind 69 at length 40 covers two normal components, so these are decoded but
    // has_normal stays 0 until length 44.
    auto only = [&](std::initializer_list<const char *> fields) {
        vertex v;
        vertex_clear(&v);
        v.x = all.x, v.y = all.y, v.z = all.z, v.color = all.color, v.flags = all.flags;
        for (std::string f : fields) {
            if (f == "ni") v.normal[0] = all.normal[0];
            if (f == "nj") v.normal[1] = all.normal[1];
            if (f == "nk") v.normal[2] = all.normal[2], v.has_normal = 1;
            if (f == "u") v.u = all.u;
            if (f == "v") v.v = all.v, v.has_uv = 1;
            if (f == "packed") v.packed_color = all.packed_color;
            if (f == "index") v.color_index = all.color_index;
        }
        return v;
    };
    // An obsolete record of 10 bytes has a 4-byte header, 4 bytes of x and only 2 of y, so x alone
    // is decoded. With 4 or 7 bytes not even x is complete, and the lookup still succeeds with all
    // zeros.
    vertex obs_x;
    vertex_clear(&obs_x);
    obs_x.x = 1001;
    vertex obs_none;
    vertex_clear(&obs_none);
    struct row {
        uint16_t opcode, length;
        vertex want;
    };
    // The lengths sit on and beside field ends. For kind 69 the normal ends at 44, the packed
    // colour at 48 and the index at 52, so length 51 yields no index, and length 56 carries 4
    // bytes past the last field that just have to survive the save.
    const row rows[] = {
        {68, 32, only({})},
        {68, 36, only({"packed"})},
        {68, 38, only({"packed"})},
        {68, 40, only({"packed", "index"})},
        {68, 47, only({"packed", "index"})},
        {69, 32, only({})},
        {69, 40, only({"ni", "nj"})},
        {69, 44, only({"ni", "nj", "nk"})},
        {69, 51, only({"ni", "nj", "nk", "packed"})},
        {69, 56, only({"ni", "nj", "nk", "packed", "index"})},
        {70, 48, only({"ni", "nj", "nk", "u"})},
        {70, 52, only({"ni", "nj", "nk", "u", "v"})},
        {70, 61, only({"ni", "nj", "nk", "u", "v", "packed", "index"})},
        {71, 35, only({})},
        {71, 36, only({"u"})},
        {71, 44, only({"u", "v", "packed"})},
        {71, 52, only({"u", "v", "packed", "index"})},
        {8, 4, obs_none},
        {8, 7, obs_none},
        {9, 10, obs_x},
        {9, 20,
         [] {
             // The coordinates end at byte 16, so the 4 extra bytes of this 20-byte record change
             // nothing in the decoded vertex.
             vertex v;
             vertex_clear(&v);
             v.x = 1001, v.y = 2001, v.z = 3001;
             return v;
         }()},
    };
    for (const row &r : rows) {
        for (bool pooled : {true, false}) {
            std::string label =
                std::to_string(r.opcode) + " of length " + std::to_string(r.length) + (pooled ? " (pool)" : " (heap)");
            fixture::builder b = file_of({palette({vertex_record(r.opcode, r.length)})});
            model *m = load_walked(b, pooled);
            // Starting from the pattern shows that the lookup itself clears what the record does
            // not cover. A fresh zeroed vertex would pass even if it did not.
            vertex v = sentinel();
            EXPECT_EQ(vertex_lookup(m, 8, &v), 1) << label;
            expect_vertex(v, r.want, label);
            EXPECT_EQ(save(m), str(b.bytes)) << label;
        }
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(VertexTest, ObsoleteCoordinatesAreUnsignedAndAShortRecordKeepsItsTailRaw) {
    fixture::builder rec;
    // The record is 10 bytes long: 4 of header, a full x, then two bytes that would begin y.
    rec.u16(8).u16(10).u32(0xFFFFFFFFu).u8(0xBE).u8(0xEF);
    fixture::builder b = file_of({palette({rec.bytes})});
    model *m = load_walked(b);
    // Skips the palette's 8-byte head and the record's 4-byte header to reach the first stored
    // field. The two tail bytes are expected in file order, because half a coordinate cannot be
    // byte-swapped and must be written back as it came.
    const uint8_t *body = (const uint8_t *)m->vertex_palette->body + 8 + 4;
    uint32_t x;
    std::memcpy(&x, body, 4);
    EXPECT_EQ(x, 0xFFFFFFFFu);
    EXPECT_EQ(body[4], 0xBE);
    EXPECT_EQ(body[5], 0xEF);
    vertex v = sentinel();
    ASSERT_EQ(vertex_lookup(m, 8, &v), 1);
    // Read as a signed number, the same bits would give -1.
    EXPECT_EQ(v.x, 4294967295.0);
    EXPECT_EQ(v.y, 0.0);
    EXPECT_EQ(save(m), str(b.bytes));

    // Filled directly, only x changes.
    node n;
    // This node only borrows the palette's memory for its body, so the test never frees it and the
    // model must outlive it.
    node_init(&n);
    n.opcode = 9;
    n.length = 10;
    n.body = (void *)body;
    vertex w = sentinel();
    vertex_obs_fill(&n, &w);
    EXPECT_EQ(w.x, 4294967295.0);
    vertex s = sentinel();
    // Checks everything from y to the end of the structure in one comparison. The lookup above
    // gave y as 0 because it clears first, whereas the fill function leaves the caller's bytes.
    EXPECT_EQ(std::memcmp(&w.y, &s.y, sizeof w - offsetof(vertex, y)), 0);
}

TEST_F(VertexTest, VertexRecordsOutsideAPaletteAreNodesFilledWithVertexFill) {
    fixture::builder b = file_of({palette({})});
    b.push().raw(vertex_record(71, 52)).raw(vertex_record(9, 16)).record_of_length(2, 44).pop();
    model *m = load_walked(b);
    node **kids = m->root->children;
    // The six children are the palette, the push, the two vertex records, the group and the pop,
    // which is why indexes 2 to 4 are used below. Inside a palette the same vertex records would
    // have added no nodes.
    ASSERT_EQ(array_count(kids), 6);
    vertex v = sentinel();
    ASSERT_EQ(vertex_fill(kids[2], &v), 1);
    EXPECT_EQ(v.u, 0.125f);
    EXPECT_EQ(v.color_index, 8u);
    EXPECT_EQ(v.has_uv, 1u);
    // vertex_fill does not clear: the normal, which this kind lacks, keeps the caller's bytes.
    vertex s = sentinel();
    EXPECT_EQ(std::memcmp(v.normal, s.normal, sizeof v.normal), 0);
    EXPECT_EQ(v.has_normal, s.has_normal);
    ASSERT_EQ(vertex_fill(kids[3], &v), 1);
    EXPECT_EQ(v.z, 3001.0);
    vertex g = sentinel();
    EXPECT_EQ(vertex_fill(kids[4], &g), 0);  // a group is no vertex
    EXPECT_TRUE(untouched(g));
    EXPECT_EQ(save(m), str(b.bytes));
    EXPECT_TRUE(messages.empty());
}

TEST_F(VertexTest, FillOfAnotherKindPostsItsGuardAndLeavesTheVertex) {
    fixture::builder b = file_of({palette({})});
    b.push().raw(vertex_record(8, 16)).pop();
    model *m = load_walked(b);
    node *obs = m->root->children[2];
    struct row {
        void (*fill)(const node *, vertex *);
        const char *message;
    };
    // These four fillers each get a node of opcode 8, which none of them accepts. Their wordings
    // differ, and the comparison is exact, so changing a message in the library means changing it
    // here.
    const row rows[] = {
        {vertex_color_fill, "fill vertex with color from node of type 8"},
        {vertex_normal_fill, "vertex with normal: fill from illegal node type (8)."},
        {vertex_normal_texture_fill, "fill vertex with normal and texture from node of type 8"},
        {vertex_texture_fill, "vertex with texture: fill from node of type 8."},
    };
    for (const row &r : rows) {
        messages.clear();
        vertex v = sentinel();
        r.fill(obs, &v);
        EXPECT_TRUE(untouched(v)) << r.message;
        EXPECT_EQ(messages, (std::vector<captured_message>{{9, r.message}}));
    }
}

// A failing load inside or outside the palette: the record's message, then the loader's
// report of the record where the stream was left, for pooled and heap models alike (a
// heap model's failed load must not leak: the sanitizer build checks it).
TEST_F(VertexTest, FailedLoadsPostTheirMessageAndFailTheModelLoad) {
    struct row {
        const char *label;
        fixture::builder file;
        std::vector<captured_message> first;  // the record's own messages
        const char *failed;                   // the loader's "failed while loading" line
    };
    auto in_palette = [](std::vector<bytes> records) { return file_of({palette(records)}); };
    // The head announces 8 bytes but only two of the four size bytes follow, so the file ends
    // inside the palette record itself.
    fixture::builder cut_palette = file_of({});
    cut_palette.u16(67).u16(8).u16(0);
    // The size claims 1000 bytes while a single 40-byte record follows, which the load must notice
    // before it relies on the size.
    fixture::builder past_end = file_of({});
    past_end.u16(67).u16(8).i32(1000).raw(vertex_record(68, 40));
    // The good record fills offsets 8 to 40, and the next one claims a length of 2, less than its
    // own 4-byte header. Stepping by such a length would land inside the header. The zeros fill
    // the palette up to its stated 48 bytes, so the length is the only thing wrong.
    fixture::builder tiny = file_of({});
    tiny.u16(67).u16(8).i32(8 + 40).raw(vertex_record(68, 32)).u16(68).u16(2).zeros(4);
    // The palette ends at offset 40, but its record starts at 8 and is 40 long, so it would end at
    // 48.
    fixture::builder too_long = file_of({});
    too_long.u16(67).u16(8).i32(8 + 32).raw(vertex_record(68, 40));
    fixture::builder loose = file_of({palette({})});
    loose.push().raw(vertex_record(70, 28)).pop();
    fixture::builder loose_cut = file_of({palette({})});
    // The size is read after the record has been appended, since the object expression of a call
    // is evaluated before its arguments. The cut therefore leaves 44 of the record's 52 bytes.
    loose_cut.push().raw(vertex_record(69, 52)).truncate(loose_cut.size() - 8);

    // The length reported here is the palette record's own length field, which stays 8 however
    // many bytes of vertex records follow.
    const char *palette_failed = "  failed while loading node \"Vertex Palette\" (67), length: 8";
    const char *in_palette_failed = "vertex palette: vertex record at palette offset 8 failed to load.";
    std::vector<row> rows = {
        {"68 short",
         in_palette({vertex_record(68, 28)}),
         {{6, "vertex (68) so short (28 bytes) it is not supported."}, {6, in_palette_failed}},
         palette_failed},
        {"69 short",
         in_palette({vertex_record(69, 31)}),
         {{6, "vertex with normal node to short (31 bytes, not supported)."}, {6, in_palette_failed}},
         palette_failed},
        {"70 short",
         in_palette({vertex_record(70, 4)}),
         {{6, "vertex with normal and texture too short (4 bytes)."}, {6, in_palette_failed}},
         palette_failed},
        {"71 short after a good vertex",
         in_palette({vertex_record(71, 40), vertex_record(71, 20)}),
         {{6, "vertex with texture too short (20 bytes) - not supported"},
          {6, "vertex palette: vertex record at palette offset 48 failed to load."}},
         palette_failed},
        {"palette cut", cut_palette, {{8, "vertex palette record cut short by the end of the file."}}, palette_failed},
        {"size past the end",
         past_end,
         {{8, "vertex palette size 1000 runs past the end of the file."}},
         palette_failed},
        {"record length below 4",
         tiny,
         {{8, "vertex palette: record at palette offset 40 has length 2."}},
         palette_failed},
        {"record past the size",
         too_long,
         {{8,
           "vertex palette: record at palette offset 8 (opcode 68, length 40) runs past the palette size "
           "40."}},
         palette_failed},
        {"outside a palette",
         loose,
         {{6, "vertex with normal and texture too short (28 bytes)."}},
         "  failed while loading node \"Vertex with Color, Normal, and UV\" (70), length: 28"},
        {"cut by the end of the file",
         loose_cut,
         {{6, "vertex record (69) of length 52 runs past the end of the file."}},
         "  failed while loading node \"Vertex with Color and Normal\" (69), length: 52"},
    };
    for (const row &r : rows) {
        for (bool pooled : {true, false}) {
            SCOPED_TRACE(std::string(r.label) + (pooled ? " (pool)" : " (heap)"));
            messages.clear();
            // Starts as success, so the check proves that the failed load set it to 0.
            int ok = 1;
            model *m = load(r.file, &ok, pooled);
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(m->root, nullptr);
            std::vector<captured_message> want = r.first;
            want.push_back({9, "could not load model database."});
            want.push_back({6, r.failed});
            // At least one message must follow the expected ones, because the position report is
            // read from that index below. This has to stop the row, or the access would run past
            // the end.
            ASSERT_GE(messages.size(), want.size() + 1);
            EXPECT_EQ(std::vector<captured_message>(messages.begin(), messages.begin() + (long)want.size()), want);
            // The report shows where the stream was left: at the failing record's first byte.
            uint64_t at =
                r.label == std::string("outside a palette") || r.label == std::string("cut by the end of the file")
                    ? 324 + 8 + 4
                    : 324;
            // The file header takes 324 bytes. Any failure inside a palette leaves the stream at
            // the palette's start, even when a later record is at fault. Outside, the empty
            // palette's 8 bytes and the push's 4 come first, giving 336. The space after the
            // number keeps 324 from matching a longer one.
            EXPECT_NE(messages[want.size()].text.find("position: " + std::to_string(at) + " "), std::string::npos)
                << messages[want.size()].text;
        }
    }
}

namespace {

// Runs a load method on a file holding `b`; returns its result and where it left the stream.
struct direct {
    int result;
    uint64_t position;
    // After a heap load its body has already been freed, so the pointer may be compared with null
    // but never followed.
    node n;
};

// Calls the load method directly, without the loader's dispatch and error report, so only the
// method's own message and stream position show. The state carries the model because the
// allocation depends on its pool id. The model stays with the caller, which reuses it for further
// runs.
direct run_load(nodeinfo_load load, const fixture::builder &b, model *m) {
    std::string path = b.file();
    bfile *in = bfile_open(path.c_str());
    state *s = state_new();
    s->model = m;
    direct d{};
    node_init(&d.n);
    d.result = load(&d.n, s, in);
    d.position = bfile_get_position(in);
    bfile_close(in);
    state_free(s);
    // A pooled body belongs to its pool and must not go to free. After a failed load the pointer
    // is null, which free accepts.
    if (!(d.n.flags & NODE_POOLED)) std::free(d.n.body);
    return d;
}

struct load_method {
    const char *name;
    nodeinfo_load load;
    uint16_t opcode;
    uint16_t length;  // a length the method accepts
    // Holds exactly one %d for the opcode, as format passes a single integer.
    const char *guard;
};

const load_method load_methods[] = {
    {"68", vertex_color_load, 68, 40, "tried vertex with color load method for node of type %d."},
    {"69", vertex_normal_load, 69, 52, "tried vertex with normal load method for node of type %d"},
    {"70", vertex_normal_texture_load, 70, 60, "tried vertex with normal and texture load method on node of type %d"},
    {"71", vertex_texture_load, 71, 48, "tried vertex with texture load method for node of type %d"},
    {"8", vertex_color_obs_load, 8, 16, "tried vertex with color (obs) load method for node of type %d."},
    {"9", vertex_normal_obs_load, 9, 16, "tried vertex with normal (obs) load method for node of type %d."},
    {"67", vertex_palette_load, 67, 8, "tried vertex palette load method on node of type %d."},
    {"72", vertex_list_load, 72, 12, "tried vertex list load method on node of type %d."},
    {"89", morph_vertex_list_load, 89, 12, "tried morph vertex list load method on node of type %d."},
};

std::string format(const char *f, int v) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, f, v);
    return buffer;
}

// Builds a record that the method accepts. The palette gets one 32-byte vertex so that its load
// has records to consume: 40 bytes in all, and the test expects the stream to end there. The two
// list kinds hold two offsets, 12 bytes with the header.
fixture::builder record_for(const load_method &lm) {
    fixture::builder b;
    if (lm.opcode == 67)
        b.raw(palette({vertex_record(68, 32)}));
    else if (lm.opcode == 72 || lm.opcode == 89)
        b.begin(lm.opcode).u32(8).u32(40).end();
    else
        b.raw(vertex_record(lm.opcode, lm.length));
    return b;
}

}  // namespace

TEST_F(VertexTest, LoadMethodsRefuseAnotherOpcodeAndAFailedAllocation) {
    model *m = model_new();
    models.push_back(m);
    for (const load_method &lm : load_methods) {
        SCOPED_TRACE(lm.name);
        fixture::builder face;
        face.record_of_length(5, 80);
        messages.clear();
        // A face record is foreign to all methods in the table. The stream must still be at 0
        // afterwards, so a refusing method consumes nothing.
        direct d = run_load(lm.load, face, m);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.position, 0u);
        EXPECT_EQ(messages, (std::vector<captured_message>{{9, format(lm.guard, 5)}}));

        fixture::builder good = record_for(lm);
        messages.clear();
        m->pool = 0;
        d = run_load(lm.load, good, m);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.position, good.size());
        EXPECT_TRUE(messages.empty());

        // A pool id that names no pool makes every body allocation fail.
        m->pool = 0xFFFF;
        d = run_load(lm.load, good, m);
        // Put back at once, because the next row's loads use the same model. The position of 0
        // checked below means that a failed allocation also leaves the stream at the record's
        // first byte, whatever was read before it.
        m->pool = 0;
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.position, 0u);
        EXPECT_EQ(d.n.body, nullptr);
        EXPECT_EQ(messages, (std::vector<captured_message>{{9, "memory allocation problem (returned NULL)"}}));
    }
}

TEST_F(VertexTest, SaveMethodsRefuseAnotherOpcodeAndWriteNothing) {
    struct row {
        nodeinfo_save save;
        const char *message;
    };
    const row rows[] = {
        {vertex_color_save, "tried vertex with color save method on node of type 5."},
        {vertex_normal_save, "tried vertex with normal save method on node of type 5"},
        {vertex_normal_texture_save, "tried vertex with normal and texture save method on node of type 5."},
        {vertex_texture_save, "tried vertex with texture save method for node of type 5."},
        {vertex_color_obs_save, "tried vertex with color (obs) save method for node of type 5."},
        {vertex_normal_obs_save, "tried vertex with normal (obs) save method for node of type 5."},
        {vertex_list_save, "tried vertex list save method on node of type 5."},
        {morph_vertex_list_save, "tried morph vertex list save method on node of type 5."},
    };
    // The body is 76 bytes because the length of 80 includes the 4-byte header. Node and body both
    // live on the stack, so nothing here is freed.
    uint8_t body[76] = {};
    node n;
    node_init(&n);
    n.opcode = 5;
    n.length = 80;
    n.body = body;
    for (const row &r : rows) {
        messages.clear();
        std::string path = fixture::temp_path("refused.flt");
        bfile *out = bfile_create(path.c_str());
        // The state is null, so the guard has to refuse before it uses the state. The file is read
        // back only after closing, when buffered bytes would have reached it.
        EXPECT_EQ(r.save(&n, nullptr, out), 0);
        bfile_close(out);
        EXPECT_EQ(fixture::read_file(path), "") << r.message;
        EXPECT_EQ(messages, (std::vector<captured_message>{{9, r.message}}));
    }
}

TEST_F(VertexTest, PaletteSizesOfEightOrLessHoldNoRecords) {
    // A size of 8 covers just the palette record, and smaller or negative ones are taken the same
    // way. The push follows directly, so a load that read records anyway would swallow it. The odd
    // size is kept as it is, because the save must reproduce it.
    for (int32_t size : {8, 5, 4, 0, -1}) {
        SCOPED_TRACE(size);
        fixture::builder b = file_of({});
        b.u16(67).u16(8).i32(size).push().record_of_length(5, 80).pop();
        model *m = load_walked(b);
        EXPECT_EQ(vertex_palette_get_size(m->vertex_palette), size);
        vertex v = sentinel();
        EXPECT_EQ(vertex_lookup(m, 8, &v), 0);  // beyond the palette, and no extras
        EXPECT_TRUE(untouched(v));
        EXPECT_EQ(vertex_lookup(m, 0, &v), 0);  // the palette record's own bytes
        EXPECT_EQ(save(m), str(b.bytes));
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(VertexTest, PaletteKeepsOtherRecordsRawAndLengthFieldsAsTheyWere) {
    // A Long ID and an unknown opcode inside the palette, and a palette record whose
    // length field says 12: the load still consumes its 8 bytes.
    fixture::builder longid;
    longid.record(33, {'i', 'd', 0, 0});
    fixture::builder unknown;
    unknown.record(200, {1, 2, 3});
    fixture::builder b = file_of({});
    bytes pal = palette({vertex_record(68, 32), longid.bytes, unknown.bytes, vertex_record(9, 8)});
    // This is the low byte of the length field, which is stored high byte first, so the field
    // changes from 8 to 12 while the bytes that follow stay the same.
    pal[3] = 12;
    b.raw(pal);
    model *m = load_walked(b);
    const uint8_t *block = (const uint8_t *)m->vertex_palette->body;
    EXPECT_EQ(m->vertex_palette->length, 12);
    EXPECT_EQ(std::memcmp(block + 8 + 32 + 4, "id\0\0", 4), 0);
    vertex v = sentinel();
    // Offset 40 is the end of the first vertex, 8 + 32. The record there is whole but no vertex,
    // so the lookup returns 0 with the vertex cleared, unlike an offset beyond the palette, which
    // leaves it untouched.
    EXPECT_EQ(vertex_lookup(m, 40, &v), 0);  // the Long ID
    vertex cleared;
    vertex_clear(&cleared);
    expect_vertex(v, cleared, "non-vertex record");
    // The Long ID takes 8 bytes and the unknown record 7, so this vertex starts at the odd offset
    // 55. Its 8 bytes hold x and nothing more, hence the zero y.
    ASSERT_EQ(vertex_lookup(m, 8 + 32 + 8 + 7, &v), 1);
    EXPECT_EQ(v.x, 1001.0);
    EXPECT_EQ(v.y, 0.0);
    EXPECT_EQ(save(m), str(b.bytes));
}

TEST_F(VertexTest, LookupNeedsAWholeVertexRecordInsideTheBlock) {
    fixture::builder b = file_of({palette({vertex_record(68, 40), vertex_record(71, 48)})});
    int ok = 0;
    model *m = load(b, &ok);
    ASSERT_TRUE(ok);
    vertex v = sentinel();
    EXPECT_EQ(vertex_lookup(m, 8, &v), 0);  // no walk has entered the palette yet
    EXPECT_TRUE(untouched(v));
    // A walk without a handler is enough, since entering the palette node is what registers it
    // with the model.
    model_walk(m, walk_handler{nullptr, 0});
    const uint32_t size = 8 + 40 + 48;
    // The palette is 96 bytes long. Offsets 0, 4 and 7 lie in its head and 10 and 12 inside the
    // first vertex, while 93 and 95 leave fewer than the 4 bytes a record header needs.
    for (uint32_t at : {0u, 4u, 7u, 10u, 12u, size - 3, size - 1}) {
        v = sentinel();
        EXPECT_EQ(vertex_lookup(m, at, &v), 0) << at;
        EXPECT_FALSE(untouched(v)) << at;  // cleared
        EXPECT_EQ(v.x, 0.0);
    }
    v = sentinel();
    EXPECT_EQ(vertex_lookup(m, size, &v), 0);
    EXPECT_TRUE(untouched(v));
    // The largest offset must be refused as well: adding a record length to it in 32 bits would
    // wrap round to a small number that looks valid.
    EXPECT_EQ(vertex_lookup(m, 0xFFFFFFFFu, &v), 0);
    EXPECT_EQ(vertex_lookup(m, 48, &v), 1);
    EXPECT_EQ(v.u, 0.125f);
}

TEST_F(VertexTest, ALaterPaletteReplacesTheFirstForLookups) {
    fixture::builder b = file_of({palette({vertex_record(68, 40, 1)}), palette({vertex_record(68, 40, 2)})});
    model *m = load_walked(b);
    ASSERT_EQ(array_count(m->root->children), 2);
    EXPECT_EQ(m->vertex_palette, m->root->children[1]);
    vertex v;
    ASSERT_EQ(vertex_lookup(m, 8, &v), 1);
    // Both palettes have a record at offset 8. The second was built with seed 2, which doubles x
    // to 3, whereas the first would give 1.5.
    EXPECT_EQ(v.x, 3.0);
    EXPECT_TRUE(messages.empty());

    state *s = state_new();
    s->model = m;
    node face;
    node_init(&face);
    face.opcode = 5;
    // Called with a face, the entry method must change neither the state's palette nor the
    // model's, so a wrong call cannot redirect later lookups.
    vertex_palette_entry(&face, s);
    EXPECT_EQ(s->vertex_palette, nullptr);
    EXPECT_EQ(m->vertex_palette, m->root->children[1]);
    EXPECT_EQ(messages,
              (std::vector<captured_message>{{9, "tried vertex palette entry state method for node of type 5."}}));
    state_free(s);
}

namespace {

// An extra block holding the records of `records`, taken in their in-memory form from a
// palette loaded from them.
model_extra *extra_from(model *m) {
    node *pal = m->vertex_palette;
    uint32_t size = (uint32_t)vertex_palette_get_size(pal);
    model_extra *e = (model_extra *)std::malloc(sizeof(model_extra));
    e->length = size - 8;
    e->data = std::malloc(e->length);
    std::memcpy(e->data, (const uint8_t *)pal->body + 8, e->length);
    return e;
}

}  // namespace

TEST_F(VertexTest, ExtrasContinueThePaletteForLookupSaveAndClone) {
    model *a = load_walked(file_of({palette({vertex_record(68, 32, 3)})}));
    model *c = load_walked(file_of({palette({vertex_record(71, 48, 4), vertex_record(9, 16, 5)})}));
    fixture::builder b = file_of({palette({vertex_record(69, 56, 2)})});
    b.push().pop();
    model *m = load_walked(b);
    m->extras = array_create<model_extra *>(1);
    m->extras = array_append_ptr(m->extras, extra_from(a));
    m->extras = array_append_ptr(m->extras, extra_from(c));
    // The palette ends at 64, so the extras continue there: the record from the first block at 64,
    // then those from the second at 96 and 144. The first offset past everything is 160, where the
    // lookup must fail.
    const uint32_t size = 8 + 56;

    vertex v;
    ASSERT_EQ(vertex_lookup(m, 8, &v), 1);
    EXPECT_EQ(v.x, 3.0);
    ASSERT_EQ(vertex_lookup(m, size, &v), 1);
    EXPECT_EQ(v.x, 4.5);
    ASSERT_EQ(vertex_lookup(m, size + 32, &v), 1);
    EXPECT_EQ(v.u, 0.5f);
    ASSERT_EQ(vertex_lookup(m, size + 32 + 48, &v), 1);
    EXPECT_EQ(v.x, 1005.0);
    EXPECT_EQ(vertex_lookup(m, size + 32 + 48 + 16, &v), 0);
    EXPECT_EQ(vertex_lookup(m, size + 2, &v), 0);

    // Saved: one palette whose size covers its records and the extras' records.
    fixture::builder want = file_of({});
    // The size grows to 160 to take in the extras, while the record's length field remains 8.
    want.u16(67).u16(8).i32((int32_t)(size + 32 + 48 + 16));
    want.raw(vertex_record(69, 56, 2)).raw(vertex_record(68, 32, 3)).raw(vertex_record(71, 48, 4));
    want.raw(vertex_record(9, 16, 5)).push().pop();
    EXPECT_EQ(save(m), str(want.bytes));

    for (bool pooled : {true, false}) {
        model *target = model_new();
        models.push_back(target);
        if (pooled) model_use_pool(target);
        // The clone folds the extras into its own block, so the target resolves all the old
        // offsets without having extras itself.
        node *clone = vertex_palette_clone(m->vertex_palette, m, target);
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->opcode, 67);
        EXPECT_EQ(clone->length, 8);
        EXPECT_EQ(vertex_palette_get_size(clone), (int32_t)(size + 32 + 48 + 16));
        EXPECT_EQ(std::memcmp((const uint8_t *)clone->body + 8, (const uint8_t *)m->vertex_palette->body + 8, 56), 0);
        // No walk has run on the target, so the palette is set by hand for the lookups.
        target->vertex_palette = clone;
        ASSERT_EQ(vertex_lookup(target, size + 32 + 48, &v), 1);
        EXPECT_EQ(v.z, 3005.0);
        ASSERT_EQ(vertex_lookup(target, size, &v), 1);
        EXPECT_EQ(v.x, 4.5);
        // The pointer is dropped before the clone goes away. A heap clone hangs on no tree and has
        // to be freed here, while a pooled one belongs to the target's pool.
        target->vertex_palette = nullptr;
        if (!pooled) node_free(clone);
    }
}

TEST_F(VertexTest, RegistersTheSevenTypes) {
    struct row {
        uint16_t opcode, flags;
        const char *name;
        bool entry;
    };
    // Opcodes 8 and 9 carry bit 0x8000 on top of the flags that 68 to 71 have. The palette is the
    // one type expected to have an entry method, as it registers itself for lookups, and a clone
    // method, which has to merge the extras.
    const row rows[] = {
        {67, 0x0200, "Vertex Palette", true},
        {68, 0x0010, "Vertex with Color", false},
        {69, 0x0010, "Vertex with Color and Normal", false},
        {70, 0x0010, "Vertex with Color, Normal, and UV", false},
        {71, 0x0010, "Vertex with Texture", false},
        {8, 0x8010, "Vertex with Color (obsolete)", false},
        {9, 0x8010, "Vertex with Color and Normal (obsolete)", false},
        {72, 0x0100, "Vertex List", false},
        {89, 0x0100, "Morph Vertex List", false},
    };
    for (const row &r : rows) {
        // The assertion stops the test for an unregistered opcode, because the checks below read
        // through this pointer.
        const nodeinfo *d = nodeinfo_find(r.opcode);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->flags, r.flags) << r.name;
        EXPECT_NE(d->load, nullptr);
        EXPECT_NE(d->save, nullptr);
        EXPECT_EQ(d->entry_state != nullptr, r.entry) << r.name;
        EXPECT_EQ(d->clone != nullptr, r.entry) << r.name;
        EXPECT_EQ(d->exit_state, nullptr);
    }
}
