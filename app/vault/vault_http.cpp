#include "vault/vault_http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>

#include "vault/vault_files.h"

namespace sablecrest::vault {

namespace {

// Qt's HTTP client's words for a failure of its own (its translation
// context, so that a translated build says the same as Qt's client).
QString qtHttpText(const char* text) { return QCoreApplication::translate("QHttp", text); }

bool sameText(QByteArrayView a, const char* b) { return a.trimmed().compare(b, Qt::CaseInsensitive) == 0; }

const QString kInvalidLength = QStringLiteral("Malformed reply: invalid Content-Length");
const QString kConflictingLengths = QStringLiteral("Malformed reply: conflicting Content-Length headers");
const QString kInvalidChunkSize = QStringLiteral("Malformed reply: invalid chunk size");
const QString kLongChunk = QStringLiteral("Malformed reply: chunk longer than its size");

// A number as HTTP writes lengths and chunk sizes: digits of `base` only,
// no sign, prefix or white space inside.
std::from_chars_result numberOf(QByteArrayView text, int base, quint64& value)
{
    const char* const end = text.data() + text.size();
    std::from_chars_result result = std::from_chars(text.data(), end, value, base);
    if (result.ec == std::errc() && result.ptr != end)
        result.ec = std::errc::invalid_argument;
    return result;
}

}  // namespace

// One request and its reply on the connection.
struct VaultHttpConnection::Exchange {
    enum class Part { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

    Exchange(QTcpSocket& socket, qint64 replyLimit) : socket(socket), replyLimit(replyLimit) {}

    QTcpSocket& socket;
    const qint64 replyLimit;
    HttpOutcome outcome;
    QByteArray pending;  // received bytes, taken up to `taken`
    qsizetype taken = 0;
    Part part = Part::StatusLine;
    qint64 remaining = 0;  // of the body or the current chunk
    qsizetype headBytes = 0;
    int status = 0;  // of the status line being read; published with the headers
    QString reasonPhrase;
    bool contentLength = false;
    bool chunked = false;

    bool finished() const { return part == Part::Done || outcome.failure != HttpOutcome::Failure::None; }

    void failWith(HttpOutcome::Failure failure, const QString& text = {})
    {
        if (outcome.failure == HttpOutcome::Failure::None) {
            outcome.failure = failure;
            outcome.errorText = text;
        }
    }

    // One line from `pending` without its CR LF, or false while incomplete.
    // The status line and headers are held to the reply's size limit too.
    bool takeLine(QByteArray& line)
    {
        const qsizetype end = pending.indexOf('\n', taken);
        if (end < 0) {
            if (headBytes + (pending.size() - taken) > replyLimit)
                failWith(HttpOutcome::Failure::Overflow);
            return false;
        }
        headBytes += end + 1 - taken;
        if (headBytes > replyLimit) {
            failWith(HttpOutcome::Failure::Overflow);
            return false;
        }
        line = pending.mid(taken, end - taken);
        if (line.endsWith('\r'))
            line.chop(1);
        taken = end + 1;
        return true;
    }

    qsizetype waiting() const { return pending.size() - taken; }

    // No HTTP reply: Qt's client takes it for a connection that closed.
    void notHttp() { failWith(HttpOutcome::Failure::Other, qtHttpText("Connection closed")); }

    void takeBody(qint64 count)
    {
        outcome.body.append(pending.constData() + taken, qsizetype(count));
        taken += qsizetype(count);
        if (outcome.body.size() > replyLimit)
            failWith(HttpOutcome::Failure::Overflow);
    }

    void statusLine(const QByteArray& line)
    {
        // "HTTP/1.1 200 OK"
        const qsizetype first = line.indexOf(' ');
        if (!line.startsWith("HTTP/") || first < 0)
            return notHttp();
        const qsizetype second = line.indexOf(' ', first + 1);
        bool valid = false;
        const int status = line.mid(first + 1, second < 0 ? -1 : second - first - 1).toInt(&valid);
        if (!valid || status < 100 || status > 999)
            return notHttp();
        this->status = status;
        reasonPhrase = second < 0 ? QString() : QString::fromLatin1(line.mid(second + 1));
        contentLength = chunked = false;
        remaining = 0;
        part = Part::Headers;
    }

