#include "vault/vault_transfer.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/owned_staging.h"
#include "platform/staged_output.h"
#include "vault/session_archive.h"

namespace sablecrest::vault {

namespace {

constexpr qsizetype kWrappedKeySize = crypto_box_SEALBYTES + crypto_secretstream_xchacha20poly1305_KEYBYTES;
constexpr qsizetype kHeaderSize = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr qsizetype kStreamOverhead = crypto_secretstream_xchacha20poly1305_ABYTES;

const QString kAction = QStringLiteral("action");
const QString kSessionId = QStringLiteral("sessionId");
const QString kIndex = QStringLiteral("index");
const QString kPayload = QStringLiteral("payload");
const QString kBytes = QStringLiteral("bytes");
const QString kChunks = QStringLiteral("chunks");
const QString kKind = QStringLiteral("kind");
const QString kVenueId = QStringLiteral("venueId");
const QString kSessionDate = QStringLiteral("sessionDate");
const QString kWrappedKey = QStringLiteral("wrappedKey");
const QString kHeader = QStringLiteral("header");

// The text of a chunk body around its device id, session id and payload,
// with room for the index.
constexpr qsizetype kChunkBodyFrame = 96;


// The stream state and key of one direction, wiped when it goes.
struct StreamState {
    crypto_secretstream_xchacha20poly1305_state state{};
    unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES]{};
    ~StreamState()
    {
        sodium_memzero(&state, sizeof state);
        sodium_memzero(key, sizeof key);
    }
};

const unsigned char* bytesOf(const QByteArray& bytes) { return reinterpret_cast<const unsigned char*>(bytes.constData()); }

QString requestText(const VaultContext& context, const char* name)
{
    return context.request.value(QString::fromLatin1(name)).toString();
}

// A whole number from a reply, or -1.
qint64 wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    if (number < 0 || number > double(kArchiveLimit) || number != double(qint64(number)))
        return -1;
    return qint64(number);
}

QByteArray decodedOrChanged(const QJsonValue& value, qsizetype length)
{
    try {
        return decodeBase64UrlStrict(value.toString(), length);
    } catch (const VaultError&) {
        fail("Session changed during download");
    }
}

