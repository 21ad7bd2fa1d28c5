/*
 * Builds small model files around a vertex list (opcode 72) or a morph vertex list (opcode 89),
 * loads them and checks words, counts, saved bytes and messages. face_with supplies the
 * surrounding records, so that tests can index straight to the list and notice when the group
 * behind it is disturbed. The accessor test needs no file and fills a node by hand. Reported
 * errors gather in `messages`, which has to be cleared before a fresh set is compared.
 */
#include <gtest/gtest.h>

#include "vertex_records.h"

using namespace modeldb;
using namespace vtest;

namespace {

class VertexListTest : public model_test {};

// A face whose vertex list record is `list`, with a group after the face's level so that
// a list that left the stream short of its end would shift everything behind it.
fixture::builder face_with(const bytes &list) {
    // The palette header takes 8 bytes and the first vertex 40, so the two vertices start at
    // palette offsets 8 and 48, the values used as list words below.
    fixture::builder b = file_of({palette({vertex_record(68, 40, 1), vertex_record(68, 40, 2)})});
    // The order fixes the indexes used by the tests: under the root the face is child 2 and the
    // group child 3, and under the face the list is child 1, between its push and pop.
    b.push().record_of_length(5, 80).push().raw(list).pop().record_of_length(2, 44).pop();
    return b;
}

}  // namespace

