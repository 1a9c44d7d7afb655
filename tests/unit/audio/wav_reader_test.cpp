/*
 * Checks loadWav against crafted files: the wavfile builders assemble the bytes, writeTemp stores
 * them under the case's name, and loadWav reads that path into a WavClip. The table judges a load
 * by its return value and four clip fields, and expects a chunk walk that accepts fmt and data in
 * either order. The format tag and sub-format, the clip after an early refusal, and the exact
 * limit of zero filling have separate tests, because the table does not look at them.
 */
#include "audio/wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wav_file_builder.h"

namespace {

using namespace wavfile;

// Cycles through 26 letters from first, so bytesOf(27) ends in 'a' again. No byte is zero, which
// keeps file content distinct from zero fill, and passing 'A' makes a second body distinct from
// the default one.
std::string bytesOf(std::size_t n, char first = 'a') {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>(first + static_cast<char>(i % 26));
    return out;
}

struct Loaded {
    std::string sampleBytes;
    std::uint16_t channels;
    std::uint32_t sampleRate;
    std::uint16_t bitsPerSample;
};

// The name serves twice, as part of the temporary file's name and as the test's name, so it must
// be unique and use only characters GoogleTest accepts there.
struct ReaderCase {
    std::string name;
    std::string file;
    std::optional<Loaded> expected;  // nothing: loadWav returns false
};

// Fields the caller set before the call; a field the reader does not write keeps them.
constexpr std::uint16_t kPresetChannels = 7;
constexpr std::uint32_t kPresetRate = 1234;
constexpr std::uint16_t kPresetBits = 9;

// The preset values 7, 1234 and 9 appear in none of the crafted formats, so a field that loadWav
// leaves alone can't be mistaken for one it read.
WavClip presetClip() {
    WavClip clip;
    clip.channels = kPresetChannels;
    clip.sampleRate = kPresetRate;
    clip.bitsPerSample = kPresetBits;
    return clip;
}

// The iterator pair sets the length, so zero bytes survive the conversion and the zero-filled tail
// of dataPastEnd can be compared.
std::string asString(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

class ReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, LoadsWhatTheWalkFinds) {
    const ReaderCase& c = GetParam();
    WavClip clip = presetClip();
    const bool loaded = loadWav(writeTemp("reader_" + c.name, c.file), clip);
    // Must be an ASSERT: it ends the test on a mismatch, so the dereferences of c.expected below
    // run only when a value is there.
    ASSERT_EQ(loaded, c.expected.has_value());
    if (!c.expected)
        return;
    EXPECT_EQ(asString(clip.sampleBytes), c.expected->sampleBytes);
    EXPECT_EQ(clip.channels, c.expected->channels);
    EXPECT_EQ(clip.sampleRate, c.expected->sampleRate);
    EXPECT_EQ(clip.bitsPerSample, c.expected->bitsPerSample);
}

// Ten bytes need no pad byte. With two 16-bit channels a frame takes 4 bytes, so this is two and a
// half frames, and the expected results keep the incomplete last one.
const std::string kData = bytesOf(10);
const Loaded kStereo{kData, 2, 44100, 16};

// Several sizes are picked for the arithmetic of the walk. The 25-byte LIST is followed by a pad
// byte; without skipping it, the next id would start one byte early. A skip of 0xFFFFFFFF plus its
// pad wraps to 0 in 32 bits, which would land on the data chunk and wrongly load it, and
// 0x80000000 turns negative as a signed 32-bit offset. Until both fmt and data have been found, a
// later chunk of the same kind replaces the earlier one; after that, further chunks change
// nothing.
std::vector<ReaderCase> readerCases() {
    // In fileEndsInsideFmt the header declares 16 bytes but 6 follow: tag, channels and half of
    // the rate. 44100 is 0xAC44, so those two bytes already hold its significant half, yet the
    // preset rate is expected because a partly read field must not be stored.
    return {
        {"plain", riff(pcmFmt() + chunk("data", kData)), kStereo},
        {"fmt18", riff(chunk("fmt ", fmtFields(1, 2, 44100, 16) + u16(0)) + chunk("data", kData)),
         kStereo},
        {"fmt40", riff(extensibleFmt(2, 44100, 16) + chunk("data", kData)), kStereo},
        {"oddListBeforeData", riff(pcmFmt() + chunk("LIST", bytesOf(25)) + chunk("data", kData)),
         kStereo},
        {"dataBeforeFmt", riff(chunk("data", kData) + pcmFmt()), kStereo},
        {"oddDataThenFmt", riff(chunk("data", "xyz") + pcmFmt()), Loaded{"xyz", 2, 44100, 16}},
        {"float32", riff(chunk("fmt ", fmtFields(3, 1, 48000, 32)) + chunk("data", kData)),
         Loaded{kData, 1, 48000, 32}},
        {"chunksAroundBoth",
         riff(chunk("JUNK", bytesOf(3)) + pcmFmt() + chunk("fact", u32(5)) + chunk("data", kData) +
              chunk("LIST", bytesOf(7))),
         kStereo},
        {"rifx", riff(pcmFmt() + chunk("data", kData), "RIFX"), std::nullopt},
        {"lowerCaseRiff", riff(pcmFmt() + chunk("data", kData), "riff"), std::nullopt},
        {"avi", riff(chunk("avih", bytesOf(56)), "RIFF", "AVI "), std::nullopt},
        {"empty", "", std::nullopt},
        {"elevenBytes", riff("").substr(0, 11), std::nullopt},
        {"headerOnly", riff(""), std::nullopt},
        {"dataSizeZero", riff(pcmFmt() + chunk("data", "")), std::nullopt},
        {"noData", riff(pcmFmt()), std::nullopt},
        {"noFmt", riff(chunk("data", kData)), std::nullopt},
        // The walk goes by the end of the file, not by the RIFF size.
        {"riffSizeWrong", "RIFF" + u32(4) + "WAVE" + pcmFmt() + chunk("data", kData), kStereo},
        {"trailingBytes", riff(pcmFmt() + chunk("data", kData) + "abcdefg"), kStereo},
        {"secondDataNotRead",
         riff(pcmFmt() + chunk("data", kData) + chunk("data", bytesOf(4, 'A'))), kStereo},
        {"laterFmtOverwrites",
         riff(pcmFmt(1, 8000, 8) + pcmFmt(2, 22050, 16) + chunk("data", kData)),
         Loaded{kData, 2, 22050, 16}},
        {"laterDataReplaces", riff(chunk("data", bytesOf(6, 'A')) + chunk("data", "pq") + pcmFmt()),
         Loaded{"pq", 2, 44100, 16}},
        {"dataPastEnd", riff(pcmFmt()) + chunkHeader("data", 1000) + bytesOf(600),
         Loaded{bytesOf(600) + std::string(400, '\0'), 2, 44100, 16}},
        // A skip of 2 GiB or more goes forward to the end; the data behind its header is
        // never seen.
        {"hugeSkippedChunk",
         riff(pcmFmt() + chunkHeader("JUNK", 0x80000000u) + chunk("data", kData)), std::nullopt},
        {"hugeOddSkippedChunk",
         riff(pcmFmt() + chunkHeader("JUNK", 0xFFFFFFFFu) + chunk("data", kData)), std::nullopt},
        {"hugeChunkAfterBoth",
         riff(pcmFmt() + chunk("data", kData) + chunkHeader("JUNK", 0xFFFFFFFFu)), kStereo},
        // A header alone cannot make the reader reserve gigabytes.
        {"hugeDeclaredData", riff(pcmFmt()) + chunkHeader("data", 0xFFFFFFFFu) + kData,
         std::nullopt},
        {"hugeDeclaredDataBeforeFmt", riff(chunkHeader("data", 0x80000000u) + kData + pcmFmt()),
         std::nullopt},
        // Too short for its six fields: the file is refused, whatever follows.
        {"shortFmt",
         riff(chunk("fmt ", fmtFields(1, 2, 44100, 16).substr(0, 14)) + chunk("data", kData)),
         std::nullopt},
        {"shortFmtThenGoodFmt", riff(chunk("fmt ", bytesOf(4)) + pcmFmt() + chunk("data", kData)),
         std::nullopt},
        // The file ends inside the fields: those it supplies are stored, the others keep
        // what the caller had.
        {"fileEndsInsideFmt",
         riff(chunk("data", kData)) + chunkHeader("fmt ", 16) + u16(1) + u16(2) + "\x44\xAC",
         Loaded{kData, 2, kPresetRate, kPresetBits}},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderTable, testing::ValuesIn(readerCases()),
                         [](const testing::TestParamInfo<ReaderCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

// The tag must stay 0xFFFE and not be resolved to the 1 that the sub-format starts with. A 16-byte
// fmt body ends before any sub-format, so there the array has to be all zeros.
TEST(WavReader, KeepsFormatTagAndSubFormat) {
    WavClip clip;
    ASSERT_TRUE(loadWav(
        writeTemp("extensible", riff(extensibleFmt(6, 48000, 16) + chunk("data", kData))), clip));
    EXPECT_EQ(clip.formatTag, 0xFFFE);
    EXPECT_EQ(std::string(clip.subFormat.begin(), clip.subFormat.end()), kPcmGuid);

    WavClip plain;
    ASSERT_TRUE(loadWav(writeTemp("plainTag", riff(pcmFmt() + chunk("data", kData))), plain));
    EXPECT_EQ(plain.formatTag, 1);
    EXPECT_EQ(plain.subFormat, (std::array<std::uint8_t, 16>{}));
}

// Covers two refusals that come before any chunk is taken: a path that can't be opened and a wrong
// file id. The first path lacks the prefix writeTemp adds, so no file written by these tests can
// bear that name.
TEST(WavReader, RefusedFileLeavesClipUntouched) {
    for (const std::string& path :
         {testing::TempDir() + "wav_reader_does_not_exist.wav",
          writeTemp("notRiff", "RIFX" + u32(4) + "WAVE" + pcmFmt() + chunk("data", kData))}) {
        WavClip clip = presetClip();
        EXPECT_FALSE(loadWav(path, clip)) << path;
        EXPECT_TRUE(clip.sampleBytes.empty());
        EXPECT_EQ(clip.channels, kPresetChannels);
        EXPECT_EQ(clip.sampleRate, kPresetRate);
        EXPECT_EQ(clip.bitsPerSample, kPresetBits);
    }
}

// The bytes a cut-off file lacks become zeros up to a bound of 16 MiB, counted from what the
// file still holds; one byte more is refused rather than allocated.
TEST(WavReader, MissingDataIsZeroFilledUpToTheBound) {
    constexpr std::uint32_t kBound = 16u << 20;
    const std::string held = bytesOf(600);
    // 600 + 16777216 = 16777816 declared bytes, of which exactly 16 MiB are missing. Adding one to
    // this size below crosses the bound while the held bytes stay the same.
    const std::uint32_t atBound = static_cast<std::uint32_t>(held.size()) + kBound;

    WavClip clip;
    ASSERT_TRUE(
        loadWav(writeTemp("atBound", riff(pcmFmt()) + chunkHeader("data", atBound) + held), clip));
    ASSERT_EQ(clip.sampleBytes.size(), atBound);
    // Checks both sides of the seam at offset 600: the held bytes come first and unchanged, and
    // the rest is zero to the end.
    EXPECT_EQ(std::string(clip.sampleBytes.begin(), clip.sampleBytes.begin() + 600), held);
    EXPECT_EQ(std::count(clip.sampleBytes.begin() + 600, clip.sampleBytes.end(), 0), kBound);

    WavClip beyond;
    EXPECT_FALSE(
        loadWav(writeTemp("beyondBound", riff(pcmFmt()) + chunkHeader("data", atBound + 1) + held),
                beyond));
}

}  // namespace
