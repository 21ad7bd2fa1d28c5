// Records decoded whole from memory: wherever a record lies against the stream's 4096-byte
// blocks (inside one, or across the boundary at any byte), and into a body the caller put
// in place, the load gives the same body and the save the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "record_harness.h"
#include "records/codec.h"
#include "vertex_records.h"

using namespace modeldb;

namespace {

struct whole_case {
    uint16_t opcode;
    uint16_t length;
    uint16_t padding;  // body bytes beyond length - 4 (padding before aligned members)
};

// Every table-driven type at the length that holds its fields and with a raw remainder,
// the vertex kinds with and without a remainder, and vertex lists with a partial word.
const whole_case CASES[] = {
    {1, 278, 0}, {1, 324, 0},  {2, 32, 0},   {2, 44, 0},   {4, 28, 0},   {5, 80, 0},   {5, 84, 0},
    {61, 8, 0},  {62, 9, 0},   {63, 214, 2}, {63, 219, 2}, {64, 216, 0}, {64, 221, 0}, {73, 72, 4},
    {73, 79, 4}, {113, 84, 0}, {68, 40, 0},  {68, 43, 0},  {69, 52, 0},  {70, 60, 0},  {70, 64, 0},
    {71, 48, 0}, {8, 16, 0},   {9, 19, 0},   {72, 16, 0},  {72, 19, 0},  {89, 20, 0},
};

class WholeRecords : public harness::record_test {
   protected:
    struct loaded {
        int result = 0;
        uint64_t position = 0;
        std::vector<uint8_t> body;
        std::string saved;
    };

    // Loads the record that follows `skip` filler bytes with its type's load method into
    // a node of a model without pool (or into `body` when given), then saves the node.
    loaded load_at(const whole_case &c, const std::vector<uint8_t> &record, uint32_t skip, uint8_t *body = nullptr) {
        static model plain{};
        std::vector<uint8_t> bytes(skip, 0x5A);
        bytes.insert(bytes.end(), record.begin(), record.end());
        bytes.insert(bytes.end(), 16, 0xC3);  // bytes behind the record must stay unread
        std::string path = fixture::temp_path("whole.flt");
        fixture::write_file(path, bytes);
        const nodeinfo *d = nodeinfo_find(c.opcode);
        loaded r;
        bfile *in = bfile_open(path.c_str());
        std::vector<uint8_t> filler(skip);
        bfile_read_bytes(in, filler.data(), skip);
        state *s = state_new();
        s->model = &plain;
        node n;
        node_init(&n);
        n.body = body;
        r.result = d->load(&n, s, in);
        r.position = bfile_get_position(in);
        state_free(s);
        bfile_close(in);
        if (!r.result || !n.body) return r;
        const uint8_t *b = (const uint8_t *)n.body;
        r.body.assign(b, b + c.length - 4 + c.padding);
        r.saved = save_direct(d->save, &n);
        if (!body) std::free(n.body);
        return r;
    }
};

}  // namespace

TEST_F(WholeRecords, AcrossTheBlockBoundaryAsInsideABlock) {
    for (const whole_case &c : CASES) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << ", length " << c.length);
        std::vector<uint8_t> record = harness::patterned(c.opcode, c.length).bytes;
        loaded inside = load_at(c, record, 0);
        ASSERT_EQ(inside.result, 1);
        EXPECT_EQ(inside.position, c.length);
        EXPECT_EQ(inside.saved, std::string(record.begin(), record.end()));
        // From wholly before the boundary, through every split of the record, to wholly
        // behind it.
        for (uint32_t start = BFILE_BUFFER_SIZE - c.length - 1; start <= BFILE_BUFFER_SIZE + 1; start++) {
            SCOPED_TRACE(testing::Message() << "at " << start);
            loaded at = load_at(c, record, start);
            ASSERT_EQ(at.result, 1);
            EXPECT_EQ(at.position, start + c.length);
            EXPECT_EQ(at.body, inside.body);
            EXPECT_EQ(at.saved, inside.saved);
        }
    }
    EXPECT_EQ(messages, std::vector<captured_message>{});
}

