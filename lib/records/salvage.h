// Salvage of a damaged database: the sound records of a record stream, and a complete file
// made of them.
//
// model_salvage_read reads the whole input once and analyses those bytes; the salvaged file
// is then written from the same bytes, so that what is written is what was analysed.
// A record is sound when it frames (a length of at least 4 that fits the file), its type's
// load takes it without a message, it is no record the loader warns about (a bogus opcode
// inside a level, a continuation) and no second Header, Color Palette or Material Palette
// (the walks refuse to register a second one), and it has a place in the tree (no second
// record at the outermost level).
//
// After a damaged stretch the records resynchronise where a run of SALVAGE_SYNC_RECORDS
// sound records begins (or a shorter run that ends exactly with the file), the first of them
// of a known type and no vertex record: such a run does not arise by chance from other
// records' bytes; one that starts inside the first record of another wins, and so does one
// inside a record of an unknown type that the records read behind it soon find damaged
// (its length was damage that ran over them). The levels open at the damage stay open for them unless their pushes and
// pops say otherwise: when they close more levels than are open, the push records that
// those pops close are put in front of them; when they reach the end of the file with
// every level they need closed and fewer than are open, the innermost open levels are
// closed first. A vertex palette damaged inside keeps its size and the offsets of the
// vertices behind the damage: the damaged bytes become neutral vertex records of the kind
// and length of their neighbours (no coordinates, no colour of their own), so that the
// faces behind the palette find their vertices. A palette cut by the end of the file keeps
// its whole vertex records, with the size written to match.
// Every level still open at the end is closed by the pop record that matches its push.
// A sound file is its own salvage: the copy is the input.
#pragma once

#include <cstdint>

