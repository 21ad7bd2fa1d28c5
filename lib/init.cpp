// What ties the layers together: the record types' registrations and the library's life.
#include "init.h"

#include "model/nodeinfo.h"
#include "model/state.h"
#include "records/face.h"
#include "records/header.h"
#include "records/hierarchy.h"
#include "records/palette.h"
#include "records/records.h"
#include "records/vertex.h"
#include "records/vertex_list.h"
#include "support/diag.h"
#include "support/pool.h"

namespace modeldb {

void nodeinfo_registry_init() {
    nodeinfo_registry_create();
    // The record types with methods replace their plain descriptors, in this order.
    header_register();
    group_register();
    object_register();
    face_register();
    push_attribute_register();
    pop_attribute_register();
    push_extension_register();
    pop_extension_register();
    push_level_register();
    pop_level_register();
    push_subface_register();
    pop_subface_register();
    vertex_palette_register();
    vertex_color_register();                  // 68
    vertex_color_obsolete_register();         // 8
    vertex_color_normal_register();           // 69
    vertex_color_normal_obsolete_register();  // 9
    vertex_color_normal_uv_register();        // 70
    vertex_color_uv_register();               // 71
    vertex_list_register();
    morph_vertex_list_register();
    color_palette_register();
    material_register();          // 113
    texture_register();           // 64
    material_palette_register();  // 66
    instance_definition_register();
    instance_reference_register();
    matrix_register();
    external_reference_register();
    lod_register();
}

int modeldb_init() {
    diag_channels_init();
    diag_add_handler(DIAG_CHANNEL_ERROR, 1, diag_stderr_handler, 0);
    pool_table_init();
    nodeinfo_registry_init();
    return 1;
}

int modeldb_exit() {
    walk_spares_release();
    nodeinfo_registry_exit();
    pool_destroy_all();
    diag_channels_exit();
    return 1;
}

const char *modeldb_version() { return MODELDB_VERSION; }

}  // namespace modeldb
