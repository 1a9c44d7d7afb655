#include "audio/warning_playback.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "audio/com_release.h"
#include "audio/default_endpoint.h"
#include "audio/float_mix_format.h"
#include "audio/platform/coreaudio.h"
#include "audio/wav_reader.h"
#include "cli/event_stream.h"

namespace {

constexpr float kWarningGain = 1.05f;
constexpr float kSampleScale = 1.0f / 32768.0f;               // 2^-15, exact
constexpr REFERENCE_TIME kEndpointBufferDuration = 10000000;  // 1 s in 100 ns units
constexpr DWORD kFeedPollMs = 10;
constexpr DWORD kDrainPollMs = 50;
// A device that neither takes nor plays a frame for this long has stopped answering; without
// a bound both loops would wait on it for ever.
constexpr DWORD kStallLimitMs = 2000;

// KSDATAFORMAT_SUBTYPE_PCM as stored in a file.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Only 16-bit PCM with a channel is read as what it is; anything else would be noise, a
// division by zero or a read past the data.
bool isPlayable(const WavClip& clip) {
    if (clip.bitsPerSample != 16 || clip.channels == 0)
        return false;
    if (clip.formatTag == WAVE_FORMAT_PCM)
        return true;
    return clip.formatTag == WAVE_FORMAT_EXTENSIBLE && clip.subFormat == kPcmSubFormat;
}

float convertSample(std::int16_t sample) {
    float value = static_cast<float>(sample) * kSampleScale;
    value *= kWarningGain;
    if (value > 1.0f)
        value = 1.0f;
    if (value < -1.0f)
        value = -1.0f;
    return value;
}

std::int16_t sampleAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    return static_cast<std::int16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Device channel j carries clip channel j: no up-mix, no down-mix. False when the buffer
// cannot be had.
bool convertClip(const WavClip& clip, UINT64 frameCount, WORD mixChannels,
                 std::vector<float>& converted) {
    const UINT64 elements = frameCount * mixChannels;
    try {
        if (elements > converted.max_size())
            return false;
        converted.assign(static_cast<std::size_t>(elements), 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    const WORD shared = std::min(clip.channels, mixChannels);
    for (UINT64 i = 0; i < frameCount; ++i)
        for (WORD j = 0; j < shared; ++j)
            converted[i * mixChannels + j] =
                convertSample(sampleAt(clip.sampleBytes, 2 * (i * clip.channels + j)));
    return true;
}

bool stalledSince(DWORD lastProgressTick) {
    return GetTickCount() - lastProgressTick >= kStallLimitMs;
}

// Tops the endpoint buffer up every 10 ms until every frame has been handed over.
bool feed(IAudioClient& audioClient, IAudioRenderClient& renderClient,
          const std::vector<float>& converted, UINT64 frameCount, WORD mixChannels,
          UINT32 bufferFrames) {
    UINT64 framesWritten = 0;
    DWORD lastProgress = GetTickCount();
    while (framesWritten < frameCount) {
        Sleep(kFeedPollMs);
        bool wrote = false;
        UINT32 queued = 0;
        // A failed padding call leaves no count to work on: that pass writes nothing.
        if (SUCCEEDED(audioClient.GetCurrentPadding(&queued))) {
            const UINT32 room = bufferFrames - queued;
            BYTE* data = nullptr;
            if (room != 0) {
                const UINT32 k =
                    static_cast<UINT32>(std::min<UINT64>(room, frameCount - framesWritten));
                if (SUCCEEDED(renderClient.GetBuffer(k, &data))) {
                    std::memcpy(data, converted.data() + framesWritten * mixChannels,
                                std::size_t{k} * mixChannels * sizeof(float));
                    renderClient.ReleaseBuffer(k, 0);
                    framesWritten += k;
                    wrote = true;
                }
            }
        }
        if (wrote)
            lastProgress = GetTickCount();
        else if (stalledSince(lastProgress))
            return false;
    }
    return true;
}

// Waits every 50 ms until the device reports nothing queued.
bool drain(IAudioClient& audioClient) {
    DWORD lastProgress = GetTickCount();
    UINT32 fewestQueued = UINT32_MAX;
    for (;;) {
        Sleep(kDrainPollMs);
        UINT32 queued = 0;
        if (SUCCEEDED(audioClient.GetCurrentPadding(&queued))) {
            if (queued == 0)
                return true;
            if (queued < fewestQueued) {
                fewestQueued = queued;
                lastProgress = GetTickCount();
                continue;
            }
        }
        if (stalledSince(lastProgress))
            return false;
    }
}

// Converts the whole clip, then starts, feeds, drains and stops the stream. Reports
// "warn_complete" once the device has played everything.
bool playClip(const WavClip& clip, IAudioClient& audioClient, IAudioRenderClient& renderClient,
              const WAVEFORMATEX& mixFormat) {
    const UINT64 frameSize = UINT64{clip.bitsPerSample / 8u} * clip.channels;
    const UINT64 frameCount = clip.sampleBytes.size() / frameSize;
    const WORD mixChannels = mixFormat.nChannels;
    std::vector<float> converted;
    if (!convertClip(clip, frameCount, mixChannels, converted))
        return false;

    // The buffer size must come from a call that answered.
    UINT32 bufferFrames = 0;
    if (FAILED(audioClient.GetBufferSize(&bufferFrames)))
        return false;
    if (FAILED(audioClient.Start()))
        return false;
    const bool played =
        feed(audioClient, renderClient, converted, frameCount, mixChannels, bufferFrames) &&
        drain(audioClient);
    audioClient.Stop();
    std::vector<float>().swap(converted);
    if (played)
        emitStatus("warn_complete");
    return played;
}

}  // namespace

int runWarn(const std::string& wavPath) {
    if (FAILED(CoInitialize(nullptr))) {
        emitError("COM init failed");
        return 1;
    }
    WavClip clip;
    if (!loadWav(wavPath, clip) || !isPlayable(clip)) {
        emitError("failed to load WAV: " + wavPath);
        CoUninitialize();
        return 1;
    }

    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* audioClient = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    IAudioRenderClient* renderClient = nullptr;
    bool played = false;

    HRESULT hr =
        activateDefaultEndpoint(eRender, IID_IAudioClient, enumerator, device, audioClient);
    if (SUCCEEDED(hr))
        hr = audioClient->GetMixFormat(&mixFormat);
    // The converted samples are written as 32-bit floats, one per mix channel.
    if (SUCCEEDED(hr) && !isFloat32MixFormat(*mixFormat))
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kEndpointBufferDuration, 0,
                                     mixFormat, nullptr);
    if (SUCCEEDED(hr))
        hr = audioClient->GetService(IID_IAudioRenderClient,
                                     reinterpret_cast<void**>(&renderClient));
    if (SUCCEEDED(hr))
        played = playClip(clip, *audioClient, *renderClient, *mixFormat);

    freeMixFormat(mixFormat);
    releaseAndClear(renderClient);
    releaseAndClear(audioClient);
    releaseAndClear(device);
    releaseAndClear(enumerator);
    CoUninitialize();
    if (!played) {
        emitError("playback failed");
        return 1;
    }
    return 0;
}
