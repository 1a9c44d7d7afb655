// Where the loopback set-up can fail, shared by the capture and the recording tests: the calls
// each failure leaves in the log (clock calls aside), so the order of set-up and clean-up is
// checked call by call.
#pragma once

#include <string>
#include <vector>

struct LoopbackSetupFailure {
    const char* failingCall;
    bool mixFormatObtained;
    std::vector<std::string> log;
};

inline const std::vector<std::string>& loopbackSetupPrefix() {
    static const std::vector<std::string> calls = {
        "CoInitialize",
        "CoCreateInstance",
        "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
        "IMMDevice::Activate",
        "IAudioClient::GetMixFormat",
        "IAudioClient::Initialize",
        "IAudioClient::GetService",
        "IAudioClient::Start",
    };
    return calls;
}

// The log up to and including the failing set-up call, then its clean-up.
inline std::vector<std::string> failedSetupLog(std::size_t callsMade,
                                               const std::vector<std::string>& cleanup) {
    std::vector<std::string> log(
        loopbackSetupPrefix().begin(),
        loopbackSetupPrefix().begin() + static_cast<std::ptrdiff_t>(callsMade));
    log.insert(log.end(), cleanup.begin(), cleanup.end());
    return log;
}

inline std::vector<LoopbackSetupFailure> loopbackSetupFailures() {
    return {
        {"CoInitialize", false, {"CoInitialize"}},
        {"CoCreateInstance", false, failedSetupLog(2, {"CoUninitialize"})},
        {"IMMDeviceEnumerator::GetDefaultAudioEndpoint", false,
         failedSetupLog(3, {"IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IMMDevice::Activate", false,
         failedSetupLog(4,
                        {"IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioClient::GetMixFormat", false,
         failedSetupLog(5, {"IAudioClient::Release", "IMMDevice::Release",
                            "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioClient::Initialize", true,
         failedSetupLog(6, {"CoTaskMemFree", "IAudioClient::Release", "IMMDevice::Release",
                            "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioClient::GetService", true,
         failedSetupLog(7, {"CoTaskMemFree", "IAudioClient::Release", "IMMDevice::Release",
                            "IMMDeviceEnumerator::Release", "CoUninitialize"})},
        {"IAudioClient::Start", true,
         failedSetupLog(8,
                        {"CoTaskMemFree", "IAudioCaptureClient::Release", "IAudioClient::Release",
                         "IMMDevice::Release", "IMMDeviceEnumerator::Release", "CoUninitialize"})},
    };
}

// gtest prints the row by its failing call.
inline std::string setupFailureName(const LoopbackSetupFailure& row) {
    std::string name;
    for (const char* c = row.failingCall; *c != '\0'; ++c)
        if (*c != ':')
            name += *c;
    return name;
}
