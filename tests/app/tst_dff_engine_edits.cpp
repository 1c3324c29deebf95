// DFF files edited by the engine's DFF module keep the application's DFF
// identity: every policy, DSD and DST sound data, the ID3 chunk at either
// level, native text before or after the sound data.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "../engine/dsd_builder.h"
#include "core/dff_identity.h"
#include "core/engine_client.h"
#include "open_fixtures.h"

using namespace sablecrest;

namespace {

// Builds small DFF files in memory, has the engine rewrite a copy through callMediaAdapter, and
// compares the dffIdentityDigest of the untouched source with that of the edited copy. Each data
// row pairs one chunk layout with one native text policy. Both files start from the same bytes, so
// a differing digest can only come from the edit.
QByteArray toQt(const dsdtest::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

dsdtest::Bytes fromQt(const QByteArray& bytes)
{
    return dsdtest::Bytes(bytes.begin(), bytes.end());
}

}  // namespace

class DffEngineEditsTest : public QObject {
    Q_OBJECT

private slots:
    void identityKept_data();
    void identityKept();

private:
    QTemporaryDir m_dir;
};

void DffEngineEditsTest::identityKept_data()
{
    using namespace dsdtest;
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("policy");

    const Bytes tag = fromQt(fixtures::id3v23Title("Tag Title"));
    const Bytes native = diin("Native Title", "Native Artist");
    // QMap iterates in key order, so the rows run sorted by layout name rather than as listed.
    // Four layouts times three policies give twelve rows.
    const QMap<QString, Bytes> files{
        {"dsd, tag last", form(join({fver(), prop(), native, dsd_sound(), chunk("ID3 ", tag)}))},
        {"dsd, tag in PROP", form(join({fver(), prop(2, "DSD ", chunk("ID3 ", tag)), native, dsd_sound()}))},
        {"dsd, no tag", form(join({fver(), prop(), native, dsd_sound(), chunk("COMT", text("comment"))}))},
        {"dst, native text first", dst_file(40, native, chunk("ID3 ", tag), 9)},
    };
    for (auto it = files.begin(); it != files.end(); ++it) {
        for (const char* policy : {"sync", "preserve", "remove"})
            QTest::newRow(qPrintable(it.key() + ", " + policy)) << toQt(it.value()) << QString(policy);
    }
}

void DffEngineEditsTest::identityKept()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, policy);
    QVERIFY(m_dir.isValid());
    const QString source = m_dir.filePath("source.dff");
    const QString edited = m_dir.filePath("edited.dff");
    QVERIFY(fixtures::writeAll(source, file));
    QVERIFY(fixtures::writeAll(edited, file));

    QFile staged(edited);
    QVERIFY(staged.open(QIODevice::ReadWrite));
    const QVariantMap edits{{"title", QStringLiteral("Edited Title Grown")},
                            {"composer", QStringLiteral("Someone")},
                            {"__dff", QVariantMap{{"native", policy}}}};
    const QJsonObject reply = callMediaAdapter(staged, edits, makeCancelToken());
    // Closing flushes QFile's write buffer; readAll and the digest open the file again by path and
    // must see the finished bytes.
    staged.close();
    QVERIFY2(reply.value("ok").toBool(), qPrintable(reply.value("error").toString()));
    QCOMPARE(reply.value("fields").toObject().value("title").toString(), QStringLiteral("Edited Title Grown"));
    // Guards against an empty pass: had the engine written nothing, the digests below would match
    // trivially.
    QVERIFY(fixtures::readAll(edited) != file);

    QString message;
    const QByteArray before = dffIdentityDigest(source, makeCancelToken(), message);
    // An empty digest means failure. Without this check and the one on the copy, two failed
    // digests would compare equal.
    QVERIFY2(!before.isEmpty(), qPrintable(message));
    const QByteArray after = dffIdentityDigest(edited, makeCancelToken(), message);
    QVERIFY2(!after.isEmpty(), qPrintable(message));
    QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(DffEngineEditsTest)
#include "tst_dff_engine_edits.moc"
