/*
 * Turns the bytes of a texture file into PNG or JPEG bytes. The loader reads the whole file, hands
 * PNG and JPEG through untouched, and sends SGI and TGA through a decoder and then the PNG
 * encoder. Both decoders fill the same pixel struct with interleaved 8-bit channels, top row
 * first, which is the layout the encoder's row pointers rely on. Each decoder checks sizes and
 * offsets against the byte count before it reads, and a false result can leave its output partly
 * filled.
 */
#include "image.h"

#include <png.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace modeldb {

namespace {

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Images beyond this many pixels are refused: a corrupt header must not ask for gigabytes.
constexpr uint64_t IMAGE_PIXELS_MAX = 1ull << 26;

// A texture file larger than this is no texture: a name in a database that leads to some
// large file must not be read whole into memory.
constexpr size_t IMAGE_FILE_MAX = (size_t)1 << 28;

// Reads in chunks rather than trusting a reported size. The loop stops once the limit is passed,
// so at most one chunk too many is held; such a file gives false, with its first bytes still in
// the vector.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes->size() <= IMAGE_FILE_MAX)
        bytes->insert(bytes->end(), chunk, chunk + got);
    // The error flag has to be read before the stream is closed.
    bool ok = !std::ferror(f) && bytes->size() <= IMAGE_FILE_MAX;
    std::fclose(f);
    return ok;
}

// One RLE row of an SGI channel: a count byte whose high bit says "copy the next count
// values" (else "repeat the next value count times"), a count of 0 ending the row.
bool sgi_rle_row(const uint8_t *bytes, size_t size, uint64_t start, uint64_t length, int bpc, uint8_t *row, int width) {
    // Start and length come from the file. Testing start first keeps the subtraction from wrapping
    // round.
    if (start > size || length > size - start) return false;
    const uint8_t *p = bytes + start, *end = p + length;
    int x = 0;
    auto next = [&](uint32_t *v) {
        if (end - p < bpc) return false;
        *v = bpc == 1 ? p[0] : be16(p);
        p += bpc;
        return true;
    };
    for (;;) {
        uint32_t word;
        if (!next(&word)) return x == width;
        int count = (int)(word & 0x7f);
        if (count == 0) return x == width;
        // Checked before any value is written, since row holds exactly width bytes.
        if (count > width - x) return false;
        // For example, 0x83 copies the next three values, while 0x03 writes the next single value
        // three times.
        if (word & 0x80) {
            for (int i = 0; i < count; i++) {
                uint32_t v;
                if (!next(&v)) return false;
                // Two-byte values keep their high byte only, so 0x12ff becomes 0x12.
                row[x++] = (uint8_t)(bpc == 1 ? v : v >> 8);
            }
        } else {
            uint32_t v;
            if (!next(&v)) return false;
            for (int i = 0; i < count; i++) row[x++] = (uint8_t)(bpc == 1 ? v : v >> 8);
        }
    }
}

bool is_png(const std::vector<uint8_t> &b) {
    return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}
bool is_jpeg(const std::vector<uint8_t> &b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }
bool is_sgi(const std::vector<uint8_t> &b) { return b.size() >= 512 && be16(b.data()) == 474; }

}  // namespace

bool image_decode_sgi(const uint8_t *bytes, size_t size, image_pixels *out) {
    if (size < 512 || be16(bytes) != 474) return false;
    int storage = bytes[2], bpc = bytes[3];
    int width = be16(bytes + 6), height = be16(bytes + 8), channels = be16(bytes + 10);
    int dimension = be16(bytes + 4);
    // One- and two-dimensional images may carry anything in the unused size fields, so these are
    // overridden before the range checks look at them.
    if (dimension < 3) channels = 1;
    if (dimension == 1) height = 1;
    if (storage > 1 || (bpc != 1 && bpc != 2) || width == 0 || height == 0 || channels < 1 || channels > 4)
        return false;
    // The product is taken in 64 bits because two 16-bit sizes can overflow an int.
    if ((uint64_t)width * height > IMAGE_PIXELS_MAX) return false;
    out->width = width, out->height = height, out->channels = channels;
    out->data.assign((size_t)width * height * channels, 0);
    std::vector<uint8_t> row(width);
    for (int c = 0; c < channels; c++)
        for (int y = 0; y < height; y++) {
            if (storage == 0) {
                // Channels are stored as whole planes, one after another. With width 4, height 2
                // and one byte per value, row 0 of channel 1 starts at 512 + (1 * 2 + 0) * 4 =
                // 520.
                uint64_t at = 512 + ((uint64_t)c * height + y) * width * bpc;
                if (at > size || (uint64_t)width * bpc > size - at) return false;
                for (int x = 0; x < width; x++) row[x] = bytes[at + (uint64_t)x * bpc];
            } else {
                // Two tables of 32-bit entries follow the header: all row starts, then all row
                // lengths, each ordered by channel and then row. For 3 channels of height 2, row 1
                // of channel 1 has its start at 524 and its length at 548.
                uint64_t table = 512 + ((uint64_t)c * height + y) * 4;
                uint64_t lengths = 512 + ((uint64_t)channels * height + (uint64_t)c * height + y) * 4;
                // The length entry lies behind the start entry, so this one test covers both
                // reads.
                if (lengths + 4 > size) return false;
                if (!sgi_rle_row(bytes, size, be32(bytes + table), be32(bytes + lengths), bpc, row.data(), width))
                    return false;
            }
            // SGI rows go from the bottom of the picture up.
            uint8_t *to = &out->data[((size_t)(height - 1 - y) * width) * channels + c];
            // Stepping by the channel count interleaves the planes into pixels.
            for (int x = 0; x < width; x++) to[(size_t)x * channels] = row[x];
        }
    return true;
}

