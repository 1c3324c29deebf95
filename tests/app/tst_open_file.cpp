// The open job over real files rendered by ffmpeg, and the leading-tag pass
// of the elementary-stream formats.

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "core/audio_digest.h"
#include "core/engine_client.h"
#include "core/leading_tag.h"
#include "core/metadata_base.h"
#include "core/open_file.h"
#include "core/sha256.h"
#include "core/write_in_place.h"
#include "core/technical.h"
#include "core/write_in_place.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "process_fixtures.h"

using namespace sablecrest;

namespace {

// The wording used where the engine can read the content but the extension belongs to another
// format. Elementary extensions have their own wording: a WAV named .mp3 is refused with "The
// encoded audio does not match its file extension.", so the two texts must not be merged.
const QString kMismatch = QStringLiteral("The file contents do not match its audio extension.");
// Compared word for word with the entries of the snapshot's "warnings" list, so a change of the
// wording in the application has to be made here as well.
const QString kTrailingWarning = QStringLiteral(
    "Bytes after elementary frames are preserved exactly; no trailer is changed without frame-boundary admission.");

// Asks the engine about a file without going through the open job, which gives the tests an
// independent answer to compare with. A file that cannot be opened yields an empty object: its
// "ok" reads as false and its "error" as an empty string, and opensEachRoute rejects such an empty
// message.
QJsonObject inspectDirectly(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return callMediaAdapter(file, std::nullopt, makeCancelToken());
}

// Parses the bytes of a complete tag held in memory, with no file involved. The reply is a local
// that receiveEngineReply fills through the pointer, so this relies on the callback having run by
// the time the call returns.
QJsonObject richInspection(const QByteArray& tag)
{
    EngineReply reply;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(tag.constData()), uint64_t(tag.size()), nullptr, 0,
                           receiveEngineReply, &reply);
    return reply.object;
}

// Values of a loaded draft: the standard keys, the three staged keys, and
// lyrics or chapters exactly when the engine reported them.
void checkValuesShape(const FileSnapshot& snapshot)
{
    // The expected list is built from the snapshot's own metadata, so a reply without lyrics must
    // not produce "__lyrics" and a reply with them must. A failing check in this helper returns
    // only from the helper: the calling test is marked as failed but goes on running.
    QStringList expected = standardFieldKeys();
    expected << "__values" << "__custom" << "__artwork";
    if (snapshot.metadata.contains("lyrics"))
        expected << "__lyrics";
    if (snapshot.metadata.contains("chapters"))
        expected << "__chapters";
    // QVariantMap returns its keys in ascending order, so the expected list has to be sorted
    // before the two can be equal.
    expected.sort();
    // Comparing the whole key list catches a surplus key as well as an absent one. The two checks
    // below need this, because an absent key would also read as an empty map.
    QCOMPARE(snapshot.values.keys(), expected);
    QCOMPARE(snapshot.values.value("__values").toMap(), QVariantMap());
    QCOMPARE(snapshot.values.value("__custom").toMap(), QVariantMap());
}

}  // namespace

// Qt Test runs the private slots as test functions and feeds each one the rows of the slot with
// the same name plus "_data". All of them share one temporary folder and the six rendered tones,
// so a test that writes to a file must render or copy its own, and file names must not clash
// between tests.
class OpenFileTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void opensEachRoute_data();
    void opensEachRoute();
    void contentMustMatchExtension_data();
    void contentMustMatchExtension();
    void cafOpensAndWrites_data();
    void cafOpensAndWrites();
    void wmaOpensAndWrites();
    void mutagenWmaOpensReadOnly();
    void refusalsBeforeAnyRead();
    void overlappingTagsAreRefused();
    void draftValuesFollowTheReply();
    void failureRecordsTakeTheTokenState();
    void leadingRegionAndEdits();
    void leadingRegionOfUnusualHeaders();
    void legacyTagNeedsReviewedConversion();
    void oneProbeServesDigestAndProperties_data();
    void oneProbeServesDigestAndProperties();
    void elementaryFilesNeedOneAudioStream_data();
    void elementaryFilesNeedOneAudioStream();
    void screeningGivesTheOpenRefusals_data();
    void screeningGivesTheOpenRefusals();
    void verdictGivesTheDigestRefusals_data();
    void verdictGivesTheDigestRefusals();

private:
    // Both helpers return an empty path on failure instead of stopping the test, since a QVERIFY
    // inside them could not return a QString. Callers have to check the path, or pass it to a test
    // that does.
    QString tone(const QString& name, const QStringList& codec);
    QString withBytes(const QString& source, const QString& name, const QByteArray& head, const QByteArray& tail);

    // Removed with the test object, so the paths below stay valid for the whole run.
    QTemporaryDir m_dir;
    QString m_mp3, m_mp2, m_flac, m_opus, m_vorbis, m_wav;
};

QString OpenFileTest::tone(const QString& name, const QStringList& codec)
{
    const QString path = fixtures::renderTone(m_dir.path(), name, codec);
    if (path.isEmpty())
        qWarning("ffmpeg could not render %s", qPrintable(name));
    return path;
}

// Writes head, the unchanged bytes of the source, and tail as one new file, leaving the source
// alone. With empty head and tail it is a plain copy under another name, which is how the
// extension tests work; with an empty source path only head and tail are meant to end up in the
// file.
QString OpenFileTest::withBytes(const QString& source, const QString& name, const QByteArray& head,
                                const QByteArray& tail)
{
    const QString path = m_dir.filePath(name);
    return fixtures::writeAll(path, head + fixtures::readAll(source) + tail) ? path : QString();
}

// Runs before the first "_data" function, which is why the rows can use the member paths. If a
// check fails here, Qt Test runs none of the test functions.
void OpenFileTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The last two options keep ffmpeg from writing an ID3v2 tag and a Xing or Info frame, so the
    // file starts directly with an audio frame. Rows that expect audioOffset 0, or put their own
    // tag in front, depend on that.
    m_mp3 = tone("tone.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
    m_mp2 = tone("tone.mp2", {"-c:a", "mp2", "-b:a", "128k"});
    m_flac = tone("tone.flac", {"-c:a", "flac"});
    m_opus = tone("tone.opus", {"-c:a", "libopus", "-b:a", "48k"});
    m_vorbis = tone("tone.ogg", {"-c:a", "libvorbis"});
    m_wav = tone("tone.wav", {"-c:a", "pcm_s16le"});
    for (const QString& path : {m_mp3, m_mp2, m_flac, m_opus, m_vorbis, m_wav})
        QVERIFY(!path.isEmpty());
}

