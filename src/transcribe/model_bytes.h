#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// The bytes of a model file, read at any offset, for the model check.
class ModelBytes {
  public:
    virtual ~ModelBytes() = default;
    virtual std::int64_t size() const = 0;
    // Copies count bytes from offset; false when they are not all there or cannot be read.
    virtual bool read(std::int64_t offset, void* out, std::size_t count) = 0;
};

// A file that can be sized and seeked. Reads go through a window of the file, so that the
// check's many small reads (a length, a token, a record header) cost no system call each.
class FileModelBytes : public ModelBytes {
  public:
    explicit FileModelBytes(const std::string& path);
    bool isOpen() const { return size_ >= 0; }
    std::int64_t size() const override { return size_; }
    bool read(std::int64_t offset, void* out, std::size_t count) override;

  private:
    std::ifstream in_;
    std::int64_t size_ = -1;
    std::vector<char> window_;
    std::int64_t windowStart_ = 0;
};

// Bytes already in memory, such as a model read from a pipe.
class MemoryModelBytes : public ModelBytes {
  public:
    explicit MemoryModelBytes(std::string_view bytes) : bytes_(bytes) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    bool read(std::int64_t offset, void* out, std::size_t count) override;

  private:
    std::string_view bytes_;
};