namespace modeldb {

struct bfile;

// Why a damaged stretch begins where it does.
enum salvage_stop : int {
    SALVAGE_END = 0,       // the file ends on a record boundary (open levels may remain)
    SALVAGE_TRAILING,      // bogus data at the outermost level, left out as model_load does
    SALVAGE_SHORT_HEADER,  // 1 to 3 bytes where a record header should start
    SALVAGE_SHORT_LENGTH,  // a record length below 4, which frames no record
    SALVAGE_CUT,           // the record runs past the end of the file
    SALVAGE_REFUSED,       // its type's load refused it (its message says why)
    SALVAGE_SECOND_ROOT,   // a second record at the outermost level
    SALVAGE_NO_MEMORY,     // no memory for its node
    SALVAGE_READ_ERROR,    // the file delivered fewer bytes than its size (it shrank while read)
    SALVAGE_BOGUS,         // a bogus opcode or a continuation inside a level: the loader warns
    SALVAGE_REGISTERED,    // a second Header, Color Palette or Material Palette
    SALVAGE_SWALLOWS,      // a record that loads, but its length runs over sound records
};

// Why a vertex record of a damaged vertex palette is not kept.
enum salvage_palette_stop : int {
    SALVAGE_PALETTE_WHOLE = 0,   // every record up to the palette size is whole
    SALVAGE_PALETTE_END,         // the file ends inside the record (or its header)
    SALVAGE_PALETTE_LENGTH,      // a record length below 4
    SALVAGE_PALETTE_PAST_SIZE,   // the record runs past the palette size
    SALVAGE_PALETTE_SHORT,       // a vertex record shorter than its kind's fixed fields
    SALVAGE_PALETTE_NOT_VERTEX,  // a record that is no vertex record
};

enum : int { SALVAGE_SYNC_RECORDS = 8 };

// One damaged stretch: the input's bytes [start, end) are not in the output as they stand.
struct salvage_stretch {
    uint64_t start, end;  // end = the input's size when nothing sound follows
    int stop;             // salvage_stop of the record at start
    // Its header as it stands (not for SALVAGE_SHORT_HEADER); for SALVAGE_TRAILING the
    // bogus opcode alone.
    uint16_t opcode, length;
    // Inside a vertex palette (palette_stop other than SALVAGE_PALETTE_WHOLE): the palette's
    // offset, and the neutral vertex records that take the stretch's place (0 when the
    // palette is cut there and its size written to match).
    int palette_stop;
    uint64_t palette_at;
    uint32_t neutral;
    // For the records behind it: levels closed before them, push records put before them.
    int32_t closed, opened;
};

// One piece of the output: `length` bytes of the input from `from`, or of the made bytes.
struct salvage_piece {
    uint64_t from;
    uint64_t length;
    uint32_t made;  // 1: from the salvage's own bytes (`made`), 0: from the input
};

// Records, faces, vertices (a palette's vertex records) and levels (push records).
struct salvage_counts {
    uint64_t records, faces, vertices, levels;
};

struct model_salvage {
    uint64_t size;     // the input's size
    uint8_t *input;    // its bytes (owned)
    int first_damage;  // stop at the first damaged stretch, as earlier releases did
    // The first damaged stretch as earlier releases described it: stop says why the
    // records end (SALVAGE_END: no damage), the input's bytes [0, kept) are the kept
    // records up to it, opcode and length are the header of the record there.
    int stop;
    uint64_t kept;
    uint16_t opcode;
    uint16_t length;
    // The push records of the levels open at the end, outermost first: an array
    // (support/array.h) of their opcodes, closed by the output's last records.
    uint16_t *open;
    // A Vertex Palette damaged at `kept` with first-damage: palette_size > 0 keeps the
    // palette record and its first palette_records vertex records, written with
    // palette_size as its size for the stated palette_stated; palette_stop says why the
    // next record is not kept, with its header in palette_opcode and palette_length.
    int32_t palette_size;
    int32_t palette_stated;
    uint32_t palette_records;
    int palette_stop;
    uint16_t palette_opcode;
    uint16_t palette_length;
    // Every damaged stretch in file order.
    salvage_stretch *stretches;
    uint32_t stretch_count;
    // The output, in order, and the bytes the salvage made for it.
    salvage_piece *pieces;
    uint32_t piece_count;
    uint8_t *made;
    uint64_t output_size;
    uint64_t kept_bytes;  // of them, the input's (a palette record written with another size too)
    // What the output keeps, and what the salvage saw of the input: the kept records and
    // the whole records it dropped.
    salvage_counts kept_counts, seen;
    uint64_t kept_records;  // = kept_counts.records + kept_counts.vertices
    uint32_t neutral;       // neutral vertex records in the output
    uint32_t closed;        // pop records the output adds (the open levels at the end too)
    uint32_t opened;        // push records the output adds
};

// Reads the whole stream `f` (open for reading, at its start) and analyses it into `s`.
// With `first_damage` the records end at the first damaged stretch. 1 when at least the
// first record is kept, 0 when not (the result says why; SALVAGE_READ_ERROR when the file
// shrank while it was read, which the stream has reported, or SALVAGE_NO_MEMORY when its
// bytes did not fit in memory). The library's messages about the record that begins each
// damaged stretch are posted, those about records it only tried are not. The caller
// frees the result (model_salvage_free) and closes the stream.
int model_salvage_read(bfile *f, int first_damage, model_salvage *s);
// The same on bytes in memory (copied).
int model_salvage_analyse(const uint8_t *data, uint64_t size, int first_damage, model_salvage *s);
void model_salvage_free(model_salvage *s);

// The opcode of the pop record that closes a level opened by the given push opcode
// (Pop Level for Push Level and for any push record without a pop of its own), and the
// push record that a pop record closes.
uint16_t salvage_pop_for(uint16_t push_opcode);
uint16_t salvage_push_for(uint16_t pop_opcode);

// Bytes of the salvaged file.
inline uint64_t model_salvage_output_size(const model_salvage *s) { return s->output_size; }

// Writes the salvaged file to `output`: 1 when everything was handed to it (the caller
// tells whether it reached its file).
int model_salvage_write(const model_salvage *s, bfile *output);

}  // namespace modeldb
