// The COM runtime functions and the virtual millisecond clock.
#include <algorithm>
#include <thread>

#include "fake_state.h"

namespace fake {
// Each function here opens a CallScope, which takes the fake's lock, logs the call and works out
// whether a failure is forced on it, and then works on the state shared with the fake devices.
// CoInitialize and CoUninitialize keep a nesting depth per thread, and CallScope reads that depth
// to refuse interface calls on a thread without COM. Time moves only when it is told to: Sleep
// adds to the virtual clock and then runs the actions that fell due.
IMMDeviceEnumerator* newDeviceEnumerator(FakePlatform::State& s);
}

using fake::CallScope;

HRESULT CoInitialize(LPVOID pvReserved) {
    CallScope call("CoInitialize", pvReserved == nullptr ? "null" : "non-null", nullptr, false);
    // Returns before the depth is raised, so a failed call must not be paired with CoUninitialize;
    // at depth 0 that pairing is recorded as a violation.
    if (call.isForced())
        return call.finish(call.forced());
    int& depth = call.s.threads[std::this_thread::get_id()].comDepth;
    ++depth;
    // The first call takes the depth from 0 to 1 and gives S_OK, a second takes it to 2 and gives
    // S_FALSE. Both are successes and both need their own CoUninitialize.
    return call.finish(depth == 1 ? S_OK : S_FALSE);
}

void CoUninitialize() {
    CallScope call("CoUninitialize", "", nullptr, false);
    int& depth = call.s.threads[std::this_thread::get_id()].comDepth;
    if (depth == 0) {
        call.s.violation("CoUninitialize on thread " + std::to_string(call.s.currentThread()) +
                         " without COM");
        return;
    }
    --depth;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    const bool enumeratorClass = rclsid == CLSID_MMDeviceEnumerator;
    CallScope call("CoCreateInstance",
                   std::string(enumeratorClass ? "MMDeviceEnumerator" : "unknown class") +
                       ", outer=" + (pUnkOuter == nullptr ? "null" : "non-null") +
                       ", context=" + fake::hex(dwClsContext) + ", " + fake::interfaceNameOf(riid),
                   nullptr);
    if (call.isForced())
        return call.finish(call.forced());
    if (ppv == nullptr)
        return call.finish(E_POINTER);
    if (!enumeratorClass)
        return call.finish(REGDB_E_CLASSNOTREG);
    if (pUnkOuter != nullptr)
        return call.finish(E_INVALIDARG);
    if (!(riid == IID_IMMDeviceEnumerator)) {
        *ppv = nullptr;
        return call.finish(E_NOINTERFACE);
    }
    *ppv = fake::newDeviceEnumerator(call.s);
    return call.finish(S_OK);
}

void CoTaskMemFree(LPVOID pv) {
    CallScope call("CoTaskMemFree", pv == nullptr ? "null" : "block", nullptr, false);
    if (pv == nullptr)
        return;
    // Freed blocks stay in the list, so a second free still finds its block and is told apart from
    // a pointer that never came from the fake.
    for (auto& block : call.s.mixBlocks) {
        if (block->bytes.data() == pv) {
            if (block->freed) {
                call.s.violation("mix format freed again");
            } else {
                block->freed = true;
                // Whatever still reads it gets nonsense, not the old format.
                std::fill(block->bytes.begin(), block->bytes.end(), BYTE{0xDD});
            }
            return;
        }
    }
    call.s.violation("CoTaskMemFree of a block the fake did not allocate");
}

DWORD GetTickCount() {
    CallScope call("GetTickCount", "", nullptr, false);
    return static_cast<DWORD>(call.s.startTick + call.s.now);
}

void Sleep(DWORD dwMilliseconds) {
    std::vector<std::function<void()>> due;
    {
        // The inner block ends the CallScope, and the lock with it, before the due actions run.
        CallScope call("Sleep", std::to_string(dwMilliseconds), nullptr, false);
        due = call.s.advanceLocked(dwMilliseconds);
    }
    fake::runActions(due);
    std::this_thread::yield();
}