TEST_F(WholeRecords, IntoABodyThatTheCallerPutInPlace) {
    for (const whole_case &c : CASES) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << ", length " << c.length);
        std::vector<uint8_t> record = harness::patterned(c.opcode, c.length).bytes;
        loaded own = load_at(c, record, 0);
        ASSERT_EQ(own.result, 1);
        // A body larger than the record's, marked behind what the load fills: the load
        // writes the record's part and leaves the rest alone.
        std::vector<uint8_t> body(c.length + 64, 0xEE);
        for (uint32_t start : {0u, BFILE_BUFFER_SIZE - c.length / 2}) {
            std::fill(body.begin(), body.end(), 0xEE);
            loaded given = load_at(c, record, start, body.data());
            ASSERT_EQ(given.result, 1);
            EXPECT_EQ(given.saved, own.saved);
            // Only the padding, which a body of the load's own has zeroed, differs.
            for (size_t i = 0; i < own.body.size(); i++)
                if (given.body[i] != own.body[i]) {
                    EXPECT_EQ(given.body[i], 0xEE) << "body byte " << i;
                    EXPECT_EQ(own.body[i], 0) << "body byte " << i;
                }
            for (size_t i = own.body.size(); i < body.size(); i++) ASSERT_EQ(body[i], 0xEE) << "body byte " << i;
        }
    }
}

// A record decoded from memory, as a loader holding the file's bytes would, is the record
// that its load method reads from the stream: the same body, the same bytes when encoded,
// and for a record that fails a check the same message and no body.
TEST_F(WholeRecords, FromMemoryAsFromTheStream) {
    for (const whole_case &c : CASES) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << ", length " << c.length);
        std::vector<uint8_t> record = harness::patterned(c.opcode, c.length).bytes;
        loaded streamed = load_at(c, record, 0);
        const record_layout *l = record_layout_find(c.opcode);
        ASSERT_NE(l, nullptr);
        node n;
        node_init(&n);
        ASSERT_EQ(record_decode(*l, &n, nullptr, record.data(), record.size() + 16), c.length);
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *)n.body, (uint8_t *)n.body + streamed.body.size()), streamed.body);
        std::vector<uint8_t> encoded(c.length);
        ASSERT_EQ(record_encode(*l, &n, encoded.data()), c.length);
        EXPECT_EQ(encoded, record);
        std::free(n.body);
    }
    EXPECT_EQ(record_layout_find(67), nullptr);  // the palette has its own decode
    EXPECT_EQ(record_layout_find(10), nullptr);  // control records are kept raw

    struct failing {
        uint16_t layout_opcode;
        std::vector<uint8_t> record;
        uint64_t available;
    };
    const failing rows[] = {
        {2, harness::patterned(4, 32).bytes, 32},    // another type
        {2, harness::patterned(2, 27).bytes, 27},    // shorter than a group
        {72, harness::patterned(72, 16).bytes, 15},  // beyond the end of the file
        {68, harness::patterned(68, 20).bytes, 20},  // a vertex too short for its fixed fields
    };
    for (const failing &r : rows) {
        SCOPED_TRACE(testing::Message() << "layout " << r.layout_opcode);
        fixture::builder b;
        b.raw(r.record);
        b.truncate(r.available);
        messages.clear();
        direct d = load_direct(nodeinfo_find(r.layout_opcode)->load, b);
        EXPECT_EQ(d.result, 0);
        std::vector<captured_message> from_stream = messages;
        messages.clear();
        node n;
        node_init(&n);
        EXPECT_EQ(record_decode(*record_layout_find(r.layout_opcode), &n, nullptr, r.record.data(), r.available), 0u);
        EXPECT_EQ(n.body, nullptr);
        EXPECT_EQ(messages, from_stream);
        EXPECT_FALSE(messages.empty());
    }
}

