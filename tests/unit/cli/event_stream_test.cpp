#include "cli/event_stream.h"

#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "support/captured_stdout.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string input;
    std::string expected;
};

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, EscapesAsJsonRequires) {
    EXPECT_EQ(jsonEscape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"model_ready", "model_ready"},
                    EscapeCase{"C:\\models\\base.bin", "C:\\\\models\\\\base.bin"},
                    EscapeCase{"say \"hi\"", "say \\\"hi\\\""},
                    EscapeCase{"a\tb\nc\rd", "a\\tb\\nc\\rd"}, EscapeCase{"\x01", "\\u0001"},
                    EscapeCase{"\x1f", "\\u001f"}, EscapeCase{"\x08\x0c", "\\u0008\\u000c"},
                    EscapeCase{"a\0b"s, "a\\u0000b"}, EscapeCase{"a/b\x7f", "a/b\x7f"},
                    // UTF-8, valid or not, passes byte by byte
                    EscapeCase{"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
                    EscapeCase{"\x80\xFF\xC3", "\x80\xFF\xC3"}));

TEST(EventLines, ErrorAndStatusLayout) {
    CapturedStdout out;
    emitError("");
    emitStatus("");
    emitStatus("model_ready");
    emitError("failed to load WAV: C:\\a.wav");
    EXPECT_EQ(out.text(),
              "{\"type\":\"error\",\"message\":\"\"}\r\n"
              "{\"type\":\"status\",\"message\":\"\"}\r\n"
              "{\"type\":\"status\",\"message\":\"model_ready\"}\r\n"
              "{\"type\":\"error\",\"message\":\"failed to load WAV: C:\\\\a.wav\"}\r\n");
}

// find gives the first match, so a match at the last two positions proves that the text's own
// "\r\n" was turned into backslash sequences and did not split the line.
TEST(EventLines, EscapedValuesLeaveOnlyTheLineEnd) {
    CapturedStdout out;
    emitTranscript("one\r\ntwo", 1, 0.5);
    const std::string line = out.text();
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), line.size() - 2);
}

struct NumberCase {
    double value;
    std::string written;
};

class TranscriptNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(TranscriptNumbers, UseTheStreamsDefaultFormat) {
    CapturedStdout out;
    emitTranscript("x", GetParam().value, GetParam().value);
    EXPECT_EQ(out.text(), "{\"type\":\"transcript\",\"text\":\"x\",\"duration\":" +
                              GetParam().written + ",\"elapsed\":" + GetParam().written + "}\r\n");
}

// Six significant digits without trailing zeros: 123456 still fits, 1234567 becomes 1.23457e+06,
// and 0.00001 switches to an exponent because it is below 0.0001. The last value is 4294967.295.
INSTANTIATE_TEST_SUITE_P(
    Table, TranscriptNumbers,
    testing::Values(NumberCase{3, "3"}, NumberCase{2.5, "2.5"}, NumberCase{0.2345678, "0.234568"},
                    NumberCase{12.3456789, "12.3457"}, NumberCase{0.0001, "0.0001"},
                    NumberCase{0.00001, "1e-05"}, NumberCase{123456, "123456"},
                    NumberCase{1234567, "1.23457e+06"}, NumberCase{0, "0"}, NumberCase{1.5, "1.5"},
                    NumberCase{std::numeric_limits<std::uint32_t>::max() / 1000.0, "4.29497e+06"}));

// Uses different values for duration and elapsed, since the table passes the same number to both
// and could not notice them swapped.
TEST(EventLines, TranscriptPieces) {
    CapturedStdout out;
    emitTranscript("", 3, 0.2345678);
    EXPECT_EQ(out.text(),
              "{\"type\":\"transcript\",\"text\":\"\",\"duration\":3,\"elapsed\":0.234568}\r\n");
}

}  // namespace
