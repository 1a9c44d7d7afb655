#include "audio/wav_reader.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace {

using ChunkId = std::array<char, 4>;

// A cut-off file may declare more data than it holds; the bytes it lacks become zeros, but
// no more than this many: a header alone must not be able to size memory for a small file.
constexpr std::uint64_t kMaxMissingDataBytes = std::uint64_t{16} << 20;

constexpr std::uint32_t kFmtFieldsSize = 16;
// cbSize, valid bits and channel mask (8 bytes), then the sub-format GUID (16 bytes).
constexpr std::uint32_t kFmtExtensionSize = 24;

bool isId(const ChunkId& id, const char* expected) {
    return std::memcmp(id.data(), expected, id.size()) == 0;
}

bool readId(std::FILE* file, ChunkId& id) {
    return std::fread(id.data(), 1, id.size(), file) == id.size();
}

// Little-endian fields; each is stored only when it comes whole, so a field that the file
// does not supply keeps its value.
bool readU16(std::FILE* file, std::uint16_t& value) {
    unsigned char bytes[2];
    if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes)
        return false;
    value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool readU32(std::FILE* file, std::uint32_t& value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes)
        return false;
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

// 64-bit positions: chunk sizes reach 4 GiB - 1, beyond what a long holds on Windows.
int seek64(std::FILE* file, std::int64_t offset, int origin) {
#ifdef _WIN32
    return _fseeki64(file, offset, origin);
#else
    return fseeko(file, static_cast<off_t>(offset), origin);
#endif
}

std::int64_t tell64(std::FILE* file) {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return static_cast<std::int64_t>(ftello(file));
#endif
}

void skipForward(std::FILE* file, std::uint64_t bytes) {
    if (bytes != 0)
        seek64(file, static_cast<std::int64_t>(bytes), SEEK_CUR);
}

std::uint64_t padOf(std::uint32_t size) {
    return size & 1u;
}

// The length of the file, or nothing when it cannot be told (a stream that does not seek).
std::optional<std::uint64_t> fileLength(std::FILE* file) {
    if (seek64(file, 0, SEEK_END) != 0)
        return std::nullopt;
    const std::int64_t end = tell64(file);
    if (seek64(file, 0, SEEK_SET) != 0 || end < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

std::uint64_t bytesLeft(std::FILE* file, std::optional<std::uint64_t> length) {
    const std::int64_t position = tell64(file);
    if (!length || position < 0 || static_cast<std::uint64_t>(position) >= *length)
        return 0;
    return *length - static_cast<std::uint64_t>(position);
}

void readFmtBody(std::FILE* file, std::uint32_t size, WavClip& clip) {
    std::uint16_t byteAlign = 0;
    std::uint32_t byteRate = 0;
    readU16(file, clip.formatTag);
    readU16(file, clip.channels);
    readU32(file, clip.sampleRate);
    readU32(file, byteRate);
    readU16(file, byteAlign);
    readU16(file, clip.bitsPerSample);
    // The sub-format belongs to this chunk alone; a stale one must not vouch for it.
    clip.subFormat = {};
    std::uint32_t consumed = kFmtFieldsSize;
    if (size >= kFmtFieldsSize + kFmtExtensionSize) {
        unsigned char extension[kFmtExtensionSize];
        if (std::fread(extension, 1, sizeof extension, file) == sizeof extension)
            std::memcpy(clip.subFormat.data(), extension + 8, clip.subFormat.size());
        consumed += kFmtExtensionSize;
    }
    skipForward(file, std::uint64_t{size} - consumed + padOf(size));
}

// Sizes sampleBytes to the declared size and fills it with one read. False when that memory
// cannot or must not be had.
bool readDataBody(std::FILE* file, std::uint32_t size, std::optional<std::uint64_t> length,
                  WavClip& clip) {
    const std::uint64_t held = bytesLeft(file, length);
    if (size > held && size - held > kMaxMissingDataBytes)
        return false;
    try {
        clip.sampleBytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    if (size != 0)
        std::fread(clip.sampleBytes.data(), 1, size, file);
    skipForward(file, padOf(size));
    return true;
}

}  // namespace

bool loadWav(const std::string& path, WavClip& clip) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    const std::optional<std::uint64_t> length = fileLength(file);

    ChunkId riffId{};
    ChunkId formType{};
    std::uint32_t riffSize = 0;
    readId(file, riffId);
    readU32(file, riffSize);
    readId(file, formType);
    if (!isId(riffId, "RIFF") || !isId(formType, "WAVE")) {
        std::fclose(file);
        return false;
    }

    bool fmtSeen = false;
    bool dataSeen = false;
    bool refused = false;
    while (!std::feof(file) && !(fmtSeen && dataSeen)) {
        ChunkId id{};
        std::uint32_t size = 0;
        if (!readId(file, id) || !readU32(file, size))
            break;
        if (isId(id, "fmt ")) {
            // Too short to hold its six fields: nothing after it can make the file sound.
            if (size < kFmtFieldsSize) {
                refused = true;
                break;
            }
            readFmtBody(file, size, clip);
            fmtSeen = true;
        } else if (isId(id, "data")) {
            if (!readDataBody(file, size, length, clip)) {
                refused = true;
                break;
            }
            dataSeen = true;
        } else {
            skipForward(file, std::uint64_t{size} + padOf(size));
        }
    }
    std::fclose(file);
    return !refused && fmtSeen && dataSeen && !clip.sampleBytes.empty();
}