    void header(const QByteArray& line)
    {
        // As Qt's client, a line that is no header is passed over.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return;
        const QByteArrayView name = QByteArrayView(line).first(colon).trimmed();
        const QByteArrayView value = QByteArrayView(line).sliced(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // The body's length decides where the reply ends: one that is no
            // number, or lengths that disagree (in a list or over repeated
            // headers), leave it unknown.
            for (const QByteArray& item : QByteArray(value.data(), value.size()).split(',')) {
                quint64 length = 0;
                if (numberOf(QByteArrayView(item).trimmed(), 10, length).ec != std::errc() ||
                    length > quint64(std::numeric_limits<qint64>::max()))
                    return failWith(HttpOutcome::Failure::Malformed, kInvalidLength);
                if (contentLength && qint64(length) != remaining)
                    return failWith(HttpOutcome::Failure::Malformed, kConflictingLengths);
                remaining = qint64(length);
                contentLength = true;
            }
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            chunked = sameText(value, "chunked");
        }
    }

    // The headers are complete: how the body is framed.
    void headersDone()
    {
        if (status < 200) {
            // An interim reply (100 Continue): the final one follows.
            part = Part::StatusLine;
            return;
        }
        outcome.status = status;
        outcome.reasonPhrase = reasonPhrase;
        if (status == 204 || status == 304) {
            part = Part::Done;
        } else if (chunked) {
            part = Part::ChunkSize;
        } else if (contentLength) {
            part = remaining == 0 ? Part::Done : Part::Body;
            outcome.body.reserve(qsizetype(qMin(remaining, replyLimit + 1)));
        } else {
            part = Part::UntilClose;
        }
    }

    // A chunk's size line: hexadecimal digits, then perhaps extensions. Any
    // other size is no size at all, and the body's end unknown.
    void chunkSize(const QByteArray& line)
    {
        const qsizetype extension = line.indexOf(';');
        const QByteArrayView digits = QByteArrayView(line).first(extension < 0 ? line.size() : extension).trimmed();
        quint64 size = 0;
        const std::errc error = numberOf(digits, 16, size).ec;
        if (error != std::errc() && error != std::errc::result_out_of_range)
            return failWith(HttpOutcome::Failure::Malformed, kInvalidChunkSize);
        // A chunk that cannot fit is refused before any of it comes.
        if (error == std::errc::result_out_of_range || size > quint64(replyLimit - outcome.body.size()))
            return failWith(HttpOutcome::Failure::Overflow);
        remaining = qint64(size);
        part = size == 0 ? Part::Trailer : Part::ChunkData;
    }

    // Takes what `pending` holds as far as it goes.
    void parse()
    {
        QByteArray line;
        while (!finished()) {
            switch (part) {
            case Part::StatusLine:
                if (!takeLine(line))
                    return;
                if (!line.isEmpty())  // tolerated before a status line
                    statusLine(line);
                break;
            case Part::Headers:
                if (!takeLine(line))
                    return;
                if (line.isEmpty())
                    headersDone();
                else
                    header(line);
                break;
            case Part::Body:
            case Part::ChunkData: {
                const qint64 count = qMin(remaining, qint64(waiting()));
                if (count == 0)
                    return;
                takeBody(count);
                remaining -= count;
                if (remaining == 0)
                    part = part == Part::Body ? Part::Done : Part::ChunkEnd;
                break;
            }
            case Part::ChunkSize: {
                if (!takeLine(line))
                    return;
                chunkSize(line);
                break;
            }
            case Part::ChunkEnd:
                if (!takeLine(line))
                    return;
                // The chunk's data ends its line.
                if (!line.isEmpty())
                    failWith(HttpOutcome::Failure::Malformed, kLongChunk);
                part = Part::ChunkSize;
                break;
            case Part::Trailer:
                if (!takeLine(line))
                    return;
                if (line.isEmpty())
                    part = Part::Done;
                break;
            case Part::UntilClose:
                if (waiting() == 0)
                    return;
                takeBody(waiting());
                break;
            case Part::Done:
                return;
            }
        }
    }