// The rows cover both routes through the open: elementary streams, where the bytes of the leading
// and trailing tags are kept in the snapshot, and container formats, where they are not.
void OpenFileTest::opensEachRoute_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("format");       // expected snapshot format; empty: as the engine reports
    QTest::addColumn<QByteArray>("leading");   // the ID3v2 region put in front, if any
    QTest::addColumn<bool>("tailKept");        // elementary files: the last 128 bytes stay the trailing tag
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("warning");

    const QByteArray v23 = fixtures::id3v23Title("Leading Title");
    const QByteArray tail = fixtures::id3v1Tail("Trailing Title");

    // tailKept is true although this file has no ID3v1 tag: for MP3 the last 128 bytes are kept
    // whatever they hold, and the "present" entry tells whether they are a tag.
    QTest::newRow("mp3") << m_mp3 << "MP3" << QByteArray() << true << QString() << QString();
    QTest::newRow("mp3 with both tags") << withBytes(m_mp3, "both.mp3", v23, tail) << "MP3" << v23 << true
                                        << "Leading Title" << QString();
    // The extension must be recognised regardless of case, while the snapshot still reports the
    // path in the case it has on disk.
    QTest::newRow("upper-case MP3") << withBytes(m_mp3, "UPPER.MP3", v23, QByteArray()) << "MP3" << v23 << true
                                    << "Leading Title" << QString();
    QTest::newRow("mp2") << m_mp2 << "MP2" << QByteArray() << false << QString() << QString();
    QTest::newRow("mp2 with tail") << withBytes(m_mp2, "tail.mp2", QByteArray(), tail) << "MP2" << QByteArray()
                                   << true << QString() << QString();
    // The extra byte moves the tag off the end: the last 128 bytes now begin with "AG" instead of
    // "TAG", so nothing is recognised as a trailing tag and the bytes behind the last frame lead
    // to the warning.
    QTest::newRow("mp2 with tail and one byte") << withBytes(m_mp2, "tailplus.mp2", QByteArray(), tail + "x")
                                                << "MP2" << QByteArray() << false << QString() << kTrailingWarning;
    QTest::newRow("flac") << m_flac << "Flac" << QByteArray() << false << QString() << QString();
    // For a container the appended tag is just part of the file: it is covered by the size and the
    // SHA-256, but trailingTag stays empty and no "id3v1" entry appears.
    QTest::newRow("flac with tail") << withBytes(m_flac, "tail.flac", QByteArray(), tail) << "Flac" << QByteArray()
                                    << false << QString() << QString();
    QTest::newRow("opus") << m_opus << "Opus" << QByteArray() << false << QString() << QString();
    QTest::newRow("wav") << m_wav << "Wav" << QByteArray() << false << QString() << QString();
    QTest::newRow("wav with tail") << withBytes(m_wav, "tail.wav", QByteArray(), tail) << "Wav" << QByteArray()
                                   << false << QString() << QString();
}

void OpenFileTest::opensEachRoute()
{
    QFETCH(QString, path);
    QFETCH(QString, format);
    QFETCH(QByteArray, leading);
    QFETCH(bool, tailKept);
    QFETCH(QString, title);
    QFETCH(QString, warning);
    QVERIFY(!path.isEmpty());

    // Decided from the expected format of the row, not from the result, so a file that takes the
    // wrong route fails the checks of the route it should have taken.
    const bool elementary = isElementaryStreamFormat(format);
    const FileResult result = openAudioFile(path, makeCancelToken());

    // Until the engine reads a format, opening fails with the engine's own
    // words and nothing else.
    if (!elementary) {
        // For a container the open must pass on the engine's error unaltered. The test then ends
        // early, since a failed open has no snapshot worth checking.
        const QJsonObject direct = inspectDirectly(path);
        if (!direct.value("ok").toBool()) {
            QCOMPARE(result.ok, false);
            QCOMPARE(result.message, direct.value("error").toString());
            QVERIFY(!result.message.isEmpty());
            return;
        }
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(result.message.isEmpty());

    const FileSnapshot& snapshot = result.snapshot;
    const QByteArray bytes = fixtures::readAll(path);
    // The snapshot holds the canonical path, so links in the path of the temporary folder are
    // resolved on both sides of the comparison.
    QCOMPARE(snapshot.path, QFileInfo(path).canonicalFilePath());
    QCOMPARE(snapshot.size, qint64(bytes.size()));
    // Computed over the whole file, tags included, with Qt's own hash instead of the
    // application's, so an error in the latter cannot hide.
    QCOMPARE(snapshot.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    QCOMPARE(snapshot.format, format);
    // Byte 3 of an ID3v2 header is the major version, so the v2.3 rows expect 3. A file without a
    // leading tag reports 0.
    QCOMPARE(snapshot.id3Version, leading.isEmpty() ? 0 : int(leading.at(3)));
    // Tested in both directions: an MP3 must have no digest and each other format must have one.
    QCOMPARE(snapshot.audioDigest.isEmpty(), format == "MP3");
    QVERIFY(!snapshot.technical.isEmpty());
    checkValuesShape(snapshot);
    if (!title.isEmpty())
        QCOMPARE(snapshot.values.value("title").toString(), title);
    const QStringList warnings = snapshot.metadata.value("warnings").toStringList();
    // Also an equality in both directions, so the warning has to be absent from the rows that do
    // not expect it.
    QCOMPARE(warnings.contains(kTrailingWarning), warning == kTrailingWarning);

    if (!elementary) {
        // Containers name their tag type and have no separate tag regions. The checks after this
        // block are the mirror image for elementary streams, where tagType is empty and the
        // regions carry the information.
        QVERIFY(snapshot.leadingTag.isEmpty() && snapshot.trailingTag.isEmpty());
        QVERIFY(!snapshot.tagType.isEmpty());
        QVERIFY(!snapshot.metadata.contains("id3v1"));
        return;
    }
    QVERIFY(snapshot.tagType.isEmpty());
    QCOMPARE(snapshot.audioOffset, qint64(leading.size()));
    // Without a tag leadingTag still holds the first 10 bytes, the length of an ID3v2 header, even
    // though they are audio. Code that needs to know whether a tag exists must look at
    // audioOffset, which is 0 here, or at id3Version, not at whether leadingTag is empty.
    QCOMPARE(snapshot.leadingTag, leading.isEmpty() ? bytes.left(10) : leading);
    QCOMPARE(snapshot.trailingTag, tailKept ? bytes.right(128) : QByteArray());
    const QVariantMap id3v1 = snapshot.metadata.value("id3v1").toMap();
    // "ok" says that the trailing bytes could be examined and is true even without a tag;
    // "present" is the answer itself. The tone.mp3 row has ok true and present false.
    QCOMPARE(id3v1.value("ok").toBool(), true);
    QCOMPARE(id3v1.value("present").toBool(), tailKept && bytes.right(128).startsWith("TAG"));
}

// The rule is not symmetric: Opus is accepted under the general Ogg extensions .ogg and .oga, but
// Vorbis is refused under .opus.
void OpenFileTest::contentMustMatchExtension_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("Opus as .ogg") << m_opus << "opus-named.ogg" << true;
    QTest::newRow("Opus as .oga") << m_opus << "opus-named.oga" << true;
    QTest::newRow("Vorbis as .opus") << m_vorbis << "vorbis-named.opus" << false;
    QTest::newRow("FLAC as .wav") << m_flac << "flac-named.wav" << false;
    QTest::newRow("MPEG audio as .wav") << m_mp3 << "mpeg-named.wav" << false;
    QTest::newRow("WAV as .wave") << m_wav << "wav-named.wave" << true;
}

// The bytes are copied unchanged and only the name differs, so a refusal can come from the
// extension alone.
void OpenFileTest::contentMustMatchExtension()
{
    QFETCH(QString, source);
    QFETCH(QString, name);
    QFETCH(bool, accepted);

    const QString path = withBytes(source, name, QByteArray(), QByteArray());
    QVERIFY(!path.isEmpty());
    const QJsonObject direct = inspectDirectly(path);
    // A mismatch can only be judged for content the engine can read. Otherwise the open would fail
    // with the engine's error and not with kMismatch, so the row is skipped.
    if (!direct.value("ok").toBool())
        QSKIP(qPrintable("The engine does not read this content yet: " + direct.value("error").toString()));

    const FileResult result = openAudioFile(path, makeCancelToken());
    QCOMPARE(result.ok, accepted);
    QCOMPARE(result.message, accepted ? QString() : kMismatch);
    // The format follows the content: it must be the name the engine gives, whatever the extension
    // suggests.
    if (accepted)
        QCOMPARE(result.snapshot.format, direct.value("format").toString());
}

void OpenFileTest::cafOpensAndWrites_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<QString>("title");  // as ffmpeg stored it

    const QStringList tags = {"-metadata", "title=Tone", "-metadata", "date=2020"};
    QTest::newRow("pcm") << "pcm.caf" << (QStringList{"-c:a", "pcm_s16le"} + tags) << "Tone";
    QTest::newRow("alac") << "alac.caf" << (QStringList{"-c:a", "alac"} + tags) << "Tone";
    // These options drop the source's metadata and keep ffmpeg from adding its own, so the file
    // has no information chunk. The open must still report "CafInfo" with an empty title, and the
    // later write has to work on a file that had no values to begin with.
    QTest::newRow("no information chunk")
        << "bare.caf" << QStringList{"-c:a", "pcm_s16le", "-fflags", "+bitexact", "-map_metadata", "-1"} << "";
}

