// Palettes: colour palette, material and texture records, the obsolete material palette,
// the default colours and the walk state's look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "record_harness.h"

using namespace modeldb;

namespace {

// Adds nothing to the harness fixture; it gives the tests that load, walk or capture messages
// their suite name. The test of the default colours reads a table alone and so does without it.
class Palette : public harness::record_test {};

// Spreads i over the three low bytes under a top byte of 0xFF, so that neighbouring colours
// differ: colour(5) is 0xFF050A0F. The product wraps at 24 bits, as in colour(1023), 0xFF0709FD.
// The top byte matters, because the look-ups treat a stored colour whose top byte is zero as
// absent.
uint32_t colour(uint32_t i) { return 0xFF000000u | (i * 0x010203u & 0xFFFFFF); }

// A colour palette record opened with its reserved bytes and `count` colours; the caller
// adds what follows and ends it.
fixture::builder &colour_palette(fixture::builder &b, int count) {
    // The record stays open on return. A caller that forgets end() leaves it unfinished; one that
    // wants names adds the count and the entries first.
    b.begin(32);
    // Counts from 1 to 128, so no reserved byte is zero and a lost one shows up; the decoding test
    // reads the last as 128.
    for (int i = 0; i < 128; i++) b.u8((uint8_t)(i + 1));
    for (int i = 0; i < count; i++) b.u32(colour(i));
    return b;
}

// One colour name entry of `size` bytes (at least 8) with its name text.
fixture::builder &name_entry(fixture::builder &b, uint16_t size, uint16_t w, const std::string &text) {
    // The header takes 8 bytes, the size and three words running up from w, and the text fills the
    // rest. A smaller size would wrap the unsigned subtraction. The size must also leave room for
    // a terminating zero where a test reads the name as a C string: 16 leaves 8 bytes for "red".
    return b.u16(size).u16(w).u16(w + 1).u16(w + 2).text(text, size - 8u);
}

// A whole record is 84 bytes: 4 of framing, 4 of index, 12 of name, 4 of flags, 48 of colour
// floats and 12 for the last three values. The length must not exceed 84. Float i is tint + i, so
// a value read back tells its position: diffuse[1] is the fifth float and holds tint + 4.
fixture::builder material_record(uint32_t index, float tint, uint16_t length = 84) {
    fixture::builder b;
    b.begin(113).u32(index).text("mat" + std::to_string(index), 12).u32(0x3);
    for (int i = 0; i < 12; i++) b.f32(tint + i);
    b.f32(25.6f).f32(0.5f).u32(0x77);
    // The cut comes before end(), so that the record is closed at its shortened size.
    return b.truncate(b.size() - (84 - length)).end();
}

// Comes to 216 bytes, with the pattern index at offset 204, right behind the 200 bytes of file
// name.
fixture::builder texture_record(int32_t pattern, const std::string &file) {
    fixture::builder b;
    return b.begin(64).text(file, 200).i32(pattern).i32(256).i32(128).end();
}

// An obsolete material palette of `entries` whole entries; entry k has floats from 100 k.
fixture::builder material_palette(int entries) {
    // An entry is 184 bytes: 14 floats (56), flags (4), name (12) and 28 spare words (112). The
    // entries carry no index of their own, which is why look-ups go by position.
    fixture::builder b;
    b.begin(66);
    for (int k = 0; k < entries; k++) {
        for (int i = 0; i < 14; i++) b.f32(100.0f * k + i);
        b.u32(0xF0 + k).text("old" + std::to_string(k), 12);
        for (int s = 0; s < 28; s++) b.u32(s);
    }
    return b.end();
}

}  // namespace

