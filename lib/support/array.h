// Growable arrays behind a plain element pointer.
//
// The handle is the address of element 0; an 8-byte header sits right before it:
//   [-8] int32  capacity   (elements the block has room for); its sign bit set when the
//                          block is not the heap's (an array made in a pool)
//   [-4] uint32 count << 4 | element size (1..15 bytes)
// Appends double the capacity when full and return the handle, which may have
// moved: store it back wherever the array is kept. An array made in a pool is freed with
// the pool: array_free leaves it alone, and the first append copies it to the heap (the
// capacity it then has is what the same array on the heap would have).
#pragma once

#include <cstdint>
#include <cstring>

namespace modeldb {

// The count is a 28-bit field: no array holds more elements.
enum : int32_t { ARRAY_COUNT_MAX = 0x0FFFFFFF };
enum : uint32_t { ARRAY_POOLED = 0x80000000u };

namespace array_detail {
inline int32_t *capacity_word(const void *a) { return (int32_t *)((char *)a - 8); }
inline uint32_t *count_word(const void *a) { return (uint32_t *)((char *)a - 4); }
// Doubles the block, up to ARRAY_COUNT_MAX elements (or reports and ends the process when
// the heap is exhausted or the array is full).
void *grow(void *a);
}  // namespace array_detail

// Capacity 0 would never grow by doubling; it is raised to 1.
void *array_new(int capacity, int element_size);
inline void *array_new_int(int capacity) { return array_new(capacity, 4); }
inline void *array_new_ptr(int capacity) { return array_new(capacity, 8); }
// An array in the memory of pool `pool` (freed with it), or null when the pool has none.
void *array_new_pooled(uint16_t pool, int capacity, int element_size);
void array_free(void *a);
// How many pooled arrays have moved to the heap in this process: a tree whose arrays were
// all made in its pool holds none of the heap's while this count stands still.
uint64_t array_pooled_moves();

inline int array_count(const void *a) { return (int)(*array_detail::count_word(a) >> 4); }
inline int array_capacity(const void *a) { return (int)((uint32_t)*array_detail::capacity_word(a) & ~ARRAY_POOLED); }
// Whether the array's block is the heap's (array_free releases it).
inline bool array_owned(const void *a) { return *array_detail::capacity_word(a) >= 0; }
inline int array_element_size(const void *a) { return (int)(*array_detail::count_word(a) & 0xF); }

template <typename T>
inline T *array_set_count(T *a, int count) {
    uint32_t *w = array_detail::count_word(a);
    *w = ((uint32_t)count << 4) | (*w & 0xF);
    return a;
}

// The one append: stores a value of the array's own element type.
template <typename T>
inline T *array_append(T *a, T value) {
    static_assert(sizeof(T) < 16, "array elements are 1 to 15 bytes");
    uint32_t count = *array_detail::count_word(a) >> 4;
    // A pooled array's capacity word is negative: it goes to the heap at its first append.
    if ((int32_t)count >= *array_detail::capacity_word(a)) a = (T *)array_detail::grow(a);
    std::memcpy(a + count, &value, sizeof(T));
    *array_detail::count_word(a) += 16;
    return a;
}

inline int32_t *array_append_int(int32_t *a, int32_t v) { return array_append(a, v); }
inline float *array_append_float(float *a, float v) { return array_append(a, v); }
template <typename T>
inline T **array_append_ptr(T **a, T *v) {
    return array_append(a, v);
}

// Typed creation: array_create<node *>(8) is array_new(8, sizeof(node *)).
template <typename T>
inline T *array_create(int capacity) {
    return (T *)array_new(capacity, (int)sizeof(T));
}
template <typename T>
inline T *array_create_pooled(uint16_t pool, int capacity) {
    return (T *)array_new_pooled(pool, capacity, (int)sizeof(T));
}

}  // namespace modeldb
