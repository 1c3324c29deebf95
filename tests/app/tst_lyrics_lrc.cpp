// Lyric records and LRC files: the check before edited records are staged,
// the import of an LRC file (admission, strict UTF-8, a file that changes
// while it is read) and the export of a synchronized record as a new file.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "core/lyrics_lrc.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "side_output_fixtures.h"

using namespace sablecrest;

namespace {

// Admission refusals of every kind share this one text: suffix, size, empty file, folder, link and
// missing file. The tests compare messages whole, so a change of wording has to be made here as
// well.
const QString kImportRefusal = QStringLiteral("Choose a regular UTF-8 .lrc file up to 256 KiB.");
const QString kChanged = QStringLiteral("The lyric file changed while reading. Import it again.");
const QString kNotUtf8 = QStringLiteral("The LRC file is not valid UTF-8. Convert its encoding explicitly first.");
const QString kReadOnly =
    QStringLiteral("Lyrics are read only for this source. Convert supported older ID3 before editing.");
const QString kNotExportable = QStringLiteral("LRC export needs editable millisecond lyric cues.");
const QString kSyllables = QStringLiteral(
    "Simple LRC needs complete lines. Syllable cues require an explicit conversion; original preserved.");
const QString kDestination = QStringLiteral("Choose a new .lrc filename in an existing folder.");
const QString kPublish = QStringLiteral("Cannot publish lyrics without overwriting an existing file.");
const QString kCancelled = QStringLiteral("Cancelled.");
const QString kEmbeddedBreak = QStringLiteral("LRC text exceeds limits or contains an embedded line break/NUL");

// The stamps carry hundredths: 01.00 is read as 1000 ms and 02.50 as 2500 ms. The tag line yields
// metadata and no cue, so a parse gives two cues. The 45 bytes matter to the truncation test,
// which cuts the file in half.
const QByteArray kTwoLines("[ar:Someone]\n[00:01.00]Hello\n[00:02.50]World\n");

// The time is in milliseconds. A line break at the start of the text marks a cue that begins a new
// line; without one, a later cue continues the line before it.
QVariantMap cue(int time, const QString& text) { return {{"time", time}, {"text", text}}; }

// A record that export accepts, given suitable cues. The refusal rows change one field at a time,
// so each refusal can be traced to that field.
QVariantMap syncedRecord(const QVariantList& cues)
{
    return {{"sourceIndex", 0}, {"kind", "synchronized"}, {"language", "eng"}, {"description", ""},
            {"readOnly", false}, {"timestampFormat", 2}, {"contentType", 1}, {"cues", cues}};
}

// The first cue has no leading break and the second has one, which is the shape export takes for
// two complete lines. It is written as [00:01.000]Hello and [00:02.500]World, without the break in
// the text.
QVariantMap helloWorld() { return syncedRecord({cue(1000, "Hello"), cue(2500, "\nWorld")}); }

QVariantMap plainRecord(const QString& text)
{
    return {{"kind", "plain"}, {"language", "eng"}, {"description", ""}, {"readOnly", false}, {"text", text}};
}

// The sourceIndex marks the record as one that was found in the source. plainRecord() leaves it
// out, so its result can stand for a record the user has just added.
QVariantMap inspectedPlainRecord()
{
    QVariantMap record = plainRecord("Words");
    record.insert("sourceIndex", 0);
    return record;
}

// The cues of a parse reply as "time text" strings.
QStringList cueLines(const QVariantMap& reply)
{
    // A reply without cues gives an empty list and not an error, so callers check "ok" on its own.
    QStringList lines;
    for (const QVariant& item : reply.value("cues").toList()) {
        const QVariantMap entry = item.toMap();
        lines.append(QString::number(entry.value("time").toLongLong()) + ' ' + entry.value("text").toString());
    }
    return lines;
}

}  // namespace