TEST(DefaultColorPalette, ListedEntriesAndThePatternOfTheGroups) {
    // Pairs of table index and colour without its top byte, which the comparison adds.
    const uint32_t listed[][2] = {
        {0, 0xFFFFFF},  {1, 0x000000},  {2, 0xFF0000},  {3, 0x00FF00},  {4, 0x0000FF},
        {5, 0xFFFF00},  {6, 0xFF00FF},  {7, 0x00FFFF},  {8, 0x007FFF},  {16, 0x7F7F00},
        {24, 0x20DE5A}, {32, 0x340000}, {33, 0x4F0000}, {34, 0x6B0000}, {35, 0x860000},
    };
    for (auto &e : listed) EXPECT_EQ(default_color_palette[e[0]], 0xFF000000u | e[1]) << e[0];
    for (uint32_t c : default_color_palette) EXPECT_EQ(c >> 24, 0xFFu);
    // Group 1: the strong channel from 0x34 to 0xF3, at full strength while the weak ones
    // rise from 0x0F to 0xCD, then from a greyish tint (0xC1, 0xA3) to (0xFB, 0x69).
    EXPECT_EQ(default_color_palette[39], 0xFFF30000u);
    // Entry 32 + k is shade k of group 1: entry 39 is shade 7, entries 40 to 47 are shades 8 to
    // 15, and entries 48 to 63 are shades 16 to 31.
    EXPECT_EQ(default_color_palette[40], 0xFFFF0F0Fu);
    EXPECT_EQ(default_color_palette[47], 0xFFFFCDCDu);
    EXPECT_EQ(default_color_palette[48], 0xFFC1A3A3u);
    EXPECT_EQ(default_color_palette[63], 0xFFFB6969u);
    // The last group, entries 992 to 1023, repeats group 1, so it is left out of the count of
    // distinct hues below.
    for (int k = 0; k < 32; k++) EXPECT_EQ(default_color_palette[992 + k], default_color_palette[32 + k]) << k;
    // Groups 1 to 30 are 30 different hues of 32 different shades each; the darkest
    // shades (no weak floor) hold the hue's channels in fixed proportion.
    std::set<uint32_t> hues;
    for (int g = 1; g <= 30; g++) {
        // A set drops duplicates, so a size of 32 proves that no shade occurs twice in the group;
        // the set of hues works the same way on the darkest shade of each group.
        std::set<uint32_t> shades;
        for (int k = 0; k < 32; k++) shades.insert(default_color_palette[32 * g + k]);
        EXPECT_EQ(shades.size(), 32u) << g;
        hues.insert(default_color_palette[32 * g]);
        uint32_t dark = default_color_palette[32 * g], bright = default_color_palette[32 * g + 7];
        for (int ch = 0; ch < 3; ch++) {
            double d = (dark >> (8 * ch)) & 0xFF, b = (bright >> (8 * ch)) & 0xFF;
            // Shades 0 and 7 have strong channels of 0x34 and 0xF3, so dividing by these gives the
            // channel's share of the hue in both. One step of the dark channel is 1/52, about
            // 0.019, so the tolerance of 0.02 allows for rounding to whole steps and little more.
            EXPECT_NEAR(d / 0x34, b / 0xF3, 0.02) << g << " channel " << ch;
        }
    }
    EXPECT_EQ(hues.size(), 30u);
}

TEST_F(Palette, RegisteredNamesAndFlags) {
    const std::tuple<uint16_t, const char *, uint16_t> expected[] = {{32, "Color Palette", 0x0200},
                                                                     {113, "Material Record", 0x0200},
                                                                     {64, "Texture Record", 0x0200},
                                                                     {66, "Material Palette", 0x8200}};
    for (auto &[opcode, name, flags] : expected) {
        const nodeinfo *d = nodeinfo_find(opcode);
        EXPECT_STREQ(d->name, name);
        EXPECT_EQ(d->flags, flags);
        // Without an exit method, what the entry method registers stays in the state after the
        // walk has left the record. The look-up tests rely on this when they ask at a later
        // sibling or after the walk.
        EXPECT_TRUE(d->load && d->save && d->entry_state) << name;
        EXPECT_EQ(d->exit_state, nullptr);
    }
}

