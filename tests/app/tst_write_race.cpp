// Another program changes the current file in the last moment of a write in
// place: after every sync, right before the rename that replaces it. The
// change is kept, the write says the file changed in the words of its route
// (the elementary route of an MP3, the engine's route of FLAC and M4A), and
// the backup holds the file as it was opened.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <utility>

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

namespace {

// A format, the file the test opens and what its route says of a changed
// file; "{backup}" stands for the backup's path.
struct Route {
    const char* format;
    QStringList codec;
    QString changed;
};

const Route kRoutes[] = {
    {"mp3", {"-c:a", "libmp3lame"}, "The current file changed while preparing the write. Open it again."},
    {"flac", {"-c:a", "flac"}, "The original changed before publication. Backup retained: {backup}"},
    {"m4a", {"-c:a", "aac"}, "The original changed before publication. Backup retained: {backup}"},
};

}  // namespace

class WriteRaceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void changeBeforeReplacementIsKept_data();
    void changeBeforeReplacementIsKept();

private:
    QTemporaryDir m_dir;
    QMap<QString, QString> m_tones;  // by format
};

void WriteRaceTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const Route& route : kRoutes) {
        const QString format = QString::fromLatin1(route.format);
        m_tones[format] = fixtures::renderTone(m_dir.path(), "tone." + format, route.codec);
        QVERIFY(!m_tones[format].isEmpty());
    }
}

void WriteRaceTest::changeBeforeReplacementIsKept_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Change>("change");
    const QList<std::pair<const char*, Change>> changes = {
        {"truncated", [](const QString& path, const QByteArray& bytes) {
             return QFile::resize(path, bytes.size() / 2);
         }},
        {"grown", [](const QString& path, const QByteArray&) {
             QFile file(path);
             return file.open(QIODevice::Append) && file.write(QByteArray(4096, '\x55')) == 4096;
         }},
        {"rewritten at the same size", [](const QString& path, const QByteArray& bytes) {
             QByteArray changed = bytes;
             changed[changed.size() - 1] = char(~changed.at(changed.size() - 1));
             return rewrite(path, changed);
         }},
        {"replaced by another file", [](const QString& path, const QByteArray& bytes) {
             const QString other = path + QStringLiteral(".other");
             return fixtures::writeAll(other, bytes + "tail")
                    && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0;
         }},
    };
    for (const Route& route : kRoutes)
        for (const auto& [name, change] : changes)
            QTest::addRow("%s %s", route.format, name) << QString::fromLatin1(route.format) << route.changed << change;
}

void WriteRaceTest::changeBeforeReplacementIsKept()
{
    QFETCH(QString, format);
    QFETCH(QString, message);
    QFETCH(Change, change);
    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const FileSnapshot snapshot = fixtures::openFreshCopy(m_tones.value(format), folder + "/a." + format);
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
    QVERIFY(!result.backupPath.isEmpty());
    QCOMPARE(result.message, message.replace("{backup}", result.backupPath));
    QVERIFY(after != original);
    QVERIFY(!after.contains("Written Title"));
    QCOMPARE(fixtures::readAll(result.backupPath), original);
    QCOMPARE(fixtures::leftovers(folder), QStringList());
}

QTEST_GUILESS_MAIN(WriteRaceTest)
#include "tst_write_race.moc"
