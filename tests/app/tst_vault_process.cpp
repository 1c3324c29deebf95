// The vault process mode through the real executable, in scratch homes,
// against the loopback stub service: arguments and request files, sign-in,
// signed requests, enrolment, reply guards, encrypted upload and download
// checked by the stub's independent implementation, a service that sends
// one reply too many, downloads killed part way, and sessions whose folders
// nest deeply.

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QtTest>

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include "vault/session_archive.h"
#include "vault/vault_files.h"
#include "vault/vault_transfer.h"
#include "vault_fixtures.h"

using fixtures::deviceOf;
using fixtures::VaultHome;
using fixtures::VaultRun;
using fixtures::VaultStub;

namespace {

const QString kVaultPath = QStringLiteral("/vault/");
// The refusal rows for upload and download use 31 of the same character, so this value sits
// exactly at the accepted length. Shortening it by one would turn the tests that should succeed
// into venue refusals.
const QString kVenue = QString(32, QLatin1Char('v'));

QString plain(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

// Turns a base64url field of a request body, a header or a device file into raw bytes with the
// program's own strict decoder. A field that is absent or no string becomes empty text before it
// is decoded, so it is the callers' size and signature checks that make a missing field show up as
// a failure.
QByteArray decoded(const QJsonValue& text)
{
    return sablecrest::vault::decodeBase64UrlStrict(text.toString());
}

// Checks a detached libsodium signature over `text`. The two sizes are compared first because
// crypto_sign_verify_detached takes bare pointers for the signature and the key and reads 64 and
// 32 bytes from them, so a shorter array would be read past its end. A wrong size simply counts as
// "does not verify".
bool verifies(const QByteArray& signature, const QByteArray& text, const QByteArray& publicKey)
{
    return signature.size() == crypto_sign_BYTES && publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(text.constData()), size_t(text.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

// The archive of `source` as the writer makes it.
QByteArray archiveBytes(const QString& source, const QString& kind)
{
    QTemporaryFile archive;
    sablecrest::vault::writeSessionArchive(source, archive, kind);
    // Nothing here opens or rewinds the temporary file, so this read depends on
    // writeSessionArchive leaving it open and positioned at its start. The upload test compares
    // the size of the result with a computed number, which would catch an empty read.
    return archive.readAll();
}

// The files under `root` that hold `bytes`, and the entries under it that
// bear a name of the download's staging (a folder beside the destination, a
// file in the temporary folder), hidden ones included, links not followed.
QStringList holdersUnder(const QString& root, const QByteArray& bytes)
{
    QStringList found;
    // Hidden is needed because one of the two staging names starts with a dot. FollowSymlinks is
    // left out, so the walk stays inside `root` and cannot run in circles through a linked folder.
    QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        // The name is tested before the content, so a staging entry is reported even when it is an
        // empty folder or a file without the searched bytes. A file that lies inside a staging
        // folder is reported as well if it holds the bytes, so one interrupted unpack can give two
        // results.
        if (info.fileName().startsWith(".hesk-vault-") || info.fileName().startsWith("hesk-vault-download-"))
            found << path;
        else if (info.isFile() && !info.isSymLink() && fixtures::fileBytes(path).contains(bytes))
            found << path;
    }
    return found;
}

// The size of the largest regular file that process `pid` holds open.
qint64 largestOpenFile(qint64 pid)
{
    // Stays -1 when the process is gone, its descriptor folder cannot be listed or it holds no
    // regular file open. The caller waits for a size of at least one chunk, so -1 just means "not
    // yet".
    qint64 largest = -1;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat info {};
        // stat() follows the /proc descriptor link to the open file itself, which works on Linux
        // even when the file no longer has a name in any folder. Looking for the file by path
        // would miss such a file. Sockets, pipes and devices drop out through S_ISREG.
        if (::stat(QFile::encodeName(fds + "/" + fd).constData(), &info) == 0 && S_ISREG(info.st_mode))
            largest = qMax(largest, qint64(info.st_size));
    }
    return largest;
}

// A session's plaintext that no other file holds: one random block repeated.
QByteArray randomBlock()
{
    // The block is filled as 4096 / 4 = 1024 random 32-bit words, so its size has to stay a
    // multiple of four. Because callers repeat the block, its first 64 bytes occur every 4,096
    // bytes of the plaintext, and a search for them finds a partly written file as well as a whole
    // one.
    QByteArray block(4096, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    return block;
}

}  // namespace

// Each test starts the real program in a scratch home, then compares its exit code and output with
// fixed text and looks at what reached the stub and the disk. QtTest calls a slot once for each
// row of the slot with the same name plus `_data`. One stub serves the whole class and its request
// log keeps growing, so a test sees its own traffic through m_seen. Several tests keep one
// enrolled receiver in a static local for all their rows and therefore give each row its own
// destination.
class VaultProcessTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VaultStub> m_stub;
    // Index of the first request in the stub's log that belongs to the current test or step.
    // init() sets it, and tests set it again after preparations that send requests themselves,
    // such as an enrolment; without that the setup traffic would be counted as part of the run
    // under test.
    qsizetype m_seen = 0;

    // The failure of a request to the stub at `path`, with its reason.
    QByteArray requestFailed(const QString& reason, const QString& path = kVaultPath) const
    {
        return requestFailedAt(m_stub->url() + path, reason);
    }
    static QByteArray requestFailedAt(const QString& url, const QString& reason)
    {
        // Builds the whole of what the run prints to standard error, closing full stop and newline
        // included, since most callers compare for equality. The dash is not ASCII, so the text
        // has to be encoded as UTF-8 to match the bytes of the program's output.
        return ("Vault service request failed: " + url + " — " + reason + ".\n").toUtf8();
    }
    static QByteArray unreadable(const QString& path, const QString& reason)
    {
        // Same idea for a file that cannot be read within its size limit. Callers may pass "%1" as
        // the path and fill it in later, when the scratch home and so the real path are known.
        return ("Cannot read bounded file: " + path + " (" + reason + ").\n").toUtf8();
    }

    // Requests received since the test began.
    QJsonArray newRequests()
    {
        // The stub returns its full log each time, and the slice from m_seen on is cut here.
        // Calling this twice in one test therefore gives a longer list the second time, not just
        // the requests since the first call; the enrolment test counts on that when it expects 2
        // after its second run.
        const QJsonArray all = m_stub->requests();
        QJsonArray recent;
        for (qsizetype i = m_seen; i < all.size(); ++i)
            recent.append(all.at(i));
        return recent;
    }
    QStringList newActions()
    {
        const QStringList all = m_stub->actions();
        // Uses the index taken from requests(), so it relies on the stub listing one action for
        // each request and in the same order. If that ever changed, the slice would start at the
        // wrong place.
        return all.mid(m_seen);
    }

    // A home with a token and a registered device, its recipient file beside it.
    std::unique_ptr<VaultHome> enrolledHome() { return fixtures::enrolledHome(*m_stub); }

    // A signed-in home holding `receiver`'s recipient file, to upload from.
    std::unique_ptr<VaultHome> senderTo(const VaultHome& receiver)
    {
        // The sender gets a token but is not enrolled: an upload needs the receiver's public
        // recipient file and no device of its own. The upload test confirms that by checking that
        // its requests carry no signature header.
        auto sender = std::make_unique<VaultHome>(m_stub->url());
        sender->signedIn();
        // QVERIFY cannot be used here because it leaves the function with a plain `return;`, while
        // this one has to return a home. A failed copy is therefore a warning, and the upload that
        // follows fails for want of the file.
        if (!QFile::copy(receiver.path("recipient.json"), sender->path("recipient.json")))
            qWarning("the recipient file could not be copied");
        return sender;
    }

    // An upload of `source` (`kind`) from `sender` to the recipient it holds.
    static VaultRun upload(const VaultHome& sender, const QString& source, const QString& kind)
    {
        // Venue and date are fixed and valid, so a failure of a run started here comes from the
        // source, the recipient or the service. The test of refused venues and dates builds its
        // request itself.
        return sender.vault({{"action", "upload"},
                             {"recipientFile", sender.path("recipient.json")},
                             {"kind", kind},
                             {"venueId", kVenue},
                             {"sessionDate", "2026-03-14"},
                             {"source", source}});
    }

    // A session offered to `home`'s device, built by the stub from `archive`.
    QString offerSession(const VaultHome& home, const QByteArray& archive, QJsonObject options = {})
    {
        return m_stub->offerSession(fixtures::deviceOf(home), archive, std::move(options));
    }

private slots:
    void initTestCase()
    {
        // sodium_init() returns 1 when the library was initialised before, so the test is for "not
        // negative" and not for 0. It has to come before the signature checks and hashes that the
        // test process computes itself.
        QVERIFY(sodium_init() >= 0);
        m_stub = std::make_unique<VaultStub>();
        // A failure in initTestCase makes QtTest skip the remaining tests, so no later slot runs
        // without a working stub.
        QVERIFY2(m_stub->running(), "the vault stub did not start (python3-nacl missing?)");
    }

    void init()
    {
        // Faults live in the shared stub and would otherwise carry over into the next row or test,
        // where a leftover 500 or stall would look like a fault of the program.
        m_stub->setFaults({});
        m_seen = m_stub->requests().size();
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no request file") << QStringList{"--session-vault"};
        // Neither file exists. The expected usage text therefore also shows that the arguments are
        // counted before any file is opened, as otherwise the run would complain about an
        // unreadable file.
        QTest::newRow("two request files") << QStringList{"--session-vault", "a.json", "b.json"};
    }

    void usage()
    {
        QFETCH(QStringList, arguments);
        VaultHome home(m_stub->url());
        const VaultRun run = home.run(arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(run.err, QByteArray("Usage: --session-vault private-request.json\n"));
    }

    // Standard error holds the message and nothing else, even where Qt has
    // something to say while the program starts (no runtime folder).
    void standardErrorHoldsOnlyTheMessage()
    {
        VaultHome home(m_stub->url());
        home.unsetVariable("XDG_RUNTIME_DIR");
        // Asking for venues without a saved token gives a message that is known in full. Comparing
        // all of standard error with it means that a single additional line from Qt fails the
        // test.
        const VaultRun run = home.vault({{"action", "venues"}});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(run.err, unreadable(home.tokenFile(), "No such file or directory"));
    }

    void optionElsewhereIsNoVaultRun()
    {
        VaultHome home(m_stub->url());
        // The vault option selects the vault mode when it comes first. Behind a song it must be
        // rejected as an ordinary unknown argument: exit code 1 instead of the vault mode's 2, and
        // no vault usage text.
        const VaultRun run = home.run({"song.mp3", "--session-vault", home.path("request.json")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("session-vault"), run.err.constData());
        QVERIFY(!run.err.contains("Usage: --session-vault"));
    }

    void requestFile_data()
    {
        QTest::addColumn<QString>("shape");
        // "%1" stands for the request file's path.
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("readable by others") << "0644" << QByteArray("Request file must be private (chmod 600)\n");
        QTest::newRow("group readable") << "0640" << QByteArray("Request file must be private (chmod 600)\n");
        QTest::newRow("writable by others") << "0602" << QByteArray("Request file must be private (chmod 600)\n");
        // The target has mode 0600 and would pass by itself, so the refusal has to come from the
        // argument being a link.
        QTest::newRow("link to a private file") << "link" << QByteArray("Request file must be private (chmod 600)\n");
        QTest::newRow("missing") << "missing" << unreadable("%1", "No such file or directory");
        QTest::newRow("65,537 bytes") << "65537" << unreadable("%1", "65,537 bytes; the limit is 65,536 bytes");
        QTest::newRow("a folder") << "folder" << unreadable("%1", "Is a directory");
        // Exactly at the limit the file is read and parsed, which shows in the error moving on
        // from the size to the action. Together with the row of 65,537 bytes this fixes the limit
        // as inclusive.
        QTest::newRow("65,536 bytes, read") << "65536" << QByteArray("Unknown vault action\n");
        QTest::newRow("action in other case") << "case" << QByteArray("Unknown vault action\n");
        QTest::newRow("not an object") << "array" << QByteArray("Unknown vault action\n");
    }

    void requestFile()
    {
        QFETCH(QString, shape);
        QFETCH(QByteArray, error);
        VaultHome home(m_stub->url());
        const QString file = home.path("request.json");
        // The capital S is deliberate in effect: actions are compared with case, so this text
        // never counts as a sign-in. If a file is accepted, the run ends with "Unknown vault
        // action" and still sends nothing, which lets one check of the request log serve all rows.
        QByteArray text = R"({"action":"Sign-in","email":"a@example.com"})";
        if (shape == "case")
            text = R"({"action":"SIGN-IN","email":"a@example.com"})";
        if (shape == "array")
            text = "[]";
        if (shape == "65537" || shape == "65536")
            text += QByteArray(shape.toInt() - text.size(), ' ');
        QVERIFY(fixtures::writeBytes(file, text));
        // Starts each row from a private file, so that a row is refused for the one thing it
        // changes. The rows named by a mode loosen it again right below.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QString argument = file;
        if (shape.startsWith('0'))
            QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(shape.toInt(nullptr, 8))), 0);
        if (shape == "link") {
            argument = home.path("link.json");
            QVERIFY(QFile::link(file, argument));
        }
        if (shape == "missing")
            argument = home.path("absent.json");
        if (shape == "folder") {
            argument = home.path("request.d");
            QVERIFY(QDir().mkdir(argument));
            // The folder itself is made private, so that the permission check has nothing to
            // object to and the error names it as a folder.
            QFile::setPermissions(argument, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        const VaultRun run = home.run({"--session-vault", argument});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        // The placeholder is filled in only where there is one, because QString::arg() prints a
        // warning when the text has no place for its argument.
        QCOMPARE(plain(run.err), error.contains("%1") ? plain(error).arg(argument) : plain(error));
        QVERIFY(newRequests().isEmpty());
    }

    void signInAsksForACode()
    {
        VaultHome home(m_stub->url());
        // An empty code means the same as none: the run asks for a code to be mailed and does not
        // try to verify one. The exact body below shows that the empty field is not passed on
        // either.
        const VaultRun run = home.vault({{"action", "sign-in"}, {"email", "rider@example.com"}, {"code", ""}});
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.out, QByteArray("Login code requested.\n"));
        QCOMPARE(run.exitCode, 0);
        const QJsonArray requests = newRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0]["path"].toString(), QStringLiteral("/api/auth/magic-link"));
        // The posted text still names the route; nothing else is sent.
        QCOMPARE(VaultStub::bodyOf(requests[0]), QByteArray(R"({"email":"rider@example.com","route":"auth/magic-link"})"));
        QVERIFY(!requests[0]["headers"].toObject().contains("Authorization"));
        QVERIFY(!QFile::exists(home.tokenFile()));
    }

