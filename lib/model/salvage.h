// Salvage of a damaged database: the longest sound part of a record stream, and a complete
// file made of it.
//
// model_load_salvage loads as model_load does, but a record that cannot be read whole and
// sound ends the load instead of failing it: the records before it stay the model's tree,
// and the result says where the sound part ends, what stands there and why it was not
// kept, and which levels are still open. model_salvage_write then copies that part of the
// input byte for byte and closes every open level with the pop record that matches its
// push record, innermost first, so that the copy loads with every level closed. A sound
// file is its own salvage: the copy is the input.
#pragma once

#include <cstdint>

namespace modeldb {

struct model;
struct bfile;

// Why the sound part ends where it does.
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
};

// Why a vertex palette's whole part ends (see `palette_*` below).
enum salvage_palette_stop : int {
    SALVAGE_PALETTE_WHOLE = 0,   // every record up to the palette size is whole
    SALVAGE_PALETTE_END,         // the file ends inside the record (or its header)
    SALVAGE_PALETTE_LENGTH,      // a record length below 4
    SALVAGE_PALETTE_PAST_SIZE,   // the record runs past the palette size
    SALVAGE_PALETTE_SHORT,       // a vertex record shorter than its kind's fixed fields
    SALVAGE_PALETTE_NOT_VERTEX,  // a record that is no vertex record
};

struct model_salvage {
    int stop;               // salvage_stop
    uint64_t size;          // the input's size
    uint64_t kept;          // the kept records are the input's bytes [0, kept)
    uint64_t kept_records;  // records kept, the vertex records of kept palettes included
    // The record at `kept` (stop other than SALVAGE_END and SALVAGE_SHORT_HEADER): its
    // header as it stands in the file; for SALVAGE_TRAILING the bogus opcode alone.
    uint16_t opcode;
    uint16_t length;
    // The push records of the levels still open after the kept records, outermost first:
    // an array (support/array.h) of their opcodes, empty when none is open.
    uint16_t *open;
    // A Vertex Palette refused at `kept` whose first records are whole: palette_size > 0
    // keeps the palette record and its first palette_records vertex records, the input's
    // bytes [kept, kept + palette_size), with palette_size written as its size. The palette
    // stated palette_stated; palette_stop says why the record at kept + palette_size is
    // not kept, with its header in palette_opcode and palette_length when it is whole.
    int32_t palette_size;
    int32_t palette_stated;
    uint32_t palette_records;
    int palette_stop;
    uint16_t palette_opcode;
    uint16_t palette_length;
};

// Loads the sound part of the stream into the empty model and fills the result. 1 when at
// least one record was kept (the model has a root), 0 when not even the first record can
// be read, or when the file shrank while it was read (SALVAGE_READ_ERROR, reported as
// model_load reports it): the model stays empty and the result still says why. The failure report of
// model_load is not printed; a record type's load that refuses a record still posts its
// own message. The caller closes the stream and frees the result (model_salvage_free).
int model_load_salvage(model *m, bfile *f, model_salvage *s);
void model_salvage_free(model_salvage *s);

// The opcode of the pop record that closes a level opened by the given push opcode
// (Pop Level for Push Level and for any push record without a pop of its own).
uint16_t salvage_pop_for(uint16_t push_opcode);

// Bytes of the salvaged file: the kept bytes, the kept palette part, 4 per open level.
uint64_t model_salvage_output_size(const model_salvage *s);

// Writes the salvaged file: the input's kept bytes, read from `input` (a fresh stream of
// the same file, at its start), the kept part of a cut vertex palette, and one pop record
// per open level, innermost first. 1 when everything was read and handed to `output`, 0
// when the input delivered less (the caller tells whether the output reached its file).
int model_salvage_write(const model_salvage *s, bfile *input, bfile *output);

}  // namespace modeldb
