// The karaoke provider list shipped inside the core library, and the filename
// suggestion made from it.

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <latch>
#include <thread>

#include "core/filename_preview.h"

using namespace sablecrest;

namespace {

const QString kResource = QStringLiteral(":/karaoke/karaoke-providers.json");

const QStringList kCodes = QStringLiteral("SC SF CB DK SBI ZM MRE KV KF SYB PS JT PHM THM MM LG SGB PIO PR EZK ASK "
                                          "STS CKA KKN STW SKG KCD SRY SIG TJ KY DAM JOY MAG KMD SAT BKD")
                               .split(QLatin1Char(' '));

QJsonObject resourceRoot()
{
    QFile file(kResource);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

}  // namespace

class KaraokeProvidersTest : public QObject {
    Q_OBJECT

private slots:
    // Runs first, so both threads race for the once-only load of the list.
    void concurrentFirstCallsShareOneList()
    {
        QVariantList first;
        QVariantList second;
        std::latch start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            first = karaokeProviders();
        });
        std::thread b([&] {
            start.arrive_and_wait();
            second = karaokeProviders();
        });
        a.join();
        b.join();
        QCOMPARE(first.size(), kCodes.size());
        QCOMPARE(second, first);
        // One kept list, handed out as shared copies.
        QCOMPARE(second.constData(), first.constData());
        QCOMPARE(karaokeProviders().constData(), first.constData());
    }

    void resourceHoldsTheShippedRecords()
    {
        // The test links no resource initialiser of its own: the list comes
        // with the core library.
        const QJsonObject root = resourceRoot();
        QVERIFY2(!root.isEmpty(), "the provider resource is missing or does not parse");
        QCOMPARE(root.value("schemaVersion").toInt(-1), 1);
        QVERIFY(root.value("schemaVersion").isDouble());
        const QString date = root.value("researchDate").toString();
        QVERIFY2(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}$").match(date).hasMatch(), qPrintable(date));
        QVERIFY(QDate::fromString(date, Qt::ISODate).isValid());

        const QJsonArray providers = root.value("providers").toArray();
        const QStringList members{"basis", "code", "evidence", "kind", "name", "note", "source"};
        const QRegularExpression codeForm("^[A-Z0-9]{1,3}$");
        QStringList codes;
        for (const QJsonValue& value : providers) {
            QVERIFY(value.isObject());
            const QJsonObject record = value.toObject();
            QStringList keys = record.keys();
            keys.sort();
            QCOMPARE(keys, members);
            for (const QString& member : members)
                QVERIFY2(record.value(member).isString(), qPrintable(member));
            const QString code = record.value("code").toString();
            QVERIFY2(codeForm.match(code).hasMatch(), qPrintable(code));
            QVERIFY2(!record.value("name").toString().isEmpty(), qPrintable(code));
            codes.append(code);
        }
        QCOMPARE(codes, kCodes);
        QCOMPARE(QSet<QString>(codes.cbegin(), codes.cend()).size(), codes.size());

        // The program's view is the same records as maps.
        QCOMPARE(karaokeProviders(), providers.toVariantList());
    }

    void suggestionFromTheShippedList_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::newRow("leading group") << "[SC] Song" << "SC";
        QTest::newRow("trailing group") << "Song [SC]" << "SC";
        QTest::newRow("lower-case code") << "[sc] Song" << "SC";
        QTest::newRow("longest code") << "Artist - Title [DAM]" << "DAM";
        QTest::newRow("group in the middle") << "Song [SC] Title" << "";
        QTest::newRow("nothing but the group") << "[SC]" << "";
        QTest::newRow("blanks inside the group") << "[ SC ] Song" << "";
        QTest::newRow("two groups") << "[SC] Song [x]" << "";
        QTest::newRow("too long for a code") << "[ABCD] Song" << "";
        QTest::newRow("code not in the list") << "[QQ] Song" << "";
    }

    void suggestionFromTheShippedList()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QCOMPARE(suggestKaraokeProvider(name), code);
    }

    void everyShippedCodeCanBeSuggested()
    {
        for (const QString& code : kCodes) {
            QCOMPARE(suggestKaraokeProvider("Artist - Title [" + code.toLower() + "]"), code);
            QCOMPARE(normalizeKaraokeProviderCode(code), code);
        }
    }
};

QTEST_APPLESS_MAIN(KaraokeProvidersTest)
#include "tst_karaoke_providers.moc"
