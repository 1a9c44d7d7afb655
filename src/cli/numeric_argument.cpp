/*
 * Scans the text once from left to right, gathering the digits in 64 bits so that the 32-bit limit
 * can be tested after each one.
 */
#include "cli/numeric_argument.h"

namespace {

// The classic locale's white space; bytes from 128 up are not white space.
bool isClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::uint32_t> parseUnsignedArgument(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isClassicSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text, white space alone and a lone sign all end here.
    if (i >= text.size() || !isDigit(text[i]))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Testing inside the loop keeps the 64-bit value from wrapping on long input.
        if (magnitude > UINT32_MAX)
            return std::nullopt;  // the remaining digits cannot help
    }
    auto value = static_cast<std::uint32_t>(magnitude);
    // "-1" becomes 4294967295, and "-0" stays 0.
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}