// Opens a file, has one write refused, makes a second write succeed and opens the file again. The
// tone is rendered for this row because the write changes it in place.
void OpenFileTest::cafOpensAndWrites()
{
    QFETCH(QString, name);
    QFETCH(QStringList, codec);
    QFETCH(QString, title);

    const QString path = tone(name, codec);
    QVERIFY(!path.isEmpty());
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QVERIFY2(opened.ok, qPrintable(opened.message));
    const FileSnapshot& snapshot = opened.snapshot;
    QCOMPARE(snapshot.format, QStringLiteral("Caf"));
    QCOMPARE(snapshot.tagType, QStringLiteral("CafInfo"));
    QVERIFY(!snapshot.audioDigest.isEmpty());
    checkValuesShape(snapshot);
    QCOMPARE(snapshot.values.value("title").toString(), title);
    // The metadata names the character that separates list values, which is the reason for the
    // refusal below.
    QCOMPARE(snapshot.metadata.value("valueSeparator").toString(), QStringLiteral(","));

    // A comma in a list field is refused by the engine and changes nothing.
    const QByteArray before = fixtures::readAll(path);
    QVariantMap draft = snapshot.values;
    draft.insert("title", QStringLiteral("A,B"));
    const FileResult refused = writeMetadataInPlace(snapshot, draft, WriteGuards{}, makeCancelToken());
    QCOMPARE(refused.ok, false);
    QCOMPARE(refused.message, QStringLiteral("CAF list values cannot contain commas; commas separate native values"));
    // The refused write must leave the file byte for byte as it was. The next write depends on it
    // too, since it uses the same snapshot, taken before the refusal.
    QCOMPARE(fixtures::readAll(path), before);

    // Replaces the refused title in the same draft. The check mark lies outside Latin-1, so the
    // reread also shows that the text survives as Unicode.
    draft.insert("title", QStringLiteral("Neu ✓"));
    draft.insert("year", QStringLiteral("2024"));
    // A comment is not a list field, so its comma is accepted and must come back as one value.
    draft.insert("comment", QStringLiteral("one, two"));
    const FileResult written =
        writeMetadataInPlace(snapshot, draft, WriteGuards{false, false, true, false}, makeCancelToken());
    QVERIFY2(written.ok, qPrintable(written.message));
    QVERIFY(written.committed);

    const FileResult reread = openAudioFile(path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("Neu ✓"));
    QCOMPARE(reread.snapshot.values.value("year").toString(), QStringLiteral("2024"));
    QCOMPARE(reread.snapshot.values.value("comment").toString(), QStringLiteral("one, two"));
    // The digest covers the audio and not the tags, so it must stay equal although the file's
    // bytes have changed.
    QCOMPARE(reread.snapshot.audioDigest, snapshot.audioDigest);
    // ffmpeg's "date" keeps holding the year.
    const QByteArray after = fixtures::readAll(path);
    // Looks for the raw key and value, each ended by a zero byte. In the literal "\000" uses all
    // three octal digits, so the digits 2024 stay text; a shorter "\0" would swallow the first two
    // of them. The length 10 is 4 + 1 + 4 + 1 and is needed because the string contains zero
    // bytes. An empty title marks the row where ffmpeg stored no "date", so there the year must
    // not appear under that key.
    QCOMPARE(after.contains(QByteArray("date\0002024\0", 10)), !title.isEmpty());
}