// Qt Test pairs each function with the one of the same name plus _data and runs it once per row. A
// new test that takes rows needs both declarations, under matching names.
class LyricsLrcTest : public QObject {
    Q_OBJECT
private slots:
    void editStateRefusesReadOnlySourcesAndAsksTheEngine_data();
    void editStateRefusesReadOnlySourcesAndAsksTheEngine();
    void parseRequestAnswersTheEngineReply();
    void importAdmitsRegularUtf8LrcFiles_data();
    void importAdmitsRegularUtf8LrcFiles();
    void importReadsOnlyTheAdmittedFile_data();
    void importReadsOnlyTheAdmittedFile();
    void importCancelPoints_data();
    void importCancelPoints();
    void exportWritesANewLrcFileOnly_data();
    void exportWritesANewLrcFileOnly();
    void exportCancelPoints_data();
    void exportCancelPoints();
    void exportedFileImportsAsTheSameCues();
};

void LyricsLrcTest::editStateRefusesReadOnlySourcesAndAsksTheEngine_data()
{
    QTest::addColumn<QVariantMap>("metadata");
    QTest::addColumn<QVariantList>("records");
    QTest::addColumn<QVariantMap>("reply");

    const QVariantList source{inspectedPlainRecord()};
    QVariantMap second = plainRecord("More words");
    second.insert("description", "Second");
    // One record that matches the source and one without a sourceIndex, so the edit under test is
    // an addition.
    const QVariantList added{inspectedPlainRecord(), second};
    const QVariantMap writable{{"lyricsWritable", true}, {"sourceReadOnly", false}, {"lyricsVersion", 4},
                               {"lyrics", source}};
    const QVariantMap refused{{"ok", false}, {"error", kReadOnly}};
    // Works on a copy of the writable metadata, so a row differs from the accepted case in one key
    // and no row affects another.
    const auto with = [&](const QString& key, const QVariant& value) {
        QVariantMap metadata = writable;
        metadata.insert(key, value);
        return metadata;
    };
    const auto without = [&](const QString& key) {
        QVariantMap metadata = writable;
        metadata.remove(key);
        return metadata;
    };
    const auto engineError = [](const QString& text) { return QVariantMap{{"ok", false}, {"error", text}}; };

    // Records the engine would accept are refused locally for a read-only source.
    QTest::newRow("lyricsWritable missing") << without("lyricsWritable") << added << refused;
    QTest::newRow("lyricsWritable false") << with("lyricsWritable", false) << added << refused;
    QTest::newRow("source read-only") << with("sourceReadOnly", true) << added << refused;
    QTest::newRow("requires conversion") << with("requiresConversion", true) << added << refused;
    // The writable metadata has no requiresConversion key, and its absence counts as no conversion
    // needed. lyricsWritable works the other way round: when it is missing, the edit is refused.
    QTest::newRow("requiresConversion missing: engine accepts")
        << writable << added << QVariantMap{{"ok", true}};
    QTest::newRow("lyricsLimited false: engine accepts")
        << with("lyricsLimited", false) << added << QVariantMap{{"ok", true}};
    QTest::newRow("lyricsLimited true: engine refuses changes")
        << with("lyricsLimited", true) << added
        << engineError("At most 64 lyrics records may be edited; original preserved");
    QTest::newRow("engine refuses a record")
        << writable << QVariantList{QVariantMap{{"kind", "karaoke"}}} << engineError("Unknown lyrics kind");
    // A missing version or source is not caught by the local read-only check. The request still
    // goes to the engine, and the engine's own error comes back.
    QTest::newRow("version missing: sent as null")
        << without("lyricsVersion") << added << engineError("Lyrics ID3 version must be 3 or 4");
    QTest::newRow("source missing: sent as null")
        << without("lyrics") << added << engineError("Invalid inspected lyric source");
}

void LyricsLrcTest::editStateRefusesReadOnlySourcesAndAsksTheEngine()
{
    QFETCH(QVariantMap, metadata);
    QFETCH(QVariantList, records);
    QFETCH(QVariantMap, reply);
    // Compares the whole reply map, so an additional key in the answer fails a row just as a wrong
    // error text does.
    QCOMPARE(lyricsEditState(metadata, records), reply);
}