// Where the text of the reply's top-level "payload" member lies in `reply`
// when it can be taken without parsing: the member is a string, free of
// escapes, and the only one of that name; {-1, 0} otherwise. Only the
// string boundaries of JSON are followed here (quotes, and backslashes
// within strings), as any JSON reader draws them; whether the reply is JSON
// at all is left to the parser.
std::pair<qsizetype, qsizetype> payloadText(QByteArrayView reply)
{
    const std::pair<qsizetype, qsizetype> none{-1, 0};
    std::pair<qsizetype, qsizetype> found = none;
    const char* const text = reply.data();
    const qsizetype size = reply.size();
    int depth = 0;
    bool topIsObject = false;
    bool expectKey = false;    // in the top object, before a member's name
    bool payloadKey = false;   // the last name in the top object was "payload"
    bool expectValue = false;  // after that name's colon
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '"') {
            // The string's end: the next quote, unless a backslash comes first.
            const qsizetype start = i + 1;
            const auto* quote = static_cast<const char*>(std::memchr(text + start, '"', size_t(size - start)));
            if (quote == nullptr)
                return none;
            qsizetype end = quote - text;
            const bool escaped = std::memchr(text + start, '\\', size_t(end - start)) != nullptr;
            if (escaped) {
                for (end = start; end < size && text[end] != '"'; ++end)
                    if (text[end] == '\\')
                        ++end;
                if (end >= size)
                    return none;
            }
            if (depth == 1 && topIsObject && expectKey) {
                // A name with escapes might spell "payload".
                if (escaped)
                    return none;
                payloadKey = QByteArrayView(text + start, end - start) == "payload";
                if (payloadKey && found != none)
                    return none;
                expectKey = false;
            } else if (expectValue) {
                if (escaped)
                    return none;
                found = {start, end - start};
                expectValue = false;
            }
            i = end;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (expectValue)
            return none;  // not a string
        if (c == '{' || c == '[') {
            if (++depth == 1) {
                topIsObject = c == '{';
                expectKey = topIsObject;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (depth == 1 && c == ',') {
            expectKey = topIsObject;
        } else if (depth == 1 && c == ':') {
            expectValue = payloadKey;
            payloadKey = false;
        }
    }
    return found;
}

// The decrypted archive, in a file that never has a name and never gets
// one: a run that dies on the way, killed or not, leaves nothing decrypted
// behind. It lies in the first of `folders` whose volume makes such files
// and has room for it, else in memory. A place on the volume the session is
// unpacked on has room only for the archive and the session beside it, so
// that the archive never takes the unpack's room. A place that runs out of
// room (its volume full, a quota, a size limit) hands what it holds over to
// the next one that makes such files, memory last; the bytes it held go with
// its file. The download then fails only where no place is left, naming
// every place and its reason.
class PlainArchive {
public:
    // `bytes` is the archive's size, `unpackFolder` the folder the session
    // is unpacked in.
    PlainArchive(QStringList folders, qint64 bytes, const QString& unpackFolder)
        : m_folders(std::move(folders)), m_bytes(bytes)
    {
        struct stat unpack {};
        if (::stat(QFile::encodeName(unpackFolder).constData(), &unpack) == 0) {
            m_unpackVolume = unpack.st_dev;
            m_unpackKnown = true;
        }
        if (!moveOn())
            throw VaultError(QStringLiteral("Cannot stage download: %1").arg(m_full.join(QStringLiteral("; ")))
                                 .toStdString());
    }
    ~PlainArchive()
    {
        m_file.close();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PlainArchive(const PlainArchive&) = delete;
    PlainArchive& operator=(const PlainArchive&) = delete;

    qint64 size() const { return m_size; }

    // The volume the archive lies on.
    dev_t volume() const
    {
        struct stat info {};
        return ::fstat(m_fd, &info) == 0 ? info.st_dev : dev_t(-1);
    }

    void append(const char* data, qint64 size)
    {
        while (size > 0) {
            const ssize_t written = ::write(m_fd, data, size_t(qMin<qint64>(size, kChunkSize)));
            if (written > 0) {
                data += written;
                size -= written;
                m_size += written;
                continue;
            }
            const int code = written < 0 ? errno : ENOSPC;
            if (code == EINTR)
                continue;
            giveUp(code);
            const bool room = code == ENOSPC || code == EDQUOT || code == EFBIG || code == ENOMEM;
            if (!room || !handOver())
                throw VaultError(QStringLiteral("Download write failed: %1").arg(m_full.join(QStringLiteral("; ")))
                                     .toStdString());
        }
    }

    // Gives the room the archive takes on the unpack's volume back to the
    // unpack, which `full` found without room: what the archive holds moves
    // on to the next place. Fails, naming every place, when none has room.
    void makeRoomFor(const UnpackPlaceError& full)
    {
        m_file.close();
        m_full.clear();
        if (!handOver())
            throw VaultError(QStringLiteral("%1 No other place could hold the decrypted archive meanwhile: %2.")
                                 .arg(QString::fromUtf8(full.what()), m_full.join(QStringLiteral("; ")))
                                 .toStdString());
    }

    // The archive for reading, from its start.
    QFile& file()
    {
        if (!m_file.isOpen())
            m_file.open(m_fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        return m_file;
    }

private:
    // False when the folder open at `fd` lies on the unpack's volume and
    // that volume has no room for the archive beside the session.
    bool leavesRoomToUnpack(int fd) const
    {
        struct stat info {};
        struct statvfs volume {};
        if (!m_unpackKnown || ::fstat(fd, &info) != 0 || info.st_dev != m_unpackVolume || ::fstatvfs(fd, &volume) != 0)
            return true;
        return qint64(volume.f_bavail) >= 2 * m_bytes / qint64(qMax<unsigned long>(volume.f_frsize, 1)) + 1;
    }

    // Opens the file in the next place that makes one; false when none is left.
    bool moveOn()
    {
        while (m_next < m_folders.size()) {
            const QString folder = m_folders.at(m_next++);
            const int fd = platform::openUnnamedFileIn(folder);
            if (fd >= 0 && !leavesRoomToUnpack(fd)) {
                ::close(fd);
                continue;
            }
            m_fd = fd;
            if (m_fd >= 0) {
                m_place = QDir::toNativeSeparators(folder);
                return true;
            }
        }
        if (m_next++ > m_folders.size())
            return false;  // memory was the last place
        m_place = QStringLiteral("memory");
        m_fd = platform::openUnnamedMemoryFile();
        if (m_fd < 0)
            giveUp(errno);
        return m_fd >= 0;
    }

    void giveUp(int code)
    {
        m_full << QStringLiteral("%1 (%2)").arg(m_place, QString::fromLocal8Bit(std::strerror(code)));
    }

    // Moves what the current place holds into the next one that has room
    // for it; false when none has.
    bool handOver()
    {
        const int from = std::exchange(m_fd, -1);
        const auto closeFrom = qScopeGuard([from] { ::close(from); });
        QByteArray block(qsizetype(qMin(m_size, kChunkSize)), Qt::Uninitialized);
        const auto wipeBlock = qScopeGuard([&block] { wipe(block); });
        while (moveOn()) {
            int code = 0;
            for (qint64 copied = 0; copied < m_size && code == 0;) {
                const ssize_t read = ::pread(from, block.data(), size_t(qMin(m_size - copied, kChunkSize)), copied);
                if (read <= 0)
                    fail("Download write failed");
                for (ssize_t done = 0; done < read && code == 0;) {
                    const ssize_t written = ::write(m_fd, block.constData() + done, size_t(read - done));
                    if (written > 0)
                        done += written;
                    else if (written == 0 || errno != EINTR)
                        code = written < 0 ? errno : ENOSPC;
                }
                copied += read;
            }
            if (code == 0)
                return true;
            // This place has no room for it either.
            giveUp(code);
            ::close(std::exchange(m_fd, -1));
        }
        return false;
    }

    const QStringList m_folders;
    const qint64 m_bytes;
    dev_t m_unpackVolume = 0;
    bool m_unpackKnown = false;
    qsizetype m_next = 0;  // the next of `m_folders` to try; past them, memory
    QString m_place;       // where the file lies: its folder, or "memory"
    int m_fd = -1;
    qint64 m_size = 0;
    QStringList m_full;  // the places given up, with their reasons
    QFile m_file;
};

}  // namespace

QByteArray chunkAdditionalData(const QString& sessionId, const QString& kind, const QString& venueId,
                               const QString& sessionDate, qint64 index, qint64 count)
{
    return QStringList{sessionId, kind, venueId, sessionDate, QString::number(index), QString::number(count)}
        .join(QLatin1Char(':'))
        .toUtf8();
}

bool isSessionDate(const QString& text)
{
    if (text.size() < 10 || (text.size() > 10 && text.at(10).isDigit()))
        return false;
    auto digits = [&text](int from, int count) {
        for (int i = from; i < from + count; ++i)
            if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
                return false;
        return true;
    };
    if (!digits(0, 4) || !digits(5, 2) || !digits(8, 2) || !text.at(4).isPunct() || !text.at(7).isPunct())
        return false;
    return QDate(text.left(4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt()).isValid();
}

qint64 chunkCountFor(qint64 bytes) { return (bytes + kChunkSize - 1) / kChunkSize; }

void chunkRequestBody(QByteArray& body, QStringView deviceId, QStringView sessionId, qint64 index,
                      QByteArrayView cipher)
{
    body.resize(0);  // keeps the allocation
    body.append(R"({"action":"chunk","deviceId":")");
    body.append(deviceId.toLatin1());
    body.append(R"(","index":)");
    body.append(QByteArray::number(index));
    body.append(R"(,"payload":")");
    appendBase64Url(body, cipher);
    body.append(R"(","sessionId":")");
    body.append(sessionId.toLatin1());
    body.append(R"("})");
}

QString uploadSession(VaultContext& context)
{
    const QJsonObject recipient =
        QJsonDocument::fromJson(readBoundedFile(requestText(context, "recipientFile"), kKeyFileLimit)).object();
    const PinnedRecipient pinned = pinRecipient(recipient);
    context.device = DeviceKey();
    context.device.id = pinned.deviceId.toStdString();
    context.device.present = true;

    const QString kind = requestText(context, "kind");
    const QString venueId = requestText(context, "venueId");
    const QString sessionDate = requestText(context, "sessionDate");
    if (venueId.size() != 32 || !isSessionDate(sessionDate))
        fail("A registered venue ID and YYYY-MM-DD session date are required");

    QString failure;
    const QString pattern = platform::ownedTemporaryTemplate(platform::StagingKind::VaultUpload, &failure);
    if (pattern.isEmpty())
        throw VaultError(QStringLiteral("Cannot stage session archive. %1").arg(failure).toStdString());
    QTemporaryFile archive(pattern);
    writeSessionArchive(requestText(context, "source"), archive, kind);
    const qint64 size = archive.size();
    const qint64 count = chunkCountFor(size);

    StreamState stream;
    crypto_secretstream_xchacha20poly1305_keygen(stream.key);
    QByteArray wrapped(kWrappedKeySize, Qt::Uninitialized);
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(wrapped.data()), stream.key, sizeof stream.key,
                        bytesOf(pinned.boxKey)) != 0)
        fail("Cannot wrap session key");
    QByteArray header(kHeaderSize, Qt::Uninitialized);
    if (crypto_secretstream_xchacha20poly1305_init_push(&stream.state, reinterpret_cast<unsigned char*>(header.data()),
                                                        stream.key) != 0)
        fail("Cannot initialize session encryption");
    sodium_memzero(stream.key, sizeof stream.key);

    // Every request of the upload but "complete" is followed by another.
    SentVaultRequest create = sendVaultRequest(context,
                                               {{kAction, QStringLiteral("create")},
                                                {kVenueId, venueId},
                                                {kSessionDate, sessionDate},
                                                {kBytes, size},
                                                {kChunks, count},
                                                {kKind, kind},
                                                {kWrappedKey, QString::fromLatin1(encodeBase64Url(wrapped))},
                                                {kHeader, QString::fromLatin1(encodeBase64Url(header))}},
                                               false, true, true);
    const QJsonObject created = vaultReplyObject(awaitVaultReply(context, create));
    const QString sessionId = created.value(kSessionId).toString();
    // Without a usable id nothing could be sent, aborted or downloaded.
    if (!isSafeSessionId(sessionId))
        fail("Invalid vault response");

    try {
        // One buffer for the plaintext, one for the ciphertext and two for
        // the posted text (one on its way while the next is made), reused
        // by every chunk.
        QByteArray plain(kChunkSize, Qt::Uninitialized);
        const auto wipePlain = qScopeGuard([&plain] { sodium_memzero(plain.data(), size_t(plain.size())); });
        QByteArray cipher(kChunkSize + kStreamOverhead, Qt::Uninitialized);
        // The body names the recipient's device as `vaultRequest` would.
        const QString deviceId = QString::fromStdString(context.device.id);
        QByteArray bodies[2];
        for (QByteArray& body : bodies)
            body.reserve(kChunkBodyFrame + deviceId.size() + sessionId.size() + 4 * (cipher.size() + 2) / 3);
        auto prepare = [&](qint64 index, QByteArray& body) {
            const qint64 read = archive.read(plain.data(), kChunkSize);
            const bool last = index == count - 1;
            const QByteArray data = chunkAdditionalData(sessionId, kind, venueId, sessionDate, index, count);
            unsigned long long written = 0;
            if (read <= 0 || (!last && read != kChunkSize) ||
                crypto_secretstream_xchacha20poly1305_push(
                    &stream.state, reinterpret_cast<unsigned char*>(cipher.data()), &written, bytesOf(plain),
                    size_t(read), bytesOf(data), size_t(data.size()),
                    last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                         : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) != 0)
                fail("Cannot encrypt session chunk");
            chunkRequestBody(body, deviceId, sessionId, index, QByteArrayView(cipher.constData(), qsizetype(written)));
        };
        prepare(0, bodies[0]);
        for (qint64 index = 0; index < count; ++index) {
            SentVaultRequest sent = sendVaultRequestPosting(context, bodies[index % 2], false, true);
            // The next chunk is encrypted while this one is on its way; a
            // failure to do so counts only once this chunk's reply has.
            std::exception_ptr nextFailure;
            if (index + 1 < count) {
                try {
                    prepare(index + 1, bodies[(index + 1) % 2]);
                } catch (const VaultError&) {
                    nextFailure = std::current_exception();
                }
            }
            vaultReplyObject(awaitVaultReply(context, sent));
            if (nextFailure)
                std::rethrow_exception(nextFailure);
        }
        vaultRequest(context, {{kAction, QStringLiteral("complete")}, {kSessionId, sessionId}}, false, true);
    } catch (const VaultError&) {
        // A failing abort is what gets reported instead.
        vaultRequest(context, {{kAction, QStringLiteral("abort")}, {kSessionId, sessionId}}, false, true);
        throw;
    }
    return sessionId;
}

