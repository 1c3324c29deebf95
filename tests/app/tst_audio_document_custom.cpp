// Custom fields of the draft under each container's naming rules, and the
// karaoke provider code staged as one of them, driven by scripted services.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/filename_preview.h"
#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

namespace {

// Builds one row of the "custom" list with the three keys the tests here read back. A row that
// needs a further key, such as native in rowsMergeTheFileAndTheDraft, is written out as a map
// instead.
QVariantMap entry(const QString& key, const QStringList& values, bool readOnly = false)
{
    return {{"key", key}, {"values", values}, {"readOnly", readOnly}};
}

// Inputs for load(), one member per metadata key it inserts. The defaults describe an open ID3
// file: custom fields writable, several values per name, nothing reserved, no entries. A test
// therefore sets just what it varies.
struct CustomReport {
    QString style = QStringLiteral("id3");
    bool writable = true;
    bool multiple = true;
    // Whether letter case counts depends on the style. The rows below refuse "title" against a
    // reserved "TITLE" under id3, but accept "TITLE" against a reserved "Title" under caf.
    QStringList reserved;
    QVariantList entries;
};

// Status and error used when the name or the values break a rule. A read-only field and the limit
// on staged names have status texts of their own and leave the error empty.
const QString kRejected = QStringLiteral("Custom field rejected.");
const QString kRejectedDetail =
    QStringLiteral("Use an unreserved name and values supported by this format. The accepted draft was preserved.");

}  // namespace

// QTest::addColumn and QFETCH carry the struct in a QVariant, which needs this declaration. The
// macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(CustomReport)

class AudioDocumentCustomTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    // Opens `name` with a snapshot whose report carries `report`.
    bool load(const CustomReport& report, const QString& name = QStringLiteral("song.mp3"),
              std::function<void(sablecrest::FileSnapshot&)> more = {})
    {
        // The script has to be in place before openAndWait() below reads the file. The report and
        // the extra step are copied into the callback, so it does not depend on this call's
        // arguments staying alive.
        fixtures::scriptSnapshot(*m_script, [report, more](sablecrest::FileSnapshot& snapshot) {
            snapshot.metadata.insert("customNameStyle", report.style);
            snapshot.metadata.insert("customWritable", report.writable);
            snapshot.metadata.insert("customMultiple", report.multiple);
            snapshot.metadata.insert("reservedCustomNames", report.reserved);
            snapshot.metadata.insert("custom", report.entries);
            // Runs last, so it can add to or override what the report inserted. The test for an
            // empty function is needed because calling one throws std::bad_function_call.
            if (more)
                more(snapshot);
        });
        const QStringList paths = fixtures::touchFiles(QFileInfo(m_dir->path()).canonicalFilePath(), {name});
        // The check for an empty list comes first because first() must not be called on one. A
        // file that could not be created thus makes load() return false.
        return !paths.isEmpty() && fixtures::openAndWait(document(), paths.first());
    }

    // The draft keeps staged custom edits under "__custom", as a map from the staged name to its
    // value list. A missing key reads as an empty map, so an empty result means that nothing is
    // staged.
    QVariantMap staged() { return document().fields().value("__custom").toMap(); }

    // Returns the first row whose key matches exactly, case included, or an empty map. A flag read
    // from that empty map gives false, the same as a row that lacks the flag.
    QVariantMap rowOf(const QString& key)
    {
        for (const QVariant& row : document().customFields()) {
            if (row.toMap().value("key").toString() == key)
                return row.toMap();
        }
        return {};
    }

