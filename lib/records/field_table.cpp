// The walk over a field table, for records that do not cover every field.
#include "records/field_table.h"

#include <cstring>

namespace modeldb {

namespace {

// One numeric element between file order (big-endian) and host order, or a byte field
// copied as it is.
void swap_element(uint8_t *to, const uint8_t *from, field_type type, uint16_t width) {
    if (type == FIELD_BYTES || type == FIELD_U8) {
        std::memcpy(to, from, width);
        return;
    }
    for (uint16_t i = 0; i < width; i++) to[i] = from[width - 1 - i];
}

// Walks the elements of a table in file order while the length covers them, handing each
// (file offset, body offset, type, width) to `visit`; returns how far it got: behind the
// last element on file, behind the element that lies furthest into the body.
template <typename Visit>
field_reach walk_fields(const field *table, size_t count, uint32_t length, uint32_t base, Visit visit) {
    field_reach at = count ? field_reach{base + table[0].file, base + table[0].body} : field_reach{base + 4, base};
    bool decoded = false;
    for (size_t i = 0; i < count; i++) {
        const field &fd = table[i];
        uint16_t width = fd.type == FIELD_BYTES ? fd.size : field_width(fd.type);
        for (uint32_t e = 0; e < fd.size; e += width) {
            uint32_t file = base + fd.file + e, body = base + fd.body + e;
            if (file + width > length) return at;
            visit(file, body, fd.type, width);
            at.file = file + width;
            if (!decoded || body + width > at.body) at.body = body + width;
            decoded = true;
        }
    }
    return at;
}

}  // namespace

field_reach fields_reach(const field *table, size_t count, uint32_t length, uint32_t base) {
    return walk_fields(table, count, length, base, [](uint32_t, uint32_t, field_type, uint16_t) {});
}

field_reach fields_decode(const uint8_t *from, uint8_t *body, const field *table, size_t count, uint32_t length,
                          uint32_t base) {
    return walk_fields(table, count, length, base, [&](uint32_t file, uint32_t at, field_type type, uint16_t width) {
        swap_element(body + at, from + (file - 4), type, width);
    });
}

field_reach fields_encode(const uint8_t *body, uint8_t *record, const field *table, size_t count, uint32_t length,
                          uint32_t base) {
    return walk_fields(table, count, length, base, [&](uint32_t file, uint32_t at, field_type type, uint16_t width) {
        if (body)
            swap_element(record + file, body + at, type, width);
        else
            std::memset(record + file, 0, width);
    });
}

}  // namespace modeldb
