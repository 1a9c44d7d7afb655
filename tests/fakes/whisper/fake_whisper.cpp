#include "fake_whisper.h"

#include <ggml-backend.h>

#include <cfloat>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

// The fake's own context; whisper.h only names the type.
struct whisper_context {
    // Position in State::contexts counted from 1, used to name the context in problem messages.
    int serial = 0;
    // whisper_free only sets this flag. The memory stays until reset(), so a later call on the
    // pointer can still be recognised and reported.
    bool freed = false;
    // Set by every whisper_full that reaches a live context, even one that fails or throws, so
    // reading segments after a failure is not reported as reading too early.
    bool decoded = false;
    // whisper_full_get_segment_text returns pointers into these strings, so they hold until the
    // next whisper_full on the context or reset().
    std::vector<std::optional<std::string>> segments;
};

namespace fake {

struct FakeWhisper::State {
    mutable std::mutex mutex;

    LoadOutcome loadOutcome = LoadOutcome::Context;
    CpuBackend cpuBackend = CpuBackend::InDirectory;
    bool backendsLoaded = false;
    std::vector<std::string> backendDirectories;
    std::deque<WhisperOutcome> outcomes;
    WhisperOutcome defaultOutcome;
    std::function<void(whisper_full_params&)> defaultParamsEdit;
    std::function<void(std::string_view)> observer;

    std::vector<std::string> calls;
    // The transparent std::less<> lets count() look up a string_view without building a string.
    std::map<std::string, int, std::less<>> callCounts;
    std::vector<LoadCall> loads;
    std::vector<FullCall> fullCalls;
    std::vector<whisper_sampling_strategy> strategies;
    std::vector<int> segmentIndices;
    // Held by pointer so that addresses given to callers stay fixed while the vector grows.
    // Entries go away only in reset(), which keeps serials unique between resets.
    std::vector<std::unique_ptr<whisper_context>> contexts;
    std::vector<std::string> violations;

    // Logs the call and hands back the observer to run outside the lock.
    std::function<void(std::string_view)> enter(const std::string& name) {
        std::lock_guard lock(mutex);
        calls.push_back(name);
        ++callCounts[name];
        // Returned by value, so replacing the observer meanwhile cannot destroy the function being
        // run.
        return observer;
    }

    // The context if it is one of ours and live; else records the misuse.
    whisper_context* live(whisper_context* context, std::string_view call) {
        // Only addresses are compared until one matches, so an unknown pointer is never
        // dereferenced. Null matches nothing and is reported as never handed out.
        for (const auto& owned : contexts) {
            if (owned.get() == context) {
                // A second whisper_free ends up here too, which is how double frees are reported.
                if (owned->freed) {
                    violations.push_back(std::string(call) + " on freed context " +
                                         std::to_string(owned->serial));
                    return nullptr;
                }
                return context;
            }
        }
        violations.push_back(std::string(call) + " on a context never handed out");
        return nullptr;
    }
};

namespace {

void notify(const std::function<void(std::string_view)>& observer, std::string_view call) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (observer)
        observer(call);
}

}  // namespace

WhisperOutcome WhisperOutcome::texts(std::vector<std::optional<std::string>> segments) {
    WhisperOutcome outcome;
    outcome.segments = std::move(segments);
    return outcome;
}

// The result must be nonzero to count as a failure; whisper_full treats 0 as success, here with no
// segments.
WhisperOutcome WhisperOutcome::failing(int result) {
    WhisperOutcome outcome;
    outcome.result = result;
    return outcome;
}

WhisperOutcome WhisperOutcome::throwing() {
    WhisperOutcome outcome;
    outcome.throws = true;
    return outcome;
}

FakeWhisper::FakeWhisper() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
FakeWhisper::~FakeWhisper() = default;

FakeWhisper& whisper() {
    static FakeWhisper instance;
    return instance;
}

void FakeWhisper::reset() {
    std::lock_guard lock(state_->mutex);
    state_->loadOutcome = LoadOutcome::Context;
    state_->cpuBackend = CpuBackend::InDirectory;
    state_->backendsLoaded = false;
    state_->backendDirectories.clear();
    state_->outcomes.clear();
    state_->defaultOutcome = WhisperOutcome{};
    state_->defaultParamsEdit = nullptr;
    state_->observer = nullptr;
    state_->calls.clear();
    state_->callCounts.clear();
    state_->loads.clear();
    state_->fullCalls.clear();
    state_->strategies.clear();
    state_->segmentIndices.clear();
    state_->contexts.clear();
    state_->violations.clear();
}

