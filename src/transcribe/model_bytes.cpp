/*
 * Serves byte ranges of a model from a file or from memory. Both readers test the range against
 * the size first and copy nothing when it does not fit. The file reader then copies piece by piece
 * from a window, which it refills at the wanted offset when that lies outside.
 */
#include "transcribe/model_bytes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kWindowBytes = std::size_t{64} << 10;

// Subtracting after the offset tests cannot overflow, as offset + count could: of 100 bytes,
// offset 96 leaves room for 4, not 5.
bool fits(std::int64_t offset, std::size_t count, std::int64_t size) {
    return offset >= 0 && offset <= size && count <= static_cast<std::uint64_t>(size - offset);
}

}  // namespace

FileModelBytes::FileModelBytes(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_)
        return;
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    in_.seekg(0, std::ios::beg);
    // On failure size_ stays -1, so isOpen() is false and read() refuses.
    if (in_ && end >= 0)
        size_ = end;
}

bool FileModelBytes::read(std::int64_t offset, void* out, std::size_t count) {
    if (!isOpen() || !fits(offset, count, size_))
        return false;
    auto* destination = static_cast<char*>(out);
    while (count > 0) {
        const std::int64_t windowEnd = windowStart_ + static_cast<std::int64_t>(window_.size());
        if (offset < windowStart_ || offset >= windowEnd) {
            // Refill the window at offset with as much of the file as it holds.
            const auto length = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(kWindowBytes), size_ - offset));
            window_.resize(length);
            windowStart_ = offset;
            // A failed earlier read leaves error bits that would make the seek fail.
            in_.clear();
            in_.seekg(offset, std::ios::beg);
            if (!in_.read(window_.data(), static_cast<std::streamsize>(length))) {
                // Emptied so that no later read is served from a partly filled window.
                window_.clear();
                return false;
            }
            continue;
        }
        const auto from = static_cast<std::size_t>(offset - windowStart_);
        const std::size_t take = std::min(count, window_.size() - from);
        std::memcpy(destination, window_.data() + from, take);
        destination += take;
        offset += static_cast<std::int64_t>(take);
        count -= take;
    }
    return true;
}

bool MemoryModelBytes::read(std::int64_t offset, void* out, std::size_t count) {
    if (!fits(offset, count, size()))
        return false;
    if (count > 0)
        std::memcpy(out, bytes_.data() + offset, count);
    return true;
}
