// Chapter edit state, repair review and staged chapter verification over MP3
// files whose ID3v2.3 tags carry CHAP/CTOC frames built here.

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "core/chapter_state.h"
#include "core/engine_client.h"
#include "core/open_file.h"
#include "fernlock.h"
#include "open_fixtures.h"

using namespace sablecrest;

// Lets a snapshot be used as a test data column and fetched again. The macro has to stand outside
// any namespace, hence the qualified name in spite of the using directive.
Q_DECLARE_METATYPE(sablecrest::FileSnapshot)

namespace {

// The expected messages are compared character for character, so a change of wording in the
// chapter state code has to be repeated here.
const QString kReadOnly = QStringLiteral("Chapter metadata is read only for this source.");
const QString kNoRepair =
    QStringLiteral("Repair requires complete ordinary strict-ID3 chapter inspection for this source.");
const QString kDiffer = QStringLiteral(
    "Complete chapter titles, timing, TOC or byte pointers differ from the requested metadata. Original preserved.");

// An ID3v2.3 frame header is ten bytes: identifier, a plain big-endian size and two flag bytes,
// high byte first. The size excludes the header and, unlike in ID3v2.4, is not syncsafe. Flags
// 0x0040 are written as 00 40.
QByteArray frame23(const QByteArray& id, const QByteArray& payload, quint16 flags = 0)
{
    return id + fixtures::bigEndian32(quint32(payload.size())) + char(flags >> 8) + char(flags & 0xFF) + payload;
}

// The identifier ends with a NUL, then come two times in milliseconds, two byte offsets and an
// embedded title frame whose first byte selects Latin-1. For "ch1" and "One" the payload is 4 + 16
// + 14 = 34 bytes, the frame 44.
QByteArray chap(const QByteArray& id, quint32 start, quint32 end, quint32 startOffset, quint32 endOffset,
                const QByteArray& title, quint16 flags = 0)
{
    const QByteArray payload = id + '\0' + fixtures::bigEndian32(start) + fixtures::bigEndian32(end)
                               + fixtures::bigEndian32(startOffset) + fixtures::bigEndian32(endOffset)
                               + frame23("TIT2", '\0' + title);
    return frame23("CHAP", payload, flags);
}

// The flag byte 0x03 sets both the top-level and the ordered bit. The child count is a single
// byte, so this helper suits lists of at most 255 children.
QByteArray ctoc(const QByteArray& id, const QList<QByteArray>& children)
{
    QByteArray payload = id + '\0' + char(0x03) + char(children.size());
    for (const QByteArray& child : children)
        payload += child + '\0';
    return frame23("CTOC", payload);
}

// The 64 padding bytes belong to the tag and count in its size, which is syncsafe even though the
// frame sizes are not. The header literal contains NUL bytes, so its length is given explicitly.
QByteArray tag23(const QByteArray& frames)
{
    const QByteArray body = frames + QByteArray(64, '\0');
    return QByteArray("ID3\x03\x00\x00", 6) + fixtures::syncsafe(quint32(body.size())) + body;
}

// Two chapters under one table of contents; offsets point past a tag of at
// most a few hundred bytes.
QByteArray plainChapters()
{
    // The frames take 44 + 44 + 24 = 112 bytes, which gives a tag of 186 bytes with padding and
    // header. The offsets from 1000 on therefore lie in the audio, and the second chapter starts
    // where the first one ends.
    return chap("ch1", 0, 500, 1000, 2000, "One") + chap("ch2", 500, 1000, 2000, 3000, "Two")
           + ctoc("toc", {"ch1", "ch2"});
}

// The offsets are variants so that a row can pass null or a number beyond 32 bits. The times are
// fixed, which leaves identifier, title and pointers as the differences between rows.
QVariantMap chapterRecord(const QString& id, const QVariant& startOffset, const QVariant& endOffset,
                          const QString& title = QStringLiteral("T"))
{
    return {{"kind", "chapter"}, {"elementId", id},          {"startTime", 0},      {"endTime", 10},
            {"title", title},    {"startOffset", startOffset}, {"endOffset", endOffset}, {"readOnly", false}};
}

// Makes a snapshot without any file, holding just the format, audio offset and chapter keys set
// here. The record count follows the list; rows about limited inspection overwrite it afterwards.
FileSnapshot chapterSnapshot(const QString& format, qint64 audioOffset, const QVariantList& chapters)
{
    FileSnapshot snapshot;
    snapshot.format = format;
    snapshot.audioOffset = audioOffset;
    snapshot.metadata.insert("chapters", chapters);
    snapshot.metadata.insert("chapterRecordCount", chapters.size());
    return snapshot;
}

}  // namespace