private slots:
    // Qt Test runs this once, ahead of the first init(), so the variable is in the environment
    // before a document is started.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // Qt Test calls init() and cleanup() around each data row too, so an edit staged by one row
    // cannot reach the next.
    void init() { QVERIFY(startDocument()); }

    void cleanup() { stopDocument(); }

    void nameAndValueRules_data()
    {
        QTest::addColumn<CustomReport>("report");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("stagedAs");  // empty: refused

        CustomReport mp4;
        mp4.style = "mp4";
        CustomReport vorbis;
        vorbis.style = "vorbis";
        // Gives the row "vorbis file spelling" something to match: "mood" is typed, and the edit
        // is staged under the file's own "MOOD".
        vorbis.entries = {entry("MOOD", {"Calm"})};
        CustomReport ape;
        ape.style = "ape";
        CustomReport caf;
        caf.style = "caf";
        caf.reserved = {"Title"};
        CustomReport id3;
        id3.reserved = {"TITLE"};
        CustomReport single;
        // The style stays id3. With multiple off, the same name is accepted with one value and
        // refused with two, while the plain id3 row "two values" accepts both.
        single.multiple = false;
        const QStringList one{"x"};
        // The longest name accepted. The row after it appends one more letter and is refused.
        const QString longName(128, QChar('N'));

        // The prefix is dropped from the staged key, so this row and the plain one are staged
        // under the same "MOOD". A key in another namespace is kept in full.
        QTest::newRow("mp4 itunes prefix") << mp4 << "----:com.apple.iTunes:MOOD" << one << "MOOD";
        QTest::newRow("mp4 plain") << mp4 << "MOOD" << one << "MOOD";
        QTest::newRow("mp4 other namespace") << mp4 << "----:org.example:MOOD" << one << "----:org.example:MOOD";
        // Dropping the prefix here would leave "A:B", which is refused as a plain name a few rows
        // below. The full key is staged instead.
        QTest::newRow("mp4 itunes with colon in name") << mp4 << "----:com.apple.iTunes:A:B" << one
                                                        << "----:com.apple.iTunes:A:B";
        // This row and the next two take a freeform key apart: the namespace may not be empty, the
        // name may not start with a blank, and the name part may not be missing.
        QTest::newRow("mp4 empty namespace") << mp4 << "----::MOOD" << one << "";
        QTest::newRow("mp4 blank name") << mp4 << "----:ns: x" << one << "";
        QTest::newRow("mp4 no name part") << mp4 << "----:ns" << one << "";
        QTest::newRow("mp4 plain with colon") << mp4 << "A:B" << one << "";
        QTest::newRow("vorbis file spelling") << vorbis << "mood" << one << "MOOD";
        QTest::newRow("vorbis rating") << vorbis << "Rating:Stars" << one << "";
        QTest::newRow("vorbis equals") << vorbis << "A=B" << one << "";
        // The same name is accepted under ape further down, so the tilde is a rule of the vorbis
        // style and not a general one.
        QTest::newRow("vorbis tilde") << vorbis << "A~B" << one << "";
        QTest::newRow("vorbis non-ascii") << vorbis << "MOODÉ" << one << "";
        QTest::newRow("ape one character") << ape << "A" << one << "";
        QTest::newRow("ape two characters") << ape << "AB" << one << "AB";
        QTest::newRow("ape tilde") << ape << "A~B" << one << "A~B";
        // Differs from the accepted "Mood" in the first letter alone, so it is the missing capital
        // that is refused.
        QTest::newRow("caf no capital") << caf << "mood" << one << "";
        QTest::newRow("caf leading stop") << caf << ".Mood" << one << "";
        QTest::newRow("caf date suffix") << caf << "Release date" << one << "";
        // The name "Mood" is accepted with another value, so the refusal here comes from the comma
        // inside the value.
        QTest::newRow("caf comma value") << caf << "Mood" << QStringList{"a,b"} << "";
        QTest::newRow("caf accepted") << caf << "Mood" << one << "Mood";
        QTest::newRow("caf reserved other case") << caf << "TITLE" << one << "TITLE";
        QTest::newRow("caf reserved") << caf << "Title" << one << "";
        QTest::newRow("id3 reserved any case") << id3 << "title" << one << "";
        QTest::newRow("128 characters") << id3 << longName << one << longName;
        QTest::newRow("129 characters") << id3 << longName + "N" << one << "";
        // Blanks around a name are refused, not trimmed. setKaraokeProvider() differs: it trims
        // the code it is given.
        QTest::newRow("leading space") << id3 << " MOOD" << one << "";
        QTest::newRow("trailing tab") << id3 << "MOOD\t" << one << "";
        QTest::newRow("tab inside") << id3 << "MO\tOD" << one << "";
        // Joined from parts because a QString made from a plain C string ends at the first NUL,
        // which would leave just "MO".
        QTest::newRow("nul inside") << id3 << QString("MO") + QChar(u'\0') + "OD" << one << "";
        QTest::newRow("empty name") << id3 << "" << one << "";
        QTest::newRow("two values, one allowed") << single << "MOOD" << QStringList{"a", "b"} << "";
        QTest::newRow("one value, one allowed") << single << "MOOD" << one << "MOOD";
        QTest::newRow("two values") << id3 << "MOOD" << QStringList{"a", "b"} << "MOOD";
        // A list holding an empty string is refused, whereas an empty list is a valid request: it
        // stages the removal of the field.
        QTest::newRow("empty value") << id3 << "MOOD" << QStringList{""} << "";
        QTest::newRow("value too long") << id3 << "MOOD" << QStringList{QString(4097, QChar('v'))} << "";
    }

    void nameAndValueRules()
    {
        QFETCH(CustomReport, report);
        QFETCH(QString, name);
        QFETCH(QStringList, values);
        QFETCH(QString, stagedAs);
        QVERIFY(load(report));

        // Created after load(), so the signals sent while opening are not counted. An accepted
        // edit must then give exactly one signal and a refused one none.
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        const bool accepted = document().setCustomValues(name, QVariant(values).toList());
        // One column holds both expectations: "MOOD" means accepted and staged under that name, an
        // empty text means refused.
        QCOMPARE(accepted, !stagedAs.isEmpty());
        if (accepted) {
            // Comparing the whole key list also shows that the typed spelling was not staged
            // beside the resolved one. For "mood" under vorbis the list must be just "MOOD".
            QCOMPARE(staged().keys(), QStringList{stagedAs});
            QCOMPARE(staged().value(stagedAs).toStringList(), values);
            // Custom names appear among the modified fields behind "custom:", in their staged
            // spelling: typing "mood" gives "custom:MOOD".
            QVERIFY(document().modifiedFields().contains("custom:" + stagedAs));
            QCOMPARE(fields.count(), 1);
        } else {
            QCOMPARE(document().status(), kRejected);
            QCOMPARE(document().error(), kRejectedDetail);
            QVERIFY(staged().isEmpty());
            QCOMPARE(fields.count(), 0);
        }
    }

    void rowsMergeTheFileAndTheDraft()
    {
        CustomReport report;
        report.style = "vorbis";
        report.entries = {entry("MOOD", {"Calm"}), entry("SOURCE", {"Vinyl"}, true),
                          QVariantMap{{"key", "MOOD"}, {"values", QStringList{"Warm"}}, {"readOnly", false},
                                      {"native", "mood"}}};
        QVERIFY(load(report));

        // Entries stored twice under one name are one row.
        QCOMPARE(document().customFields().size(), 2);
        // The values are joined in entry order, "Calm" from the first MOOD entry and "Warm" from
        // the third, so three entries end up as two rows.
        QCOMPARE(rowOf("MOOD").value("values").toStringList(), (QStringList{"Calm", "Warm"}));
        // An unedited row has no modified key at all, which is why this asks for the key and not
        // for its value.
        QVERIFY(!rowOf("MOOD").contains("modified"));
        QVERIFY(rowOf("SOURCE").value("readOnly").toBool());

        // The file's own values again stage nothing.
        QVERIFY(document().setCustomValues("mood", {"Calm", "Warm"}));
        // The comparison is with the joined list of both MOOD entries, so the call succeeds and
        // yet leaves nothing behind in the draft.
        QVERIFY(staged().isEmpty());
        QVERIFY(!document().dirty());

        QVERIFY(document().setCustomValues("mood", {"Bright"}));
        QCOMPARE(staged().keys(), QStringList{"MOOD"});
        QCOMPARE(rowOf("MOOD").value("values").toStringList(), QStringList{"Bright"});
        QCOMPARE(rowOf("MOOD").value("modified").toBool(), true);
        QCOMPARE(rowOf("MOOD").value("removed").toBool(), false);

        // A new field is appended; an empty list stages a removal.
        QVERIFY(document().setCustomValues("ZONE", {"A"}));
        QCOMPARE(document().customFields().last().toMap().value("key").toString(), QString("ZONE"));
        QVERIFY(document().setCustomValues("MOOD", {}));
        QCOMPARE(rowOf("MOOD").value("removed").toBool(), true);
        QVERIFY(rowOf("MOOD").value("values").toList().isEmpty());
        QCOMPARE(document().modifiedFields().filter("custom:"), (QStringList{"custom:MOOD", "custom:ZONE"}));

        // Restoring drops the staging and the modified entry.
        QVERIFY(document().setCustomValues("Mood", {"Calm", "Warm"}));
        // "Mood" finds the MOOD entry regardless of case. ZONE staying staged shows that restoring
        // one name leaves the others alone.
        QCOMPARE(staged().keys(), QStringList{"ZONE"});
        QVERIFY(!document().modifiedFields().contains("custom:MOOD"));
    }

    // Refusals come in two kinds. A read-only field sets a status with an empty error; a busy
    // document, a report that is not writable and a read-only source return false and leave the
    // status text as it was.
    void readOnlyFieldsAndGates()
    {
        CustomReport report;
        report.entries = {entry("SOURCE", {"Vinyl"}, true)};
        QVERIFY(load(report));

        // Read only: refused, even when nothing would change.
        QVERIFY(!document().setCustomValues("SOURCE", {"Vinyl"}));
        QCOMPARE(document().status(), QString("Custom field is read only."));
        QVERIFY(document().error().isEmpty());
        QVERIFY(staged().isEmpty());

        // A rejection is replaced by the next accepted edit.
        QVERIFY(!document().setCustomValues(" X", {"1"}));
        QCOMPARE(document().status(), kRejected);
        QVERIFY(document().setCustomValues("MOOD", {"1"}));
        QCOMPARE(document().status(), QString("Metadata changes staged."));
        QVERIFY(document().error().isEmpty());

        // Busy: refused silently.
        document().setExternalBusy(true);
        // A marker text, set after the busy state. Finding it unchanged afterwards proves that the
        // refused edit wrote no status.
        document().setStatus("Quiet.", QString());
        QVERIFY(!document().setCustomValues("MOOD", {"2"}));
        QCOMPARE(document().status(), QString("Quiet."));
        document().setExternalBusy(false);

        // Drops the staged MOOD edit so that the loads below start from a clean draft. The busy
        // state has to be released first, because revert() does nothing while it lasts.
        document().revert();
        for (const char* gate : {"customWritable", "sourceReadOnly"}) {
            CustomReport closed;
            // One loop covers two gates. For "customWritable" the report's flag goes off; for
            // "sourceReadOnly" the report stays writable and the callback adds the other key.
            // QByteArray makes the comparison one of text, not of pointers.
            closed.writable = QByteArray(gate) != "customWritable";
            QVERIFY(load(closed, QStringLiteral("%1.mp3").arg(gate), [gate](sablecrest::FileSnapshot& snapshot) {
                if (QByteArray(gate) == "sourceReadOnly")
                    snapshot.metadata.insert("sourceReadOnly", true);
            }));
            document().setStatus("Quiet.", QString());
            QVERIFY2(!document().setCustomValues("MOOD", {"2"}), gate);
            QCOMPARE(document().status(), QString("Quiet."));
        }
    }

    void atMost128StagedNames()
    {
        QVERIFY(load(CustomReport{}));
        // The number is padded to three digits, giving F000 to F127. The checks further down rely
        // on that spelling.
        for (int i = 0; i < 128; ++i)
            QVERIFY(document().setCustomValues(QStringLiteral("F%1").arg(i, 3, 10, QChar('0')), {"v"}));
        QCOMPARE(staged().size(), 128);

        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        QVERIFY(!document().setCustomValues("EXTRA", {"v"}));
        QCOMPARE(document().status(), QString("At most 128 custom edits are supported."));
        QVERIFY(document().error().isEmpty());
        // The limit counts staged names, not edits. Changing F000 therefore stays at 128,
        // restoring F001 brings the count to 127, and EXTRA then fits as the 128th.
        QCOMPARE(staged().size(), 128);
        QVERIFY(!staged().contains("EXTRA"));
        QCOMPARE(fields.count(), 0);

        // Changing or restoring one of them is still possible.
        QVERIFY(document().setCustomValues("F000", {"w"}));
        QCOMPARE(staged().size(), 128);
        QCOMPARE(staged().value("F000").toStringList(), QStringList{"w"});
        QVERIFY(document().setCustomValues("F001", {}));  // the file has no F001
        QCOMPARE(staged().size(), 127);
        QVERIFY(document().setCustomValues("EXTRA", {"v"}));
        QCOMPARE(staged().size(), 128);
    }

    // The staged column is the expected "__custom" map, the provider column the code read back
    // afterwards. A refused or unchanged code leaves the map empty while the provider still shows
    // the file's value.
    void providerCodes_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QVariantList>("entries");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QVariantMap>("staged");
        QTest::addColumn<QString>("provider");

        const QVariantList sc{entry("KARAOKE_PROVIDER", {"SC"})};
        QTest::newRow("trimmed and upper-cased") << "id3" << QVariantList{} << " sc " << true
                                                 << QVariantMap{{"KARAOKE_PROVIDER", QStringList{"SC"}}} << "SC";
        QTest::newRow("four characters") << "id3" << QVariantList{} << "ABCD" << false << QVariantMap{} << "";
        QTest::newRow("hyphen") << "id3" << sc << "S-C" << false << QVariantMap{} << "SC";
        // Two blanks trim to nothing. With a field in the file this stages an empty list, which is
        // a removal; without one, as in "empty without a field", there is nothing to stage.
        QTest::newRow("cleared") << "id3" << sc << "  " << true
                                 << QVariantMap{{"KARAOKE_PROVIDER", QVariantList{}}} << "";
        // The code is upper-cased before it is compared with the file, so "sc" equals the stored
        // "SC" and stages nothing.
        QTest::newRow("same as the file") << "id3" << sc << "sc" << true << QVariantMap{} << "SC";
        QTest::newRow("empty without a field") << "id3" << QVariantList{} << "" << true << QVariantMap{} << "";
        // Under vorbis the field is found whatever its case, and the new code is staged under the
        // file's lower-case key, not beside it.
        QTest::newRow("file spelling kept") << "vorbis" << QVariantList{entry("karaoke_provider", {"ab"})} << "CD"
                                            << true << QVariantMap{{"karaoke_provider", QStringList{"CD"}}} << "CD";
        QTest::newRow("mp4 freeform name") << "mp4" << QVariantList{entry("----:com.apple.iTunes:KARAOKE_PROVIDER", {"SC"})}
                                           << "DK" << true << QVariantMap{{"KARAOKE_PROVIDER", QStringList{"DK"}}}
                                           << "DK";
    }

    void providerCodes()
    {
        QFETCH(QString, style);
        QFETCH(QVariantList, entries);
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        // This local hides the member function of the same name, hence the this->staged() calls
        // below.
        QFETCH(QVariantMap, staged);
        QFETCH(QString, provider);
        CustomReport report;
        report.style = style;
        report.entries = entries;
        QVERIFY(load(report));
        QVERIFY(document().karaokeProviderWritable());

        QCOMPARE(document().setKaraokeProvider(code), accepted);
        QCOMPARE(this->staged().keys(), staged.keys());
        // The keys are already known to match, so this compares the values. Both sides go through
        // toStringList(), which lets an empty QVariantList stand for a removal.
        for (auto it = staged.cbegin(); it != staged.cend(); ++it)
            QCOMPARE(this->staged().value(it.key()).toStringList(), it.value().toStringList());
        QCOMPARE(document().karaokeProvider(), provider);
        if (!accepted) {
            QCOMPARE(document().status(), QString("Provider rejected."));
            QCOMPARE(document().error(), QString("Use 1–3 letters or digits. The accepted draft was preserved."));
        }
        // The views mark the provider field through modifiedFields.
        const QStringList modified = document().modifiedFields();
        // The match is on the upper-cased ending, so "custom:karaoke_provider" from the vorbis row
        // counts as well.
        const bool marked = std::any_of(modified.cbegin(), modified.cend(),
                                        [](const QString& key) { return key.toUpper().endsWith("KARAOKE_PROVIDER"); });
        QCOMPARE(marked, !staged.isEmpty());
    }

    void providerWarnings_data()
    {
        QTest::addColumn<CustomReport>("report");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("warning");

        const QString review =
            QStringLiteral("Existing provider values need review in More → Custom Fields. They are preserved.");
        const QString unavailable =
            QStringLiteral("Provider editing is unavailable for this tag. Existing data is preserved.");
        CustomReport plain;
        CustomReport two;
        two.entries = {entry("KARAOKE_PROVIDER", {"SC", "CB"})};
        // The two codes sit in separate entries here and in a single entry above. Both must give
        // the same result, since entries of one name are joined.
        CustomReport split;
        split.entries = {entry("KARAOKE_PROVIDER", {"SC"}), entry("KARAOKE_PROVIDER", {"CB"})};
        CustomReport invalid;
        invalid.entries = {entry("KARAOKE_PROVIDER", {"Sound Choice"})};
        CustomReport readOnly;
        readOnly.entries = {entry("KARAOKE_PROVIDER", {"SC"}, true)};
        CustomReport closed;
        closed.writable = false;
        CustomReport caseMatters;
        caseMatters.entries = {entry("karaoke_provider", {"SC", "CB"})};

        QTest::newRow("none") << plain << "" << true << "";
        QTest::newRow("two values") << two << "" << false << review;
        QTest::newRow("two entries") << split << "" << false << review;
        QTest::newRow("invalid value") << invalid << "" << false << review;
        // A read-only field still shows its code. Editing alone is closed, and the warning differs
        // from the one about values that need review.
        QTest::newRow("read only") << readOnly << "SC" << false << unavailable;
        QTest::newRow("custom not writable") << closed << "" << false << unavailable;
        // Under id3 the field name is matched with its case, so the lower-case entry is an
        // unrelated field: its two values neither warn nor block editing.
        QTest::newRow("other case in id3") << caseMatters << "" << true << "";
    }

    void providerWarnings()
    {
        QFETCH(CustomReport, report);
        QFETCH(QString, provider);
        QFETCH(bool, writable);
        QFETCH(QString, warning);
        // With no file loaded, editing is closed but there is no warning, as there is no existing
        // data to speak of.
        QVERIFY(!document().karaokeProviderWritable());
        QVERIFY(document().karaokeProviderWarning().isEmpty());
        QVERIFY(load(report));
        QCOMPARE(document().karaokeProvider(), provider);
        QCOMPARE(document().karaokeProviderWritable(), writable);
        QCOMPARE(document().karaokeProviderWarning(), warning);
        // "DK" is a valid code, so the result depends on the state of the field alone and must
        // agree with the writable flag.
        QCOMPARE(document().setKaraokeProvider("DK"), writable);
    }

    void providerSuggestionFromTheFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suggestion");
        // A code is suggested from one bracket group at either end of the name, in any letter
        // case. A group between words, a second group, an unlisted code or a name that is nothing
        // but the code gives no suggestion.
        QTest::newRow("code at the end") << "Mara Quell - Night Drive [SC].mp3" << "SC";
        QTest::newRow("code at the start") << "[cb] Mara Quell - Night Drive.mp3" << "CB";
        QTest::newRow("code in the middle") << "Mara Quell [SC] Night Drive.mp3" << "";
        QTest::newRow("two groups") << "[SC] Night Drive [CB].mp3" << "";
        QTest::newRow("unknown code") << "Night Drive [ZZZ].mp3" << "";
        QTest::newRow("only the code") << "[SC].mp3" << "";
    }

    void providerSuggestionFromTheFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, suggestion);
        QVERIFY(document().karaokeProviderSuggestion().isEmpty());
        QVERIFY(load(CustomReport{}, name));
        QCOMPARE(document().karaokeProviderSuggestion(), suggestion);
    }

    void providerListIsTheShippedOne()
    {
        const QVariantList providers = document().karaokeProviders();
        QCOMPARE(providers, sablecrest::karaokeProviders());
        QCOMPARE(providers.size(), 37);
        QCOMPARE(providers.first().toMap().value("code").toString(), QString("SC"));
        // Looked up by name. If the property were gone, the index would be -1 and the invalid
        // property would report false, which fails the check below.
        const int index = AudioDocument::staticMetaObject.indexOfProperty("karaokeProviders");
        QVERIFY(AudioDocument::staticMetaObject.property(index).isConstant());
    }

    void providerReachesTheFilenamePreview()
    {
        QVERIFY(load(CustomReport{}, "Night Drive.mp3", [](sablecrest::FileSnapshot& snapshot) {
            snapshot.values.insert("artist", "Mara Quell");
            snapshot.values.insert("title", "Night Drive");
        }));
        document().setFilenameFormat("%a - %t [%p]");
        // Created after the format is set, so the signals counted come from the provider edit. The
        // preview then holds the normalised code, "[SC]" for the typed "sc".
        QSignalSpy filename(m_document.get(), &AudioDocument::filenameChanged);
        QVERIFY(document().setKaraokeProvider("sc"));
        QVERIFY(filename.count() > 0);
        QCOMPARE(document().filenamePreview(), QString("Mara Quell - Night Drive [SC].mp3"));
    }
};

QTEST_MAIN(AudioDocumentCustomTest)
#include "tst_audio_document_custom.moc"
