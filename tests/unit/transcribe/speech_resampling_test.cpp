#include "transcribe/speech_resampling.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint32_t> bitsOf(const std::vector<float>& samples) {
    std::vector<std::uint32_t> bits;
    bits.reserve(samples.size());
    for (float sample : samples)
        bits.push_back(std::bit_cast<std::uint32_t>(sample));
    return bits;
}

// Mono input whose sample i is i: an output sample names the frame it was picked from.
SampleBuffer framesNumbered(std::size_t frames) {
    SampleBuffer samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<float>(i);
    return samples;
}

// Stereo input whose frame i averages to i.
SampleBuffer stereoFramesNumbered(std::size_t frames) {
    SampleBuffer samples;
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(static_cast<float>(i) - 0.5f);
        samples.push_back(static_cast<float>(i) + 0.5f);
    }
    return samples;
}

struct ConversionCase {
    std::string name;
    SampleBuffer samples;
    std::int32_t sampleRate;
    std::int32_t channels;
    std::vector<float> expected;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
};

class SpeechConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(SpeechConversion, GivesTheseBitsExactly) {
    const ConversionCase& c = GetParam();
    const SampleBuffer before = c.samples;
    const SpeechBuffer speech = toMono16k(c.samples, c.sampleRate, c.channels);
    EXPECT_EQ(bitsOf(speech), bitsOf(c.expected));
    EXPECT_EQ(bitsOf(c.samples), bitsOf(before)) << "the input is read only";
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, SpeechConversion,
    testing::Values(
        // 13 elements: the last one is a partial frame; every third frame is taken.
        ConversionCase{"Stereo48kOddCount",
                       {0.5f, 0.25f, 1.0f, -1.0f, 0.75f, 0.25f, -0.5f, -0.25f, 0.125f, 0.375f, 1.0f,
                        0.5f, 0.875f},
                       48000,
                       2,
                       {0.375f, -0.375f}},
        ConversionCase{"Mono8kRepeatsFrames",
                       {0.25f, 0.5f, 0.75f},
                       8000,
                       1,
                       {0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f}},
        ConversionCase{"Mono16kIsTheInput",
                       {0.1f, -0.7f, 1e-30f, 0.33333334f, -1.0f},
                       16000,
                       1,
                       {0.1f, -0.7f, 1e-30f, 0.33333334f, -1.0f}},
        // The sum starts at +0.0, so a negative zero comes out positive; NaN passes.
        ConversionCase{"Mono16kSignedZeroAndNaN", {-0.0f, kNaN}, 16000, 1, {0.0f, kNaN}},
        ConversionCase{"SixChannelsEqualWeight",
                       {0.5f, 0.25f, 0.125f, 0.0625f, 0.5f, 0.25f},
                       16000,
                       6,
                       {0.28125f}},
        ConversionCase{"BeyondFullScaleNotClamped",
                       {3.0f, -1.5f, 4.0f, 2.0f, -5.0f, -3.0f},
                       16000,
                       2,
                       {0.75f, 3.0f, -4.0f}},
        // In channel order in single precision: 1e8 + 1 is 1e8, so the frame averages to 0
        // (a wider or reordered sum gives 1/3).
        ConversionCase{"SingleSumInChannelOrder", {1e8f, 1.0f, -1e8f}, 16000, 3, {0.0f}},
        ConversionCase{"OrderedSumKeepsSmallLast", {1e8f, -1e8f, 1.0f}, 16000, 3, {0.33333334f}},
        // 5 / 3 divided: 0x3FD55555; times the single reciprocal of 3 it would be 0x3FD55556.
        ConversionCase{"DividedNotMultiplied",
                       {2.0f, 2.0f, 1.0f},
                       16000,
                       3,
                       {std::bit_cast<float>(0x3FD55555u)}},
        ConversionCase{"EmptyWhateverTheFormat", {}, 0, 0, {}},
        ConversionCase{"EmptyAt48k", {}, 48000, 2, {}},
        ConversionCase{"OnePartialFrame", {0.5f}, 48000, 2, {}},
        ConversionCase{"PartialFrameOfSix", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 16000, 6, {}},
        // Two frames at 48 kHz: 2 / 3 truncates to no output sample.
        ConversionCase{"TooFewFramesForOneSample", {0.5f, 0.5f, 0.25f, 0.25f}, 48000, 2, {}},
        ConversionCase{"NoChannels", {0.5f, 0.25f}, 16000, 0, {}},
        ConversionCase{"NegativeChannels", {0.5f, 0.25f}, 16000, -2, {}},
        ConversionCase{"NoRate", {0.5f, 0.25f}, 0, 1, {}},
        ConversionCase{"NegativeRate", {0.5f, 0.25f}, -16000, 1, {}}),
    [](const testing::TestParamInfo<ConversionCase>& tested) { return tested.param.name; });

TEST(SpeechConversionRate, OneSecondAt44100PicksTruncatedIndices) {
    const SpeechBuffer speech = toMono16k(framesNumbered(44100), 44100, 1);
    ASSERT_EQ(speech.size(), 16000u);
    const std::vector<float> firstTen(speech.begin(), speech.begin() + 10);
    EXPECT_EQ(bitsOf(firstTen), bitsOf({0, 2, 5, 8, 11, 13, 16, 19, 22, 24}));
    EXPECT_EQ(speech[160], 441.0f);
    EXPECT_EQ(speech[15999], 44097.0f);  // 15999 * 2.75625 = 44097.24...
}

TEST(SpeechConversionRate, Stereo48kThousandFramesGives333EndingAtFrame996) {
    const SpeechBuffer speech = toMono16k(stereoFramesNumbered(1000), 48000, 2);
    ASSERT_EQ(speech.size(), 333u);
    for (std::size_t j = 0; j < speech.size(); ++j)
        ASSERT_EQ(speech[j], static_cast<float>(3 * j)) << "output sample " << j;
    EXPECT_EQ(speech.back(), 996.0f);
}

}  // namespace