// Edit state, repair review and the engine test work on real files made by `open`, while the
// staged verification rows use hand-built snapshots. The tone in `m_mp3` is rendered once and
// reused as the audio behind each tag.
class ChapterStateTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void editState_data();
    void editState();
    void repairReview_data();
    void repairReview();
    void stagedRelocationThroughTheEngine();
    void stagedVerification_data();
    void stagedVerification();
    void canonicalFormIgnoresOrderAndBookkeeping();

private:
    FileSnapshot open(const QString& name, const QByteArray& tag);

    // The directory and the files written into it are removed when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_mp3;
};

void ChapterStateTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The options keep ffmpeg from writing an ID3v2 tag or a Xing frame of its own, so the tag
    // that `open` puts in front is the one leading tag of the file.
    m_mp3 = fixtures::renderTone(m_dir.path(), "tone.mp3",
                                 {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
    QVERIFY(!m_mp3.isEmpty());
}

// Joins tag and tone into one file and opens it as the application would. On failure the caller
// gets the snapshot as it is, and its own comparison fails; the warning keeps the reason in the
// log.
FileSnapshot ChapterStateTest::open(const QString& name, const QByteArray& tag)
{
    const QString path = m_dir.filePath(name);
    if (!fixtures::writeAll(path, tag + fixtures::readAll(m_mp3)))
        return {};
    const FileResult result = openAudioFile(path, makeCancelToken());
    if (!result.ok)
        qWarning("open %s: %s", qPrintable(name), qPrintable(result.message));
    return result.snapshot;
}

void ChapterStateTest::editState_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("edit");  // "title", "unknown index" or "" (records as inspected)
    QTest::addColumn<QString>("error"); // empty: accepted

    // 513 records are enough to make the inspection stop short, which the rows call limited.
    // Offsets of 0xFFFFFFFF mean in ID3 that no byte position is given and that the times apply.
    QByteArray many;
    for (int i = 0; i < 513; ++i)
        many += chap("c" + QByteArray::number(i), quint32(i), quint32(i + 1), 0xFFFFFFFFu, 0xFFFFFFFFu, "x");
    const QByteArray body = QByteArray(1, '\0') + "Old";
    // An ID3v2.2 frame has a three-letter identifier, a three-byte size and no flags. The text is
    // one encoding byte plus "Old", so the size bytes are 00 00 04.
    const QByteArray v22frames = "TT2" + QByteArray(2, '\0') + char(body.size()) + body + QByteArray(16, '\0');
    const QByteArray v22 = QByteArray("ID3\x02\x00\x00", 6) + fixtures::syncsafe(quint32(v22frames.size())) + v22frames;

    QTest::newRow("writable, title edited") << tag23(plainChapters()) << "title" << QString();
    QTest::newRow("writable, unknown source index")
        << tag23(plainChapters()) << "unknown index" << QStringLiteral("Unknown chapter source index");
    // In ID3v2.3 the flag 0x0040 marks an encrypted frame. One such record refuses the edit for
    // the whole list, although ch1 and ch2 are ordinary.
    QTest::newRow("protected record") << tag23(plainChapters() + chap("ch3", 0, 1, 0, 0, "P", 0x0040)) << ""
                                      << kReadOnly;
    QTest::newRow("limited inspection") << tag23(many) << "" << kReadOnly;
    // This tag holds no chapters at all. The refusal comes from its version, so even an empty
    // record list is not accepted.
    QTest::newRow("legacy tag needing conversion") << v22 << "" << kReadOnly;
}