void LyricsLrcTest::parseRequestAnswersTheEngineReply()
{
    const QVariantMap reply = requestLrcParse(QString::fromUtf8(kTwoLines));
    QCOMPARE(reply.value("ok").toBool(), true);
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // further macro arguments.
    QCOMPARE(cueLines(reply), (QStringList{"1000 Hello", "2500 World"}));
    const QVariantMap refused = requestLrcParse("no timestamp here");
    QCOMPARE(refused.value("ok").toBool(), false);
    // Only the start of the message is checked here, which shows that the error names the line.
    // The import rows compare the full text.
    QVERIFY(refused.value("error").toString().startsWith("LRC line 1"));
}

void LyricsLrcTest::importAdmitsRegularUtf8LrcFiles_data()
{
    QTest::addColumn<QString>("name");     // the path's file name, relative to the folder
    QTest::addColumn<QString>("kind");     // "file", "folder", "link" (to a file of `bytes`) or "missing"
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");  // empty when imported
    QTest::addColumn<QStringList>("cues");

    const QStringList twoCues{"1000 Hello", "2500 World"};
    const QByteArray oneLine("[00:01.00]Hello\n");
    QTest::newRow("lower-case suffix") << "song.lrc" << "file" << kTwoLines << "" << twoCues;
    QTest::newRow("upper-case suffix") << "Song.LRC" << "file" << kTwoLines << "" << twoCues;
    // 256 KiB is 262144 bytes. The timed line takes 16 of them and 262128 line feeds fill the
    // rest, so the limit itself is still admitted. The blank lines add no cues. The next row has
    // one line feed more and is refused.
    QTest::newRow("exactly 256 KiB")
        << "song.lrc" << "file" << oneLine + QByteArray(262144 - oneLine.size(), '\n') << ""
        << QStringList{"1000 Hello"};
    QTest::newRow("one byte over 256 KiB")
        << "song.lrc" << "file" << oneLine + QByteArray(262145 - oneLine.size(), '\n') << kImportRefusal
        << QStringList();
    // Only the end of the name counts: ".lrc" in the middle does not admit the file, and neither
    // does a file called "lrc" with no dot before it.
    QTest::newRow("lrc.txt suffix") << "song.lrc.txt" << "file" << kTwoLines << kImportRefusal << QStringList();
    QTest::newRow("no suffix") << "lrc" << "file" << kTwoLines << kImportRefusal << QStringList();
    QTest::newRow("empty file") << "song.lrc" << "file" << QByteArray() << kImportRefusal << QStringList();
    QTest::newRow("folder") << "song.lrc" << "folder" << QByteArray() << kImportRefusal << QStringList();
    QTest::newRow("link to an lrc file") << "song.lrc" << "link" << kTwoLines << kImportRefusal << QStringList();
    QTest::newRow("missing file") << "song.lrc" << "missing" << QByteArray() << kImportRefusal << QStringList();
    // The mark is three bytes ahead of the first tag. It has to be removed before parsing, or it
    // would stand in front of the opening bracket.
    QTest::newRow("byte-order mark dropped")
        << "song.lrc" << "file" << "\xEF\xBB\xBF" + kTwoLines << "" << twoCues;
    // In UTF-8 the byte E9 opens a three-byte sequence, but a line feed follows it here. The
    // import must refuse the file and not put a replacement character into the lyrics.
    QTest::newRow("latin-1 accent") << "song.lrc" << "file" << QByteArray("[00:01.00]Caf\xE9\n") << kNotUtf8
                                    << QStringList();
    QTest::newRow("utf-8 accent") << "song.lrc" << "file" << QByteArray("[00:01.00]Caf\xC3\xA9\n") << ""
                                  << QStringList{QString::fromUtf8("1000 Caf\xC3\xA9")};
    // C3 announces one more byte and the file ends. A decoder that works in steps may just hold
    // such a byte back as unfinished, so the end of the input has to be checked too.
    QTest::newRow("truncated utf-8 sequence at the end")
        << "song.lrc" << "file" << QByteArray("[00:01.00]Caf\xC3") << kNotUtf8 << QStringList();
    // This file passes admission and decoding, and the parser's message reaches the user
    // unchanged.
    QTest::newRow("refused by the engine")
        << "song.lrc" << "file" << QByteArray("just words\n")
        << "LRC line 1: expected a timestamp or metadata tag" << QStringList();
}

