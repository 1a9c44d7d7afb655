#include "audio/platform/pulse/frame_joiner.h"

#include <cstring>

FrameJoiner::Packet FrameJoiner::take(const BYTE* data, std::size_t length) {
    Packet packet;
    if (length == 0)
        return packet;
    if (data != nullptr && carry_.empty() && length % frameBytes_ == 0) {
        packet.data = data;
        packet.frames = static_cast<UINT32>(length / frameBytes_);
        packet.inPlace = true;
        return packet;
    }
    if (data == nullptr && carry_.empty()) {
        packet.frames = static_cast<UINT32>(length / frameBytes_);
        // The hole's broken frame is silence in front of the next bytes.
        carry_.assign(length % frameBytes_, 0);
        return packet;
    }
    // The carried bytes and this fragment (a hole counts as zeros here), in whole frames.
    std::vector<BYTE> bytes = carry_;
    bytes.resize(carry_.size() + length, 0);
    if (data != nullptr)
        std::memcpy(bytes.data() + carry_.size(), data, length);
    const std::size_t whole = bytes.size() - bytes.size() % frameBytes_;
    carry_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
    bytes.resize(whole);
    joined_ = std::move(bytes);
    packet.frames = static_cast<UINT32>(whole / frameBytes_);
    packet.data = joined_.data();
    return packet;
}
