/*
 * Switches TCP_NODELAY on for this process's sockets connected to a given peer port, found by
 * listing /proc/self/fd and asking peerPort about each descriptor. Only connections open during
 * the call are reached, so a later one needs another call.
 */
#include "platform/tcp_no_delay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace sablecrest::platform {

namespace {

// The port of a connected TCP socket's peer, or -1 for any other descriptor.
int peerPort(int descriptor)
{
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return -1;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return -1;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    return -1;
}

}  // namespace

void sendWithoutDelayTo(quint16 port)
{
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return;
    // The listing shows its own descriptor too, which is skipped below.
    const int own = ::dirfd(descriptors);
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        // strtol finds no digits in the two dot entries, so they are passed over here.
        if (end == entry->d_name || *end != '\0' || descriptor == own)
            continue;
        // A port lies between 0 and 65535, so the -1 for other descriptors never matches.
        if (peerPort(int(descriptor)) != port)
            continue;
        const int on = 1;
        ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ::closedir(descriptors);
}

}  // namespace sablecrest::platform
