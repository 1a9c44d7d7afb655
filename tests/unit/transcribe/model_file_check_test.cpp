/*
 * Feeds checkModelFile model files that are built in memory and compares its verdict, nullopt for
 * a file it takes and a message for one it refuses. Most tests start from the small model, change
 * its header or its body, serialize it and pass the bytes to faultOf. fitted changes the header
 * before the sections are made, so the two agree; the body tests change a finished model, so they
 * disagree. The last test writes the bytes to disk and expects the same verdict through
 * FileModelBytes as from memory.
 */
#include "transcribe/model_file_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "transcribe/model_bytes.h"
#include "whisper_model.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testmodel::Model;

// Returns the check's message, or nullopt when the file is taken. The loader matters for what
// follows the last tensor, so tests that do not depend on that leave it at File.
std::optional<std::string> faultOf(const std::string& bytes,
                                   ModelLoader loader = ModelLoader::File) {
    // The caller's string outlives the check even when it is a temporary, because a temporary
    // argument lives until the full expression with the call ends.
    MemoryModelBytes memory(bytes);
    return checkModelFile(memory, loader);
}

// The small model with its header changed and every section fitted to it.
Model fitted(std::function<void(WhisperHeader&)> change) {
    WhisperHeader header = testmodel::smallHeader();
    // The change has to come before modelFor, which sizes the sections from the header it is
    // given. Changed afterwards, the header would contradict the body, and a refusal could come
    // from that mismatch instead of the bound under test.
    change(header);
    return testmodel::modelFor(header);
}

struct HeaderCase {
    const char* name;
    // Edits the small header in place; an empty lambda leaves the small model as it is.
    std::function<void(WhisperHeader&)> change;
    // Empty: the check takes the file. Else the start of its refusal.
    const char* refusal;
};

