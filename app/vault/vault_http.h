#pragma once

// The vault child's own HTTP/1.1 client for requests that go to the service
// directly (no proxy), each request over a connection of its own.
//
// Qt's HTTP client (QNetworkAccessManager) runs the connection in a thread
// of its own and hands a request body over to it 16 KiB at a time, each
// piece a round trip between the threads: a session's chunk requests spent
// most of their time there. This client writes and reads in the calling
// thread, the body in one piece and the reply as it arrives, under the same
// bounds; it reads replies as Qt's client does and describes failures in the
// words Qt's client uses, so that a request fails with the same message
// either way (tst_vault_http holds the two side by side). Three things it
// does otherwise: a reply whose framing is broken (a chunk size or a length
// that is no number, lengths that disagree, a chunk longer than its size)
// fails the request where Qt's client passes over it; a request is never
// sent twice: once any of it went out, whatever ends the exchange ends the
// request; and no connection carries a second request. On a connection kept
// for the next request, a reply that the service sent one too many (late,
// or twice) would be read as the next request's reply, and nothing that
// arrives after a request went out can tell the two apart: a failed
// "complete" could pass for a stored upload. So every request has a
// connection of its own, closed once its reply is read, and whatever else
// arrives there is never read. The connection for a request that the caller
// says will follow is opened ahead, while the current one waits for its
// reply, so that its handshakes cost no time of their own. No connection
// that received anything before its request went out carries it, whichever
// it is (the one opened ahead, a new one, or one opened in place of either):
// right before the request is written, once the connection is made (and
// encrypted), what has arrived on it is taken up, and a connection that
// holds any byte, or that the service closed, is dropped for a new one.
// After a few such connections the request fails without having been sent.
// Certificates are verified as Qt's client verifies them (the system's trust
// store, the host name). Requests that a proxy would carry stay with Qt's
// client.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

class QTcpSocket;

namespace sablecrest::vault {

// How one exchange ended.
struct HttpOutcome {
    enum class Failure {
        None,
        Overflow,      // the reply grew past the size limit
        Deadline,      // no complete reply within the deadline
        Inactivity,    // nothing sent or received for the transfer timeout
        Refused,       // the connection was refused
        HostNotFound,  // the host name did not resolve
        Tls,           // the TLS handshake failed; `errorText` says why
        Malformed,     // the reply's framing is broken; `errorText` says how
        // Every connection tried (`connections` of them) received something
        // before the request went out, which then never did.
        AnsweredUnasked,
        Other,  // any other failure; `errorText` says what
    };
    Failure failure = Failure::None;
    int status = 0;  // 0 until a status line was read
    QString reasonPhrase;
    QString errorText;
    QByteArray body;
    int connections = 0;  // made for the request
};

class VaultHttpConnection {
public:
    VaultHttpConnection();
    ~VaultHttpConnection();
    VaultHttpConnection(const VaultHttpConnection&) = delete;
    VaultHttpConnection& operator=(const VaultHttpConnection&) = delete;

    // True when a request to `url` goes without a proxy.
    static bool isDirect(const QUrl& url);

    // Posts `body` with `headers` (besides Host, Content-Length and
    // Connection) to `url` and waits for the whole reply. The transfer
    // timeout restarts whenever bytes go out or come in; the deadline bounds
    // the whole request. A reply body above `replyLimit` bytes ends it.
    HttpOutcome post(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& body,
                     int transferTimeoutMs, int deadlineMs, qint64 replyLimit);

    // `post` in two steps: `begin` sends the request (as far as the system
    // takes it without waiting) and returns, so that the caller can work
    // while the service answers; `end` waits for the reply and closes the
    // request's connection. A request begun while another is under way drops
    // the other and its connection. The request goes over the connection
    // opened ahead for it when that one is to the same service; it goes out
    // once the connection is made and, like on any other, only when nothing
    // has arrived on it (not even its closure); otherwise over a new one,
    // since nothing of the request has gone out yet.
    void begin(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& body,
               int transferTimeoutMs, int deadlineMs, qint64 replyLimit);
    // Opens the connection for the next request to the service of the
    // request under way, while that one waits for its reply. Nothing is sent
    // on it until `begin`.
    void openAhead();
    HttpOutcome end();

    // How many connections a request tries before it fails for what
    // arrived on each before the request went out.
    static constexpr int kConnectionsPerRequest = 3;

    // The test seam: `hook` runs with a connection's local port right before
    // what has arrived on the connection is looked at, the request to be
    // written on it if nothing has. Returns the hook it replaces; an empty
    // hook removes it.
    using SendHook = std::function<void(quint16 localPort)>;
    static SendHook setSendHook(SendHook hook);

private:
    struct Exchange;
    struct Pending;

    // Makes `socket`, or a new connection when it is null, the one the
    // request under way goes over, once it is made.
    void useConnection(std::unique_ptr<QTcpSocket> socket);
    // Writes the request on its connection when nothing has arrived there;
    // otherwise tries another connection, or fails the request.
    void sendWhenClean();
    // The connection opened ahead, when it suits the request under way.
    std::unique_ptr<QTcpSocket> takeAhead();
    void dropSocket();

    std::unique_ptr<QTcpSocket> m_socket;  // the exchange's own
    // Opened for the next request, with nothing sent on it yet.
    std::unique_ptr<QTcpSocket> m_ahead;
    QString m_aheadHost;
    quint16 m_aheadPort = 0;
    bool m_aheadTls = false;
    // Where the look at a connection just made is queued: outside the
    // socket's own signal, which may still be on its way.
    std::unique_ptr<QObject> m_queue;
    quint64 m_attempt = 0;  // of the connection in use; a queued look at another one is stale
    std::unique_ptr<Pending> m_pending;  // goes before the sockets it uses
};

}  // namespace sablecrest::vault
