// The percentage the host must receive, computed the plain way, and the rows
// of it worth checking everywhere.
//
// Two binary64 operations (100 / total, then times done), each rounded to
// nearest, then the product rounded half to even to a 64-bit integer (the
// most negative one when it is not finite or out of range), of which the low
// 32 bits are read. Programs that use it keep doubles in SSE registers
// (natively on x86-64; -msse2 -mfpmath=sse on 32-bit Windows), and volatile
// keeps the two steps apart, so each is the exact IEEE operation.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

inline std::int32_t ReferencePercent(std::int32_t done, std::int32_t total) {
    volatile double quotient = 100.0 / static_cast<double>(total);
    volatile double product = quotient * static_cast<double>(done);
    std::int64_t rounded = std::numeric_limits<std::int64_t>::min();
    if (std::isfinite(product) && product < 0x1p63 && product >= -0x1p63)
        rounded = static_cast<std::int64_t>(std::nearbyint(product));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rounded)));
}

inline std::string ReferencePercentText(std::int64_t done, std::int64_t total) {
    return std::to_string(ReferencePercent(static_cast<std::int32_t>(done), static_cast<std::int32_t>(total)));
}

// Files done, the total, and the percentage: where forming the quotient
// first differs from the exactly rounded value (15 of 24 gives 63, not 62),
// ties to even, past 100, negative totals, no total, and 32-bit wrap-around.
struct PercentCase {
    std::int32_t done, total, percent;
};
inline constexpr PercentCase PercentCases[] = {
    {1, 0, 0},           {0, 0, 0},           {-5, 0, 0},          {0, 7, 0},
    {5, 5, 100},         {1, 3, 33},          {2, 3, 67},          {3, 8, 38},
    {15, 24, 63},        {27, 24, 113},       {11, 88, 13},        {1, 200, 0},
    {3, 200, 2},         {1, 40, 2},          {50000000, 1, 705032704},
    {1, -4, -25},        {-1, 4, -25},        {-1, -4, 25},        {INT32_MIN, 1, 0},
    {INT32_MIN, 3, 1431655765},               {INT32_MAX, 7, 613566742},
    {INT32_MIN, INT32_MIN, 100},              {INT32_MAX, INT32_MIN, -100},
    {7, INT32_MAX, 0},   {INT32_MAX, 1, -100},
};