void ChapterStateTest::editState()
{
    QFETCH(QByteArray, tag);
    QFETCH(QString, edit);
    QFETCH(QString, error);

    const FileSnapshot snapshot = open(QStringLiteral("edit.mp3"), tag);
    // Confirms that the file was opened as MP3, so that a later refusal cannot stem from a failed
    // open.
    QCOMPARE(snapshot.format, QStringLiteral("MP3"));
    QVariantList records = snapshot.metadata.value("chapters").toList();
    if (!edit.isEmpty()) {
        QVERIFY(!records.isEmpty());
        // The variant hands out a copy of the map, so the change takes effect only when the copy
        // is stored back below. Index 99 lies beyond the three records of this tag.
        QVariantMap first = records.first().toMap();
        if (edit == "title")
            first.insert("title", QStringLiteral("Renamed"));
        else
            first.insert("sourceIndex", 99);
        records.first() = first;
    }
    const QVariantMap state = chapterEditState(snapshot, records);
    if (error.isEmpty()) {
        // The whole map is compared, so an accepted edit must not carry an error or any other key.
        QCOMPARE(state, (QVariantMap{{"ok", true}}));
    } else {
        QCOMPARE(state.value("ok").toBool(), false);
        QCOMPARE(state.value("error").toString(), error);
    }
}

void ChapterStateTest::repairReview_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QString>("format");  // replaces the opened format when set
    QTest::addColumn<QVariantList>("remove");
    QTest::addColumn<bool>("rebuild");
    QTest::addColumn<QString>("error");

    // The flagged chapter sits after the two ordinary ones and the TOC.
    const QByteArray withProtected = tag23(plainChapters() + chap("ch3", 0, 1, 0, 0, "P", 0x0040));
    // Ordinals count the records from 0: ch1, ch2, the contents and then the protected ch3 as 3.
    QTest::newRow("remove the protected record") << withProtected << QString() << QVariantList{3} << false
                                                 << QString();
    QTest::newRow("rebuild contents over kept chapters")
        << withProtected << QString() << QVariantList{3} << true << QString();
    // Nothing is removed here, so the encrypted chapter would remain. Contents cannot be rebuilt
    // over it, and the plan is refused as a whole.
    QTest::newRow("rebuild while a protected record stays")
        << withProtected << QString() << QVariantList{} << true
        << QStringLiteral("Remove or resolve protected chapter records before rebuilding contents");
    QTest::newRow("unknown ordinal") << withProtected << QString() << QVariantList{42} << false
                                     << QStringLiteral("Unknown or repeated repair removal ordinal");
    // The same bytes and the same removal as in the first row, so the refusal is due to the
    // replaced format alone.
    QTest::newRow("not an ID3 chapter format") << withProtected << "Flac" << QVariantList{3} << false << kNoRepair;
    QByteArray many;
    for (int i = 0; i < 513; ++i)
        many += chap("c" + QByteArray::number(i), quint32(i), quint32(i + 1), 0xFFFFFFFFu, 0xFFFFFFFFu, "x");
    QTest::newRow("limited inspection") << tag23(many) << QString() << QVariantList{0} << false << kNoRepair;
}

