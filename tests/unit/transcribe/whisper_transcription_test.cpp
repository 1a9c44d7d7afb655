/*
 * Checks transcribeSpeech against a scripted fake of whisper's C interface: what it passes to
 * whisper_full and what text it makes of the outcome. A test scripts outcomes on fake::whisper(),
 * makes the call, then compares the returned text and what the fake recorded. The fake is shared
 * state, so the WhisperCall fixture resets it before each test and asks it for problems
 * afterwards. The parameterized suites derive from that fixture and make one call per table row.
 */
#include "transcribe/whisper_transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "whisper/fake_whisper.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class WhisperCall : public testing::Test {
  protected:
    void SetUp() override {
        // The reset comes before the context is created, so it cannot wipe out anything recorded
        // for this test's own context.
        fake::whisper().reset();
        context_ = whisper_init_from_file_with_params("/no-such-dir/model.bin",
                                                      whisper_context_default_params());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // context.
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override {
        // Freed before problems() is read, so that the check covers the release as well.
        whisper_free(context_);
        EXPECT_THAT(fake::whisper().problems(), IsEmpty());
    }

    whisper_context* context_ = nullptr;
    // Three different values, so a lost or reordered sample shows when the buffers are compared.
    const SpeechBuffer speech_{0.25f, -0.5f, 0.125f};
};

TEST_F(WhisperCall, PassesTheWholeBufferOnceWithTheProgramsSettings) {
    // Every one of the eleven fields differs from what the program sets, so each must be written;
    // the other fields carry marks that must come through unchanged.
    fake::whisper().setDefaultParamsEdit([](whisper_full_params& p) {
        p.n_threads = 1;
        p.no_context = false;
        p.no_timestamps = false;
        p.single_segment = true;
        p.print_special = true;
        p.print_progress = true;
        p.print_realtime = true;
        p.print_timestamps = true;
        p.language = "de";
        p.suppress_blank = false;
        p.suppress_nst = false;
        p.n_max_text_ctx = 77;
        p.offset_ms = 0;
        p.duration_ms = 0;
        p.temperature = 0.25f;
        p.greedy.best_of = 3;
        p.no_speech_thold = 0.5f;
    });
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" Hi."}));

    EXPECT_EQ(transcribeSpeech(context_, speech_), "Hi.");

    // A single entry: the defaults are fetched once, and for greedy sampling.
    EXPECT_THAT(fake::whisper().defaultParamsStrategies(), ElementsAre(WHISPER_SAMPLING_GREEDY));
    const auto calls = fake::whisper().fullCalls();
    // Fatal, because calls[0] below must not be read from an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    const fake::FullCall& call = calls[0];
    EXPECT_EQ(call.context, context_);
    // The same address means the samples reach whisper in the caller's buffer, not in a copy.
    EXPECT_EQ(call.samplesAddress, speech_.data());
    EXPECT_EQ(call.sampleCount, 3);
    EXPECT_EQ(call.samples, speech_);

    const whisper_full_params& p = call.params;
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_TRUE(p.no_context);
    EXPECT_TRUE(p.no_timestamps);
    EXPECT_FALSE(p.single_segment);
    EXPECT_FALSE(p.print_special);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_FALSE(p.print_timestamps);
    // Compared as text; comparing the pointer in p.language with a literal would compare
    // addresses.
    EXPECT_EQ(call.language, std::optional<std::string>("en"));
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_TRUE(p.suppress_nst);

    // From here on, fields the program must not touch: the marks from the edit above come back,
    // and the switches the edit left alone are still off.
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.n_max_text_ctx, 77);
    EXPECT_EQ(p.temperature, 0.25f);
    EXPECT_EQ(p.greedy.best_of, 3);
    EXPECT_EQ(p.no_speech_thold, 0.5f);
    EXPECT_FALSE(p.translate);
    EXPECT_FALSE(p.detect_language);
    EXPECT_EQ(p.offset_ms, 0);
    EXPECT_EQ(p.duration_ms, 0);
    EXPECT_FALSE(p.vad);
}

TEST_F(WhisperCall, LeavesWhisperDefaultsAloneOutsideTheElevenFields) {
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({"x"}));
    transcribeSpeech(context_, speech_);
    const auto calls = fake::whisper().fullCalls();
    ASSERT_EQ(calls.size(), 1u);
    const whisper_full_params& p = calls[0].params;
    // No edit is installed here, so the fake's own greedy defaults are the reference and the
    // expected numbers need not be repeated.
    const whisper_full_params d = fake::FakeWhisper::greedyDefaults();
    EXPECT_EQ(p.greedy.best_of, d.greedy.best_of);
    EXPECT_EQ(p.beam_search.beam_size, d.beam_search.beam_size);
    EXPECT_EQ(p.temperature_inc, d.temperature_inc);
    EXPECT_EQ(p.entropy_thold, d.entropy_thold);
    EXPECT_EQ(p.logprob_thold, d.logprob_thold);
    EXPECT_EQ(p.max_len, d.max_len);
    EXPECT_EQ(p.token_timestamps, d.token_timestamps);
    EXPECT_EQ(p.initial_prompt, nullptr);
    EXPECT_EQ(p.new_segment_callback, nullptr);
    EXPECT_EQ(p.abort_callback, nullptr);
    EXPECT_EQ(p.vad_model_path, nullptr);
}

