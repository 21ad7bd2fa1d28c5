// reccheck as a user runs it: each check with a small database that shows it, the exact
// lines on standard output and standard error, and the exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "scene.h"
#include "terrain.h"

using fixture::run;

namespace {

using build_fn = std::function<void(fixture::builder &)>;

// One row of a test table: the name labels failures and the folder, the function fills an empty
// builder with a database, and the rest is the output that reccheck must give for it. Rows are
// brace-initialised in this field order.
struct check_case {
    const char *name;
    // Called once by expect_check on a new builder, so a function that wants a header must write
    // it itself; the no-header case depends on that.
    build_fn build;
    // The findings, each without the "FILE:" in front; the summary and the status follow.
    std::vector<std::string> findings;
    // These stand apart from the findings list and are not derived from it, so a new row must keep
    // them in step. Only errors affect the exit status: a row with 0 errors and 2 warnings still
    // expects status 0.
    int errors, warnings;
};

// The line that ends a file's check on standard error. The singular is used for exactly 1, so 0
// takes the plural: (p, 1, 0) gives "p: 1 error, 0 warnings".
std::string summary(const std::string &path, int errors, int warnings) {
    return path + ": " + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
           (warnings == 1 ? " warning\n" : " warnings\n");
}

// Puts the path in front of each finding. A finding starts with its byte offset, so "364: error:
// ..." becomes "path:364: error: ..." with no space after the first colon. An empty list gives an
// empty string, which is how a case demands silence on standard output.
std::string lines(const std::string &path, const std::vector<std::string> &findings) {
    std::string out;
    for (const std::string &f : findings) out += path + ":" + f + "\n";
    return out;
}

// Builds the case's database, writes it to a folder named after the case, runs reccheck on it and
// compares both streams and the status exactly. The case name becomes part of a path, so it has to
// be usable as a folder name and should differ from the others.
void expect_check(const check_case &c) {
    SCOPED_TRACE(c.name);
    fixture::builder b;
    c.build(b);
    std::string dir = fixture::fresh_folder(std::string("check-") + c.name);
    std::string path = dir + "/db.flt";
    fixture::write_file(path, b.bytes);
    fixture::result r = run("reccheck", {path});
    // The whole stream is compared, so an extra finding fails the case as surely as a missing or
    // misplaced one.
    EXPECT_EQ(r.out, lines(path, c.findings));
    EXPECT_EQ(r.err, summary(path, c.errors, c.warnings));
    EXPECT_EQ(r.status, c.errors ? 1 : 0);
}

// Header, Push Level, Group, Pop Level: a sound file of 364 bytes.
void small_tree(fixture::builder &b) {
    // 324 + 4 + 32 + 4 bytes. Cases that append to this tree therefore have their first added byte
    // at offset 364, and the expected findings rely on it.
    b.header().push();
    scene::group(b, "g");
    b.pop();
}

// Header, vertex palette of four vertices (offsets 8, 48, 88, 128; size 168), Push Level.
std::vector<int32_t> with_palette(fixture::builder &b, int32_t revision = 1570) {
    // The palette has to come between the header and the Push Level. It takes 8 bytes of its own
    // and 40 for each vertex, so 324 + 168 puts the Push Level at 492 and the first node behind it
    // at 496.
    b.header(revision);
    std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    b.push();
    return at;
}

}  // namespace

