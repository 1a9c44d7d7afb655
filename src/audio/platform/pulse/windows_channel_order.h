// The channel order of a Windows mix format, for a sink's channels: first the channels that have a
// Windows speaker, in the order of the speakers' bits in the channel mask; then those that have
// none (aux channels), as the sink has them. Streams are opened in this order and the mix format
// declares it, so that a recording or a clip's channels mean the same as on Windows.
#pragma once

#include <pulse/channelmap.h>

#include "audio/platform/coreaudio.h"

struct WindowsChannelOrder {
    pa_channel_map map;  // the sink's positions in that order
    DWORD channelMask;   // the speakers of the leading channels
};

// A map whose positions are not all different is kept as it is, since the server matches a
// stream's channels to the sink's by position; its mask then names only the leading channels
// that happen to be in Windows order.
WindowsChannelOrder windowsChannelOrder(const pa_channel_map& sinkMap);