// The pixels are decoded in file order first and flipped afterwards if needed, because a run may
// continue from one row into the next.
bool image_decode_tga(const uint8_t *b, size_t size, image_pixels *out) {
    if (size < 18) return false;
    int id_length = b[0], map_type = b[1], type = b[2];
    int map_first = b[3] | b[4] << 8, map_length = b[5] | b[6] << 8, map_bits = b[7];
    int width = b[12] | b[13] << 8, height = b[14] | b[15] << 8, bits = b[16], descriptor = b[17];
    // Types 9 to 11 are the run-length forms of 1 to 3: colour-mapped, true colour and grey. Any
    // other type falls outside 1 to 3 after the subtraction and is refused.
    bool rle = type >= 9;
    int base = rle ? type - 8 : type;
    if (base < 1 || base > 3 || width == 0 || height == 0 || map_type > 1) return false;
    if ((uint64_t)width * height > IMAGE_PIXELS_MAX) return false;
    size_t at = 18 + (size_t)id_length;
    std::vector<uint8_t> palette;  // RGBA entries
    int map_bytes = (map_bits + 7) / 8;
    // A colour map is stepped over even when the pixels don't use it, since the pixel data begins
    // behind it.
    if (map_type == 1) {
        if (map_bytes < 2 || map_bytes > 4 || at + (size_t)map_length * map_bytes > size) return false;
        for (int i = 0; i < map_length; i++, at += map_bytes) {
            const uint8_t *e = b + at;
            if (map_bytes == 2) {
                uint16_t v = (uint16_t)(e[0] | e[1] << 8);
                // Five-bit channels are stretched to the full byte range: 31 becomes 255 and 16
                // becomes 16 * 255 / 31 = 131.
                palette.insert(palette.end(),
                               {(uint8_t)(((v >> 10) & 31) * 255 / 31), (uint8_t)(((v >> 5) & 31) * 255 / 31),
                                (uint8_t)((v & 31) * 255 / 31), 255});
            } else {
                // The file stores blue first, so the bytes are swapped into RGB order.
                palette.insert(palette.end(), {e[2], e[1], e[0], map_bytes == 4 ? e[3] : (uint8_t)255});
            }
        }
    }
    int pixel_bytes = (bits + 7) / 8;
    int channels;
    if (base == 1) {
        if (map_type != 1 || (pixel_bytes != 1 && pixel_bytes != 2)) return false;
        // Only four-byte map entries carry alpha; the others were given 255, which can be left
        // out.
        channels = map_bytes == 4 ? 4 : 3;
    } else if (base == 2) {
        if (pixel_bytes < 2 || pixel_bytes > 4) return false;
        channels = pixel_bytes == 4 ? 4 : 3;
    } else {
        if (pixel_bytes != 1 && pixel_bytes != 2) return false;
        channels = pixel_bytes;
    }
    out->width = width, out->height = height, out->channels = channels;
    // The zero fill matters: a pixel whose index lies outside the colour map is skipped and keeps
    // these zeros.
    out->data.assign((size_t)width * height * channels, 0);
    auto put = [&](const uint8_t *px, size_t i) {
        uint8_t *to = &out->data[i * channels];
        if (base == 1) {
            // Indices count from map_first, so with a map starting at 16 the pixel value 18
            // selects entry 2.
            int index = (pixel_bytes == 1 ? px[0] : px[0] | px[1] << 8) - map_first;
            if (index < 0 || index >= map_length) return;
            std::memcpy(to, &palette[(size_t)index * 4], channels);
        } else if (base == 2) {
            if (pixel_bytes == 2) {
                uint16_t v = (uint16_t)(px[0] | px[1] << 8);
                to[0] = (uint8_t)(((v >> 10) & 31) * 255 / 31);
                to[1] = (uint8_t)(((v >> 5) & 31) * 255 / 31);
                to[2] = (uint8_t)((v & 31) * 255 / 31);
            } else {
                to[0] = px[2], to[1] = px[1], to[2] = px[0];
                if (channels == 4) to[3] = px[3];
            }
        } else {
            std::memcpy(to, px, channels);
        }
    };
    size_t count = (size_t)width * height;
    for (size_t i = 0; i < count;) {
        if (!rle) {
            if (at + pixel_bytes > size) return false;
            put(b + at, i++);
            at += pixel_bytes;
            continue;
        }
        if (at >= size) return false;
        int packet = b[at++];
        // The low seven bits hold the run less one: 0x82 repeats one pixel three times, and 0x02
        // is followed by three separate pixels.
        size_t run = (size_t)(packet & 0x7f) + 1;
        // A run may cross the end of a row but not the end of the picture; this keeps put within
        // the output.
        if (run > count - i) return false;
        if (packet & 0x80) {
            if (at + pixel_bytes > size) return false;
            for (size_t k = 0; k < run; k++) put(b + at, i++);
            at += pixel_bytes;
        } else {
            if (at + run * pixel_bytes > size) return false;
            for (size_t k = 0; k < run; k++, at += pixel_bytes) put(b + at, i++);
        }
    }
    // Descriptor bit 5 set: rows from the top; else (the usual TGA) from the bottom.
    if (!(descriptor & 0x20)) {
        size_t stride = (size_t)width * channels;
        std::vector<uint8_t> line(stride);
        // Swapping stops at half the height, so the middle row of an odd height stays where it is.
        for (int y = 0; y < height / 2; y++) {
            uint8_t *a = &out->data[(size_t)y * stride], *z = &out->data[(size_t)(height - 1 - y) * stride];
            std::memcpy(line.data(), a, stride);
            std::memcpy(a, z, stride);
            std::memcpy(z, line.data(), stride);
        }
    }
    return true;
}