// Works on its own rendering, as the file is rewritten in place. Only the title is edited, so the
// artist must survive the write and the audio digest must stay the same.
void OpenFileTest::wmaOpensAndWrites()
{
    const QString path = tone("tone.wma", {"-c:a", "wmav2", "-metadata", "title=Tone", "-metadata", "artist=Someone"});
    QVERIFY(!path.isEmpty());
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QVERIFY2(opened.ok, qPrintable(opened.message));
    const FileSnapshot& snapshot = opened.snapshot;
    QCOMPARE(snapshot.format, QStringLiteral("Asf"));
    QCOMPARE(snapshot.tagType, QStringLiteral("Asf"));
    QVERIFY(!snapshot.audioDigest.isEmpty());
    checkValuesShape(snapshot);
    QCOMPARE(snapshot.values.value("title").toString(), QStringLiteral("Tone"));
    QCOMPARE(snapshot.values.value("artist").toString(), QStringLiteral("Someone"));

    QVariantMap draft = snapshot.values;
    // Longer than the "Tone" it replaces, which makes the final check that the file has grown
    // meaningful.
    draft.insert("title", QStringLiteral("A longer title written by the app"));
    const FileResult written = writeMetadataInPlace(snapshot, draft, WriteGuards{}, makeCancelToken());
    QVERIFY2(written.ok, qPrintable(written.message));
    QVERIFY(written.committed);
    const FileResult reread = openAudioFile(path, makeCancelToken());
    QVERIFY2(reread.ok, qPrintable(reread.message));
    QCOMPARE(reread.snapshot.values.value("title").toString(), QStringLiteral("A longer title written by the app"));
    QCOMPARE(reread.snapshot.values.value("artist").toString(), QStringLiteral("Someone"));
    QCOMPARE(reread.snapshot.audioDigest, snapshot.audioDigest);
    QVERIFY(reread.snapshot.size > snapshot.size);
}

void OpenFileTest::mutagenWmaOpensReadOnly()
{
    // mutagen grows the header but leaves the declared file size as it was:
    // such a file opens, shows its values and refuses a write.
    const QString path = tone("mutagen.wma", {"-c:a", "wmav2", "-metadata", "title=Tone"});
    QVERIFY(!path.isEmpty());
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {"-c", "import sys, mutagen.asf as a\n"
                        "f = a.ASF(sys.argv[1]); f['Author'] = ['X', 'Y']; f.save()",
                  path});
    // waitForFinished also returns false when python3 could not be started, so an absent
    // interpreter, an absent module and a run longer than a minute all end in a skip and not in a
    // failure.
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        QSKIP("mutagen is not available");
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QVERIFY2(opened.ok, qPrintable(opened.message));
    // Two authors were stored; the single artist field shows the first.
    QCOMPARE(opened.snapshot.values.value("artist").toString(), QStringLiteral("X"));
    QCOMPARE(opened.snapshot.metadata.value("sourceReadOnly").toBool(), true);
    QVERIFY(opened.snapshot.metadata.value("warnings").toStringList().contains(
        QStringLiteral("ASF declared file size differs from its physical size; read only")));

    const QByteArray before = fixtures::readAll(path);
    QVariantMap draft = opened.snapshot.values;
    draft.insert("title", QStringLiteral("Never written"));
    const FileResult written = writeMetadataInPlace(opened.snapshot, draft, WriteGuards{}, makeCancelToken());
    // The file is only marked as read only in its metadata; it is still writable on disk. The
    // refusal must therefore come from the write routine, and the comparison below shows that it
    // came before any byte was changed.
    QCOMPARE(written.ok, false);
    QVERIFY(!written.message.isEmpty());
    QCOMPARE(fixtures::readAll(path), before);
}

// Covers refusals that depend on the cancel token or the kind of path and not on the audio: the
// source is the valid FLAC tone that opens in other tests.
void OpenFileTest::refusalsBeforeAnyRead()
{
    const CancelToken set = makeCancelToken();
    // Set before the call, so the open must notice it at once and report both the flag and its own
    // text.
    set->store(true);
    FileResult result = openAudioFile(m_flac, set);
    QCOMPARE(result.ok, false);
    QCOMPARE(result.cancelled, true);
    QCOMPARE(result.message, QStringLiteral("Cancelled."));

    const QString link = m_dir.filePath("link.flac");
    QVERIFY(QFile::link(m_flac, link));
    // A default-constructed token holds no flag at all. The open has to accept that and must
    // report an ordinary failure, not a cancellation.
    result = openAudioFile(link, CancelToken());
    QCOMPARE(result.ok, false);
    QCOMPARE(result.cancelled, false);
    QCOMPARE(result.message, QStringLiteral("Choose a regular audio file, not a shortcut or symbolic link."));

    // Opening never writes.
    const QByteArray before = fixtures::readAll(m_flac);
    // The result is ignored on purpose: only the effect on the file counts here.
    openAudioFile(m_flac, makeCancelToken());
    QCOMPARE(fixtures::readAll(m_flac), before);
}

void OpenFileTest::overlappingTagsAreRefused()
{
    // A leading tag whose last frame ends in what reads as an ID3v1 tail: the
    // two tags would claim the same bytes.
    const QByteArray tail = fixtures::id3v1Tail("Inside");
    // A PRIV frame holds an owner text ended by a zero byte and then free data, so a complete
    // ID3v1 tag can sit inside it legitimately. The body is 5 + 1 + 128 = 134 bytes.
    const QByteArray body = "owner" + QByteArray(1, '\0') + tail;
    const QByteArray frames = "PRIV" + fixtures::bigEndian32(quint32(body.size())) + QByteArray(2, '\0') + body;
    // A v2.3 frame size is a plain 32-bit number while the tag size is syncsafe. The frame is 10 +
    // 134 = 144 bytes and the tag 10 + 144 = 154. The explicit length 6 keeps the zero bytes of
    // the header, which would otherwise end the string.
    const QByteArray tag = QByteArray("ID3\x03\x00\x00", 6) + fixtures::syncsafe(quint32(frames.size())) + frames;
    // With no source the file is the tag alone, 154 bytes: the leading tag claims bytes 0 to 153
    // and the trailing tag the last 128 of them, from byte 26.
    const QString path = withBytes(QString(), "overlap.mp3", tag, QByteArray());
    const FileResult result = openAudioFile(path, makeCancelToken());
    QCOMPARE(result.ok, false);
    QCOMPARE(result.message, QStringLiteral("Leading and trailing tags overlap."));
}