TEST_F(Palette, ColourPalettesRoundTripWhateverTheirLength) {
    struct shape {
        const char *what;
        fixture::builder b;
    };
    std::vector<shape> shapes;
    // Takes the builder by value, so each shape keeps its own copy and b can be reset and filled
    // again for the next one.
    auto add = [&](const char *what, fixture::builder b) { shapes.push_back({what, std::move(b)}); };
    fixture::builder b;
    add("length 4", b.record(32));
    add("shorter than the reserved bytes", harness::patterned(32, 100));
    // 134 bytes are 4 of framing, 128 reserved and 2 of the first colour.
    add("cut in a colour", harness::patterned(32, 134));
    add("512 colours", (b = {}, colour_palette(b, 512).end()));
    add("1024 colours, no names", (b = {}, colour_palette(b, 1024).end()));
    add("cut name count", (b = {}, colour_palette(b, 1024).u16(0x0001).end()));
    add("no names", (b = {}, colour_palette(b, 1024).u32(0).end()));
    fixture::builder two;
    colour_palette(two, 1024).u32(2);
    name_entry(two, 16, 1, "red");
    name_entry(two, 24, 4, "dark green");
    add("two names", two.end());
    // 2048 bytes would not fit; read in the other byte order it would pass for 8.
    add("a name reaching past the record", (b = {}, colour_palette(b, 1024).u32(1).u16(0x0800).zeros(10).end()));
    // An entry must cover its own 8 byte header; one of 4 cannot be decoded as an entry, yet its
    // bytes have to come back unchanged.
    add("a name shorter than its header", (b = {}, colour_palette(b, 1024).u32(2).u16(4).zeros(14).end()));
    // Stepping from entry to entry by a length of zero would never advance, so this shape also
    // guards against an endless loop.
    add("a zero-length name", (b = {}, colour_palette(b, 1024).u32(3).u16(0).zeros(30).end()));
    fixture::builder fewer;
    colour_palette(fewer, 1024).u32(1);
    name_entry(fewer, 12, 7, "sky");
    name_entry(fewer, 12, 8, "sea");  // beyond the count: raw
    add("more entries than counted", fewer.end());
    fixture::builder cut;
    colour_palette(cut, 1024).u32(2);
    // The second entry claims 40 bytes, but only 8 are left in the record.
    name_entry(cut, 12, 7, "sky").u16(40).zeros(6);
    add("the last entry cut by the record's end", cut.end());
    for (auto &s : shapes) expect_round_trip(s.b, s.what);
}

TEST_F(Palette, ColourPaletteDecoding) {
    fixture::builder b;
    colour_palette(b, 1024).u32(3);
    name_entry(b, 16, 1, "red");
    name_entry(b, 9, 4, "x");  // odd length: the next entry starts at an odd offset
    name_entry(b, 24, 7, "dark green");
    model *m = load_model(b.end());
    ASSERT_NE(m, nullptr);
    // 4232 is the part before the names: 4 of framing, 128 reserved, 4096 of colours and 4 of name
    // count.
    EXPECT_EQ(m->root->length, 4232 + 16 + 9 + 24);
    const color_palette_body *p = (const color_palette_body *)m->root->body;
    EXPECT_EQ(p->reserved[127], 128);
    EXPECT_EQ(p->colors[0], colour(0));
    EXPECT_EQ(p->colors[1023], colour(1023));
    EXPECT_EQ(p->name_count, 3u);
    // The entries follow the fixed part of the body directly, packed at their stored lengths
    // without padding.
    const uint8_t *names = (const uint8_t *)m->root->body + sizeof(color_palette_body);
    color_name_entry e;
    // Copied out instead of read through a cast pointer, because an entry may start at an odd
    // address, as the third one does at 16 + 9 = 25.
    std::memcpy(&e, names, sizeof e);
    EXPECT_EQ(e.length, 16);
    EXPECT_EQ(e.words[2], 3);
    EXPECT_EQ(std::string((const char *)names + 8), "red");
    std::memcpy(&e, names + 25, sizeof e);
    EXPECT_EQ(e.length, 24);
    EXPECT_EQ(e.words[0], 7);
    EXPECT_EQ(std::string((const char *)names + 33), "dark green");

    b = {};
    // Half a palette still gets a body of the full structure size, so reading colours past the
    // 512th and the name count stays inside it.
    m = load_model(colour_palette(b, 512).end());
    ASSERT_NE(m, nullptr);
    p = (const color_palette_body *)m->root->body;
    EXPECT_EQ(p->colors[511], colour(511));
    EXPECT_EQ(p->colors[512], 0u);  // beyond the record: zero
    EXPECT_EQ(p->name_count, 0u);
}

