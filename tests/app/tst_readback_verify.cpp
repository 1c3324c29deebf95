// The read-back comparison over hand-built drafts, values and reports.

#include <QtTest>

#include "core/readback_verify.h"

using namespace sablecrest;

namespace {

// Checks verifyReadback, which compares the tags a draft asked for with what was read back from
// the written file, and the two canonical list helpers. Small builders make the custom-field and
// lyric maps, a data table holds one scenario per row, and a single test function runs each row
// through verifyReadback. Every row expects either success or one exact failure message. The
// constant below is preloaded into the message argument, so a passing comparison that touches it
// is caught as well.
const QString kUnchanged = QStringLiteral("unchanged");

QVariantMap customEntry(const QString& key, const QString& nativeKey, const QVariantList& values)
{
    return {{"key", key}, {"nativeKey", nativeKey}, {"values", values}};
}

// With the defaults this builds a record as a draft requests it. An invalid readOnly or a negative
// sourceIndex leaves its key out altogether, so rows can tell an absent key from a stored false or
// 0.
QVariantMap lyric(const QString& text, const QVariant& readOnly = {}, int sourceIndex = -1)
{
    QVariantMap map{{"language", "eng"}, {"text", text}};
    if (readOnly.isValid())
        map.insert("readOnly", readOnly);
    if (sourceIndex >= 0)
        map.insert("sourceIndex", sourceIndex);
    return map;
}

}  // namespace

class ReadbackVerifyTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this slot with the test of the same name through the _data suffix and calls it
    // first to fill the table; it is not run as a test itself.
    void comparesRequestedValues_data();
    void comparesRequestedValues();
    void canonicalListsDropBookkeeping();
};

