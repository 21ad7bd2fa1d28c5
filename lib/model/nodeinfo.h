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

// Decoding one record from its bytes in memory, for the threads that load a file in pieces:
// `record` points at its opcode, `available` counts the bytes from there to the end of the
// file (at least 4). The node ends as the type's load method reading the same bytes leaves
// it; the result is the bytes the record takes, or 0 when it fails a check or no body could
// be had, with the load's message posted.
using nodeinfo_decode = uint32_t (*)(node *n, model *m, const uint8_t *record, uint64_t available);
// Fills `to` with `count` bytes of the file from `offset` bytes behind a record's start;
// false when the file could not give them.
using nodeinfo_reader = bool (*)(uint8_t *to, uint64_t offset, uint64_t count, void *context);

// A record that takes the records behind it into its own block and so can hold most of a
// file (the vertex palette): what the threads need to load it alone and to save it in parts.
struct nodeinfo_block {
    // The bytes the record at `record` takes in the file, from its first 8 bytes (all there
    // are when `available`, the bytes to the file's end, is less); 0 when they do not fit.
    uint64_t (*extent)(const uint8_t *record, uint64_t available) = nullptr;
    // The same for a loaded record, from its node.
    uint64_t (*taken)(const node *n) = nullptr;
    // decode with the records behind the header read straight into the block: `header` holds
    // the first 8 bytes; a reader that fails fails the decode without a message.
    uint32_t (*decode_read)(node *n, model *m, const uint8_t *header, uint64_t available, nodeinfo_reader read,
                            void *context) = nullptr;
    // The size the record's block holds (0 for a node without block), by which a writer
    // decides into how many parts it cuts the save.
    int32_t (*size)(const node *n) = nullptr;
    // Fills cuts[0 .. parts] with block offsets at record boundaries; 0 when the record
    // cannot be cut (it has no block).
    int (*cut)(const node *n, int parts, uint32_t *cuts) = nullptr;
    // Saves part `part` of `parts`: the parts written one after the other are what `save`
    // writes.
    int (*save_part)(node *n, state *s, bfile *f, int part, int parts, const uint32_t *cuts) = nullptr;
    nodeinfo_save save = nullptr;
};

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
    // Filled in by the registration of the library's record types, for the threads (see
    // nodeinfo_library): the shortest record `decode` takes without a message; whether the
    // type's state methods register something in the model or post a message during a walk
    // (the others keep walk state that no save method reads); decoding from memory (null:
    // the threads take a record of a type without load method raw, and leave any other
    // load to the sequential loader); a record with a block of its own.
    uint16_t min_length = 0;
    bool registers = false;
    nodeinfo_decode decode = nullptr;
    const nodeinfo_block *block = nullptr;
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
// The descriptor of `opcode` as the library registered it, or null: what the threads know of
// a type whose live methods nodeinfo_is_library found to be the library's. Inline: the
// threads ask it for every record they walk.
namespace nodeinfo_detail {
extern nodeinfo *library_methods;  // library_count of them, or null
extern int library_count;
extern uint8_t library_traits[0x10000];  // see nodeinfo_library_traits
}  // namespace nodeinfo_detail
inline const nodeinfo *nodeinfo_library(uint16_t opcode) {
    if (opcode >= nodeinfo_detail::library_count || !nodeinfo_detail::library_methods[opcode].name) return nullptr;
    return &nodeinfo_detail::library_methods[opcode];
}
// What the threads ask of every record they walk or cut, one byte per opcode, so that a
// flat file's millions of faces each cost one load on the caller's thread: whether the
// library's descriptor of the type has a block, and whether its state methods register.
enum : uint8_t { NODEINFO_TRAIT_BLOCK = 1, NODEINFO_TRAIT_REGISTERS = 2 };
inline unsigned nodeinfo_library_traits(uint16_t opcode) { return nodeinfo_detail::library_traits[opcode]; }

}  // namespace modeldb
