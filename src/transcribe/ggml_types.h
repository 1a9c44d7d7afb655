#pragma once

#include <array>
#include <cstdint>

// ggml's tensor types by their numbers in a model file: weights and bytes per block; none for
// the numbers it has retired.
struct GgmlTypeLayout {
    std::int64_t weights;
    std::int64_t bytes;
};
inline constexpr std::array<GgmlTypeLayout, 43> kGgmlTypeLayouts = {{
    {1, 4},    {1, 2},    {32, 18},  {32, 20},   {0, 0},     {0, 0},     {32, 22},   {32, 24},
    {32, 34},  {32, 36},  {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},
    {256, 66}, {256, 74}, {256, 98}, {256, 50},  {32, 18},   {256, 110}, {256, 82},  {256, 136},
    {1, 1},    {1, 2},    {1, 4},    {1, 8},     {1, 8},     {256, 56},  {1, 2},     {0, 0},
    {0, 0},    {0, 0},    {256, 54}, {256, 66},  {0, 0},     {0, 0},     {0, 0},     {32, 17},
    {64, 36},  {128, 18}, {64, 18},
}};
inline constexpr int kGgmlF32 = 0;
inline constexpr int kGgmlF16 = 1;

// A model's file type (its header's ftype) counts quantisation versions in thousands.
inline constexpr std::int32_t kQuantisationVersionFactor = 1000;

// The weight type of each file type, as ggml_ftype_to_ggml_type gives it; -1 where ggml has
// none and aborts.
inline constexpr std::array<int, 29> kWeightTypeOfFileType = {
    0,  1,  2,  3,  -1, -1, -1, 8,  6,  7,  10, 11, 12, 13, 14,
    16, 17, 18, 19, 20, 21, 22, 23, 29, 30, 39, 40, 41, 42};

// The weight type of a header's ftype, or -1 where ggml has none.
constexpr int weightTypeOfFileType(std::int32_t fileType) {
    if (fileType < 0)
        return -1;
    const std::int32_t type = fileType % kQuantisationVersionFactor;
    return type < static_cast<std::int32_t>(kWeightTypeOfFileType.size())
               ? kWeightTypeOfFileType[static_cast<std::size_t>(type)]
               : -1;
}
