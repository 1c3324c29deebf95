// The session archive: what the writer packs and refuses, and every refusal
// of the reader, which must leave neither the destination nor a staging
// folder behind.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "platform/owned_staging.h"
#include "platform/staged_output.h"
#include "vault/session_archive.h"
#include "vault/vault_files.h"
#include "vault_fixtures.h"

using namespace sablecrest::vault;

using fixtures::archiveOf;
using fixtures::be32;
using fixtures::be64;
using fixtures::entry;

namespace {

// Runs `step` and gives the text of the VaultError it throws, or an empty string when it throws
// none, so a test compares with QString() to demand success. An exception of another type isn't
// caught here and passes on to the caller.
QString failureOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const VaultError& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The bytes of the file at the relative path `relative` below `root`, read
// through the descriptor of each folder on the way: the path may be longer
// than any path the system takes whole.
QByteArray bytesBelow(const QString& root, const QByteArray& relative)
{
    // Each part is opened relative to the descriptor of the folder before it, so no single call
    // gets more than one name after the root. A failed open leaves `fd` negative, which ends the
    // loop and leads to the "(unreadable)" result.
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QList<QByteArray> parts = relative.split('/');
    for (qsizetype i = 0; i < parts.size() && fd >= 0; ++i) {
        // The last part is the file, so it alone is opened without O_DIRECTORY. O_NOFOLLOW makes a
        // link at any part fail, so the bytes returned can't come from a file reached through a
        // link below the root.
        const int next = ::openat(fd, parts[i].constData(),
                                  (i + 1 < parts.size() ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        // The old descriptor is closed only after the next open has used it, and even if that open
        // failed, so just one descriptor is held at a time.
        fd = next;
    }
    QFile file;
    // Once the open succeeds, AutoCloseHandle makes `file` close the descriptor. If it fails, the
    // descriptor still belongs to this function and is closed below.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        // A text of its own, so a file that can't be opened isn't taken for an empty one.
        return "(unreadable)";
    }
    return file.readAll();
}

// Removes the folder `name` in `folder` however deep it goes.
bool removeDeepFolder(const QString& folder, const char* name)
{
    const int parent = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    // The folder is looked up without following a link, and what was found goes to
    // removeStagingTree with the name. The result is false as well when there is no such folder,
    // which is why some callers also accept that the name doesn't exist.
    const bool removed = parent >= 0 && ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         sablecrest::platform::removeStagingTree(parent, name, info);
    if (parent >= 0)
        ::close(parent);
    return removed;
}

// Writes `content` to the file at the relative path `relative` below `root`,
// making its folders one by one through the descriptor of each: the path
// may be longer than any path the system takes whole.
bool makeDeepFile(const QString& root, const QByteArray& relative, const QByteArray& content)
{
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QList<QByteArray> parts = relative.split('/');
    // Stops before the last part, which is the file's name. The result of mkdirat is ignored
    // because a folder may already be there, as `tracks` could be; the open that follows decides
    // whether the walk can go on.
    for (qsizetype i = 0; i + 1 < parts.size() && fd >= 0; ++i) {
        ::mkdirat(fd, parts[i].constData(), 0777);
        const int next = ::openat(fd, parts[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    // O_EXCL refuses a file that is already there, so a true result means that this call made the
    // file.
    const int file = fd >= 0 ? ::openat(fd, parts.last().constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644) : -1;
    // A short write counts as a failure. Empty content passes, since writing 0 bytes returns 0.
    const bool written = file >= 0 && ::write(file, content.constData(), size_t(content.size())) == content.size();
    if (file >= 0)
        ::close(file);
    if (fd >= 0)
        ::close(fd);
    return written;
}

// A failed QVERIFY returns from this helper only: the failure is recorded, but the calling test
// runs on to its next line.
void writeManifest(const QString& folder, const QJsonObject& manifest)
{
    QVERIFY(fixtures::writeBytes(QDir(folder).filePath("manifest.json"), QJsonDocument(manifest).toJson()));
}

// A manifest the writer accepts. The refusal tests change one of its three fields at a time, so
// each refusal can be put down to that field alone.
const QJsonObject kFinalized{{"schema", "ca.calderwick.hesk.recording-bundle"}, {"schemaVersion", 1}, {"status", "saved"}};

}  // namespace

// Tests the session archive's writer and reader against real files. Each row works in a fresh
// scratch folder, where unpacking goes to `out`, and compares the exact failure text, then what is
// left in the folder. Some tests install an observer of the durable steps, which lets them fail a
// step or change the folders at a chosen moment in the middle of an unpack. Such tests put the
// former observer back before their first check, because a failed check returns at once.
class SessionArchiveTest : public QObject {
    Q_OBJECT

private:
    // Unpacks `bytes` into <scratch>/out; the failure message or "".
    QString extract(const QByteArray& bytes)
    {
        // With no template given, Qt makes this file in the system's temporary folder and not in
        // the scratch folder, so it doesn't show up in leftovers().
        QTemporaryFile archive;
        // "fixture" is neither empty nor a message that a test expects, so a broken setup fails
        // the comparison instead of passing as a result of the reader. The flush brings buffered
        // bytes into the file before the reader gets it.
        if (!archive.open() || archive.write(bytes) != bytes.size() || !archive.flush())
            return "fixture";
        return failureOf([&] { extractSessionArchive(archive, m_scratch->filePath("out")); });
    }
    // As `extract`, the archive handed over in pieces of `piece` bytes, as
    // a download hands it over chunk by chunk.
    QString extractInPieces(const QByteArray& bytes, qsizetype piece)
    {
        // The extractor lives inside the lambda, so it is destroyed before failureOf returns, by
        // unwinding if it threw. Callers that look at leftovers() therefore see the folder after
        // its cleanup.
        return failureOf([&] {
            SessionArchiveExtractor extractor(m_scratch->filePath("out"));
            // The last piece may be shorter: 10 bytes in pieces of 3 go over as 3, 3, 3 and 1.
            for (qsizetype at = 0; at < bytes.size(); at += piece)
                extractor.write(bytes.constData() + at, qMin(piece, bytes.size() - at));
            // Only here does the extractor learn that no more bytes will come, so an archive that
            // stops too early can't be told from a slow one before this call.
            extractor.finish();
        });
    }
    // What the scratch folder holds, hidden names included, because staging folders start with a
    // dot (.hesk-vault-). A link whose target doesn't exist isn't listed, since QDir leaves such
    // links out unless QDir::System is asked for.
    QStringList leftovers() const
    {
        return QDir(m_scratch->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Made anew by init(); replacing it deletes the former folder with its contents.
    std::unique_ptr<QTemporaryDir> m_scratch;

private slots:
    // Qt Test calls this before each test function and again before each of its data rows, so
    // nothing a row leaves behind reaches the next. The _data functions run before it and can't
    // know the scratch path, so rows that need the path carry %1 instead.
    void init() { m_scratch = std::make_unique<QTemporaryDir>(); }

    void historyArchiveRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("text") << QByteArray("date,venue\n2026-03-14,Main Hall\n");
        // 1,048,577 is 1,024 x 1,024 + 1, so the content ends one byte after a 1 MiB boundary and
        // a copy made in blocks of that size needs a second, nearly empty one.
        QTest::newRow("one byte past a block") << QByteArray(1048577, '\x7f');
    }

    void historyArchiveRoundTrip()
    {
        QFETCH(QByteArray, content);
        const QString source = m_scratch->filePath("session history.csv");
        QVERIFY(fixtures::writeBytes(source, content));
        QTemporaryFile archive;
        // The test doesn't open `archive` itself: the writer has to open it.
        writeSessionArchive(source, archive, "history");
        // The writer hands the archive back rewound, so a caller can read it from the start
        // without a seek. The other tests rely on this when they call readAll() straight after
        // packing.
        QCOMPARE(archive.pos(), 0);
        // Compared with bytes built by the fixtures, not just read back: a writer and a reader
        // that had changed the format in the same way would still agree with each other. The entry
        // carries the file's name alone, without its folder.
        QCOMPARE(archive.readAll(), archiveOf({{"session history.csv", content}}));
        QCOMPARE(extract(fixtures::fileBytes(archive.fileName())), QString());
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/session history.csv")), content);
        // The unpacked file can be read and written by its owner only.
        QCOMPARE(fixtures::modeOf(m_scratch->filePath("out/session history.csv")), mode_t(0600));
    }

    void recordingArchiveRoundTrip()
    {
        const QString bundle = m_scratch->filePath("take.hesk");
        // The dot folder checks that the writer's walk doesn't pass over hidden names, which a
        // plain listing would leave out.
        QVERIFY(QDir().mkpath(bundle + "/tracks/.hidden"));
        writeManifest(bundle, kFinalized);
        QVERIFY(fixtures::writeBytes(bundle + "/tracks/one.wav", QByteArray(70000, 'a')));
        QVERIFY(fixtures::writeBytes(bundle + "/tracks/.hidden/two.bin", "two"));
        QTemporaryFile archive;
        writeSessionArchive(bundle, archive, "recording");
        QCOMPARE(extract(archive.readAll()), QString());
        const QString out = m_scratch->filePath("out");
        QCOMPARE(fixtures::fileBytes(out + "/tracks/one.wav"), QByteArray(70000, 'a'));
        QCOMPARE(fixtures::fileBytes(out + "/tracks/.hidden/two.bin"), QByteArray("two"));
        QCOMPARE(fixtures::fileBytes(out + "/manifest.json"), fixtures::fileBytes(bundle + "/manifest.json"));
        // The scratch folder rightly holds the bundle and `out` here, so only the name of a
        // staging folder is looked for.
        QVERIFY(!leftovers().join(' ').contains(".hesk-vault-"));
    }

    // A bundle named by a relative path, with or without a slash at its end,
    // is packed with paths relative to the bundle.
    void relativeBundlePath_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("relative") << "take.hesk";
        QTest::newRow("relative, with a slash at the end") << "take.hesk/";
        QTest::newRow("absolute, with a slash at the end") << "%1/take.hesk/";
    }

    void relativeBundlePath()
    {
        QFETCH(QString, source);
        // The scratch path exists only once init() has run, so it is filled in here and not in the
        // data function.
        if (source.contains("%1"))
            source = source.arg(m_scratch->path());
        const QString bundle = m_scratch->filePath("take.hesk");
        QVERIFY(QDir().mkpath(bundle + "/tracks"));
        writeManifest(bundle, kFinalized);
        QVERIFY(fixtures::writeBytes(bundle + "/tracks/one.wav", "one"));
        // The current folder belongs to the whole process. It is put back before any result is
        // compared, since a failed comparison returns at once and would leave later tests in a
        // folder that is about to be deleted.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_scratch->path()));
        QTemporaryFile archive;
        const QString failure = failureOf([&] { writeSessionArchive(source, archive, "recording"); });
        QDir::setCurrent(previous);
        QCOMPARE(failure, QString());
        QCOMPARE(extract(archive.readAll()), QString());
        // The path starts at `tracks`: had the bundle's own name been packed, the file would be at
        // out/take.hesk/tracks/one.wav.
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/tracks/one.wav")), QByteArray("one"));
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/manifest.json")), fixtures::fileBytes(bundle + "/manifest.json"));
    }

    // `setup` names the one thing writerRefusals() changes in an otherwise acceptable source,
    // `kind` is passed to the writer as it stands, and %1 in a message stands for the bundle's
    // path.
    void writerRefusals_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing source") << "missing" << "history" << "Source unavailable or symlink";
        QTest::newRow("source is a link") << "link" << "history" << "Source unavailable or symlink";
        QTest::newRow("history of a folder") << "bundle" << "history"
                                             << "History requires a file; recording requires a bundle directory";
        QTest::newRow("recording of a file") << "file" << "recording"
                                             << "History requires a file; recording requires a bundle directory";
        // The kind is compared with regard to case: "History" isn't "history", and gets the same
        // refusal as a source of the wrong type.
        QTest::newRow("unknown kind") << "file" << "History"
                                      << "History requires a file; recording requires a bundle directory";
        QTest::newRow("draft manifest") << "draft" << "recording" << "Only finalized Hesk recording bundles may be uploaded";
        QTest::newRow("schema version 2") << "version2" << "recording"
                                          << "Only finalized Hesk recording bundles may be uploaded";
        QTest::newRow("foreign schema") << "schema" << "recording" << "Only finalized Hesk recording bundles may be uploaded";
        QTest::newRow("no manifest") << "nomanifest" << "recording"
                                    << "Cannot read bounded file: %1/manifest.json (No such file or directory).";
        // The target is a regular file of the same bundle, so the refusal is for the link as such
        // and not for where it leads.
        QTest::newRow("link inside, to a file inside") << "innerlink" << "recording" << "Bundle symlinks are refused";
        QTest::newRow("colon in a file name") << "colon" << "recording" << "Invalid archive path";
        QTest::newRow("backslash in a file name") << "backslash" << "recording" << "Invalid archive path";
        QTest::newRow("4,097 files") << "many" << "recording" << "Too many bundle files";
        // A path longer than an archive holds: the session could not be
        // unpacked again. The file is named.
        QTest::newRow("archive path of 4,097 bytes")
            << "deep" << "recording"
            << "Invalid session file bounds: %1/" + QString("d/").repeated(2044)
                   + "notes.txt (its path in the session is 4,097 bytes, more than 4,096).";
        // Its files are not left out of the session without a word.
        QTest::newRow("unreadable folder") << "unreadable" << "recording"
                                           << "Cannot read session folder: %1/tracks/locked (Permission denied).";
    }

    void writerRefusals()
    {
        QFETCH(QString, setup);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString file = m_scratch->filePath("history.json");
        const QString bundle = m_scratch->filePath("take.hesk");
        // The history file and the bundle are both made for each row, whichever one is packed, so
        // the row's own change is the only thing that can be refused.
        QVERIFY(fixtures::writeBytes(file, "{}"));
        QVERIFY(QDir().mkpath(bundle + "/tracks"));
        QJsonObject manifest = kFinalized;
        if (setup == "draft")
            manifest["status"] = "draft";
        if (setup == "version2")
            manifest["schemaVersion"] = 2;
        if (setup == "schema")
            manifest["schema"] = "ca.example.recording-bundle";
        if (setup != "nomanifest")
            writeManifest(bundle, manifest);
        QVERIFY(fixtures::writeBytes(bundle + "/tracks/a.wav", "a"));
        if (setup == "innerlink")
            QVERIFY(QFile::link(bundle + "/tracks/a.wav", bundle + "/tracks/b.wav"));
        if (setup == "colon")
            QVERIFY(fixtures::writeBytes(bundle + "/tracks/take:1.wav", "c"));
        if (setup == "backslash")
            QVERIFY(fixtures::writeBytes(bundle + "/tracks/take\\1.wav", "c"));
        if (setup == "many")
            for (int i = 0; i < 4096; ++i)
                QVERIFY(fixtures::writeBytes(bundle + QStringLiteral("/tracks/%1").arg(i), {}));
        // "d/" 2,044 times is 4,088 bytes, and the 9 of "notes.txt" make 4,097, one more than an
        // archive path may have. Such a path can't be made in one call, hence makeDeepFile.
        if (setup == "deep")
            QVERIFY(makeDeepFile(bundle, QByteArray("d/").repeated(2044) + "notes.txt", "n"));
        if (setup == "unreadable") {
            // Permission bits don't hold root back, so the folder could be read and the expected
            // refusal would never come.
            if (::geteuid() == 0)
                QSKIP("Root reads every folder.");
            QVERIFY(QDir().mkpath(bundle + "/tracks/locked"));
            // No permission at all, so that listing the folder fails. The bits are given back
            // after the writer has run.
            QVERIFY(QFile::setPermissions(bundle + "/tracks/locked", {}));
            message = message.arg(bundle);
        }
        // The bundle is the source for each recording except the row that packs a file as one, and
        // for the row that packs a folder as history. For example, setup "file" with kind
        // "recording" gives history.json, while "draft" gives take.hesk. The rows "missing" and
        // "link" replace the choice below.
        QString source = (setup == "bundle" || (kind == "recording" && setup != "file")) ? bundle : file;
        if (setup == "missing")
            source = m_scratch->filePath("absent.json");
        if (setup == "link") {
            source = m_scratch->filePath("link.json");
            // The link leads to a file that exists and would be accepted, so only its being a link
            // can be refused.
            QVERIFY(QFile::link(file, source));
        }
        // Only the messages with a %1 are filled in, because QString::arg warns when there is no
        // place marker to replace.
        if (setup == "nomanifest" || setup == "deep")
            message = message.arg(bundle);
        QTemporaryFile archive;
        const QString failure = failureOf([&] { writeSessionArchive(source, archive, kind); });
        // Cleaned up before the message is compared, as a failed comparison would return and skip
        // it. The tree is too deep to be removed by whole paths, so it goes through descriptors.
        if (setup == "deep")
            QVERIFY(removeDeepFolder(m_scratch->path(), "take.hesk"));
        // The owner's rights come back so that the scratch folder can be deleted with everything
        // in it.
        if (setup == "unreadable")
            QFile::setPermissions(bundle + "/tracks/locked", QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                  | QFileDevice::ExeOwner);
        QCOMPARE(failure, message);
    }

    // An archive is the magic, then for each file its path length, path, content size and content,
    // then a path length of 0 as the end marker. Rows with sound framing use archiveOf; those that
    // break the framing are put together by hand from these parts.
    void readerRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        const QByteArray magic = vaultArchiveMagic();
        const QByteArray one = entry("a.txt", "alpha");
        QTest::newRow("other magic") << QByteArray("HESK-VAULT-ARCHIVE-v2\n") + one + be32(0) << "Invalid session archive";
        QTest::newRow("short magic") << magic.left(10) << "Invalid session archive";
        // An archive without a single file is refused at its end marker, even though its framing
        // is complete.
        QTest::newRow("only magic and end marker") << magic + be32(0) << "Invalid archive ending";
        QTest::newRow("a byte after the end marker") << magic + one + be32(0) + "x" << "Invalid archive ending";
        // After a file the reader expects another path length, be it the end marker's 0. With the
        // bytes used up, that field is what is missing, hence this message and not the one about
        // the ending.
        QTest::newRow("no end marker") << magic + one << "Invalid archive path length";
        QTest::newRow("negative path length") << magic + be32(-1) << "Invalid archive path length";
        QTest::newRow("path length 4,097") << magic + be32(4097) + QByteArray(4097, 'a') << "Invalid archive path length";
        QTest::newRow("short path") << magic + be32(10) + "abc" << "Invalid archive path";
        // In UTF-8 the byte e9 opens a sequence of three bytes, and nothing follows it here.
        QTest::newRow("invalid UTF-8") << archiveOf({{"caf\xe9", "x"}}) << "Invalid archive path";
        QTest::newRow("absolute path") << archiveOf({{"/etc/x", "x"}}) << "Invalid archive path";
        QTest::newRow("backslash") << archiveOf({{"a\\b", "x"}}) << "Invalid archive path";
        QTest::newRow("colon") << archiveOf({{"c:x", "x"}}) << "Invalid archive path";
        // The size is given because a QByteArray made from a plain literal would end at the NUL,
        // leaving just "a".
        QTest::newRow("NUL") << archiveOf({{QByteArray("a\0b", 3), "x"}}) << "Invalid archive path";
        // Two messages divide the path refusals: "Invalid archive path" is for the text itself,
        // such as a colon or a leading slash, and "Unsafe archive path" is for a part between
        // slashes that is empty, "." or "..".
        QTest::newRow("parent part") << archiveOf({{"../x", "x"}}) << "Unsafe archive path";
        QTest::newRow("inner parent part") << archiveOf({{"a/../../x", "x"}}) << "Unsafe archive path";
        QTest::newRow("dot part") << archiveOf({{"./x", "x"}}) << "Unsafe archive path";
        QTest::newRow("empty part") << archiveOf({{"a//x", "x"}}) << "Unsafe archive path";
        QTest::newRow("trailing slash") << archiveOf({{"a/", "x"}}) << "Unsafe archive path";
        QTest::newRow("negative size") << magic + be32(1) + "a" + be64(-1) << "Invalid archive file size";
        // 512 x 1,048,576 is 536,870,912, so this is one byte too many. No content follows: the
        // declared size alone must bring the refusal, before the reader waits for content.
        QTest::newRow("size above 512 MiB") << magic + be32(1) + "a" + be64(536870913) << "Invalid archive file size";
        QTest::newRow("short size") << magic + be32(1) + "a" + "\0\0" << "Invalid archive file size";
        QTest::newRow("duplicate path") << archiveOf({{"a", "1"}, {"a", "2"}}) << "Duplicate or unsafe archive file";
        // The first entry makes the folder `d`, so the second can't make a file of that name. The
        // next row has the same clash in the other order.
        QTest::newRow("file where a folder was made") << archiveOf({{"d/a", "1"}, {"d", "2"}})
                                                      << "Duplicate or unsafe archive file";
        QTest::newRow("folder below a file") << archiveOf({{"d", "1"}, {"d/a", "2"}}) << "Duplicate or unsafe archive file";
        // Ten bytes are declared and three follow.
        QTest::newRow("truncated content") << magic + be32(1) + "a" + be64(10) + "abc" << "Truncated archive";
        // One entry more than readerAcceptsTheEntryLimit() shows to be accepted. The entries are
        // empty and well formed, so only their number can be refused, and that refusal shares its
        // message with a bad size.
        QByteArray many = magic;
        for (int i = 0; i < 4097; ++i)
            many += entry(QByteArray::number(i), {});
        QTest::newRow("4,097 entries") << many + be32(0) << "Invalid archive file size";
    }

    void readerRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QCOMPARE(extract(bytes), message);
        // Nothing else was put in the scratch folder, so anything listed is either a destination
        // or a staging folder that the refusal left.
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
    }

    // Wherever the pieces split the archive, its fields read the same.
    void readerRefusalsInPieces_data() { readerRefusals_data(); }

    void readerRefusalsInPieces()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // Pieces of 1 split each field at each byte, pieces of 3 cut the number fields at shifting
        // places, and pieces of 1,000 can hold several fields at once. The three passes share one
        // scratch folder, so a destination left by one would also spoil the next.
        for (const qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(1000)}) {
            QCOMPARE(extractInPieces(bytes, piece), message);
            QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
        }
    }

    void unpacksInPieces()
    {
        // The 70,000 bytes arrive 7 at a time. The empty file is followed straight by the next
        // entry, so the extractor has to finish it without getting any content for it.
        const QByteArray content(70000, 'c');
        const QByteArray bytes = archiveOf({{"take.wav", content}, {"empty", {}}, {"d/manifest.json", "{}"}});
        QCOMPARE(extractInPieces(bytes, 7), QString());
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/take.wav")), content);
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/empty")), QByteArray());
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("out/d/manifest.json")), QByteArray("{}"));
        QCOMPARE(leftovers(), QStringList{"out"});
    }

    // The accepted side of the limit: 4,096 files pass where 4,097 are refused. The folder `f`
    // they share has no entry of its own and doesn't count.
    void readerAcceptsTheEntryLimit()
    {
        QByteArray bytes = vaultArchiveMagic();
        for (int i = 0; i < 4096; ++i)
            bytes += entry("f/" + QByteArray::number(i), {});
        QCOMPARE(extract(bytes + be32(0)), QString());
        QCOMPARE(QDir(m_scratch->filePath("out/f")).entryList(QDir::Files).size(), 4096);
    }

    // Folders nested as deep as an archive's paths go unpack whole: the
    // download is written to the disk and published at any depth.
    void deepPathsUnpackWhole_data()
    {
        QTest::addColumn<int>("depth");
        // Depths just below, at and above 64, so that a walk which gives up at a round number of
        // folders is noticed.
        for (const int depth : {63, 64, 65, 70})
            QTest::addRow("%d folders deep", depth) << depth;
        // A path of 4,096 bytes, the longest an archive holds.
        QTest::newRow("2,046 folders deep") << 2046;
    }

    void deepPathsUnpackWhole()
    {
        QFETCH(int, depth);
        // Each level adds the two bytes "d/", so 2,046 levels give 4,092 bytes, and "note" brings
        // the path to 4,096.
        const QByteArray path = QByteArray("d/").repeated(depth) + "note";
        const QString failure = extract(archiveOf({{"manifest.json", "{}"}, {path, "at the bottom"}}));
        // Read before the tree is removed, and kept in a variable so that the checks can wait
        // until after the removal.
        const bool unpacked = failure.isEmpty() && bytesBelow(m_scratch->filePath("out"), path) == "at the bottom";
        // After a failed unpack there is no `out` and the removal returns false; the second
        // condition lets the test go on to report the real failure below.
        QVERIFY(removeDeepFolder(m_scratch->path(), "out") || !QFileInfo::exists(m_scratch->filePath("out")));
        QCOMPARE(failure, QString());
        QVERIFY(unpacked);
        // With `out` removed, whatever is still listed comes from staging.
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
    }

    // A session restored with a path as long as an archive holds, in a
    // folder whose own path takes the whole path past what the system takes
    // whole, is packed again as it was: the writer walks the bundle through
    // the descriptors of its folders, as the reader made them.
    void restoredDeepSessionPacksAgain()
    {
        // 4,088 bytes.
        const QByteArray path = QByteArray("d/").repeated(2040) + "note.txt";
        const QString restored = m_scratch->filePath("Hesk Session restored.hesk");
        const QByteArray manifest = QJsonDocument(kFinalized).toJson();
        QTemporaryFile first;
        QVERIFY(first.open());
        const QByteArray bytes = archiveOf({{"manifest.json", manifest}, {path, "at the bottom"}});
        QVERIFY(first.write(bytes) == bytes.size() && first.flush());
        QCOMPARE(failureOf([&] { extractSessionArchive(first, restored); }), QString());
        // Guards the premise: the whole path must be longer than PATH_MAX, or the test would pass
        // without trying what it is for. The 1 is the slash between the folder and the path inside
        // it, which by itself stays within an archive's 4,096 bytes.
        QVERIFY(QFile::encodeName(restored).size() + 1 + path.size() > PATH_MAX);

        QTemporaryFile again;
        const QString packed = failureOf([&] { writeSessionArchive(restored, again, "recording"); });
        // Unpacked only if packing worked, so a failure to pack is reported as itself and not as a
        // broken archive.
        const QString unpacked = packed.isEmpty() ? extract(again.readAll()) : QString();
        const QByteArray bottom = bytesBelow(m_scratch->filePath("out"), path);
        // Both trees are removed before the first comparison, which could return early. A name
        // that was never made is accepted.
        for (const char* name : {"out", "Hesk Session restored.hesk"})
            QVERIFY(removeDeepFolder(m_scratch->path(), name) || !QFileInfo::exists(m_scratch->filePath(name)));
        // Compared in the order of the steps, so the first failure shown is the earliest one.
        QCOMPARE(packed, QString());
        QCOMPARE(unpacked, QString());
        QCOMPARE(bottom, QByteArray("at the bottom"));
    }

    // The unpacked files cannot be written to the disk: the download fails
    // naming the folder and the system's reason, not with a word about its
    // destination, and leaves nothing.
    void failedSyncIsToldAsSuch_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("disk error") << EIO << "Cannot save download to disk in %1 (Input/output error).";
        // A full disk has a wording of its own; other errors are put in brackets after the general
        // message, as in the row above.
        QTest::newRow("disk full") << ENOSPC << "The session does not fit in %1: No space left on device.";
    }

    void failedSyncIsToldAsSuch()
    {
        QFETCH(int, error);
        QFETCH(QString, message);
        // The observer's return value decides the step: an errno makes the data sync fail with
        // that error, while 0 lets a step go on. Setting it returns the former observer, which is
        // put back below before any check can return.
        const auto previous = sablecrest::platform::setDurableObserver([error](const sablecrest::platform::DurableEvent& event) {
            return event.step == sablecrest::platform::DurableStep::DataSync ? error : 0;
        });
        const QString failure = extract(archiveOf({{"d/take.wav", "take"}}));
        sablecrest::platform::setDurableObserver(previous);
        QCOMPARE(failure, message.arg(m_scratch->path()));
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
    }

    void linkSwappedIn_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("moment");
        // Two things that can be swapped at two moments, so four rows.
        for (const char* what : {"staging folder", "destination's folder"}) {
            QTest::addRow("%s, while unpacking", what) << what << "unpack";
            QTest::addRow("%s, before publication", what) << what << "publish";
        }
    }

    // Somebody who can write the destination's folder puts a link to a
    // folder elsewhere at the staging folder's name; or somebody who can
    // write the folder above moves the destination's folder away and puts
    // such a link at its name. Nothing of the download lands in that other
    // folder: the destination is never the link, and a session whose
    // folder moved is published in that folder, wherever it is now.
    void linkSwappedIn()
    {
        QFETCH(QString, what);
        QFETCH(QString, moment);
        const bool folderMoved = what == "destination's folder";
        const QString parent = m_scratch->filePath("downloads");
        const QString elsewhere = m_scratch->filePath("elsewhere");
        QVERIFY(QDir().mkpath(parent) && QDir().mkpath(elsewhere));
        QVERIFY(fixtures::writeBytes(elsewhere + "/own.txt", "kept"));
        // A record of the other folder before the unpack. Comparing it at the end catches anything
        // added, removed or changed there.
        const QStringList before = fixtures::treeState(elsewhere);
        bool swapped = false;
        QString staging;
        // Swaps once at most, and notes in `swapped` whether it worked. The staging folder's name
        // isn't known beforehand, so it is found by its prefix. What was swapped out remains
        // beside the link with ".moved" added to its name, as the checks below expect.
        const auto swap = [&] {
            const QStringList found = QDir(parent).entryList({".hesk-vault-*"}, QDir::AllEntries | QDir::Hidden);
            if (!swapped && folderMoved) {
                swapped = fixtures::swapInLink(parent, elsewhere);
            } else if (!swapped && !found.isEmpty()) {
                staging = found.first();
                swapped = fixtures::swapInLink(parent + "/" + staging, elsewhere);
            }
        };
        // The data sync comes when everything has been unpacked and nothing published yet, so it
        // marks the moment between the two. Returning 0 lets the sync itself go on.
        const auto previous = sablecrest::platform::setDurableObserver([&](const sablecrest::platform::DurableEvent& event) {
            if (moment == "publish" && event.step == sablecrest::platform::DurableStep::DataSync)
                swap();
            return 0;
        });
        // Cuts off the 4 bytes of the end marker, so the archive can continue with `rest`. One
        // file is then complete in the staging folder when the swap of the "unpack" rows takes
        // place.
        const QByteArray first = archiveOf({{"take.wav", "first take"}}).chopped(4);
        // This entry needs a new folder as well as a file. After a swap during the unpack, both
        // would land in the other folder if the extractor went by path.
        const QByteArray rest = entry("d/manifest.json", "{}") + be32(0);
        const QString failure = failureOf([&] {
            SessionArchiveExtractor extractor(parent + "/out");
            extractor.write(first.constData(), first.size());
            if (moment == "unpack")
                swap();
            extractor.write(rest.constData(), rest.size());
            extractor.finish();
        });
        sablecrest::platform::setDurableObserver(previous);

        // Without this, a swap that never happened would leave the other folder unchanged and seem
        // to prove the point.
        QVERIFY(swapped);
        QCOMPARE(fixtures::treeState(elsewhere), before);
        // The message gives the folder's real path, so the expected text uses canonicalFilePath(),
        // in case the temporary folder is itself reached through a link.
        if (folderMoved) {
            // Published where the folder is now, and said so: its former
            // path holds no session.
            QCOMPARE(failure, QStringLiteral("The session was downloaded, but %1/out does not hold it: it is at %2/out.")
                                  .arg(parent, QFileInfo(parent + ".moved").canonicalFilePath()));
            QCOMPARE(fixtures::fileBytes(parent + ".moved/out/take.wav"), QByteArray("first take"));
            QCOMPARE(fixtures::fileBytes(parent + ".moved/out/d/manifest.json"), QByteArray("{}"));
            QCOMPARE(QDir(parent + ".moved").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{"out"});
            return;
        }
        // The staging folder went away with what was unpacked into it: the
        // download says so and where it went, and publishes nothing.
        const QFileInfo out(parent + "/out");
        QCOMPARE(failure, QStringLiteral("Cannot publish download: while the session was unpacked, its staging folder "
                                         "was moved away from %1 to %2, so the destination was not created.")
                              .arg(parent, QFileInfo(parent + "/" + staging + ".moved").canonicalFilePath()));
        // exists() follows a link and is false for one that leads nowhere, so the name is also
        // checked for being a link.
        QVERIFY(!out.exists() && !out.isSymLink());
    }

    // Another program that removes or changes what the staging folder holds
    // while the session is unpacked (here at the moment it is written to the
    // disk): nothing is published, and the download says why instead of
    // giving a session that is not whole.
    void stagingEmptiedMeanwhile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("error");
        // This text has a %1 of its own. The test fills it with the folder first and then puts the
        // result in the full message.
        const QString changed = "another program removed, added or changed files in its staging folder in %1";
        QTest::newRow("a file removed") << "remove" << changed;
        QTest::newRow("a file cut short") << "truncate" << changed;
        QTest::newRow("a file added") << "add" << changed;
        QTest::newRow("the folder removed") << "remove all" << "its staging folder in %1 was moved away or removed";
    }

    void stagingEmptiedMeanwhile()
    {
        QFETCH(QString, change);
        QFETCH(QString, error);
        const QString parent = m_scratch->path();
        bool changed = false;
        // Called from within extract(), so the change falls between unpacking and publication. It
        // is made at the first data sync at which exactly one staging folder is found; `changed`
        // keeps it from being made twice.
        const auto previous = sablecrest::platform::setDurableObserver([&](const sablecrest::platform::DurableEvent& event) {
            if (changed || event.step != sablecrest::platform::DurableStep::DataSync)
                return 0;
            const QStringList staged = QDir(parent).entryList({".hesk-vault-*"}, QDir::Dirs | QDir::Hidden);
            if (staged.size() != 1)
                return 0;
            QDir folder(parent + "/" + staged.first());
            // Each branch changes one thing only. Cutting lane2/take.wav from 3,000 bytes to 10
            // leaves all names as they were, so a check that compared names alone would miss it.
            if (change == "remove")
                changed = folder.remove("lane1/take.wav");
            else if (change == "truncate")
                changed = QFile::resize(folder.filePath("lane2/take.wav"), 10);
            else if (change == "add")
                changed = fixtures::writeBytes(folder.filePath("lane1/other.wav"), "another");
            else
                changed = folder.removeRecursively();
            return 0;
        });
        const QString failure =
            extract(archiveOf({{"lane1/take.wav", QByteArray(3000, '1')}, {"lane2/take.wav", QByteArray(3000, '2')}}));
        sablecrest::platform::setDurableObserver(previous);
        // Proves that the change was made, since otherwise the refusal below would have no cause.
        QVERIFY(changed);
        QCOMPARE(failure, QStringLiteral("Cannot publish download: while the session was unpacked, %1, so the "
                                         "destination was not created.")
                              .arg(error.arg(parent)));
        QVERIFY(!QFileInfo::exists(parent + "/out"));
        QCOMPARE(leftovers(), QStringList());
    }

    void publishedNameIsLookedAt_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("a link put at its name") << true;
        QTest::newRow("moved away") << false;
    }

    // Right after the publishing rename, somebody who can write the
    // destination's folder moves the published folder away and perhaps puts
    // a link to another folder at its name: the download does not say that
    // the destination holds the session, but where the session is.
    void publishedNameIsLookedAt()
    {
        QFETCH(bool, link);
        const QString parent = m_scratch->path();
        const QString elsewhere = m_scratch->filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        bool moved = false;
        // A folder sync follows the publishing rename, so `out` can be there by then. If the
        // rename in the "moved away" row fails because it isn't, `moved` remains false and the
        // next folder sync tries again.
        const auto previous = sablecrest::platform::setDurableObserver([&](const sablecrest::platform::DurableEvent& event) {
            if (!moved && event.step == sablecrest::platform::DurableStep::FolderSync)
                moved = link ? fixtures::swapInLink(parent + "/out", elsewhere)
                             : QDir().rename(parent + "/out", parent + "/out.moved");
            return 0;
        });
        const QString failure = extract(archiveOf({{"take.wav", "the take"}}));
        sablecrest::platform::setDurableObserver(previous);
        QVERIFY(moved);
        // The unpack is complete, yet it must end in an error: a caller told of success would look
        // for the session at a path that no longer holds it.
        QCOMPARE(failure, QStringLiteral("The session was downloaded, but %1/out does not hold it: it is at %2.")
                              .arg(parent, QFileInfo(parent + "/out.moved").canonicalFilePath()));
        QCOMPARE(fixtures::fileBytes(parent + "/out.moved/take.wav"), QByteArray("the take"));
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    // An existing folder, a link that leads nowhere and a missing parent are refused in turn. What
    // each step put in the way is removed before the next, so the final check can demand an empty
    // folder.
    void destinationChecks()
    {
        const QByteArray bytes = archiveOf({{"a", "1"}});
        QVERIFY(QDir().mkpath(m_scratch->filePath("out")));
        QCOMPARE(extract(bytes), QStringLiteral("Download destination exists"));
        QVERIFY(QDir(m_scratch->filePath("out")).isEmpty());
        QVERIFY(QDir(m_scratch->filePath("out")).removeRecursively());
        // A check that follows links would say that nothing exists here, so the reader has to look
        // at the name itself.
        QVERIFY(QFile::link(m_scratch->filePath("nowhere"), m_scratch->filePath("out")));
        QCOMPARE(extract(bytes), QStringLiteral("Download destination exists"));
        QVERIFY(QFile::remove(m_scratch->filePath("out")));

        QTemporaryFile archive;
        QVERIFY(archive.open() && archive.write(bytes) == bytes.size() && archive.flush());
        // Called directly, because extract() can only unpack to `out` in the scratch folder.
        QCOMPARE(failureOf([&] { extractSessionArchive(archive, m_scratch->filePath("missing/out")); }),
                 QStringLiteral("Destination parent must exist"));
        QVERIFY(leftovers().isEmpty());
    }

    // A destination whose name cannot be looked at is not one that exists:
    // the refusal says what stands in the way, in the folder the download
    // would stage in.
    void destinationOutOfReach_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("parent is a file") << "a file" << "out" << "Destination parent must exist";
        QTest::newRow("parent behind a loop of links") << "loop/inner" << "out"
                                                       << "Cannot stage download in %1 (Too many levels of symbolic links).";
        // The name has 256 bytes, one more than the 255 that common file systems allow. The empty
        // parent stands for the scratch folder itself.
        QTest::newRow("name too long") << "" << QString(256, QLatin1Char('n'))
                                       << "Cannot stage download in %1 (File name too long).";
    }

    void destinationOutOfReach()
    {
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(QString, error);
        QVERIFY(fixtures::writeBytes(m_scratch->filePath("a file"), "the user's"));
        // The link points to itself, so any path that goes through it fails with "Too many levels
        // of symbolic links".
        QVERIFY(QFile::link(m_scratch->filePath("loop"), m_scratch->filePath("loop")));
        const QString folder = QDir::cleanPath(m_scratch->filePath(parent));
        QTemporaryFile archive;
        const QByteArray bytes = archiveOf({{"a", "1"}});
        QVERIFY(archive.open() && archive.write(bytes) == bytes.size() && archive.flush());
        const QString expected = error.contains("%1") ? error.arg(folder) : error;
        // The unpack and the separate check of the destination must give the same refusal, so a
        // download can be turned down with the same words before it starts.
        QCOMPARE(failureOf([&] { extractSessionArchive(archive, folder + "/" + name); }), expected);
        QCOMPARE(failureOf([&] { checkDownloadDestination(folder + "/" + name); }), expected);
        // The link `loop` is still there but isn't listed, because its target can't be resolved
        // and QDir leaves such links out by default. That is why the next line looks at it
        // separately.
        QCOMPARE(leftovers(), QStringList({"a file"}));
        QVERIFY(QFileInfo(m_scratch->filePath("loop")).isSymLink());
        QCOMPARE(fixtures::fileBytes(m_scratch->filePath("a file")), QByteArray("the user's"));
    }

    // An unpack given the destination's folder as opened before (as a
    // download tries its unpack again in it) goes to that folder where it is
    // now, never to a link put at its former path, and says where the
    // session is.
    void unpacksInTheFolderHeld()
    {
        const QString parent = m_scratch->filePath("music");
        const QString elsewhere = m_scratch->filePath("elsewhere");
        QVERIFY(QDir().mkpath(parent) && QDir().mkpath(elsewhere));
        // Opened before the folder is moved: the descriptor stays with the folder through the
        // rename, while the path soon leads elsewhere.
        const int held = sablecrest::platform::openStagingFolder(parent);
        QVERIFY(held >= 0);
        // The test still owns the descriptor after handing it to the unpack. The guard closes it
        // even when a failed check returns early.
        const auto closeHeld = qScopeGuard([held] { ::close(held); });
        QVERIFY(QDir().rename(parent, parent + ".moved"));
        QVERIFY(QFile::link(elsewhere, parent));
        QTemporaryFile archive;
        const QByteArray bytes = archiveOf({{"take.wav", "the take"}});
        QVERIFY(archive.open() && archive.write(bytes) == bytes.size() && archive.flush());
        // The path and the descriptor now disagree. The descriptor decides where the session goes,
        // and the path serves to tell the user where it is missing.
        QCOMPARE(failureOf([&] { extractSessionArchive(archive, parent + "/out", held); }),
                 QStringLiteral("The session was downloaded, but %1/out does not hold it: it is at %2.")
                     .arg(parent, QFileInfo(parent + ".moved").canonicalFilePath() + "/out"));
        QCOMPARE(fixtures::fileBytes(parent + ".moved/out/take.wav"), QByteArray("the take"));
        QVERIFY(QDir(elsewhere).isEmpty());
    }
};

// Runs the slots without a GUI, so no display is needed. The class is defined in this source file,
// so the meta-object code its slots depend on has to be included after it.
QTEST_GUILESS_MAIN(SessionArchiveTest)
#include "tst_session_archive.moc"
