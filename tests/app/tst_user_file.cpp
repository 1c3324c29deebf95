// The one open of a path that a user's folder names: what it keeps open and
// what it refuses, at once, whatever stands at the name.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/user_file.h"

using namespace sablecrest::platform;

namespace {

// Runs openUserFile() on real entries in a scratch folder and compares its status, errno and
// descriptor with each row's expectation. The _data functions fill the rows, make() puts the
// wanted kind of entry at a fresh name, and the test opens that name. kinds() covers what may
// stand there, changedBeforeOpen() uses the open hook to alter the name after it was checked, and
// creation() covers the overload that opens into a QFile. The scratch folder and the name counter
// are shared by all rows, and cleanup() removes the hook after each.
enum class Kind { File, Folder, Fifo, Device, Socket, Link, OwnDescriptor };

// What the row changes at the name right before open(2), through the seam.
enum class Meanwhile { Nothing, OtherFile, Fifo, Grown };

}  // namespace

// The macros let QTest carry these enums in its data columns. They specialise a Qt template, so
// they have to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Meanwhile)
Q_DECLARE_METATYPE(UserFileStatus)
Q_DECLARE_METATYPE(UserFileRequest::Access)
Q_DECLARE_METATYPE(UserFileRequest::Create)

class UserFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Never reset, so entries left by earlier rows cannot collide with new ones.
    int m_count = 0;

    // A fresh name in the scratch folder holding what `kind` says; `held`
    // keeps the descriptor a row of OwnDescriptor names.
    QByteArray make(Kind kind, int& held)
    {
        // The number is taken before any nested make() call: if a link gets entry4, its target
        // becomes entry5.
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("entry%1").arg(m_count++)));
        const auto writeFile = [](const QByteArray& at, const QByteArray& bytes) {
            QFile file(QFile::decodeName(at));
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        // A failed step returns an empty path, which kinds() and creation() turn into a test
        // failure before opening anything.
        switch (kind) {
        case Kind::File:
            // These 13 bytes are what kinds() reads back.
            return writeFile(path, "regular bytes") ? path : QByteArray();
        case Kind::Folder:
            return ::mkdir(path.constData(), 0700) == 0 ? path : QByteArray();
        case Kind::Fifo:
            return ::mkfifo(path.constData(), 0600) == 0 ? path : QByteArray();
        case Kind::Device:
            // This is the system's own device, not a scratch entry. creation() unlinks the names
            // of rows that are not `present`, so such a row must never use this kind.
            return "/dev/null";
        case Kind::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The >= keeps one byte of sun_path for the terminating NUL, which the zeroed address
            // already holds after the copied name.
            if (fd < 0 || size_t(path.size()) >= sizeof address.sun_path)
                return {};
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            // bind() creates the entry, and closing the descriptor does not remove it, so a socket
            // that nobody serves stays at the name.
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound ? path : QByteArray();
        }
        case Kind::Link: {
            int unused = -1;
            // If the target could not be made its path is empty, symlink() refuses an empty
            // target, and the failure still comes back as an empty path.
            const QByteArray file = make(Kind::File, unused);
            return ::symlink(file.constData(), path.constData()) == 0 ? path : QByteArray();
        }
        case Kind::OwnDescriptor: {
            int unused = -1;
            const QByteArray file = make(Kind::File, unused);
            // The /proc name resolves only while this descriptor is open, so it is handed out
            // through `held` and the caller closes it after its own open.
            held = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
            return held < 0 ? QByteArray() : "/proc/self/fd/" + QByteArray::number(held);
        }
        }
        return {};
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    // The hook of changedBeforeOpen() refers to that function's locals. A failed check returns
    // early, so removing the hook here keeps it from outliving them.
    void cleanup() { setUserFileOpenHook({}); }

    void kinds_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("folder");      // a folder is asked for
        QTest::addColumn<bool>("followLinks");
        QTest::addColumn<UserFileRequest::Access>("access");
        QTest::addColumn<UserFileStatus>("status");
        QTest::addColumn<int>("error");

        using A = UserFileRequest::Access;
        using S = UserFileStatus;
        QTest::newRow("regular file") << Kind::File << false << false << A::Read << S::Opened << 0;
        QTest::newRow("regular file, for writing") << Kind::File << false << false << A::ReadWrite << S::Opened << 0;
        QTest::newRow("folder asked") << Kind::Folder << true << false << A::Read << S::Opened << 0;
        // A folder can be opened for reading, so the refusal has to come from its kind: OtherKind
        // rather than Failed.
        QTest::newRow("folder where a file is asked") << Kind::Folder << false << false << A::Read << S::OtherKind
                                                       << EISDIR;
        QTest::newRow("file where a folder is asked") << Kind::File << true << false << A::Read << S::Failed
                                                       << ENOTDIR;
        // No writer ever comes: an open that waited would never return.
        QTest::newRow("FIFO") << Kind::Fifo << false << false << A::Read << S::OtherKind << ENXIO;
        // A non-blocking open of a FIFO for writing fails with ENXIO by itself while nobody reads
        // it, hence Failed here but OtherKind in the reading row above.
        QTest::newRow("FIFO, for writing") << Kind::Fifo << false << false << A::Write << S::Failed << ENXIO;
        QTest::newRow("FIFO where a folder is asked") << Kind::Fifo << true << false << A::Read << S::Failed
                                                       << ENOTDIR;
        QTest::newRow("device") << Kind::Device << false << false << A::Read << S::OtherKind << ENXIO;
        QTest::newRow("socket") << Kind::Socket << false << false << A::Read << S::Failed << ENXIO;
        // ELOOP is what open(2) reports for a link at the last component under O_NOFOLLOW.
        QTest::newRow("symbolic link") << Kind::Link << false << false << A::Read << S::Failed << ELOOP;
        QTest::newRow("symbolic link followed") << Kind::Link << false << true << A::Read << S::Opened << 0;
        // The name under /proc/self/fd is itself a link, yet it must open although followLinks is
        // false.
        QTest::newRow("own descriptor") << Kind::OwnDescriptor << false << false << A::Read << S::Opened << 0;
    }

    void kinds()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, folder);
        QFETCH(bool, followLinks);
        QFETCH(UserFileRequest::Access, access);
        QFETCH(UserFileStatus, status);
        QFETCH(int, error);
        int held = -1;
        const QByteArray path = make(kind, held);
        QVERIFY(!path.isEmpty());

        UserFileRequest request;
        request.folder = folder;
        request.followLinks = followLinks;
        request.access = access;
        const UserFile opened = openUserFile(path.constData(), request);
        // Closed before the checks, since a failing one returns at once. The reads below then also
        // show that the result does not depend on `held`.
        if (held >= 0)
            ::close(held);
        QCOMPARE(opened.status, status);
        QCOMPARE(opened.error, error);
        QCOMPARE(opened.opened(), opened.fd >= 0);
        if (!opened.opened())
            return;
        // Handed over blocking again, holding what was asked.
        const int flags = ::fcntl(opened.fd, F_GETFL);
        QVERIFY(flags >= 0);
        QCOMPARE(flags & O_NONBLOCK, 0);
        // Write access is not told apart from ReadWrite, because the one Write row never opens. A
        // Write row that opens would need O_WRONLY here and could not use the pread() below.
        QCOMPARE(flags & O_ACCMODE, folder || access == UserFileRequest::Access::Read ? O_RDONLY : O_RDWR);
        QVERIFY(folder ? S_ISDIR(opened.info.st_mode) : S_ISREG(opened.info.st_mode));
        if (!folder) {
            char bytes[64] = {};
            // The buffer is larger than the file and zeroed, so the text ends at a NUL after 13
            // bytes and extra content would show in the count.
            QCOMPARE(::pread(opened.fd, bytes, sizeof bytes, 0), ssize_t(13));
            QCOMPARE(QByteArray(bytes), QByteArray("regular bytes"));
        }
        ::close(opened.fd);
    }

    // The caller checked the name, and something else stands there when it
    // is opened: the seam runs between the two, as a swap would.
    void changedBeforeOpen_data()
    {
        QTest::addColumn<Meanwhile>("meanwhile");
        QTest::addColumn<bool>("versionKnown");  // size and times expected too
        QTest::addColumn<UserFileStatus>("status");
        QTest::addColumn<int>("error");
        using S = UserFileStatus;
        QTest::newRow("unchanged") << Meanwhile::Nothing << true << S::Opened << 0;
        QTest::newRow("another file renamed over it") << Meanwhile::OtherFile << false << S::Changed << ESTALE;
        // The kind is reported ahead of the changed identity: OtherKind, not Changed.
        QTest::newRow("a FIFO renamed over it") << Meanwhile::Fifo << false << S::OtherKind << ENXIO;
        QTest::newRow("grown, same file") << Meanwhile::Grown << true << S::Changed << ESTALE;
        // Appending keeps the inode, so a caller that recorded identity alone still gets the file.
        QTest::newRow("grown, identity only") << Meanwhile::Grown << false << S::Opened << 0;
    }

    void changedBeforeOpen()
    {
        QFETCH(Meanwhile, meanwhile);
        QFETCH(bool, versionKnown);
        QFETCH(UserFileStatus, status);
        QFETCH(int, error);
        int unused = -1;
        const QByteArray path = make(Kind::File, unused);
        // Made in the same folder beforehand, so the hook needs just one rename(), which replaces
        // the name in a single step.
        const QByteArray other = make(meanwhile == Meanwhile::Fifo ? Kind::Fifo : Kind::File, unused);
        struct stat checked {};
        QCOMPARE(::lstat(path.constData(), &checked), 0);
        const ExpectedFile expected =
            versionKnown ? ExpectedFile::versionOf(checked) : ExpectedFile::identityOf(checked);

        int calls = 0;
        // A failing check in here leaves the lambda, not the test. Counting the calls proves that
        // the hook ran, so a row cannot pass without its change having happened.
        setUserFileOpenHook([&](int folder, const char* name) {
            ++calls;
            QCOMPARE(folder, AT_FDCWD);
            QCOMPARE(QByteArray(name), path);
            if (meanwhile == Meanwhile::OtherFile || meanwhile == Meanwhile::Fifo)
                QCOMPARE(::rename(other.constData(), path.constData()), 0);
            if (meanwhile == Meanwhile::Grown) {
                // The file grows from 13 to 17 bytes, and leaving the block closes it, so the new
                // size is in place before the open.
                QFile file(QFile::decodeName(path));
                QVERIFY(file.open(QIODevice::Append) && file.write("more") == 4);
            }
        });
        UserFileRequest request;
        // The request holds a pointer, so `expected` has to live until openUserFile() returns.
        request.expected = &expected;
        const UserFile opened = openUserFile(path.constData(), request);
        QCOMPARE(calls, 1);
        QCOMPARE(opened.status, status);
        QCOMPARE(opened.error, error);
        if (opened.fd >= 0)
            ::close(opened.fd);
    }

    // New names only: nothing that stands at the name is opened.
    void creation_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("present");
        QTest::addColumn<UserFileRequest::Create>("create");
        QTest::addColumn<UserFileStatus>("status");
        QTest::addColumn<int>("error");
        using C = UserFileRequest::Create;
        using S = UserFileStatus;
        QTest::newRow("new name") << Kind::File << false << C::New << S::Opened << 0;
        QTest::newRow("new name taken") << Kind::File << true << C::New << S::Failed << EEXIST;
        QTest::newRow("new name, a FIFO there") << Kind::Fifo << true << C::New << S::Failed << EEXIST;
        QTest::newRow("truncated, a FIFO there") << Kind::Fifo << true << C::Truncate << S::Failed << ENXIO;
        QTest::newRow("truncated, a link there") << Kind::Link << true << C::Truncate << S::Failed << ELOOP;
        QTest::newRow("truncated") << Kind::File << true << C::Truncate << S::Opened << 0;
    }

    void creation()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, present);
        QFETCH(UserFileRequest::Create, create);
        QFETCH(UserFileStatus, status);
        QFETCH(int, error);
        int unused = -1;
        QByteArray path = make(kind, unused);
        QVERIFY(!path.isEmpty());
        // Making the entry and removing it again yields a name known to be free.
        if (!present)
            QCOMPARE(::unlink(path.constData()), 0);

        UserFileRequest request;
        request.access = UserFileRequest::Access::Write;
        request.create = create;
        request.mode = 0640;
        QFile file;
        UserFile opened;
        // This overload returns whether the file opened and puts the details in `opened`.
        QCOMPARE(openUserFile(file, path, request, &opened), status == UserFileStatus::Opened);
        QCOMPARE(opened.status, status);
        QCOMPARE(opened.error, error);
        QCOMPARE(file.isOpen(), opened.opened());
        if (!opened.opened())
            return;
        // Both name one descriptor, so it is not closed separately after file.close().
        QCOMPARE(file.handle(), opened.fd);
        QCOMPARE(file.write("new"), qint64(3));
        file.close();
        QFile written(QFile::decodeName(path));
        QVERIFY(written.open(QIODevice::ReadOnly));
        // An exact match also shows that truncation removed the 13 earlier bytes.
        QCOMPARE(written.readAll(), QByteArray("new"));
        if (!present) {
            // umask() can be read only by setting it, so it is put back at once. The mode applies
            // to newly created files alone: under a mask of 077, 0640 becomes 0600.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            QCOMPARE(opened.info.st_mode & 0777, mode_t(0640) & ~mask);
        }
    }
};

QTEST_GUILESS_MAIN(UserFileTest)
#include "tst_user_file.moc"
