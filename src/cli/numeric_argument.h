#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The unsigned decimal conversion of a millisecond argument, fixed at 32 bits on every
// platform: leading white space, one optional sign, digits up to the first other byte. Empty
// when there is no digit or the magnitude exceeds 4294967295; a minus sign negates modulo 2^32.
std::optional<std::uint32_t> parseUnsignedArgument(std::string_view text);