namespace {

// libpng calls this for each piece of output; the io pointer is the vector given to
// png_set_write_fn.
void png_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto *v = (std::vector<uint8_t> *)png_get_io_ptr(png);
    v->insert(v->end(), data, data + length);
}
void png_no_flush(png_structp) {}

}  // namespace

// The data must hold width * height * channels bytes; that isn't checked here. The output is
// cleared and then appended to, so after a failure it may hold the start of a PNG.
bool image_encode_png(const image_pixels &pixels, std::vector<uint8_t> *out) {
    // Indexed by the channel count; entry 0 is a filler, as a count of 0 is refused first.
    static const int color_types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                      PNG_COLOR_TYPE_RGB_ALPHA};
    if (pixels.channels < 1 || pixels.channels > 4 || pixels.width <= 0 || pixels.height <= 0) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    out->clear();
    std::vector<png_const_bytep> rows(pixels.height);
    for (int y = 0; y < pixels.height; y++) rows[y] = &pixels.data[(size_t)y * pixels.width * pixels.channels];
    // libpng reports its failures by longjmp back here; nothing with a destructor is made
    // between this point and the calls that may jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_to_vector, png_no_flush);
    png_set_IHDR(png, info, (png_uint_32)pixels.width, (png_uint_32)pixels.height, 8, color_types[pixels.channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, (png_bytepp)rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool image_load_for_gltf(const std::string &path, std::vector<uint8_t> *bytes, std::string *mime) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) return false;
    if (is_png(file)) {
        *bytes = std::move(file);
        *mime = "image/png";
        return true;
    }
    // Only the leading bytes are tested here and for PNG, so a damaged picture of either kind is
    // passed on as it is.
    if (is_jpeg(file)) {
        *bytes = std::move(file);
        *mime = "image/jpeg";
        return true;
    }
    image_pixels pixels;
    // TGA has no signature: a file named so is taken for one when it decodes as one.
    size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (char &c : extension) c = (char)std::tolower((unsigned char)c);
    // The SGI signature goes before the name, so an SGI image called .tga is still decoded as SGI.
    bool decoded = is_sgi(file) ? image_decode_sgi(file.data(), file.size(), &pixels)
                   : extension == "tga" || extension == "vda" || extension == "icb" || extension == "vst"
                       ? image_decode_tga(file.data(), file.size(), &pixels)
                       : false;
    if (!decoded || !image_encode_png(pixels, bytes)) return false;
    *mime = "image/png";
    return true;
}

}  // namespace modeldb
