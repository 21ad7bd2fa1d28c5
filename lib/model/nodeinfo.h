// Record type registry: one descriptor per OpenFlight opcode.
//
// A descriptor names the record type, classifies it (the class flags decide where the
// loader puts a record in the tree) and holds up to seven methods. Opcodes without a
// descriptor are read and written raw.
#pragma once

#include <cstdint>

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

enum : uint16_t {
    NODEINFO_PUSH = 0x0001,
    NODEINFO_POP = 0x0002,
    NODEINFO_VERTEX = 0x0010,
    NODEINFO_TRANSFORM = 0x0020,
    NODEINFO_INSTANCE_DEFINITION = 0x0040,
    NODEINFO_REFERENCE = 0x0080,
    NODEINFO_PRIMARY = 0x0100,
    NODEINFO_ANCILLARY = 0x0200,
    NODEINFO_CONTROL = 0x0400,
    NODEINFO_CONTINUATION = 0x0800,
    NODEINFO_RESERVED = 0x4000,
    NODEINFO_OBSOLETE = 0x8000,
};

using nodeinfo_load = int (*)(node *n, state *s, bfile *f);
using nodeinfo_save = int (*)(node *n, state *s, bfile *f);
using nodeinfo_state = void (*)(node *n, state *s);
using nodeinfo_visit = int (*)(node *n, state *s);
using nodeinfo_spare = void (*)();
using nodeinfo_clone = node *(*)(node *n, model *source, model *target);

// A missing method is a null pointer, so a template names only what its type has.
struct nodeinfo {
    uint16_t opcode = 0;
    uint16_t flags = 0;
    const char *name = nullptr;
    nodeinfo_load load = nullptr;
    nodeinfo_save save = nullptr;
    nodeinfo_state entry_state = nullptr;
    nodeinfo_state exit_state = nullptr;
    nodeinfo_visit visit = nullptr;
    nodeinfo_spare spare = nullptr;
    nodeinfo_clone clone = nullptr;
};

// Number of opcodes of the static table, and the highest of them.
enum : int { NODEINFO_STATIC_COUNT = 111, NODEINFO_STATIC_LAST = 133 };

// Fills the registry from the static table (every entry without methods).
void nodeinfo_registry_create();
int nodeinfo_register(const nodeinfo *templ);
void nodeinfo_registry_exit();
// The registry's live descriptor, or null.
nodeinfo *nodeinfo_find(uint16_t opcode);
// Number of opcode slots (the highest registered opcode + 1).
int nodeinfo_slot_count();

// Builds the whole registry: the static table, then every record type's registration.
void nodeinfo_registry_init();

// A save method that writes nothing: the record is left out of the file, while what lies
// below it in the tree is still written (recstrip's way of leaving out a record type).
int save_nothing(node *n, state *s, bfile *f);

// The library's own methods, remembered once the registry is built, so that work spread
// over threads can make sure that it calls nothing but them (and save_nothing).
enum : unsigned {
    NODEINFO_METHOD_LOAD = 1,
    NODEINFO_METHOD_SAVE = 2,   // the library's save or save_nothing
    NODEINFO_METHOD_STATE = 4,  // entry and exit state methods and visit
};
void nodeinfo_registry_mark_library();
// 1 when the descriptor of `opcode` has the library's methods of the kinds in `methods`
// (an opcode the library does not describe: none of them).
int nodeinfo_is_library(uint16_t opcode, unsigned methods);

}  // namespace modeldb
