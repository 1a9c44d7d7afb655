// Little-endian bytes of crafted WAV files, and a place to write them for the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace wavfile {

inline std::string u16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16));
}

// A chunk header with the body's size, the body, and the pad byte when the body is odd.
inline std::string chunk(const std::string& id, const std::string& body) {
    std::string out = id + u32(static_cast<std::uint32_t>(body.size())) + body;
    if (body.size() % 2 != 0)
        out += '\0';
    return out;
}

// A header alone, for a declared size that differs from what follows.
inline std::string chunkHeader(const std::string& id, std::uint32_t declaredSize) {
    return id + u32(declaredSize);
}

inline std::string riff(const std::string& chunks, const std::string& id = "RIFF",
                        const std::string& form = "WAVE") {
    return id + u32(static_cast<std::uint32_t>(4 + chunks.size())) + form + chunks;
}

inline std::string fmtFields(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits) {
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    return u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}

inline std::string pcmFmt(std::uint16_t channels = 2, std::uint32_t rate = 44100,
                          std::uint16_t bits = 16) {
    return chunk("fmt ", fmtFields(1, channels, rate, bits));
}

inline const std::string kPcmGuid{
    "\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16};
inline const std::string kFloatGuid{
    "\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16};

inline std::string extensibleFmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                 const std::string& subFormat = kPcmGuid) {
    return chunk("fmt ", fmtFields(0xFFFE, channels, rate, bits) + u16(22) + u16(bits) + u32(0x3) +
                             subFormat);
}

// Little-endian 16-bit samples, interleaved as given.
inline std::string samples16(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (std::int16_t s : samples)
        out += u16(static_cast<std::uint16_t>(s));
    return out;
}

inline std::string pcmFile(std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    return riff(pcmFmt(channels, 48000, 16) + chunk("data", samples16(samples)));
}

inline std::string writeTemp(const std::string& name, const std::string& contents) {
    const std::string path = testing::TempDir() + "sonicward_" + name + ".wav";
    std::ofstream(path, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
}

}  // namespace wavfile