// whisper.cpp's bounds on each side: the published layouts and what whisper.cpp decodes with
// are taken, what it aborts or crashes on is refused. Every file is whole and consistent with
// its header, so only the bound decides.
TEST(ModelFileCheck, HeaderBoundsAreWhisperCppsOwn) {
    // Bounds are mostly tested in pairs, the last value taken next to the first one refused. With
    // 51864 tokens, a text context of 41406 makes 2,147,480,784 logits, which still fits an int of
    // at most 2,147,483,647; 41407 makes 2,147,532,648 and does not. File type 1017 is 1001 with
    // the bit worth 16 set, so a single flipped bit turns a type that is taken into one whose
    // blocks do not fit rows of 8.
    const std::vector<HeaderCase> cases = {
        {"the small model", [](WhisperHeader&) {}, ""},
        {"English, last special id as the size", [](WhisperHeader& h) { h.vocab = 50363; },
         "n_vocab = 50363 at offset 4"},
        {"English, first timestamp inside", [](WhisperHeader& h) { h.vocab = 50364; }, ""},
        {"1000 tokens", [](WhisperHeader& h) { h.vocab = 1000; }, "n_vocab = 1000"},
        {"multilingual", [](WhisperHeader& h) { h.vocab = 51865; }, ""},
        {"large-v3's vocabulary", [](WhisperHeader& h) { h.vocab = 51866; }, ""},
        {"English prompt does not fit", [](WhisperHeader& h) { h.textContext = 1; },
         "n_text_ctx = 1 at offset 24"},
        {"English prompt fits", [](WhisperHeader& h) { h.textContext = 2; }, ""},
        {"multilingual prompt does not fit",
         [](WhisperHeader& h) {
             // The vocabulary decides how long the prompt is, so it is changed together with the
             // text context: 51865 tokens need 4 positions, while the small model's 51864 get by
             // with 2.
             h.vocab = 51865;
             h.textContext = 3;
         },
         "n_text_ctx = 3"},
        {"multilingual prompt fits",
         [](WhisperHeader& h) {
             h.vocab = 51865;
             h.textContext = 4;
         },
         ""},
        {"most logits an int counts", [](WhisperHeader& h) { h.textContext = 41406; }, ""},
        {"logits beyond an int", [](WhisperHeader& h) { h.textContext = 41407; },
         "n_text_ctx = 41407"},
        {"one mel band", [](WhisperHeader& h) { h.mels = 1; }, ""},
        {"128 mel bands", [](WhisperHeader& h) { h.mels = 128; }, ""},
        {"most mel bands", [](WhisperHeader& h) { h.mels = 159; }, ""},
        {"a spectrogram beyond an int", [](WhisperHeader& h) { h.mels = 160; },
         "n_mels = 160 at offset 40"},
        {"one audio position", [](WhisperHeader& h) { h.audioContext = 1; }, ""},
        {"1500 audio positions", [](WhisperHeader& h) { h.audioContext = 1500; }, ""},
        {"no audio position", [](WhisperHeader& h) { h.audioContext = 0; }, "n_audio_ctx = 0"},
        {"no encoder layer", [](WhisperHeader& h) { h.audioLayers = 0; }, ""},
        {"most encoder layers", [](WhisperHeader& h) { h.audioLayers = 90; }, ""},
        {"an encoder graph too large", [](WhisperHeader& h) { h.audioLayers = 91; },
         "n_audio_layer = 91"},
        {"no decoder layer", [](WhisperHeader& h) { h.textLayers = 0; }, "n_text_layer = 0"},
        {"most decoder layers", [](WhisperHeader& h) { h.textLayers = 60; }, ""},
        {"a decoder graph too large", [](WhisperHeader& h) { h.textLayers = 61; },
         "n_text_layer = 61"},
        {"a width of 2, one head",
         [](WhisperHeader& h) {
             // Both widths change together because a decoder and encoder of different width are
             // refused, as the case with 16 shows. The heads must also divide the width: 2 over 1
             // does, 8 over 3 does not.
             h.audioState = h.textState = 2;
             h.audioHeads = h.textHeads = 1;
         },
         ""},
        {"heads of unequal width", [](WhisperHeader& h) { h.audioHeads = 3; }, "n_audio_head = 3"},
        {"decoder wider than the encoder", [](WhisperHeader& h) { h.textState = 16; },
         "n_text_state = 16"},
        {"f32", [](WhisperHeader& h) { h.fileType = 0; }, ""},
        {"f16 of a later quantisation version", [](WhisperHeader& h) { h.fileType = 1001; }, ""},
        {"bf16", [](WhisperHeader& h) { h.fileType = 24; }, ""},
        {"q4_0 rows of whole blocks",
         [](WhisperHeader& h) {
             // The small model's rows of 8 do not fill a block of this type, so both widths grow
             // to one whole block of 32.
             h.fileType = 2;
             h.audioState = h.textState = 32;
         },
         ""},
        {"q4_k rows of whole blocks",
         [](WhisperHeader& h) {
             h.fileType = 12;
             h.audioState = h.textState = 256;
         },
         ""},
        {"q4_k rows of partial blocks", [](WhisperHeader& h) { h.fileType = 12; },
         "n_audio_state = 8 at offset 12"},
        {"iq3_xxs, one bit flipped in f16", [](WhisperHeader& h) { h.fileType = 1017; },
         "n_audio_state = 8"},
        {"no weight type", [](WhisperHeader& h) { h.fileType = 4; }, "ftype = 4 at offset 44"},
        {"retired file type", [](WhisperHeader& h) { h.fileType = 6; }, "ftype = 6"},
        {"no such file type", [](WhisperHeader& h) { h.fileType = 29; }, "ftype = 29"},
        {"negative file type", [](WhisperHeader& h) { h.fileType = -1; }, "ftype = -1"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> fault = faultOf(testmodel::serialized(fitted(c.change)));
        // An empty refusal is recognised by its first character, so the pointer must never be
        // null. When a refusal is expected but the file was taken, "(taken)" stands in for the
        // message, so the match fails readably and no empty optional is read.
        if (*c.refusal == '\0')
            EXPECT_EQ(fault, std::nullopt);
        else
            EXPECT_THAT(fault.value_or("(taken)"), StartsWith(c.refusal));
    }
}

// The headers of the published models (tiny to large-v3-turbo), as f32, f16 and every type
// whisper-quantize writes whose blocks fit their rows; their files are gigabytes, so the header
// alone is checked: it passes when the check goes on to the filters, which are not there.
TEST(ModelFileCheck, PublishedHeadersAreWithinTheBounds) {
    struct Published {
        std::int32_t width, heads, encoderLayers, decoderLayers;
    };
    const Published sizes[] = {
        {384, 6, 4, 4},     {512, 8, 6, 6},     {768, 12, 12, 12},
        {1024, 16, 24, 24}, {1280, 20, 32, 32}, {1280, 20, 32, 4},
    };
    // Vocabulary and mel bands stay paired, but each pair is crossed with each size, which also
    // covers combinations such as 384 wide with 51866 tokens.
    const std::pair<std::int32_t, std::int32_t> vocabularies[] = {
        {51864, 80}, {51865, 80}, {51866, 128}};
    for (const Published& p : sizes) {
        for (const auto& [vocabulary, mels] : vocabularies) {
            for (std::int32_t fileType : {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14}) {
                // Of the widths above this drops only 384, which leaves 128 over; 1280, for
                // example, is five blocks. Types below 10 are still checked at 384.
                if (fileType >= 10 && p.width % 256 != 0)
                    continue;  // whisper-quantize cannot write these rows in blocks of 256
                // The initialiser is positional and follows the order of the fields in the file,
                // so a reordered WhisperHeader would silently mix up the values.
                const WhisperHeader h = {vocabulary,      1500, p.width, p.heads,
                                         p.encoderLayers, 448,  p.width, p.heads,
                                         p.decoderLayers, mels, fileType};
                Model model;
                model.header = h;
                // The header ends at 48: four bytes of magic and eleven fields of four bytes each.
                // Cutting there makes the mel filters the first thing that cannot be read, so any
                // other message means a header field was refused.
                const std::string header = testmodel::serialized(model).substr(0, 48);
                SCOPED_TRACE(std::to_string(p.width) + " wide, " + std::to_string(p.decoderLayers) +
                             " decoder layers, n_vocab " + std::to_string(vocabulary) + ", ftype " +
                             std::to_string(fileType));
                EXPECT_EQ(faultOf(header), "the file ends inside the mel filters at offset 48");
            }
        }
    }
}

// Bounds whose files would be too large to write here: the header alone is refused.
TEST(ModelFileCheck, RefusesAnEncoderInputAnIntCannotIndex) {
    Model model = testmodel::modelFor(testmodel::smallHeader());
    model.header.mels = 159;
    // 6753110 * 2 * 159 is 2,147,488,980, just past the largest int. The header is changed after
    // modelFor, so the body stays as small as before; 159 bands alone are within bounds, which
    // leaves the audio context as the fault.
    model.header.audioContext = 6753110;  // 2 frames a position times 159 bands beyond an int
    EXPECT_THAT(faultOf(testmodel::serialized(model)).value_or("(taken)"),
                StartsWith("n_audio_ctx = 6753110"));
}

struct BodyCase {
    const char* name;
    // Gets the finished model, so what it changes no longer matches the header.
    std::function<void(Model&)> change;
    const char* refusal;  // a part of it; empty where the file is taken
};

TEST(ModelFileCheck, FiltersVocabularyAndTensorsAreWhatWhisperCppReads) {
    // Each change aims at one fault. The shape {16, 4} keeps the 64 elements of {8, 8}, so the
    // data still has the right length and only the shape can be refused. Twelve zero bytes at the
    // end are a complete record header with an empty name, hence the unknown tensor ''; eleven are
    // too few for one.
    const std::vector<BodyCase> cases = {
        {"more mel bands than the header's", [](Model& m) { ++m.filterBands; },
         "mel filters of 81 bands at offset 48"},
        {"fewer mel bands than the header's", [](Model& m) { --m.filterBands; }, "79 bands"},
        {"a bin more than the spectrogram has", [](Model& m) { ++m.filterBins; },
         "202 bins at offset 52"},
        {"no vocabulary", [](Model& m) { m.tokens.clear(); }, ""},
        {"a vocabulary of n_vocab tokens", [](Model& m) { m.tokens.resize(51864, "x"); }, ""},
        {"more tokens than n_vocab", [](Model& m) { m.tokens.resize(51865, "x"); }, "51865 tokens"},
        {"a tensor missing", [](Model& m) { m.tensors.erase(m.tensors.begin() + 3); },
         "tensor 'encoder.conv2.weight' is missing"},
        {"a tensor twice", [](Model& m) { m.tensors.push_back(m.tensors[2]); }, "is there twice"},
        {"a name the header does not make", [](Model& m) { m.tensors[0].name = "encoder.x"; },
         "unknown tensor 'encoder.x'"},
        {"a line break in a name", [](Model& m) { m.tensors[0].name = "a\nb"; },
         "unknown tensor 'a\\x0ab'"},
        {"a shape the header does not give", [](Model& m) { m.tensors[0].sizes = {16, 4}; },
         "has the shape [16, 4, 1], the header gives [8, 8, 1]"},
        {"a type ggml does not have", [](Model& m) { m.tensors[0].type = 43; },
         "has the type 43, which ggml does not have"},
        {"a type of another size", [](Model& m) { m.tensors[0].type = 1; }, "wrong size"},
        // whisper.cpp compares the bytes, not the type: bf16 bits in an f16 tensor load.
        {"a type of the same size", [](Model& m) { m.tensors[1].type = 30; }, ""},
        {"the last tensor cut short", [](Model& m) { m.tensors.back().data.pop_back(); },
         "31 of its 32 bytes"},
        {"no tensors", [](Model& m) { m.tensors.clear(); }, "no tensors at offset"},
        {"11 bytes after the last tensor", [](Model& m) { m.trailing.assign(11, '\0'); }, ""},
        {"a record header after the last tensor", [](Model& m) { m.trailing.assign(12, '\0'); },
         "unknown tensor ''"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one change does not carry over into the next.
        Model model = testmodel::modelFor(testmodel::smallHeader());
        c.change(model);
        const std::optional<std::string> fault = faultOf(testmodel::serialized(model));
        // The match is on a part of the message because tensor faults name the tensor and its
        // offset before the cause.
        if (*c.refusal == '\0')
            EXPECT_EQ(fault, std::nullopt);
        else
            EXPECT_THAT(fault.value_or("(taken)"), HasSubstr(c.refusal));
    }
}

// From a buffer whisper.cpp stops at a record header that ends with the buffer; from a file it
// reads one more and refuses what it finds.
TEST(ModelFileCheck, TheEndOfTheInputIsWhereWhisperCppsLoaderStops) {
    Model model = testmodel::modelFor(testmodel::smallHeader());
    for (std::size_t trailing : {1u, 11u, 12u, 13u}) {
        SCOPED_TRACE(trailing);
        model.trailing.assign(trailing, '\0');
        const std::string bytes = testmodel::serialized(model);
        // Twelve bytes is where the loaders differ: File refuses the zero record header, Buffer
        // stops before it. With 1 or 11 both take the file, with 13 both refuse it.
        EXPECT_EQ(faultOf(bytes, ModelLoader::File).has_value(), trailing >= 12);
        EXPECT_EQ(faultOf(bytes, ModelLoader::Buffer).has_value(), trailing >= 13);
    }
}

TEST(ModelFileCheck, AnOffsetIsWhereTheRecordStarts) {
    Model model = testmodel::modelFor(testmodel::smallHeader());
    model.tensors[1].type = 99;
    const std::string bytes = testmodel::serialized(model);
    Model untilTheRecord = model;
    untilTheRecord.tensors.resize(1);
    // With only the first tensor kept, the serialized size is the offset at which the second
    // record starts. This relies on the tensors being written last and on there being no trailing
    // bytes.
    const std::size_t record = testmodel::serialized(untilTheRecord).size();
    EXPECT_EQ(faultOf(bytes), "tensor 'encoder.conv1.weight' at offset " + std::to_string(record) +
                                  " has the type 99, which ggml does not have");
}

TEST(ModelFileCheck, CutShortAnywhereIsRefused) {
    const std::string whole = testmodel::serialized(testmodel::modelFor(testmodel::smallHeader()));
    // Without this, the refusals below would prove nothing, since the whole file might be refused
    // as well.
    ASSERT_EQ(faultOf(whole), std::nullopt);
    // The cuts fall before the magic, inside it, inside the header, in the filters' band count,
    // among the filter values and further on, up to one byte short of the end. The literals are
    // spelled as std::size_t because a braced list in a range-for needs a single type.
    for (std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{30}, std::size_t{49},
                               std::size_t{1000}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(length);
        EXPECT_NE(faultOf(whole.substr(0, length)), std::nullopt);
    }
}

// A file is read through a window; what lies across its edges reads as from memory.
TEST(ModelFileCheck, AFileGetsTheVerdictsOfItsBytes) {
    // The process id keeps test processes that run side by side from writing the same file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("sw-model-check-" + std::to_string(getpid()) + ".bin");
    Model model = testmodel::modelFor(testmodel::smallHeader());
    std::vector<std::string> files = {testmodel::serialized(model)};
    model.tensors.back().type = 99;  // a fault far beyond the first window
    files.push_back(testmodel::serialized(model));
    for (const std::string& bytes : files) {
        // The temporary stream is closed at the end of this statement, so all bytes are on file
        // before FileModelBytes opens it. Opening also truncates, so nothing of the previous round
        // remains.
        std::ofstream(path, std::ios::binary) << bytes;
        FileModelBytes file(path.string());
        ASSERT_TRUE(file.isOpen());
        // Compares the whole message, so the offsets counted through the window must agree with
        // those from memory too.
        EXPECT_EQ(checkModelFile(file, ModelLoader::File), faultOf(bytes));
    }
    std::filesystem::remove(path);
}

}  // namespace