void LyricsLrcTest::importAdmitsRegularUtf8LrcFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QFETCH(QStringList, cues);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    // The kind "missing" matches none of these branches, so nothing is created at the path.
    if (kind == "file")
        QVERIFY(fixtures::writeAll(path, bytes));
    if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir(name));
    // The target is a valid .lrc file and the link has the right suffix as well, so the refusal
    // can only come from the path being a link.
    if (kind == "link") {
        QVERIFY(fixtures::writeAll(dir.filePath("target.lrc"), bytes));
        QVERIFY(QFile::link(dir.filePath("target.lrc"), path));
    }

    const FileResult result = importLrcFile(path, makeCancelToken());
    QCOMPARE(result.message, message);
    // An empty message and success go together: a failed import must give a reason, and a
    // successful one must not carry a text.
    QCOMPARE(result.ok, message.isEmpty());
    QVERIFY(!result.cancelled);
    if (!result.ok) {
        QVERIFY(result.lyricsImport.isEmpty());
        return;
    }
    const QVariantMap& imported = result.lyricsImport;
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical. A key added to the
    // import result has to be added here in its sorted place.
    QCOMPARE(imported.keys(),
             (QStringList{"cues", "metadata", "offsetApplied", "offsetMs", "ok", "reordered", "sourcePath"}));
    QCOMPARE(imported.value("ok").toBool(), true);
    QCOMPARE(imported.value("sourcePath").toString(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(cueLines(imported), cues);
    // The byte-order mark is not part of the first tag's key.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        const QVariantList metadata = imported.value("metadata").toList();
        QCOMPARE(metadata.size(), 1);
        QCOMPARE(metadata.first().toMap().value("key").toString(), QStringLiteral("ar"));
    }
}

// Each row changes the path at one of two moments: between admission and the open, or just before
// the first block is read. All of them must end in the same "changed" message with nothing
// imported.
void LyricsLrcTest::importReadsOnlyTheAdmittedFile_data()
{
    QTest::addColumn<QString>("change");  // what happens to the path after admission
    QTest::newRow("grown during the read") << "grow while read";
    QTest::newRow("truncated during the read") << "truncate while read";
    QTest::newRow("grown before the open") << "grow";
    QTest::newRow("replaced by a link to another lrc file") << "link";
    QTest::newRow("replaced by another regular lrc file") << "other";
    QTest::newRow("removed") << "remove";
}

void LyricsLrcTest::importReadsOnlyTheAdmittedFile()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("song.lrc");
    // A valid file with a different cue. If the import followed the path to it after the swap, it
    // would succeed, and the test would notice.
    const QString elsewhere = dir.filePath("elsewhere.lrc");
    QVERIFY(fixtures::writeAll(path, kTwoLines));
    QVERIFY(fixtures::writeAll(elsewhere, "[00:09.00]Elsewhere\n"));

    // The addition is itself a valid timed line, so the longer file would still parse. Only
    // noticing the change can make the import fail.
    const auto append = [&] {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("[00:03.00]More\n") > 0);
    };
    SideFileHooks hooks;
    hooks.beforeBlock = [&](int block) {
        // Acts on the first block only, so that the change happens once however many blocks the
        // read takes.
        if (block != 0)
            return;
        if (change == "grow while read")
            append();
        // Half of 45 bytes is 22, which falls inside the first time stamp, after the 13 bytes of
        // the tag line.
        if (change == "truncate while read")
            QVERIFY(QFile::resize(path, kTwoLines.size() / 2));
    };
    hooks.afterAdmission = [&] {
        if (change == "grow") {
            append();
        } else if (change == "link") {
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(elsewhere, path));
        } else if (change == "other") {
            QVERIFY(QFile::remove(path));
            // The copy is a regular .lrc file under the admitted name, so repeating the checks on
            // suffix and file type would not reveal the exchange.
            QVERIFY(QFile::copy(elsewhere, path));
        } else if (change == "remove") {
            // A file that was there at admission and then disappears is reported as changed, not
            // with the refusal that a file missing from the start gets.
            QVERIFY(QFile::remove(path));
        }
    };
    const FileResult result = importLrcFile(path, makeCancelToken(), hooks);
    QCOMPARE(result.message, kChanged);
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    QVERIFY(result.lyricsImport.isEmpty());
}

