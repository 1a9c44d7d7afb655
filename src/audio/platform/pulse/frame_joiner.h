// Packets of whole frames out of the fragments of a record stream. The server's fragments need
// not end on a frame: the bytes of a split frame are carried over and joined with the next
// fragment. A hole (a span the server has no data for) stands for silence: as a packet without
// data where it covers whole frames, as zeros where it meets a split frame.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/platform/coreaudio.h"

class FrameJoiner {
  public:
    explicit FrameJoiner(UINT32 frameBytes) : frameBytes_(frameBytes) {}

    // What a fragment makes. frames 0: no packet yet (its bytes are carried). data: the packet's
    // bytes, null for a hole; inPlace: they are the fragment's own, which must then stay with the
    // stream until the packet has been read; otherwise the fragment is done with at once.
    struct Packet {
        const BYTE* data = nullptr;
        UINT32 frames = 0;
        bool inPlace = false;
    };

    // Takes the fragment at the head of the stream: length bytes at data, or a hole of length
    // bytes when data is null. A joined packet's bytes stay valid until the next call.
    Packet take(const BYTE* data, std::size_t length);

  private:
    UINT32 frameBytes_;
    std::vector<BYTE> carry_;   // bytes of a frame not complete yet
    std::vector<BYTE> joined_;  // the latest packet put together from carried and new bytes
};
