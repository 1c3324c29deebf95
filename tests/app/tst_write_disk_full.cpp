// A write in place on a file system that runs out of room: the driver runs in
// a private mount namespace over a small tmpfs that holds the original and
// only part of what the write needs. The write must fail with its message and
// leave the original, and nothing but a complete backup, behind.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "open_fixtures.h"
#include "write_fixtures.h"

namespace {

const QString kHarness = QStringLiteral(WRITE_HARNESS);

// Mounts a tmpfs of $1 bytes on $2, copies $3 into it as $4 and writes a new
// title into that copy with the driver $5; then lists what the folder holds,
// one "file SHA256 NAME" line per entry.
const char* const kScript = R"(
mount -t tmpfs -o "size=$1" tmpfs "$2" || exit 90
cp "$3" "$2/$4" || exit 91
"$5" write "$2/$4" "Full Title"
echo "exit=$?"
cd "$2" || exit 92
for entry in $(ls -A); do echo "file $(sha256sum < "$entry" | cut -c1-64) $entry"; done
)";

}  // namespace

class WriteDiskFullTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void writeFailsAndKeepsOriginal_data();
    void writeFailsAndKeepsOriginal();

private:
    QTemporaryDir m_dir;
    QStringList m_unshare;  // the options that give a private mount namespace here
    QString m_skipReason;
    QString m_flac, m_mp3;
};

void WriteDiskFullTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFileInfo(kHarness).isExecutable());
    // Root mounts in a new mount namespace; anyone else may still get one
    // inside a new user namespace where they are root.
    m_unshare = ::geteuid() == 0 ? QStringList{"-m"} : QStringList{"-r", "-m"};
    QVERIFY(QDir(m_dir.path()).mkdir("probe"));
    QProcess probe;
    probe.start("unshare", m_unshare + QStringList{"sh", "-c", "mount -t tmpfs -o size=65536 tmpfs \"$1\"", "sh",
                                                   m_dir.filePath("probe")});
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        m_skipReason = "cannot mount a private tmpfs here: "
                       + (probe.error() == QProcess::UnknownError
                              ? QString::fromLocal8Bit(probe.readAllStandardError()).trimmed()
                              : probe.errorString());
        return;
    }
    const QString dir = m_dir.filePath("fixtures");
    QVERIFY(QDir().mkpath(dir));
    m_flac = fixtures::renderLavfi(dir, "noise.flac",
                                   "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=10",
                                   {"-c:a", "flac"});
    m_mp3 = fixtures::renderLavfi(dir, "tone.mp3", "sine=frequency=440:duration=30:sample_rate=44100",
                                  {"-c:a", "libmp3lame", "-b:a", "320k", "-metadata", "title=Old Title"});
    QVERIFY2(!m_flac.isEmpty() && !m_mp3.isEmpty(), "ffmpeg could not render a fixture");
}

void WriteDiskFullTest::writeFailsAndKeepsOriginal_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("roomPercent");  // free room beyond the original, in percent of its size
    QTest::addColumn<QString>("message");  // for a retained backup, its path follows
    QTest::addColumn<bool>("backupKept");
    QTest::newRow("flac, no room for the staging copy")
        << "flac" << 50 << "The source changed or staging failed. Original preserved." << false;
    QTest::newRow("flac, no room for the backup")
        << "flac" << 150 << "A complete backup could not be created. Original preserved." << false;
    QTest::newRow("flac, no room for the replacement")
        << "flac" << 250 << "Cannot stage atomic replacement. Backup retained: " << true;
    // The new file and the backup are written side by side and either may
    // run out first; the message is then the device's own reason.
    QTest::newRow("mp3, no room for output and backup") << "mp3" << 150 << "No space left on device" << false;
}

void WriteDiskFullTest::writeFailsAndKeepsOriginal()
{
    if (!m_skipReason.isEmpty())
        QSKIP(qPrintable(m_skipReason));
    QFETCH(QString, suffix);
    QFETCH(int, roomPercent);
    QFETCH(QString, message);
    QFETCH(bool, backupKept);

    const QString original = suffix == "flac" ? m_flac : m_mp3;
    const QByteArray bytes = fixtures::readAll(original);
    const QByteArray originalSha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // Whole pages for the original and the room, and two more for the lock.
    const qint64 pages = (bytes.size() + 4095) / 4096 + (qint64(bytes.size()) * roomPercent / 100 + 4095) / 4096 + 2;
    const QString mountPoint = m_dir.filePath(QStringLiteral("mount-%1-%2").arg(suffix).arg(roomPercent));
    QVERIFY(QDir().mkpath(mountPoint));
    const QString name = "a." + suffix;

    QProcess run;
    run.start("unshare", m_unshare + QStringList{"sh", "-c", kScript, "sh", QString::number(pages * 4096), mountPoint,
                                                 original, name, kHarness});
    QVERIFY(run.waitForFinished(60000));
    const QString output = QString::fromUtf8(run.readAllStandardOutput());
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
             qPrintable(output + QString::fromLocal8Bit(run.readAllStandardError())));

    QString failure;
    QMap<QString, QString> files;  // name -> SHA-256
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("failed: "))
            failure = line.mid(8);
        else if (line.startsWith("file "))
            files.insert(line.section(' ', 2), line.section(' ', 1, 1));
    }
    QVERIFY2(output.contains("exit=1"), qPrintable(output));
    QVERIFY2(!failure.isEmpty() && failure.startsWith(message), qPrintable(output));
    QCOMPARE(files.value(name), QString::fromLatin1(originalSha));
    files.remove(name);
    if (backupKept) {
        QCOMPARE(files.size(), 1);
        const QString backup = files.firstKey();
        QVERIFY2(fixtures::isBackupName(backup, name), qPrintable(backup));
        QCOMPARE(failure, message + QDir(mountPoint).filePath(backup));
        QCOMPARE(files.value(backup), QString::fromLatin1(originalSha));
    } else {
        QCOMPARE(failure, message);
        QCOMPARE(files.keys(), QStringList());
    }
}

QTEST_GUILESS_MAIN(WriteDiskFullTest)
#include "tst_write_disk_full.moc"
