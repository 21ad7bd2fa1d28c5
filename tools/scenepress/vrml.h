// VRML 1.0 output of the converter: the document frame and one Separator per shape
// (shape.h). Text goes through a `vrml_out`, a large buffer in front of an open stream, which remembers
// whether every write reached the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shape.h"
#include "support/array.h"

namespace modeldb {

// ---- output stream ---------------------------------------------------------------------

enum : size_t {
    VRML_BUFFER_SIZE = 1 << 20,
    VRML_BUFFER_MIN = 64,  // room for the longest single number or line piece
};

struct vrml_out {
    FILE *file;  // the caller's stream; never closed here
    char *buffer;
    size_t size;
    size_t used;
    bool failed;  // a write to the stream came back short
    int error;    // the system's reason for it (an errno value)
    bool grows;   // no stream: the buffer grows to hold the whole text
};

// Wraps an open text stream (standard output or a file opened with mode "w").
vrml_out *vrml_out_open(FILE *file, size_t buffer_size = VRML_BUFFER_SIZE);
// Writes out what is buffered, flushes the stream and frees the wrapper; the stream stays
// open. Returns 1 when every byte reached the stream without error, else 0 with errno set
// to the reason (the disk may be full); closing the stream may still fail and is for the
// caller to check.
int vrml_out_close(vrml_out *out);

// ---- document --------------------------------------------------------------------------

// The two comment lines, a blank line and the opening of the top Separator.
void vrml_write_opening(vrml_out *out);
// One Separator for a shape; nothing at all for a shape without coordinates.
void shape_write(const shape *s, vrml_out *out);
// The Separators of count shapes in order, as shape_write writes them one after another;
// threads make the text of shapes of a large model, each into memory of its own. The
// progress line, when there is one, counts the shapes written.
void shapes_write(shape *const *shapes, int count, vrml_out *out);
// The closing brace of the top Separator.
void vrml_write_closing(vrml_out *out);
// An index list, sixteen to a line, for the bracketed lists of an IndexedFaceSet.
void shape_write_indices(vrml_out *out, const int32_t *list);

}  // namespace modeldb