// Feeds hand-made replies to the conversion, so the rules for the draft are tested without a file
// or the engine.
void OpenFileTest::draftValuesFollowTheReply()
{
    const QJsonObject plain{{"ok", true},
                            {"fields", QJsonObject{{"title", "T"}, {"year", 1999}, {"bogus", "x"}}},
                            {"artwork", QJsonArray{QJsonObject{{"mime", "image/png"}}}}};
    QVariantMap values = draftValuesFromReply(plain);
    // The 22 standard keys plus "__values", "__custom" and "__artwork". Every standard key gets an
    // entry even if the reply has no such field. A new standard key changes this number and the 27
    // below.
    QCOMPARE(values.size(), 25);
    QCOMPARE(values.value("title").toString(), QStringLiteral("T"));
    QCOMPARE(values.value("year").toString(), QString());  // only text counts
    // A field outside the standard keys is dropped and does not find its way into the draft.
    QVERIFY(!values.contains("bogus"));
    QCOMPARE(values.value("__artwork").toList().size(), 1);

    QJsonObject reported = plain;
    // An empty list still counts as reported: the key's presence decides, not its content. That
    // adds "__lyrics" and, with the chapters, makes 25 + 2 = 27 keys.
    reported.insert("lyrics", QJsonArray());
    reported.insert("chapters", QJsonArray{QJsonObject{{"id", "c1"}}});
    values = draftValuesFromReply(reported);
    QCOMPARE(values.size(), 27);
    QCOMPARE(values.value("__lyrics").toList(), QVariantList());
    QCOMPARE(values.value("__chapters").toList().size(), 1);
}

// A failure record takes its cancelled state from the token it is given but keeps the text of the
// step that failed, so a set flag does not turn "Step failed." into "Cancelled.".
void OpenFileTest::failureRecordsTakeTheTokenState()
{
    const CancelToken clear = makeCancelToken();
    const CancelToken set = makeCancelToken();
    set->store(true);
    struct Case {
        const char* name;
        FileResult result;
        bool cancelled;
        QString backup;
    };
    // The last case combines a set flag with a backup path: the path must survive a cancelled
    // step, or the user could not be told where the backup is.
    const Case cases[] = {
        {"default", FileResult(), false, {}},
        {"no flag", FileResult("Step failed.", CancelToken()), false, {}},
        {"clear flag", FileResult("Step failed.", clear), false, {}},
        {"set flag keeps the step's text", FileResult("Step failed.", set), true, {}},
        {"backup kept", FileResult("Step failed.", set, "/music/a.mp3.bak"), true, "/music/a.mp3.bak"},
    };
    for (const Case& c : cases) {
        QVERIFY2(!c.result.ok && c.result.cancelled == c.cancelled, c.name);
        QVERIFY2(c.result.backupPath == c.backup, c.name);
        // The default record is the only one without a text; the others must carry the step's text
        // unchanged.
        QVERIFY2(c.result.message == (QByteArray(c.name) == "default" ? QString() : QString("Step failed.")), c.name);
    }

    // A copy is independent of the record it came from.
    FileResult first;
    // QVariantMap shares its data until one side is modified. The insert into the second record
    // must detach it, which would fail if the snapshot were held through a shared pointer.
    first.snapshot.values.insert("title", "One");
    FileResult second = first;
    second.snapshot.values.insert("title", "Two");
    QCOMPARE(first.snapshot.values.value("title").toString(), QStringLiteral("One"));
}

void OpenFileTest::leadingRegionAndEdits()
{
    // No leading tag: the region is the first 10 bytes, and a draft produces a
    // whole new tag.
    QFile plain(m_mp3);
    QVERIFY(plain.open(QIODevice::ReadOnly));
    QByteArray region;
    // The region is an output: the call stores the bytes it looked at there, next to the reply.
    // Without a draft it only reads.
    EngineReply reply = inspectLeadingTag(plain, region, std::nullopt);
    QCOMPARE(region, fixtures::readAll(m_mp3).left(10));
    QVERIFY2(reply.object.value("ok").toBool(), qPrintable(reply.object.value("error").toString()));
    // The default of -1 keeps an absent "audioOffset" from passing as the expected 0.
    QCOMPARE(reply.object.value("audioOffset").toInt(-1), 0);

    // The draft starts from the reply's own values, as in the application, and not from an empty
    // map.
    QVariantMap draft = draftValuesFromReply(reply.object);
    draft.insert("title", QStringLiteral("Fresh"));
    // The key must neither make the call fail nor keep it from building the tag.
    draft.insert("__id3v1", QVariantMap{{"action", "remove"}});  // the write routes' business, not the tag's
    QVERIFY(plain.seek(0));
    reply = inspectLeadingTag(plain, region, draft);
    QVERIFY2(reply.object.value("ok").toBool(), qPrintable(reply.object.value("error").toString()));
    QVERIFY(reply.bytes.startsWith("ID3"));
    // The new tag is parsed again from its bytes, so the title is shown to be in the tag itself
    // and not only in the reply that came with it.
    QCOMPARE(richInspection(reply.bytes).value("fields").toObject().value("title").toString(),
             QStringLiteral("Fresh"));

    // A v2.3 tag: the region is the whole tag, no more.
    const QByteArray tag = fixtures::id3v23Title("Held");
    const QString tagged = withBytes(m_mp3, "held.mp3", tag, QByteArray());
    QFile file(tagged);
    QVERIFY(file.open(QIODevice::ReadOnly));
    reply = inspectLeadingTag(file, region, std::nullopt);
    // The same region variable held the 10 bytes of the untagged file before, so equality also
    // shows that the call replaces the content and does not append to it.
    QCOMPARE(region, tag);
    QCOMPARE(reply.object.value("fields").toObject().value("title").toString(), QStringLiteral("Held"));
    QCOMPARE(reply.object.value("audioOffset").toInteger(), qint64(tag.size()));
}

void OpenFileTest::leadingRegionOfUnusualHeaders()
{
    struct Case {
        const char* name;
        QByteArray head;
        qint64 regionSize;
    };
    // An ID3v2.4 footer adds 10 bytes that the size field of the header does not count. The region
    // has to reach past it, or the audio would seem to begin inside the tag.
    const QByteArray footer = fixtures::id3v24WithFooter("Footed");
    const Case cases[] = {
        // The strict probe refuses the footer flag; the lenient one counts it.
        {"footer.mp3", footer, footer.size()},
        // Too short for any header: both probes fail and the review answers.
        {"short.mp3", QByteArray("ID3ab"), 5},
    };
    for (const Case& c : cases) {
        const QString path = m_dir.filePath(c.name);
        // The short case gets no audio behind it, so the file really is 5 bytes long and no header
        // can be completed from later bytes.
        const QByteArray audio = QByteArray(c.name) == "short.mp3" ? QByteArray() : fixtures::readAll(m_mp3);
        QVERIFY(fixtures::writeAll(path, c.head + audio));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray region;
        const EngineReply reply = inspectLeadingTag(file, region, std::nullopt);
        QCOMPARE(region.size(), c.regionSize);
        // A region shorter than a 10-byte header cannot hold a tag, so that case expects an error
        // with a text; the other expects a normal reading.
        if (c.regionSize < 10)
            QVERIFY(!reply.object.value("ok").toBool() && !reply.object.value("error").toString().isEmpty());
        else
            QVERIFY2(reply.object.value("ok").toBool(), qPrintable(reply.object.value("error").toString()));
    }

    // A five-byte file: the same bytes are the region and the whole tail.
    const FileResult result = openAudioFile(m_dir.filePath("short.mp3"), makeCancelToken());
    // Opens the short.mp3 the loop above has written, so it has to stay after the loop. Only a
    // non-empty text is required, not a particular one.
    QCOMPARE(result.ok, false);
    QVERIFY(!result.message.isEmpty());
}