// The baseline for the other tests: a built file and the sample from the source tree must both
// pass in silence. Without it, a check that fires on sound input could go unnoticed.
TEST(Reccheck, SoundFileHasNoFindings) {
    expect_check({"sound", small_tree, {}, 0, 0});
    // The sample is an existing file and not a builder's output, so it is run directly and its
    // results are compared by hand instead of through expect_check.
    fixture::result r = run("reccheck", {std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt: 0 errors, 0 warnings\n");
    EXPECT_EQ(r.status, 0);
}

// Header 0-323, Push Level 324, Group 328, Pop Level 360; the file is 364 bytes long.
TEST(Reccheck, Structure) {
    // Offsets follow from record sizes. A record starts with a 16-bit opcode and a 16-bit length,
    // high byte first, which also explains the text-file case: "He" is 0x4865, read as opcode
    // 18533, and "ll" is 0x6C6C, read as length 27756.
    const check_case cases[] = {
        {"no-header",
         [](fixture::builder &b) { scene::group(b, "g"); },
         {"0: error: file does not begin with a header record (opcode 2 \"Group\")"},
         1,
         0},
        {"empty", [](fixture::builder &) {}, {"0: error: file holds no records"}, 1, 0},
        {"header-cut",
         [](fixture::builder &b) { small_tree(b), b.u16(5); },
         {"364: error: record header cut by the end of the file (2 bytes left)"},
         1,
         0},
        {"record-cut",
         [](fixture::builder &b) {
             small_tree(b);
             // The record is completed first so that its length field says 32, and then the file
             // is cut to 374 bytes. That leaves 10 of the 32 bytes, while the 4 bytes of opcode
             // and length stay readable, unlike in the header-cut case.
             b.begin(2).zeros(28).end().truncate(364 + 10);
         },
         {"364: error: record of length 32 cut by the end of the file (10 bytes left) (opcode 2 \"Group\")"},
         1,
         0},
        {"length-below-4",
         [](fixture::builder &b) { b.header().push().u16(200).u16(2).pop(); },
         {"328: error: record length 2 is below 4 (opcode 200)"},
         1,
         0},
        {"bogus-in-level",
         [](fixture::builder &b) { b.header().push().record(0).pop(); },
         {"328: error: bogus opcode 0x0000 inside a level (opcode 0)"},
         1,
         0},
        {"data-after",
         [](fixture::builder &b) { small_tree(b), b.zeros(12); },
         {"364: error: data after the last record (12 bytes)"},
         1,
         0},
        {"second-header",
         [](fixture::builder &b) { small_tree(b), b.header(); },
         {"364: error: second header record (opcode 1 \"Header\")"},
         1,
         0},
        {"beside-root",
         [](fixture::builder &b) { small_tree(b), scene::group(b, "h"); },
         {"364: error: record after the root at the outermost level (opcode 2 \"Group\")"},
         1,
         0},
        {"still-open",
         [](fixture::builder &b) {
             // Two levels are opened, at 324 and 360, and one Pop Level closes the inner one. The
             // finding must name the outer push at 324, the one left without a partner.
             b.header().push();
             scene::group(b, "g");
             b.push();
             scene::group(b, "h");
             b.pop();
         },
         {"324: error: level still open at the end of the file (opcode 10 \"Push Level\")"},
         1,
         0},
        {"pop-level-without-push",
         [](fixture::builder &b) { small_tree(b), b.pop(), scene::group(b, "h"); },
         {"364: error: Pop Level without Push Level; the 36 bytes from here on are not read (opcode 11 \"Pop "
          "Level\")"},
         1,
         0},
        {"pop-subface-without-push",
         [](fixture::builder &b) { small_tree(b), b.pop_subface(); },
         {"364: error: Pop Subface without Push Subface (opcode 20 \"Pop Subface\")"},
         1,
         0},
        {"pop-of-another-kind",
         [](fixture::builder &b) {
             // The Push Subface at 324 and the 32-byte group at 328 put the Pop Level at 360. The
             // finding sits at the pop but also gives the offset of the push that it closes.
             b.header().push_subface();
             scene::group(b, "g");
             b.pop();
         },
         {"360: error: Pop Level closes the Push Subface at 324 (opcode 11 \"Pop Level\")"},
         1,
         0},
        {"refused-by-its-type",
         [](fixture::builder &b) { b.header().push().record_of_length(5, 40).pop(); },
         {"328: error: face node too short (only 40 bytes) (opcode 5 \"Face\")"},
         1,
         0},
        {"palette-vertex-refused",
         [](fixture::builder &b) {
             b.header();
             // The palette's own record is 8 bytes long, but its size field also counts the vertex
             // records behind it: 8 + 40 + 28 = 76.
             b.begin(67).i32(8 + 40 + 28).end();
             scene::vertex(b, {0, 0, 0});
             // This vertex claims 28 bytes, too few for its type. It starts at palette offset 48,
             // which is file offset 324 + 48 = 372, and one bad record yields two findings there:
             // one from the vertex and one from the palette that holds it.
             scene::vertex(b, {1, 0, 0, 68, 0, 0x2000, 0, {0, 0, 1}, 0, 0, 0, 28});
         },
         {"372: error: vertex (68) so short (28 bytes) it is not supported. (opcode 68 \"Vertex with Color\")",
          "372: error: vertex palette: vertex record at palette offset 48 failed to load. (opcode 68 \"Vertex with "
          "Color\")"},
         2,
         0},
        {"palette-past-the-end",
         [](fixture::builder &b) { b.header().u16(67).u16(8).i32(1000).zeros(100); },
         {"324: error: vertex palette size 1000 runs past the end of the file. (opcode 67 \"Vertex Palette\")"},
         1,
         0},
        {"text-file",
         [](fixture::builder &b) { b.text("Hello, this is no database\n", 27); },
         {"0: error: file does not begin with a header record (opcode 18533)",
          "0: error: record of length 27756 cut by the end of the file (27 bytes left) (opcode 18533)"},
         2,
         0},
        {"push-first",
         [](fixture::builder &b) { b.push().header(); },
         {"0: error: file does not begin with a header record (opcode 10 \"Push Level\")",
          "4: error: second header record (opcode 1 \"Header\")"},
         2,
         0},
        {"continuation",
         [](fixture::builder &b) {
             // An unsupported record is only a warning, so this is the one case in the table that
             // expects status 0.
             b.header().push().record(23, {1, 2, 3, 4}).pop();
         },
         {"328: warning: Continuation record not supported (opcode 23 \"Continuation\")"},
         0,
         1},
    };
    // The checks inside are EXPECTs, so a failing case does not stop the ones after it, and the
    // trace set in expect_check tells which case failed.
    for (const check_case &c : cases) expect_check(c);
}

// Offsets: vertex palette at 324 (8 + 4 x 40 bytes), Push Level 492, then the faces: a face
// with its level is 80 + 4 + (4 + 4n) + 4 bytes, so the first face is at 496 and its
// vertex list at 580.
TEST(Reccheck, References) {
    // Polygons of 4 vertices take 108 bytes in all and those of 3 take 104. In the first case the
    // faces thus start at 496, 604 and 708, and their vertex lists lie 84 bytes further on, at
    // 580, 688 and 792.
    const check_case cases[] = {
        {"vertex-offsets",
         [](fixture::builder &b) {
             with_palette(b);
             // 60 lies within the palette but in the middle of the vertex that runs from 48 to 88,
             // so it is told apart from an offset outside the palette.
             scene::polygon(b, {}, {8, 48, 60, 88});
             scene::polygon(b, {}, {8, 48, 4000});
             // 2 is too small rather than too large: it points into the palette's own first 8
             // bytes, before the first vertex, and counts as outside.
             scene::polygon(b, {}, {2, 88, 128});
             b.pop();
         },
         {"580: error: offset 60 (vertex 3 of 4) is not at the start of a vertex record (opcode 72 \"Vertex List\")",
          "688: error: offset 4000 (vertex 3 of 3) lies outside the vertex palette (size 168) (opcode 72 \"Vertex "
          "List\")",
          "792: error: offset 2 (vertex 1 of 3) lies outside the vertex palette (size 168) (opcode 72 \"Vertex "
          "List\")"},
         3,
         0},
        {"several-bad-offsets",
         [](fixture::builder &b) {
             with_palette(b);
             // 9, 10 and 11 are all bad, yet one vertex list gives one error: the finding names
             // the first bad offset and adds the total of 3.
             scene::polygon(b, {}, {9, 48, 10, 11});
             b.pop();
         },
         {"580: error: offset 9 (vertex 1 of 4) is not at the start of a vertex record (3 bad offsets in all) "
          "(opcode 72 \"Vertex List\")"},
         1,
         0},
        {"morph-offsets",
         [](fixture::builder &b) {
             with_palette(b);
             scene::face(b, {});
             b.push();
             // A morph vertex list holds two offsets for each vertex, so these six make the pairs
             // 8/48, 88/130 and 128/8. The bad 130 is the fourth number but belongs to vertex 2 of
             // 3.
             scene::morph_vertex_list(b, {8, 48, 88, 130, 128, 8});
             b.pop().pop();
         },
         {"580: error: offset 130 (vertex 2 of 3) is not at the start of a vertex record (opcode 89 \"Morph Vertex "
          "List\")"},
         1,
         0},
        {"no-palette",
         [](fixture::builder &b) {
             // With no palette in the file the first face is at 328 and its list at 328 + 84 =
             // 412. All three offsets are bad then, even though they would fit a palette of three
             // vertices.
             b.header().push();
             scene::polygon(b, {}, {8, 48, 88});
             b.pop();
         },
         {"412: error: offset 8 (vertex 1 of 3) with no vertex palette before it (3 bad offsets in all) (opcode 72 "
          "\"Vertex List\")"},
         1,
         0},
        {"colour-index",
         [](fixture::builder &b) {
             b.header(1570);
             scene::color_palette(b, {});  // 1024 colours
             scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
             b.push();
             // The index sits above the low 7 bits of the colour word. 1023 is the last entry of a
             // 1024-colour palette, so this face and the next one pin both sides of the limit.
             scene::polygon(b, {"ok", 1023u << 7 | 127}, {8, 48, 88});
             scene::polygon(b, {"past", 1024u << 7}, {8, 48, 88});
             scene::polygon(b, {"none"}, {8, 48, 88});  // colour index all ones
             // The last value is the face's flag word. With 0x10000000 set, the colour index of
             // 5000 must not be reported although it is far past the palette.
             scene::polygon(b, {"packed", 5000u << 7, 0, -1, -1, 0, 0x10000000}, {8, 48, 88});
             b.pop();
         },
         {"4792: error: colour index 1024 past the colour palette (1024 colours) (opcode 5 \"Face\")"},
         1,
         0},
        {"colour-name-index",
         [](fixture::builder &b) {
             b.header(1400);
             // 16 colours, then a 16-bit colour word whose low 9 bits are the index.
             b.begin(32).zeros(128);
             // 4 + 128 + 16 x 4 makes a record of 196 bytes. The number of colours comes from what
             // the record holds, which is why the finding speaks of 16 and not 1024.
             for (int i = 0; i < 16; i++) b.u32(0xFF000000u);
             b.end();
             scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
             b.push();
             // 15 is the last valid index and 16, in the next face, the first invalid one. The 127
             // above the low 9 bits must be masked off, or this face would be reported too.
             scene::polygon(b, {"ok", 0, 127 << 9 | 15}, {8, 48, 88});
             scene::polygon(b, {"past", 0, 127 << 9 | 16}, {8, 48, 88});
             b.pop();
         },
         {"756: error: colour index 16 past the colour palette (16 colours) (opcode 5 \"Face\")"},
         1,
         0},
        {"default-palette",
         [](fixture::builder &b) {
             with_palette(b);
             // The file has no colour palette of its own, so the index is held against the default
             // one, and the message says so.
             scene::polygon(b, {"past", 2000u << 7}, {8, 48, 88});
             b.pop();
         },
         {"496: error: colour index 2000 past the default colour palette (1024 colours) (opcode 5 \"Face\")"},
         1,
         0},
        {"second-colour-palette",
         [](fixture::builder &b) {
             b.header();
             scene::color_palette(b, {});
             // A colour palette of this kind takes 4232 bytes, so the second starts at 324 + 4232
             // = 4556. The error is placed at the second record, not at the one that stays in
             // force.
             scene::color_palette(b, {});  // 4556: the walk keeps the first
             b.push();
             scene::group(b, "g");
             b.pop();
         },
         {"4556: error: color palette entry: a color palette is already registered (opcode 32 \"Color Palette\")"},
         1,
         0},
        {"material-and-texture",
         [](fixture::builder &b) {
             b.header();
             scene::material(b, {3});
             scene::texture(b, "", 7);
             std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
             b.push();
             scene::polygon(b, {"ok", 0xFFFFFFFF, 0, 7, 3}, at);
             // Both references of this face fail, and it gives two findings at the same offset
             // with the material first. Both indices are one off from entries that exist, 7 and 3,
             // so it takes an exact lookup to catch them.
             scene::polygon(b, {"bad", 0xFFFFFFFF, 0, 8, 2}, at);
             b.pop();
         },
         {"408: warning: texture names no file (opcode 64 \"Texture Record\")",
          "860: error: material index 2 has no material (opcode 5 \"Face\")",
          "860: error: texture index 8 has no texture palette entry (opcode 5 \"Face\")"},
         2,
         1},
        {"obsolete-material-palette",
         [](fixture::builder &b) {
             b.header();
             // Entries here have no index of their own but are numbered by position from 0. Two
             // entries make 1 the last valid index and 2 the first that fails.
             scene::material_palette(b, {{}, {}});
             std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
             b.push();
             scene::polygon(b, {"ok", 0xFFFFFFFF, 0, -1, 1}, at);
             scene::polygon(b, {"bad", 0xFFFFFFFF, 0, -1, 2}, at);
             b.pop();
         },
         {"932: error: material index 2 has no material (opcode 5 \"Face\")"},
         1,
         0},
        {"too-few-vertices",
         [](fixture::builder &b) {
             with_palette(b);
             // Two vertices do not make a polygon. This face with its level takes 80 + 4 + 12 + 4
             // = 100 bytes, which puts the wireframe face at 596.
             scene::polygon(b, {}, {8, 48});  // draw type 0: a polygon
             // Open wireframe (draw type 3): a line of 2 vertices is what it draws.
             b.begin(5).zeros(14).u8(3).u8(0).u16(0).u16(0).u8(0).u8(0).i16(-1).i16(-1).i16(-1).zeros(48).end();
             // The level and the list belong to the hand-made face above, which therefore ends at
             // 696. That is where the face without vertices begins.
             b.push();
             scene::vertex_list(b, {8, 48});
             b.pop();
             scene::face(b, {});  // no vertex list at all
             b.pop();
         },
         {"496: warning: face with 2 vertices; draw type 0 needs a polygon (opcode 5 \"Face\")",
          "696: warning: face with 0 vertices; draw type 0 needs a polygon (opcode 5 \"Face\")"},
         0,
         2},
    };
    for (const check_case &c : cases) expect_check(c);
}

// Header 0-323, Push Level 324, then records of 8 bytes each (an instance record, a push
// or pop record of 4).
TEST(Reccheck, Instances) {
    // A reference without a definition is an error, one that comes too early is only a warning,
    // and a cycle is an error again. The offsets in the findings are those of the reference, or of
    // the repeated definition.
    const check_case cases[] = {
        {"no-definition",
         [](fixture::builder &b) {
             b.header().push();
             scene::instance_reference(b, 7);
             b.pop();
         },
         {"328: error: instance reference 7 has no definition (opcode 61 \"Instance Reference\")"},
         1,
         0},
        {"definition-after",
         [](fixture::builder &b) {
             b.header().push();
             scene::instance_reference(b, 7);
             // The definition follows at 336, so the reference at 328 can be resolved after all
             // and must not be reported as having none.
             scene::instance_definition(b, 7);
             b.push();
             scene::group(b, "tree");
             b.pop().pop();
         },
         {"328: warning: instance reference 7 comes before its definition (at 336) (opcode 61 \"Instance "
          "Reference\")"},
         0,
         1},
        {"defined-twice",
         [](fixture::builder &b) {
             b.header().push();
             scene::instance_definition(b, 7);
             // The finding belongs to the repeat at 336 and points back to the first at 328. The
             // reference below finds a definition in either case, so it adds nothing.
             scene::instance_definition(b, 7);
             scene::instance_reference(b, 7);
             b.pop();
         },
         {"336: warning: instance definition 7 defined again (first at 328) (opcode 62 \"Instance Definition\")"},
         0,
         1},
        {"cycles",
         [](fixture::builder &b) {
             b.header().push();
             scene::instance_definition(b, 1);  // 328: 1 refers to 2
             b.push();
             scene::instance_reference(b, 2);  // 340
             b.pop();
             scene::instance_definition(b, 2);  // 352: 2 refers to 1
             b.push();
             // This reference closes the loop 1 to 2 to 1, so the error belongs here and not at
             // 340, which only gets the warning about order. A loop is reported once, not once for
             // each of its members.
             scene::instance_reference(b, 1);  // 364
             b.pop();
             scene::instance_definition(b, 3);  // 376: 3 refers to itself
             b.push();
             // The shortest cycle. Definition 3 has already begun at 376 when it is referred to,
             // so there is no warning about order beside the error.
             scene::instance_reference(b, 3);  // 388
             b.pop();
             // It leads into a cycle but stands outside the definitions, so it must give no
             // finding.
             scene::instance_reference(b, 1);  // 400: no cycle of its own
             b.pop();
         },
         {"340: warning: instance reference 2 comes before its definition (at 352) (opcode 61 \"Instance "
          "Reference\")",
          "364: error: instance reference 1 inside definition 2 makes a cycle (opcode 61 \"Instance Reference\")",
          "388: error: instance reference 3 inside definition 3 makes a cycle (opcode 61 \"Instance Reference\")"},
         2,
         1},
    };
    for (const check_case &c : cases) expect_check(c);
}

namespace {

// Writes a record of fixed size, 4 + 200 + 10 = 214 bytes, whatever the length of the path. The
// offsets in the callers depend on it: a reference at 976 puts the next at 1190.
void external_reference(fixture::builder &b, const std::string &path) {
    b.begin(63).text(path, 200).u8(0).u8(0).i16(0).i16(0).i32(0).end();
}

// dir/db.flt names a texture below its folder (with its attribute file), one by a foreign absolute path whose file
// lies beside it, one that is nowhere, a database in a subfolder (by one of its nodes) and
// one that is nowhere; the one in the subfolder names a texture beside itself and, back,
// the first database.
std::string dependency_tree(const std::string &name) {
    std::string dir = fixture::fresh_folder(name);
    std::filesystem::create_directories(dir + "/tex");
    std::filesystem::create_directories(dir + "/sub");
    // Only the existence of these files matters to the tests, so three arbitrary bytes do for
    // each.
    for (const char *f : {"/tex/a.rgb", "/tex/a.rgb.attr", "/b.rgb", "/sub/c.rgb"})
        fixture::write_file(dir + f, {1, 2, 3});
    fixture::builder db;
    db.header();
    scene::texture(db, "tex/a.rgb", 0);             // 324
    // No such path exists here, so the file can only be found by its last part, b.rgb, in the
    // database's own folder. The separators are backslashes, which the lookup has to understand on
    // any platform.
    scene::texture(db, "C:\\m\\b.rgb", 1);          // 540
    scene::texture(db, "gone.rgb", 2);              // 756
    db.push();                                      // 972
    // The node name in angle brackets is not part of the file name: the dependency list must show
    // sub/child.flt alone.
    external_reference(db, "sub/child.flt<tree>");  // 976
    external_reference(db, "nothere.flt");          // 1190
    db.pop();
    fixture::write_file(dir + "/db.flt", db.bytes);
    fixture::builder child;
    child.header();
    scene::texture(child, "c.rgb", 0);
    child.push();
    // This closes a loop between the two databases. The path is relative to sub, the folder of the
    // child, not to the folder where the run started.
    external_reference(child, "../db.flt");
    child.pop();
    fixture::write_file(dir + "/sub/child.flt", child.bytes);
    return dir;
}

}  // namespace

// The plain run reports only what the named database itself lacks. With --deps the referenced
// databases are walked as well, and a list of files takes the place of the findings on standard
// output.
TEST(Reccheck, FilesLookedForAsWrittenThenBesideTheDatabase) {
    std::string dir = dependency_tree("deps");
    std::string db = dir + "/db.flt";
    fixture::result r = run("reccheck", {db});
    EXPECT_EQ(r.out, db + ":756: warning: texture file not found: \"gone.rgb\" (opcode 64 \"Texture Record\")\n" + db +
                         ":1190: warning: external reference file not found: \"nothere.flt\" (opcode 63 \"External "
                         "Reference\")\n");
    EXPECT_EQ(r.err, db + ": 0 errors, 2 warnings\n");
    EXPECT_EQ(r.status, 0);

    // Every file once, depth first, the database itself not among them.
    r = run("reccheck", {"--deps", db});
    // The attribute file comes right after its texture, and the child's own texture right after
    // the child, before nothere.flt. A found file is listed by the path where it was found, a
    // missing one by the name as written. The child's reference back to db.flt adds no entry.
    EXPECT_EQ(r.out, "present " + dir + "/tex/a.rgb\npresent " + dir + "/tex/a.rgb.attr\npresent " + dir +
                         "/b.rgb\nmissing gone.rgb\npresent " + dir + "/sub/child.flt\npresent " + dir +
                         "/sub/c.rgb\nmissing nothere.flt\n");
    EXPECT_EQ(r.err, db + ": 0 errors, 2 warnings\n");
    EXPECT_EQ(r.status, 0);
}

// Guards the bound on nesting, which the rule of visiting a file once does not provide: the files
// of this chain are all different.
TEST(Reccheck, DepsStopAtTheDepthBound) {
    // A chain of 40 databases, each naming the next: 32 are followed.
    std::string dir = fixture::fresh_folder("chain");
    auto name = [](int i) { return std::string("d") + std::to_string(i) + ".flt"; };
    for (int i = 0; i < 40; i++) {
        fixture::builder b;
        b.header().push();
        // The last file, d39, names a d40 that is never written. If the bound failed, the list
        // would run on and end in a missing entry.
        external_reference(b, name(i + 1));
        b.pop();
        fixture::write_file(dir + "/" + name(i), b.bytes);
    }
    fixture::result r = run("reccheck", {"--deps", dir + "/d0.flt"});
    std::string expected;
    // d32 is listed, being named by d31, but what it names is not, so the list ends there although
    // d33 exists.
    for (int i = 1; i <= 32; i++) expected += "present " + dir + "/" + name(i) + "\n";
    EXPECT_EQ(r.out, expected);
    // The notice names the file where the walk stopped. It is not counted as a warning of d0.flt
    // and leaves the status at 0.
    EXPECT_EQ(r.err, dir + "/d32.flt: external references deeper than 32 files are not followed\n" + dir +
                         "/d0.flt: 0 errors, 0 warnings\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Reccheck, JsonIsOneDocumentWithEscapedStrings) {
    std::string dir = fixture::fresh_folder("json");
    fixture::builder b;
    b.header();
    // The name holds a quote, a backslash, a control byte and a byte above 127, the four kinds
    // that need escaping.
    scene::texture(b, "q\"b\\\x01\xe9.rgb", 0);
    // The texture record takes 216 bytes, so the push is at 540 and the short face at 544. The
    // face makes the load fail, yet the texture before it must still get its warning.
    b.push().record_of_length(5, 40).pop();
    std::string bad = dir + "/bad.flt";
    fixture::write_file(bad, b.bytes);
    std::string missing = dir + "/missing.flt";
    fixture::result r = run("reccheck", {"--json", bad, missing});
    // Escaping happens twice here. The message first quotes the name, turning byte 1 into \x01,
    // and JSON then doubles that backslash. Files come in the order of the arguments, and an
    // unreadable one keeps its place with a reason and an empty list.
    EXPECT_EQ(r.out,
              "{\"files\": [\n"
              "  {\"file\": \"" +
                  bad +
                  "\", \"readable\": true, \"loaded\": false, \"errors\": 1, \"warnings\": 1,\n"
                  "  \"findings\": [\n"
                  "    {\"offset\": 324, \"severity\": \"warning\", \"message\": \"texture file not found: "
                  "\\\"q\\\\\\\"b\\\\\\\\\\\\x01\\\\xe9.rgb\\\"\", \"opcode\": 64, \"name\": \"Texture Record\"},\n"
                  "    {\"offset\": 544, \"severity\": \"error\", \"message\": \"face node too short (only 40 "
                  "bytes)\", \"opcode\": 5, \"name\": \"Face\"}\n"
                  "  ]},\n"
                  "  {\"file\": \"" +
                  missing +
                  "\", \"readable\": false, \"reason\": \"No such file or directory\", \"loaded\": false, "
                  "\"errors\": 0, \"warnings\": 0,\n"
                  "  \"findings\": []}\n"
                  "]}\n");
    EXPECT_EQ(r.err, bad + ": 1 error, 1 warning\n" + missing + ": cannot be read: No such file or directory\n");
    // The first file has an error, which alone would give 1, but the unreadable second file takes
    // precedence.
    EXPECT_EQ(r.status, 255);

    // A database that loads: its texture's name, escaped, in the findings and the list.
    b = fixture::builder();
    b.header();
    scene::texture(b, "q\"b\\\x01\xe9.rgb", 0);
    std::string good = dir + "/good.flt";
    fixture::write_file(good, b.bytes);
    r = run("reccheck", {"--json", good});
    EXPECT_EQ(r.out, "{\"files\": [\n  {\"file\": \"" + good +
                         "\", \"readable\": true, \"loaded\": true, \"errors\": 0, \"warnings\": 1,\n"
                         "  \"findings\": [\n"
                         "    {\"offset\": 324, \"severity\": \"warning\", \"message\": \"texture file not found: "
                         "\\\"q\\\\\\\"b\\\\\\\\\\\\x01\\\\xe9.rgb\\\"\", \"opcode\": 64, \"name\": \"Texture "
                         "Record\"}\n"
                         "  ]}\n"
                         "]}\n");
    r = run("reccheck", {"--deps", "--json", good});
    EXPECT_EQ(r.out, "{\"files\": [\n  {\"file\": \"" + good +
                         "\", \"readable\": true, \"loaded\": true, \"errors\": 0, \"warnings\": 1}\n"
                         "],\n\"dependencies\": [\n"
                         "  {\"path\": \"q\\\"b\\\\\\u0001\\u00e9.rgb\", \"status\": \"missing\", \"kind\": "
                         "\"texture\", \"name\": \"q\\\"b\\\\\\u0001\\u00e9.rgb\", \"needed_by\": \"" +
                         good + "\", \"offset\": 324}\n]}\n");
    r = run("reccheck", {"--deps", good});
    // In plain text a name with such bytes is put in quotes and escaped, which keeps it to one
    // line, while ordinary names such as gone.rgb are printed bare.
    EXPECT_EQ(r.out, "missing \"q\\\"b\\\\\\x01\\xe9.rgb\"\n");
}

// The three statuses are 0 for no errors, 1 for errors in a file, and 255 when the run itself
// fails: an unreadable file, wrong arguments or lost output.
TEST(Reccheck, ExitStatusAndUsage) {
    std::string dir = fixture::fresh_folder("status");
    fixture::builder sound, broken;
    small_tree(sound);
    small_tree(broken);
    // A second header after the complete tree, at 364, gives this file exactly one error.
    broken.header();
    std::string a = dir + "/a.flt", e = dir + "/e.flt";
    fixture::write_file(a, sound.bytes);
    fixture::write_file(e, broken.bytes);
    EXPECT_EQ(run("reccheck", {a}).status, 0);
    EXPECT_EQ(run("reccheck", {a, e}).status, 1);
    // A file that cannot be read at all outweighs errors; the others are still checked.
    fixture::result r = run("reccheck", {e, dir, a});
    // The folder stands between two files, so this shows that the one behind it is still checked.
    EXPECT_EQ(r.out, e + ":364: error: second header record (opcode 1 \"Header\")\n");
    EXPECT_EQ(r.err, e + ": 1 error, 0 warnings\n" + dir + ": cannot be read: not a regular file\n" + a +
                         ": 0 errors, 0 warnings\n");
    EXPECT_EQ(r.status, 255);

    const std::string usage = "Usage: reccheck [--deps] [--json] <file>...\n";
    // No arguments, options without a file, and unknown options before or after a file. The last
    // set shows that a valid file does not get checked first: standard output holds the usage text
    // and nothing else.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"--deps"}, {"--json", "--deps"}, {"-x", a}, {a, "--color"}}) {
        r = run("reccheck", args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
    // After "--" a name that starts with a dash is a file.
    r = run("reccheck", {"--", "-x"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-x: cannot be read: No such file or directory\n");
    EXPECT_EQ(r.status, 255);
    // Findings that do not reach standard output fail the run.
    r = fixture::run_redirected("reccheck", {e}, "/dev/full");
    // Writes to /dev/full fail for lack of space. The file must be one with a finding, since a
    // sound one writes nothing to standard output that could be lost. Its error alone would give
    // status 1.
    EXPECT_EQ(r.status, 255);
}

// What the real files hold: every one loads, has no error, and its warnings are textures
// that are not beside it and, in one modelling-tool file, degenerate faces.
TEST(Reccheck, CorpusFiles) {
    // These files are optional, so without them the test is skipped rather than failed.
    std::vector<std::string> files = fixture::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus folder";
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        fixture::result r = run("reccheck", {f});
        EXPECT_EQ(r.status, 0);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix and leaves the number of warnings open.
        EXPECT_EQ(r.err.rfind(f + ": 0 errors, ", 0), 0u) << r.err;
        size_t textures = 0, faces = 0, lines = 0;
        for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1, lines++) {
            std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            if (line.find(": warning: texture file not found: ") != std::string::npos) textures++;
            if (line.find(": warning: face with ") != std::string::npos) faces++;
        }
        // Lines of another kind raise only the total, so equality proves that nothing but these
        // two warnings occurred.
        EXPECT_EQ(textures + faces, lines) << r.out;
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // shorter path. The exact counts pin this one file.
        if (f.size() >= 9 && f.compare(f.size() - 9, 9, "ddg-51.flt") == 0) {
            EXPECT_EQ(textures, 16u);
            EXPECT_EQ(faces, 1230u);
        }
    }
    std::string osg = fixture::corpus_dir() + "/osg";
    fixture::result r = run("reccheck", {"--deps", osg + "/hierarchy.flt"});
    // If hierarchy.flt cannot be read the status is 255, and the comparison is passed over without
    // failing the test.
    if (r.status == 0 && !r.out.empty()) {
        EXPECT_EQ(r.out, "present " + osg + "/checker.rgb\npresent " + osg + "/checker.rgb.attr\npresent " + osg +
                             "/stripes.rgb\npresent " + osg + "/stripes.rgb.attr\npresent " + osg +
                             "/extref_child.flt\n");
    }
}

// The threads' load gives the same findings at the same offsets as the one-thread load,
// deep in a large file too.
TEST(Reccheck, SameFindingsOnThreads) {
    std::string path = fixture::temp_path("check-terrain.flt");
    terrain::totals t;
    // An ASSERT, because nothing below makes sense without the file. It is made large so that the
    // damaged list lies deep inside it.
    ASSERT_EQ(terrain::write(path.c_str(), 5, terrain::tiles_for_megabytes(5, 40), &t), 1);
    std::string bytes = fixture::read_file(path);
    // The first vertex list in the second half of the file, by the records' framing; its
    // first offset is made 3, inside the vertex palette record.
    uint64_t at = 0, list = 0;
    // Numbers are stored high byte first. The casts matter where char is signed: a byte such as
    // 0x90 would otherwise extend into the upper bits and spoil the result.
    auto u16 = [&](uint64_t o) { return (uint16_t)((uint8_t)bytes[o] << 8 | (uint8_t)bytes[o + 1]); };
    while (at + 4 <= bytes.size()) {
        uint16_t opcode = u16(at), length = u16(at + 2);
        if (opcode == 72 && at > bytes.size() / 2) {
            list = at;
            break;
        }
        // A vertex palette's 16-bit length covers only its own 8 bytes. The 32-bit size behind it
        // also spans the vertices, so the walk passes over them in one step.
        if (opcode == 67)
            at += (uint32_t)u16(at + 4) << 16 | u16(at + 6);
        else
            at += length;
    }
    // 0 means that no list was found, as offset 0 belongs to the file's first record. Going on
    // would overwrite bytes there instead.
    ASSERT_NE(list, 0u);
    // The first offset is the 32-bit number right behind the opcode and length. Bytes 0, 0, 0, 3
    // make it 3, and the file keeps its size and framing, so this is the only damage.
    bytes[list + 4] = bytes[list + 5] = bytes[list + 6] = 0;
    bytes[list + 7] = 3;
    fixture::write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    fixture::result results[2];
    for (int k = 0; k < 2; k++) {
        // Set in this process and inherited by the program that run starts. The variable must be
        // cleared after the loop, or later tests would run with 4 threads.
        setenv("MODELDB_THREADS", k ? "4" : "1", 1);
        results[k] = run("reccheck", {path});
    }
    unsetenv("MODELDB_THREADS");
    // Checked on the one-thread result, so that the comparison below cannot pass merely because
    // both runs missed the damage. The text stops before the palette size, which depends on the
    // generated terrain.
    EXPECT_NE(results[0].out.find(path + ":" + std::to_string(list) + ": error: offset 3 (vertex 1 of 3) lies outside"),
              std::string::npos)
        << results[0].out;
    EXPECT_EQ(results[0].out, results[1].out);
    EXPECT_EQ(results[0].err, results[1].err);
    EXPECT_EQ(results[0].status, 1);
}