TEST_F(Palette, ColourLookups) {
    fixture::builder b;
    b.header();
    colour_palette(b, 1024).end();
    // Without names the colours are the last 4096 bytes of the record, and the top byte of each is
    // stored first. Colour 5 becomes 0x00050A0F, for which the look-up below gives the default
    // colour 5.
    b.bytes[b.size() - 4096 + 5 * 4] = 0x00;  // colour 5 without the top byte
    colour_palette(b, 1024).end();            // a second palette
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    std::vector<uint32_t> got;
    walk(m, [&](state *s) {
        if (s->current == m->root) {
            got.push_back(state_get_color(s, 5));  // no palette yet
            return;
        }
        // The entry method runs before this callback, so at the second palette its refusal has
        // already happened.
        if (s->current != m->root->children[1]) return;
        for (uint32_t i : {0u, 5u, 6u, 1023u, 1024u, 0xFFFFFFFFu}) got.push_back(state_get_color(s, i));
        EXPECT_EQ(s->color_palette, m->root->children[0]);  // the first palette stays
    });
    // In order: the default before any palette, then indices 0, 5, 6 and 1023 from the palette,
    // with 5 falling back to the default. Indices from 1024 on lie outside both tables and give
    // opaque white.
    EXPECT_EQ(got, (std::vector<uint32_t>{default_color_palette[5], colour(0), default_color_palette[5], colour(6),
                                          colour(1023), 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(messages,
              (std::vector<captured_message>{{9, "color palette entry: a color palette is already registered"}}));

    // A palette of 512 colours serves those only; a palette without colours none.
    for (int count : {512, -1}) {
        fixture::builder p;
        p.header();
        // A record of 4 bytes has no colours but is still registered as the palette; the look-ups
        // must then fall back to the defaults and not read a body that holds nothing.
        if (count < 0)
            p.record(32);
        else
            colour_palette(p, count).end();
        m = load_model(p);
        ASSERT_NE(m, nullptr);
        std::vector<uint32_t> colours;
        walk(m, [&](state *s) {
            if (s->color_palette)
                for (uint32_t i : {0u, 511u, 512u}) colours.push_back(state_get_color(s, i));
        });
        if (count < 0)
            EXPECT_EQ(colours, (std::vector<uint32_t>{default_color_palette[0], default_color_palette[511],
                                                      default_color_palette[512]}));
        else
            EXPECT_EQ(colours, (std::vector<uint32_t>{colour(0), colour(511), default_color_palette[512]}));
    }
}

TEST_F(Palette, MaterialRecordsDecodeAsFarAsTheirLength) {
    // 44 bytes are the 24 up to the flags and five floats, so the decoding stops between
    // diffuse[1] and diffuse[2].
    model *m = load_model(material_record(4, 0.25f, 44));
    ASSERT_NE(m, nullptr);
    const material_body *mb = (const material_body *)m->root->body;
    EXPECT_EQ(mb->index, 4u);
    EXPECT_STREQ(mb->name, "mat4");
    EXPECT_EQ(mb->flags, 3u);
    EXPECT_EQ(mb->ambient[2], 2.25f);
    EXPECT_EQ(mb->diffuse[1], 4.25f);
    EXPECT_EQ(mb->diffuse[2], 0.0f);  // not reached by the length
    // The lengths sit on and beside field ends: 7 cuts the index and 8 completes it, 19 cuts the
    // name and 20 completes it, 84 is the whole record and 88 has 4 bytes more.
    for (uint16_t length : {4, 7, 8, 19, 20, 44, 84, 88})
        expect_round_trip(harness::patterned(113, length), "material of length " + std::to_string(length));
    // 204 ends after the file name, 206 cuts the pattern index, 208 completes it, 216 is the whole
    // record and 230 has 14 bytes more.
    for (uint16_t length : {4, 204, 206, 208, 216, 230})
        expect_round_trip(harness::patterned(64, length), "texture of length " + std::to_string(length));
    m = load_model(harness::patterned(64, 204));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(((const texture_body *)m->root->body)->pattern_index, 0);
}

TEST_F(Palette, MaterialPalettesHoldAsManyEntriesAsTheLengthCovers) {
    for (int entries : {1, 64}) {
        fixture::builder b = material_palette(entries);
        EXPECT_EQ(b.size(), 4u + 184 * entries);
        model *m = load_model(b);
        ASSERT_NE(m, nullptr);
        // Checks the last entry, since an error in the entry size would add up to its largest
        // offset there.
        const material_palette_item *e = (const material_palette_item *)m->root->body + (entries - 1);
        EXPECT_EQ(e->ambient[0], 100.0f * (entries - 1));
        EXPECT_EQ(e->alpha, 100.0f * (entries - 1) + 13);
        EXPECT_EQ(e->flags, 0xF0u + entries - 1);
        EXPECT_EQ(e->spare[27], 27u);
        EXPECT_EQ(save_model(m), harness::bytes_of(b));
    }
    // Stopping 4 bytes into the second entry's name: its flags decoded, the name raw.
    fixture::builder b = material_palette(2);
    // The record was already closed at 372 bytes, so truncating leaves the old length in its
    // framing. It is rewritten by hand, high byte first: 252 gives 0x00 and 0xFC. The 64 bytes of
    // the second entry are its floats (56), its flags (4) and "old1".
    b.truncate(4 + 184 + 64).bytes[2] = (4 + 184 + 64) >> 8;
    b.bytes[3] = (4 + 184 + 64) & 0xFF;
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    const material_palette_item *e = (const material_palette_item *)m->root->body + 1;
    EXPECT_EQ(e->flags, 0xF1u);
    EXPECT_STREQ(e->name, "old1");  // held raw: the same bytes
    EXPECT_EQ(e->spare[0], 0u);
    EXPECT_EQ(save_model(m), harness::bytes_of(b));
    // 60 ends after the floats, 75 is one byte short of the name's end and 76 reaches it, and 188
    // is one whole entry. 190 and 192 reach into the second entry; 376 and 400 leave 4 and 28
    // bytes after two whole ones.
    for (uint16_t length : {4, 6, 8, 60, 75, 76, 188, 190, 192, 376, 400})
        expect_round_trip(harness::patterned(66, length), "material palette of length " + std::to_string(length));
}

TEST_F(Palette, MaterialLookups) {
    // Header, Material 3 (a), Material 3 (b), Material 8, Texture 2, Texture 2 (second)
    fixture::builder b;
    b.header().raw(material_record(3, 0.5f).bytes).raw(material_record(3, 9.0f).bytes);
    b.raw(material_record(8, 1.0f).bytes).raw(material_record(1, 0, 4).bytes);
    b.raw(texture_record(2, "brick.rgb").bytes).raw(texture_record(2, "other.rgb").bytes);
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    material found{};
    texture_body tex{};
    // The state is made by hand because the look-ups come after the walk; it must be freed here,
    // at the end of the test.
    state *s = state_new();
    s->model = m;
    node_walk(m->root, s);
    // Duplicates and the record without an index are listed too; it is the look-up that picks the
    // first match and passes over the short one.
    EXPECT_EQ(array_count(s->materials), 4);
    ASSERT_EQ(state_get_material(s, 3, &found), 1);
    EXPECT_STREQ(found.name, "mat3");
    EXPECT_EQ(found.ambient[0], 0.5f);  // the first of equal indices
    EXPECT_EQ(found.shininess, 25.6f);
    EXPECT_EQ(found.alpha, 0.5f);
    EXPECT_EQ(state_get_material(s, 8, &found), 1);
    EXPECT_EQ(found.index, 8u);
    EXPECT_EQ(state_get_material(s, 1, &found), 0);  // a record too short to hold its index
    // The short record must not answer to index 0 either, as it would if its absent index were
    // read as zero.
    EXPECT_EQ(state_get_material(s, 0, &found), 0);
    EXPECT_EQ(state_get_material(s, -1, &found), 0);
    ASSERT_EQ(state_get_texture(s, 2, &tex), 1);
    EXPECT_STREQ(tex.file_name, "brick.rgb");
    EXPECT_EQ(tex.x, 256);
    EXPECT_EQ(state_get_texture(s, 3, &tex), 0);
    header_entry(m->root, s);  // entering the header again empties the material list only
    EXPECT_EQ(state_get_material(s, 3, &found), 0);
    EXPECT_EQ(state_get_texture(s, 2, &tex), 1);
    state_free(s);
}

TEST_F(Palette, ObsoleteMaterialPaletteServesByPosition) {
    fixture::builder b;
    b.header().raw(material_record(0, 0.5f).bytes).raw(material_palette(2).bytes).raw(material_palette(1).bytes);
    model *m = load_model(b);
    ASSERT_NE(m, nullptr);
    state *s = state_new();
    s->model = m;
    node_walk(m->root, s);
    // The material record is the first child, so the first of the two palettes is children[1].
    EXPECT_EQ(s->material_palette, m->root->children[1]);  // the second palette refused
    EXPECT_EQ(messages,
              (std::vector<captured_message>{{9, "material palette entry: already registered a material palette"}}));
    material found{};
    ASSERT_EQ(state_get_material(s, 1, &found), 1);
    // The index is filled in from the position asked for. Entry 1 has floats from 100 to 113:
    // ambient starts at 100, emissive[2] is the twelfth at 111, and shininess and alpha are the
    // last two.
    EXPECT_EQ(found.index, 1u);
    EXPECT_STREQ(found.name, "old1");
    EXPECT_EQ(found.flags, 0xF1u);
    EXPECT_EQ(found.ambient[0], 100.0f);
    EXPECT_EQ(found.emissive[2], 111.0f);
    EXPECT_EQ(found.shininess, 112.0f);
    EXPECT_EQ(found.alpha, 113.0f);
    ASSERT_EQ(state_get_material(s, 0, &found), 1);
    EXPECT_EQ(found.ambient[0], 0.0f);  // the palette's entry, not the material record's
    // Position 2 lies just past the palette's two entries, and a negative position is refused as
    // well.
    EXPECT_EQ(state_get_material(s, 2, &found), 0);
    EXPECT_EQ(state_get_material(s, -1, &found), 0);
    state_free(s);
}

TEST_F(Palette, WrongTypesAndExhaustedMemory) {
    // One row per record type, with its methods and the exact messages expected from them. The
    // numbers and wordings differ between the types, so each row spells them out.
    struct kind {
        uint16_t opcode;
        nodeinfo_load load;
        nodeinfo_save save;
        nodeinfo_state entry;
        captured_message load_guard, no_memory, save_guard, entry_guard;
    };
    const kind kinds[] = {
        {32,
         color_palette_load,
         color_palette_save,
         color_palette_entry,
         {9, "tried color palette loader for other node type"},
         {6, "malloc returned NULL"},
         {3, "tried color palette save method on other node"},
         {9, "color palette entry state method tried on node of type 999."}},
        {113,
         material_load,
         material_save,
         material_entry,
         {9, "tried to use material load method on node of type 999."},
         {9, "memory allocation problem (returned NULL)"},
         {9, "tried using material save method for node of type 999."},
         {9, "material entry state method tried on node of type 999."}},
        {64,
         texture_load,
         texture_save,
         texture_entry,
         {9, "tried to use texture load method on node of type 999."},
         {9, "memory allocation problem (returned NULL)"},
         {9, "tried using texture save method for node of type 999."},
         {9, "texture entry state method tried on node of type 999."}},
        {66,
         material_palette_load,
         material_palette_save,
         material_palette_entry,
         {9, "tried material palette load method for node of type 999."},
         {9, "memory allocation problem (returned NULL)"},
         {9, "tried material palette save method on node of type 999."},
         {9, "tried material palette entry method on node of type 999."}},
    };
    for (const kind &k : kinds) {
        // The order of the list is part of the check: the load method's refusal of a wrong type,
        // its failure to get memory, then the save method's refusal.
        EXPECT_EQ(refusals(k.load, k.save, k.opcode, 400),
                  (std::vector<captured_message>{k.load_guard, k.no_memory, k.save_guard}));
        messages.clear();
        node other;
        node_init(&other);
        other.opcode = 999;
        state *s = state_new();
        k.entry(&other, s);
        // A refused node must leave the state untouched: no palette registered and nothing added
        // to either list.
        EXPECT_TRUE(!s->color_palette && !s->material_palette && !array_count(s->materials) &&
                    !array_count(s->textures));
        state_free(s);
        EXPECT_EQ(messages, std::vector<captured_message>{k.entry_guard});

        // A record cut by the end of the file fails the whole load.
        messages.clear();
        fixture::builder cut = harness::patterned(k.opcode, 400);
        // The framing still promises 400 bytes while the file ends after 300, since the cut is
        // made after the record was closed.
        EXPECT_EQ(load_model(cut.truncate(300)), nullptr);
        // Has to be an ASSERT, as the next line indexes into the list.
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[1], (captured_message{9, "could not load model database."}));
    }
}
