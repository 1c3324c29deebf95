// Compatibility and secondary-tag previews over MP3 files with ID3 tags built
// here, and their approval hashes as the leading-tag pass checks them.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/engine_client.h"
#include "core/leading_tag.h"
#include "core/open_file.h"
#include "core/previews.h"
#include "fernlock.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// Expected text is compared whole, so a change of wording in the previews has to be repeated here.
const QString kNoConversion = QStringLiteral("Version conversion requires a leading ID3 audio file.");
// Two refusal rows share this text: a snapshot that is no ID3 audio file, and an MP3 whose draft
// already holds a staged conversion.
const QString kNoSecondary =
    QStringLiteral("Save or clear ID3v2 conversion first; secondary review is for leading ID3 audio files.");

// Lower-case hex, 64 characters, the form in which approval hashes are compared below; raw digest
// bytes would never match.
QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Builds an ID3v2.2 tag with one title frame. The body is an encoding byte of 0 plus "Old", 4
// bytes, so the frame's three-byte size is 0, 0, 4. With 6 bytes of frame header and 16 of zero
// padding the frames come to 26 bytes, the size written in the tag header. Only the lowest size
// byte is filled from the body, which therefore has to stay under 256 bytes.
QByteArray legacyV22Tag()
{
    const QByteArray body = QByteArray(1, '\0') + "Old";
    const QByteArray frames = "TT2" + QByteArray(2, '\0') + char(body.size()) + body + QByteArray(16, '\0');
    // The explicit length of 6 keeps the zero bytes of the version and flags; without it the
    // literal would end at the first zero.
    return QByteArray("ID3\x02\x00\x00", 6) + fixtures::syncsafe(quint32(frames.size())) + frames;
}

}  // namespace

// The tests share one tagged MP3, opened once in initTestCase. Each copies its values into a draft
// of its own and asks for previews of that, so the snapshot stays as opened and the tests do not
// depend on each other's order.
class PreviewsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void compatibilityApprovalHashOpensTheWrite();
    void legacyConversionFromThePlanAlone();
    void refusals_data();
    void refusals();
    void secondarySyncApprovalHash();

private:
    // Wraps the bare tone in the given tag bytes, writes it under `name` and opens it through the
    // program's own reader. Needs m_mp3, so it works only once the tone is rendered.
    FileSnapshot open(const QString& name, const QByteArray& head, const QByteArray& tail);

    QTemporaryDir m_dir;
    // The tone that each test file is built around.
    QString m_mp3;
    FileSnapshot m_tagged;  // ID3v2.3 title plus an ID3v1 tail
};

FileSnapshot PreviewsTest::open(const QString& name, const QByteArray& head, const QByteArray& tail)
{
    const QString path = m_dir.filePath(name);
    if (!fixtures::writeAll(path, head + fixtures::readAll(m_mp3) + tail))
        return {};
    // A failed open only warns here and still hands back the result's snapshot; the callers'
    // checks on format, tags or values are what fail the test.
    const FileResult result = openAudioFile(path, makeCancelToken());
    if (!result.ok)
        qWarning("open %s: %s", qPrintable(name), qPrintable(result.message));
    return result.snapshot;
}

void PreviewsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The tone is rendered without an ID3v2 tag or a Xing frame, so that the only leading tag in a
    // test file is the one put before it.
    m_mp3 = fixtures::renderTone(m_dir.path(), "tone.mp3",
                                 {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
    QVERIFY(!m_mp3.isEmpty());
    m_tagged = open("tagged.mp3", fixtures::id3v23Title("Leading Title"), fixtures::id3v1Tail("Old Tail"));
    QCOMPARE(m_tagged.format, QStringLiteral("MP3"));
    // Checked here because Qt Test runs no test function after initTestCase fails, so a broken
    // fixture shows up once and not as odd preview errors.
    QVERIFY(m_tagged.leadingTag.startsWith("ID3\x03"));
    QCOMPARE(m_tagged.trailingTag.size(), 128);
}

void PreviewsTest::compatibilityApprovalHashOpensTheWrite()
{
    QVariantMap draft = m_tagged.values;
    draft.insert("artist", QStringLiteral("Edited Artist"));
    draft.insert("__id3Expected", QByteArray(64, 'f'));  // a stale approval never reaches the engine
    const QVariantMap plan{{"version", 4}, {"encoding", "utf8"}};

    const FileResult preview = previewCompatibilityConversion(m_tagged, draft, plan, makeCancelToken());
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QVERIFY(preview.review.value("ready").toBool());
    QVERIFY(preview.stagedBytes.startsWith("ID3\x04"));
    QCOMPARE(preview.review.value("target").toMap().value("fields").toMap().value("artist").toString(),
             QStringLiteral("Edited Artist"));

    // The document stages the plan with the hash of the previewed bytes; the
    // write's leading-tag pass produces exactly those bytes, and only them.
    QFile file(m_tagged.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray region;
    // The staged plan and its hash go into the same draft that was previewed; the insert of the
    // hash replaces the stale one from above.
    draft.insert("__id3", plan);
    draft.insert("__id3Expected", sha256Hex(preview.stagedBytes));
    const EngineReply approved = inspectLeadingTag(file, region, draft);
    // Success is the absence of an "error" key, which QJsonObject reports as undefined.
    QVERIFY2(approved.object.value("error").isUndefined(), qPrintable(approved.object.value("error").toString()));
    QCOMPARE(approved.bytes, preview.stagedBytes);

    // Only the artist changes while the hash stays, so the bytes the draft now leads to differ
    // from the approved ones.
    draft.insert("artist", QStringLiteral("Changed After Review"));
    const EngineReply stale = inspectLeadingTag(file, region, draft);
    QCOMPARE(stale.object.value("error").toString(),
             QStringLiteral("Conversion no longer matches a complete approved review. Review it again."));
}

void PreviewsTest::legacyConversionFromThePlanAlone()
{
    const FileSnapshot legacy = open("legacy.mp3", legacyV22Tag(), QByteArray());
    QVERIFY(legacy.metadata.value("requiresConversion").toBool());
    const QVariantMap plan{{"version", 4}, {"normalize", true}, {"archiveSource", false}};

    // The draft equals the values as opened, which is what lets the conversion through; the same
    // plan with one edited field is refused below.
    const FileResult preview = previewCompatibilityConversion(legacy, legacy.values, plan, makeCancelToken());
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QVERIFY(preview.stagedBytes.startsWith("ID3\x04"));
    QCOMPARE(preview.review.value("target").toMap().value("fields").toMap().value("title").toString(),
             QStringLiteral("Old"));

    QVariantMap edited = legacy.values;
    edited.insert("title", QStringLiteral("New"));
    const FileResult refused = previewCompatibilityConversion(legacy, edited, plan, makeCancelToken());
    QCOMPARE(refused.ok, false);
    QCOMPARE(refused.message, QStringLiteral("Convert the unchanged source before editing its metadata."));
}

void PreviewsTest::refusals_data()
{
    QTest::addColumn<QString>("format");     // replaces the snapshot's format when set
    QTest::addColumn<QVariantMap>("extra");  // merged into the draft
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("conversionError");
    QTest::addColumn<QString>("secondaryError");

    // Overriding the format is enough for both refusals, though the snapshot's tags are still
    // those of an MP3.
    QTest::newRow("flac") << "Flac" << QVariantMap() << false << kNoConversion << kNoSecondary;
    // An empty conversion error beside a set secondary one means that the conversion's outcome is
    // not checked in this row.
    QTest::newRow("staged conversion blocks the secondary review")
        << QString() << QVariantMap{{"__id3", QVariantMap{{"version", 4}}}} << false << QString() << kNoSecondary;
    // Both errors empty select the engine case, where the test puts in bad plans and the texts
    // they are to give.
    QTest::newRow("engine refusal passes through")
        << QString() << QVariantMap() << false << QString() << QString();
    QTest::newRow("cancelled") << QString() << QVariantMap() << true << QStringLiteral("Cancelled.")
                               << QStringLiteral("Cancelled.");
}

void PreviewsTest::refusals()
{
    QFETCH(QString, format);
    QFETCH(QVariantMap, extra);
    QFETCH(bool, cancel);
    QFETCH(QString, conversionError);
    QFETCH(QString, secondaryError);

    FileSnapshot snapshot = m_tagged;
    if (!format.isEmpty())
        snapshot.format = format;
    QVariantMap draft = snapshot.values;
    // Merges the row's keys into the draft, replacing any value already under the same key.
    draft.insert(extra);
    const CancelToken token = makeCancelToken();
    // Set before either preview starts, so the cancelled row does not depend on timing.
    token->store(cancel);

    // Without refusal of its own, a bad plan gets the engine's own words.
    const bool engineCase = conversionError.isEmpty() && secondaryError.isEmpty();
    // The version is valid and the encoding is a number, 7, so the complaint has to be about the
    // encoding's type.
    const QVariantMap conversionPlan = engineCase ? QVariantMap{{"version", 4}, {"encoding", 7}}
                                                  : QVariantMap{{"version", 4}};
    // A sync takes its fields from the leading tag, so a plan that brings its own, even an empty
    // map, is refused.
    const QVariantMap secondaryPlan = engineCase ? QVariantMap{{"action", "sync"}, {"fields", QVariantMap()}}
                                                 : QVariantMap{{"action", "sync"}};
    if (engineCase) {
        conversionError = QStringLiteral("Encoding must be a string");
        secondaryError = QStringLiteral("Draft review obtains fields from the actual leading tag");
    }

    const FileResult conversion = previewCompatibilityConversion(snapshot, draft, conversionPlan, token);
    // Still empty only for the staged conversion row, since the engine case has filled in its text
    // by now.
    if (!conversionError.isEmpty()) {
        QCOMPARE(conversion.ok, false);
        QCOMPARE(conversion.message, conversionError);
        QCOMPARE(conversion.cancelled, cancel);
        QVERIFY(conversion.stagedBytes.isEmpty());
    }
    // Unlike the conversion, the secondary preview is refused in every row.
    const FileResult secondary = previewSecondaryTag(snapshot, draft, secondaryPlan, token);
    QCOMPARE(secondary.ok, false);
    QCOMPARE(secondary.message, secondaryError);
    QCOMPARE(secondary.cancelled, cancel);
    QVERIFY(secondary.review.isEmpty());
}

void PreviewsTest::secondarySyncApprovalHash()
{
    QVariantMap draft = m_tagged.values;
    draft.insert("title", QStringLiteral("Synced Title"));
    const QVariantMap plan{{"action", "sync"}};

    const FileResult preview = previewSecondaryTag(m_tagged, draft, plan, makeCancelToken());
    QVERIFY2(preview.ok, qPrintable(preview.message));
    QVERIFY(preview.review.value("ready").toBool());
    QCOMPARE(preview.stagedBytes.size(), 128);
    // An ID3v1 tag is 128 bytes that begin with "TAG", and the title follows directly.
    QVERIFY(preview.stagedBytes.startsWith("TAGSynced Title"));

    // The hash covers the leading tag the edits leave, then the planned tail.
    const QByteArray edits = engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(draft)));
    // The engine is asked directly for the edited leading tag, so the expected hash does not come
    // from the preview under test. The callback fills `leading` through the pointer passed last.
    EngineReply leading;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(m_tagged.leadingTag.constData()),
                           uint64_t(m_tagged.leadingTag.size()), edits.constData(), uint64_t(edits.size()),
                           receiveEngineReply, &leading);
    QVERIFY(!leading.bytes.isEmpty());
    const QByteArray hash = preview.review.value("approvedHash").toByteArray();
    // The order counts: leading tag first, then the 128 bytes of the tail, hashed as one run.
    QCOMPARE(hash, sha256Hex(leading.bytes + preview.stagedBytes));

    // Same inputs, same hash; an old approval in the draft changes nothing.
    QVariantMap again = draft;
    again.insert("__id3v1Expected", hash);
    QCOMPARE(previewSecondaryTag(m_tagged, again, plan, makeCancelToken()).review.value("approvedHash"),
             QVariant(hash));

    // An edit outside the secondary tag's fields leaves the tail alone but
    // changes the leading tag, and so the hash.
    QVariantMap composer = draft;
    composer.insert("composer", QStringLiteral("Someone"));
    const FileResult other = previewSecondaryTag(m_tagged, composer, plan, makeCancelToken());
    QVERIFY2(other.ok, qPrintable(other.message));
    QCOMPARE(other.stagedBytes, preview.stagedBytes);
    QVERIFY(other.review.value("approvedHash").toByteArray() != hash);

    // The shared builder is what the writes call: the same planned tail.
    QVariantMap request = draft;
    request.insert("__id3v1", plan);
    request.insert("__id3v1Expected", hash);
    // The leading tag goes in as it was opened, with the edits in the request, while the approved
    // hash covers the tag after those edits.
    const EngineReply built = buildSecondaryTag(m_tagged.leadingTag, m_tagged.trailingTag, request);
    QVERIFY(built.object.value("ok").toBool());
    QCOMPARE(built.bytes, preview.stagedBytes);
}

// No window or display is needed, so the tests run on a QCoreApplication.
QTEST_GUILESS_MAIN(PreviewsTest)
#include "tst_previews.moc"
