// Standard output captured in memory, for the tests of what the program writes there.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// What the event writers put on std::cout while it lives.
class CapturedStdout {
  public:
    CapturedStdout() : saved_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStdout() { std::cout.rdbuf(saved_); }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string text() const { return buffer_.str(); }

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

  private:
    std::ostringstream buffer_;
    std::streambuf* saved_;
};
