// Files made to reach past themselves, through the real open job: a playlist
// script named like a song (naming a neighbour, itself, a FIFO, a link), tags
// whose pictures inflate far beyond the file, and a container with a
// thousand tracks. The open reads the file's own bytes only, refuses what is
// no audio, and stays within its memory bound. Songs whose covers declare
// huge pictures pass a batch review, its readings side by side, in little
// memory.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <tuple>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "avmedia/inspection.h"
#include "core/open_file.h"
#include "core/technical.h"
#include "open_fixtures.h"
#include "png_fixtures.h"
#include "rename/batch_engine.h"

using namespace sablecrest;

namespace {

const QString kOneStream = QStringLiteral("Choose a file with one supported audio stream.");

// The process's peak resident memory since the last reset, in bytes.
qint64 peakResident()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

QByteArray syncsafe(quint32 value)
{
    const char bytes[4] = {char((value >> 21) & 0x7f), char((value >> 14) & 0x7f), char((value >> 7) & 0x7f),
                           char(value & 0x7f)};
    return QByteArray(bytes, 4);
}

QByteArray bigEndian(quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

QByteArray littleEndian(quint32 value)
{
    const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    return QByteArray(bytes, 4);
}

// One zlib stream at the best compression, fed in pieces.
class Deflater {
public:
    Deflater() : m_started(deflateInit(&m_stream, 9) == Z_OK) {}
    ~Deflater()
    {
        if (m_started)
            deflateEnd(&m_stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void feed(const QByteArray& bytes, bool last = false)
    {
        if (!m_started)
            return;
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        m_stream.avail_in = uInt(bytes.size());
        do {
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            m_stream.avail_out = uInt(buffer.size());
            deflate(&m_stream, last ? Z_FINISH : Z_NO_FLUSH);
            m_out.append(buffer.constData(), buffer.size() - qsizetype(m_stream.avail_out));
        } while (m_stream.avail_out == 0);
    }
    // The stream so far (whole once its last piece is fed); empty when zlib
    // could not start.
    const QByteArray& bytes() const { return m_out; }

private:
    z_stream m_stream{};
    bool m_started;
    QByteArray m_out;
};

// A zlib stream that inflates to an APIC body of exactly `inflated` bytes:
// its header, then zeros.
QByteArray compressedPicture(quint32 inflated)
{
    const QByteArray head = QByteArray("\0image/png\0\x03\0", 13);
    const QByteArray chunk(1 << 20, '\0');
    Deflater zlib;
    zlib.feed(head);
    qint64 left = qint64(inflated) - head.size();
    while (left > chunk.size()) {
        zlib.feed(chunk);
        left -= chunk.size();
    }
    zlib.feed(chunk.left(int(left)), true);
    return zlib.bytes();
}

// An ID3v2.4 tag of `count` compressed pictures that each declare (and
// inflate to) 256 MB.
QByteArray inflatingTag(int count)
{
    const quint32 inflated = 0x0fffffff;
    const QByteArray body = bigEndian(inflated) + compressedPicture(inflated);
    QByteArray frames;
    for (int i = 0; i < count; ++i)
        frames += "APIC" + syncsafe(quint32(body.size())) + QByteArray("\x00\x09", 2) + body;
    return "ID3" + QByteArray("\x04\x00\x00", 3) + syncsafe(quint32(frames.size())) + frames;
}

// An 8-bit RGBA PNG of `width` x `height` whose image data is one zlib
// stream of unfiltered rows: all zeros (a few hundred bytes per megapixel),
// or, with `varied`, rows of a pattern that shifts from row to row.
QByteArray rgbaPng(quint32 width, quint32 height, bool varied)
{
    Deflater zlib;
    QByteArray row(1 + qsizetype(width) * 4, '\0');
    for (quint32 y = 0; y < height; ++y) {
        if (varied)
            for (qsizetype i = 1; i < row.size(); ++i)
                row[i] = char((i * 7 + qsizetype(y) * 13) & 0xff);
        zlib.feed(row, y + 1 == height);
    }
    if (zlib.bytes().isEmpty())
        return {};
    const QByteArray header = bigEndian(width) + bigEndian(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    return fixtures::pngSignature() + fixtures::pngChunk("IHDR", header) + fixtures::pngChunk("IDAT", zlib.bytes())
           + fixtures::pngChunk("IEND", QByteArray());
}

}  // namespace

class HostileAudioTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_song;
    QString m_wave;
    QString m_taggedSong;  // the song behind a tag of compressed pictures
    QString m_taggedWave;  // the WAV with that tag in its tag chunk
    QString m_manyTracks;  // an M4A of a thousand audio tracks
    QString m_hugeCover;   // a FLAC song whose PNG cover declares 7800 x 7800 RGBA
    QString m_largeCover;  // a FLAC song with an honest 4000 x 4000 PNG cover

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_song = fixtures::renderTone(m_dir.path(), "song.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
        QVERIFY(!m_song.isEmpty());

        m_taggedSong = m_dir.filePath("inflating.mp3");
        const QByteArray tag = inflatingTag(8);
        QVERIFY(!tag.isEmpty() && tag.size() < 4 << 20);
        QVERIFY(fixtures::writeAll(m_taggedSong, tag + fixtures::readAll(m_song)));

        m_wave = fixtures::renderTone(m_dir.path(), "song.wav", {"-c:a", "pcm_s16le"});
        QVERIFY(!m_wave.isEmpty());
        QByteArray wav = fixtures::readAll(m_wave);
        wav += "id3 " + littleEndian(quint32(tag.size())) + tag + QByteArray(tag.size() & 1, '\0');
        wav.replace(4, 4, littleEndian(quint32(wav.size() - 8)));
        m_taggedWave = m_dir.filePath("inflating.wav");
        QVERIFY(fixtures::writeAll(m_taggedWave, wav));

        const QString aac = fixtures::renderTone(m_dir.path(), "one.m4a", {"-c:a", "aac", "-t", "0.1"});
        QVERIFY(!aac.isEmpty());
        QStringList args = {"-nostdin", "-y", "-v", "error", "-i", aac};
        for (int i = 0; i < 1000; ++i)
            args << "-map" << "0:a";
        m_manyTracks = m_dir.filePath("many.m4a");
        args << "-c" << "copy" << m_manyTracks;
        QCOMPARE(QProcess::execute("ffmpeg", args), 0);

        const QString flac = fixtures::renderTone(m_dir.path(), "song.flac", {"-c:a", "flac"});
        QVERIFY(!flac.isEmpty());
        const QList<std::tuple<QString*, QString, QByteArray>> covers = {
            {&m_hugeCover, "huge-cover", rgbaPng(7800, 7800, false)},
            {&m_largeCover, "large-cover", rgbaPng(4000, 4000, true)},
        };
        for (const auto& [song, name, png] : covers) {
            QVERIFY(!png.isEmpty());
            const QString cover = m_dir.filePath(name + ".png");
            QVERIFY(fixtures::writeAll(cover, png));
            *song = m_dir.filePath(name + ".flac");
            QVERIFY(fixtures::runFfmpeg({"-i", flac, "-i", cover, "-map", "0", "-map", "1", "-c", "copy",
                                         "-disposition:v", "attached_pic", *song}));
        }
    }

    // A text named like a song that asks for other files is refused as no
    // audio, and nothing it names is opened: not a neighbour, not itself,
    // not a FIFO (whose open would never return), not a link.
    void scriptsNamedLikeSongsReachNothing_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("a neighbour") << "real.mp3";
        QTest::newRow("itself") << "x.mp3";
        QTest::newRow("a fifo") << "pipe";
        QTest::newRow("a link to a device") << "zero";
        QTest::newRow("a link to a neighbour") << "alias.mp3";
    }

    void scriptsNamedLikeSongsReachNothing()
    {
        QFETCH(QString, entry);
        const QString folder = m_dir.filePath(QStringLiteral("script-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(folder));
        const QDir dir(folder);
        QVERIFY(QFile::copy(m_song, dir.filePath("real.mp3")));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
        QVERIFY(QFile::link("/dev/zero", dir.filePath("zero")));
        QVERIFY(QFile::link(dir.filePath("real.mp3"), dir.filePath("alias.mp3")));
        const QString script = dir.filePath("x.mp3");
        QVERIFY(fixtures::writeAll(script, "ffconcat version 1.0\nfile " + QFile::encodeName(entry) + "\n"));

        fixtures::OpenWatch watch(folder);
        QVERIFY(watch.valid());
        const FileResult result = openAudioFile(script, makeCancelToken(), TechnicalProbe::Run);
        QVERIFY(!result.ok);
        QCOMPARE(result.message, kOneStream);
        QCOMPARE(watch.opened(), QStringList{"x.mp3"});
    }

    // Pictures compressed inside a tag never inflate in the open: eight of
    // 256 MB each in a 2 MB file leave the job far below 400 MB resident,
    // and the song opens. A container of a thousand tracks is refused before
    // its tracks cost memory.
    void openStaysWithinItsMemory_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("compressed pictures") << m_taggedSong << QString();
        // The engine's own bound refuses this tag before the audio is read
        // (the readings alone are tried below).
        QTest::newRow("compressed pictures in a wav")
            << m_taggedWave << QStringLiteral("Tag library allocation exceeds 16 MiB");
        QTest::newRow("a thousand tracks") << m_manyTracks << kOneStream;
    }

    void openStaysWithinItsMemory()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        QVERIFY(resetPeakResident());
        const qint64 before = peakResident();
        const FileResult result = openAudioFile(path, makeCancelToken(), TechnicalProbe::Run);
        const qint64 peak = peakResident();
        QCOMPARE(result.message, message);
        QCOMPARE(result.ok, message.isEmpty());
        QVERIFY2(peak < 400LL << 20,
                 qPrintable(QStringLiteral("peak %1 MB (from %2 MB)").arg(peak >> 20).arg(before >> 20)));
    }

    // The audio readings alone over the same files: libavformat never
    // inflates a tag's frames, in a leading tag or in a tag chunk, and the
    // digest is the one of the song without the tag.
    void readingsLeaveCompressedTagsAlone_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("leading tag") << m_taggedSong;
        QTest::newRow("tag chunk") << m_taggedWave;
    }

    void readingsLeaveCompressedTagsAlone()
    {
        QFETCH(QString, path);
        QVERIFY(resetPeakResident());
        const av::Inspection inspected = av::inspect(audioSource(path), av::Limits{}, av::Hash::Packets);
        const qint64 peak = peakResident();
        QCOMPARE(int(inspected.outcome), int(av::Outcome::Ok));
        QVERIFY2(peak < 400LL << 20, qPrintable(QStringLiteral("peak %1 MB").arg(peak >> 20)));
        const QString plain = path == m_taggedSong ? m_song : m_wave;
        QCOMPARE(inspected.sha256Hex, av::inspect(audioSource(plain), av::Limits{}, av::Hash::Packets).sha256Hex);
    }

    // Sixteen songs whose covers would take hundreds of megabytes decoded,
    // reviewed as a batch (its readings side by side): every one is Ready,
    // the job stays far below 400 MB resident, and a cancel ends the next
    // review within a second.
    void reviewOfSongsWithLargeCovers_data()
    {
        QTest::addColumn<QString>("song");
        QTest::newRow("covers declaring 7800 x 7800") << m_hugeCover;
        QTest::newRow("honest 4000 x 4000 covers") << m_largeCover;
    }

    void reviewOfSongsWithLargeCovers()
    {
        QFETCH(QString, song);
        const QString folder =
            m_dir.filePath(QStringLiteral("review-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(folder));
        QStringList paths;
        for (int i = 0; i < 16; ++i) {
            paths.append(QDir(folder).filePath(QStringLiteral("%1.flac").arg(i, 2, 10, QLatin1Char('0'))));
            QVERIFY(QFile::copy(song, paths.last()));
        }
        const BatchOperations title{{"title", QVariantMap{{"action", "set"}, {"value", "Reviewed"}}}};

        QVERIFY(resetPeakResident());
        const qint64 before = peakResident();
        QElapsedTimer took;
        took.start();
        const BatchResult reviewed = reviewBatch(paths, title, WriteGuards{}, makeCancelToken());
        const qint64 elapsed = took.elapsed();
        const qint64 peak = peakResident();
        QCOMPARE(reviewed.error, QString());
        QCOMPARE(reviewed.items.size(), paths.size());
        int ready = 0;
        for (const BatchItem& item : reviewed.items)
            ready += item.ready ? 1 : 0;
        const QString figures = QStringLiteral("%1 of 16 ready, peak %2 MB (from %3 MB), %4 ms")
                                    .arg(ready)
                                    .arg(peak >> 20)
                                    .arg(before >> 20)
                                    .arg(elapsed);
        for (const BatchItem& item : reviewed.items)
            QVERIFY2(item.ready, qPrintable(item.row.value("message").toString() + "; " + figures));
        QVERIFY2(peak < 400LL << 20, qPrintable(figures));

        // Cancelled once the first file is done.
        const CancelToken cancel = makeCancelToken();
        QElapsedTimer sinceCancel;
        const BatchResult cancelled = reviewBatch(paths, title, WriteGuards{}, cancel, [&](int done, int) {
            if (done == 1 && !isCancelled(cancel)) {
                sinceCancel.start();
                cancel->store(true);
            }
        });
        const qint64 stopping = sinceCancel.elapsed();
        qInfo("%s; cancelled in %lld ms", qPrintable(figures), stopping);
        QCOMPARE(cancelled.error, QString("Batch review cancelled. No files were written."));
        QVERIFY2(stopping < 1000, qPrintable(QStringLiteral("cancelled in %1 ms").arg(stopping)));
    }
};

QTEST_GUILESS_MAIN(HostileAudioTest)
#include "tst_hostile_audio.moc"
