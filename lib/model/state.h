// Walks over the record tree and the attribute state they keep.
//
// OpenFlight attributes are inherited down the hierarchy: a walk carries the current
// matrix, the registered palettes, the open push levels and the object being walked in a
// state, which the record types' entry and exit methods keep current.
#pragma once

#include <cstdint>
#include <cstdio>

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

enum : int {
    WALK_STOP = 0,
    WALK_CONTINUE = 1,
    WALK_SKIP_CHILDREN = 2,
    WALK_SKIP_TO_POP = 3,
};

using walk_callback = int (*)(state *s, uint64_t user);

struct walk_handler {
    walk_callback callback;
    uint64_t user;
};

struct state {
    struct model *model;
    node *current;
    node *header;
    node *vertex_palette;
    node *color_palette;
    node *material_palette;  // obsolete Material Palette (opcode 66)
    node **materials;        // Material Records (opcode 113), walk order
    node **textures;         // Texture Records (opcode 64), walk order
    node **instance_definitions;
    float **matrices;  // one 4x4 matrix per matrix level, element [i][j] at 4i + j
    int32_t transform_changed;
    walk_callback callback;
    uint64_t user;
    uint32_t object_flags;
    uint16_t object_transparency;
    uint16_t level_count;
    uint16_t subface_count;
    uint16_t attribute_count;
    uint16_t extension_count;
    // The walks go as deep as the tree, which memory bounds rather than 16 bits: a file of
    // a few hundred kilobytes can nest 65536 levels.
    int32_t matrix_level;
    int32_t walk_depth;

    // Private part: an index over instance_definitions, made on the first registration.
    struct instance_index *instances;
};

// Never null: short of memory ends the process with the library's allocation message, as
// its arrays do.
state *state_new();
void state_reset(state *s);
void state_free(state *s);
// A state that another walk can go on from as if it were `from`: the same palettes, records
// registered so far, object, level and walk counts, handler and matrix stack (levels up to
// the current one), in arrays of its own, so that the two walks may go on apart (on two
// threads). Never null, as state_new.
state *state_clone(const state *from);
void state_push(state *s);
void state_pop(state *s);
inline float *state_get_matrix(state *s) { return s->matrices[s->matrix_level]; }
void state_multiply_matrix(state *s, const float m[16]);

// The registered Instance Definition nodes (instance_definitions) come with an index, so that
// neither registering nor finding one scans the list: a file can hold tens of thousands of
// definitions and references. The instance number is the body's 16-bit value at offset 2.
// Appends the node unless it is registered already.
void state_add_instance_definition(state *s, node *n);
// The first registered definition whose instance number is `number`, or null.
node *state_first_instance_definition(state *s, uint16_t number);

// A model without root (never loaded, or its load failed) is visited as empty: 1.
int model_walk(model *m, walk_handler handler);
int node_walk(node *start, state *s);
int model_walk_postorder(model *m, walk_handler handler);

// Frees the stack arrays that ended walks keep for the next walk (called by modeldb_exit).
void walk_spares_release();

}  // namespace modeldb
