// The document's settings: defaults, normalisation, persistence under
// "guards/", the stored filename formats and what a save-as remembers.

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

namespace {

// The order matters: these eight come first in the document's list, so custom formats start at
// position 8. Expected lists below are built by appending to this one.
const QStringList kBuiltIns = {"%a - %t",      "%t - %a",          "%n - %a - %t", "%a - %l - %n - %t",
                               "%a - %t (%y)", "%artist% - %title%", "%a - %t [%p]", "[%p] %a - %t"};

}  // namespace

// Slots make documents over scripted services, while the settings go through a real QSettings
// store that is emptied around each slot.
class AudioDocumentSettingsTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init can swap in a fresh directory, which also deletes the previous
    // one.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Belongs to the document made last: make replaces it, and load then changes the copy shared
    // with that document's services.
    std::shared_ptr<Script> m_script;

    // The flag decides whether the document reads and writes the stored settings. Call this before
    // load, which uses the script created here.
    std::unique_ptr<AudioDocument> make(bool persist)
    {
        m_script = std::make_shared<Script>();
        return std::make_unique<AudioDocument>(nullptr, persist, std::make_shared<ScriptedServices>(m_script));
    }

    // Loads a file whose artist and title fill the default template.
    QString load(AudioDocument& document)
    {
        // The file merely has to exist, because the scripted open below supplies the result
        // without reading any content.
        const QStringList paths = fixtures::touchFiles(m_dir->path(), {"a.mp3"});
        m_script->open = [](const QString& path) {
            sablecrest::FileResult result;
            result.ok = true;
            result.snapshot = fixtures::fakeSnapshot(path, {{"artist", "Band"}, {"title", "Song"}, {"year", "1999"}});
            return result;
        };
        // Returns an empty string when the open fails, so a caller can check it in one step.
        return fixtures::openAndWait(document, paths.first()) ? paths.first() : QString();
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        // A QSettings built without arguments finds its store through these two names. They must
        // be set before the first one is created, so that the clearing in init and cleanup hits
        // this test's own store.
        QCoreApplication::setOrganizationName("SablecrestTests");
        QCoreApplication::setApplicationName("DocumentSettings");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Clearing before the slot as well as after it removes what an interrupted earlier run may
        // have left.
        QSettings().clear();
    }

    void cleanup() { QSettings().clear(); }

    void defaultsWithoutPersistence()
    {
        {
            // The inner block ends the store's life before the document is made, so the values are
            // in place by then. Each differs from its default, and a document that read them would
            // show it.
            QSettings store;
            store.setValue("guards/defaultVolume", 80);
            store.setValue("guards/confirmWrite", false);
            store.setValue("filename/format", "%t");
            store.setValue("filename/customFormats", QStringList{"%y"});
        }
        auto document = make(false);
        QCOMPARE(document->settings(), AudioDocument::defaultSettings());
        QCOMPARE(document->filenameFormat(), QString("%a - %t"));
        QCOMPARE(document->filenameFormats(), kBuiltIns);
        // Volume runs from 0 to 1 while the preference is a percentage, so the default of 25 gives
        // 0.25 and the stored 80 would have given 0.8.
        QCOMPARE(document->volume(), 0.25);

        document->setSetting("fontAdjustment", 9);
        QCOMPARE(document->settings().value("fontAdjustment").toInt(), 9);
        QSettings store;
        QVERIFY(!store.contains("guards/fontAdjustment"));
        // The change stays in memory: no new key appears, and the value stored earlier is still
        // there.
        QCOMPARE(store.value("guards/defaultVolume").toInt(), 80);
    }

    void defaultValues()
    {
        const QVariantMap defaults = AudioDocument::defaultSettings();
        // Nine settings that are on, three that are off and two numbers make 14. A setting added
        // to the defaults fails here until it is listed below too.
        QCOMPARE(defaults.size(), 14);
        for (const char* key : {"backupBeforeWrite", "confirmWrite", "confirmBatchWrite", "confirmRename",
                                "renamePairedCdg", "verifyAfterWrite", "preventEmptyWrite", "warnCdg",
                                "showSpectrum"})
            QVERIFY2(defaults.value(key) == QVariant(true), key);
        for (const char* key : {"preserveModifiedTime", "reducedMotion", "increasedContrast"})
            QVERIFY2(defaults.value(key) == QVariant(false), key);
        QCOMPARE(defaults.value("fontAdjustment"), QVariant(4));
        QCOMPARE(defaults.value("defaultVolume"), QVariant(25));
    }

    void normalisation()
    {
        struct Case {
            const char* key;
            QVariant value;
            QVariant stored;
        };
        // Numbers are held to their range, 0 to 100 for the volume and -4 to 12 for the font. Text
        // that isn't a number becomes 0, not the default of 25. Numeric text such as "7" is
        // accepted, and for switches the word "false" means off while "yes" means on.
        const QList<Case> cases = {
            {"defaultVolume", 250, 100},        {"defaultVolume", -5, 0},
            {"defaultVolume", "abc", 0},
            {"fontAdjustment", -10, -4},        {"fontAdjustment", "7", 7},
            {"fontAdjustment", 99, 12},         {"showSpectrum", "false", false},
            {"confirmWrite", 0, false},         {"reducedMotion", "yes", true},
        };
        for (const Case& c : cases) {
            auto document = make(false);
            document->setSetting(c.key, c.value);
            QVERIFY2(document->settings().value(c.key) == c.stored, c.key);
            // Numeric variants of different types can compare equal, as 0 and false do, so the
            // type is checked separately.
            QCOMPARE(document->settings().value(c.key).typeId(), c.stored.typeId());
        }
    }

    void changesAndSignals()
    {
        auto document = make(false);
        QSignalSpy settings(document.get(), &AudioDocument::settingsChanged);
        QSignalSpy volume(document.get(), &AudioDocument::volumeChanged);

        document->setSetting("defaultVolume", 250);
        QCOMPARE(document->settings().value("defaultVolume").toInt(), 100);
        QCOMPARE(document->volume(), 1.0);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(volume.count(), 1);
        // Both calls end at 100, the value already held. The comparison is made after clamping, so
        // neither sends a signal.
        document->setSetting("defaultVolume", 250);
        document->setSetting("defaultVolume", 100);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(volume.count(), 1);

        // Unknown names are ignored, and names are case-sensitive, so the second call doesn't
        // reach confirmWrite.
        document->setSetting("unknown", true);
        document->setSetting("ConfirmWrite", false);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(document->settings().size(), 14);

        // While the document is externally busy, single changes and a full restore are both
        // refused without a signal.
        document->setExternalBusy(true);
        document->setSetting("confirmWrite", false);
        QCOMPARE(settings.count(), 1);
        document->restoreSettings();
        QCOMPARE(settings.count(), 1);
        document->setExternalBusy(false);

        document->setSetting("confirmWrite", false);
        settings.clear();
        // At this point the volume preference is 100 and confirmWrite is off. Restoring signals
        // once for each setting that really changes, not once for the whole call.
        document->restoreSettings();
        QCOMPARE(settings.count(), 2);  // defaultVolume and confirmWrite
        QCOMPARE(document->settings(), AudioDocument::defaultSettings());
        QCOMPARE(document->volume(), 0.25);
    }

    void volumeProperty()
    {
        auto document = make(false);
        QSignalSpy volume(document.get(), &AudioDocument::volumeChanged);
        document->setVolume(1.5);
        QCOMPARE(document->volume(), 1.0);
        document->setVolume(-1);
        QCOMPARE(document->volume(), 0.0);
        QCOMPARE(volume.count(), 2);
        // Values that aren't finite are ignored, not clamped: infinity leaves the volume at 0
        // instead of raising it to 1.
        document->setVolume(std::nan(""));
        document->setVolume(INFINITY);
        QCOMPARE(volume.count(), 2);
        QCOMPARE(document->volume(), 0.0);
        // Unlike setSetting, this setter signals even when the value stays the same.
        document->setVolume(0.0);
        QCOMPARE(volume.count(), 3);
        // The preference is not touched by the volume itself.
        QCOMPARE(document->settings().value("defaultVolume").toInt(), 25);
    }

    void persistenceRoundTrip()
    {
        {
            auto document = make(true);
            document->setSetting("preserveModifiedTime", true);
            document->setSetting("fontAdjustment", -2);
            // Opened while the document is still alive, so the values must have been stored by
            // setSetting itself and not on destruction.
            QSettings store;
            QCOMPARE(store.value("guards/preserveModifiedTime").toBool(), true);
            QCOMPARE(store.value("guards/fontAdjustment").toInt(), -2);
            // Settings that were never changed aren't stored, so they keep following the defaults.
            QVERIFY(!store.contains("guards/confirmWrite"));
        }
        {
            QSettings store;
            // Written past the document, so the limits have to be applied again on loading: 400
            // becomes 100 and the text "false" becomes a real false.
            store.setValue("guards/defaultVolume", 400);
            store.setValue("guards/warnCdg", "false");
        }
        auto document = make(true);
        QVariantMap expected = AudioDocument::defaultSettings();
        expected.insert("preserveModifiedTime", true);
        expected.insert("fontAdjustment", -2);
        expected.insert("defaultVolume", 100);
        expected.insert("warnCdg", false);
        QCOMPARE(document->settings(), expected);
        QCOMPARE(document->volume(), 1.0);
    }

    void storedFilenameFormats()
    {
        const QString tooLong = "%t" + QString(511, QChar(u'é'));  // 1,024 UTF-8 bytes
        // One entry for each case: a repeat of a built-in, an empty one, one that is too long and
        // a valid one.
        QStringList stored{"%t - %a", "", tooLong, "%y - %t"};
        // Four entries are there already, so 21 more are added, "%a 0" to "%a 20".
        for (int i = 0; stored.size() < 25; ++i)
            stored.append(QString("%a %1").arg(i));
        stored.insert(5, "%y - %t");  // a repeat
        {
            QSettings store;
            store.setValue("filename/format", "%l");
            store.setValue("filename/customFormats", stored);
        }
        auto document = make(true);
        QCOMPARE(document->filenameFormat(), QString("%l"));
        QStringList expected = kBuiltIns;
        // The limit counts stored entries before any are rejected. The first 20 are the four
        // above, the repeat and "%a 0" to "%a 14"; of these "%y - %t" and the 15 numbered ones
        // survive, which gives 16.
        for (const QString& entry : stored.mid(0, 20)) {
            if (!entry.isEmpty() && entry != tooLong && !expected.contains(entry))
                expected.append(entry);
        }
        QCOMPARE(document->filenameFormats(), expected);
        QCOMPARE(document->filenameFormats().size(), 8 + 16);

        // The length limit holds for the current format too, and an entry that breaks it falls
        // back to the default.
        QSettings().setValue("filename/format", tooLong);
        QCOMPARE(make(true)->filenameFormat(), QString("%a - %t"));
        // Writing the property is not stored.
        auto other = make(true);
        other->setFilenameFormat("%t");
        QCOMPARE(QSettings().value("filename/format").toString(), tooLong);
    }

    void saveAsRemembersFormats()
    {
        QStringList remembered;
        for (int i = 0; i < 20; ++i)
            remembered.append(QString("%a - %t %1").arg(i));
        QSettings().setValue("filename/customFormats", remembered);
        auto document = make(true);
        QVERIFY(!load(*document).isEmpty());
        QCOMPARE(document->filenameFormats().size(), 28);

        QSignalSpy changed(document.get(), &AudioDocument::filenameChanged);
        QSignalSpy saveAs(document.get(), &AudioDocument::saveFilenameAsRequested);
        document->setFilenameFormat("%y %t");
        // Setting the format may signal by itself, so the count starts again before the request.
        changed.clear();
        document->requestSaveFilenameAs();
        QCOMPARE(saveAs.count(), 1);
        QCOMPARE(saveAs.first().first().toUrl().fileName(), QString("1999 Song.mp3"));
        QCOMPARE(changed.count(), 1);
        QSettings store;
        QCOMPARE(store.value("filename/format").toString(), QString("%y %t"));
        const QStringList stored = store.value("filename/customFormats").toStringList();
        QCOMPARE(stored.size(), 20);
        // The store keeps the newest first and holds 20, so the new format pushes out the last
        // one, number 19.
        QCOMPARE(stored.first(), QString("%y %t"));
        QCOMPARE(stored.last(), QString("%a - %t 18"));
        // The oldest custom entry (position 8) left the in-memory list.
        QCOMPARE(document->filenameFormats().size(), 28);
        // The list in memory works the other way round: new formats go to the end and the first
        // custom one, number 0, drops out. Number 1 therefore moves to position 8, and the size
        // stays at 28.
        QCOMPARE(document->filenameFormats().at(8), QString("%a - %t 1"));
        QCOMPARE(document->filenameFormats().last(), QString("%y %t"));

        // A format already offered is only moved to the front of the store.
        document->setFilenameFormat("%a - %t 5");
        changed.clear();
        document->requestSaveFilenameAs();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(QSettings().value("filename/customFormats").toStringList().first(), QString("%a - %t 5"));
        // Still 20, so number 5 was moved and not stored twice.
        QCOMPARE(QSettings().value("filename/customFormats").toStringList().size(), 20);
    }
};

QTEST_MAIN(AudioDocumentSettingsTest)
#include "tst_audio_document_settings.moc"
