// The model check's tables of ggml's types against the ggml the program is built with, so that
// a ggml that adds or changes a type is noticed here and not by a model that crashes.
#include <ggml.h>

#include <gtest/gtest.h>

#include "transcribe/ggml_types.h"

namespace {

TEST(GgmlTypeTables, BlockLayoutsAreGgmlsOwn) {
    for (int type = 0; type < GGML_TYPE_COUNT; ++type) {
        SCOPED_TRACE(type);
        const auto ggmlType = static_cast<ggml_type>(type);
        const GgmlTypeLayout& layout = kGgmlTypeLayouts[static_cast<std::size_t>(type)];
        EXPECT_EQ(layout.weights, ggml_blck_size(ggmlType));
        EXPECT_EQ(layout.bytes, static_cast<std::int64_t>(ggml_type_size(ggmlType)));
    }
}

// ggml aborts on a file type without a weight type (4, 5, 6), so only the others are asked.
TEST(GgmlTypeTables, WeightTypesOfTheFileTypesAreGgmlsOwn) {
    for (int fileType = 0; fileType < static_cast<int>(kWeightTypeOfFileType.size()); ++fileType) {
        SCOPED_TRACE(fileType);
        const int weightType = weightTypeOfFileType(fileType);
        if (weightType < 0)
            continue;
        EXPECT_EQ(weightType, ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(fileType)));
        // Each quantisation version means the same weights.
        EXPECT_EQ(weightTypeOfFileType(fileType + 2 * GGML_QNT_VERSION_FACTOR), weightType);
    }
}

}  // namespace