    void received()
    {
        // A body's bytes go from the socket straight into the body.
        if (part == Part::Body && taken == pending.size()) {
            const qint64 count = qMin(remaining, socket.bytesAvailable());
            if (count > 0) {
                const qsizetype size = outcome.body.size();
                outcome.body.resize(size + qsizetype(count));
                const qint64 read = socket.read(outcome.body.data() + size, count);
                outcome.body.resize(size + qsizetype(qMax<qint64>(read, 0)));
                if (read > 0) {
                    remaining -= read;
                    if (remaining == 0)
                        part = Part::Done;
                }
                if (outcome.body.size() > replyLimit)
                    failWith(HttpOutcome::Failure::Overflow);
                if (finished())
                    return;
            }
        }
        QByteArray bytes = socket.readAll();
        if (bytes.isEmpty())
            return;
        if (taken == pending.size()) {
            pending = std::move(bytes);
        } else {
            pending.remove(0, taken);
            pending.append(bytes);
        }
        taken = 0;
        parse();
    }

    // The connection ended or failed after the request went out.
    void socketFailed(QAbstractSocket::SocketError error)
    {
        if (finished())
            return;
        received();
        if (finished())
            return;
        if (error == QAbstractSocket::RemoteHostClosedError && part == Part::UntilClose) {
            part = Part::Done;
            return;
        }
        connectionFailed(error);
    }

    // The connection failed, nothing of it read.
    void connectionFailed(QAbstractSocket::SocketError error)
    {
        switch (error) {
        case QAbstractSocket::RemoteHostClosedError:
            return failWith(HttpOutcome::Failure::Other, qtHttpText("Connection closed"));
        case QAbstractSocket::ConnectionRefusedError:
            return failWith(HttpOutcome::Failure::Refused);
        case QAbstractSocket::HostNotFoundError:
            return failWith(HttpOutcome::Failure::HostNotFound);
        case QAbstractSocket::SslHandshakeFailedError:
            return failWith(HttpOutcome::Failure::Tls,
                            qtHttpText("SSL handshake failed") + QStringLiteral(": ") + socket.errorString());
        default:
            return failWith(HttpOutcome::Failure::Other, socket.errorString());
        }
    }
};

namespace {

std::mutex sendHookGuard;
VaultHttpConnection::SendHook sendHook;

void runSendHook(const QTcpSocket& socket)
{
    VaultHttpConnection::SendHook current;
    {
        std::lock_guard<std::mutex> hold(sendHookGuard);
        current = sendHook;
    }
    if (current)
        current(socket.localPort());
}

}  // namespace

VaultHttpConnection::SendHook VaultHttpConnection::setSendHook(SendHook hook)
{
    std::lock_guard<std::mutex> hold(sendHookGuard);
    return std::exchange(sendHook, std::move(hook));
}

VaultHttpConnection::VaultHttpConnection() : m_queue(std::make_unique<QObject>()) {}

VaultHttpConnection::~VaultHttpConnection() = default;

bool VaultHttpConnection::isDirect(const QUrl& url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.first().type() == QNetworkProxy::NoProxy;
}

// A request under way: what it sends, its bounds, and its current attempt.
struct VaultHttpConnection::Pending {
    QString host;
    quint16 port = 0;
    bool tls = false;
    QByteArray head;  // carries the account token: wiped when this goes
    QByteArray body;
    int transferTimeoutMs = 0;
    qint64 replyLimit = 0;
    QTimer deadline;
    QTimer inactivity;
    // The exchange on the connection in use (one for each connection tried).
    std::unique_ptr<Exchange> exchange;
    QEventLoop* loop = nullptr;  // while the caller waits
    int connections = 0;  // tried for the request
    // Holds the connections to the socket's signals; declared last, so that
    // they go before anything they refer to.
    std::unique_ptr<QObject> context;

    ~Pending()
    {
        context.reset();
        wipe(head);
    }

    // Bytes went out or came in.
    void active() { inactivity.start(transferTimeoutMs); }