void LyricsLrcTest::importCancelPoints_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("when");  // "before" the call, or "while read"
    QTest::addColumn<QString>("message");

    // The rows fix the order of the steps: admission, a look at the cancel token, the read, the
    // encoding check, the parse, and a second look at the token. An error from a step ahead of a
    // look at the token wins over the cancellation.
    QTest::newRow("set before: admission still first") << "song.txt" << kTwoLines << "before" << kImportRefusal;
    QTest::newRow("set before the read") << "song.lrc" << kTwoLines << "before" << kCancelled;
    // Setting the token during the read does not stop the work at once. The content is still
    // decoded and parsed, and a good result is then dropped in favour of the cancellation.
    QTest::newRow("set while read: after the parse") << "song.lrc" << kTwoLines << "while read" << kCancelled;
    QTest::newRow("set while read: encoding still first")
        << "song.lrc" << QByteArray("[00:01.00]Caf\xE9\n") << "while read" << kNotUtf8;
    QTest::newRow("set while read: engine still first")
        << "song.lrc" << QByteArray("words\n") << "while read"
        << "LRC line 1: expected a timestamp or metadata tag";
}

void LyricsLrcTest::importCancelPoints()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, when);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    QVERIFY(fixtures::writeAll(path, bytes));
    const CancelToken token = makeCancelToken();
    if (when == "before")
        token->store(true);
    bool read = false;
    SideFileHooks hooks;
    hooks.beforeBlock = [&](int) {
        read = true;
        if (when == "while read")
            token->store(true);
    };
    const FileResult result = importLrcFile(path, token, hooks);
    QCOMPARE(result.message, message);
    QVERIFY(!result.ok);
    QCOMPARE(result.cancelled, message == kCancelled);
    // The hook runs once reading begins, so this shows that a token set before the call keeps the
    // file from being read at all.
    QCOMPARE(read, when == "while read");
}

