// Texture images for the glTF output. glTF readers take PNG and JPEG only; OpenFlight
// databases mostly name SGI images (.rgb, .rgba, .int, .inta, .bw) and TGA, which are
// converted to PNG here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modeldb {

// Decoded pixels, rows from the top of the picture down, `channels` bytes per pixel
// (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA).
struct image_pixels {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> data;
};

// The SGI image format, verbatim or run-length encoded, 1 or 2 bytes per channel (the high
// byte is kept), 1 to 4 channels. False for anything that is not a whole, sound SGI image.
bool image_decode_sgi(const uint8_t *bytes, size_t size, image_pixels *out);
// Truevision TGA: true colour, grey and colour-mapped, plain or run-length encoded.
bool image_decode_tga(const uint8_t *bytes, size_t size, image_pixels *out);
// PNG bytes of the pixels (libpng); false when it could not make them.
bool image_encode_png(const image_pixels &pixels, std::vector<uint8_t> *png);

// The file's bytes as glTF takes them: PNG and JPEG as they are, SGI and TGA converted to
// PNG; `mime` says which. False when the file cannot be read or is none of these.
bool image_load_for_gltf(const std::string &path, std::vector<uint8_t> *bytes, std::string *mime);

}  // namespace modeldb