TEST_F(VertexListTest, LoadsWordsInOrderAndKeepsAPartialWordRaw) {
    struct row {
        uint16_t opcode;
        std::vector<uint8_t> body;
        std::vector<uint32_t> words;
        int count;  // what the type's count accessor gives
    };
    // Bodies are big-endian. Opcode 72 counts whole words, so 14 bytes give 14 / 4 = 3. Opcode 89
    // counts pairs of words, so 12 bytes give 12 / 8 = 1 although three words are loaded, and 19
    // bytes give 2.
    const row rows[] = {
        {72, {}, {}, 0},
        {72, {0, 0, 0, 8}, {8}, 1},
        {72, {0, 0, 0, 8, 0, 0, 0, 48, 0x12, 0x34, 0x56, 0x78}, {8, 48, 0x12345678}, 3},
        {72, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 8, 0xEE, 0xFF}, {8, 48, 8}, 3},
        {89, {}, {}, 0},
        {89, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 8}, {8, 48, 8}, 1},
        {89, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 48, 0, 0, 0, 8}, {8, 48, 48, 8}, 2},
        {89, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 48, 0, 0, 0, 8, 0xAB, 0xCD, 0xEF}, {8, 48, 48, 8}, 2},
    };
    for (const row &r : rows) {
        for (bool pooled : {true, false}) {
            std::string label = std::to_string(r.opcode) + " of length " + std::to_string(4 + r.body.size());
            fixture::builder rec;
            rec.record(r.opcode, r.body);
            fixture::builder b = face_with(rec.bytes);
            model *m = load_walked(b, pooled);
            node *face = m->root->children[2];
            ASSERT_EQ(face->opcode, 5) << label;
            ASSERT_EQ(array_count(face->children), 3) << label;
            node *list = face->children[1];
            EXPECT_EQ(m->root->children[3]->opcode, 2) << label;  // the group behind is intact
            if (r.opcode == 72) {
                ASSERT_EQ(vertex_list_get_count(list), r.count) << label;
                uint32_t *words = vertex_list_get_list_ptr(list);
                // For an empty body the pointer is null and the size 0, which still forms a valid
                // empty range.
                EXPECT_EQ(std::vector<uint32_t>(words, words + r.words.size()), r.words) << label;
                if (r.body.empty()) {
                    EXPECT_EQ(words, nullptr);
                }
            } else {
                ASSERT_EQ(morph_vertex_list_get_count(list), r.count) << label;
                uint32_t *words = morph_vertex_list_get_list_ptr(list);
                // The range comes from the expected words, not from the count, because an unpaired
                // last word is converted too.
                EXPECT_EQ(std::vector<uint32_t>(words, words + r.words.size()), r.words) << label;
                if (r.body.empty()) {
                    EXPECT_EQ(words, nullptr);
                }
            }
            // The words must be swapped back and the partial word written unchanged for the bytes
            // to match.
            EXPECT_EQ(save(m), str(b.bytes)) << label;
        }
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(VertexListTest, OffsetsResolveThroughTheVertexPalette) {
    fixture::builder rec;
    rec.record(72, {0, 0, 0, 48, 0, 0, 0, 8, 0, 0, 0, 9});
    model *m = load_walked(face_with(rec.bytes));
    node *list = m->root->children[2]->children[1];
    std::vector<double> xs;
    std::vector<int> found;
    uint32_t *offsets = vertex_list_get_list_ptr(list);
    for (int i = 0; i < vertex_list_get_count(list); i++) {
        vertex v;
        found.push_back(vertex_lookup(m, offsets[i], &v));
        xs.push_back(v.x);
    }
    EXPECT_EQ(found, (std::vector<int>{1, 1, 0}));  // offset 9 is no record start
    // The list names the second vertex first: offset 48 gives x 3.0, offset 8 gives 1.5, and the
    // failed lookup leaves 0.0.
    EXPECT_EQ(xs, (std::vector<double>{3.0, 1.5, 0.0}));
}

TEST_F(VertexListTest, AccessorsCheckTheOpcodeAndMorphAccessorsDoNot) {
    uint32_t words[4] = {8, 48, 48, 8};
    node n;
    node_init(&n);
    n.opcode = 89;
    // The length includes the 4-byte header: 4 + 4 * 4 = 20.
    n.length = 20;
    n.body = words;
    EXPECT_EQ(vertex_list_get_count(&n), 0);
    EXPECT_EQ(vertex_list_get_list_ptr(&n), nullptr);
    EXPECT_EQ(messages, (std::vector<captured_message>{{9, "tried vertex_list_get_count() on node of type 89."},
                                                       {9, "tried vertex_list_get_list_ptr() on node of type 89."}}));
    n.opcode = 72;
    EXPECT_EQ(morph_vertex_list_get_count(&n), 2);
    EXPECT_EQ(morph_vertex_list_get_list_ptr(&n), words);
    EXPECT_EQ(vertex_list_get_count(&n), 4);
    // Counts are signed: a record too short for its header counts 0 or less.
    for (auto [length, count] : std::vector<std::pair<int, int>>{{4, 0}, {2, 0}, {0, -1}}) {
        // The count is (length - 4) / 4, truncated toward zero: length 2 gives -2 / 4 = 0 and
        // length 0 gives -4 / 4 = -1.
        n.length = (uint16_t)length;
        EXPECT_EQ(vertex_list_get_count(&n), count) << length;
    }
}

TEST_F(VertexListTest, AListCutByTheEndOfTheFileFailsTheLoad) {
    for (uint16_t opcode : {72, 89}) {
        fixture::builder b = file_of({});
        // The record claims 20 bytes but ends after its header and two words, 12 bytes in.
        b.push().record_of_length(5, 80).push().begin(opcode).u32(8).u32(48).end_as(20);
        messages.clear();
        int ok = 1;
        model *m = load(b, &ok, false);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(m->root, nullptr);
        std::string name = opcode == 72 ? "Vertex List" : "Morph Vertex List";
        // Guards the access to the first four messages below.
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(std::vector<captured_message>(messages.begin(), messages.begin() + 3),
                  (std::vector<captured_message>{{6, "vertex list record (" + std::to_string(opcode) +
                                                         ") of length 20 runs past the end of the file."},
                                                 {9, "could not load model database."},
                                                 {6, "  failed while loading node \"" + name + "\" (" +
                                                         std::to_string(opcode) + "), length: 20"}}));
        EXPECT_NE(messages[3].text.find("position: 412 "), std::string::npos) << messages[3].text;
    }
}