void LyricsLrcTest::exportWritesANewLrcFileOnly_data()
{
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("name");      // destination file name; "missing/..." for a missing folder
    QTest::addColumn<QString>("occupant");  // "file", "dangling" or "late" (created before publication)
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QString>("message");

    const QByteArray lines("[00:01.000]Hello\n[00:02.500]World\n");
    // An invalid QVariant stands for "remove this key", which lets one helper build both the
    // changed and the missing fields.
    const auto changed = [](const QString& key, const QVariant& value) {
        QVariantMap record = helloWorld();
        if (value.isValid())
            record.insert(key, value);
        else
            record.remove(key);
        return record;
    };
    QTest::newRow("two lines") << helloWorld() << "lyrics.lrc" << "" << lines << "";
    QTest::newRow("upper-case suffix") << helloWorld() << "Lyrics.LRC" << "" << lines << "";
    // 6061001 ms is 101 minutes, 1 second and 1 ms. Minutes run on past 59 because there is no
    // hour field, and milliseconds always take three digits. The accents are written as UTF-8.
    QTest::newRow("long time and text")
        << syncedRecord({cue(0, QString::fromUtf8("D\xC3\xA9j\xC3\xA0")), cue(6061001, "\nLate line")})
        << "lyrics.lrc" << "" << QByteArray("[00:00.000]D\xC3\xA9j\xC3\xA0\n[101:01.001]Late line\n") << "";
    // Lines that other programs start with CR LF or a lone CR.
    QTest::newRow("CR LF lines") << syncedRecord({cue(1000, "Hello"), cue(2500, "\r\nWorld")}) << "lyrics.lrc" << ""
                                 << lines << "";
    QTest::newRow("CR lines") << syncedRecord({cue(1000, "Hello"), cue(2500, "\rWorld")}) << "lyrics.lrc" << ""
                              << lines << "";
    // Each cue loses its own leading mark, whichever of the three it is, so a record may mix them.
    // CR LF counts as one mark and not two.
    QTest::newRow("LF, CR LF and CR lines")
        << syncedRecord({cue(1000, "Hello"), cue(2500, "\nWorld"), cue(3000, "\r\nAgain"), cue(4000, "\rEnd")})
        << "lyrics.lrc" << "" << QByteArray("[00:01.000]Hello\n[00:02.500]World\n[00:03.000]Again\n[00:04.000]End\n")
        << "";
    QTest::newRow("readOnly missing") << changed("readOnly", QVariant()) << "lyrics.lrc" << "" << lines << "";
    // Fields are compared after conversion to a number, so the text "2" is as good as the number
    // 2.
    QTest::newRow("numbers given as text")
        << changed("timestampFormat", "2") << "lyrics.lrc" << "" << lines << "";

    QTest::newRow("plain record") << plainRecord("Hello") << "lyrics.lrc" << "" << QByteArray() << kNotExportable;
    QTest::newRow("read-only record") << changed("readOnly", true) << "lyrics.lrc" << "" << QByteArray()
                                      << kNotExportable;
    QTest::newRow("timestampFormat 1") << changed("timestampFormat", 1) << "lyrics.lrc" << "" << QByteArray()
                                       << kNotExportable;
    // The kind is compared with regard to case.
    QTest::newRow("kind Synchronized") << changed("kind", "Synchronized") << "lyrics.lrc" << "" << QByteArray()
                                       << kNotExportable;
    QTest::newRow("contentType 2") << changed("contentType", 2) << "lyrics.lrc" << "" << QByteArray()
                                   << kNotExportable;
    // "World" has no leading break and is not the first cue, so it continues the line that "Hello"
    // began. Writing it as a line of its own would change the lyrics, hence the refusal.
    QTest::newRow("syllable cue") << syncedRecord({cue(1000, "Hello"), cue(2500, "World")}) << "lyrics.lrc" << ""
                                  << QByteArray() << kSyllables;
    // Only the mark that starts a line counts: a CR LF with a syllable
    // after it that has none is still refused.
    QTest::newRow("syllable after a CR LF line")
        << syncedRecord({cue(1000, "Hello"), cue(2500, "\r\nWor"), cue(2700, "ld")}) << "lyrics.lrc" << ""
        << QByteArray() << kSyllables;
    // One mark is taken off the start of the cue. The second CR stays in the text, where it would
    // split the exported line.
    QTest::newRow("two marks") << syncedRecord({cue(1000, "Hello"), cue(2500, "\r\rWorld")}) << "lyrics.lrc" << ""
                               << QByteArray() << kEmbeddedBreak;
    // The first cue begins a line without needing a mark, so nothing is removed from it and its
    // line feed counts as part of the text.
    QTest::newRow("first cue with a leading line feed")
        << syncedRecord({cue(1000, "\nHello"), cue(2500, "\nWorld")}) << "lyrics.lrc" << "" << QByteArray()
        << kEmbeddedBreak;
    QTest::newRow("no cues") << syncedRecord({}) << "lyrics.lrc" << "" << QByteArray()
                             << QString::fromUtf8("LRC needs 1\u20134096 timed lines");
    QTest::newRow("cues out of order") << syncedRecord({cue(2500, "Hello"), cue(1000, "\nWorld")}) << "lyrics.lrc"
                                       << "" << QByteArray() << "LRC cues must be chronological";

    QTest::newRow("txt destination") << helloWorld() << "lyrics.txt" << "" << QByteArray() << kDestination;
    QTest::newRow("existing destination") << helloWorld() << "lyrics.lrc" << "file" << QByteArray()
                                          << kDestination;
    // The link's target does not exist, but the name is taken. A test that follows links would
    // call the destination free.
    QTest::newRow("dangling link destination") << helloWorld() << "lyrics.lrc" << "dangling" << QByteArray()
                                               << kDestination;
    QTest::newRow("missing folder") << helloWorld() << "missing/lyrics.lrc" << "" << QByteArray() << kDestination;
    // The destination is free when it is checked and taken by the time of publication. The message
    // is therefore the one for publishing, and the file that appeared in between must not be
    // overwritten.
    QTest::newRow("created while staging") << helloWorld() << "lyrics.lrc" << "late" << QByteArray() << kPublish;
    // The engine formats before the destination is looked at.
    QTest::newRow("engine refusal before a txt destination")
        << syncedRecord({}) << "lyrics.txt" << "" << QByteArray()
        << QString::fromUtf8("LRC needs 1\u20134096 timed lines");
    QTest::newRow("engine refusal before an existing destination")
        << syncedRecord({cue(1000, "\nHello")}) << "lyrics.lrc" << "file" << QByteArray() << kEmbeddedBreak;
}