void ChapterStateTest::repairReview()
{
    QFETCH(QByteArray, tag);
    QFETCH(QString, format);
    QFETCH(QVariantList, remove);
    QFETCH(bool, rebuild);
    QFETCH(QString, error);

    FileSnapshot snapshot = open(QStringLiteral("repair.mp3"), tag);
    // Guards against judging a snapshot of a file that did not open, which could be refused for
    // the wrong reason.
    QVERIFY(snapshot.metadata.contains("chapters"));
    if (!format.isEmpty())
        snapshot.format = format;
    const QVariantMap reply = reviewChapterRepairPlan(snapshot, remove, rebuild);
    if (!error.isEmpty()) {
        QCOMPARE(reply.value("ok").toBool(), false);
        QCOMPARE(reply.value("error").toString(), error);
        // A refused plan must not contain a request, or a caller that overlooks `ok` could pass it
        // on.
        QVERIFY(!reply.contains("request"));
        return;
    }
    QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
    const QVariantMap request = reply.value("request").toMap();
    // The request has to repeat the inspected records unchanged together with the chosen options.
    // `reviewed` stays false: producing the plan does not count as confirming it.
    QCOMPARE(request,
             (QVariantMap{{"source", snapshot.metadata.value("chapters").toList()},
                          {"remove", remove},
                          {"rebuildContents", rebuild},
                          {"reviewed", false}}));
    const QVariantList removed = reply.value("removed").toList();
    // Searches for ordinal 3 instead of comparing the list, so further removed records are
    // tolerated. Each accepted row removes that record; a new accepted row without it would need a
    // different check.
    const auto removesProtected = [&removed] {
        for (const QVariant& item : removed)
            if (item.toMap().value("sourceIndex").toInt() == 3)
                return true;
        return false;
    };
    QVERIFY(removesProtected());
    // After an accepted plan no protected record may be left among those that are kept.
    for (const QVariant& record : reply.value("records").toList())
        QVERIFY(!record.toMap().value("readOnly").toBool());
}

void ChapterStateTest::stagedRelocationThroughTheEngine()
{
    // The engine grows the tag by a long comment and moves the offsets with
    // the audio; the verification maps the requested pointers the same way.
    const FileSnapshot source = open(QStringLiteral("grow.mp3"), tag23(plainChapters()));
    QVERIFY(!source.leadingTag.isEmpty());
    QVariantMap draft = source.values;
    // The comment enlarges the tag, which pushes the audio back and forces new byte offsets into
    // the chapter frames.
    draft.insert("comment", QString(200, QLatin1Char('c')));
    const QByteArray request = engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(draft)));
    EngineReply reply;
    // With a request the engine returns the rewritten tag in `reply.bytes` and its result object
    // in `reply.object`. Tag and request are passed as raw pointers, so both byte arrays must stay
    // alive and unchanged during the call.
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(source.leadingTag.constData()),
                           uint64_t(source.leadingTag.size()), request.constData(), uint64_t(request.size()),
                           receiveEngineReply, &reply);
    QVERIFY2(reply.object.value("ok").toBool(), qPrintable(reply.object.value("error").toString()));

    EngineReply rewritten;
    // The rewritten tag is read back without a request, so the staged metadata comes from the
    // bytes themselves and not from what the first call reported.
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(reply.bytes.constData()), uint64_t(reply.bytes.size()),
                           nullptr, 0, receiveEngineReply, &rewritten);
    QVERIFY(rewritten.object.value("ok").toBool());

    // The staged state is the source with metadata and audio offset replaced; no second audio file
    // is needed.
    FileSnapshot staged = source;
    staged.metadata = rewritten.object.toVariantMap();
    staged.audioOffset = rewritten.object.value("audioOffset").toInteger();
    // These two checks keep the test meaningful: if the audio or the chapter list had not changed,
    // the verification below would pass without relocating anything.
    QVERIFY(staged.audioOffset > source.audioOffset);
    QVERIFY(staged.metadata.value("chapters") != source.metadata.value("chapters"));

    QString message;
    QVERIFY2(verifyStagedChapters(source, draft, staged, makeCancelToken(), message), qPrintable(message));

    // The unmoved pointers of the source no longer match the staged copy.
    FileSnapshot unmoved = staged;
    // The audio offset stays at the grown value and the old pointers are put back. This is the
    // state that would result if the tag grew and the chapter offsets were forgotten.
    unmoved.metadata.insert("chapters", source.metadata.value("chapters"));
    QVERIFY(!verifyStagedChapters(source, draft, unmoved, makeCancelToken(), message));
    QCOMPARE(message, kDiffer);
}