void OpenFileTest::legacyTagNeedsReviewedConversion()
{
    // An ID3v2.2 tag always needs a reviewed conversion before editing.
    const QByteArray body = QByteArray(1, '\0') + "Old";
    // A v2.2 frame header has a three-letter name and a three-byte size, 6 bytes in all. The body
    // is one encoding byte and "Old", 4 bytes, so the size reads 0, 0, 4. With 16 bytes of padding
    // the frames take 6 + 4 + 16 = 26 bytes and the tag 36.
    const QByteArray frames = "TT2" + QByteArray(1, '\0') + QByteArray(1, '\0') + QByteArray(1, char(body.size()))
                              + body + QByteArray(16, '\0');
    const QByteArray v22 = QByteArray("ID3\x02\x00\x00", 6) + fixtures::syncsafe(quint32(frames.size())) + frames;
    const QString path = withBytes(m_mp3, "legacy.mp3", v22, QByteArray());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray region;
    const EngineReply source = inspectLeadingTag(file, region, std::nullopt);
    QVERIFY2(source.object.value("ok").toBool(), qPrintable(source.object.value("error").toString()));
    // Reading such a tag succeeds and only sets this flag; it is the request to build a tag from a
    // draft that gets refused below.
    QVERIFY(source.object.value("requiresConversion").toBool());

    const QString refusal = QStringLiteral(
        "This tag needs reviewed conversion before metadata editing or saving. Convert the unchanged source first.");
    QVariantMap unchanged = draftValuesFromReply(source.object);
    QVariantMap edited = unchanged;
    edited.insert("title", QStringLiteral("Changed"));
    edited.insert("__id3", QVariantMap());
    // The unchanged draft is refused as well, so saving without an edit cannot bring about a
    // silent conversion.
    for (const QVariantMap& draft : {unchanged, edited}) {
        const EngineReply reply = inspectLeadingTag(file, region, draft);
        // The whole object is compared, so the refusal may carry nothing but the error. The extra
        // parentheses keep the macro from splitting the braces at their comma.
        QCOMPARE(reply.object, (QJsonObject{{"error", refusal}}));
        QVERIFY(reply.bytes.isEmpty());
    }
}



// The rows include each kind of digest handling: containers, a container with a second stream, a
// raw elementary stream and MP3 without a digest.
void OpenFileTest::oneProbeServesDigestAndProperties_data()
{
    QTest::addColumn<QString>("path");

    // A FLAC file with a cover picture: the picture stream is allowed by the
    // digest's stream rules and left out of the properties.
    const QString dir = m_dir.filePath("probe-once");
    QVERIFY(QDir().mkpath(dir));
    const QString cover = QDir(dir).filePath("cover.png");
    const QString covered = QDir(dir).filePath("covered.flac");
    QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", cover}));
    // Takes the audio from the FLAC tone and the picture from the PNG and copies both without
    // encoding. The attached_pic disposition marks the second stream as a cover and not as a video
    // track.
    QVERIFY(fixtures::runFfmpeg({"-i", m_flac, "-i", cover, "-map", "0:a", "-map", "1:v", "-c", "copy",
                                 "-disposition:v", "attached_pic", covered}));
    const QString m4a = tone("tone.m4a", {"-c:a", "aac"});
    QVERIFY(!m4a.isEmpty());

    QTest::newRow("flac") << m_flac;
    QTest::newRow("flac with a cover") << covered;
    QTest::newRow("ogg vorbis") << m_vorbis;
    QTest::newRow("opus") << m_opus;
    QTest::newRow("wav") << m_wav;
    QTest::newRow("m4a") << m4a;
    // The raw elementary route hashes the frames itself; MP3 has no digest.
    QTest::newRow("mp2") << m_mp2;
    QTest::newRow("mp3") << m_mp3;
}

