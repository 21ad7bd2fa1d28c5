// The layouts of the record types with methods, for the table that registers them
// (records/types.cpp); each is defined beside its type's methods, whose loads
// record_load_of compiles with it.
#pragma once

#include "../model/opcodes.h"
#include "codec_engine.h"

namespace modeldb {

extern const record_layout HEADER_LAYOUT;
extern const record_layout GROUP_LAYOUT, OBJECT_LAYOUT, LOD_LAYOUT, EXTERNAL_REFERENCE_LAYOUT;
extern const record_layout INSTANCE_DEFINITION_LAYOUT, INSTANCE_REFERENCE_LAYOUT;
extern const record_layout PUSH_LEVEL_LAYOUT, POP_LEVEL_LAYOUT, PUSH_SUBFACE_LAYOUT, POP_SUBFACE_LAYOUT;
extern const record_layout PUSH_EXTENSION_LAYOUT, POP_EXTENSION_LAYOUT, PUSH_ATTRIBUTE_LAYOUT, POP_ATTRIBUTE_LAYOUT;
extern const record_layout FACE_LAYOUT, MATRIX_LAYOUT;
extern const record_layout COLOR_PALETTE_LAYOUT, MATERIAL_LAYOUT, TEXTURE_LAYOUT, MATERIAL_PALETTE_LAYOUT;
extern const record_layout VERTEX_PALETTE_LAYOUT;
extern const record_layout VERTEX_COLOR_LAYOUT, VERTEX_NORMAL_LAYOUT, VERTEX_NORMAL_TEXTURE_LAYOUT,
    VERTEX_TEXTURE_LAYOUT, VERTEX_COLOR_OBS_LAYOUT, VERTEX_NORMAL_OBS_LAYOUT;
extern const record_layout VERTEX_LIST_LAYOUT, MORPH_VERTEX_LIST_LAYOUT;

// Registers every record type with methods (after the static table's descriptors).
void record_types_register();

}  // namespace modeldb
