// Admission of paths to the file jobs and the bounded copy that hashes what
// it copied.

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include "core/admission.h"

using namespace sablecrest;

namespace {

constexpr qint64 kMiB = 1048576;
const QString kShortcut = QStringLiteral("Choose a regular audio file, not a shortcut or symbolic link.");
const QString kUnsupported = QStringLiteral("Choose a supported audio file.");
const QString kSize = QStringLiteral("Choose an audio file smaller than 4 GiB.");

bool makeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Sizes near 4 GiB stay sparse; small files get real bytes.
    if (size <= 4096)
        return file.write(QByteArray(size, 'x')) == size;
    return file.resize(size);
}

QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 131 % 251);
    return bytes;
}

// A source whose size changes after the first block has been read from it.
class ChangingSource : public QBuffer {
public:
    ChangingSource(QByteArray initial, qint64 resizeTo) : m_bytes(std::move(initial)), m_resizeTo(resizeTo)
    {
        setBuffer(&m_bytes);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 read = QBuffer::readData(data, maxSize);
        if (!m_changed && read > 0) {
            m_changed = true;
            m_bytes.resize(m_resizeTo, 'g');
        }
        return read;
    }

private:
    QByteArray m_bytes;
    qint64 m_resizeTo;
    bool m_changed = false;
};

}  // namespace

class AdmissionTest : public QObject {
    Q_OBJECT

private slots:
    void admissionTable();
    void namesNotUtf8AreRefusedForWhatTheyAre();
    void copyHashesExactlyTheCopiedBytes();
    void copyRefusesEmptyChangingOrCancelledSources();

private:
    QTemporaryDir m_dir;
};

void AdmissionTest::admissionTable()
{
    QVERIFY(m_dir.isValid());
    const QDir dir(m_dir.path());
    QVERIFY(makeFile(dir.filePath("plain.mp3"), 10));
    QVERIFY(dir.mkdir("folder.flac"));

    struct Case {
        const char* name;
        qint64 size;  // -1: not created here
        QString expected;
    };
    const Case cases[] = {
        {"upper.MP3", 10, {}},
        {"Mixed.FlAc", 10, {}},
        {"plus.mp+", 10, {}},
        {"dot.ec3", 10, {}},
        {"backup.mp3.bak", 10, kUnsupported},
        {"noextension", 10, kUnsupported},
        {"text.txt", 10, kUnsupported},
        {"empty.flac", 0, kSize},
        {"exact.wav", 4294967296LL, {}},
        {"over.wav", 4294967297LL, kSize},
        {"missing.mp3", -1, kShortcut},
        {"folder.flac", -1, kShortcut},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.name);
        if (c.size >= 0)
            QVERIFY2(makeFile(path, c.size), c.name);
        QVERIFY2(admitAudioFile(path) == c.expected, c.name);
    }

    // A link is refused even though its target would be admitted, whatever
    // the link's own name says.
    QVERIFY(QFile::link(dir.filePath("plain.mp3"), dir.filePath("link.mp3")));
    QCOMPARE(admitAudioFile(dir.filePath("link.mp3")), kShortcut);
    QVERIFY(QFile::link(dir.filePath("plain.mp3"), dir.filePath("link.txt")));
    QCOMPARE(admitAudioFile(dir.filePath("link.txt")), kShortcut);
    QCOMPARE(admitAudioFile(QString()), kShortcut);

    // Every listed extension is admitted, in any case.
    const QStringList extensions = supportedAudioExtensions();
    QCOMPARE(extensions.size(), 30);
    for (const QString& extension : extensions) {
        const QString path = dir.filePath("each." + extension.toUpper());
        QVERIFY(makeFile(path, 1));
        QVERIFY2(admitAudioFile(path).isEmpty(), qPrintable(extension));
    }
}

