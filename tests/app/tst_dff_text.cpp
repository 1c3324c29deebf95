// The native DFF text review over DFF files built here: an ID3 chunk and
// native DIIN title and artist around DSD sound data.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/dff_text.h"
#include "core/open_file.h"
#include "platform/owned_staging.h"
#include "../engine/dsd_builder.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// Checks previewDffNativeText, which works out what a native text policy would do to a DFF file
// and returns a hash for approving it. One file is written and opened at the start and shared by
// all tests. The accepted policies work from the snapshot the open job returned, and the refusals
// from a hand-filled one that they alter one field at a time. The three test functions end by
// reading the source again, because a preview must leave it byte for byte as it was.
const QString kChoose = QStringLiteral("Choose a supported native DFF text policy.");

QByteArray toQt(const dsdtest::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

dsdtest::Bytes fromQt(const QByteArray& bytes)
{
    return dsdtest::Bytes(bytes.begin(), bytes.end());
}

// The native title and the ID3 title differ, so a check can tell which of the two a value was read
// from.
QByteArray dffWithNativeText()
{
    using namespace dsdtest;
    return toQt(form(join({fver(), prop(), diin("Native Title", "Native Artist"), dsd_sound(4096 * 2 * 2),
                           chunk("ID3 ", fromQt(fixtures::id3v23Title("Tag Title")))})));
}

// A missing map or key at any step gives an empty string, so a removed title and absent native
// text look the same to the caller.
QString nativeTitle(const QVariantMap& metadata)
{
    return metadata.value("nativeDff").toMap().value("fields").toMap().value("title").toString();
}

}  // namespace

class DffTextTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void policies_data();
    void policies();
    void refusals_data();
    void refusals();
    void engineRefusalLeavesNothingBehind();

private:
    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_bytes;
    FileSnapshot m_snapshot;  // as the open job reports it
    FileSnapshot m_plain;     // identity only: enough for every refusal
};

// Qt Test runs this before the other tests and skips them if it fails. The size and hash in
// m_plain must match the file exactly: the refusal rows spoil one of them on purpose, and the
// others have to be right for the expected message to appear.
void DffTextTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_path = m_dir.filePath("native.dff");
    m_bytes = dffWithNativeText();
    QVERIFY(fixtures::writeAll(m_path, m_bytes));
    m_plain.path = m_path;
    m_plain.format = QStringLiteral("Dff");
    m_plain.size = m_bytes.size();
    m_plain.sha256 = QCryptographicHash::hash(m_bytes, QCryptographicHash::Sha256);

    const FileResult opened = openAudioFile(m_path, makeCancelToken());
    QVERIFY2(opened.ok, qPrintable(opened.message));
    m_snapshot = opened.snapshot;
    QCOMPARE(m_snapshot.format, QStringLiteral("Dff"));
    QCOMPARE(nativeTitle(m_snapshot.metadata), QStringLiteral("Native Title"));
}

// The draft's title is "Draft Title" in each row: sync writes it to the native text as well,
// preserve keeps the old native title and remove leaves none.
void DffTextTest::policies_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("native");  // native title after the policy

    QTest::newRow("sync") << "sync" << "Draft Title";
    QTest::newRow("preserve") << "preserve" << "Native Title";
    QTest::newRow("remove") << "remove" << "";
}

void DffTextTest::policies()
{
    QFETCH(QString, action);
    QFETCH(QString, native);

    // Starts from the opened values, so the title is the only field the review sees as changed.
    QVariantMap draft = m_snapshot.values;
    draft.insert("title", QStringLiteral("Draft Title"));
    const FileResult review = previewDffNativeText(m_snapshot, draft, action, makeCancelToken());
    QVERIFY2(review.ok, qPrintable(review.message));
    // QVariantMap returns its keys sorted, so this list must stay in alphabetical order. A key
    // added to the review fails here.
    QCOMPARE(review.review.keys(),
             (QStringList{"action", "approvedHash", "ready", "sourceNative", "target"}));
    QCOMPARE(review.review.value("action").toString(), action);
    QVERIFY(review.review.value("ready").toBool());
    QCOMPARE(review.review.value("sourceNative"), m_snapshot.metadata.value("nativeDff"));
    const QVariantMap target = review.review.value("target").toMap();
    // The merged title follows the draft under all three policies; only the native title checked
    // next depends on the policy.
    QCOMPARE(target.value("fields").toMap().value("title").toString(), QStringLiteral("Draft Title"));
    QCOMPARE(nativeTitle(target), native);

    const QByteArray hash = review.review.value("approvedHash").toByteArray();
    QCOMPARE(hash.size(), 64);
    QCOMPARE(hash, hash.toLower());
    // The same input must give the same hash a second time, so nothing that varies between runs,
    // such as the name of a trial copy, may enter it.
    QCOMPARE(previewDffNativeText(m_snapshot, draft, action, makeCancelToken()).review.value("approvedHash"),
             QVariant(hash));
    QCOMPARE(fixtures::readAll(m_path), m_bytes);
}