    void signInSavesTheToken_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("token") << QJsonObject() << QByteArray();
        QTest::newRow("no token") << QJsonObject{{"ok", true}} << QByteArray("Login response missing token\n");
        QTest::newRow("empty token") << QJsonObject{{"token", ""}} << QByteArray("Login response missing token\n");
        QTest::newRow("token not a string") << QJsonObject{{"token", 7}} << QByteArray("Login response missing token\n");
    }

    void signInSavesTheToken()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QByteArray, error);
        // An empty object in the row stands for the stub's ordinary reply, so a fault is set only
        // for the altered ones.
        if (!reply.isEmpty())
            m_stub->setFaults({{"verifyReply", reply}});
        VaultHome home(m_stub->url());
        // An existing token makes both outcomes visible. After a good reply it must be replaced
        // and the file private; after a reply without a usable token it must still be there, which
        // fails if the file is opened for writing before the reply has been checked.
        QVERIFY(fixtures::writeBytes(home.tokenFile(), "old token"));
        const VaultRun run = home.vault({{"action", "sign-in"}, {"email", "rider@example.com"}, {"code", "424242"}});
        QCOMPARE(run.err, error);
        if (error.isEmpty()) {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(run.out, QByteArray("Account authenticated; private token saved.\n"));
            QCOMPARE(fixtures::fileBytes(home.tokenFile()), QByteArray("stub-token-7c1f"));
            QCOMPARE(fixtures::modeOf(home.tokenFile()), mode_t(0600));
        } else {
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(run.out, QByteArray());
            QCOMPARE(fixtures::fileBytes(home.tokenFile()), QByteArray("old token"));
        }
        const QJsonArray requests = newRequests();
        QCOMPARE(requests.last()["path"].toString(), QStringLiteral("/api/auth/verify"));
        // Compared byte for byte, so key order and compact spacing are part of what is fixed here:
        // code, email, route.
        QCOMPARE(VaultStub::bodyOf(requests.last()),
                 QByteArray(R"({"code":"424242","email":"rider@example.com","route":"auth/verify"})"));
    }

    void venuesNeedAToken()
    {
        VaultHome home(m_stub->url());
        const VaultRun refused = home.vault({{"action", "venues"}});
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(refused.err, unreadable(home.tokenFile(), "No such file or directory"));
        QVERIFY(newRequests().isEmpty());

        // The blanks in front and the newline behind imitate a token file edited by hand. The
        // Authorization header checked below must hold the bare token, so the program has to trim
        // what it reads.
        QVERIFY(home.signedIn("  stub-token-7c1f\n"));
        const VaultRun run = home.vault({{"action", "venues"}});
        QCOMPARE(run.err, QByteArray());
        // The layout is that of QJsonDocument's indented form, which ends in a newline of its own;
        // the run adds another, hence the empty line at the end.
        QCOMPARE(run.out, QByteArray("{\n    \"venues\": [\n        {\n            \"id\": \"" + kVenue.toLatin1() +
                                     "\",\n            \"name\": \"Main Hall\"\n        }\n    ]\n}\n\n"));
        const QJsonArray requests = newRequests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0]["path"].toString(), QStringLiteral("/vault/"));
        QCOMPARE(VaultStub::bodyOf(requests[0]), QByteArray(R"({"action":"venues"})"));
        const QJsonObject headers = requests[0]["headers"].toObject();
        QCOMPARE(headers["Authorization"].toString(), QStringLiteral("Bearer stub-token-7c1f"));
        QCOMPARE(headers["Content-Type"].toString(), QStringLiteral("application/json"));
        // Listing venues needs just the token. Signature headers belong to the requests made as an
        // enrolled device, and this home has none.
        QVERIFY(!headers.contains("X-Hesk-Signature"));

        // A token file above 4,096 bytes is refused before anything is sent.
        m_seen = m_stub->requests().size();
        // One byte above the limit. m_seen was moved forward just before, so the empty log checked
        // below speaks for this run and not for the successful one above.
        QVERIFY(home.signedIn(QByteArray(4097, 't')));
        QCOMPARE(home.vault({{"action", "venues"}}).err,
                 unreadable(home.tokenFile(), "4,097 bytes; the limit is 4,096 bytes"));
        QVERIFY(newRequests().isEmpty());
    }

    void replyGuards_data()
    {
        // The expected texts contain the stub's address. That works here because QtTest runs
        // initTestCase before it asks for the rows of a test.
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("status 500") << QJsonObject{{"status", 500}} << requestFailed("HTTP status 500 Internal Server Error");
        QTest::newRow("status 404") << QJsonObject{{"status", 404}} << requestFailed("HTTP status 404 Not Found");
        QTest::newRow("redirect 302") << QJsonObject{{"status", 302}}
                                      << requestFailed("HTTP status 302 Found, a redirect, which is not followed");
        // The service's words reach the message without control characters
        // and cut to 120 characters.
        QTest::newRow("reason phrase with control characters")
            << QJsonObject{{"status", 500},
                           {"reason", "\rSession decrypted and downloaded without overwriting existing files.\x1b[2K\a"}}
            << requestFailed("HTTP status 500 Session decrypted and downloaded without overwriting existing files.[2K");
        QTest::newRow("reason phrase of 500 characters")
            << QJsonObject{{"status", 503}, {"reason", QString(250, 'x') + QChar(0x7f) + QChar(0x85) + QString(250, 'y')}}
            << requestFailed("HTTP status 503 " + QString(119, 'x') + "…");
        // 204 is a success status, so the run gets past the status check and fails at the next
        // one: an empty body is no JSON object.
        QTest::newRow("204 with an empty body") << QJsonObject{{"status", 204}} << QByteArray("Invalid vault response\n");
        // The limit is inclusive: a reply of exactly this size is printed, and the next row adds
        // one byte and is refused.
        QTest::newRow("1,500,000 bytes") << QJsonObject{{"size", 1500000}} << QByteArray();
        QTest::newRow("1,500,001 bytes") << QJsonObject{{"size", 1500001}}
                                         << requestFailed("Reply larger than 1,500,000 bytes");
        QTest::newRow("an array") << QJsonObject{{"raw", "[1,2]"}} << QByteArray("Invalid vault response\n");
        QTest::newRow("not JSON") << QJsonObject{{"raw", "<html>"}} << QByteArray("Invalid vault response\n");
    }

    void replyGuards()
    {
        QFETCH(QJsonObject, rule);
        QFETCH(QByteArray, error);
        // Ties the row's rule to the one action that this test sends. The rows leave the action
        // out so that they show nothing but the fault.
        rule["action"] = "venues";
        m_stub->setFaults({{"replies", QJsonArray{rule}}});
        VaultHome home(m_stub->url());
        home.signedIn();
        const VaultRun run = home.vault({{"action", "venues"}});
        QCOMPARE(run.err, error);
        QCOMPARE(run.exitCode, error.isEmpty() ? 0 : 2);
        if (error.isEmpty())
            QVERIFY(run.out.startsWith("{\n    \"pad\": \"xxx"));
        else
            QCOMPARE(run.out, QByteArray());
        // No request is retried, and a redirect is not followed.
        QCOMPARE(newRequests().size(), 1);
    }

    void refusedServiceAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("plain http elsewhere") << "http://vault.example.com";
        // The stub itself is reached by plain http on the loopback address, so that combination
        // has to be allowed. This row shows that the allowance is for http and does not extend to
        // other schemes on the same host.
        QTest::newRow("another scheme") << "ftp://127.0.0.1";
    }

    void refusedServiceAddresses()
    {
        QFETCH(QString, address);
        VaultHome home(address);
        home.signedIn();
        const VaultRun run = home.vault({{"action", "venues"}});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, QByteArray("Vault service address must use https\n"));
    }

    // A service that cannot be reached is named with the system's reason.
    void unreachableService_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nothing listening") << "closed" << "http" << "Connection refused";
        // The setting of 2,000 ms shows up in two bounds: 2 s without any data, and 7 s for the
        // complete reply. A silent service hits the first. One that keeps sending a little never
        // does, so the next row needs the second bound to end.
        QTest::newRow("accepts, never answers") << "silent" << "http" << "Timed out: nothing received for 2 s";
        QTest::newRow("answers too slowly") << "trickle" << "http" << "Timed out: no complete reply within 7 s";
        QTest::newRow("plain server at an https address") << "plain" << "https" << "TLS failure: ";
    }

    void unreachableService()
    {
        QFETCH(QString, service);
        QFETCH(QString, scheme);
        QFETCH(QString, reason);
        std::unique_ptr<fixtures::BrokenService> broken;
        quint16 port = 0;
        // A refused connection needs a port with nothing behind it, so no service object is made
        // and `broken` stays null. In the other rows the object has to live until the run is over,
        // which is why it is declared outside the branch.
        if (service == "closed") {
            port = fixtures::closedPort();
        } else {
            broken = std::make_unique<fixtures::BrokenService>(
                service == "silent" ? fixtures::BrokenService::Silent
                : service == "trickle" ? fixtures::BrokenService::Trickle : fixtures::BrokenService::PlainHttp);
            port = broken->port();
        }
        QVERIFY(port != 0);
        const QString base = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
        VaultHome home(base);
        // Shortens the bounds so that the slow rows take seconds. The check of the clock at the
        // end stays below the default of 30 s, so it fails if the program ignores this setting.
        home.setSetting("vault/transferTimeoutMs", 2000);
        home.signedIn();
        QElapsedTimer clock;
        clock.start();
        const VaultRun run = home.vault({{"action", "venues"}});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        const QByteArray expected = requestFailedAt(base + kVaultPath, reason);
        // A TLS failure goes on with the library's own words.
        if (reason.endsWith(' '))
            QVERIFY2(run.err.startsWith(expected.chopped(2)) && run.err.endsWith(".\n"), run.err.constData());
        else
            QCOMPARE(plain(run.err), plain(expected));
        // The shortened bounds were the ones that ended it.
        QVERIFY2(clock.elapsed() < 25000, "the request waited for the default bounds");
    }

    // A key file that cannot be read is named with the reason.
    void unreadableDeviceFile_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("reason");
        QTest::newRow("enrol: a folder") << "folder" << "register" << "Is a directory";
        QTest::newRow("enrol: too large") << "large" << "register" << "16,385 bytes; the limit is 16,384 bytes";
        QTest::newRow("list: a folder") << "folder" << "list" << "Is a directory";
    }

    void unreadableDeviceFile()
    {
        QFETCH(QString, shape);
        QFETCH(QString, action);
        QFETCH(QString, reason);
        VaultHome home(m_stub->url());
        home.signedIn();
        // A folder is put where the key file belongs, or just its parent folder is made so that
        // the oversized file can be written there.
        QVERIFY(QDir().mkpath(shape == "folder" ? home.deviceFile() : home.dataFolder()));
        // One byte above the limit of 16,384. The content does not matter, since the size is
        // refused before the file is parsed.
        if (shape == "large")
            QVERIFY(fixtures::writeBytes(home.deviceFile(), QByteArray(16385, ' ')));
        const VaultRun run = home.vault({{"action", action}, {"recipientFile", home.path("recipient.json")}});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(plain(run.err), plain(unreadable(home.deviceFile(), reason)));
        // A key file that exists but cannot be read must not be treated as absent. Otherwise
        // enrolment would go on with a new identity, send it to the service and write a recipient
        // file, and these two checks rule out both.
        QVERIFY(newRequests().isEmpty());
        QVERIFY(!QFile::exists(home.path("recipient.json")));
    }

    void registerSignsAndPins()
    {
        VaultHome home(m_stub->url());
        home.signedIn();
        const QString recipient = home.path("recipient.json");
        const VaultRun run = home.vault({{"action", "register"}, {"recipientFile", recipient}});
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.out, QByteArray("Sablecrest enrolled. Transfer the public recipient file to Hesk through a trusted "
                                     "channel; retain this computer's key file (" + home.deviceFile().toUtf8() + ").\n"));
        QCOMPARE(fixtures::modeOf(home.deviceFile()), mode_t(0600));
        QCOMPARE(fixtures::modeOf(recipient), mode_t(0600));
        const QJsonObject device = deviceOf(home);
        const QByteArray recipientText = fixtures::fileBytes(recipient);
        QCOMPARE(QJsonDocument::fromJson(recipientText).object(),
                 QJsonObject({{"boxKey", device["boxKey"]}, {"deviceId", device["id"]}, {"signKey", device["signKey"]}}));
        QVERIFY(recipientText.startsWith("{\n    \"boxKey\": "));

        // The signature covers exactly the posted bytes.
        const QJsonArray requests = newRequests();
        QCOMPARE(requests.size(), 1);
        const QByteArray body = VaultStub::bodyOf(requests[0]);
        QCOMPARE(QJsonDocument::fromJson(body).object().keys(), QStringList({"action", "boxKey", "deviceId", "signKey"}));
        const QJsonObject headers = requests[0]["headers"].toObject();
        const QByteArray time = headers["X-Hesk-Time"].toString().toLatin1();
        const QByteArray nonce = headers["X-Hesk-Nonce"].toString().toLatin1();
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(nonce)).hasMatch());
        // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits a character that makes 85.3,
        // so 86 characters without padding.
        QCOMPARE(headers["X-Hesk-Signature"].toString().size(), 86);
        const QByteArray signature = decoded(headers["X-Hesk-Signature"]);
        const QByteArray signKey = decoded(device["signKey"]);
        // Rebuilds the signed text from what arrived: a fixed first line, the time, the nonce and
        // the SHA-256 of the body in hex, joined by newlines and with none at the end. Program and
        // service have to agree on this layout to the byte, so a change here needs the same change
        // on both sides.
        auto signedText = [&](const QByteArray& posted) {
            QByteArray hash(crypto_hash_sha256_BYTES, Qt::Uninitialized);
            crypto_hash_sha256(reinterpret_cast<unsigned char*>(hash.data()),
                               reinterpret_cast<const unsigned char*>(posted.constData()), size_t(posted.size()));
            return "hesk-vault-v1\n" + time + "\n" + nonce + "\n" + hash.toHex();
        };
        QVERIFY(verifies(signature, signedText(body), signKey));
        // The same JSON laid out with indentation has a different hash and must not verify. So the
        // body has to be signed in the very form in which it is sent; serialising it a second time
        // in another layout would break the signature.
        QVERIFY(!verifies(signature, signedText(QJsonDocument::fromJson(body).toJson(QJsonDocument::Indented)), signKey));
        QVERIFY(qAbs(time.toLongLong() - QDateTime::currentSecsSinceEpoch()) < 120);

        // A second enrolment keeps the identity and the recipient file.
        const QByteArray deviceText = fixtures::fileBytes(home.deviceFile());
        const VaultRun again = home.vault({{"action", "register"}, {"recipientFile", recipient}});
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(fixtures::fileBytes(home.deviceFile()), deviceText);
        QCOMPARE(fixtures::fileBytes(recipient), recipientText);
        // Both requests had their own nonce (the stub refuses a repeat).
        QCOMPARE(newRequests().size(), 2);

        // Another device's recipient file is kept and refused.
        VaultHome other(m_stub->url());
        other.signedIn();
        const VaultRun clash = other.vault({{"action", "register"}, {"recipientFile", recipient}});
        QCOMPARE(clash.exitCode, 2);
        QCOMPARE(clash.err, QByteArray("Recipient destination exists with different data\n"));
        QCOMPARE(fixtures::fileBytes(recipient), recipientText);
    }

    void listAndRevoke()
    {
        VaultHome home(m_stub->url());
        home.signedIn();
        const VaultRun early = home.vault({{"action", "list"}});
        QCOMPARE(early.exitCode, 2);
        QCOMPARE(early.err, QByteArray("Enroll this Sablecrest installation first\n"));
        QVERIFY(newRequests().isEmpty());
        // Listing must not create an identity on the side. Only enrolment does that, so an early
        // list leaves no key file behind and sends nothing.
        QVERIFY(!QFile::exists(home.deviceFile()));

        QCOMPARE(home.vault({{"action", "register"}, {"recipientFile", home.path("r.json")}}).exitCode, 0);
        const VaultRun list = home.vault({{"action", "list"}});
        QCOMPARE(list.err, QByteArray());
        QCOMPARE(list.out, QByteArray("{\n    \"sessions\": [\n    ]\n}\n\n"));
        QCOMPARE(VaultStub::jsonBodyOf(newRequests().last()),
                 QJsonObject({{"action", "list"}, {"deviceId", deviceOf(home)["id"]}}));
        const VaultRun revoke = home.vault({{"action", "revoke"}});
        QCOMPARE(revoke.out, QByteArray("{\n    \"revoked\": true\n}\n\n"));
        // The service no longer knows the device.
        QCOMPARE(home.vault({{"action", "list"}}).err, requestFailed("HTTP status 403 Forbidden"));
    }

    void uploadIsDecryptedByTheService()
    {
        const auto receiver = enrolledHome();
        const QJsonObject device = deviceOf(*receiver);
        const auto senderHome = senderTo(*receiver);
        const VaultHome& sender = *senderHome;
        // One byte past one chunk: the second chunk holds a single byte.
        const QString name = "night session.json";
        const QString source = sender.path(name);
        // The archive adds 22 + 4 + 18 + 8 + 4 = 56 bytes to this file, 18 being the length of its
        // name. The content is therefore 1,048,577 - 56 = 1,048,521 bytes. The size check on the
        // archive below fails first if the format or the name changes, before the chunk counts
        // become confusing.
        const qint64 overhead = 22 + 4 + name.toUtf8().size() + 8 + 4;
        QVERIFY(fixtures::writeBytes(source, QByteArray(1048577 - overhead, 'h')));
        const QByteArray archive = archiveBytes(source, "history");
        QCOMPARE(archive.size(), 1048577);

        // The receiver's enrolment is already in the log. Counting from here leaves the four
        // requests of the upload.
        m_seen = m_stub->requests().size();
        const VaultRun run = upload(sender, source, "history");
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith("Encrypted session uploaded: s"));
        // "Encrypted session uploaded: " has 28 characters, so the session ID starts there;
        // trimmed() takes off the newline. A change to the wording of the message has to be
        // followed here and in the test of nested folders.
        const QString sessionId = plain(run.out.mid(28).trimmed());
        QCOMPARE(newActions(), QStringList({"create", "chunk", "chunk", "complete"}));
        const QJsonArray requests = newRequests();
        const QJsonObject create = VaultStub::jsonBodyOf(requests[0]);
        QCOMPARE(create["deviceId"], device["id"]);
        QCOMPARE(create["bytes"].toInt(), 1048577);
        QCOMPARE(create["chunks"].toInt(), 2);
        QCOMPARE(decoded(create["wrappedKey"]).size(), 80);
        QCOMPARE(decoded(create["header"]).size(), 24);
        // Each payload is 17 bytes longer than its plaintext: a full chunk of 1,048,576 bytes
        // here, and 1 + 17 = 18 for the single byte left over.
        QCOMPARE(decoded(VaultStub::jsonBodyOf(requests[1])["payload"]).size(), 1048576 + 17);
        QCOMPARE(decoded(VaultStub::jsonBodyOf(requests[2])["payload"]).size(), 18);
        QCOMPARE(VaultStub::jsonBodyOf(requests[2])["index"].toInt(), 1);
        for (const QJsonValue& request : requests)
            QVERIFY(!request["headers"].toObject().contains("X-Hesk-Signature"));

        // The stub opens the session with the receiver's key pair and its own code. Comparing the
        // result with the archive made above shows that the upload follows the agreed format,
        // which a round trip through the program alone could not tell.
        const QJsonObject opened = m_stub->control(
            "decrypt", {{"sessionId", sessionId}, {"boxKey", device["boxKey"]}, {"boxSecret", device["boxSecret"]}});
        QVERIFY2(opened.contains("archive"), qPrintable(opened["error"].toString()));
        QCOMPARE(QByteArray::fromBase64(opened["archive"].toString().toLatin1()), archive);
        QVERIFY(QDir(sender.path("tmp")).isEmpty());

        // The receiver lists it and downloads the same file.
        const VaultRun list = receiver->vault({{"action", "list"}});
        QVERIFY(list.out.contains(sessionId.toLatin1()));
        const QString destination = receiver->path("Hesk Session " + sessionId + ".hesk");
        const VaultRun download =
            receiver->vault({{"action", "download"}, {"sessionId", sessionId}, {"destination", destination}});
        QCOMPARE(download.err, QByteArray());
        QCOMPARE(download.out, QByteArray("Session decrypted and downloaded without overwriting existing files.\n"));
        QCOMPARE(fixtures::fileBytes(destination + "/" + name), fixtures::fileBytes(source));
        QCOMPARE(fixtures::modeOf(destination + "/" + name), mode_t(0600));
        QVERIFY(QDir(receiver->path("tmp")).isEmpty());
    }

    void uploadFailures_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QStringList>("actions");
        // The recording used by this test has 1,200,000 bytes of audio, a little more than one
        // chunk, so an upload has two. Failing the second call leaves a session half stored, which
        // is the case that needs an abort.
        const QJsonObject chunkFails{{"replies", QJsonArray{QJsonObject{{"action", "chunk"}, {"call", 2}, {"status", 500}}}}};
        const QByteArray serverError = requestFailed("HTTP status 500 Internal Server Error");
        QTest::newRow("chunk fails: one abort") << "" << chunkFails << serverError
                                                << QStringList{"create", "chunk", "chunk", "abort"};
        // Without a "call" the rule already hits the first chunk, so there is no second. When the
        // abort fails too, its error is the one reported: 503 and not the chunk's 500.
        QTest::newRow("chunk and abort fail")
            << "" << QJsonObject{{"replies", QJsonArray{QJsonObject{{"action", "chunk"}, {"status", 500}},
                                                       QJsonObject{{"action", "abort"}, {"status", 503}}}}}
            << requestFailed("HTTP status 503 Service Unavailable") << QStringList{"create", "chunk", "abort"};
        QTest::newRow("complete fails") << "" << QJsonObject{{"replies", QJsonArray{QJsonObject{{"action", "complete"}, {"status", 500}}}}}
                                        << serverError << QStringList{"create", "chunk", "chunk", "complete", "abort"};
        // Without a session ID there is nothing the service could abort, so a failed create ends
        // the run. The same holds for the two rows below, where the reply brings no ID or one that
        // is refused.
        QTest::newRow("create fails: no abort") << "" << QJsonObject{{"replies", QJsonArray{QJsonObject{{"action", "create"}, {"status", 500}}}}}
                                                << serverError << QStringList{"create"};
        QTest::newRow("create without session id") << "" << QJsonObject{{"createReply", QJsonObject{{"ok", true}}}}
                                                   << QByteArray("Invalid vault response\n") << QStringList{"create"};
        QTest::newRow("create with an unsafe session id")
            << "" << QJsonObject{{"createReply", QJsonObject{{"sessionId", "../x"}}}}
            << QByteArray("Invalid vault response\n") << QStringList{"create"};
        const QByteArray dateOrVenue("A registered venue ID and YYYY-MM-DD session date are required\n");
        // From here to the end of the rows the list of actions is empty: these faults have to be
        // found on this computer, before the service hears of the upload.
        QTest::newRow("venue of 31 characters") << "venue" << QJsonObject() << dateOrVenue << QStringList();
        // The form YYYY-MM-DD is right and the day does not exist, so a check of the pattern alone
        // would let it through.
        QTest::newRow("February 30th") << "date" << QJsonObject() << dateOrVenue << QStringList();
        QTest::newRow("recipient altered") << "recipient" << QJsonObject() << QByteArray("Invalid pinned recipient\n")
                                           << QStringList();
        QTest::newRow("draft bundle") << "draft" << QJsonObject()
                                      << QByteArray("Only finalized Hesk recording bundles may be uploaded\n") << QStringList();
        QTest::newRow("name the reader refuses") << "colon" << QJsonObject() << QByteArray("Invalid archive path\n")
                                                 << QStringList();
        // The archive is written in the program's own folder in the
        // temporary folder, here a volume of 512 KiB.
        QTest::newRow("full temporary folder") << "fulltemp" << QJsonObject()
                                               << QByteArray("Archive write failed in %1 (No space left on device).\n")
                                               << QStringList();
    }

    void uploadFailures()
    {
        QFETCH(QString, change);
        QFETCH(QJsonObject, faults);
        QFETCH(QByteArray, error);
        QFETCH(QStringList, actions);
        // Created at the first row and kept for the rest, which saves an enrolment for each row.
        // It adds a request to the log in that first row, so m_seen has to be read after it.
        static const auto receiver = enrolledHome();
        VaultHome sender(m_stub->url());
        sender.signedIn();
        QByteArray recipient = fixtures::fileBytes(receiver->path("recipient.json"));
        if (change == "recipient") {
            QJsonObject object = QJsonDocument::fromJson(recipient).object();
            // The signing key has the same length as the box key and is properly encoded. A check
            // of size or encoding would accept it; the run has to notice that the keys no longer
            // belong to the pinned device.
            object["boxKey"] = object["signKey"];
            recipient = QJsonDocument(object).toJson();
        }
        QVERIFY(fixtures::writeBytes(sender.path("recipient.json"), recipient));
        const QString bundle = sender.path("take.hesk");
        QVERIFY(QDir().mkpath(bundle));
        QJsonObject manifest{{"schema", "ca.olverin.hesk.recording-bundle"}, {"schemaVersion", 1},
                             {"status", change == "draft" ? "draft" : "saved"}};
        QVERIFY(fixtures::writeBytes(bundle + "/manifest.json", QJsonDocument(manifest).toJson()));
        QVERIFY(fixtures::writeBytes(bundle + "/take.wav", QByteArray(1200000, 'w')));
        if (change == "colon")
            QVERIFY(fixtures::writeBytes(bundle + "/take:2.wav", "x"));
        std::unique_ptr<fixtures::SmallVolume> temporary;
        if (change == "fulltemp") {
            temporary = std::make_unique<fixtures::SmallVolume>(sender.path("tmp"), "size=512k");
            // Where the system does not let the test mount a volume, the row is skipped with the
            // reason and does not count as failed.
            if (!temporary->mounted())
                QSKIP(qPrintable(temporary->skip));
            // The folder's name ends in the user's ID and lies in the scratch home, so the row can
            // only leave a placeholder for it.
            error = plain(error).arg(sender.path("tmp/.sablecrest-") + QString::number(::geteuid())).toUtf8();
        }
        m_stub->setFaults(faults);
        m_seen = m_stub->requests().size();
        const VaultRun run = sender.vault({{"action", "upload"},
                                           {"recipientFile", sender.path("recipient.json")},
                                           {"kind", "recording"},
                                           {"venueId", change == "venue" ? QString(31, 'v') : kVenue},
                                           {"sessionDate", change == "date" ? "2026-02-30" : "2026-03-14"},
                                           {"source", bundle}});
        QCOMPARE(run.err, error);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(newActions(), actions);
        QVERIFY(QDir(sender.path("tmp")).isEmpty());
    }

    void downloads_data()
    {
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<QByteArray>("error");
        const QByteArray bounds("Invalid session bounds\n");
        const QByteArray changed("Session changed during download\n");
        const QByteArray forged("Session authentication failed\n");
        const QJsonObject three{{"size", 2500000}};
        QTest::newRow("three chunks") << three << QJsonObject() << QByteArray();
        // The next three rows concern the stream as a whole: its chunks must come in order, the
        // end mark must not come early, and the last chunk must carry it. Without the last rule a
        // shortened session would pass as complete.
        QTest::newRow("payloads swapped") << three << QJsonObject{{"swapPayloads", true}} << forged;
        QTest::newRow("first of three chunks FINAL") << QJsonObject{{"size", 2500000}, {"firstFinal", true}} << QJsonObject() << forged;
        QTest::newRow("last chunk MESSAGE") << QJsonObject{{"size", 2500000}, {"lastMessage", true}} << QJsonObject() << forged;
        // "laterReply" alters the replies after the first. The first one sets venue, date, header
        // and wrapped key, and each later reply has to repeat them, or chunks of two different
        // sessions could be put together.
        QTest::newRow("later venue changed") << three << QJsonObject{{"laterReply", QJsonObject{{"venueId", QString(32, 'w')}}}} << changed;
        QTest::newRow("later date changed") << three << QJsonObject{{"laterReply", QJsonObject{{"sessionDate", "2026-03-15"}}}} << changed;
        QTest::newRow("later header changed")
            << three << QJsonObject{{"laterReply", QJsonObject{{"header", QString::fromLatin1(sablecrest::vault::encodeBase64Url(QByteArray(24, 'h')))}}}}
            << changed;
        QTest::newRow("later wrapped key changed")
            << three << QJsonObject{{"laterReply", QJsonObject{{"wrappedKey", QString::fromLatin1(sablecrest::vault::encodeBase64Url(QByteArray(80, 'k')))}}}}
            << changed;
        // "everyReply" alters the first reply too, so nothing changes during the download and the
        // numbers must be refused on their own: 1,048,577 bytes need two chunks, not one.
        QTest::newRow("bytes one past a single chunk")
            << QJsonObject() << QJsonObject{{"everyReply", QJsonObject{{"bytes", 1048577}, {"chunks", 1}}}} << bounds;
        QTest::newRow("bytes 0") << QJsonObject() << QJsonObject{{"everyReply", QJsonObject{{"bytes", 0}, {"chunks", 0}}}} << bounds;
        QTest::newRow("chunks disagree") << three << QJsonObject{{"everyReply", QJsonObject{{"chunks", 2}}}} << bounds;
        // Chunks are counted from 0, so this takes away the second of three. One chunk has then
        // been fetched already, and the test checks that nothing of it stays behind.
        QTest::newRow("missing chunk") << three << QJsonObject{{"missingChunks", QJsonArray{1}}}
                                       << requestFailed("HTTP status 404 Not Found");
        QTest::newRow("unknown kind") << QJsonObject{{"kind", "podcast"}} << QJsonObject() << QByteArray("Unknown session kind\n");
        QTest::newRow("short venue") << QJsonObject{{"venueId", QString(31, 'v')}} << QJsonObject()
                                     << QByteArray("Invalid venue/session date\n");
        QTest::newRow("ciphertext too short") << QJsonObject() << QJsonObject{{"everyReply", QJsonObject{{"payload", "AAAA"}}}}
                                              << QByteArray("Invalid ciphertext bounds\n");
        // In this row and the next the archive is encrypted and authenticated correctly. The
        // refusal has to come from the unpacking step, which checks paths even in a session that
        // has proved genuine.
        QTest::newRow("archive with a parent path") << QJsonObject{{"archivePath", "../x"}} << QJsonObject()
                                                    << QByteArray("Unsafe archive path\n");
        QTest::newRow("archive with a duplicate path") << QJsonObject{{"archivePath", "twice"}} << QJsonObject()
                                                       << QByteArray("Duplicate or unsafe archive file\n");
        QTest::newRow("unsafe session id") << QJsonObject{{"id", "../evil"}} << QJsonObject() << QByteArray("Invalid session ID\n");
        QTest::newRow("destination exists") << QJsonObject{{"occupied", true}} << QJsonObject()
                                            << QByteArray("Download destination exists\n");
    }

    // A user's files and folders whose names look like the program's
    // staging, beside the destination and directly in the temporary folder,
    // stay through a download (and the sweep its run starts with).
    void entriesNamedLikeStagingStay()
    {
        const auto receiver = enrolledHome();
        const QByteArray content(1000, 'd');
        const QString id = offerSession(*receiver, fixtures::archiveOf({{"history.json", content}}), {});
        QVERIFY(!id.isEmpty());
        const QString parent = receiver->path("user-entries");
        QVERIFY(QDir().mkpath(parent));
        QStringList kept;
        for (const QString& folder : {parent, receiver->path("tmp")})
            for (const char* name : {"request-2025-01-report.json", "request-2024-12-budget.json",
                                     "request-7-1-letter.json", "Hesk Sablecrest-2024-12-backup/",
                                     "sablecrest-batch-2024-11-photos/", "sablecrest-tool-input-2023-10-drafts/",
                                     "hesk-vault-upload-2024-12-backup", "hesk-vault-download-2024-09-backup",
                                     "sablecrest-dff-review-2024-10-mixdow.dff"}) {
                QString path = folder + "/" + QString::fromLatin1(name);
                // A slash at the end marks a name that becomes a folder. It gets a file in a
                // subfolder, so that a sweep which removed folders recursively would be noticed by
                // the missing file.
                if (path.endsWith('/')) {
                    QVERIFY(QDir().mkpath(path + "inner"));
                    path += "inner/keep.txt";
                }
                QVERIFY(fixtures::writeBytes(path, "the user's"));
                kept << path;
            }
        const QString destination = parent + "/Hesk Session.hesk";
        const VaultRun run = receiver->vault({{"action", "download"}, {"sessionId", id}, {"destination", destination}});
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(fixtures::fileBytes(destination + "/history.json"), content);
        for (const QString& path : std::as_const(kept))
            QCOMPARE(fixtures::fileBytes(path), QByteArray("the user's"));
    }

    void downloads()
    {
        QFETCH(QJsonObject, session);
        QFETCH(QJsonObject, faults);
        QFETCH(QByteArray, error);
        static const auto receiver = enrolledHome();
        // Rows without a size get 1,000 bytes, which is one chunk. The rows with 2,500,000 bytes
        // have three, as 2,500,000 / 1,048,576 is about 2.4.
        const int size = session.value("size").toInt(1000);
        const QByteArray content(size, 'd');
        QByteArray archive = fixtures::archiveOf({{"history.json", content}});
        if (session["archivePath"] == "../x")
            archive = fixtures::archiveOf({{"../x", "evil"}});
        if (session["archivePath"] == "twice")
            archive = fixtures::archiveOf({{"a", "1"}, {"a", "2"}});
        QJsonObject options;
        for (const char* key : {"kind", "venueId", "firstFinal", "lastMessage"})
            if (session.contains(key))
                options[key] = session[key];
        QString id = offerSession(*receiver, archive, options);
        QVERIFY(!id.isEmpty());
        // Replaced after a real session was offered, so the stub knows a valid ID and the run is
        // given another. The end of the test checks that no request was made with it.
        if (session.contains("id"))
            id = session["id"].toString();
        // The rows share one receiver, so each gets a folder named after its tag. Otherwise the
        // check for leftovers would see what an earlier row had downloaded.
        const QString parent = receiver->path("downloads-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(parent));
        const QString destination = parent + "/Hesk Session.hesk";
        if (session["occupied"].toBool())
            QVERIFY(QDir().mkpath(destination));
        m_stub->setFaults(faults);
        m_seen = m_stub->requests().size();
        const VaultRun run = receiver->vault({{"action", "download"}, {"sessionId", id}, {"destination", destination}});
        QCOMPARE(run.err, error);
        QVERIFY(QDir(receiver->path("tmp")).isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(fixtures::fileBytes(destination + "/history.json"), content);
            // "three chunks" is the one row without an error, so three requests are right here. A
            // further successful row of another size would need its own count.
            QCOMPARE(newActions(), QStringList({"download", "download", "download"}));
            for (const QJsonValue& request : newRequests())
                QVERIFY(request["headers"].toObject().contains("X-Hesk-Signature"));
            return;
        }
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        // Hidden entries are listed because the staging folder's name starts with a dot. After a
        // failure the parent must be empty, except for the folder that the "destination exists"
        // row put there itself.
        const QStringList left = QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, session["occupied"].toBool() ? QStringList{"Hesk Session.hesk"} : QStringList());
        if (session.contains("id"))
            QVERIFY(newRequests().isEmpty());
    }

    void downloadsOntoSmallVolumes_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("fetched");
        QStringList six;
        QStringList tenFolders;
        for (int i = 1; i <= 10; ++i) {
            if (i <= 6)
                six << QStringLiteral("take%1.wav").arg(i);
            tenFolders << QStringLiteral("lane%1/take.wav").arg(i);
        }
        const QStringList one{"take.wav"};
        // The content of 3,000,000 bytes fits once into 5 MiB, which is 5,242,880 bytes. Archive
        // and unpacked file together would need about 6,000,000, so the row fails if the decrypted
        // archive is kept on the destination's volume.
        QTest::newRow("room for the session once") << "size=5m" << one << 3000000 << QString() << true;
        // Inodes for the staging folder and the files, not for the archive
        // too.
        QTest::newRow("inodes for the session once") << "nr_inodes=8" << six << 1000 << QString() << true;
        QTest::newRow("no room for the session") << "size=2m" << one << 3000000
                                                 << "The session does not fit in %1: No space left on device." << true;
        // Ten folders and ten files of 1,000 bytes run out of inodes long before they run out of
        // space. The system gives the same error for both, so the message has to add which of the
        // two is used up.
        QTest::newRow("inodes used up") << "nr_inodes=8" << tenFolders << 1000
                                        << "The session does not fit in %1: No space left on device (no inode left)."
                                        << true;
        QTest::newRow("read-only folder") << "ro,size=1m" << one << 1000
                                          << "Cannot stage download in %1 (Read-only file system)." << false;
    }

    // A download onto a volume of its own: one that the volume can hold
    // once is restored whole (its decrypted archive does not take the
    // unpack's room); one that it cannot hold fails, naming the folder and
    // the system's reason, and leaves nothing there; a folder that cannot be
    // written is refused before anything is fetched.
    void downloadsOntoSmallVolumes()
    {
        QFETCH(QString, options);
        QFETCH(QStringList, files);
        QFETCH(int, size);
        QFETCH(QString, error);
        QFETCH(bool, fetched);
        static const auto receiver = enrolledHome();
        QList<QPair<QByteArray, QByteArray>> entries;
        for (const QString& file : files)
            entries.append({file.toUtf8(), QByteArray(size, char('a' + entries.size()))});
        const QByteArray archive = fixtures::archiveOf(entries);
        const QString id = offerSession(*receiver, archive, {{"kind", "recording"}});
        QVERIFY(!id.isEmpty());
        const QString folder = receiver->path("volume-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        const fixtures::SmallVolume volume(folder, options);
        if (!volume.mounted())
            QSKIP(qPrintable(volume.skip));
        m_seen = m_stub->requests().size();
        const QString destination = folder + "/Hesk Session.hesk";
        const VaultRun run = receiver->vault({{"action", "download"}, {"sessionId", id}, {"destination", destination}});
        QCOMPARE(plain(run.err), error.isEmpty() ? QString() : error.arg(folder) + "\n");
        // With a read-only folder not one chunk may be requested. When the session turns out too
        // big the chunks have all been fetched, because the failure comes while unpacking.
        QCOMPARE(newActions().size(), fetched ? sablecrest::vault::chunkCountFor(archive.size()) : 0);
        QVERIFY(QDir(receiver->path("tmp")).isEmpty());
        const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (!error.isEmpty()) {
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(left, QStringList());
            return;
        }
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(left, QStringList{"Hesk Session.hesk"});
        for (const auto& [path, content] : std::as_const(entries))
            QCOMPARE(fixtures::fileBytes(destination + "/" + QString::fromUtf8(path)), content);
    }

    // A service that sends one reply too many, after its reply to one step
    // and right when the next request comes: each request still reads its
    // own reply, so the next step's failure fails the upload, which is
    // aborted once; an upload is reported stored only when "complete" was
    // answered so.
    void uploadWithAReplyTooMany_data()
    {
        QTest::addColumn<QJsonArray>("extra");
        QTest::addColumn<QJsonObject>("failing");
        QTest::addColumn<QStringList>("actions");
        const QStringList chunks{"create", "chunk", "chunk", "chunk"};
        // Names one request by its action and its count among the requests of that action, so
        // {"chunk", 2} is the second chunk. The same form serves for the surplus reply and for the
        // failure.
        auto step = [](const char* action, int call) { return QJsonObject{{"action", action}, {"call", call}}; };
        QTest::newRow("after create, the first chunk fails")
            << QJsonArray{step("create", 1)} << step("chunk", 1) << QStringList{"create", "chunk", "abort"};
        QTest::newRow("after chunk 1, chunk 2 fails")
            << QJsonArray{step("chunk", 1)} << step("chunk", 2) << QStringList{"create", "chunk", "chunk", "abort"};
        QTest::newRow("after chunk 2, chunk 3 fails")
            << QJsonArray{step("chunk", 2)} << step("chunk", 3) << chunks + QStringList{"abort"};
        QTest::newRow("after chunk 3, complete fails")
            << QJsonArray{step("chunk", 3)} << step("complete", 1) << chunks + QStringList{"complete", "abort"};
        QTest::newRow("after every request, none fails")
            << QJsonArray{QJsonObject{{"action", "create"}}, QJsonObject{{"action", "chunk"}},
                          QJsonObject{{"action", "complete"}}}
            << QJsonObject() << chunks + QStringList{"complete"};
    }

    void uploadWithAReplyTooMany()
    {
        QFETCH(QJsonArray, extra);
        QFETCH(QJsonObject, failing);
        QFETCH(QStringList, actions);
        static const auto receiver = enrolledHome();
        const QJsonObject device = deviceOf(*receiver);
        const auto sender = senderTo(*receiver);
        // Three chunks.
        const QString source = sender->path("history.json");
        QVERIFY(fixtures::writeBytes(source, QByteArray(2500000, 'h')));
        QJsonObject faults{{"extraReplies", extra}};
        if (!failing.isEmpty()) {
            // The row names the step that fails and the status is added here, so the empty object
            // of the last row can mean "no failure".
            failing["status"] = 500;
            faults["replies"] = QJsonArray{failing};
        }
        m_stub->setFaults(faults);
        m_seen = m_stub->requests().size();
        const VaultRun run = upload(*sender, source, "history");
        QCOMPARE(newActions(), actions);
        // Taken from the last request because create does not carry an ID yet. In each row the
        // last one is a complete or an abort, and both name the session.
        const QString sessionId = VaultStub::jsonBodyOf(newRequests().last())["sessionId"].toString();
        const QJsonObject session = m_stub->control("sessions", {}, false)["sessions"][sessionId].toObject();
        if (failing.isEmpty()) {
            QCOMPARE(run.err, QByteArray());
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(run.out, "Encrypted session uploaded: " + sessionId.toLatin1() + "\n");
            QCOMPARE(session["state"].toString(), QStringLiteral("complete"));
            const QJsonObject opened = m_stub->control(
                "decrypt", {{"sessionId", sessionId}, {"boxKey", device["boxKey"]}, {"boxSecret", device["boxSecret"]}});
            QCOMPARE(QByteArray::fromBase64(opened["archive"].toString().toLatin1()), archiveBytes(source, "history"));
        } else {
            QCOMPARE(run.err, requestFailed("HTTP status 500 Internal Server Error"));
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(run.out, QByteArray());
            // The stub's own record is checked as well as the output, so the run cannot report a
            // failure while the service still keeps the session open.
            QCOMPARE(session["state"].toString(), QStringLiteral("aborted"));
        }
        QVERIFY(QDir(sender->path("tmp")).isEmpty());
    }

    // The same during a download: a chunk's reply is never taken from the
    // reply too many that came after the chunk before.
    void downloadWithAReplyTooMany_data()
    {
        QTest::addColumn<QJsonArray>("extra");
        QTest::addColumn<int>("failing");
        // The number is the request that fails, and 0 means none. It is also the expected number
        // of requests, since a download stops at the first failure, and it gives the row its own
        // destination folder.
        QTest::newRow("after chunk 1, chunk 2 fails") << QJsonArray{QJsonObject{{"action", "download"}, {"call", 1}}} << 2;
        QTest::newRow("after chunk 2, chunk 3 fails") << QJsonArray{QJsonObject{{"action", "download"}, {"call", 2}}} << 3;
        QTest::newRow("after every chunk, none fails") << QJsonArray{QJsonObject{{"action", "download"}}} << 0;
    }

    void downloadWithAReplyTooMany()
    {
        QFETCH(QJsonArray, extra);
        QFETCH(int, failing);
        static const auto receiver = enrolledHome();
        const QByteArray content(2500000, 'e');
        const QString id = offerSession(*receiver, fixtures::archiveOf({{"history.json", content}}));
        const QString parent = receiver->path(QStringLiteral("extra-%1").arg(failing));
        QVERIFY(QDir().mkpath(parent));
        const QString destination = parent + "/Hesk Session.hesk";
        QJsonObject faults{{"extraReplies", extra}};
        if (failing > 0)
            faults["replies"] = QJsonArray{QJsonObject{{"action", "download"}, {"call", failing}, {"status", 500}}};
        m_stub->setFaults(faults);
        m_seen = m_stub->requests().size();
        const VaultRun run = receiver->vault({{"action", "download"}, {"sessionId", id}, {"destination", destination}});
        if (failing == 0) {
            QCOMPARE(run.err, QByteArray());
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(fixtures::fileBytes(destination + "/history.json"), content);
            QCOMPARE(newActions(), QStringList({"download", "download", "download"}));
        } else {
            QCOMPARE(run.err, requestFailed("HTTP status 500 Internal Server Error"));
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(newActions().size(), failing);
        }
        QVERIFY(QDir(receiver->path("tmp")).isEmpty());
    }

    // A download killed while it fetches and decrypts chunks leaves nothing
    // decrypted anywhere: no file holds the session's bytes, none bears a
    // staging name, though the run had decrypted chunks to disk. The
    // service holds back the chunk asked for at `pausedAt` until the kill.
    void killedDownloadLeavesNothingDecrypted_data()
    {
        QTest::addColumn<int>("pausedAt");
        QTest::newRow("waiting for chunk 2 of 6") << 2;
        QTest::newRow("waiting for chunk 4 of 6") << 4;
        QTest::newRow("waiting for the last chunk") << 6;
    }

    void killedDownloadLeavesNothingDecrypted()
    {
        QFETCH(int, pausedAt);
        const auto receiver = enrolledHome();
        const QByteArray block = randomBlock();
        // Six chunks: three files, one of them across three chunks.
        const QByteArray archive = fixtures::archiveOf(
            {{"takes/one.wav", block.repeated(768)}, {"takes/two.wav", block.repeated(600)}, {"notes.txt", block}});
        // The files have 768 + 600 + 1 = 1,369 blocks of 4,096 bytes, together 5,607,424 bytes or
        // about 5.35 chunks. The rows pause at chunks 2, 4 and 6, so a change to the content must
        // keep the count at six.
        QCOMPARE(sablecrest::vault::chunkCountFor(archive.size()), 6);
        const QString id = offerSession(*receiver, archive);
        const QString parent = receiver->path("downloads");
        QVERIFY(QDir().mkpath(parent));
        m_stub->setFaults(
            {{"replies", QJsonArray{QJsonObject{{"action", "download"}, {"call", pausedAt}, {"stall", 600}}}}});
        m_seen = m_stub->requests().size();
        const auto run = receiver->startVault(
            {{"action", "download"}, {"sessionId", id}, {"destination", parent + "/Hesk Session.hesk"}});
        QVERIFY(run->waitForStarted(20000));
        const qint64 pid = run->processId();
        // The chunk held back has been asked for, and the chunks before it
        // are decrypted into a file that the run holds open.
        QTRY_COMPARE_WITH_TIMEOUT(m_stub->control("calls", {}, false)["download"].toInt(), pausedAt, 60000);
        // The request for the next chunk does not prove that the earlier ones have reached the
        // disk, so the size of the open file is awaited too. Paused at chunk 4, that is 3 x
        // 1,048,576 = 3,145,728 bytes. Without this wait the kill could come before there was any
        // plaintext to leave behind.
        QTRY_VERIFY_WITH_TIMEOUT(largestOpenFile(pid) >= qint64(pausedAt - 1) * sablecrest::vault::kChunkSize, 60000);
        // SIGKILL cannot be caught, so the run gets no chance to clean up. Whatever is gone
        // afterwards has to disappear with the process itself.
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(run->waitForFinished(20000));
        // A normal exit would mean that the run ended before the kill, and the search for
        // leftovers would then prove nothing.
        QCOMPARE(run->exitStatus(), QProcess::CrashExit);
        QCOMPARE(newActions().size(), pausedAt);
        QCOMPARE(holdersUnder(receiver->path(), block.left(64)), QStringList());
    }

    // A download killed while it unpacks the proven archive beside its
    // destination leaves that staging folder alone (the decrypted archive
    // went with the run); the next vault run, whatever its action, or the
    // next start of the vault window removes it.
    void killedUnpackIsSweptByTheNextRun_data()
    {
        QTest::addColumn<QStringList>("next");
        QTest::newRow("next vault run") << QStringList{"--session-vault"};
        QTest::newRow("vault window start") << QStringList{"--session-vault-window", "--vault-ui-report"};
    }

    void killedUnpackIsSweptByTheNextRun()
    {
        QFETCH(QStringList, next);
        const auto receiver = enrolledHome();
        const QByteArray block = randomBlock();
        const QString id = offerSession(*receiver, fixtures::archiveOf({{"takes/one.wav", block.repeated(300)}}));
        const QString parent = receiver->path("downloads");
        QVERIFY(QDir().mkpath(parent));
        const QString request =
            receiver->requestFile({{"action", "download"}, {"sessionId", id}, {"destination", parent + "/Hesk Session.hesk"}});
        // Killed right before the unpacked files are synced, the first step
        // that makes anything durable.
        QProcess killed;
        killed.setProcessEnvironment(receiver->environment());
        // The harness runs the vault request and dies at the named step. Timing a kill from
        // outside, as the test above does, would not hit the short moment between unpacking and
        // syncing reliably.
        killed.start(QStringLiteral(CRASH_HARNESS), {"vault", request, "--kill-at", "data-sync"});
        QVERIFY(killed.waitForFinished(60000));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        const QStringList left = holdersUnder(receiver->path(), block.left(64));
        // Two entries: the staging folder, found by its name, and the one file in it, found by its
        // content. The folder "takes" between them matches neither. The walk reports a folder
        // before what it contains, so the staging folder is the first.
        QCOMPARE(left.size(), 2);
        QVERIFY2(QFileInfo(left[0]).fileName().startsWith(".hesk-vault-") && left[1] == left[0] + "/takes/one.wav",
                 qPrintable(left.join(", ")));
        QCOMPARE(QFileInfo(left[0]).path(), parent);

        // The row with one argument goes through the helper, which supplies the request file. The
        // window row has two and still needs the path of its report, which is added here.
        if (next.size() == 1)
            QCOMPARE(receiver->vault({{"action", "venues"}}).exitCode, 0);
        else
            QCOMPARE(receiver->run(next << receiver->path("vault-ui.json")).exitCode, 0);
        // The search includes hidden entries, so it is the check that shows the dot-named staging
        // folder is gone. isEmpty() below uses its default filters, which count visible names
        // only.
        QCOMPARE(holdersUnder(receiver->path(), block.left(64)), QStringList());
        QVERIFY(QDir(parent).isEmpty());
    }

    // A recording session with folders nested deeply uploads and downloads
    // whole, whatever the depth.
    void deeplyNestedSessions_data()
    {
        QTest::addColumn<int>("depth");
        for (const int depth : {63, 64, 65, 70, 400})
            QTest::addRow("%d folders deep", depth) << depth;
    }

    void deeplyNestedSessions()
    {
        QFETCH(int, depth);
        static const auto receiver = enrolledHome();
        const auto sender = senderTo(*receiver);
        const QString bundle = sender->path("take.hesk");
        // For a depth of 3 this would be "d/d/d/", with the slash at the end that lets the file
        // name follow directly. At 400 it has 800 characters, well within the 4,096 that Linux
        // allows for a path.
        const QString deep = QStringLiteral("d/").repeated(depth);
        QVERIFY(QDir().mkpath(bundle + "/" + deep));
        QVERIFY(fixtures::writeBytes(bundle + "/manifest.json",
                                     QJsonDocument(QJsonObject{{"schema", "ca.olverin.hesk.recording-bundle"},
                                                               {"schemaVersion", 1},
                                                               {"status", "saved"}})
                                         .toJson()));
        // The only file below the nested folders, so it arrives only if both the archive writer
        // and the unpacking went down the full depth.
        QVERIFY(fixtures::writeBytes(bundle + "/" + deep + "note.txt", "at the bottom"));
        const VaultRun uploaded = upload(*sender, bundle, "recording");
        QCOMPARE(uploaded.err, QByteArray());
        const QString sessionId = plain(uploaded.out.mid(28).trimmed());
        const QString destination = receiver->path(QStringLiteral("deep-%1.hesk").arg(depth));
        const VaultRun download =
            receiver->vault({{"action", "download"}, {"sessionId", sessionId}, {"destination", destination}});
        QCOMPARE(download.err, QByteArray());
        QCOMPARE(download.exitCode, 0);
        QCOMPARE(fixtures::fileBytes(destination + "/" + deep + "note.txt"), QByteArray("at the bottom"));
        QCOMPARE(fixtures::fileBytes(destination + "/manifest.json"), fixtures::fileBytes(bundle + "/manifest.json"));
    }

    // The only test that waits out the 35-second deadline. The service
    // stalls far longer, so only the deadline can end the request.
    void stalledServiceHitsTheDeadline()
    {
        m_stub->setFaults({{"replies", QJsonArray{QJsonObject{{"action", "venues"}, {"stall", 600}, {"status", 200}}}}});
        // No shorter timeout is set in this home, unlike in the test of unreachable services, so
        // the program's default is what ends the request and what the message names.
        VaultHome home(m_stub->url());
        home.signedIn();
        QElapsedTimer clock;
        clock.start();
        const VaultRun run = home.vault({{"action", "venues"}}, 120000);
        QCOMPARE(run.exitCode, 2);
        // The inactivity bound ends it first.
        QCOMPARE(run.err, requestFailed("Timed out: nothing received for 30 s"));
        QVERIFY2(clock.elapsed() < 100000, "the request outlived its deadline");
    }
};

QTEST_GUILESS_MAIN(VaultProcessTest)
#include "tst_vault_process.moc"