void downloadSession(VaultContext& context)
{
    context.device = loadOrCreateDevice(false);
    const QString sessionId = requestText(context, "sessionId");
    // The id names the download folder on the window's side.
    if (!isSafeSessionId(sessionId))
        fail("Invalid session ID");
    const QString destination = requestText(context, "destination");
    // Whatever the unpack would refuse of the destination is refused before
    // anything is fetched.
    checkDownloadDestination(destination);
    // A chunk's reply; its payload is decoded into `cipher` straight from
    // the reply's text when that is certain to give what parsing would
    // (`decoded`), else it is left to the caller.
    struct ChunkReply {
        QJsonObject object;
        bool decoded = false;
    };
    // A request for a chunk that is not the last is followed by another
    // (for the first, the count is not known yet).
    auto send = [&context, &sessionId](qint64 index, bool followed) {
        return sendVaultRequest(context,
                                {{kAction, QStringLiteral("download")}, {kSessionId, sessionId}, {kIndex, index}},
                                true, true, followed);
    };
    auto receive = [&context](SentVaultRequest& sent, QByteArray& cipher) {
        const QByteArray answer = awaitVaultReply(context, sent);
        const auto [start, length] = payloadText(answer);
        if (start >= 0) {
            bool decoded = true;
            try {
                decodeBase64UrlInto(QByteArrayView(answer.constData() + start, length), cipher);
            } catch (const VaultError&) {
                decoded = false;  // parsed as a whole, the reply fails as it should
            }
            if (decoded) {
                // Only payload characters were left out: the rest is JSON
                // exactly when the whole reply is, with the same members.
                QJsonObject object = vaultReplyObject(answer.first(start) + answer.sliced(start + length));
                if (object.value(kPayload) == QJsonValue(QString()))
                    return ChunkReply{std::move(object), true};
            }
        }
        return ChunkReply{vaultReplyObject(answer), false};
    };

    // One buffer each for the ciphertext and the plaintext, reused by every chunk.
    QByteArray cipher;
    cipher.reserve(kChunkSize + kStreamOverhead);
    SentVaultRequest next = send(0, false);
    ChunkReply firstReply = receive(next, cipher);
    const QJsonObject first = firstReply.object;
    const qint64 bytes = wholeNumber(first.value(kBytes));
    const qint64 chunks = wholeNumber(first.value(kChunks));
    if (bytes < 1 || bytes > kArchiveLimit || chunks != chunkCountFor(bytes))
        fail("Invalid session bounds");
    const QString venueId = first.value(kVenueId).toString();
    const QString sessionDate = first.value(kSessionDate).toString();
    if (!first.value(kVenueId).isString() || venueId.size() != 32 || !isSessionDate(sessionDate))
        fail("Invalid venue/session date");
    const QString kind = first.value(kKind).toString();
    if (kind != QLatin1String("history") && kind != QLatin1String("recording"))
        fail("Unknown session kind");

    const QByteArray wrapped = decodeBase64UrlStrict(first.value(kWrappedKey).toString(), kWrappedKeySize);
    const QByteArray header = decodeBase64UrlStrict(first.value(kHeader).toString(), kHeaderSize);
    const QByteArray boxKey = decodeBase64UrlStrict(
        QByteArrayView(context.device.boxKey.data(), qsizetype(context.device.boxKey.size())), crypto_box_PUBLICKEYBYTES);
    QByteArray boxSecret = decodeBase64UrlStrict(
        QByteArrayView(context.device.boxSecret.data(), qsizetype(context.device.boxSecret.size())),
        crypto_box_SECRETKEYBYTES);

    StreamState stream;
    const int opened = crypto_box_seal_open(stream.key, bytesOf(wrapped), size_t(wrapped.size()), bytesOf(boxKey),
                                            bytesOf(boxSecret));
    wipe(boxSecret);
    if (opened != 0)
        fail("Session key authentication failed");
    if (crypto_secretstream_xchacha20poly1305_init_pull(&stream.state, bytesOf(header), stream.key) != 0)
        fail("Cannot initialize decryption");
    sodium_memzero(stream.key, sizeof stream.key);

    // The whole archive is decrypted into a file that has no name: on the
    // destination's volume, where the unpacked files go too, where that
    // volume makes such files and has room for both, else in the temporary
    // folder (with the same proviso, should it lie on that volume), else in
    // memory.
    const QString folder = QFileInfo(destination).absolutePath();
    PlainArchive archive({folder, platform::temporaryFolder()}, bytes, folder);

    QByteArray plain(kChunkSize, Qt::Uninitialized);
    const auto wipePlain = qScopeGuard([&plain] { sodium_memzero(plain.data(), size_t(plain.size())); });
    for (qint64 index = 0; index < chunks; ++index) {
        const ChunkReply chunk = index == 0 ? std::move(firstReply) : receive(next, cipher);
        const QJsonObject& reply = chunk.object;
        // The next chunk is asked for before this one is checked, so that the
        // service prepares it meanwhile; its reply, or its failure, is looked
        // at only once this chunk has passed every check.
        if (index + 1 < chunks)
            next = send(index + 1, index + 2 < chunks);
        for (const QString& key : {kChunks, kBytes, kKind, kVenueId, kSessionDate})
            if (reply.value(key) != first.value(key))
                fail("Session changed during download");
        if (decodedOrChanged(reply.value(kHeader), kHeaderSize) != header ||
            decodedOrChanged(reply.value(kWrappedKey), kWrappedKeySize) != wrapped)
            fail("Session changed during download");
        if (!chunk.decoded)
            decodeBase64UrlInto(QStringView(reply.value(kPayload).toString()), cipher);
        if (cipher.size() < kStreamOverhead || cipher.size() > kChunkSize + kStreamOverhead)
            fail("Invalid ciphertext bounds");
        const QByteArray data = chunkAdditionalData(sessionId, kind, venueId, sessionDate, index, chunks);
        unsigned long long length = 0;
        unsigned char tag = 0;
        const unsigned char expected = index == chunks - 1 ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                                           : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
        if (crypto_secretstream_xchacha20poly1305_pull(&stream.state, reinterpret_cast<unsigned char*>(plain.data()),
                                                       &length, &tag, bytesOf(cipher), size_t(cipher.size()),
                                                       bytesOf(data), size_t(data.size())) != 0 ||
            tag != expected)
            fail("Session authentication failed");
        if (archive.size() + qint64(length) > bytes)
            fail("Download write failed");
        archive.append(plain.constData(), qint64(length));
    }
    if (archive.size() != bytes)
        fail("Session truncated");
    // Unpacked only once every chunk has passed: the archive is whole and
    // proven.
    sodium_memzero(&stream.state, sizeof stream.state);
    // An unpack that finds no room where the archive takes some on the same
    // volume is tried again once the archive has moved on, in the same
    // folder, held from the first try on: should that folder be moved
    // meanwhile, the session never goes to whatever was put at its path.
    const int held = platform::openStagingFolder(folder);
    const auto closeHeld = qScopeGuard([held] {
        if (held >= 0)
            ::close(held);
    });
    for (;;) {
        try {
            extractSessionArchive(archive.file(), destination, held);
            return;
        } catch (const UnpackPlaceError& full) {
            if (!isRoomError(full.code()) || archive.volume() != full.volume())
                throw;
            archive.makeRoomFor(full);
        }
    }
}

}  // namespace sablecrest::vault
