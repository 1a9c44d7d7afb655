/*
 * Feeds a stream with bytes read straight from descriptor 0, refilling one fixed array when the
 * reader has used it up.
 */
#include "cli/stdin_buffer.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

class StandardInputBuffer : public std::streambuf {
  protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const long count = readSome();
        if (count <= 0)  // end of input or a read error: both end the reader's lines
            return traits_type::eof();
        // The readable range ends at what arrived, so a short line is delivered without waiting
        // for a full array.
        setg(buffer_, buffer_, buffer_ + count);
        return traits_type::to_int_type(*gptr());
    }

  private:
    long readSome() {
        for (;;) {
#ifdef _WIN32
            const long count = _read(0, buffer_, sizeof buffer_);
#else
            const long count = static_cast<long>(::read(0, buffer_, sizeof buffer_));
#endif
            // An interrupted read is not the end of input, so it is repeated.
            if (count >= 0 || errno != EINTR)
                return count;
        }
    }

    char buffer_[4096];
};

}  // namespace

std::streambuf* standardInputBuffer() {
    static auto* buffer = new StandardInputBuffer;
    return buffer;
}
