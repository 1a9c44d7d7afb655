// Standard output and standard error captured in memory, for the tests of what the program
// writes there.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// What is written on a standard stream while it lives.
class CapturedStream {
  public:
    explicit CapturedStream(std::ostream& stream)
        : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStream() { stream_.rdbuf(saved_); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::string text() const { return buffer_.str(); }

  private:
    std::ostringstream buffer_;
    std::ostream& stream_;
    std::streambuf* saved_;
};

// What the event writers put on std::cout while it lives.
class CapturedStdout : public CapturedStream {
  public:
    CapturedStdout() : CapturedStream(std::cout) {}

    // The lines, each without its CR LF; a last line without one is kept as it is.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        const std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find("\r\n", start);
            if (end == std::string::npos) {
                result.push_back(all.substr(start));
                break;
            }
            result.push_back(all.substr(start, end - start));
            start = end + 2;
        }
        return result;
    }
};

// What the code writes on std::cerr while it lives.
class CapturedStderr : public CapturedStream {
  public:
    CapturedStderr() : CapturedStream(std::cerr) {}
};
