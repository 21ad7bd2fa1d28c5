// Reading a fuzzer's input as a series of small decisions, and a tiny generator for the
// bulk data (file contents, runs of points) that a short input cannot spell out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzcheck {

class input_reader {
   public:
    input_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Past the end every read yields 0, so that a short input still ends its decisions.
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return (uint16_t)(hi << 8 | u8());
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }

   private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct xorshift {
    uint32_t state;
    explicit xorshift(uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace fuzzcheck