// The change column is a keyword that refusals() turns into one altered field; an empty one leaves
// the snapshot and draft as they are. The "Sync" row shows that policy names are case-sensitive.
void DffTextTest::refusals_data()
{
    QTest::addColumn<QString>("change");  // what differs from the opened state
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("message");

    QTest::newRow("not a DFF") << "format" << "sync" << false << kChoose;
    QTest::newRow("read-only source") << "readOnly" << "sync" << false << kChoose;
    QTest::newRow("policy in another case") << "" << "Sync" << false << kChoose;
    QTest::newRow("review already staged") << "staged" << "preserve" << false
                                           << QStringLiteral("Clear the staged DFF review before changing its choice.");
    QTest::newRow("size changed") << "size" << "sync" << false << QStringLiteral("The source changed. Open it again.");
    // The file itself is untouched; the snapshot gets another hash. The size still agrees, so only
    // hashing the contents can reveal the difference.
    QTest::newRow("same size, other bytes")
        << "hash" << "sync" << false
        << QStringLiteral("DFF source changed or review staging failed. Original preserved.");
    QTest::newRow("cancelled") << "" << "sync" << true << QStringLiteral("Cancelled.");
}

void DffTextTest::refusals()
{
    QFETCH(QString, change);
    QFETCH(QString, action);
    QFETCH(bool, cancelled);
    QFETCH(QString, message);

    FileSnapshot snapshot = m_plain;
    QVariantMap draft{{"title", QStringLiteral("Draft Title")}};
    // A draft counts as already staged once it holds the __dffExpected key, which is why that row
    // changes the draft and not the snapshot.
    if (change == "format")
        snapshot.format = QStringLiteral("Dsf");
    else if (change == "readOnly")
        snapshot.metadata.insert("sourceReadOnly", true);
    else if (change == "staged")
        draft.insert("__dffExpected", QByteArray(64, 'a'));
    else if (change == "size")
        snapshot.size += 1;
    else if (change == "hash")
        snapshot.sha256 = QCryptographicHash::hash("other", QCryptographicHash::Sha256);

    const CancelToken token = makeCancelToken();
    token->store(cancelled);
    const FileResult result = previewDffNativeText(snapshot, draft, action, token);
    QCOMPARE(result.ok, false);
    QCOMPARE(result.message, message);
    // The cancelled flag is set only when the token was, so a caller can tell a cancelled review
    // from a refused one.
    QCOMPARE(result.cancelled, cancelled);
    QVERIFY(result.review.isEmpty());
    QCOMPARE(fixtures::readAll(m_path), m_bytes);
}

void DffTextTest::engineRefusalLeavesNothingBehind()
{
    // Whatever the engine says about an unknown key is the message; the
    // trial copy is gone and the source untouched.
    const QStringList filter{QStringLiteral("sablecrest-dff-review-*.dff")};
    const QDir staging(sablecrest::platform::privateTemporaryFolder());
    // Compares the listing before and after instead of expecting an empty folder, since files from
    // earlier or parallel runs may be there. Hidden files are included so that a hidden leftover
    // is noticed too.
    const QStringList before = staging.entryList(filter, QDir::Files | QDir::Hidden);
    const FileResult result =
        previewDffNativeText(m_plain, QVariantMap{{"noSuchField", "x"}}, QStringLiteral("sync"), makeCancelToken());
    QCOMPARE(result.ok, false);
    QVERIFY(!result.message.isEmpty());
    QCOMPARE(result.cancelled, false);
    QCOMPARE(staging.entryList(filter, QDir::Files | QDir::Hidden), before);
    QCOMPARE(fixtures::readAll(m_path), m_bytes);
}

QTEST_GUILESS_MAIN(DffTextTest)
#include "tst_dff_text.moc"
