/*
 * Holds the registry that maps a record's opcode to its descriptor: name, class flags and methods.
 * nodeinfo_registry_create fills it from a static table that carries no methods; registering an
 * opcode again replaces its descriptor. nodeinfo_registry_mark_library then takes a snapshot,
 * against which nodeinfo_is_library tells whether a type's methods have since been changed.
 * Lookups go by index, and nodeinfo_registry_exit frees both the registry and the snapshot.
 */
#include "model/nodeinfo.h"

#include <cstdlib>
#include <cstring>

#include "support/array.h"
#include "support/memory.h"

namespace modeldb {

namespace {
struct static_entry {
    uint16_t opcode;
    uint16_t flags;
    const char *name;
};

// Opcodes missing here, such as 15 and 18, get null slots: the loader reads their records raw and,
// having no class flags for them, places them as plain members of the current level.
constexpr static_entry static_table[] = {
    {1, 0x0100, "Header"},
    {2, 0x0100, "Group"},
    {3, 0x8100, "Level of Detail (obsolete)"},
    {4, 0x0100, "Object"},
    {5, 0x0100, "Face"},
    {6, 0x8010, "Vertex with ID (obsolete)"},
    {7, 0x8010, "Short Vertex (obsolete)"},
    {8, 0x8010, "Vertex with Color (obsolete)"},
    {9, 0x8010, "Vertex with Color and Normal (obsolete)"},
    {10, 0x0401, "Push Level"},
    {11, 0x0402, "Pop Level"},
    {12, 0x8220, "Translate (obsolete)"},
    {13, 0x8100, "Degree of Freedom (obsolete)"},
    {14, 0x0100, "Degree of Freedom"},
    {16, 0x8480, "Instance Reference (obsolete)"},
    {17, 0x8440, "Instance Definition (obsolete)"},
    {19, 0x0401, "Push Subface"},
    {20, 0x0402, "Pop Subface"},
    {21, 0x0401, "Push Extension"},
    {22, 0x0402, "Pop Extension"},
    {23, 0x0800, "Continuation"},
    {31, 0x0200, "Text Comment"},
    {32, 0x0200, "Color Palette"},
    {33, 0x0200, "Long ID"},
    {40, 0x8220, "Translate (obsolete)"},
    {41, 0x8220, "Rotate about Point (obsolete)"},
    {42, 0x8220, "Rotate about Edge (obsolete)"},
    {43, 0x8220, "Scale (obsolete)"},
    {44, 0x8220, "Translate (obsolete)"},
    {45, 0x8220, "Scale (Nonuniform) (obsolete)"},
    {46, 0x8220, "Rotate about Point (obsolete)"},
    {47, 0x8220, "Rotate and/or Scale to Point (obsolete)"},
    {48, 0x8220, "Put Transform (obsolete)"},
    {49, 0x0220, "Transformation Matrix"},
    {50, 0x0200, "Vector"},
    {51, 0x8200, "Bounding Box (obsolete)"},
    {52, 0x0200, "MultiTexture"},
    {53, 0x0200, "UV List"},
    {55, 0x0100, "Binary Separating Plane"},
    {60, 0x0280, "Replicate"},
    {61, 0x0480, "Instance Reference"},
    {62, 0x0440, "Instance Definition"},
    {63, 0x0180, "External Reference"},
    {64, 0x0200, "Texture Palette"},
    {65, 0x8200, "Eyepoint Palette (obsolete)"},
    {66, 0x8200, "Material Palette (obsolete)"},
    {67, 0x0200, "Vertex Palette"},
    {68, 0x0010, "Vertex with Color"},
    {69, 0x0010, "Vertex with Color and Normal"},
    {70, 0x0010, "Vertex with Color, Normal, and UV"},
    {71, 0x0010, "Vertex with Color and UV"},
    {72, 0x0100, "Vertex List"},
    {73, 0x0100, "Level-Of-Detail"},
    {74, 0x0200, "Bounding Box"},
    {76, 0x0220, "Rotate about Edge"},
    {77, 0x8220, "Scale (obsolete)"},
    {78, 0x0220, "Translate"},
    {79, 0x0220, "Scale (Nonuniform)"},
    {80, 0x0220, "Rotate about Point"},
    {81, 0x0220, "Rotate and/or Scale to Point"},
    {82, 0x0220, "Put Transform"},
    {83, 0x0200, "Eyepoint / Trackplane Palette"},
    {84, 0x0100, "Mesh"},
    {85, 0x0100, "Local Vertex Pool"},
    {86, 0x0100, "Mesh Primitive"},
    {87, 0x0100, "Road Segment"},
    {88, 0x0200, "Road Zone"},
    {89, 0x0100, "Morph Vertex List"},
    {90, 0x0200, "Behaviour (Linkage) Palette"},
    {91, 0x0100, "Sound"},
    {92, 0x0100, "Road Path"},
    {93, 0x0200, "Sound Palette"},
    {94, 0x0220, "General Matrix"},
    {95, 0x0100, "Text"},
    {96, 0x0100, "Switch"},
    {97, 0x0200, "Line Style"},
    {98, 0x0100, "Clip Region"},
    {100, 0x0100, "Extension"},
    {101, 0x0100, "Light Source"},
    {102, 0x0200, "Light Source Palette"},
    {103, 0x4000, "Reserved"},
    {104, 0x4000, "Reserved"},
    {105, 0x0200, "Bounding Sphere"},
    {106, 0x0200, "Bounding Cylinder"},
    {107, 0x4000, "Reserved"},
    {108, 0x0200, "Bounding Volume Center"},
    {109, 0x0200, "Bounding Volume Orientation"},
    {110, 0x8200, "Histogram Bounding Volume (obsolete)"},
    {111, 0x0100, "Light Point"},
    {112, 0x0200, "Texture Mapping Palette"},
    {113, 0x0200, "Material Palette"},
    {114, 0x0200, "Color Name Palette"},
    {115, 0x0100, "Continuously Adaptive Terrain"},
    {116, 0x0200, "CAT Data Header"},
    {117, 0x4000, "Reserved"},
    {118, 0x4000, "Reserved"},
    {119, 0x4000, "Reserved"},
    {120, 0x4000, "Reserved"},
    {121, 0x4000, "Reserved"},
    {122, 0x0401, "Push Attribute"},
    {123, 0x0402, "Pop Attribute"},
    {124, 0x4000, "Reserved"},
    {125, 0x0000, "Adaptive Attribute"},
    {126, 0x0100, "Curve Bead"},
    {127, 0x0100, "Road Construction"},
    {128, 0x0200, "Light Point Appearance Palette"},
    {129, 0x0200, "Light Point Animation Palette"},
    {130, 0x0100, "Indexed Light Point"},
    {131, 0x0100, "Light Point System"},
    {132, 0x0200, "Indexed String"},
    {133, 0x0200, "Shader Palette"},
};
// An entry added or removed without adjusting the constant stops the build here.
static_assert(sizeof static_table / sizeof static_table[0] == NODEINFO_STATIC_COUNT);

// Compares neighbours with >=, so a repeated opcode fails as well as one out of order; a repeat
// would otherwise silently replace the earlier entry when the table is registered.
constexpr bool ascending() {
    for (size_t i = 1; i < sizeof static_table / sizeof static_table[0]; i++)
        if (static_table[i - 1].opcode >= static_table[i].opcode) return false;
    return true;
}
static_assert(ascending(), "the static table is registered in ascending opcode order");
}  // namespace

static nodeinfo **registry;  // indexed by opcode; null slots have no descriptor

static void descriptor_free(nodeinfo *d) {
    // The cast is right because the name is the heap copy that nodeinfo_register made, not the
    // caller's string.
    std::free((char *)d->name);
    std::free(d);
}

// Replaces the whole descriptor and merges nothing: a template without a load method removes the
// one registered before. The array grows by null slots up to the opcode, so registering opcode 1
// in an empty registry makes slots 0 and 1. Pointers that nodeinfo_find gave out for this opcode
// are stale afterwards, and the template must not be the registered descriptor itself, which is
// freed before the copy.
int nodeinfo_register(const nodeinfo *templ) {
    while (array_count(registry) <= templ->opcode) registry = array_append_ptr(registry, (nodeinfo *)nullptr);
    if (registry[templ->opcode]) descriptor_free(registry[templ->opcode]);
    nodeinfo *d = (nodeinfo *)memory_alloc(sizeof(nodeinfo));
    size_t length = std::strlen(templ->name) + 1;
    char *name = (char *)memory_alloc(length);
    *d = *templ;
    std::memcpy(name, templ->name, length);
    // Must follow the struct copy, which put the template's own pointer here; descriptor_free
    // would later hand that pointer, perhaps a string literal, to free.
    d->name = name;
    registry[templ->opcode] = d;
    return 1;
}

void nodeinfo_registry_create() {
    registry = array_create<nodeinfo *>(128);
    for (const static_entry &e : static_table) {
        // A local template will do, since registering copies both the struct and the name.
        nodeinfo templ{.opcode = e.opcode, .flags = e.flags, .name = e.name};
        nodeinfo_register(&templ);
    }
}

// The methods of every descriptor as the library registered them, indexed by opcode.
nodeinfo *nodeinfo_detail::library_methods;
int nodeinfo_detail::library_count;
// One entry for each possible 16-bit opcode, so a lookup needs no range check.
uint8_t nodeinfo_detail::library_traits[0x10000];
using nodeinfo_detail::library_count;
using nodeinfo_detail::library_methods;
using nodeinfo_detail::library_traits;

// Call it once the library's own types are registered and before a program changes any: whatever
// stands in the registry now counts as the library's. A repeated call replaces the earlier
// snapshot.
void nodeinfo_registry_mark_library() {
    std::free(library_methods);
    library_count = array_count(registry);
    // Zeroed, so an opcode without descriptor has null methods and no name in the snapshot.
    library_methods = (nodeinfo *)std::calloc((size_t)library_count, sizeof(nodeinfo));
    if (!library_methods) memory_exhausted();
    std::memset(library_traits, 0, sizeof library_traits);
    for (int i = 0; i < library_count; i++) {
        if (!registry[i]) continue;
        // A shallow copy: the name still belongs to the registry's descriptor, which is why
        // freeing the snapshot frees no names.
        library_methods[i] = *registry[i];
        if (!library_methods[i].name) continue;  // as nodeinfo_library: no descriptor
        library_traits[i] = (uint8_t)((library_methods[i].block ? NODEINFO_TRAIT_BLOCK : 0) |
                                      (library_methods[i].registers ? NODEINFO_TRAIT_REGISTERS : 0));
    }
}

// Returns 1 when the methods picked by the `methods` mask are still those of the snapshot. A
// missing descriptor on either side counts as one without methods, so an opcode unknown to both
// passes. With a library_count of 134, a load method registered later for opcode 200 is compared
// with null and gives 0.
int nodeinfo_is_library(uint16_t opcode, unsigned methods) {
    static const nodeinfo none{};
    const nodeinfo *live = nodeinfo_find(opcode);
    if (!live) live = &none;
    const nodeinfo *own = library_methods && opcode < library_count ? &library_methods[opcode] : &none;
    if ((methods & NODEINFO_METHOD_LOAD) && live->load != own->load) return 0;
    // save_nothing is accepted in place of the library's save, as it writes nothing and touches no
    // state.
    if ((methods & NODEINFO_METHOD_SAVE) && live->save != own->save && live->save != save_nothing) return 0;
    // The three state methods count as one group: a change to a single one fails the test.
    if ((methods & NODEINFO_METHOD_STATE) &&
        (live->entry_state != own->entry_state || live->exit_state != own->exit_state || live->visit != own->visit))
        return 0;
    return 1;
}

int save_nothing(node *, state *, bfile *) { return 1; }

// The snapshot goes even when there is no registry. The pointers are reset, so a second call finds
// nothing to free and nodeinfo_find returns null from here on.
void nodeinfo_registry_exit() {
    std::free(library_methods);
    library_methods = nullptr;
    library_count = 0;
    std::memset(library_traits, 0, sizeof library_traits);
    if (!registry) return;
    for (int i = 0; i < array_count(registry); i++)
        if (registry[i]) descriptor_free(registry[i]);
    array_free(registry);
    registry = nullptr;
}

// Null before the registry exists, for an opcode past its end and for a gap. The descriptor stays
// the registry's own.
nodeinfo *nodeinfo_find(uint16_t opcode) {
    if (!registry || opcode >= array_count(registry)) return nullptr;
    return registry[opcode];
}

// Counts the gaps too: it is the highest opcode registered plus one, 134 after the static table,
// so a loop up to it must expect null from nodeinfo_find.
int nodeinfo_slot_count() { return registry ? array_count(registry) : 0; }

}  // namespace modeldb
