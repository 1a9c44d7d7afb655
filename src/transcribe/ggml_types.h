// What the model check needs to know of ggml's tensor types, as plain tables: the check runs
// before ggml's library is used (on Windows, before it is even loaded), and ggml's own lookups
// abort on the numbers they do not know. A unit test holds the tables against ggml's.
#pragma once

#include <ggml.h>

#include <array>
#include <cstdint>

// Weights and bytes per block of each ggml_type, by its number in a model file; none for the
// numbers ggml has retired (ggml_blck_size and ggml_type_size give 0 for them too).
struct GgmlTypeLayout {
    std::int64_t weights;
    std::int64_t bytes;
};
inline constexpr std::array<GgmlTypeLayout, GGML_TYPE_COUNT> kGgmlTypeLayouts = {{
    {1, 4},    {1, 2},    {32, 18},  {32, 20},   {0, 0},     {0, 0},     {32, 22},   {32, 24},
    {32, 34},  {32, 36},  {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},
    {256, 66}, {256, 74}, {256, 98}, {256, 50},  {32, 18},   {256, 110}, {256, 82},  {256, 136},
    {1, 1},    {1, 2},    {1, 4},    {1, 8},     {1, 8},     {256, 56},  {1, 2},     {0, 0},
    {0, 0},    {0, 0},    {256, 54}, {256, 66},  {0, 0},     {0, 0},     {0, 0},     {32, 17},
    {64, 36},  {128, 18}, {64, 18},
}};

// The weight type of each ggml_ftype, as ggml_ftype_to_ggml_type gives it; -1 where ggml has
// none (and would abort).
inline constexpr std::array<int, 29> kWeightTypeOfFileType = {GGML_TYPE_F32,
                                                              GGML_TYPE_F16,
                                                              GGML_TYPE_Q4_0,
                                                              GGML_TYPE_Q4_1,
                                                              -1,
                                                              -1,
                                                              -1,
                                                              GGML_TYPE_Q8_0,
                                                              GGML_TYPE_Q5_0,
                                                              GGML_TYPE_Q5_1,
                                                              GGML_TYPE_Q2_K,
                                                              GGML_TYPE_Q3_K,
                                                              GGML_TYPE_Q4_K,
                                                              GGML_TYPE_Q5_K,
                                                              GGML_TYPE_Q6_K,
                                                              GGML_TYPE_IQ2_XXS,
                                                              GGML_TYPE_IQ2_XS,
                                                              GGML_TYPE_IQ3_XXS,
                                                              GGML_TYPE_IQ1_S,
                                                              GGML_TYPE_IQ4_NL,
                                                              GGML_TYPE_IQ3_S,
                                                              GGML_TYPE_IQ2_S,
                                                              GGML_TYPE_IQ4_XS,
                                                              GGML_TYPE_IQ1_M,
                                                              GGML_TYPE_BF16,
                                                              GGML_TYPE_MXFP4,
                                                              GGML_TYPE_NVFP4,
                                                              GGML_TYPE_Q1_0,
                                                              GGML_TYPE_Q2_0};

// The weight type of a header's ftype (which counts quantisation versions in thousands), or -1
// where ggml has none.
constexpr int weightTypeOfFileType(std::int32_t fileType) {
    if (fileType < 0)
        return -1;
    const std::int32_t type = fileType % GGML_QNT_VERSION_FACTOR;
    return type < static_cast<std::int32_t>(kWeightTypeOfFileType.size())
               ? kWeightTypeOfFileType[static_cast<std::size_t>(type)]
               : -1;
}
