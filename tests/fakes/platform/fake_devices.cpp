// The device enumerator, the devices, the peak meter and the audio sessions.
#include "fake_state.h"

namespace fake {

// Plays the Core Audio objects other than the audio client as a chain in which each one hands out
// the next: the enumerator gives a device, the device gives a meter or a session manager, and the
// manager leads through a session enumerator to single sessions. Every method but Release opens a
// CallScope first and returns the forced failure, if there is one, before it touches an out
// parameter. Answers come from the shared script: the peak and the device presence are read at the
// time of the call, while the sessions are copied when their enumerator is made.
IAudioClient* newAudioClient(FakePlatform::State& s);

namespace {

const char* flowName(EDataFlow flow) {
    switch (flow) {
        case eRender:
            return "eRender";
        case eCapture:
            return "eCapture";
        case eAll:
            return "eAll";
    }
    // Reached by a value outside the enum: the switch has no default, so such a value still gets a
    // text for the log.
    return "unknown";
}

const char* roleName(ERole role) {
    switch (role) {
        case eConsole:
            return "eConsole";
        case eMultimedia:
            return "eMultimedia";
        case eCommunications:
            return "eCommunications";
    }
    return "unknown";
}

struct FakeMeter final : IAudioMeterInformation, TrackedObject {
    // Goes to releaseTracked, which lowers the count but does not delete the object. The memory
    // must outlive the last reference, so that a later call on it can be reported instead of
    // reading freed memory.
    ULONG Release() override { return releaseTracked(*this); }

    // Reads the scripted peak on each call, so a setPeak between two calls shows up in a meter
    // that was activated earlier.
    HRESULT GetPeakValue(float* pfPeak) override {
        CallScope call("IAudioMeterInformation::GetPeakValue", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (pfPeak == nullptr)
            return call.finish(E_POINTER);
        *pfPeak = call.s.peak;
        return call.finish(S_OK);
    }
};

// One session as handed out by GetSession. It carries its own copy of the script entry, so it
// depends neither on the enumerator nor on later changes to the script; the index only labels its
// calls in the log.
struct FakeSessionControl final : IAudioSessionControl, TrackedObject {
    int index = 0;
    SessionScript script;

    ULONG Release() override { return releaseTracked(*this); }

    HRESULT GetState(AudioSessionState* pRetVal) override {
        CallScope call("IAudioSessionControl::GetState", "session=" + std::to_string(index), this);
        if (call.isForced())
            return call.finish(call.forced());
        if (pRetVal == nullptr)
            return call.finish(E_POINTER);
        // Written also when failing, so code that ignores the result counts the session.
        *pRetVal = script.state;
        return call.finish(script.stateUnreadable ? E_FAIL : S_OK);
    }
};

// Answers from a snapshot of the scripted sessions, so the count and the valid indexes stay the
// same for as long as the enumerator is in use.
struct FakeSessionEnumerator final : IAudioSessionEnumerator, TrackedObject {
    std::vector<SessionScript> sessions;  // as scripted when the enumerator was made

    ULONG Release() override { return releaseTracked(*this); }

    HRESULT GetCount(int* SessionCount) override {
        CallScope call("IAudioSessionEnumerator::GetCount", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (SessionCount == nullptr)
            return call.finish(E_POINTER);
        *SessionCount = static_cast<int>(sessions.size());
        return call.finish(S_OK);
    }

    HRESULT GetSession(int SessionCount, IAudioSessionControl** Session) override {
        CallScope call("IAudioSessionEnumerator::GetSession",
                       "index=" + std::to_string(SessionCount), this);
        if (call.isForced())
            return call.finish(call.forced());
        if (Session == nullptr)
            return call.finish(E_POINTER);
        // With two sessions, 0 and 1 are accepted, while 2 and -1 give E_INVALIDARG and leave the
        // out pointer as it was.
        if (SessionCount < 0 || static_cast<std::size_t>(SessionCount) >= sessions.size())
            return call.finish(E_INVALIDARG);
        const SessionScript& script = sessions[static_cast<std::size_t>(SessionCount)];
        // Fails and NullPointer return before an object is made, so they add nothing that the
        // caller has to release.
        switch (script.delivery) {
            case SessionDelivery::Fails:
                return call.finish(E_FAIL);
            case SessionDelivery::NullPointer:
                *Session = nullptr;
                return call.finish(S_OK);
            case SessionDelivery::Session:
                break;
        }
        auto control = std::make_unique<FakeSessionControl>();
        control->index = SessionCount;
        control->script = script;
        *Session = adopt(call.s, std::move(control), "IAudioSessionControl");
        return call.finish(S_OK);
    }
};

struct FakeSessionManager final : IAudioSessionManager2, TrackedObject {
    ULONG Release() override { return releaseTracked(*this); }