struct SegmentsCase {
    std::string name;
    // nullopt stands for a segment whose text is null, as distinct from one with an empty string.
    std::vector<std::optional<std::string>> segments;
    std::string expected;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const SegmentsCase& c, std::ostream* os) { *os << c.name; }
};

class SegmentJoin : public WhisperCall, public testing::WithParamInterface<SegmentsCase> {};

TEST_P(SegmentJoin, JoinsInOrderAndTrimsOnlyTheFourBytes) {
    fake::whisper().addOutcome(fake::WhisperOutcome::texts(GetParam().segments));
    EXPECT_EQ(transcribeSpeech(context_, speech_), GetParam().expected);
    // Each index from 0 up, once and in order, null segments included: four segments give 0, 1, 2,
    // 3 and none gives an empty list. Fetching a text twice, say once to test for null and once to
    // append, would fail here.
    std::vector<int> everyIndex;
    for (int i = 0; i < static_cast<int>(GetParam().segments.size()); ++i)
        everyIndex.push_back(i);
    EXPECT_EQ(fake::whisper().segmentTextIndices(), everyIndex);
    EXPECT_EQ(fake::whisper().count("whisper_full_n_segments"), 1);
}

// Trimming applies to the joined text, not to each segment: "\tone\r\n" and "two\n\n" lose the
// leading tab and the last two line feeds, but the CR LF between the words stays. Space, tab, CR
// and LF are the only bytes cut, so a vertical tab, a form feed or the two bytes of a no-break
// space at an end stop the trimming.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentJoin,
    testing::Values(
        SegmentsCase{
            "TwoSentences", {" Hello there.", " Second one.\n"}, "Hello there. Second one."},
        SegmentsCase{"NoSegment", {}, ""}, SegmentsCase{"OnlyTrimBytes", {" \t", "\r\n", " "}, ""},
        SegmentsCase{"EmptySegments", {"", ""}, ""},
        SegmentsCase{"NullSegmentsSkipped", {std::nullopt, " a", std::nullopt, " b"}, "a b"},
        SegmentsCase{"AllNull", {std::nullopt, std::nullopt}, ""},
        SegmentsCase{"InnerBlanksStay", {"one ", " two"}, "one  two"},
        SegmentsCase{"InnerLineEndsStay", {"\tone\r\n", "two\n\n"}, "one\r\ntwo"},
        SegmentsCase{"VerticalTabAndFormFeedStay", {"\v x \f"}, "\v x \f"},
        SegmentsCase{"NoBreakSpaceStays", {" \xC2\xA0hi\xC2\xA0 "}, "\xC2\xA0hi\xC2\xA0"},
        SegmentsCase{"Utf8Passes",
                     {" caf\xC3\xA9", " \xE2\x80\x94 \xF0\x9F\x8E\xB5\n"},
                     "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5"},
        SegmentsCase{"SingleByte", {"\n.\n"}, "."}),
    [](const testing::TestParamInfo<SegmentsCase>& tested) { return tested.param.name; });

struct FailureCase {
    std::string name;
    fake::WhisperOutcome outcome;
    // gtest names the case, not its bytes, when it fails.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedDecoding : public WhisperCall, public testing::WithParamInterface<FailureCase> {};

// A failed decoding is neither retried nor asked for its segments; the caller just gets an empty
// string.
TEST_P(FailedDecoding, GivesEmptyTextWithoutReadingSegments) {
    fake::whisper().addOutcome(GetParam().outcome);
    EXPECT_EQ(transcribeSpeech(context_, speech_), "");
    EXPECT_EQ(fake::whisper().count("whisper_full"), 1);
    EXPECT_EQ(fake::whisper().count("whisper_full_n_segments"), 0);
    EXPECT_EQ(fake::whisper().count("whisper_full_get_segment_text"), 0);
}

// The positive code catches a check that takes only negative results as failure. In the throwing
// case the exception has to be caught inside transcribeSpeech, or the test fails.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedDecoding,
    testing::Values(FailureCase{"MinusOne", fake::WhisperOutcome::failing(-1)},
                    FailureCase{"Positive", fake::WhisperOutcome::failing(7)},
                    FailureCase{"ThrowsOutOfItsCInterface", fake::WhisperOutcome::throwing()}),
    [](const testing::TestParamInfo<FailureCase>& tested) { return tested.param.name; });

TEST_F(WhisperCall, EmptySpeechIsEmptyTextWithoutDecoding) {
    // If whisper_full were called after all, this text would turn up in the result.
    fake::whisper().setDefaultOutcome(fake::WhisperOutcome::texts({"never"}));
    EXPECT_EQ(transcribeSpeech(context_, SpeechBuffer{}), "");
    EXPECT_EQ(fake::whisper().count("whisper_full"), 0);
}

// The outcomes are used up in order, with the failure in the middle: the second call must not
// return "first" again, and the third must work despite the failure before it.
TEST_F(WhisperCall, EveryCallStandsAlone) {
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" first"}));
    fake::whisper().addOutcome(fake::WhisperOutcome::failing(-1));
    fake::whisper().addOutcome(fake::WhisperOutcome::texts({" third"}));
    EXPECT_EQ(transcribeSpeech(context_, speech_), "first");
    EXPECT_EQ(transcribeSpeech(context_, speech_), "");
    EXPECT_EQ(transcribeSpeech(context_, speech_), "third");
    // Three entries for three calls: the parameters are fetched afresh each time, not kept from an
    // earlier call.
    EXPECT_THAT(fake::whisper().defaultParamsStrategies(), testing::SizeIs(3));
}

}  // namespace