// Each row streams its cells in the order of the columns declared here: draft, values, format,
// report, message.
void ReadbackVerifyTest::comparesRequestedValues_data()
{
    QTest::addColumn<QVariantMap>("draft");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariantMap>("report");
    QTest::addColumn<QString>("message");  // empty: passes

    const QString title = "The format did not preserve the requested title. Original preserved.";
    // Two rules in one row: the unrequested artist is ignored, and the requested empty year
    // matches a year that is absent from the values.
    QTest::newRow("only requested keys are checked")
        << QVariantMap{{"title", "T"}, {"year", ""}} << QVariantMap{{"title", "T"}, {"artist", "other"}} << "Flac"
        << QVariantMap() << QString();
    // Both keys differ, as barcode is absent from the values, but the message names albumArtist
    // alone: one failure is reported, not a list.
    QTest::newRow("first differing key in field order")
        << QVariantMap{{"barcode", "1"}, {"albumArtist", "A"}} << QVariantMap{{"albumArtist", "B"}} << "Flac"
        << QVariantMap()
        << "The format did not preserve the requested albumArtist. Original preserved.";
    QTest::newRow("mp3 trims the request")
        << QVariantMap{{"title", " T "}} << QVariantMap{{"title", "T"}} << "MP3" << QVariantMap() << QString();
    // Trimming applies to the request only, so a space found in the stored value still counts as a
    // difference.
    QTest::newRow("mp3 does not trim what was stored")
        << QVariantMap{{"title", "T"}} << QVariantMap{{"title", " T"}} << "MP3" << QVariantMap() << title;
    QTest::newRow("dsf trims the request")
        << QVariantMap{{"title", "\tT "}} << QVariantMap{{"title", "T"}} << "Dsf" << QVariantMap() << QString();
    QTest::newRow("dff trims the request")
        << QVariantMap{{"title", " T\t"}} << QVariantMap{{"title", "T"}} << "Dff" << QVariantMap() << QString();
    // The request trims to "T", which still differs from the empty stored value; trimming must not
    // hide a loss.
    QTest::newRow("dsf still reports a lost value")
        << QVariantMap{{"title", " T "}} << QVariantMap{{"title", ""}} << "Dsf" << QVariantMap() << title;
    QTest::newRow("flac does not trim the request")
        << QVariantMap{{"title", " T "}} << QVariantMap{{"title", "T"}} << "Flac" << QVariantMap() << title;
    // Leading zeros go from both parts of the pair, so 01/09 is compared as 1/9.
    QTest::newRow("mp4 track normalised")
        << QVariantMap{{"track", "01/09"}} << QVariantMap{{"track", "1/9"}} << "Mp4" << QVariantMap() << QString();
    // With nothing after the slash the request is compared as typed, and "1/" is not "1".
    QTest::newRow("mp4 disc with empty part stays")
        << QVariantMap{{"disc", "1/"}} << QVariantMap{{"disc", "1"}} << "Mp4" << QVariantMap()
        << "The format did not preserve the requested disc. Original preserved.";
    // 65535 is the largest 16-bit number. Beyond it the zero is not stripped, so "070000" is
    // compared as text with "70000" and fails.
    QTest::newRow("mp4 number above 65535 stays")
        << QVariantMap{{"track", "070000"}} << QVariantMap{{"track", "70000"}} << "Mp4" << QVariantMap()
        << "The format did not preserve the requested track. Original preserved.";
    QTest::newRow("flac track not normalised")
        << QVariantMap{{"track", "01"}} << QVariantMap{{"track", "1"}} << "Flac" << QVariantMap()
        << "The format did not preserve the requested track. Original preserved.";

    const QString artistValues = "The format did not preserve every requested artist value. Original preserved.";
    // Multiple values are checked against the report's "multiple" map; the values map is empty
    // here and the row still passes.
    QTest::newRow("multiple values in order")
        << QVariantMap{{"__values", QVariantMap{{"artist", QVariantList{"A", "B"}}}}} << QVariantMap() << "Flac"
        << QVariantMap{{"multiple", QVariantMap{{"artist", QVariantList{"A", "B"}}}}} << QString();
    QTest::newRow("multiple values reordered")
        << QVariantMap{{"__values", QVariantMap{{"artist", QVariantList{"A", "B"}}}}} << QVariantMap() << "Flac"
        << QVariantMap{{"multiple", QVariantMap{{"artist", QVariantList{"B", "A"}}}}} << artistValues;
    QTest::newRow("multiple values missing")
        << QVariantMap{{"__values", QVariantMap{{"artist", QVariantList{"A"}}}}} << QVariantMap() << "Flac"
        << QVariantMap() << artistValues;

    const QString mood = "The format did not preserve custom field MOOD. Original preserved.";
    const QVariantMap moodDraft{{"__custom", QVariantMap{{"MOOD", QVariantList{"calm"}}}}};
    const QVariantList lowerMood{customEntry("mood", "mood", {"calm"})};
    // The same draft and entry fail here and pass in the next row; format and customNameStyle are
    // what change between them.
    QTest::newRow("id3 custom names are case-sensitive")
        << moodDraft << QVariantMap() << "MP3"
        << QVariantMap{{"customNameStyle", "id3"}, {"custom", lowerMood}} << mood;
    QTest::newRow("vorbis custom names ignore case")
        << moodDraft << QVariantMap() << "Flac"
        << QVariantMap{{"customNameStyle", "vorbis"}, {"custom", lowerMood}} << QString();
    // The entry's key, "Mood (iTunes)", does not match the request, so the row passes only through
    // nativeKey.
    QTest::newRow("mp4 matches the native key")
        << moodDraft << QVariantMap() << "Mp4"
        << QVariantMap{{"customNameStyle", "mp4"},
                       {"custom", QVariantList{customEntry("Mood (iTunes)", "MOOD", {"calm"})}}}
        << QString();
    // Both entries match MOOD when case is ignored, and their values are joined in report order:
    // calm, then warm.
    QTest::newRow("several matching entries contribute in order")
        << QVariantMap{{"__custom", QVariantMap{{"MOOD", QVariantList{"calm", "warm"}}}}} << QVariantMap() << "Flac"
        << QVariantMap{{"customNameStyle", "vorbis"},
                       {"custom", QVariantList{customEntry("MOOD", "MOOD", {"calm"}),
                                               customEntry("mood", "mood", {"warm"})}}}
        << QString();
    // An empty list asks for the field's removal. The entry fails the row by being listed at all,
    // although its own values are empty too.
    QTest::newRow("emptied custom field still listed")
        << QVariantMap{{"__custom", QVariantMap{{"MOOD", QVariantList()}}}} << QVariantMap() << "Flac"
        << QVariantMap{{"customNameStyle", "vorbis"}, {"custom", QVariantList{customEntry("MOOD", "MOOD", {})}}}
        << mood;
    // A report without a "custom" key counts as having no custom fields.
    QTest::newRow("emptied custom field gone")
        << QVariantMap{{"__custom", QVariantMap{{"MOOD", QVariantList()}}}} << QVariantMap() << "Flac"
        << QVariantMap{{"customNameStyle", "vorbis"}} << QString();

    const QVariantMap front{{"type", 3}, {"description", "front"}, {"sha256", "aa"}};
    const QVariantMap back{{"type", 4}, {"description", "back"}, {"sha256", "bb"}};
    // The read copies add sourceIndex and readOnly to the same pictures, so any mismatch in the
    // rows below comes from order or presence, not from these two keys.
    QVariantMap frontRead = front;
    frontRead.insert("sourceIndex", 0);
    frontRead.insert("readOnly", true);
    QVariantMap backRead = back;
    backRead.insert("sourceIndex", 1);
    const QString artwork =
        "The format did not preserve the requested artwork/type/description. Original preserved.";
    QTest::newRow("artwork ignores bookkeeping")
        << QVariantMap{{"__artwork", QVariantList{front, back}}}
        << QVariantMap{{"__artwork", QVariantList{frontRead, backRead}}} << "Flac" << QVariantMap() << QString();
    QTest::newRow("artwork order matters")
        << QVariantMap{{"__artwork", QVariantList{front, back}}}
        << QVariantMap{{"__artwork", QVariantList{backRead, frontRead}}} << "Flac" << QVariantMap() << artwork;
    // A requested empty list is still a request: no artwork may remain. Leaving "__artwork" out of
    // the draft would skip the check.
    QTest::newRow("artwork removed but still stored")
        << QVariantMap{{"__artwork", QVariantList()}} << QVariantMap{{"__artwork", QVariantList{frontRead}}}
        << "Flac" << QVariantMap() << artwork;

    const QString lyrics =
        "The format did not preserve every requested lyric record and cue. Original preserved.";
    // Besides the swapped order, this shows that a stored readOnly of false equals an absent one
    // and that sourceIndex is ignored.
    QTest::newRow("lyric order does not matter")
        << QVariantMap{{"__lyrics", QVariantList{lyric("one"), lyric("two")}}}
        << QVariantMap{{"__lyrics", QVariantList{lyric("two", false, 0), lyric("one", {}, 1)}}} << "Flac"
        << QVariantMap() << QString();
    QTest::newRow("one lyric record fewer")
        << QVariantMap{{"__lyrics", QVariantList{lyric("one"), lyric("two")}}}
        << QVariantMap{{"__lyrics", QVariantList{lyric("one")}}} << "Flac" << QVariantMap() << lyrics;
    // Unlike artwork, lyrics compare readOnly: true differs from the absent key, which counts as
    // false.
    QTest::newRow("read-only lyric differs")
        << QVariantMap{{"__lyrics", QVariantList{lyric("one")}}}
        << QVariantMap{{"__lyrics", QVariantList{lyric("one", true)}}} << "Flac" << QVariantMap() << lyrics;
    // Title and lyrics are both missing from the values; the title message shows which check comes
    // first.
    QTest::newRow("fields fail before lyrics")
        << QVariantMap{{"title", "X"}, {"__lyrics", QVariantList{lyric("one")}}} << QVariantMap() << "Flac"
        << QVariantMap() << title;
}