// A file whose name's bytes are not UTF-8 text reaches the program with
// replacement characters in their place, from the command line (the local
// encoding) or from a drop or a dialog (a file URL): its refusal says so.
void AdmissionTest::namesNotUtf8AreRefusedForWhatTheyAre()
{
    const QByteArray folder = QFile::encodeName(m_dir.path());
    for (const QByteArray name : {QByteArray("bad\xff\xfe.mp3"), QByteArray("lone\xc3.m4a")}) {
        const QByteArray native = folder + "/" + name;
        // Such a name is out of reach of the temporary folder's own removal.
        const auto remove = qScopeGuard([&native] { ::unlink(native.constData()); });
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        QVERIFY2(fd >= 0, name.constData());
        QVERIFY(::write(fd, "x", 1) == 1);
        ::close(fd);
        const QString fromCommandLine = QString::fromLocal8Bit(native);
        const QString fromUrl = QUrl(QStringLiteral("file://") + QString::fromLatin1(native.toPercentEncoding("/")))
                                    .toLocalFile();
        for (const QString& path : {fromCommandLine, fromUrl})
            QCOMPARE(admitAudioFile(path), undecodableNameRefusal());
    }
    // A name that holds the replacement character itself is a name like any other.
    const QString replacement = m_dir.filePath(QStringLiteral("kept\uFFFD.mp3"));
    QVERIFY(makeFile(replacement, 10));
    QCOMPARE(admitAudioFile(replacement), QString());
}

void AdmissionTest::copyHashesExactlyTheCopiedBytes()
{
    for (const qint64 size : {qint64(1), kMiB, 3 * kMiB + 7}) {
        const QByteArray bytes = pattern(size);
        const QString sourcePath = m_dir.filePath("source.bin");
        const QString destinationPath = m_dir.filePath("destination.bin");
        {
            QFile out(sourcePath);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(out.write(bytes), size);
        }
        QFile source(sourcePath);
        QFile destination(destinationPath);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(source.seek(size / 2));  // the copy starts from 0 wherever the device stood
        QVERIFY(destination.open(QIODevice::WriteOnly | QIODevice::Truncate));
        Sha256 hash;
        QVERIFY(copyAndHash(source, destination, hash, makeCancelToken()));
        destination.close();

        QCOMPARE(hash.result(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        QVERIFY(destination.open(QIODevice::ReadOnly));
        QCOMPARE(destination.readAll(), bytes);
    }
}

void AdmissionTest::copyRefusesEmptyChangingOrCancelledSources()
{
    struct Case {
        const char* name;
        qint64 size;
        qint64 resizeTo;  // after the first block; equal to size: unchanged
        bool cancelled;
    };
    const Case cases[] = {
        {"empty", 0, 0, false},
        {"grows", 2 * kMiB, 2 * kMiB + 1, false},
        {"shrinks", 3 * kMiB, 2 * kMiB, false},
        {"cancelled before the first block", 2 * kMiB, 2 * kMiB, true},
        {"unchanged", 2 * kMiB, 2 * kMiB, false},
    };
    for (const Case& c : cases) {
        ChangingSource source(pattern(c.size), c.resizeTo);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QByteArray written;
        QBuffer destination(&written);
        QVERIFY(destination.open(QIODevice::WriteOnly));
        const CancelToken token = makeCancelToken();
        token->store(c.cancelled);
        Sha256 hash;

        const bool expected = c.size == c.resizeTo && c.size > 0 && !c.cancelled;
        QVERIFY2(copyAndHash(source, destination, hash, token) == expected, c.name);
        if (c.size == 0 || c.cancelled)
            QVERIFY2(written.isEmpty() && source.pos() == 0, c.name);
    }
    // A token without a flag is never set.
    ChangingSource source(pattern(10), 10);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QBuffer destination;
    QVERIFY(destination.open(QIODevice::WriteOnly));
    Sha256 hash;
    QVERIFY(copyAndHash(source, destination, hash, CancelToken()));
}

QTEST_GUILESS_MAIN(AdmissionTest)
#include "tst_admission.moc"