// The open starts no tool: one in-process reading answers both the audio
// digest and the technical properties, which are those the two separate
// calls give. Stand-ins alone on the search path record any start. Beside
// the digest the file is hashed once: the lease taken before the open's first
// read is held to its last, so no second pass proves the bytes unchanged.
void OpenFileTest::oneProbeServesDigestAndProperties()
{
    QFETCH(QString, path);
    // The counter keeps running across tests, so only the difference between two readings says
    // anything about this open.
    const qint64 hashedBefore = Sha256::bytesHashed();
    // The data tag goes into the name, with spaces replaced, so each row has its own folder and
    // log and cannot see a start recorded by another row.
    const QString standIns = m_dir.filePath("stand-ins-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    const QString log = standIns + ".log";
    for (const char* tool : {"ffmpeg", "ffprobe"})
        QVERIFY(!fixtures::shellScript(standIns, tool, "echo " + QByteArray(tool) + " >> '" + QFile::encodeName(log)
                                                           + "'; exit 1")
                     .isEmpty());
    FileResult result;
    {
        // The block limits the replaced search path to the open itself.
        const fixtures::SearchPath searchPath(standIns, true);
        result = openAudioFile(path, makeCancelToken());
    }
    // Read before the comparison calls further down, since audioPreservationDigest may hash bytes
    // of its own and spoil the count.
    const qint64 hashed = Sha256::bytesHashed() - hashedBefore;
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY2(!QFile::exists(log), fixtures::readAll(log).constData());
    // The digest hashes at most the file's bytes, the file hash all of them.
    const qint64 size = QFileInfo(path).size();
    // For an MP3 of 10000 bytes the limit is 10000, the file hash alone; for other formats it is
    // 20000. A second pass over the file would give twice the size plus the digest's bytes and so
    // exceed the limit.
    QVERIFY2(hashed <= (result.snapshot.format == "MP3" ? size : 2 * size),
             qPrintable(QStringLiteral("%1 bytes hashed for %2").arg(hashed).arg(size)));

    const FileSnapshot& snapshot = result.snapshot;
    QString message;
    // An MP3 is not handed to the digest routine: its snapshot must hold an empty digest.
    const QByteArray digest = snapshot.format == "MP3"
                                  ? QByteArray()
                                  : audioPreservationDigest(path, makeCancelToken(), message, snapshot.format);
    QCOMPARE(snapshot.audioDigest, digest);
    QCOMPARE(snapshot.technical, probeAudioProperties(path, makeCancelToken()));
    QVERIFY(!snapshot.technical.contains("warning"));
}

void OpenFileTest::elementaryFilesNeedOneAudioStream_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");  // the refusal; empty: opened
    // Only read for rows that open. It decides whether an open that asks for no properties may
    // leave them empty.
    QTest::addColumn<bool>("toolFree");    // the frames prove the stream: no probe when no properties are asked for

    const QString noStream = QStringLiteral("Choose a file with one supported audio stream.");
    // The text is 38 bytes long, so two dots fill it up to 40.
    const QByteArray text = QByteArray("Forty bytes of plain text, not audio.\n").leftJustified(40, '.');
    QByteArray noise(4096, Qt::Uninitialized);
    // A fixed seed gives the same bytes in each run, so a chance match with a frame header cannot
    // make the row fail now and then.
    QRandomGenerator generator(59);
    for (char& byte : noise)
        byte = char(generator.bounded(256));
    const QByteArray frames = fixtures::readAll(m_mp3);
    const QByteArray tag = fixtures::id3v23Title("Leading Title");
    // Unlike m_mp3 this leaves the Xing or Info frame on, so the file begins with a frame that
    // describes the stream and still has no ID3v2 tag.
    const QString xing = tone("xing.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0"});
    QVERIFY(!xing.isEmpty());
    // Returns an empty path when writing fails; the test function checks for that before it opens
    // anything.
    const auto file = [this](const char* name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(QString::fromLatin1(name));
        return fixtures::writeAll(path, bytes) ? path : QString();
    };

    QTest::newRow("text named mp3") << file("text.mp3", text) << noStream << false;
    QTest::newRow("random bytes named mp3") << file("noise.mp3", noise) << noStream << false;
    QTest::newRow("ID3 tag before text") << file("tagged-text.mp3", tag + text) << noStream << false;
    QTest::newRow("only an ID3v1 tail") << file("onlytail.mp3", fixtures::id3v1Tail("Trailing Title")) << noStream
                                        << false;
    // The WAV holds one valid audio stream, so it is refused for its kind and not with the
    // no-stream text the rows above expect.
    QTest::newRow("WAV named mp3") << file("wave.mp3", fixtures::readAll(m_wav))
                                   << QStringLiteral("The encoded audio does not match its file extension.") << false;
    QTest::newRow("mp3") << m_mp3 << QString() << true;
    QTest::newRow("mp3 with an Info frame") << xing << QString() << true;
    // Puts the first frame more than 3 MiB into the file, where a search through only the first
    // part of it would find nothing.
    QTest::newRow("mp3 with a 3 MiB tag")
        << file("big-tag.mp3", fixtures::id3v23Title("Big", 3 * 1024 * 1024) + frames) << QString() << true;
    // The frames begin after the second tag, so skipping a single tag is not enough to reach them.
    QTest::newRow("mp3 with two tags") << file("two-tags.mp3", tag + fixtures::id3v23Title("Second") + frames)
                                       << QString() << true;
    // Bytes the frames do not explain: the probe vouches for the stream.
    QTest::newRow("mp3 with zeros before the frames")
        << file("gap.mp3", tag + QByteArray(4096, '\0') + frames) << QString() << false;
    // MPEG layer II under .mp3 is accepted, in contrast to the WAV above.
    QTest::newRow("layer II frames named mp3") << file("layer2.mp3", fixtures::readAll(m_mp2)) << QString() << true;
    // These two extensions have refusals of their own, which name what was not found after the
    // tag, so they do not get the general text about the audio stream.
    QTest::newRow("text named mp2") << file("text.mp2", text)
                                    << QStringLiteral("No matching elementary audio frame after the leading tag.")
                                    << false;
    QTest::newRow("ID3 tag before text named tta") << file("tagged-text.tta", tag + text)
                                                   << QStringLiteral("Missing TTA1 header.") << false;
}

// Every open asks whether the file holds one supported audio stream, the
// batch review's open (no properties) as well as the window's; an MP3 whose
// frames prove themselves is spared the probe where nothing else needs it.
void OpenFileTest::elementaryFilesNeedOneAudioStream()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    QFETCH(bool, toolFree);
    QVERIFY(!path.isEmpty());
    const QByteArray before = fixtures::readAll(path);

    // Refusals must not depend on whether properties were asked for, so both modes run against the
    // same expected message.
    for (const TechnicalProbe probe : {TechnicalProbe::Run, TechnicalProbe::Skip}) {
        // The mode's number is part of the folder name; otherwise the second round would find the
        // log of the first.
        const QString logDir = m_dir.filePath(QStringLiteral("stream-log-%1-%2")
                                                  .arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'))
                                                  .arg(int(probe)));
        QVERIFY(QDir().mkpath(logDir));
        const QString tools = fixtures::loggingToolFolder(logDir);
        QVERIFY(!tools.isEmpty());
        // The logging folder is put in front of the existing search path, which stays usable
        // behind it. The old value is restored before the first check, because a failing check
        // leaves the function at once and would pass the changed path on to later tests.
        const QByteArray savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools) + ":" + savedPath);
        const FileResult result = openAudioFile(path, makeCancelToken(), probe);
        qputenv("PATH", savedPath);

        QCOMPARE(result.message, message);
        QCOMPARE(result.ok, message.isEmpty());
        QVERIFY(!result.cancelled);
        // The stream is read in-process: no open starts a tool.
        QCOMPARE(fixtures::loggedToolStarts(logDir), QStringList());
        // With Run the properties are always filled. With Skip they are empty only if the frames
        // prove the stream: the file with 4096 zeros before its frames opens with Skip as well,
        // but has properties because it needed the probe.
        if (message.isEmpty())
            QCOMPARE(result.snapshot.technical.isEmpty(), probe == TechnicalProbe::Skip && toolFree);
    }
    QCOMPARE(fixtures::readAll(path), before);
}