    HRESULT GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) override {
        CallScope call("IAudioSessionManager2::GetSessionEnumerator", "", this);
        if (call.isForced())
            return call.finish(call.forced());
        if (SessionEnum == nullptr)
            return call.finish(E_POINTER);
        auto enumerator = std::make_unique<FakeSessionEnumerator>();
        // The copy is made while the CallScope holds the lock. A session added afterwards is seen
        // only through an enumerator obtained later.
        enumerator->sessions = call.s.sessions;
        *SessionEnum = adopt(call.s, std::move(enumerator), "IAudioSessionEnumerator");
        return call.finish(S_OK);
    }
};

// Stands for either default device; the flow, set by GetDefaultAudioEndpoint, decides which
// interfaces Activate will give.
struct FakeDevice final : IMMDevice, TrackedObject {
    EDataFlow flow = eRender;

    ULONG Release() override { return releaseTracked(*this); }

    HRESULT Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                     void** ppInterface) override {
        const std::string wanted = interfaceNameOf(iid);
        CallScope call("IMMDevice::Activate",
                       wanted + ", context=" + hex(dwClsCtx) +
                           ", params=" + (pActivationParams == nullptr ? "null" : "non-null"),
                       this);
        if (call.isForced())
            return call.finish(call.forced());
        if (ppInterface == nullptr)
            return call.finish(E_POINTER);
        // The flow and the IID have to match together: asking the recording device for
        // IAudioClient passes all three tests by and ends in E_NOINTERFACE with a null pointer.
        if (flow == eRender && iid == IID_IAudioClient) {
            *ppInterface = newAudioClient(call.s);
            return call.finish(S_OK);
        }
        // The out parameter is a void pointer, which loses the type. The object has two bases, so
        // it is converted to the interface first: the caller casts the void pointer back to
        // exactly that type.
        if (flow == eRender && iid == IID_IAudioMeterInformation) {
            *ppInterface = static_cast<IAudioMeterInformation*>(
                adopt(call.s, std::make_unique<FakeMeter>(), "IAudioMeterInformation"));
            return call.finish(S_OK);
        }
        if (flow == eCapture && iid == IID_IAudioSessionManager2) {
            *ppInterface = static_cast<IAudioSessionManager2*>(
                adopt(call.s, std::make_unique<FakeSessionManager>(), "IAudioSessionManager2"));
            return call.finish(S_OK);
        }
        *ppInterface = nullptr;
        return call.finish(E_NOINTERFACE);
    }
};

struct FakeDeviceEnumerator final : IMMDeviceEnumerator, TrackedObject {
    ULONG Release() override { return releaseTracked(*this); }

    HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                    IMMDevice** ppEndpoint) override {
        // The role goes into the log and nowhere else; all roles get the same device.
        CallScope call("IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                       std::string(flowName(dataFlow)) + ", " + roleName(role), this);
        if (call.isForced())
            return call.finish(call.forced());
        if (ppEndpoint == nullptr)
            return call.finish(E_POINTER);
        // Only eRender and eCapture can match, so eAll gives E_NOTFOUND even when both devices are
        // present.
        const bool present = (dataFlow == eRender && call.s.renderDevicePresent) ||
                             (dataFlow == eCapture && call.s.captureDevicePresent);
        if (!present) {
            *ppEndpoint = nullptr;
            return call.finish(E_NOTFOUND);
        }
        auto device = std::make_unique<FakeDevice>();
        device->flow = dataFlow;
        *ppEndpoint = adopt(call.s, std::move(device), "IMMDevice");
        return call.finish(S_OK);
    }
};

}  // namespace

// The way in for CoCreateInstance, since the enumerator type is local to its file. It is called
// while the CallScope of CoCreateInstance is still open, so the state it gets is already locked.
IMMDeviceEnumerator* newDeviceEnumerator(FakePlatform::State& s) {
    return adopt(s, std::make_unique<FakeDeviceEnumerator>(), "IMMDeviceEnumerator");
}

}  // namespace fake
