// Face and matrix records.
#include "records/face.h"

#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// Loads and saves face and matrix records through two constant layouts, and applies matrices to
// the walk state. A face is described by a field table that drives both its decoding and its
// encoding; a matrix, whose floats also change places, brings its own pair of hooks. In both,
// bytes behind the decoded part stay raw. During a walk matrix_entry passes the body straight to
// the state, so it expects the element order that matrix_decode leaves.
#define F(member, type, file_offset) MODELDB_FIELD(face_body, member, type, file_offset)
// Entries must stay in file order, because the walk for short records stops at the first field the
// length does not cover. With 58 bytes, reserved4 (52 to 56) is the last field decoded;
// packed_color would need 60, so the two bytes left stay raw at body offset 52.
constexpr field FACE_FIELDS[] = {
    F(id, FIELD_BYTES, 4),
    F(ir_color, FIELD_I32, 12),
    F(priority, FIELD_I16, 16),
    F(draw_type, FIELD_U8, 18),
    F(texwhite, FIELD_U8, 19),
    F(color_name_index, FIELD_U16, 20),
    F(alt_color_name_index, FIELD_U16, 22),
    F(reserved1, FIELD_U8, 24),
    F(billboard, FIELD_U8, 25),
    F(detail_texture_pattern_index, FIELD_I16, 26),
    F(texture_pattern_index, FIELD_I16, 28),
    F(material_index, FIELD_I16, 30),
    F(surface_material_code, FIELD_I16, 32),
    F(feature_id, FIELD_I16, 34),
    F(ir_material_code, FIELD_I32, 36),
    F(transparency, FIELD_U16, 40),
    F(lod_generation, FIELD_U8, 42),
    F(line_style, FIELD_U8, 43),
    F(flags, FIELD_U32, 44),
    F(light_mode, FIELD_U8, 48),
    F(reserved2, FIELD_U8, 49),
    F(reserved3, FIELD_U16, 50),
    F(reserved4, FIELD_U32, 52),
    F(packed_color, FIELD_U32, 56),
    F(alt_packed_color, FIELD_U32, 60),
    F(texture_mapping_index, FIELD_I16, 64),
    F(reserved5, FIELD_I16, 66),
    F(color_index, FIELD_U32, 68),
    F(alt_color_index, FIELD_U32, 72),
    F(reserved6, FIELD_I16, 76),
    F(shader_index, FIELD_I16, 78),
};
#undef F
// The size check rules out padding at the end of the struct: shader_index ends at body offset 74 +
// 2 = 76, exactly where the raw remainder starts.
static_assert(fields_end(FACE_FIELDS) == 80 && fields_unpadded(FACE_FIELDS) && sizeof(face_body) == 76,
              "face body mirrors the record");

constexpr record_message NO_MEMORY = {9, "memory allocation problem (returned NULL)"};

// The file holds the matrix row by row with the translation in the fourth row; the state
// multiplies with the translation in the fourth column. Behind the 16 floats: the raw
// remainder, at body offset file offset - 4.
constexpr uint32_t MATRIX_END = 68;

// The source starts at file offset 4, hence the - 4 on file offsets. It must not overlap the body:
// k = 1 already writes m[4], which an in-place decode would still have to read at k = 4.
void matrix_decode(const record_layout &, const uint8_t *from, uint16_t length, uint8_t *body) {
    float *m = ((matrix_body *)body)->m;
    uint8_t *raw = (uint8_t *)m;
    for (int k = 0; k < 16; k++) {
        // Row k / 4 and column k % 4 trade places: k = 12, the first translation float, goes to
        // m[4 * 0 + 3] = m[3].
        uint8_t *to = raw + 4 * (4 * (k % 4) + k / 4);
        for (int i = 0; i < 4; i++) to[i] = from[4 * k + 3 - i];
    }
    if (length > MATRIX_END) std::memcpy(body + (MATRIX_END - 4), from + (MATRIX_END - 4), length - MATRIX_END);
}

// A matrix shorter than its 16 floats never loads; a hand-made one is written with all of
// them (zeros without a body).
uint32_t matrix_encode(const record_layout &, const uint8_t *body, uint16_t length, uint8_t *to) {
    // The same index formula undoes the transposition, since swapping row and column twice
    // restores them: k = 12 takes m[3] and lands at file offset 4 + 48 = 52. The first four bytes
    // of the output are left untouched.
    for (int k = 0; k < 16; k++) {
        uint8_t *at = to + 4 + 4 * k;
        if (!body) {
            std::memset(at, 0, 4);
            continue;
        }
        const uint8_t *from = body + 4 * (4 * (k % 4) + k / 4);
        for (int i = 0; i < 4; i++) at[i] = from[3 - i];
    }
    // The output needs room for 68 bytes even when the node's length is smaller.
    if (length <= MATRIX_END) return MATRIX_END;
    if (body)
        std::memcpy(to + MATRIX_END, body + (MATRIX_END - 4), length - MATRIX_END);
    else
        std::memset(to + MATRIX_END, 0, length - MATRIX_END);
    return length;
}

constexpr record_message MATRIX_ENTRY_GUARD = {9, "matrix entry state method on node of type %d."};

}  // namespace

// The loader calls the face load for opcode 5 only: it does not compare the opcode.
constexpr record_layout FACE_LAYOUT = record_layout_of<FACE_FIELDS>({
    .opcode = OPCODE_FACE,
    .name = "Face",
    .min_length = 44,
    .body_size = sizeof(face_body),
    .too_short = {3, "face node too short (only %d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {6, "tried face node save method for other node type"},
});
// A plan that field_plan_of rejects has file_end 0, so this also proves that faces of 80 bytes or
// more have a whole-record form.
static_assert(FACE_LAYOUT.plan.file_end == 80);

constexpr record_layout MATRIX_LAYOUT = {
    .opcode = OPCODE_MATRIX,
    .name = "Matrix",
    .min_length = MATRIX_END,
    .body_size = sizeof(matrix_body),
    .load_guard = {9, "tried matrix node load method on node of type %d."},
    .too_short = {9, "matrix node too short (%d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried matrix save method on node of type %d."},
    .hooks = {.decode = matrix_decode, .encode = matrix_encode},
};
// Keeps the raw remainder, which the hooks place at body offset MATRIX_END - 4 = 64, directly
// behind the floats.
static_assert(sizeof(matrix_body) == 64);

int face_load(node *n, state *s, bfile *f) { return record_load_of<FACE_LAYOUT>(n, s, f); }
int face_save(node *n, state *, bfile *f) { return record_save(FACE_LAYOUT, n, f); }
int matrix_load(node *n, state *s, bfile *f) { return record_load_of<MATRIX_LAYOUT>(n, s, f); }
int matrix_save(node *n, state *, bfile *f) { return record_save(MATRIX_LAYOUT, n, f); }

void matrix_entry(node *n, state *s) {
    // The opcode is checked before the cast, as another record's body would be read as floats. A
    // matrix without a body leaves the current matrix unchanged.
    if (!record_check_type(n, MATRIX_LAYOUT.opcode, MATRIX_ENTRY_GUARD)) return;
    if (n->body) state_multiply_matrix(s, ((const matrix_body *)n->body)->m);
}

}  // namespace modeldb
