#pragma once

// Nagle's algorithm off on connections that Qt's HTTP client opens.
//
// Qt's HTTP client (QNetworkAccessManager) leaves Nagle's algorithm on and
// offers no way to reach its sockets. A request body that it writes in
// pieces then ends with a short segment held back until the peer
// acknowledges the previous one, and a peer that delays its acknowledgements
// (Linux does, for up to 40 ms) answers that late: every large request waits
// out that delay. Every HTTP client that sends bodies of its own (curl, the
// browsers) turns the algorithm off for that reason.

#include <QtGlobal>

namespace sablecrest::platform {

// Turns Nagle's algorithm off on each TCP connection of this process whose
// peer listens on `port`. Only the socket option changes: the bytes sent and
// their order stay as they are. Safe while another thread uses the sockets.
void sendWithoutDelayTo(quint16 port);

}  // namespace sablecrest::platform