void LyricsLrcTest::exportWritesANewLrcFileOnly()
{
    QFETCH(QVariantMap, record);
    QFETCH(QString, name);
    QFETCH(QString, occupant);
    QFETCH(QByteArray, written);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(name);
    SideFileHooks hooks;
    // The hooks go through this call before the export receives them, so that a "late" occupant
    // can be created while the export is running.
    fixtures::occupySideDestination(destination, occupant, "[00:00.000]Keep me\n", hooks);

    const FileResult result = exportLrcFile(record, destination, makeCancelToken(), hooks);
    QCOMPARE(result.message, message);
    QCOMPARE(result.ok, message.isEmpty());
    fixtures::checkSideOutput(result, destination, occupant, written, "[00:00.000]Keep me\n",
                              ".sablecrest-lyrics-");
}

void LyricsLrcTest::exportCancelPoints_data()
{
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("when");  // "before" the call, or "staged" (just before publication)
    QTest::addColumn<QString>("message");

    // The order here is the record check, the engine, the destination, a look at the token before
    // staging and another one before publication. The first three rows show that a refusal is
    // reported even when the token is already set.
    QTest::newRow("set before: record check first") << plainRecord("Hi") << "lyrics.lrc" << "before"
                                                    << kNotExportable;
    QTest::newRow("set before: engine first") << syncedRecord({}) << "lyrics.lrc" << "before"
                                              << QString::fromUtf8("LRC needs 1\u20134096 timed lines");
    QTest::newRow("set before: destination first") << helloWorld() << "lyrics.txt" << "before" << kDestination;
    QTest::newRow("set before staging") << helloWorld() << "lyrics.lrc" << "before" << kCancelled;
    QTest::newRow("set once staged") << helloWorld() << "lyrics.lrc" << "staged" << kCancelled;
}

void LyricsLrcTest::exportCancelPoints()
{
    QFETCH(QVariantMap, record);
    QFETCH(QString, name);
    QFETCH(QString, when);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(name);
    const CancelToken token = makeCancelToken();
    if (when == "before")
        token->store(true);
    bool staged = false;
    SideFileHooks hooks;
    // Runs when the staged file is complete but not yet under its final name. Setting the token
    // here shows that it is looked at once more before publication.
    hooks.beforePublish = [&] {
        staged = true;
        if (when == "staged")
            token->store(true);
    };
    const FileResult result = exportLrcFile(record, destination, token, hooks);
    QCOMPARE(result.message, message);
    QVERIFY(!result.ok);
    QCOMPARE(result.cancelled, message == kCancelled);
    QCOMPARE(staged, when == "staged");
    QVERIFY(!platform::pathOccupied(destination));
    // A cancelled export has to remove its staged file as well, which would otherwise stay in the
    // user's folder under a temporary name.
    QVERIFY(fixtures::stagingLeftovers(dir.path(), ".sablecrest-lyrics-").isEmpty());
}

void LyricsLrcTest::exportedFileImportsAsTheSameCues()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("lyrics.lrc");
    const FileResult exported = exportLrcFile(helloWorld(), path, makeCancelToken());
    QVERIFY2(exported.ok, qPrintable(exported.message));
    // Imports from the path that the export reported, so a wrong outputPath fails here too.
    const FileResult imported = importLrcFile(exported.outputPath, makeCancelToken());
    QVERIFY2(imported.ok, qPrintable(imported.message));
    // The cues come back without the line break that "World" had in the record: the break became
    // the start of a line in the file. Times survive the trip as three-digit milliseconds.
    QCOMPARE(cueLines(imported.lyricsImport), (QStringList{"1000 Hello", "2500 World"}));
}

QTEST_GUILESS_MAIN(LyricsLrcTest)
#include "tst_lyrics_lrc.moc"