void FakeWhisper::setLoadOutcome(LoadOutcome outcome) {
    std::lock_guard lock(state_->mutex);
    state_->loadOutcome = outcome;
}

void FakeWhisper::setCpuBackend(CpuBackend where) {
    std::lock_guard lock(state_->mutex);
    state_->cpuBackend = where;
}

void FakeWhisper::addOutcome(WhisperOutcome outcome) {
    std::lock_guard lock(state_->mutex);
    state_->outcomes.push_back(std::move(outcome));
}

// Copied for each call that finds the queue empty, so its action runs again every time, unlike a
// queued outcome.
void FakeWhisper::setDefaultOutcome(WhisperOutcome outcome) {
    std::lock_guard lock(state_->mutex);
    state_->defaultOutcome = std::move(outcome);
}

void FakeWhisper::setDefaultParamsEdit(std::function<void(whisper_full_params&)> edit) {
    std::lock_guard lock(state_->mutex);
    state_->defaultParamsEdit = std::move(edit);
}

void FakeWhisper::setObserver(std::function<void(std::string_view)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

whisper_full_params FakeWhisper::greedyDefaults() {
    // The braces zero whatever is not set below, such as the callbacks.
    whisper_full_params p{};
    p.strategy = WHISPER_SAMPLING_GREEDY;
    p.n_threads = 4;  // whisper.cpp: the smaller of 4 and the hardware threads
    p.n_max_text_ctx = 16384;
    p.offset_ms = 0;
    p.duration_ms = 0;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = true;
    p.print_realtime = false;
    p.print_timestamps = true;
    p.token_timestamps = false;
    p.thold_pt = 0.01f;
    p.thold_ptsum = 0.01f;
    p.max_len = 0;
    p.split_on_word = false;
    p.max_tokens = 0;
    p.debug_mode = false;
    p.audio_ctx = 0;
    p.tdrz_enable = false;
    p.suppress_regex = nullptr;
    p.initial_prompt = nullptr;
    p.carry_initial_prompt = false;
    p.prompt_tokens = nullptr;
    p.prompt_n_tokens = 0;
    // A literal lives for the whole program, so copies of the record can keep this pointer.
    p.language = "en";
    p.detect_language = false;
    p.suppress_blank = true;
    p.suppress_nst = false;
    p.temperature = 0.0f;
    p.max_initial_ts = 1.0f;
    p.length_penalty = -1.0f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.greedy.best_of = 5;
    p.beam_search.beam_size = -1;
    p.beam_search.patience = -1.0f;
    p.grammar_rules = nullptr;
    p.n_grammar_rules = 0;
    p.i_start_rule = 0;
    p.grammar_penalty = 100.0f;
    p.vad = false;
    p.vad_model_path = nullptr;
    p.vad_params.threshold = 0.5f;
    p.vad_params.min_speech_duration_ms = 250;
    p.vad_params.min_silence_duration_ms = 100;
    p.vad_params.max_speech_duration_s = FLT_MAX;
    p.vad_params.speech_pad_ms = 30;
    p.vad_params.samples_overlap = 0.1f;
    return p;
}

whisper_context_params FakeWhisper::contextDefaults() {
    whisper_context_params p{};
    p.use_gpu = true;
    p.flash_attn = true;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_n_top = -1;
    p.dtw_aheads = {0, nullptr};
    p.dtw_mem_size = 1024 * 1024 * 128;
    return p;
}

std::vector<std::string> FakeWhisper::callNames() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// A name that was never logged gives 0 and adds no entry to the map.
int FakeWhisper::count(std::string_view name) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->callCounts.find(name);
    return found == state_->callCounts.end() ? 0 : found->second;
}

std::vector<LoadCall> FakeWhisper::loads() const {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

std::vector<std::string> FakeWhisper::backendDirectories() const {
    std::lock_guard lock(state_->mutex);
    return state_->backendDirectories;
}

std::vector<FullCall> FakeWhisper::fullCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->fullCalls;
}

std::vector<whisper_sampling_strategy> FakeWhisper::defaultParamsStrategies() const {
    std::lock_guard lock(state_->mutex);
    return state_->strategies;
}

std::vector<int> FakeWhisper::segmentTextIndices() const {
    std::lock_guard lock(state_->mutex);
    return state_->segmentIndices;
}