// Generates a main function with a QCoreApplication, so no display is needed. It can stand before
// the remaining definitions because the class already declares them.
QTEST_GUILESS_MAIN(OpenFileTest)
void OpenFileTest::screeningGivesTheOpenRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");  // the open's refusal; empty: opened

    // One second of sound and a real video track, in contrast to the attached cover of the FLAC
    // row elsewhere, which is allowed.
    const QString video = m_dir.filePath(QStringLiteral("clip.mp4"));
    QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "color=c=red:s=16x16:d=1",
                                 "-map", "0:a", "-map", "1:v", "-c:v", "mpeg4", "-c:a", "aac", video}));
    const QString text = m_dir.filePath(QStringLiteral("screened-text.mp3"));
    QVERIFY(fixtures::writeAll(text, QByteArray("Forty bytes of plain text, not audio.\n").leftJustified(40, '.')));

    QTest::newRow("mp3") << m_mp3 << QString();
    QTest::newRow("flac") << m_flac << QString();
    QTest::newRow("opus") << m_opus << QString();
    QTest::newRow("video mp4") << video
                               << QStringLiteral("Choose audio-only files; video and additional streams are protected.");
    QTest::newRow("text named mp3") << text << QStringLiteral("Choose a file with one supported audio stream.");
    // This row and the next expect two different texts for a wrong extension: the elementary
    // route's own for .mp3 and kMismatch for the container extension .wav.
    QTest::newRow("WAV named mp3") << withBytes(m_wav, "screened-wave.mp3", QByteArray(), QByteArray())
                                   << QStringLiteral("The encoded audio does not match its file extension.");
    QTest::newRow("FLAC as .wav") << withBytes(m_flac, "screened-flac.wav", QByteArray(), QByteArray()) << kMismatch;
    // The expected text is taken from the open itself, so this row pins no wording and only
    // requires the screening to say the same.
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("absent.flac"))
                             << openAudioFile(m_dir.filePath(QStringLiteral("absent.flac")), makeCancelToken()).message;
}

// The screening of a file of a selection refuses what the open refuses,
// with its words, and passes what the open opens.
void OpenFileTest::screeningGivesTheOpenRefusals()
{
    QFETCH(QString, path);
    QFETCH(QString, message);
    // The open is checked against the row first, so the expected message is shown to be the open's
    // own before the screening is measured by it.
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QCOMPARE(opened.message, message);
    const FileResult screened = screenAudioFile(path, makeCancelToken());
    QCOMPARE(screened.message, message);
    QCOMPARE(screened.ok, message.isEmpty());
    QVERIFY(!screened.cancelled);
}

void OpenFileTest::verdictGivesTheDigestRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused");

    // The title makes ffmpeg write an APE tag at the end of the file, which the next row needs for
    // its altered footer.
    const QString wavPack = tone("tone.wv", {"-c:a", "wavpack", "-metadata", "title=Trailer"});
    QVERIFY(!wavPack.isEmpty());
    // The same file with its APE footer's version made 1000.
    QByteArray bytes = fixtures::readAll(wavPack);
    // An APE footer is 32 bytes long and begins with "APETAGEX". Checking this first makes sure
    // that the patch below hits a footer and not audio.
    QVERIFY(bytes.size() > 32 && bytes.mid(bytes.size() - 32, 8) == "APETAGEX");
    // The version follows the 8-byte mark, at 32 - 8 = 24 bytes before the end, and is
    // little-endian: e8 03 00 00 is 0x3E8, or 1000.
    bytes.replace(bytes.size() - 24, 4, QByteArray::fromHex("e8030000"));
    const QString oldFooter = m_dir.filePath(QStringLiteral("old-footer.wv"));
    QVERIFY(fixtures::writeAll(oldFooter, bytes));
    const QString caf = tone("tone.caf", {"-c:a", "pcm_s16be"});
    QVERIFY(!caf.isEmpty());
    // A chunk that claims more bytes than the file has left, after the audio.
    QByteArray chunk("free");
    // A CAF chunk header is a four-letter type and an 8-byte big-endian size. This one claims
    // 0x100000 = 1048576 bytes while the file ends right behind the header.
    chunk += QByteArray::fromHex("0000000000100000");
    const QString longChunk = withBytes(caf, QStringLiteral("long-chunk.caf"), QByteArray(), chunk);
    const QString video = m_dir.filePath(QStringLiteral("verdict-clip.mp4"));
    QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "color=c=red:s=16x16:d=1",
                                 "-map", "0:a", "-map", "1:v", "-c:v", "mpeg4", "-c:a", "aac", video}));

    // MP3 has no row here: it has no digest, so the check for a filled digest in the full open
    // would fail.
    QTest::newRow("flac") << m_flac << false;
    QTest::newRow("opus") << m_opus << false;
    QTest::newRow("wav") << m_wav << false;
    QTest::newRow("mp2") << m_mp2 << false;
    QTest::newRow("wavpack") << wavPack << false;
    QTest::newRow("caf") << caf << false;
    QTest::newRow("wavpack with a version 1000 footer") << oldFooter << true;
    QTest::newRow("caf with a chunk past the end") << longChunk << true;
    QTest::newRow("video mp4") << video << true;
}

// A review's open that keeps no audio digest makes every refusal of the
// digest, word for word, from the same readings, and hashes no audio: the
// file's one hash is all it hashes.
void OpenFileTest::verdictGivesTheDigestRefusals()
{
    QFETCH(QString, path);
    QFETCH(bool, refused);
    const FileResult opened = openAudioFile(path, makeCancelToken());
    QCOMPARE(opened.ok, !refused);

    // Read after the full open, whose hashing must not be counted for the second one.
    const qint64 before = Sha256::bytesHashed();
    const FileResult verdict =
        openReviewedFile(path, makeCancelToken(), {nullptr, std::nullopt, ReviewedAudio::Verdict});
    const qint64 hashed = Sha256::bytesHashed() - before;
    // For accepted files both texts are empty; for refused ones the cheaper open must give exactly
    // the words of the full one.
    QCOMPARE(verdict.message, opened.message);
    QCOMPARE(verdict.ok, opened.ok);
    QVERIFY(!verdict.cancelled);
    const qint64 size = QFileInfo(path).size();
    // The limit is one time the size, not two as for an open that also keeps the digest, so any
    // audio hashed beside the file hash of an accepted file would exceed it.
    QVERIFY2(hashed <= size, qPrintable(QStringLiteral("%1 bytes hashed for %2").arg(hashed).arg(size)));
    // A refused file has no snapshot to compare, so its row is done here.
    if (!opened.ok)
        return;
    // The digest is the one intended difference between the two snapshots; the file hash and the
    // draft values must agree.
    QVERIFY(!opened.snapshot.audioDigest.isEmpty());
    QVERIFY(verdict.snapshot.audioDigest.isEmpty());
    QCOMPARE(verdict.snapshot.sha256, opened.snapshot.sha256);
    QCOMPARE(verdict.snapshot.values, opened.snapshot.values);
}

#include "tst_open_file.moc"
