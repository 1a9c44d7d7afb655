// A scripted stand-in for the whisper.cpp and ggml functions the program calls, linked into the
// unit tests in place of libwhisper. No model, no decoding: every result comes from the script.
//
//   fake::FakeWhisper& w = fake::whisper();
//   w.reset();                                        // always first
//   w.addOutcome(fake::WhisperOutcome::texts({" Hello", " world.\n"}));
//   w.addOutcome(fake::WhisperOutcome::failing(-1));  // the second whisper_full returns -1
//   w.setLoadOutcome(fake::LoadOutcome::Null);        // every load fails
//   ... run the code ...
//   EXPECT_THAT(w.problems(), IsEmpty());             // every context freed once, none misused
//
// Contexts. whisper_init_from_file_with_params and whisper_init_from_buffer_with_params hand out
// a new context per successful load; a buffer load keeps a copy of the bytes it was given.
// Contexts stay allocated until reset(), so a call on a freed one is reported, not undefined.
//
// whisper_full. Takes the next scripted outcome (addOutcome), or the default outcome once they
// are used up (success with no segment unless setDefaultOutcome). An outcome sets the result,
// the segments the context then holds (a missing text is a null segment), whether the call
// throws std::out_of_range out of the C interface (as whisper.cpp does when its vocabulary lacks
// a token), and an action run inside the call. A failing or throwing call leaves the context
// with stale segments, so code that reads them after a failure is seen reading "stale".
//
// Back ends. ggml_backend_dev_by_type finds a CPU device once ggml_backend_load_all_from_path
// has been called, or from the start where it is built in (setCpuBackend); the directories
// searched are logged. ggml_backend_load_all, the search of the working and the program's
// directories, is there to be seen never called.
//
// Log. Every call by name, in order; the arguments of loads and whisper_full calls; the
// observer (if set) is called with the name at the start of every call, outside the fake's
// lock, so that a test can interleave the calls with other events.
#pragma once

#include <whisper.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct WhisperOutcome {
    int result = 0;
    std::vector<std::optional<std::string>> segments;  // nullopt: a null segment text
    bool throws = false;
    std::function<void()> during;  // runs inside whisper_full, after the log entry

    static WhisperOutcome texts(std::vector<std::optional<std::string>> segments);
    static WhisperOutcome failing(int result);
    static WhisperOutcome throwing();
};

enum class LoadOutcome {
    Context,  // a new context
    Null,     // null, as whisper.cpp gives for a file it refuses
    Throws,   // std::runtime_error out of the C interface
};

struct LoadCall {
    std::string path;  // empty for a load from a buffer
    whisper_context_params params;
    bool fromBuffer = false;
    std::string bytes;  // what the buffer held
};

enum class CpuBackend {
    InDirectory,  // a module in the directory given to ggml_backend_load_all_from_path
    BuiltIn,      // there from the start
    Missing,      // nowhere
};

struct FullCall {
    whisper_context* context = nullptr;
    whisper_full_params params;
    std::optional<std::string> language;  // the text params.language pointed to, if not null
    const float* samplesAddress = nullptr;
    int sampleCount = 0;
    std::vector<float> samples;  // a copy of the sampleCount samples
};

class FakeWhisper {
  public:
    FakeWhisper(const FakeWhisper&) = delete;
    FakeWhisper& operator=(const FakeWhisper&) = delete;
    ~FakeWhisper();

    // A fresh script and log; frees every context. Call with no code running in the fake.
    void reset();

    // Script.
    void setLoadOutcome(LoadOutcome outcome);  // for every load from now on
    void setCpuBackend(CpuBackend where);
    void addOutcome(WhisperOutcome outcome);  // for the next whisper_full call not yet scripted
    void setDefaultOutcome(WhisperOutcome outcome);
    // Changes the record whisper_full_default_params returns, e.g. to see which fields the
    // code overwrites.
    void setDefaultParamsEdit(std::function<void(whisper_full_params&)> edit);
    void setObserver(std::function<void(std::string_view call)> observer);

    // whisper.cpp 1.9's defaults for greedy decoding (as the fake hands them out unedited).
    static whisper_full_params greedyDefaults();
    static whisper_context_params contextDefaults();

    // What happened.
    std::vector<std::string> callNames() const;
    int count(std::string_view name) const;
    std::vector<LoadCall> loads() const;
    std::vector<std::string> backendDirectories() const;
    std::vector<FullCall> fullCalls() const;
    std::vector<whisper_sampling_strategy> defaultParamsStrategies() const;
    std::vector<int> segmentTextIndices() const;
    std::vector<whisper_context*> contexts() const;  // handed out, in order
    int liveContexts() const;                        // handed out and not freed
    // Misuse as it happened (a freed or unknown context used, a second free, a segment index
    // out of range, results read before any whisper_full) and contexts not freed now.
    std::vector<std::string> problems() const;

    struct State;

  private:
    FakeWhisper();
    friend FakeWhisper& whisper();
    friend State& whisperState();
    std::unique_ptr<State> state_;
};

FakeWhisper& whisper();
FakeWhisper::State& whisperState();  // the fake's own, for its C functions

}  // namespace fake
