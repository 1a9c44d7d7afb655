// The reference count of the provider's objects. Nothing here hands out a second reference,
// so every object starts with one and the Release that takes it to zero frees it.
#pragma once

#include <atomic>

#include "audio/platform/coreaudio.h"

template <class Interface>
class ComObject : public Interface {
  public:
    ULONG Release() override {
        const ULONG remaining = --references_;
        if (remaining == 0)
            delete this;
        return remaining;
    }

  protected:
    ComObject() = default;
    ~ComObject() override = default;

  private:
    std::atomic<ULONG> references_{1};
};