std::vector<whisper_context*> FakeWhisper::contexts() const {
    std::lock_guard lock(state_->mutex);
    std::vector<whisper_context*> handedOut;
    for (const auto& context : state_->contexts)
        handedOut.push_back(context.get());
    return handedOut;
}

int FakeWhisper::liveContexts() const {
    std::lock_guard lock(state_->mutex);
    int live = 0;
    for (const auto& context : state_->contexts)
        live += context->freed ? 0 : 1;
    return live;
}

std::vector<std::string> FakeWhisper::problems() const {
    std::lock_guard lock(state_->mutex);
    // Works on a copy, so unfreed contexts are judged afresh each time: with one live context the
    // list holds "context 1 not freed", and after whisper_free that line is gone from the next
    // result.
    std::vector<std::string> found = state_->violations;
    for (const auto& context : state_->contexts) {
        if (!context->freed)
            found.push_back("context " + std::to_string(context->serial) + " not freed");
    }
    return found;
}

}  // namespace fake

using fake::FakeWhisper;

namespace fake {

// A friend of FakeWhisper, which is how the C functions below reach the private state_.
FakeWhisper::State& whisperState() {
    return *whisper().state_;
}

}  // namespace fake

using fake::whisperState;

namespace fake {
namespace {

// The scripted outcome of a load, logged by the caller.
whisper_context* scriptedLoad(FakeWhisper::State& s, LoadCall call) {
    s.loads.push_back(std::move(call));
    switch (s.loadOutcome) {
        case fake::LoadOutcome::Null:
            return nullptr;
        case fake::LoadOutcome::Throws:
            throw std::runtime_error("scripted load failure");
        case fake::LoadOutcome::Context:
            break;
    }
    auto context = std::make_unique<whisper_context>();
    context->serial = static_cast<int>(s.contexts.size()) + 1;
    s.contexts.push_back(std::move(context));
    return s.contexts.back().get();
}

}  // namespace
}  // namespace fake

extern "C" {

void ggml_backend_load_all(void) {
    auto observer = whisperState().enter("ggml_backend_load_all");
    fake::notify(observer, "ggml_backend_load_all");
}

void ggml_backend_load_all_from_path(const char* dir_path) {
    auto observer = whisperState().enter("ggml_backend_load_all_from_path");
    fake::notify(observer, "ggml_backend_load_all_from_path");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    s.backendDirectories.push_back(dir_path == nullptr ? "(null)" : dir_path);
    s.backendsLoaded = true;
}

ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type) {
    auto observer = whisperState().enter("ggml_backend_dev_by_type");
    fake::notify(observer, "ggml_backend_dev_by_type");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    const bool cpu = s.cpuBackend == fake::CpuBackend::BuiltIn ||
                     (s.cpuBackend == fake::CpuBackend::InDirectory && s.backendsLoaded);
    // Only compared with null by the code under test.
    static int device;
    return type == GGML_BACKEND_DEVICE_TYPE_CPU && cpu
               ? reinterpret_cast<ggml_backend_dev_t>(&device)
               : nullptr;
}

whisper_context_params whisper_context_default_params(void) {
    auto observer = whisperState().enter("whisper_context_default_params");
    fake::notify(observer, "whisper_context_default_params");
    return FakeWhisper::contextDefaults();
}

whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                    whisper_context_params params) {
    auto observer = whisperState().enter("whisper_init_from_file_with_params");
    fake::notify(observer, "whisper_init_from_file_with_params");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    fake::LoadCall call;
    call.path = path_model == nullptr ? std::string("(null)") : std::string(path_model);
    call.params = params;
    return fake::scriptedLoad(s, std::move(call));
}

whisper_context* whisper_init_from_buffer_with_params(void* buffer, size_t buffer_size,
                                                      whisper_context_params params) {
    auto observer = whisperState().enter("whisper_init_from_buffer_with_params");
    fake::notify(observer, "whisper_init_from_buffer_with_params");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    fake::LoadCall call;
    call.params = params;
    call.fromBuffer = true;
    if (buffer != nullptr)
        call.bytes.assign(static_cast<const char*>(buffer), buffer_size);
    return fake::scriptedLoad(s, std::move(call));
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    auto observer = whisperState().enter("whisper_full_default_params");
    fake::notify(observer, "whisper_full_default_params");
    FakeWhisper::State& s = whisperState();
    std::function<void(whisper_full_params&)> edit;
    {
        std::lock_guard lock(s.mutex);
        s.strategies.push_back(strategy);
        // Copied out so that the edit runs without the lock and may use the fake itself.
        edit = s.defaultParamsEdit;
    }
    // Both strategies start from the greedy values with only the strategy field replaced. The edit
    // comes last and can override any field, the strategy included.
    whisper_full_params params = FakeWhisper::greedyDefaults();
    params.strategy = strategy;
    if (edit)
        edit(params);
    return params;
}