void ChapterStateTest::stagedVerification_data()
{
    QTest::addColumn<FileSnapshot>("source");
    QTest::addColumn<QVariantMap>("draft");
    QTest::addColumn<FileSnapshot>("staged");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("error");  // empty: verified

    // The same form a JSON null takes in a variant map. It stands for a chapter without that
    // offset.
    const QVariant null = QVariant::fromValue(nullptr);
    // Source and staged copy differ by 300 - 100 = 200 bytes of audio offset. So 300 becomes 500
    // and 400 becomes 600, while the null end offset of "b" stays null.
    const QVariantList two{chapterRecord("a", 300, 400, "A"), chapterRecord("b", 400, null, "B")};
    const FileSnapshot mp3 = chapterSnapshot("MP3", 100, two);
    const QVariantList moved{chapterRecord("a", 500, 600, "A"), chapterRecord("b", 600, null, "B")};
    const FileSnapshot grown = chapterSnapshot("MP3", 300, moved);

    QTest::newRow("pointers moved with a grown tag") << mp3 << QVariantMap() << grown << false << QString();
    // The staged records hold the right pointers in swapped order; the comparison must not depend
    // on order.
    QTest::newRow("reordered staged list") << mp3 << QVariantMap() << chapterSnapshot("MP3", 300, {moved[1], moved[0]})
                                           << false << QString();
    // The audio moved by 200 bytes but the pointers still read 300 and 400, so they would now
    // point to a different place in the stream.
    QTest::newRow("pointers not moved") << mp3 << QVariantMap() << chapterSnapshot("MP3", 300, two) << false
                                        << kDiffer;
    QTest::newRow("changed title") << mp3 << QVariantMap()
                                   << chapterSnapshot("MP3", 300, {chapterRecord("a", 500, 600, "Z"), moved[1]})
                                   << false << kDiffer;
    // The inputs are those of the first row, which verifies, so the set token alone causes the
    // refusal.
    QTest::newRow("cancelled") << mp3 << QVariantMap() << grown << true
                               << QStringLiteral("Cancelled before chapter verification.");

    // Offset 50 lies before the audio at 100. Such a pointer has no counterpart in a tag of
    // another size, so it is refused even though the staged 250 equals 50 + 200.
    const FileSnapshot inside = chapterSnapshot("MP3", 100, {chapterRecord("a", 50, 400, "A")});
    QTest::newRow("pointer inside the old tag")
        << inside << QVariantMap() << chapterSnapshot("MP3", 300, {chapterRecord("a", 250, 600, "A")}) << false
        << QStringLiteral("Chapter byte pointer lies inside original metadata.");
    // With equal audio offsets nothing has to be moved, and the same odd pointer is accepted as it
    // stands.
    QTest::newRow("pointer inside an unchanged tag") << inside << QVariantMap() << inside << false << QString();
    // 4294967295 is 0xFFFFFFFF, the ID3 mark for an offset that is not given. In a record that
    // state has to be null; as a number it is refused.
    QTest::newRow("absent offset value") << chapterSnapshot("MP3", 100, {chapterRecord("a", 4294967295ULL, 400)})
                                         << QVariantMap() << grown << false
                                         << QStringLiteral("Invalid chapter byte pointer.");
    // 4294967200 is a valid 32-bit offset, but moving it by 200 gives 4294967400, which no longer
    // fits the frame field of at most 4294967295.
    QTest::newRow("relocation past the bound")
        << chapterSnapshot("MP3", 100, {chapterRecord("a", 4294967200ULL, null)}) << QVariantMap()
        << chapterSnapshot("MP3", 300, {chapterRecord("a", 4294967400ULL, null)}) << false
        << QStringLiteral("Relocated chapter byte pointer exceeds bounds.");

    // The draft's list is what must arrive.
    const QVariantMap renamed{{"__chapters", QVariantList{chapterRecord("a", 300, 400, "New")}}};
    // The draft replaces the source's two chapters by one. Its offsets still refer to the source
    // file, so 300 and 400 are moved to 500 and 600 before the comparison.
    QTest::newRow("draft chapters requested")
        << mp3 << renamed << chapterSnapshot("MP3", 300, {chapterRecord("a", 500, 600, "New")}) << false
        << QString();
    // A draft with an `__id3` entry is accepted here without looking for chapters, although the
    // staged snapshot is empty.
    QTest::newRow("staged conversion is verified elsewhere")
        << mp3 << QVariantMap{{"__id3", QVariantMap{{"version", 4}}}} << FileSnapshot() << false << QString();
    QTest::newRow("no chapters at all") << FileSnapshot() << QVariantMap() << FileSnapshot() << false << QString();
    QTest::newRow("chapters disappeared") << mp3 << QVariantMap() << FileSnapshot() << false
                                          << QStringLiteral(
                                                 "Chapter metadata disappeared during staging. Original preserved.");

    // A limited source holds only part of its records: two in the list against a count of 600. The
    // two rows below differ in the staged count alone, which decides the outcome.
    FileSnapshot limited = mp3;
    limited.metadata.insert("chaptersLimited", true);
    limited.metadata.insert("chapterRecordCount", 600);
    FileSnapshot limitedStaged = grown;
    limitedStaged.metadata.insert("chapterRecordCount", 599);
    QTest::newRow("limited count changed") << limited << QVariantMap() << limitedStaged << false
                                           << QStringLiteral("Complete chapter count changed during staging.");
    limitedStaged.metadata.insert("chapterRecordCount", 600);
    QTest::newRow("limited count kept") << limited << QVariantMap() << limitedStaged << false << QString();

    // The audio offset changes from 100 to 300 as in the MP3 rows, but for this format the
    // pointers have to arrive unchanged.
    QTest::newRow("dsf keeps its pointers") << chapterSnapshot("Dsf", 100, two) << QVariantMap()
                                            << chapterSnapshot("Dsf", 300, two) << false << QString();
    // Nothing has changed here, yet the ordinary records carry byte offsets for which this format
    // has no rule, so the result is a refusal and not a silent pass.
    QTest::newRow("no pointer check for the format")
        << chapterSnapshot("Flac", 100, two) << QVariantMap() << chapterSnapshot("Flac", 100, two) << false
        << QStringLiteral("Chapter pointer verification is unavailable for this format.");

    // A protected record is compared without relocation. Its offsets 5 and 6 lie before the audio
    // and the format has no pointer rule, but neither matters while the record arrives unchanged.
    QVariantMap protectedRecord = chapterRecord("p", 5, 6);
    protectedRecord.insert("readOnly", true);
    QTest::newRow("protected record kept as is")
        << chapterSnapshot("Flac", 100, {protectedRecord}) << QVariantMap()
        << chapterSnapshot("Flac", 300, {protectedRecord}) << false << QString();
}

