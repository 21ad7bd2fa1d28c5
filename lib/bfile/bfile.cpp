#include "bfile/bfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "support/memory.h"
#include "support/progress.h"

namespace modeldb {

static constexpr uint64_t BLOCK_MASK = BFILE_BUFFER_SIZE - 1;
// The C library's own buffer: large, so that our 4096-byte blocks are memory copies
// rather than one system call each.
static constexpr size_t STDIO_BUFFER_SIZE = 1 << 20;

static bfile *bfile_wrap(FILE *file, const char *path, uint16_t flags) {
    bfile *f = (bfile *)std::calloc(1, sizeof(bfile));
    size_t name_length = std::strlen(path) + 1;
    char *name = (char *)std::malloc(name_length);
    uint8_t *buffer = (uint8_t *)std::malloc(BFILE_BUFFER_SIZE);
    if (!f || !name || !buffer) {
        std::free(f);
        std::free(name);
        std::free(buffer);
        if (!(flags & BFILE_BORROWED_FILE)) std::fclose(file);
        return nullptr;
    }
    std::memcpy(name, path, name_length);
    f->flags = flags;
    f->file = file;
    f->name = name;
    f->buffer = buffer;
    f->buffer_size = BFILE_BUFFER_SIZE;
    return f;
}

static bfile *bfile_new(const char *path, const char *mode, uint16_t flags) {
    FILE *file = std::fopen(path, mode);
    if (!file) return nullptr;
    bfile *f = bfile_wrap(file, path, flags);
    if (!f) return nullptr;
    // The C library takes the size only together with a buffer (given none, it keeps to the
    // file system's block size, one system call per 4 KiB block).
    f->stdio_buffer = (char *)std::malloc(STDIO_BUFFER_SIZE);
    if (f->stdio_buffer) std::setvbuf(file, f->stdio_buffer, _IOFBF, STDIO_BUFFER_SIZE);
    return f;
}

// A program that reports problems in its own terms silences the stream's messages.
static bool quiet;
void bfile_set_quiet(int on) { quiet = on != 0; }
int bfile_get_quiet() { return quiet; }

static void refuse_irregular(const char *path) {
    if (quiet) return;
    progress_clear();
    std::fprintf(stderr, "Error: \"%s\" is not a regular file (a directory, a device or a pipe).\n", path);
}

bfile *bfile_open(const char *path) {
    // A directory, a device or a FIFO has no size to read up to (and opening a FIFO would
    // wait for a writer): refused before it is opened, and checked again on what was opened.
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        refuse_irregular(path);
        return nullptr;
    }
    bfile *f = bfile_new(path, "rb", BFILE_READ);
    if (!f) return nullptr;
    // The size comes from the file system as a 64-bit count: files of 2 GiB and more are
    // read like any other.
    if (fstat(fileno(f->file), &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse_irregular(path);
        bfile_close(f);
        return nullptr;
    }
    f->size = (uint64_t)status.st_size;
    return f;
}

bfile *bfile_create(const char *path) { return bfile_new(path, "wb", BFILE_WRITE); }

bfile *bfile_create_stream(FILE *file, const char *name) {
    return bfile_wrap(file, name, BFILE_WRITE | BFILE_BORROWED_FILE);
}

// Notes the first failure of a write and says so, once per stream.
static void note_write_error(bfile *f, int reason) {
    if (f->write_error) return;
    f->write_error = reason ? reason : EIO;
    if (quiet) return;
    progress_clear();
    std::fprintf(stderr, "Error: fwrite() failed on \"%s\": %s.\n", f->name, std::strerror(f->write_error));
}

bfile *bfile_create_memory() {
    // A memory stream is the library's own working memory, as its arrays are.
    bfile *f = (bfile *)memory_calloc(1, sizeof(bfile));
    char *name = (char *)memory_alloc(1);
    uint8_t *buffer = (uint8_t *)memory_alloc(BFILE_BUFFER_SIZE);
    name[0] = 0;
    f->flags = BFILE_WRITE | BFILE_MEMORY;
    f->name = name;
    f->buffer = buffer;
    f->buffer_size = BFILE_BUFFER_SIZE;
    return f;
}

const uint8_t *bfile_memory_data(bfile *f) {
    bfile_flush(f);
    return f->memory;
}

void bfile_memory_clear(bfile *f) {
    f->position = 0;
    f->buffered = 0;
    f->write_error = 0;
}

// Appends to the memory block of a BFILE_MEMORY stream. A block that cannot grow ends the
// process with the library's allocation message: the stream holds a piece of some output,
// and a piece that lost bytes would leave a hole in it that nothing else would notice.
static void memory_append(bfile *f, const uint8_t *data, uint64_t n) {
    if (f->buffered + n > f->memory_capacity) {
        uint64_t capacity = f->memory_capacity ? f->memory_capacity : 1 << 16;
        while (capacity < f->buffered + n) capacity *= 2;
        f->memory = (uint8_t *)memory_realloc(f->memory, capacity);
        f->memory_capacity = capacity;
    }
    std::memcpy(f->memory + f->buffered, data, n);
}

int bfile_write_block(bfile *f, const void *data, uint64_t size) {
    bfile_flush(f);
    const uint8_t *in = (const uint8_t *)data;
    uint64_t done = 0;
    if (f->flags & BFILE_MEMORY) {
        memory_append(f, in, size);
        done = size;
    } else {
        while (done < size) {
            errno = 0;
            size_t written = std::fwrite(in + done, 1, size - done, f->file);
            if (written == 0) {
                note_write_error(f, errno);
                break;
            }
            done += written;
        }
    }
    // As bfile_flush does with bytes that could not be written: they are given up.
    f->position += size;
    f->buffered = f->position;
    return done == size;
}

int bfile_close(bfile *f) {
    if (!f) return 1;
    if (f->flags & BFILE_WRITE) bfile_flush(f);
    if (f->file) {
        errno = 0;
        if (f->flags & BFILE_BORROWED_FILE) {
            if (std::fflush(f->file) != 0 || std::ferror(f->file)) note_write_error(f, errno);
        } else if (std::fclose(f->file) != 0 && (f->flags & BFILE_WRITE)) {
            note_write_error(f, errno);
        }
    }
    int reason = f->write_error;
    std::free(f->stdio_buffer);
    std::free(f->memory);
    std::free(f->name);
    if (!(f->flags & BFILE_BORROWED_BUFFER)) std::free(f->buffer);
    std::free(f);
    errno = reason;
    return reason == 0;
}

static void apply_patch(bfile *f) {
    if (!f->has_patch || f->buffered == 0) return;
    uint64_t start = (f->buffered - 1) & ~BLOCK_MASK;
    for (uint64_t k = 0; k < 4; k++) {
        uint64_t p = f->patch_position + k;
        if (p >= start && p < f->buffered) f->buffer[p & BLOCK_MASK] = f->patch[k];
    }
}

int bfile_read_at(const bfile *f, void *destination, uint64_t count, uint64_t offset) {
    if (!f->file) return 0;
    int fd = fileno(f->file);
    uint8_t *to = (uint8_t *)destination;
    while (count) {
        ssize_t n = pread(fd, to, count, (off_t)offset);
        if (n <= 0) return 0;
        to += n;
        count -= (uint64_t)n;
        offset += (uint64_t)n;
    }
    return 1;
}

static void load_block_at(bfile *f, uint64_t block_start);

// After bfile_set_position: loads the block that holds the position (nothing past the end).
// True when it did, and with it whatever a read waiting for a fill wanted.
static bool load_moved(bfile *f) {
    if (!f->moved) return false;
    f->moved = 0;
    load_block_at(f, f->position & ~BLOCK_MASK);
    return true;
}

// Loads the block that starts at `buffered` (a multiple of the buffer size).
static void bfile_fill(bfile *f) {
    if (load_moved(f)) return;
    if (f->progress) f->progress((float)f->buffered / (float)f->size, f->progress_data);
    if (f->buffered == f->size) return;
    uint32_t filled = 0;
    while (filled < BFILE_BUFFER_SIZE && f->buffered < f->size) {
        size_t n = std::fread(f->buffer + filled, 1, BFILE_BUFFER_SIZE - filled, f->file);
        if (n == 0) {
            // The file shrank (or cannot be read) since it was opened: what could not be
            // loaded is treated as past the end, so no read waits for it again. The
            // loader fails on the error rather than take the cut file for a whole one.
            f->read_error = std::ferror(f->file) && errno ? errno : EIO;
            const char *reason =
                std::ferror(f->file) ? std::strerror(f->read_error) : "the file shrank while it was read";
            if (!quiet) {
                progress_clear();
                std::fprintf(stderr, "Error: fread() failed on \"%s\" at byte %llu of %llu: %s.\n", f->name,
                             (unsigned long long)f->buffered, (unsigned long long)f->size, reason);
            }
            f->size = f->buffered;
            break;
        }
        filled += (uint32_t)n;
        f->buffered += n;
    }
    apply_patch(f);
}

void bfile_detail::fill_next(bfile *f) { bfile_fill(f); }

static void load_block_at(bfile *f, uint64_t block_start) {
    f->buffered = block_start;
    std::fseek(f->file, (long)block_start, SEEK_SET);
    bfile_fill(f);
}

uint8_t bfile_detail::take_byte_slow(bfile *f) {
    if (f->position >= f->size) return 0;
    if (f->position == f->buffered) {
        bfile_fill(f);
        if (f->position >= f->buffered) return 0;  // nothing could be loaded
    }
    return f->buffer[f->position++ & BLOCK_MASK];
}

uint32_t bfile_detail::read_bytes_slow(bfile *f, void *destination, uint32_t count) {
    uint64_t remaining = f->size - f->position;
    if (count > remaining) count = (uint32_t)remaining;
    uint8_t *out = (uint8_t *)destination;
    uint32_t copied = 0;
    while (copied < count) {
        if (f->position < f->buffered) {
            uint64_t index = f->position & BLOCK_MASK;
            uint64_t n = count - copied;
            if (n > BFILE_BUFFER_SIZE - index) n = BFILE_BUFFER_SIZE - index;
            if (n > f->buffered - f->position) n = f->buffered - f->position;
            std::memcpy(out + copied, f->buffer + index, n);
            copied += (uint32_t)n;
            f->position += n;
        } else {
            bfile_fill(f);
            if (f->position >= f->buffered) break;
        }
    }
    return copied;
}

uint16_t bfile_detail::peek_uint16_slow(bfile *f) {
    if (f->size - f->position < 2) {
        if (!quiet) {
            progress_clear();
            std::fputs("bfile warning: could not peek on next uint16.\n", stderr);
        }
        return 0;
    }
    if (f->position == f->buffered) bfile_fill(f);
    if (f->position + 2 <= f->buffered) {
        const uint8_t *p = f->buffer + (f->position & BLOCK_MASK);
        return (uint16_t)(p[0] << 8 | p[1]);
    }
    // The two bytes straddle a block boundary: read on, then step back, which reloads
    // the earlier block.
    uint64_t before = f->position;
    uint16_t v = bfile_read_uint16(f);
    bfile_rewind(f, (uint32_t)(f->position - before));
    return v;
}

uint32_t bfile_rewind(bfile *f, uint32_t count) {
    load_moved(f);
    uint64_t b0 = f->position / BFILE_BUFFER_SIZE;
    if (count > f->position) {
        count = (uint32_t)f->position;
        f->position = 0;
        if (!quiet) {
            progress_clear();
            std::fputs("warning: tried rewinding past beginning of file.\n", stderr);
        }
    } else {
        f->position -= count;
    }
    uint64_t b1 = f->position / BFILE_BUFFER_SIZE;
    if (b1 < b0) load_block_at(f, b1 * BFILE_BUFFER_SIZE);
    return count;
}

void bfile_unread_uint32(bfile *f, uint32_t value) {
    load_moved(f);
    if (f->position < 4) return;  // nothing of four bytes lies before the position
    f->patch_position = f->position - 4;
    for (int k = 0; k < 4; k++) f->patch[k] = (uint8_t)(value >> (24 - 8 * k));
    f->has_patch = 1;
    apply_patch(f);
    f->position -= 4;
    // Four bytes across a block boundary: the earlier block is loaded again, with the
    // patch laid over it (and over the later block when that is loaded anew).
    uint64_t loaded_start = f->buffered ? (f->buffered - 1) & ~BLOCK_MASK : 0;
    if (f->position < loaded_start) load_block_at(f, f->position & ~BLOCK_MASK);
}

uint32_t bfile_dump(bfile *f, FILE *out, uint32_t count) {
    bool reached_end = false;
    if (count > f->size - f->position) {
        count = (uint32_t)(f->size - f->position);
        reached_end = true;
    }
    uint32_t printed = 0;
    while (printed < count) {
        char line[128];
        int at = std::snprintf(line, sizeof line, "0x%06llx:  ", (unsigned long long)f->position);
        uint8_t bytes[15];
        uint32_t k = count - printed < 15 ? count - printed : 15;
        for (uint32_t i = 0; i < k; i++) bytes[i] = bfile_read_uint8(f);
        for (uint32_t g = 0; g < k; g += 3) {
            uint32_t n = k - g < 3 ? k - g : 3;
            unsigned value = 0;
            for (uint32_t i = 0; i < n; i++) value = value << 8 | bytes[g + i];
            char format[16];
            std::snprintf(format, sizeof format, "%%0%dx ", (int)(2 * n));
            at += std::snprintf(line + at, sizeof line - at, format, value);
        }
        if (k < 15) {
            int fill = 2 * (15 - (int)k) - 1 + (18 - (int)k) / 3;
            for (int i = 0; i < fill; i++) line[at++] = ' ';
        }
        line[at++] = ' ';
        line[at++] = '"';
        for (uint32_t i = 0; i < k; i++) line[at++] = (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? (char)bytes[i] : '.';
        line[at++] = '"';
        line[at] = 0;
        std::fprintf(out, "%s\n", line);
        printed += k;
    }
    if (reached_end) std::fprintf(out, "0x%06llx:  [reached end of file]\n", (unsigned long long)f->position);
    return count;
}

void bfile_flush(bfile *f) {
    if (f->write_error) {
        f->buffered = f->position;  // nothing more reaches a stream that failed
        return;
    }
    while (f->position > f->buffered) {
        uint64_t index = f->buffered & BLOCK_MASK;
        uint64_t n = f->position - f->buffered;
        if (n > BFILE_BUFFER_SIZE - index) n = BFILE_BUFFER_SIZE - index;
        if (f->flags & BFILE_MEMORY) {
            memory_append(f, f->buffer + index, n);
            f->buffered += n;
            continue;
        }
        errno = 0;
        size_t written = std::fwrite(f->buffer + index, 1, n, f->file);
        if (written < n) note_write_error(f, errno);
        if (written == 0 || f->write_error) {
            // The bytes are given up rather than offered again without end: the output is
            // lost anyway, and its owner learns so from bfile_close.
            f->buffered = f->position;
            return;
        }
        f->buffered += written;
    }
}

void bfile_detail::put_byte_slow(bfile *f, uint8_t b) {
    if (f->position - f->buffered >= BFILE_BUFFER_SIZE) bfile_flush(f);
    f->buffer[f->position++ & BLOCK_MASK] = b;
}

uint32_t bfile_detail::write_bytes_slow(bfile *f, const void *source, uint32_t count) {
    const uint8_t *in = (const uint8_t *)source;
    uint32_t stored = 0;
    while (stored < count) {
        if (f->position - f->buffered < BFILE_BUFFER_SIZE) {
            uint64_t index = f->position & BLOCK_MASK;
            uint64_t n = count - stored;
            if (n > BFILE_BUFFER_SIZE - index) n = BFILE_BUFFER_SIZE - index;
            uint64_t room = BFILE_BUFFER_SIZE - (f->position - f->buffered);
            if (n > room) n = room;
            std::memcpy(f->buffer + index, in + stored, n);
            stored += (uint32_t)n;
            f->position += n;
        } else {
            bfile_flush(f);
        }
    }
    return count;
}

}  // namespace modeldb
