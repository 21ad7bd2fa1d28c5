// The opcodes of the OpenFlight record types that the library and its programs name.
#pragma once

#include <cstdint>

namespace modeldb {

enum : uint16_t {
    OPCODE_HEADER = 1,
    OPCODE_GROUP = 2,
    OPCODE_OBJECT = 4,
    OPCODE_FACE = 5,
    OPCODE_VERTEX_COLOR_OBS = 8,
    OPCODE_VERTEX_NORMAL_OBS = 9,
    OPCODE_PUSH_LEVEL = 10,
    OPCODE_POP_LEVEL = 11,
    OPCODE_PUSH_SUBFACE = 19,
    OPCODE_POP_SUBFACE = 20,
    OPCODE_PUSH_EXTENSION = 21,
    OPCODE_POP_EXTENSION = 22,
    OPCODE_CONTINUATION = 23,
    OPCODE_COLOR_PALETTE = 32,
    OPCODE_MATRIX = 49,
    OPCODE_INSTANCE_REFERENCE = 61,
    OPCODE_INSTANCE_DEFINITION = 62,
    OPCODE_EXTERNAL_REFERENCE = 63,
    OPCODE_TEXTURE = 64,
    OPCODE_MATERIAL_PALETTE = 66,
    OPCODE_VERTEX_PALETTE = 67,
    OPCODE_VERTEX_COLOR = 68,
    OPCODE_VERTEX_NORMAL = 69,
    OPCODE_VERTEX_NORMAL_TEXTURE = 70,
    OPCODE_VERTEX_TEXTURE = 71,
    OPCODE_VERTEX_LIST = 72,
    OPCODE_LOD = 73,
    OPCODE_MORPH_VERTEX_LIST = 89,
    OPCODE_MATERIAL = 113,
    OPCODE_PUSH_ATTRIBUTE = 122,
    OPCODE_POP_ATTRIBUTE = 123,
};

// Vertex records: the four current kinds and the two obsolete ones.
constexpr bool opcode_is_vertex(uint16_t opcode) {
    return opcode == OPCODE_VERTEX_COLOR_OBS || opcode == OPCODE_VERTEX_NORMAL_OBS ||
           (opcode >= OPCODE_VERTEX_COLOR && opcode <= OPCODE_VERTEX_TEXTURE);
}

}  // namespace modeldb
