// Buffered big-endian file stream.
//
// A bfile is opened either for reading (bfile_open) or for writing (bfile_create). It keeps
// its own 64-bit position and one buffer of BFILE_BUFFER_SIZE bytes used as a ring indexed
// by file offset: the byte at offset p lives at buffer index p % BFILE_BUFFER_SIZE, and
// blocks are aligned to multiples of the buffer size in the file, so that stepping back
// within the loaded block costs nothing. Reading past the end yields zero bytes without
// moving. The module prints its own warnings on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace modeldb {

enum : uint16_t {
    BFILE_READ = 0x0100,
    BFILE_WRITE = 0x0200,
    BFILE_BORROWED_BUFFER = 0x0400,
    BFILE_BORROWED_FILE = 0x0800,  // bfile_close flushes the stream but leaves it open
    BFILE_MEMORY = 0x1000,         // writes go to a block in memory (bfile_create_memory)
};
enum : uint32_t { BFILE_BUFFER_SIZE = 4096 };

using bfile_progress = void (*)(float fraction, uint64_t user);

struct bfile {
    uint16_t flags;
    FILE *file;
    uint64_t size;      // reading: file size at open; writing: 0
    uint64_t position;  // reading: next byte to read; writing: bytes written so far
    uint64_t buffered;  // reading: end of the loaded block; writing: bytes handed to the C library
    char *name;
    uint8_t *buffer;
    uint32_t buffer_size;
    bfile_progress progress;
    uint64_t progress_data;

    // Private part. A value put back by bfile_unread_uint32: it stays in force whenever
    // the block holding it is (re)loaded, also when it straddles a block boundary.
    uint64_t patch_position;
    uint8_t patch[4];
    uint8_t has_patch;
    // Set by bfile_set_position: neither the loaded block nor the C library's stream is
    // where the position is; the next read or step back loads the block there.
    uint8_t moved;
    // The system's reason (an errno value) when the C library wrote less than asked or
    // could not close the file; 0 while all went well. Reported once, when it happens.
    int write_error;
    // The same for reading: the C library delivered less than the size taken at open (the
    // file shrank while it was read, or could not be read). Reported once; what was not
    // loaded reads as past the end.
    int read_error;
    // The C library stream's buffer (STDIO_BUFFER_SIZE bytes), or null for its own default.
    char *stdio_buffer;
    // BFILE_MEMORY: the bytes flushed so far (`buffered` of them) and the block's size.
    uint8_t *memory;
    uint64_t memory_capacity;
};

// Opens a regular file for reading; null when it cannot be opened. A path that names no
// regular file (a directory, a device, a FIFO) is refused with a message on standard error,
// before it is opened.
bfile *bfile_open(const char *path);
bfile *bfile_create(const char *path);
// A bfile for writing into a stream the caller opened and keeps (see safe_output.h);
// `name` is kept for messages. bfile_close flushes into the stream and leaves it open.
bfile *bfile_create_stream(FILE *file, const char *name);
// A stream for writing into memory, as a file would be written: what the save methods write
// to it can be gathered and written to a file in one piece. Short of memory, for the stream
// or later for its block, it ends the process with the library's allocation message.
bfile *bfile_create_memory();
// BFILE_MEMORY: flushes, then returns the bytes written since creation or the last
// bfile_memory_clear (bfile_get_position of them).
const uint8_t *bfile_memory_data(bfile *f);
// BFILE_MEMORY: starts again at position 0, keeping the block for reuse.
void bfile_memory_clear(bfile *f);
// Writes `size` bytes at once, behind whatever is waiting in the buffer: for large blocks
// made elsewhere, which then go to the C library in one call rather than through the
// buffer. Returns 1, or 0 when they did not all reach the file.
int bfile_write_block(bfile *f, const void *data, uint64_t size);
// Returns 1, or 0 when anything written could not reach the file (a short write or a
// failing close or flush), with errno set to the reason; none is accepted and gives 1.
int bfile_close(bfile *f);

