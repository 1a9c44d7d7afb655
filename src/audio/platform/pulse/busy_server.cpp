// The client library reports a server whose listen backlog is full ("Resource temporarily
// unavailable") exactly as one that is absent: asking the socket itself tells them apart.
#include "audio/platform/pulse/busy_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A local server's socket path in the client library's notation, or "" for any other.
std::string socketPath(const char* server) {
    if (server == nullptr)
        return "";
    const std::string name = server;
    const std::string path = name.rfind("unix:", 0) == 0 ? name.substr(5) : name;
    return !path.empty() && path.front() == '/' ? path : "";
}

// With no server named, the library tries the user's own socket first, then the system's;
// it reports only the last one tried.
std::string usersOwnSocket() {
    if (std::getenv("PULSE_SERVER") != nullptr)
        return "";
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"))
        return std::string(runtime) + "/native";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        return std::string(runtime) + "/pulse/native";
    return "";
}

// True when a connection to path is taken or refused only for want of room; never waits.
bool somethingListens(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool listens =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return listens;
}

}  // namespace

bool turnedAwayForBeingBusy(pa_context* failed) {
    switch (pa_context_errno(failed)) {
        case PA_ERR_CONNECTIONREFUSED:
            return somethingListens(socketPath(pa_context_get_server(failed))) ||
                   somethingListens(usersOwnSocket());
        case PA_ERR_CONNECTIONTERMINATED:
            // Taken, then closed before it was set up: pipewire-pulse over its client limit.
            return true;
        default:
            return false;
    }
}
