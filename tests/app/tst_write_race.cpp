// Another program changes the current file in the last moment of a write in
// place: after every sync, right before the rename that replaces it. The
// change is kept, the write says the file changed, and the backup holds the
// file as it was opened.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "write_fixtures.h"

using namespace sablecrest;

namespace {

using Change = std::function<bool(const QString& path, const QByteArray& bytes)>;

// Rewrites `path` in place with `bytes` and gives it a modification time of
// its own, so that it never equals the one it had.
bool rewrite(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

}  // namespace

Q_DECLARE_METATYPE(Change)

class WriteRaceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void changeBeforeReplacementIsKept_data();
    void changeBeforeReplacementIsKept();

private:
    QTemporaryDir m_dir;
    QString m_tone;
};

void WriteRaceTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_tone = fixtures::renderTone(m_dir.path(), "tone.mp3", {"-c:a", "libmp3lame"});
    QVERIFY(!m_tone.isEmpty());
}

void WriteRaceTest::changeBeforeReplacementIsKept_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("truncated") << Change([](const QString& path, const QByteArray& bytes) {
        return QFile::resize(path, bytes.size() / 2);
    });
    QTest::newRow("grown") << Change([](const QString& path, const QByteArray&) {
        QFile file(path);
        return file.open(QIODevice::Append) && file.write(QByteArray(4096, '\x55')) == 4096;
    });
    QTest::newRow("rewritten at the same size") << Change([](const QString& path, const QByteArray& bytes) {
        QByteArray changed = bytes;
        changed[changed.size() - 1] = char(~changed.at(changed.size() - 1));
        return rewrite(path, changed);
    });
    QTest::newRow("replaced by another file") << Change([](const QString& path, const QByteArray& bytes) {
        const QString other = path + QStringLiteral(".other");
        return fixtures::writeAll(other, bytes + "tail")
               && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0;
    });
}

void WriteRaceTest::changeBeforeReplacementIsKept()
{
    QFETCH(Change, change);
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const FileSnapshot snapshot = fixtures::openFreshCopy(m_tone, folder + "/a.mp3");
    QVERIFY(!snapshot.path.isEmpty());
    const QByteArray original = fixtures::readAll(snapshot.path);

    // The change lands when the save file is about to replace the source,
    // after its data and the backup were synced.
    std::atomic<bool> changed = false;
    std::atomic<bool> changeFailed = false;
    const auto previous = platform::setDurableObserver([&](const platform::DurableEvent& event) {
        if (event.step == platform::DurableStep::Replace && event.path == snapshot.path && !changed.exchange(true))
            changeFailed = !change(snapshot.path, original);
        return 0;
    });
    QVariantMap draft = snapshot.values;
    draft.insert("title", "Written Title");
    const FileResult result =
        writeMetadataInPlace(snapshot, draft, WriteGuards{true, true, true, false}, makeCancelToken());
    platform::setDurableObserver(previous);
    const QByteArray after = fixtures::readAll(snapshot.path);

    QVERIFY(changed);
    QVERIFY(!changeFailed);
    QVERIFY2(!result.ok, "the write reported success over a changed file");
    QCOMPARE(result.message, QStringLiteral("The current file changed while preparing the write. Open it again."));
    QVERIFY(after != original);
    QVERIFY(!after.contains("Written Title"));
    QVERIFY(!result.backupPath.isEmpty());
    QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

QTEST_GUILESS_MAIN(WriteRaceTest)
#include "tst_write_race.moc"
