#include "audio/platform/pulse/frame_joiner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// A fragment as the stream hands it over; no bytes: a hole of that length.
struct Fragment {
    std::vector<BYTE> bytes;
    std::size_t holeLength = 0;
};

Fragment data(std::vector<BYTE> bytes) {
    return {std::move(bytes), 0};
}

Fragment hole(std::size_t length) {
    return {{}, length};
}

// A packet as the capture hands it out: its frames' bytes, or none for a hole.
struct Packet {
    UINT32 frames = 0;
    std::optional<std::vector<BYTE>> bytes;  // empty: a hole
    bool inPlace = false;

    bool operator==(const Packet&) const = default;
};

void PrintTo(const Packet& packet, std::ostream* out) {
    *out << packet.frames << " frames, ";
    if (!packet.bytes) {
        *out << "hole";
    } else {
        for (BYTE b : *packet.bytes)
            *out << int{b} << ' ';
    }
    if (packet.inPlace)
        *out << "(in place)";
}

Packet packetOf(std::vector<BYTE> bytes, UINT32 frames, bool inPlace = false) {
    return {frames, std::move(bytes), inPlace};
}

Packet holeOf(UINT32 frames) {
    return {frames, std::nullopt, false};
}

struct JoinCase {
    const char* name;
    std::vector<Fragment> fragments;
    std::vector<Packet> packets;  // in order, one for every fragment that completes a frame
};

class Joining : public ::testing::TestWithParam<JoinCase> {};

// Frames of four bytes, as for a stereo 16-bit stream; the joiner itself knows no format.
TEST_P(Joining, GivesWholeFramesInOrderWithHolesAsSilence) {
    FrameJoiner joiner(4);
    std::vector<Packet> packets;
    for (const Fragment& fragment : GetParam().fragments) {
        const BYTE* bytes = fragment.bytes.empty() ? nullptr : fragment.bytes.data();
        const std::size_t length =
            fragment.bytes.empty() ? fragment.holeLength : fragment.bytes.size();
        const FrameJoiner::Packet taken = joiner.take(bytes, length);
        if (taken.frames == 0)
            continue;
        Packet packet{taken.frames, std::nullopt, taken.inPlace};
        if (taken.data != nullptr)
            packet.bytes.emplace(taken.data, taken.data + std::size_t{taken.frames} * 4);
        if (taken.inPlace) {
            EXPECT_EQ(taken.data, bytes) << "a packet in place is the fragment itself";
        }
        packets.push_back(std::move(packet));
    }
    EXPECT_THAT(packets, ElementsAreArray(GetParam().packets));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Joining,
    ::testing::Values(
        JoinCase{"WholeFramesInPlace",
                 {data({1, 2, 3, 4, 5, 6, 7, 8})},
                 {packetOf({1, 2, 3, 4, 5, 6, 7, 8}, 2, true)}},
        JoinCase{"PartialFramesAcrossFragments",
                 {data({1, 2, 3}), data({4, 5, 6, 7, 8, 9}), data({10, 11, 12})},
                 {packetOf({1, 2, 3, 4, 5, 6, 7, 8}, 2), packetOf({9, 10, 11, 12}, 1)}},
        JoinCase{"AFragmentShorterThanAFrameCarriesOn",
                 {data({1}), data({2}), data({3}), data({4, 5, 6, 7, 8})},
                 {packetOf({1, 2, 3, 4, 5, 6, 7, 8}, 2)}},
        JoinCase{"HoleOfWholeFrames",
                 {hole(8), data({1, 2, 3, 4})},
                 {holeOf(2), packetOf({1, 2, 3, 4}, 1, true)}},
        JoinCase{"HoleWithABrokenFrameIsSilenceBeforeTheNextBytes",
                 {hole(6), data({1, 2, 3, 4, 5, 6})},
                 {holeOf(1), packetOf({0, 0, 1, 2, 3, 4, 5, 6}, 2)}},
        JoinCase{"HoleInsideAPartialFrame",
                 {data({1, 2, 3}), hole(5), data({7, 8})},
                 {packetOf({1, 2, 3, 0, 0, 0, 0, 0}, 2)}},
        JoinCase{"HoleShorterThanAFrame", {hole(2), data({1, 2})}, {packetOf({0, 0, 1, 2}, 1)}},
        JoinCase{"EmptyFragmentsGiveNothingAndKeepTheCarry",
                 {data({1, 2}), hole(0), data({3, 4})},
                 {packetOf({1, 2, 3, 4}, 1)}}),
    [](const ::testing::TestParamInfo<JoinCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