void ReadbackVerifyTest::comparesRequestedValues()
{
    QFETCH(QVariantMap, draft);
    QFETCH(QVariantMap, values);
    QFETCH(QString, format);
    QFETCH(QVariantMap, report);
    QFETCH(QString, message);

    // Preset so that success can be shown to leave the caller's text alone, while a failure must
    // replace it.
    QString actual = kUnchanged;
    const bool ok = verifyReadback(draft, values, format, actual, report);
    QCOMPARE(ok, message.isEmpty());
    QCOMPARE(actual, message.isEmpty() ? kUnchanged : message);
}

void ReadbackVerifyTest::canonicalListsDropBookkeeping()
{
    // readOnly is dropped for artwork even when it is false, leaving only the type.
    const QVariantList artwork{QVariantMap{{"type", 3}, {"sourceIndex", 2}, {"readOnly", false}}};
    QCOMPARE(canonicalArtworkList(artwork), (QVariantList{QVariantMap{{"type", 3}}}));

    // The result keeps the input order, b before a, although the read-back comparison accepts
    // lyrics in any order.
    const QStringList texts = canonicalLyricList({lyric("b", {}, 4), lyric("a", true)});
    // Each record becomes compact JSON with sorted keys. readOnly is written out as false where
    // the record lacked it, so equal records give equal strings.
    QCOMPARE(texts, (QStringList{R"({"language":"eng","readOnly":false,"text":"b"})",
                                 R"({"language":"eng","readOnly":true,"text":"a"})"}));
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include after
// it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ReadbackVerifyTest)
#include "tst_readback_verify.moc"