// Works in three stages: record the arguments and take an outcome under the lock, run the
// outcome's action unlocked, then lock again to check the context and apply the outcome.
int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples,
                 int n_samples) {
    auto observer = whisperState().enter("whisper_full");
    fake::notify(observer, "whisper_full");
    FakeWhisper::State& s = whisperState();
    fake::WhisperOutcome outcome;
    {
        std::lock_guard lock(s.mutex);
        fake::FullCall call;
        call.context = ctx;
        call.params = params;
        // The record holds only a pointer, whose text may be gone by the time a test looks, so the
        // text is copied.
        if (params.language != nullptr)
            call.language = std::string(params.language);
        call.samplesAddress = samples;
        call.sampleCount = n_samples;
        // A null pointer or a count of zero or less leaves the copy empty; the address and count
        // above still show what was passed.
        if (samples != nullptr && n_samples > 0)
            call.samples.assign(samples, samples + n_samples);
        s.fullCalls.push_back(std::move(call));
        // Taken before the context is checked, so a call on a bad context uses up a queued outcome
        // as well.
        if (!s.outcomes.empty()) {
            outcome = std::move(s.outcomes.front());
            s.outcomes.pop_front();
        } else {
            outcome = s.defaultOutcome;
        }
    }
    // May call the fake, even to free this context.
    if (outcome.during)
        outcome.during();

    std::lock_guard lock(s.mutex);
    // Checked after the action, so a context freed during the call is caught: the misuse is
    // recorded and -1 returned.
    whisper_context* context = s.live(ctx, "whisper_full");
    if (context == nullptr)
        return -1;
    context->decoded = true;
    if (outcome.throws || outcome.result != 0) {
        // Set before throwing or returning, so a failed call leaves exactly one segment for
        // careless readers to find.
        context->segments = {std::string("stale")};
        if (outcome.throws)
            throw std::out_of_range("unordered_map::at");
        return outcome.result;
    }
    context->segments = std::move(outcome.segments);
    return 0;
}

int whisper_full_n_segments(whisper_context* ctx) {
    auto observer = whisperState().enter("whisper_full_n_segments");
    fake::notify(observer, "whisper_full_n_segments");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    whisper_context* context = s.live(ctx, "whisper_full_n_segments");
    if (context == nullptr)
        return 0;
    // Recorded as misuse, yet the call goes on and returns 0, since a new context has no segments.
    if (!context->decoded)
        s.violations.push_back("whisper_full_n_segments before any whisper_full");
    return static_cast<int>(context->segments.size());
}

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    auto observer = whisperState().enter("whisper_full_get_segment_text");
    fake::notify(observer, "whisper_full_get_segment_text");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    // Logged before any check, so segmentTextIndices() also shows indices that were refused.
    s.segmentIndices.push_back(i_segment);
    whisper_context* context = s.live(ctx, "whisper_full_get_segment_text");
    if (context == nullptr)
        return nullptr;
    // With two segments, 0 and 1 are valid; 2 or -1 gives null and a recorded problem. Before any
    // whisper_full every index is out of range.
    if (i_segment < 0 || static_cast<std::size_t>(i_segment) >= context->segments.size()) {
        s.violations.push_back("segment index " + std::to_string(i_segment) + " out of range");
        return nullptr;
    }
    const auto& text = context->segments[static_cast<std::size_t>(i_segment)];
    return text ? text->c_str() : nullptr;
}

void whisper_free(whisper_context* ctx) {
    auto observer = whisperState().enter("whisper_free");
    fake::notify(observer, "whisper_free");
    FakeWhisper::State& s = whisperState();
    std::lock_guard lock(s.mutex);
    // The call is already logged and counted, but null is not recorded as misuse.
    if (ctx == nullptr)
        return;  // whisper.cpp does nothing for null
    whisper_context* context = s.live(ctx, "whisper_free");
    if (context != nullptr)
        context->freed = true;
}

}  // extern "C"
