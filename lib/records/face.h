// Face (opcode 5) and matrix (opcode 49) records.
//
// A face is one polygon: its vertices follow one level down in a vertex list, the face
// record carries how it is drawn. A matrix is an ancillary record holding the 4 x 4
// transformation of the subtree of the record it follows.
#pragma once

#include <cstdint>

namespace modeldb {

struct node;
struct state;
struct bfile;

// Face flags read by the converter.
enum : uint32_t {
    FACE_HIDDEN = 0x04000000,
    FACE_NO_COLOR = 0x40000000,
    FACE_PACKED_COLOR = 0x10000000,
};

// The face's fields from file offset 4 on, in file order and host byte order, at body
// offset = file offset - 4. Faces are at least 44 bytes long: the fields up to line_style
// are always decoded, the later ones only when the length covers them (zero when it does
// not). The raw remainder follows the last decoded field (body offset 76 for a face of 80
// bytes or more).
struct face_body {
    char id[8];
    int32_t ir_color;
    int16_t priority;
    uint8_t draw_type;
    uint8_t texwhite;
    uint16_t color_name_index;  // colour word before format revision 1500
    uint16_t alt_color_name_index;
    uint8_t reserved1;
    uint8_t billboard;
    int16_t detail_texture_pattern_index;
    int16_t texture_pattern_index;  // -1 for none
    int16_t material_index;         // -1 for none
    int16_t surface_material_code;
    int16_t feature_id;
    int32_t ir_material_code;
    uint16_t transparency;  // 0 opaque to 65535 clear
    uint8_t lod_generation;
    uint8_t line_style;
    uint32_t flags;  // from length 48
    uint8_t light_mode;
    uint8_t reserved2;
    uint16_t reserved3;
    uint32_t reserved4;
    uint32_t packed_color;
    uint32_t alt_packed_color;
    int16_t texture_mapping_index;
    int16_t reserved5;
    uint32_t color_index;  // colour word from format revision 1500 on
    uint32_t alt_color_index;
    int16_t reserved6;
    int16_t shader_index;
};

// The matrix body: the record's 16 floats transposed, so that element [i][j] sits at
// position 4i + j as in the walk state's matrices (translation at 3, 7 and 11); the raw
// remainder of a record longer than 68 bytes follows at body offset 64.
struct matrix_body {
    float m[16];
};

int face_load(node *n, state *s, bfile *f);
int face_save(node *n, state *s, bfile *f);
int matrix_load(node *n, state *s, bfile *f);
int matrix_save(node *n, state *s, bfile *f);
// Multiplies the matrix onto the state's current matrix (current x matrix).
void matrix_entry(node *n, state *s);

}  // namespace modeldb