// The palette reads its records into its block in one go and decodes them there, into a
// block of its own as into one the caller put in place, for records of every length a
// kind allows; from memory it gives the same block.
TEST_F(WholeRecords, PaletteIntoItsOwnBlockAsIntoTheCallers) {
    std::vector<vtest::bytes> records;
    int seed = 1;
    for (auto [opcode, min] : {std::pair{68, 32}, {69, 32}, {70, 32}, {71, 32}, {8, 4}, {9, 4}})
        for (int length = min; length <= 66; length++) records.push_back(vtest::vertex_record(opcode, length, seed++));
    fixture::builder other;
    other.record(33, {'i', 'd', 0, 0});
    records.push_back(other.bytes);
    vtest::bytes pal = vtest::palette(records);
    uint32_t size = (uint32_t)pal.size();  // the palette size: its block holds every byte
    fixture::builder b;
    b.raw(pal);
    direct own = load_direct(vertex_palette_load, b);
    ASSERT_EQ(own.result, 1);
    EXPECT_EQ(own.position, size);
    std::vector<uint8_t> block(size, 0xEE);
    node given;
    node_init(&given);
    given.body = block.data();
    std::string path = b.file();
    bfile *in = bfile_open(path.c_str());
    state *s = state_new();
    EXPECT_EQ(vertex_palette_load(&given, s, in), 1);
    EXPECT_EQ(bfile_get_position(in), size);
    state_free(s);
    bfile_close(in);
    EXPECT_EQ(0, std::memcmp(own.node.body, block.data(), size));
    node from_memory;
    node_init(&from_memory);
    ASSERT_EQ(vertex_palette_decode(&from_memory, nullptr, pal.data(), pal.size()), size);
    EXPECT_EQ(0, std::memcmp(own.node.body, from_memory.body, size));
    std::free(from_memory.body);
    EXPECT_EQ(save_direct(vertex_palette_save, &own.node), vtest::str(pal));
    EXPECT_EQ(save_direct(vertex_palette_save, &given), vtest::str(pal));
    free_direct(own);
    EXPECT_EQ(messages, std::vector<captured_message>{});
}

// A palette size that ends inside a record's header: the header is completed from the
// bytes behind the palette (zeros past the end of the file), and the palette fails with
// the stream back at its first byte.
TEST_F(WholeRecords, PaletteSizeEndingInsideARecordHeader) {
    struct row {
        uint32_t into;  // bytes of the header that the size covers
        bool file_goes_on;
        const char *message;
    };
    const row rows[] = {
        {1, true, "vertex palette: record at palette offset 48 (opcode 10, length 4) runs past the palette size 49."},
        {3, true, "vertex palette: record at palette offset 48 (opcode 10, length 4) runs past the palette size 51."},
        {2, false, "vertex palette: record at palette offset 48 has length 0."},
        {3, false, "vertex palette: record at palette offset 48 has length 0."},
        {1, false, "vertex palette: record at palette offset 48 has length 0."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        fixture::builder b;
        b.raw(vtest::palette({vtest::vertex_record(68, 40)}));
        b.bytes[7] = (uint8_t)(48 + r.into);  // the size's low byte
        b.push().pop();
        if (!r.file_goes_on) b.truncate(48 + r.into);
        messages.clear();
        direct d = load_direct(vertex_palette_load, b);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.position, 0u);
        EXPECT_EQ(d.node.body, nullptr);
        EXPECT_EQ(messages, (std::vector<captured_message>{{8, r.message}}));
    }
}

// A hand-made vertex node without body is saved as its header and zeros, as the
// table-driven records are, rather than read through a null body.
TEST_F(WholeRecords, BodilessVertexNodesSaveZeros) {
    const std::pair<uint16_t, uint16_t> rows[] = {{68, 40}, {69, 56}, {70, 32}, {71, 48}, {8, 16}, {9, 7}, {8, 4}};
    for (auto [opcode, length] : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << opcode << ", length " << length);
        node n;
        node_init(&n);
        n.opcode = opcode;
        n.length = length;
        int result = 0;
        std::string saved = save_direct(nodeinfo_find(opcode)->save, &n, &result);
        EXPECT_EQ(result, 1);
        std::string want = {(char)(opcode >> 8), (char)opcode, (char)(length >> 8), (char)length};
        want.append(length - 4u, '\0');
        EXPECT_EQ(saved, want);
    }
    EXPECT_EQ(messages, std::vector<captured_message>{});
}