inline const char *bfile_get_name(const bfile *f) { return f->name; }
inline uint64_t bfile_get_size(const bfile *f) { return f->size; }
inline uint64_t bfile_get_position(const bfile *f) { return f->position; }
inline uint64_t bfile_get_remaining(const bfile *f) { return f->size - f->position; }
inline int bfile_at_end(const bfile *f) { return f->position == f->size; }
// The reason (an errno value) once a write did not reach the file, else 0.
inline int bfile_get_error(const bfile *f) { return f->write_error; }
// The reason (an errno value) once the file delivered fewer bytes than its size, else 0.
inline int bfile_get_read_error(const bfile *f) { return f->read_error; }
inline void bfile_set_progress(bfile *f, bfile_progress fn, uint64_t user) {
    f->progress = fn;
    f->progress_data = user;
}

// Whether the stream is a file opened for reading that nothing has read yet: nothing
// loaded, nothing put back, no read error. What bfile_read_at reads from such a stream is
// exactly what its reads would deliver.
inline int bfile_is_untouched(const bfile *f) {
    return f->file && (f->flags & BFILE_READ) && f->position == 0 && f->buffered == 0 && !f->has_patch &&
           !f->read_error;
}
// Reads `count` bytes at `offset` of the file straight from the system (pread), leaving the
// stream's position, loaded block and put-back value as they are; 1 when they all came, 0
// when the file ended first or could not be read. Several threads may read one stream this
// way at once, while none reads it otherwise.
int bfile_read_at(const bfile *f, void *destination, uint64_t count, uint64_t offset);
// Hands a read stream a position that its reads did not reach (a reader that read the file
// with bfile_read_at stands it behind what it read): `position` (at most the size) is the
// next byte to read, and the block there is loaded by the next read or step back. Costs no
// system call, so that it can follow every record.
inline void bfile_set_position(bfile *f, uint64_t position) {
    f->position = position;
    f->buffered = position;
    f->moved = 1;
}

