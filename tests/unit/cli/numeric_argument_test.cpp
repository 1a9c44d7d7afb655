/*
 * Fixes which strings parseUnsignedArgument turns into a 32-bit value and which it refuses with
 * nullopt. One table lists accepted texts, the other refused ones, and both run through the same
 * comparison.
 */
#include "cli/numeric_argument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
};

class NumericArgument : public testing::TestWithParam<Case> {};

TEST_P(NumericArgument, ConvertsLikeTheUnsignedDecimalConversion) {
    EXPECT_EQ(parseUnsignedArgument(GetParam().text), GetParam().expected)
        << "argument \"" << GetParam().text << "\"";
}

// Conversion stops at the first character that doesn't fit, so "1e3" gives 1 and "0x10" gives 0. A
// minus sign negates modulo 2^32: "-4294967295" becomes 4294967296 - 4294967295 = 1.
INSTANTIATE_TEST_SUITE_P(Accepted, NumericArgument,
                         testing::Values(Case{"500ms", 500u}, Case{" 42", 42u}, Case{"\t42", 42u},
                                         Case{"\n\v\f\r 42", 42u}, Case{"+7", 7u}, Case{"3.5", 3u},
                                         Case{"1e3", 1u}, Case{"0x10", 0u}, Case{"-0", 0u},
                                         Case{"-1", 4294967295u}, Case{"-4294967295", 1u},
                                         Case{"4294967295", 4294967295u}, Case{"0", 0u},
                                         Case{"00000000000000000000012", 12u}, Case{"12 34", 12u}));

// The range check applies to the digits before negation, so "-4294967296" is refused although it
// would wrap to 0. The "\xA0" literal is split because the hex escape would otherwise swallow the
// 5.
INSTANTIATE_TEST_SUITE_P(
    Refused, NumericArgument,
    testing::Values(Case{"4294967296", std::nullopt}, Case{"-4294967296", std::nullopt},
                    Case{"99999999999999999999999", std::nullopt}, Case{"abc", std::nullopt},
                    Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"+", std::nullopt},
                    Case{"-", std::nullopt}, Case{"- 5", std::nullopt}, Case{"+-5", std::nullopt},
                    // bytes from 128 up are not white space in the classic locale
                    Case{"\xA0"
                         "5",
                         std::nullopt}));

}  // namespace
