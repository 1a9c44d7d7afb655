#include "audio/platform/pulse/windows_channel_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string named(const pa_channel_map& map) {
    char text[PA_CHANNEL_MAP_SNPRINT_MAX];
    return pa_channel_map_snprint(text, sizeof text, &map);
}

// All eighteen speakers, last bit first; then aux channels around them: 32 channels.
std::string everySpeakerBackwardsAmongAux() {
    const std::string speakers =
        "top-rear-right,top-rear-center,top-rear-left,top-front-right,top-front-center,"
        "top-front-left,top-center,side-right,side-left,rear-center,front-right-of-center,"
        "front-left-of-center,rear-right,rear-left,lfe,front-center,front-right,front-left";
    std::string map = "aux0," + speakers;
    for (int aux = 1; aux < 14; ++aux)
        map += ",aux" + std::to_string(aux);
    return map;
}

std::string everySpeakerInOrderThenAux() {
    std::string map =
        "front-left,front-right,front-center,lfe,rear-left,rear-right,front-left-of-center,"
        "front-right-of-center,rear-center,side-left,side-right,top-center,top-front-left,"
        "top-front-center,top-front-right,top-rear-left,top-rear-center,top-rear-right";
    for (int aux = 0; aux < 14; ++aux)
        map += ",aux" + std::to_string(aux);
    return map;
}

struct Case {
    const char* what;
    std::string sink;
    std::string windowsOrder;
    DWORD channelMask;
};

TEST(WindowsChannelOrder, PutsTheSpeakersInMaskOrderAndTheChannelsWithoutOneAfter) {
    const std::vector<Case> cases = {
        {"mono is the front centre speaker", "mono", "mono", SPEAKER_FRONT_CENTER},
        {"stereo", "front-left,front-right", "front-left,front-right", 0x3},
        {"stereo the other way round", "front-right,front-left", "front-left,front-right", 0x3},
        {"5.1 in ALSA's order", "front-left,front-right,rear-left,rear-right,front-center,lfe",
         "front-left,front-right,front-center,lfe,rear-left,rear-right", 0x3F},
        {"5.1 with side speakers", "front-left,front-right,front-center,lfe,side-left,side-right",
         "front-left,front-right,front-center,lfe,side-left,side-right", 0x60F},
        {"PulseAudio's default for 8 channels",
         "front-left,front-left-of-center,front-center,front-right,front-right-of-center,"
         "rear-center,aux0,aux1",
         "front-left,front-right,front-center,front-left-of-center,front-right-of-center,"
         "rear-center,aux0,aux1",
         0x1C7},
        {"aux channels among speakers", "aux0,front-right,front-left,aux1,lfe,front-center",
         "front-left,front-right,front-center,lfe,aux0,aux1", 0xF},
        {"aux channels only, as PipeWire makes a sink of more than two", "aux2,aux0,aux1",
         "aux2,aux0,aux1", 0},
        {"more than 18 channels", everySpeakerBackwardsAmongAux(), everySpeakerInOrderThenAux(),
         0x3FFFF},
        // Two channels for one speaker: the second one has none.
        {"mono beside front centre", "front-center,mono,front-left", "front-left,front-center,mono",
         0x5},
        // The server could not tell which of two alike channels is which.
        {"a position twice stays as it is", "front-right,front-left,front-left",
         "front-right,front-left,front-left", 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pa_channel_map sink;
        ASSERT_NE(pa_channel_map_parse(&sink, c.sink.c_str()), nullptr) << c.sink;
        const WindowsChannelOrder order = windowsChannelOrder(sink);
        EXPECT_EQ(named(order.map), c.windowsOrder);
        EXPECT_EQ(order.channelMask, c.channelMask);
    }
}

}  // namespace