    void settle() const
    {
        if (loop != nullptr && exchange->finished())
            loop->quit();
    }
};

HttpOutcome VaultHttpConnection::post(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers,
                                      const QByteArray& body, int transferTimeoutMs, int deadlineMs,
                                      qint64 replyLimit)
{
    begin(url, headers, body, transferTimeoutMs, deadlineMs, replyLimit);
    return end();
}

void VaultHttpConnection::begin(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers,
                                const QByteArray& body, int transferTimeoutMs, int deadlineMs, qint64 replyLimit)
{
    if (m_pending) {
        // A request whose reply nobody waited for: its connection is in an
        // unknown state.
        m_pending.reset();
        dropSocket();
    }
    auto pending = std::make_unique<Pending>();
    pending->tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    pending->host = url.host();
    pending->port = quint16(url.port(pending->tls ? 443 : 80));
    QByteArray& head = pending->head;
    const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    const QByteArray hostName = url.host(QUrl::FullyEncoded).toLatin1();
    head = "POST " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: " +
           (hostName.contains(':') ? '[' + hostName + ']' : hostName);
    if (url.port() != -1)
        head += ':' + QByteArray::number(url.port());
    head += "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) +
            "\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
    pending->body = body;
    pending->transferTimeoutMs = transferTimeoutMs;
    pending->replyLimit = replyLimit;
    // Both bounds run from the start of the request, as with Qt's client.
    Pending* const started = pending.get();
    const auto failAt = [started](HttpOutcome::Failure failure) {
        return [started, failure] {
            started->exchange->failWith(failure);
            started->settle();
        };
    };
    QObject::connect(&pending->deadline, &QTimer::timeout, &pending->deadline, failAt(HttpOutcome::Failure::Deadline));
    QObject::connect(&pending->inactivity, &QTimer::timeout, &pending->inactivity,
                     failAt(HttpOutcome::Failure::Inactivity));
    pending->deadline.setSingleShot(true);
    pending->deadline.start(deadlineMs);
    pending->inactivity.setSingleShot(true);
    pending->inactivity.start(transferTimeoutMs);
    m_pending = std::move(pending);
    useConnection(takeAhead());
}

void VaultHttpConnection::dropSocket()
{
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
}

namespace {

// A socket for one request to the service, connecting to it now. The end of
// a body goes out without waiting for the service's acknowledgement of what
// came before.
std::unique_ptr<QTcpSocket> connectingSocket(const QString& host, quint16 port, bool tls)
{
    std::unique_ptr<QTcpSocket> socket;
    if (tls)
        socket = std::make_unique<QSslSocket>();
    else
        socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    QTcpSocket* const raw = socket.get();
    QObject::connect(raw, &QAbstractSocket::connected, raw,
                     [raw] { raw->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    if (tls)
        static_cast<QSslSocket*>(raw)->connectToHostEncrypted(host, port);
    else
        raw->connectToHost(host, port);
    return socket;
}

// True when a request can go out on `socket` now: connected and, over TLS,
// encrypted.
bool readyToSend(const QTcpSocket& socket, bool tls)
{
    return socket.state() == QAbstractSocket::ConnectedState &&
           (!tls || static_cast<const QSslSocket&>(socket).isEncrypted());
}

}  // namespace

void VaultHttpConnection::openAhead()
{
    if (!m_pending)
        return;
    const Pending& pending = *m_pending;
    if (m_ahead && m_aheadHost == pending.host && m_aheadPort == pending.port && m_aheadTls == pending.tls)
        return;
    if (m_ahead)
        m_ahead->abort();
    m_ahead = connectingSocket(pending.host, pending.port, pending.tls);
    m_aheadHost = pending.host;
    m_aheadPort = pending.port;
    m_aheadTls = pending.tls;
}

std::unique_ptr<QTcpSocket> VaultHttpConnection::takeAhead()
{
    std::unique_ptr<QTcpSocket> socket = std::move(m_ahead);
    const Pending& pending = *m_pending;
    if (!socket || m_aheadHost != pending.host || m_aheadPort != pending.port || m_aheadTls != pending.tls) {
        if (socket)
            socket->abort();
        return {};
    }
    switch (socket->state()) {
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
    case QAbstractSocket::ConnectedState:
        return socket;  // looked at once it is made, as a new one is
    default:
        socket->abort();
        return {};
    }
}

void VaultHttpConnection::useConnection(std::unique_ptr<QTcpSocket> socket)
{
    Pending* const pending = m_pending.get();
    pending->context.reset();
    dropSocket();
    m_socket = socket ? std::move(socket) : connectingSocket(pending->host, pending->port, pending->tls);
    ++pending->connections;
    const quint64 attempt = ++m_attempt;
    QTcpSocket* const raw = m_socket.get();
    pending->exchange = std::make_unique<Exchange>(*raw, pending->replyLimit);
    pending->context = std::make_unique<QObject>();
    QObject* const context = pending->context.get();
    // Looked at outside the signal that tells the connection is made (or
    // closed), and only while it is still the one in use.
    const auto lookLater = [this, attempt] {
        QMetaObject::invokeMethod(
            m_queue.get(),
            [this, attempt] {
                if (attempt == m_attempt && m_pending)
                    sendWhenClean();
            },
            Qt::QueuedConnection);
    };
    // Until the request goes out, a connection that cannot be made fails it
    // (nothing of it went out), and one that the service closes is replaced.
    QObject::connect(raw, &QAbstractSocket::errorOccurred, context,
                     [pending, lookLater](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             return lookLater();
                         pending->exchange->connectionFailed(error);
                         pending->settle();
                     });
    if (pending->tls)
        QObject::connect(static_cast<QSslSocket*>(raw), &QSslSocket::encryptedBytesWritten, context,
                         [pending] { pending->active(); });
    if (readyToSend(*raw, pending->tls))
        sendWhenClean();
    else if (pending->tls)
        QObject::connect(static_cast<QSslSocket*>(raw), &QSslSocket::encrypted, context, lookLater);
    else
        QObject::connect(raw, &QAbstractSocket::connected, context, lookLater);
}

void VaultHttpConnection::sendWhenClean()
{
    Pending* const pending = m_pending.get();
    if (pending->exchange->finished())
        return;
    // What the look below takes up is no reply, nor a failure of the request.
    pending->context.reset();
    QTcpSocket* const socket = m_socket.get();
    runSendHook(*socket);
    // The service may close the connection at any time, or send something
    // nobody asked for; either waits unread. Taken up now without waiting: a
    // closure leaves the socket unconnected, and any byte leaves it unfit,
    // since it would be read as the reply.
    bool early = false;
    bool open = readyToSend(*socket, pending->tls);
    if (open) {
        if (socket->bytesAvailable() == 0)
            socket->waitForReadyRead(0);
        early = socket->bytesAvailable() > 0;
        open = socket->state() == QAbstractSocket::ConnectedState;
    }
    if (early || !open) {
        if (pending->connections < kConnectionsPerRequest)
            return useConnection(nullptr);
        if (early)
            pending->exchange->failWith(HttpOutcome::Failure::AnsweredUnasked);
        else
            pending->exchange->connectionFailed(QAbstractSocket::RemoteHostClosedError);
        return pending->settle();
    }

    pending->context = std::make_unique<QObject>();
    QObject* const context = pending->context.get();
    Exchange* const exchange = pending->exchange.get();
    auto active = [pending] { pending->active(); };
    QObject::connect(socket, &QIODevice::readyRead, context, [pending, exchange, active] {
        active();
        exchange->received();
        pending->settle();
    });
    QObject::connect(socket, &QIODevice::bytesWritten, context, active);
    if (pending->tls)
        QObject::connect(static_cast<QSslSocket*>(socket), &QSslSocket::encryptedBytesWritten, context, active);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, context,
                     [pending, exchange](QAbstractSocket::SocketError error) {
                         exchange->socketFailed(error);
                         pending->settle();
                     });
    QObject::connect(socket, &QAbstractSocket::disconnected, context, [pending, exchange] {
        exchange->socketFailed(QAbstractSocket::RemoteHostClosedError);
        pending->settle();
    });
    // Written through to the system at once: the service can answer while
    // the caller still works on something else.
    socket->write(pending->head);
    socket->write(pending->body);
    socket->flush();
}

HttpOutcome VaultHttpConnection::end()
{
    Pending* const pending = m_pending.get();
    if (!pending->exchange->finished()) {
        QEventLoop loop;
        pending->loop = &loop;
        loop.exec();
        pending->loop = nullptr;
    }
    pending->context.reset();
    // The request went out once, and however the exchange ended, that was
    // the request's one attempt: the service may have acted on it. Its
    // connection carries nothing more: whatever else comes there is never
    // read as a reply.
    dropSocket();
    ++m_attempt;
    HttpOutcome outcome = std::move(pending->exchange->outcome);
    outcome.connections = pending->connections;
    m_pending.reset();
    return outcome;
}

}  // namespace sablecrest::vault