void ChapterStateTest::stagedVerification()
{
    QFETCH(FileSnapshot, source);
    QFETCH(QVariantMap, draft);
    QFETCH(FileSnapshot, staged);
    QFETCH(bool, cancel);
    QFETCH(QString, error);

    const CancelToken token = makeCancelToken();
    // The token is shared state, so it is set before the call and the verification sees the
    // cancellation from the start.
    token->store(cancel);
    QString message;
    const bool verified = verifyStagedChapters(source, draft, staged, token, message);
    // The message is compared first because it says more than a bare true or false when a row
    // fails. An accepted row must leave it empty.
    QCOMPARE(message, error);
    QCOMPARE(verified, error.isEmpty());
}

// The lists differ in order, in a `sourceIndex` on one side and in a `readOnly` of false against
// none. None of this may affect the canonical form.
void ChapterStateTest::canonicalFormIgnoresOrderAndBookkeeping()
{
    QVariantMap first = chapterRecord("a", 1, 2);
    first.insert("sourceIndex", 4);
    QVariantMap plain = chapterRecord("a", 1, 2);
    plain.remove("readOnly");
    const QVariantMap second = chapterRecord("b", 3, 4);
    QCOMPARE(canonicalChapterList({first, second}), canonicalChapterList({second, plain}));

    // A true `readOnly` does count: a record that becomes protected is no longer the same chapter.
    QVariantMap locked = plain;
    locked.insert("readOnly", true);
    QVERIFY(canonicalChapterList({locked}) != canonicalChapterList({plain}));
}

// No window is involved, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(ChapterStateTest)
#include "tst_chapter_state.moc"
