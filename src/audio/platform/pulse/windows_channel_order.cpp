#include "audio/platform/pulse/windows_channel_order.h"

#include <algorithm>

namespace {

// The Windows speaker of a position; 0 for a position that has none.
DWORD speakerOf(pa_channel_position_t position) {
    switch (position) {
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return SPEAKER_FRONT_LEFT;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return SPEAKER_FRONT_RIGHT;
        // Windows' mono layout is its front centre speaker alone.
        case PA_CHANNEL_POSITION_MONO:
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return SPEAKER_FRONT_CENTER;
        case PA_CHANNEL_POSITION_LFE:
            return SPEAKER_LOW_FREQUENCY;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return SPEAKER_BACK_LEFT;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return SPEAKER_BACK_RIGHT;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return SPEAKER_FRONT_LEFT_OF_CENTER;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return SPEAKER_FRONT_RIGHT_OF_CENTER;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return SPEAKER_BACK_CENTER;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return SPEAKER_SIDE_LEFT;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return SPEAKER_SIDE_RIGHT;
        case PA_CHANNEL_POSITION_TOP_CENTER:
            return SPEAKER_TOP_CENTER;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
            return SPEAKER_TOP_FRONT_LEFT;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
            return SPEAKER_TOP_FRONT_CENTER;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
            return SPEAKER_TOP_FRONT_RIGHT;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
            return SPEAKER_TOP_BACK_LEFT;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
            return SPEAKER_TOP_BACK_CENTER;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
            return SPEAKER_TOP_BACK_RIGHT;
        default:
            return 0;
    }
}

bool positionsDiffer(const pa_channel_map& map) {
    for (unsigned i = 0; i < map.channels; ++i)
        for (unsigned j = i + 1; j < map.channels; ++j)
            if (map.map[i] == map.map[j])
                return false;
    return true;
}

}  // namespace

WindowsChannelOrder windowsChannelOrder(const pa_channel_map& sinkMap) {
    WindowsChannelOrder order{sinkMap, 0};
    if (!pa_channel_map_valid(&sinkMap))
        return order;
    pa_channel_position_t* first = order.map.map;
    pa_channel_position_t* last = first + order.map.channels;
    if (positionsDiffer(sinkMap)) {
        // The speakers' bits rise in Windows order; the channels without one go last.
        std::stable_sort(first, last, [](pa_channel_position_t a, pa_channel_position_t b) {
            const DWORD speakerA = speakerOf(a);
            const DWORD speakerB = speakerOf(b);
            return speakerA != 0 && (speakerB == 0 || speakerA < speakerB);
        });
    }
    DWORD previous = 0;
    for (const pa_channel_position_t* channel = first; channel != last; ++channel) {
        const DWORD speaker = speakerOf(*channel);
        if (speaker <= previous)
            break;
        order.channelMask |= speaker;
        previous = speaker;
    }
    return order;
}
