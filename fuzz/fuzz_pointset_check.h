// The converter's merging point set against a linear search.
//
// Points are drawn to be awkward: -0.0 next to +0.0, NaNs, infinities, the smallest and
// largest floats, denormals, many points sharing coordinates, and long runs that agree in
// every dimension but one. Every insertion
// must return the index of the first stored point equal in every dimension under the float
// `==`, or the next index; at the end every stored point reads back as first inserted.
#pragma once

#include <cfloat>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_input.h"
#include "pointset.h"

namespace fuzzcheck {

inline float awkward_float(uint8_t pick) {
    // clang-format off
    static const float specials[] = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 0.5f, 1e-3f, 1e30f, -1e30f,
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, std::numeric_limits<float>::denorm_min(),
        16777216.0f, 16777217.0f, 3.4e38f,
    };
    // clang-format on
    return specials[pick % (sizeof specials / sizeof specials[0])];
}

inline std::string check_pointset(const uint8_t *data, size_t size) {
    static const int dims_choice[] = {3, 2, 1, 4, 7, 3, 2, 3};
    input_reader r(data, size);
    const int dims = dims_choice[r.u8() % 8];
    pointset *set = pointset_new(dims);
    std::vector<float> stored;  // dims floats per point, as first inserted
    std::string problem;
    xorshift gen(r.u32());
    std::vector<float> p(dims);

    auto insert = [&](const float *values) {
        int32_t expect = (int32_t)(stored.size() / dims);
        for (size_t i = 0; i < stored.size(); i += dims) {
            int d = 0;
            while (d < dims && stored[i + d] == values[d]) d++;
            if (d == dims) {
                expect = (int32_t)(i / dims);
                break;
            }
        }
        int32_t got = pointset_insert(set, values);
        if (got != expect) {
            problem = format("insert %zu gave index %d, the linear search %d", stored.size() / dims, got, expect);
            return;
        }
        if (expect == (int32_t)(stored.size() / dims)) stored.insert(stored.end(), values, values + dims);
    };

    const size_t max_points = 2500;
    while (problem.empty() && !r.empty() && stored.size() / dims < max_points) {
        uint8_t op = r.u8();
        if (op < 0xE0) {
            // One point, each coordinate picked on its own.
            for (int d = 0; d < dims; d++) {
                uint8_t how = r.u8();
                size_t n = stored.size() / dims;
                if (how < 0x50)
                    p[d] = awkward_float(how);
                else if (how < 0x90)
                    p[d] = (float)((int)(how & 0x3F) - 32) * 0.25f;
                else if (how < 0xD0 && n)
                    p[d] = stored[(r.u16() % n) * dims + d];
                else {
                    uint32_t bits = r.u32();
                    std::memcpy(&p[d], &bits, 4);
                }
            }
            insert(p.data());
        } else {
            // A run: one dimension steps, the others hold one awkward value; or a cloud of few
            // distinct values so that leaves fill with repeats and near-repeats.
            int run = 16 + r.u8() % 200;
            int moving = r.u8() % dims;
            float hold = awkward_float(r.u8());
            float step = awkward_float(r.u8());
            bool cloud = op & 1;
            for (int k = 0; k < run && problem.empty() && stored.size() / dims < max_points; k++) {
                for (int d = 0; d < dims; d++) {
                    if (cloud)
                        p[d] = awkward_float((uint8_t)(gen.next() % 7));
                    else
                        p[d] = d == moving ? step * (float)k : hold;
                }
                insert(p.data());
            }
        }
    }
    if (problem.empty() && (size_t)pointset_count(set) != stored.size() / dims)
        problem = format("count %d, the linear search holds %zu", pointset_count(set), stored.size() / dims);
    for (size_t i = 0; problem.empty() && i < stored.size() / dims; i++) {
        pointset_get(set, (int32_t)i, p.data());
        if (std::memcmp(p.data(), &stored[i * dims], sizeof(float) * dims) != 0)
            problem = format("point %zu does not read back as first inserted", i);
    }
    pointset_free(set);
    return problem;
}

}  // namespace fuzzcheck