namespace bfile_detail {
uint8_t take_byte_slow(bfile *f);
uint16_t peek_uint16_slow(bfile *f);
void fill_next(bfile *f);
uint32_t read_bytes_slow(bfile *f, void *destination, uint32_t count);
uint32_t write_bytes_slow(bfile *f, const void *source, uint32_t count);
void put_byte_slow(bfile *f, uint8_t b);
inline uint64_t read_be(bfile *f, unsigned n) {
    uint64_t v = 0;
    if (f->position + n <= f->buffered) {
        const uint8_t *p = f->buffer + (f->position & (BFILE_BUFFER_SIZE - 1));
        // A value within one block: the fast path never crosses the ring's end, since
        // the loaded block ends at `buffered`.
        for (unsigned i = 0; i < n; i++) v = v << 8 | p[i];
        f->position += n;
        return v;
    }
    for (unsigned i = 0; i < n; i++) v = v << 8 | take_byte_slow(f);
    return v;
}
inline void write_be(bfile *f, uint64_t v, unsigned n) {
    uint64_t index = f->position & (BFILE_BUFFER_SIZE - 1);
    if (f->position - f->buffered + n <= BFILE_BUFFER_SIZE && index + n <= BFILE_BUFFER_SIZE) {
        uint8_t *p = f->buffer + index;
        for (unsigned i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
        f->position += n;
        return;
    }
    for (unsigned i = 0; i < n; i++) put_byte_slow(f, (uint8_t)(v >> (8 * (n - 1 - i))));
}
}  // namespace bfile_detail

inline uint8_t bfile_read_uint8(bfile *f) { return (uint8_t)bfile_detail::read_be(f, 1); }
inline uint16_t bfile_read_uint16(bfile *f) { return (uint16_t)bfile_detail::read_be(f, 2); }
inline int16_t bfile_read_int16(bfile *f) { return (int16_t)bfile_detail::read_be(f, 2); }
inline uint32_t bfile_read_uint32(bfile *f) { return (uint32_t)bfile_detail::read_be(f, 4); }
inline int32_t bfile_read_int32(bfile *f) { return (int32_t)bfile_detail::read_be(f, 4); }
inline float bfile_read_float32(bfile *f) {
    uint32_t bits = bfile_read_uint32(f);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline double bfile_read_float64(bfile *f) {
    uint64_t bits = bfile_detail::read_be(f, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
// Record bodies and text fields are read with this: a run within the loaded block is one
// copy, inline.
inline uint32_t bfile_read_bytes(bfile *f, void *destination, uint32_t count) {
    if (count && f->position + count <= f->buffered) {
        std::memcpy(destination, f->buffer + (f->position & (BFILE_BUFFER_SIZE - 1)), count);
        f->position += count;
        return count;
    }
    return bfile_detail::read_bytes_slow(f, destination, count);
}
// Zero-copy reading of a whole record: the next `count` bytes as one run inside the loaded
// block, without consuming them, or null when they do not all lie there (the run crosses a
// block boundary, or the file ends first). At the end of the loaded block the next block is
// loaded first, as any read would. A caller that got a view decodes from it and then moves
// on with bfile_skip; one that got null reads value by value as usual.
inline const uint8_t *bfile_view(bfile *f, uint32_t count) {
    if (f->position == f->buffered && f->position < f->size) bfile_detail::fill_next(f);
    if (f->position + count > f->buffered) return nullptr;
    return f->buffer + (f->position & (BFILE_BUFFER_SIZE - 1));
}
// Consumes `count` bytes of a view that bfile_view returned.
inline void bfile_skip(bfile *f, uint32_t count) { f->position += count; }
// The next 16-bit value without consuming it: the loader peeks every record's opcode, so
// the common case (both bytes in the loaded block) is inline.
inline uint16_t bfile_peek_uint16(bfile *f) {
    if (f->position + 2 <= f->buffered) {
        const uint8_t *p = f->buffer + (f->position & (BFILE_BUFFER_SIZE - 1));
        return (uint16_t)(p[0] << 8 | p[1]);
    }
    return bfile_detail::peek_uint16_slow(f);
}
uint32_t bfile_rewind(bfile *f, uint32_t count);
void bfile_unread_uint32(bfile *f, uint32_t value);
uint32_t bfile_dump(bfile *f, FILE *out, uint32_t count);
// With quiet on, the module's own messages on standard error (a refused path, a failed read
// or write, a peek past the end, a rewind past the start) and the loader's dump of a failing
// record are left out, for a program that reports such problems itself; off by default.
void bfile_set_quiet(int on);
int bfile_get_quiet();

inline int bfile_write_uint8(bfile *f, uint8_t v) { return bfile_detail::write_be(f, v, 1), 1; }
inline int bfile_write_uint16(bfile *f, uint16_t v) { return bfile_detail::write_be(f, v, 2), 1; }
inline int bfile_write_int16(bfile *f, int16_t v) { return bfile_detail::write_be(f, (uint16_t)v, 2), 1; }
inline int bfile_write_uint32(bfile *f, uint32_t v) { return bfile_detail::write_be(f, v, 4), 1; }
inline int bfile_write_int32(bfile *f, int32_t v) { return bfile_detail::write_be(f, (uint32_t)v, 4), 1; }
inline int bfile_write_float32(bfile *f, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bfile_write_uint32(f, bits);
}
inline int bfile_write_float64(bfile *f, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bfile_detail::write_be(f, bits, 8);
    return 1;
}
// As with reading: a run that fits the buffer is one copy, inline.
inline uint32_t bfile_write_bytes(bfile *f, const void *source, uint32_t count) {
    uint64_t index = f->position & (BFILE_BUFFER_SIZE - 1);
    if (count && f->position - f->buffered + count <= BFILE_BUFFER_SIZE && index + count <= BFILE_BUFFER_SIZE) {
        std::memcpy(f->buffer + index, source, count);
        f->position += count;
        return count;
    }
    return bfile_detail::write_bytes_slow(f, source, count);
}
void bfile_flush(bfile *f);

}  // namespace modeldb
