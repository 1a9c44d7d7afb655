#pragma once

#include <streambuf>

// The buffer that std::cin reads through in the program: the standard input handle itself, in
// its text mode, with no C stream in between. A reader blocked here holds none of the C
// library's stream locks, so the process can still end while the "listen" watcher waits for a
// line: glibc's exit takes the lock of its stdin stream, which its own readers keep while they
// block. The buffer is never destroyed, since that reader may outlive main.
std::streambuf* standardInputBuffer();
