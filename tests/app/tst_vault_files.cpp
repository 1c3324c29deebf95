// The vault's small file and encoding helpers, the device key file and
// recipient pinning, the session date rule, the chunk binding and bodies, and
// the service connection's socket option.

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include "shell/identity_migration.h"
#include "platform/tcp_no_delay.h"
#include "vault/vault_files.h"
#include "vault/vault_transfer.h"
#include "vault_fixtures.h"

using namespace sablecrest::vault;

namespace {

// Checks the vault's helpers one by one: strict base64url, chunk bodies, private saves and bounded
// reads, the device key, recipient pinning, and the rules for dates and session ids. failureOf()
// runs a step and returns the text of the VaultError it throws, or an empty string on success, so
// tests compare exact wording; other exceptions pass through. The tests share the application data
// folder on disk, which init() removes before each test function or row, so none depends on what
// another left there.
QString failureOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const VaultError& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

}  // namespace

class VaultFilesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // sodium_init() returns 1 when the library is already initialised, so only a negative
        // value is a failure. It has to precede the random bytes and key functions used below.
        QVERIFY(sodium_init() >= 0);
        // QStandardPaths builds the application's data location from these two names, so they are
        // set before any test asks for a path.
        QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
        QCoreApplication::setApplicationName(sablecrest::kApplicationName);
        // With test mode off, QStandardPaths answers with the ordinary locations for the current
        // environment, not its separate test folders.
        QStandardPaths::setTestModeEnabled(false);
    }

    void init()
    {
        // Deletes the whole folder, the device key included. deviceIsCreatedOnceAndKept() relies
        // on this, as it first expects that no key exists.
        QDir(applicationDataFolder()).removeRecursively();
    }

    void strictBase64_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The number of bytes the caller expects, or -1 for no expectation.
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("accepted");
        // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3
        // more: 43 without padding.
        const QByteArray key = encodeBase64Url(QByteArray(32, '\x5a'));
        QTest::newRow("43 characters, 32 bytes") << key << 32 << true;
        QTest::newRow("wrong expected length") << key << 31 << false;
        QTest::newRow("trailing padding") << key + "=" << 32 << false;
        QTest::newRow("inner space") << key.left(20) + " " + key.mid(20) << 32 << false;
        QTest::newRow("44 characters") << key + "A" << 32 << false;
        // Ordinary padded base64 for 32 bytes, refused because padding is never accepted.
        QTest::newRow("44 characters, padded") << QByteArray(44, 'A').replace(43, 1, "=") << 32 << false;
        QTest::newRow("standard alphabet") << QByteArray("ab+/") << -1 << false;
        // Two characters carry 12 bits for one byte, and the last four must be zero. B is 000001,
        // which leaves a bit set; A leaves none. Otherwise several texts would decode to the same
        // byte.
        QTest::newRow("non-canonical last character") << QByteArray("AB") << -1 << false;
        QTest::newRow("canonical last character") << QByteArray("AA") << 1 << true;
        QTest::newRow("empty, no length") << QByteArray() << -1 << true;
        QTest::newRow("empty, one byte expected") << QByteArray() << 1 << false;
        QTest::newRow("padding in the middle stops the decoder") << QByteArray("AA=AAA") << -1 << false;
        // Long texts (ciphertext) take another codec, held to the same rules.
        const QByteArray chunk = encodeBase64Url(QByteArray(1000, '\xfb'));
        // 1000 bytes are 333 groups and one byte over: 1332 + 2 = 1334 characters.
        QTest::newRow("long text") << chunk << 1000 << true;
        QTest::newRow("long text, padded") << chunk + "==" << -1 << false;
        // The row needs a '_' to replace: three bytes of 0xfb encode as "-_v7", so both
        // URL-specific characters occur in the text.
        QTest::newRow("long text, standard alphabet") << QByteArray(chunk).replace('_', '/') << -1 << false;
        QTest::newRow("long text, inner space") << chunk.left(500) + " " + chunk.mid(500) << -1 << false;
        QTest::newRow("long text, non-canonical end") << chunk.left(chunk.size() - 1) + "B" << -1 << false;
        // 1333 is 4 × 333 + 1, and a single character left over has 6 bits, too few for a byte.
        QTest::newRow("long text, one character over") << chunk.left(1333) << -1 << false;
        // One character is swapped for one byte, so the length stays valid and the letter alone
        // causes the refusal.
        QTest::newRow("long text, a Latin-1 letter") << chunk.left(700) + "\xc1" + chunk.mid(701) << -1 << false;
        QTest::newRow("long text, whole groups") << encodeBase64Url(QByteArray(999, '\x07')) << 999 << true;
        QTest::newRow("long text, two bytes over") << encodeBase64Url(QByteArray(1001, '\x80')) << 1001 << true;
    }

    void strictBase64()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, length);
        QFETCH(bool, accepted);
        QByteArray decoded;
        // On a refusal `decoded` stays empty, and the string overload below is held to that as
        // well.
        const QString failure = failureOf([&] { decoded = decodeBase64UrlStrict(QByteArrayView(text), length); });
        QCOMPARE(failure.isEmpty(), accepted);
        if (accepted)
            QCOMPARE(encodeBase64Url(decoded), text);
        else
            QCOMPARE(failure, QStringLiteral("Invalid encoded data"));
        // A reply member arrives as a string: same verdict, same bytes.
        QByteArray fromString;
        QCOMPARE(failureOf([&] { fromString = decodeBase64UrlStrict(QString::fromLatin1(text), length); }), failure);
        QCOMPARE(fromString, decoded);
        // A character beyond Latin-1 is refused wherever it stands.
        if (accepted && text.size() > 2) {
            QString wide = QString::fromLatin1(text);
            // The low byte of 0x0141 is 0x41, the letter A. A decoder that merely cut characters
            // down to a byte would accept this text.
            wide[text.size() / 2] = QChar(0x0141);
            QCOMPARE(failureOf([&] { decodeBase64UrlStrict(wide, length); }), QStringLiteral("Invalid encoded data"));
        }
    }

    // The table codec of long texts writes and reads what Qt's own codec
    // does for every byte value and every length over a group of three.
    void longTextsMatchQtsCodec()
    {
        // The sizes leave 1, 2, 0 and 0 bytes over a group of three; the last is as long as a full
        // encrypted chunk.
        for (const qsizetype size : {1000, 1001, 1002, 1048593}) {
            QByteArray bytes(size, Qt::Uninitialized);
            randombytes_buf(bytes.data(), size_t(bytes.size()));
            // Random bytes might miss a value, so the first 256 are set to 0 through 255. Each
            // size must therefore be at least 256.
            for (int value = 0; value < 256; ++value)
                bytes[value] = char(value);
            const QByteArray text =
                bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            QCOMPARE(encodeBase64Url(bytes), text);
            QCOMPARE(decodeBase64UrlStrict(QByteArrayView(text)), bytes);
            QCOMPARE(decodeBase64UrlStrict(QString::fromLatin1(text)), bytes);
        }
    }

    // Chunk bodies are written into one buffer for the whole upload; each
    // must be what the platform JSON writer makes of the same body, whatever
    // the chunk before it held.
    void chunkBodiesMatchTheJsonWriter()
    {
        const QString deviceId = QString::fromLatin1(QByteArray(32, '\x3c').toHex());
        const QString sessionId = "s9_a-Z";
        // Declared outside the loop on purpose: 18 bytes follow 1048593, so leftovers of the
        // longer body would show in the comparison.
        QByteArray body;
        qint64 index = 0;
        // Full chunks, a last short one, sizes leaving 0, 1 and 2 bytes over a
        // group of three, and short texts that the key codec would take.
        for (const qsizetype size : {1048593, 18, 1048593, 1000, 17, 1048592, 1048591}) {
            QByteArray cipher(size, Qt::Uninitialized);
            randombytes_buf(cipher.data(), size_t(cipher.size()));
            chunkRequestBody(body, deviceId, sessionId, index, cipher);
            // QJsonObject writes its members sorted by key, so chunkRequestBody() has to produce
            // this same order with no spaces.
            const QJsonObject object{{"action", "chunk"},
                                     {"deviceId", deviceId},
                                     {"index", index},
                                     {"payload", QString::fromLatin1(encodeBase64Url(cipher))},
                                     {"sessionId", sessionId}};
            QCOMPARE(body, QJsonDocument(object).toJson(QJsonDocument::Compact));
            // The index runs 0, 3, 24, 171, 1200, 8403, 58824, so its digit count grows and moves
            // the payload that follows it.
            index = index * 7 + 3;
        }
    }

    // The vault's requests turn Nagle's algorithm off on the service's
    // connection, and on no other.
    void sendingWithoutDelay()
    {
        QTcpServer service;
        QTcpServer other;
        // The system picks both ports. Neither server accepts by hand: the listen backlog
        // completes the connections, so waiting on the client sockets is enough.
        QVERIFY(service.listen(QHostAddress::LocalHost) && other.listen(QHostAddress::LocalHost));
        QTcpSocket toService;
        QTcpSocket toOther;
        toService.connectToHost(QHostAddress::LocalHost, service.serverPort());
        toOther.connectToHost(QHostAddress::LocalHost, other.serverPort());
        QVERIFY(toService.waitForConnected(30000) && toOther.waitForConnected(30000));
        // Returns -1 when the option cannot be read, which fails both the comparison with 0 and
        // the check for a positive value.
        const auto noDelay = [](const QTcpSocket& socket) {
            int value = -1;
            socklen_t length = sizeof value;
            if (::getsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
                return -1;
            return value;
        };
        // Establishes that the option starts out off. The call comes after both connections are
        // made, so it has to find the open socket by its peer port.
        QCOMPARE(noDelay(toService), 0);
        sablecrest::platform::sendWithoutDelayTo(service.serverPort());
        QVERIFY(noDelay(toService) > 0);
        QCOMPARE(noDelay(toOther), 0);
    }

    void privateSavesAndBoundedReads()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("private.bin");
        // The last argument says whether an existing file may be replaced.
        savePrivateFile(path, "first", false);
        QCOMPARE(fixtures::modeOf(path), mode_t(0600));
        QCOMPARE(failureOf([&] { savePrivateFile(path, "second", false); }), QStringLiteral("Destination exists"));
        // A refused save must leave the old bytes as they were.
        QCOMPARE(fixtures::fileBytes(path), QByteArray("first"));
        // A dangling link counts as occupied and is never followed.
        const QString link = folder.filePath("link");
        QVERIFY(QFile::link(folder.filePath("nowhere"), link));
        QCOMPARE(failureOf([&] { savePrivateFile(link, "x", false); }), QStringLiteral("Destination exists"));
        // Writing through the link would have created its target.
        QVERIFY(!QFile::exists(folder.filePath("nowhere")));
        savePrivateFile(path, "replaced", true);
        QCOMPARE(fixtures::fileBytes(path), QByteArray("replaced"));
        QCOMPARE(fixtures::modeOf(path), mode_t(0600));
        // Even with replacing allowed, a missing parent folder is not created.
        QCOMPARE(failureOf([&] { savePrivateFile(folder.filePath("missing/x"), "x", true); }),
                 QStringLiteral("Cannot save private file"));
        // No staging file is left beside the target.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList({"link", "private.bin"}));

        // The limit is inclusive: 16384 bytes are read, one more is refused.
        fixtures::writeBytes(path, QByteArray(16384, 'a'));
        QCOMPARE(readBoundedFile(path, 16384).size(), 16384);
        fixtures::writeBytes(path, QByteArray(16385, 'a'));
        // The refusal names the file and why.
        QCOMPARE(failureOf([&] { readBoundedFile(path, 16384); }),
                 "Cannot read bounded file: " + path + " (16,385 bytes; the limit is 16,384 bytes).");
        QCOMPARE(failureOf([&] { readBoundedFile(folder.filePath("absent"), 10); }),
                 "Cannot read bounded file: " + folder.filePath("absent") + " (No such file or directory).");
        QCOMPARE(failureOf([&] { readBoundedFile(folder.path(), 10); }),
                 "Cannot read bounded file: " + folder.path() + " (Is a directory).");
    }

    void deviceIsCreatedOnceAndKept()
    {
        // Without permission to create, a missing key is an error and must leave no file behind.
        QCOMPARE(failureOf([] { loadOrCreateDevice(false); }), QStringLiteral("Enroll this Sablecrest installation first"));
        QVERIFY(!QFile::exists(deviceKeyPath()));

        const DeviceKey created = loadOrCreateDevice(true);
        QCOMPARE(fixtures::modeOf(deviceKeyPath()), mode_t(0600));
        const QByteArray text = fixtures::fileBytes(deviceKeyPath());
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        // QJsonObject::keys() is sorted, so this fixes the exact set of members, not their order
        // in the file.
        QCOMPARE(object.keys(), QStringList({"boxKey", "boxSecret", "id", "signKey", "signSecret"}));
        QVERIFY(!text.contains(' ') && !text.contains('\n'));
        const QByteArray boxKey = decodeBase64UrlStrict(object["boxKey"].toString(), 32);
        const QByteArray boxSecret = decodeBase64UrlStrict(object["boxSecret"].toString(), 32);
        const QByteArray signKey = decodeBase64UrlStrict(object["signKey"].toString(), 32);
        // A libsodium signing secret is 64 bytes, the seed followed by the public key, which is
        // why its last 32 bytes are compared with signKey below.
        const QByteArray signSecret = decodeBase64UrlStrict(object["signSecret"].toString(), 64);
        QCOMPARE(object["id"].toString().toLatin1(), deviceIdOf(boxKey, signKey));
        QCOMPARE(QByteArray::fromStdString(created.id), object["id"].toString().toLatin1());
        // The pairs belong together.
        unsigned char derived[32];
        // Recomputes the public box key from the secret one, so a mismatched pair would be caught.
        QCOMPARE(crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char*>(boxSecret.constData())), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(derived), 32), boxKey);
        QCOMPARE(signSecret.right(32), signKey);

        // Creation is allowed again, but the stored key wins: same id, and not a byte of the file
        // rewritten.
        const DeviceKey again = loadOrCreateDevice(true);
        QCOMPARE(again.id, created.id);
        QCOMPARE(fixtures::fileBytes(deviceKeyPath()), text);

        // The recipient file pins the same identity.
        const PinnedRecipient pinned = pinRecipient(QJsonDocument::fromJson(recipientFileText(created)).object());
        QCOMPARE(pinned.boxKey, boxKey);
        // The recipient text is indented by four spaces, unlike the compact device file.
        QVERIFY(recipientFileText(created).contains("\n    \"boxKey\""));
    }

    void emptyDeviceFileIsNeverReplaced()
    {
        // init() removed the folder, so it has to exist before a key file can be planted in it.
        QVERIFY(QDir().mkpath(applicationDataFolder()));
        QVERIFY(fixtures::writeBytes(deviceKeyPath(), {}));
        // An empty file counts as no key, but saving a new one refuses to replace it. With
        // creation allowed that surfaces as an occupied destination; without it, as a missing
        // enrolment. The file stays empty in both cases.
        QCOMPARE(failureOf([] { loadOrCreateDevice(true); }), QStringLiteral("Destination exists"));
        QCOMPARE(failureOf([] { loadOrCreateDevice(false); }), QStringLiteral("Enroll this Sablecrest installation first"));
        QCOMPARE(QFileInfo(deviceKeyPath()).size(), 0);
        // An oversized file is neither replaced nor taken for a missing key: the read's own
        // refusal comes through.
        QVERIFY(fixtures::writeBytes(deviceKeyPath(), QByteArray(16385, ' ')));
        QCOMPARE(failureOf([] { loadOrCreateDevice(true); }),
                 "Cannot read bounded file: " + deviceKeyPath() + " (16,385 bytes; the limit is 16,384 bytes).");
    }

    void pinning_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as written") << "" << true;
        QTest::newRow("upper-case device id") << "upper" << false;
        // The id is derived from both keys in order, so swapping them in pinning() gives a
        // well-formed id that belongs to another pair.
        QTest::newRow("another device's id") << "other" << false;
        QTest::newRow("box key padded") << "padded" << false;
        QTest::newRow("sign key missing") << "missing" << false;
    }

    void pinning()
    {
        QFETCH(QString, change);
        QFETCH(bool, accepted);
        const QByteArray box(32, '\x01'), sign(32, '\x02');
        QJsonObject recipient{{"boxKey", QString::fromLatin1(encodeBase64Url(box))},
                              {"signKey", QString::fromLatin1(encodeBase64Url(sign))},
                              {"deviceId", QString::fromLatin1(deviceIdOf(box, sign))}};
        if (change == "upper")
            recipient["deviceId"] = recipient["deviceId"].toString().toUpper();
        if (change == "other")
            recipient["deviceId"] = QString::fromLatin1(deviceIdOf(sign, box));
        if (change == "padded")
            recipient["boxKey"] = recipient["boxKey"].toString() + "=";
        if (change == "missing")
            recipient.remove("signKey");
        const QString failure = failureOf([&] { pinRecipient(recipient); });
        // Each refused row gives the same message, whichever member is wrong.
        QCOMPARE(failure, accepted ? QString() : QStringLiteral("Invalid pinned recipient"));
    }

    void sessionDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("calendar date") << "2026-03-14" << true;
        QTest::newRow("leap day") << "2024-02-29" << true;
        QTest::newRow("February 30th") << "2026-02-30" << false;
        QTest::newRow("not a leap year") << "2025-02-29" << false;
        // Separators may be other punctuation but not letters, as a later row shows.
        QTest::newRow("other punctuation") << "2026.03.14" << true;
        QTest::newRow("time after a T") << "2026-03-14T10:00" << true;
        // Text may follow the day, as in the row with a time, but not another digit: otherwise 141
        // would be read as day 14.
        QTest::newRow("digit after the day") << "2026-03-141" << false;
        QTest::newRow("two-digit year") << "26-03-14" << false;
        QTest::newRow("letters as separators") << "2026x03x14" << false;
        QTest::newRow("month 13") << "2026-13-01" << false;
        QTest::newRow("empty") << "" << false;
    }

    void sessionDates()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QCOMPARE(isSessionDate(text), accepted);
    }

    void chunkBinding()
    {
        // The parts are joined by colons in argument order, with numbers in decimal. Additional
        // data must match byte for byte when a chunk is decrypted, so changing this format would
        // make existing chunks unreadable.
        QCOMPARE(chunkAdditionalData("s1", "recording", QString(32, 'v'), "2026-03-14", 2, 3),
                 QByteArray("s1:recording:") + QByteArray(32, 'v') + ":2026-03-14:2:3");
        // The count rounds up: 1048576 bytes fill one chunk exactly, and one byte more needs a
        // second.
        QCOMPARE(chunkCountFor(1048576), 1);
        QCOMPARE(chunkCountFor(1048577), 2);
        QCOMPARE(chunkCountFor(1), 1);
    }

    void sessionIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "s0123abcdef_-" << true;
        // 128 characters is the longest accepted id, and an empty one is refused.
        QTest::newRow("128 characters") << QString(128, 'a') << true;
        QTest::newRow("129 characters") << QString(129, 'a') << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("space") << "a b" << false;
        // The accented character is a letter to Unicode, so a check based on QChar::isLetter()
        // would let it through.
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("caf\xc3\xa9") << false;
    }

    void sessionIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, safe);
        QCOMPARE(isSafeSessionId(id), safe);
    }
};

// Uses QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(VaultFilesTest)
#include "tst_vault_files.moc"
