#pragma once

#include <istream>
#include <ostream>
#include <string>

// Every line the program writes ends in CR LF, the bytes of Windows text mode. On Windows the
// runtime makes them from a line feed; elsewhere the program writes both, here and only here.
// Then the stream is flushed, so that the reader gets the line at once.
inline std::ostream& endLineAndFlush(std::ostream& out) {
#ifdef _WIN32
    out.put('\n');
#else
    out.write("\r\n", 2);
#endif
    return out.flush();
}

// Reads one line as text mode would give it: a carriage return right before the line feed is
// not part of the line. False when nothing could be read.
inline bool readLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line))
        return false;
#ifndef _WIN32
    if (!line.empty() && line.back() == '\r' && !in.eof())
        line.pop_back();
#endif
    return true;
}
