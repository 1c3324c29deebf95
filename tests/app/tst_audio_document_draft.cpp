// Draft edits and their refusals, the metadata gates, the descriptive labels
// of the current file, the write request with its review, the save paths and
// the filename actions, driven by scripted file services.

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "core/filename_preview.h"
#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

// Tests open a file through load(), which scripts what the reader returns, then edit the document
// and compare its state, signals and status texts. Tests that walk a table of cases call init()
// themselves, so that an edit or status from one case does not carry over to the next.
class AudioDocumentDraftTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    // Opens `name` (created in the scratch folder, or in `folder`) with a
    // snapshot adjusted by `adjust`.
    QString load(const QString& name, std::function<void(sablecrest::FileSnapshot&)> adjust = {},
                 const QString& folder = {})
    {
        const QStringList paths = fixtures::touchFiles(folder.isEmpty() ? dir() : folder, {name});
        // Replaces the scripted open on each call. The fake snapshot is built first and adjusted
        // afterwards, so a test overrides single values and keeps the remaining defaults.
        m_script->open = [adjust](const QString& path) {
            sablecrest::FileResult result;
            result.ok = true;
            result.snapshot = fixtures::fakeSnapshot(path);
            if (adjust)
                adjust(result.snapshot);
            return result;
        };
        // Opening is awaited, so tests can look at the loaded state right after load(). An empty
        // return means that the open failed.
        if (!fixtures::openAndWait(document(), paths.first()))
            return {};
        return paths.first();
    }

    // Gives a field several stored values. The text value is set to the first of them, or to an
    // empty text for an empty list, because the tests expect the text of such a field to be its
    // first value: "A1" for {"A1", "A2"}.
    static void setMultiple(sablecrest::FileSnapshot& snapshot, const QString& key, const QStringList& values)
    {
        // value() returns a copy, so the map is changed here and put back. Fields given values by
        // earlier calls stay in it.
        QVariantMap multiple = snapshot.metadata.value("multiple").toMap();
        multiple.insert(key, QVariant(values).toList());
        snapshot.metadata.insert("multiple", multiple);
        snapshot.values.insert(key, values.value(0));
    }

    // Finds a review row by field, so the tests do not depend on the order of the rows. A missing
    // row comes back as an empty map, whose label is empty and fails the comparison.
    QVariantMap rowFor(const QVariantMap& review, const QString& field)
    {
        for (const QVariant& change : review.value("changes").toList()) {
            if (change.toMap().value("field").toString() == field)
                return change.toMap();
        }
        return {};
    }

private slots:
    // Runs once ahead of the first init(), so the variable is set before a document is started.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    // Qt Test calls this before each test function. The loops over cases call it again, to begin a
    // case without the edits, settings or status of the one before.
    void init() { QVERIFY(startDocument()); }

    void cleanup() { stopDocument(); }

    void nothingLoaded()
    {
        QVERIFY(document().filePath().isEmpty());
        QVERIFY(document().fileName().isEmpty());
        QVERIFY(document().fileExtension().isEmpty());
        QVERIFY(document().sizeDescription().isEmpty());
        QVERIFY(document().tagVersionLabel().isEmpty());
        QVERIFY(document().tagDescription().isEmpty());
        // The format label falls back to "MP3" without a file, while the other labels are empty.
        // The same fallback applies to a loaded file with an empty format.
        QCOMPARE(document().formatLabel(), QString("MP3"));
        QVERIFY(!document().loaded());
        QVERIFY(!document().dirty());
        QVERIFY(!document().metadataSaveAllowed());
        QCOMPARE(document().status(), QString("Open audio to get started."));
        QCOMPARE(document().currentFileIndex(), -1);
        // With no file there is nothing to edit, so even a valid field and value are refused.
        QVERIFY(!document().setField("title", "x"));
        QVERIFY(document().filenamePreview().isEmpty());
        QVERIFY(document().filenameError().isEmpty());
    }

    void descriptiveLabels()
    {
        // The members from file to metadata are fed into the snapshot; the four in the last line
        // are the labels expected from them.
        struct Case {
            const char* name;
            QString file;
            QString format;
            QString tagType;
            int id3Version;
            QVariantMap metadata;
            QString extension, formatLabel, tagVersionLabel, tagDescription;
        };
        // The version of the second tag is nested one level down. It is appended to the version
        // label, as in "ID3v2.3 + v1.1", but does not appear in the tag description.
        const QVariantMap id3v1{{"id3v1", QVariantMap{{"present", true}, {"version", "1.1"}}}};
        // For MP3 files without a tag type the labels follow id3Version: 3 gives "ID3v2.3" and 0
        // gives "No ID3v2 tag". Other files are labelled by tag type, and a type without a label
        // of its own, such as "Riff", is shown as it stands. "Track.MP3" checks that the extension
        // is lower-cased while the file name keeps its case.
        const QList<Case> cases = {
            {"mp3 v2.3 + v1.1", "Track.MP3", "MP3", "", 3, id3v1, "mp3", "MP3", "ID3v2.3 + v1.1",
             "ID3v2.3 · version preserved"},
            {"mp3 without tag", "plain.mp3", "MP3", "", 0, {}, "mp3", "MP3", "No ID3v2 tag",
             "No ID3v2 tag · creates v2.4"},
            {"legacy", "old.mp3", "MP3", "", 2, {{"requiresConversion", true}}, "mp3", "MP3", "ID3v2.2",
             "ID3v2.2 · conversion required"},
            {"flac", "a.flac", "Flac", "VorbisComments", 0, {}, "flac", "FLAC", "Vorbis comments", "Vorbis comments"},
            {"mp4", "b.m4a", "Mp4", "Mp4Ilst", 0, {}, "m4a", "MP4", "MP4 tags", "MP4 tags"},
            {"dff", "c.dff", "Dff", "DffNative", 0, {}, "dff", "DFF", "DFF native text", "DFF native text"},
            {"unknown tag type", "d.wav", "Wav", "Riff", 0, {}, "wav", "WAV", "Riff", "Riff"},
            {"empty format", "e.mp3", "", "Ape", 0, {}, "mp3", "MP3", "APEv2", "APEv2"},
        };
        for (const Case& c : cases) {
            init();
            load(c.file, [&c](sablecrest::FileSnapshot& s) {
                s.format = c.format;
                s.tagType = c.tagType;
                s.id3Version = c.id3Version;
                // Keys are added one at a time, so the metadata that the fake snapshot already
                // holds is kept.
                for (auto it = c.metadata.begin(); it != c.metadata.end(); ++it)
                    s.metadata.insert(it.key(), it.value());
            });
            QCOMPARE(document().fileName(), c.file);
            QCOMPARE(document().fileExtension(), c.extension);
            QCOMPARE(document().formatLabel(), c.formatLabel);
            QCOMPARE(document().tagVersionLabel(), c.tagVersionLabel);
            QCOMPARE(document().tagDescription(), c.tagDescription);
        }
        // 3407872 bytes divided by 1048576 is 3.25. The English locale pins the number down; the
        // next check uses the default locale, whose decimal sign may differ, because the
        // document's text has to follow it.
        QCOMPARE(QLocale(QLocale::English).formattedDataSize(3407872, 2, QLocale::DataSizeIecFormat),
                 QString("3.25 MiB"));
        QCOMPARE(document().sizeDescription(),
                 QLocale().formattedDataSize(3407872, 2, QLocale::DataSizeIecFormat));

        // Only a rename can give the current file a name without a dot.
        document().applyRenamedPaths({{document().filePath(), dir() + "/noext"}});
        QCOMPARE(document().fileName(), QString("noext"));
        QVERIFY(document().fileExtension().isEmpty());
    }

    void setFieldRules()
    {
        // Two stored artists and a barcode left out of the writable fields set up the cases below:
        // going back to several values, and an edit refused because of the report.
        load("a.flac", [](sablecrest::FileSnapshot& s) {
            setMultiple(s, "artist", {"A1", "A2"});
            QStringList writable = s.metadata.value("writableFields").toStringList();
            writable.removeAll("barcode");
            s.metadata.insert("writableFields", writable);
        });
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);

        // An edit equal to the present text succeeds without touching the draft. The return value
        // says that the text is acceptable, not that something changed.
        QVERIFY(document().setField("title", ""));  // unchanged: no signal
        QCOMPARE(fields.count(), 0);
        QVERIFY(!document().setField("barcode", "123"));
        QVERIFY(!document().setField("Title", "x"));
        QVERIFY(!document().setField("__custom", "x"));
        // The three refusals above are silent: a field that is not writable, a key in the wrong
        // case, and the internal key of the custom fields, which setField() does not take.
        QCOMPARE(status.count(), 0);

        QVERIFY(document().setField("title", QString(4096, 'x')));
        // 4,096 characters are accepted on the line above and one more is refused. The accepted
        // text has to survive the refusal, which the comparison further down checks.
        QVERIFY(!document().setField("title", QString(4097, 'x')));
        QCOMPARE(document().status(), QString("Edit not accepted."));
        QCOMPARE(document().error(),
                 QString("title must contain at most 4,096 characters and no NUL. The accepted value was preserved."));
        QVERIFY(!document().setField("comment", QString("a") + QChar(u'\0') + "b"));
        // The message starts with the key of the refused field, so the first eight characters are
        // "comment" and a blank.
        QCOMPARE(document().error().left(8), QString("comment "));
        QCOMPARE(document().fields().value("title").toString(), QString(4096, 'x'));

        // The next accepted edit replaces the rejection.
        QVERIFY(document().setField("album", "  spaced  "));
        QCOMPARE(document().status(), QString("Metadata changes staged."));
        QVERIFY(document().error().isEmpty());
        // setField() keeps blanks as typed. Trimming is left to cleanSpacing().
        QCOMPARE(document().fields().value("album").toString(), QString("  spaced  "));

        // Back to the loaded text: clean again, and the file's values show once more.
        QVERIFY(document().setField("artist", "Solo"));
        // Once the text differs from the loaded one, the edited text is reported as the single
        // value. Back at the loaded "A1", the file's two values are reported again.
        QCOMPARE(document().fieldValues("artist"), QVariantList{"Solo"});
        QVERIFY(document().setField("artist", ""));
        // An empty text means no values, not one empty value.
        QVERIFY(document().fieldValues("artist").isEmpty());
        QVERIFY(document().setField("artist", "A1"));
        QCOMPARE(document().fieldValues("artist"), (QVariantList{"A1", "A2"}));
        QVERIFY(document().setField("title", ""));
        QVERIFY(document().setField("album", ""));
        QVERIFY(!document().dirty());
        QVERIFY(document().modifiedFields().isEmpty());

        // The staged list starts with the very text set on the next line. That text edit must
        // still remove the list, so "Y" does not remain and "X" is the one value left.
        QVERIFY(document().setFieldValues("artist", {"X", "Y"}));
        QVERIFY(document().setField("artist", "X"));  // drops the staged list even for the same first value
        QVERIFY(!document().fields().value("__values").toMap().contains("artist"));
        QCOMPARE(document().fieldValues("artist"), QVariantList{"X"});
    }

    void setFieldValuesRules()
    {
        load("a.flac", [](sablecrest::FileSnapshot& s) { setMultiple(s, "artist", {"A1", "A2"}); });
        // Sixty-four values is the largest list accepted; the second case adds one to it.
        QVariantList sixtyFour;
        for (int i = 0; i < 64; ++i)
            sixtyFour.append(QString("v%1").arg(i));
        struct Case {
            const char* name;
            QVariantList values;
            bool accepted;
        };
        // A list is refused as a whole when one of its values is bad. The number 5 is refused too,
        // not turned into the text "5".
        const QList<Case> cases = {
            {"64 values", sixtyFour, true},
            {"65 values", sixtyFour + QVariantList{"one more"}, false},
            {"empty text", {"a", ""}, false},
            {"number", {"a", 5}, false},
            {"4097 characters", {QString(4097, 'x')}, false},
            {"NUL", {QString("a") + QChar(u'\0')}, false},
        };
        for (const Case& c : cases) {
            const QVariantMap before = document().fields();
            const bool accepted = document().setFieldValues("artist", c.values);
            QVERIFY2(accepted == c.accepted, c.name);
            if (!accepted) {
                QCOMPARE(document().status(), QString("Values rejected."));
                QCOMPARE(document().error(), QString("Use up to 64 nonempty values of at most 4,096 characters each."));
                // The first case leaves its 64 values staged, so the refusals after it are
                // compared with a draft that already holds an edit, not with an empty one.
                QCOMPARE(document().fields(), before);
            }
        }
        // The title takes a single text. A list for it is refused even though the field itself is
        // writable.
        QVERIFY(!document().setFieldValues("title", {"not", "multi"}));

        // Exactly the file's values: nothing staged, the first value is the text.
        QVERIFY(document().setFieldValues("artist", {"A1", "A2"}));
        QCOMPARE(document().status(), QString("Metadata changes staged."));
        // This also replaces the 64 values staged by the loop: the entry has to disappear from the
        // draft, not be overwritten with the file's own list.
        QVERIFY(!document().fields().value("__values").toMap().contains("artist"));
        QCOMPARE(document().fields().value("artist").toString(), QString("A1"));
        QVERIFY(!document().dirty());

        // An empty list stages the removal of every value.
        QVERIFY(document().setFieldValues("artist", {}));
        QCOMPARE(document().fields().value("__values").toMap().value("artist").toList(), QVariantList());
        // The text follows the list, so removing the values empties it as well, and artist counts
        // as modified.
        QCOMPARE(document().fields().value("artist").toString(), QString());
        QCOMPARE(document().modifiedFields(), QStringList{"artist"});
        QVERIFY(document().fieldValues("artist").isEmpty());

        // A field without values of its own: an empty list stages nothing.
        QVERIFY(document().setFieldValues("genre", {}));
        // Asks for the key because a missing entry and an empty list read the same through
        // value(). An empty list that is present would mean a removal.
        QVERIFY(!document().fields().value("__values").toMap().contains("genre"));
    }

    void cafCommas()
    {
        // The separator in the report switches the comma rule on. The artist is loaded with a
        // comma already in it, to show how existing text is treated.
        load("a.caf", [](sablecrest::FileSnapshot& s) {
            s.format = "Caf";
            s.tagType = "CafInfo";
            s.metadata.insert("valueSeparator", ",");
            s.values.insert("artist", "Held, Together");
        });
        QVERIFY(!document().setField("artist", "New, Comma"));
        QCOMPARE(document().status(), QString("Edit not accepted."));
        QCOMPARE(document().error(), QString("CAF separates values with commas; use Values for separate entries."));
        // Accepted despite the comma because it equals the loaded text; the rule applies to text
        // that changes the field.
        QVERIFY(document().setField("artist", "Held, Together"));
        // The title is a single text and takes no value list, so a comma in it separates nothing.
        QVERIFY(document().setField("title", "Commas, fine here"));
        QVERIFY(!document().setFieldValues("artist", {"One", "Two, Three"}));
        QCOMPARE(document().status(), QString("Values rejected."));
        QCOMPARE(document().error(),
                 QString("CAF separates values with commas; each individual value must not contain a comma."));
    }

    void gates()
    {
        // Frozen and saveAllowed are independent. A read-only source cannot be edited but can
        // still be saved as a copy; an edited DFF draft can still be edited but not saved.
        struct Case {
            const char* name;
            QString format;
            QVariantMap metadata;
            bool edit;  // make the draft dirty first (when editable)
            bool frozen;
            bool saveAllowed;
            QString saveRefusal;
        };
        const QString compat = "Review and apply Compatibility before saving this tag.";
        const QString dff = "Review and apply the DFF native text choice before saving.";
        // The two DFF rows differ in the edit alone: an untouched draft can be copied, and one
        // title edit closes saving until the text choice is applied.
        const QList<Case> cases = {
            {"plain", "Flac", {}, true, false, true, {}},
            {"read-only source", "Mp4", {{"sourceReadOnly", true}}, false, true, true, {}},
            {"legacy tag", "MP3", {{"requiresConversion", true}}, false, true, false, compat},
            {"unchanged dff", "Dff", {}, false, false, true, {}},
            {"edited dff", "Dff", {}, true, false, false, dff},
        };
        for (const Case& c : cases) {
            init();
            // The file name is the same for each case, so the results come from the scripted
            // format and metadata, not from the extension.
            load("file.mp3", [&c](sablecrest::FileSnapshot& s) {
                s.format = c.format;
                for (auto it = c.metadata.begin(); it != c.metadata.end(); ++it)
                    s.metadata.insert(it.key(), it.value());
            });
            if (c.edit)
                QVERIFY2(document().setField("title", "Edited"), c.name);
            QVERIFY2(document().metadataFrozen() == c.frozen, c.name);
            // For a field that the report lists as writable, the frozen state decides alone, so
            // the two flags must be opposites.
            QVERIFY2(document().fieldWritable("title") == !c.frozen, c.name);
            QVERIFY2(document().metadataSaveAllowed() == c.saveAllowed, c.name);
            if (c.frozen) {
                QVERIFY(!document().setField("title", "x"));
                QVERIFY(!document().setFieldValues("artist", {"x"}));
            }

            QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
            QSignalSpy saveAs(m_document.get(), &AudioDocument::saveFilenameAsRequested);
            // Made in every case. Where saving is allowed the operation has to reach its end;
            // where it is not, the call must set the reason and start no work, which is why the
            // document is not busy afterwards.
            document().saveCopy(QUrl::fromLocalFile(dir() + "/copy.mp3"));
            if (c.saveAllowed) {
                QCOMPARE(fixtures::waitFinished(finished).at(0).toString(), QString("save"));
            } else {
                QCOMPARE(document().status(), c.saveRefusal);
                QVERIFY(!document().busy());
                // The route through the filename preview has to pass the same gate: it gives the
                // same reason and does not send its request.
                document().requestSaveFilenameAs();
                QCOMPARE(document().status(), c.saveRefusal);
                QCOMPARE(saveAs.count(), 0);
            }
        }
    }

    void modifiedFieldsOrder()
    {
        load("a.flac", [](sablecrest::FileSnapshot& s) { setMultiple(s, "genre", {"G1", "G2"}); });
        // The edits are made as composer, title, genre, barcode, but the expected list is title,
        // genre, composer, barcode. The order is therefore that of the fields and not that of the
        // edits.
        QVERIFY(document().setField("composer", "C"));
        QVERIFY(document().setField("title", "T"));
        QVERIFY(document().setFieldValues("genre", {"G2"}));
        QVERIFY(document().setField("barcode", "1"));
        QCOMPARE(document().modifiedFields(), (QStringList{"title", "genre", "composer", "barcode"}));
    }

    void cleanSpacing()
    {
        // One field for each treatment: a single-line text, a multi-line comment and a field with
        // two stored values.
        load("a.flac", [](sablecrest::FileSnapshot& s) {
            s.values.insert("artist", "  Two   Words ");
            s.values.insert("comment", "  line one\n\n  line two  ");
            setMultiple(s, "genre", {" G1 ", "G2"});
        });
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        document().cleanSpacing();
        // In a single-line field the ends are trimmed and inner runs of blanks shrink to one: "
        // Two   Words " becomes "Two Words".
        QCOMPARE(document().fields().value("artist").toString(), QString("Two Words"));
        // In the comment the outer ends alone are trimmed. The empty line and the two blanks that
        // indent the second line are part of its layout and stay.
        QCOMPARE(document().fields().value("comment").toString(), QString("line one\n\n  line two"));
        // A field with several values is skipped, so even the blanks around its first value
        // remain, and it is not among the modified fields below.
        QCOMPARE(document().fields().value("genre").toString(), QString(" G1 "));
        QCOMPARE(document().modifiedFields(), (QStringList{"artist", "comment"}));
        QCOMPARE(document().status(),
                 QString("Spacing cleaned in writable single-value fields. Multiple values preserved. Review before saving."));

        init();
        load("b.mp3", [](sablecrest::FileSnapshot& s) {
            s.metadata.insert("sourceReadOnly", true);
            s.values.insert("artist", "  x  ");
        });
        // Taken after loading, so the comparison shows that a read-only source makes the call do
        // nothing, not even report a status.
        const QString before = document().status();
        document().cleanSpacing();
        QCOMPARE(document().status(), before);
        QVERIFY(!document().dirty());
    }

    void revertClearsEverythingInOrder()
    {
        load("a.flac");
        QVERIFY(document().setField("title", "T"));
        QStringList order;
        // The listed signals have no parameters, so they share one member pointer type and can be
        // connected in a loop.
        for (const auto& [signal, name] : std::initializer_list<std::pair<void (AudioDocument::*)(), const char*>>{
                 {&AudioDocument::compatibilityChanged, "compatibility"},
                 {&AudioDocument::secondaryChanged, "secondary"},
                 {&AudioDocument::dffNativeChanged, "dff"},
                 {&AudioDocument::fieldsChanged, "fields"},
                 {&AudioDocument::documentChanged, "document"},
                 {&AudioDocument::statusChanged, "status"}}) {
            // The name is put in a local first, so the lambda captures its own QString and not the
            // loop's binding.
            const QString label = QLatin1String(name);
            // Qt calls slots in the order they were connected. The document's own handler of
            // fieldsChanged therefore runs before this one, and the three review signals it sends
            // are recorded ahead of "fields". That is why they appear twice in the expected order.
            connect(m_document.get(), signal, this, [&order, label] { order.append(label); });
        }
        document().revert();
        // fieldsChanged first drops the unstaged reviews again (connected at construction).
        QCOMPARE(order, (QStringList{"compatibility", "secondary", "dff", "compatibility", "secondary", "dff",
                                     "fields", "document", "status"}));
        QCOMPARE(document().status(), QString("Edits reverted."));
        QCOMPARE(document().lastChangeKind(), QString("revert"));
        QVERIFY(document().modifiedFields().isEmpty());

        QVERIFY(document().setField("title", "T"));
        // While the document is busy, revert() is ignored and the edit stays. The state is
        // released at the end so it does not reach cleanup().
        document().setExternalBusy(true);
        document().revert();
        QCOMPARE(document().fields().value("title").toString(), QString("T"));
        document().setExternalBusy(false);
    }

    void writeRequestGuards()
    {
        // The title is given a text so that emptying it is a real change: the draft becomes dirty
        // while its standard fields are blank.
        load("a.flac", [](sablecrest::FileSnapshot& s) { s.values.insert("title", "Only"); });
        QSignalSpy confirm(m_document.get(), &AudioDocument::writeConfirmationRequested);
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);

        document().requestWriteMetadata();  // clean draft
        // A clean draft has nothing to write, so the request is dropped without a question and
        // without a status.
        QCOMPARE(confirm.count() + status.count(), 0);

        // Clearing the one filled field leaves every standard field blank.
        QVERIFY(document().setField("artist", "   "));
        // The artist was set to three blanks just before. Blanks count as empty for the guard,
        // although they make the draft differ from the file.
        QVERIFY(document().setField("title", ""));
        document().requestWriteMetadata();
        QCOMPARE(document().status(), QString("Write blocked."));
        QCOMPARE(document().error(), QString("Clearing every standard field is blocked in Settings."));
        QCOMPARE(confirm.count(), 0);
        // Counted since the spy was made: the block sends a single signal for status and error
        // together, and the two accepted edits before it sent none.
        QCOMPARE(status.count(), 1);

        // One filled field is enough to pass the guard, and the request goes on to the
        // confirmation.
        QVERIFY(document().setField("isrc", "X"));
        document().requestWriteMetadata();
        QCOMPARE(confirm.count(), 1);

        // Without the guard an all-blank draft goes on.
        QVERIFY(document().setField("isrc", ""));
        // The setting is changed on the loaded document and takes effect at the next request.
        document().setSetting("preventEmptyWrite", false);
        document().requestWriteMetadata();
        QCOMPARE(confirm.count(), 2);
        // Asking for confirmation starts no work; the write has to wait for
        // confirmWriteMetadata().
        QVERIFY(finished.isEmpty());
    }

    void confirmationChoices()
    {
        // The files are created in the home folder because the review is expected to show that
        // folder as "~".
        const QString home = QDir::homePath();
        // The folder need not exist in a test environment. mkpath() also returns true when it is
        // already there.
        QVERIFY(QDir().mkpath(home));
        // The expectations follow from the settings: the reminder is set when warnCdg is on and a
        // paired file exists, and the question is asked when confirmWrite is on or the reminder is
        // set. With both settings off, an existing pair changes nothing.
        struct Case {
            const char* name;
            bool confirmWrite;
            bool warnCdg;
            const char* cdg;  // paired file to create, or null
            bool asks;
            bool cdgReminder;
        };
        const QList<Case> cases = {
            {"confirm on, no pair", true, true, nullptr, true, false},
            {"confirm off, upper-case pair", false, true, ".CDG", true, true},
            {"confirm off, lower-case pair", false, true, ".cdg", true, true},
            {"confirm off, warning off", false, false, ".cdg", false, false},
            {"confirm off, no pair", false, true, nullptr, false, false},
        };
        // Gives each case its own stem, song0, song1 and so on, so that a paired file made for one
        // case cannot be found for another.
        int n = 0;
        for (const Case& c : cases) {
            init();
            const QString stem = QString("song%1").arg(n++);
            if (c.cdg)
                fixtures::touchFiles(home, {stem + c.cdg});
            load(stem + ".mp3", {}, home);
            document().setSetting("confirmWrite", c.confirmWrite);
            document().setSetting("warnCdg", c.warnCdg);
            QVERIFY(document().setField("title", "New title"));
            QSignalSpy confirm(m_document.get(), &AudioDocument::writeConfirmationRequested);
            QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
            document().requestWriteMetadata();
            if (c.asks) {
                // The question is asked once, and the document stays idle until it is answered.
                QCOMPARE(confirm.count(), 1);
                QVERIFY(!document().busy());
                const QVariantMap review = confirm.first().first().toMap();
                QCOMPARE(review.value("cdgReminder").toBool(), c.cdgReminder);
                QCOMPARE(review.value("folder").toString(), QString("~"));
                QCOMPARE(review.value("fileName").toString(), stem + ".mp3");
                QCOMPARE(review.value("path").toString(), document().filePath());
                QCOMPARE(review.value("backup").toBool(), true);
                // The sixth key is changes, the list of rows that reviewRows() examines. A key
                // added to the review has to be counted here.
                QCOMPARE(review.keys().size(), 6);
                document().confirmWriteMetadata();
            }
            // Both ways end here: confirmed in the branch above, or started directly by the
            // request when no question is needed. The result carries the operation and its success
            // flag.
            QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"write", true}));
            // These files lie outside the scratch folder, so the test removes them itself.
            QFile::remove(QDir(home).filePath(stem + ".mp3"));
            if (c.cdg)
                QFile::remove(QDir(home).filePath(stem + c.cdg));
        }
    }

    void reviewRows()
    {
        // Covers the kinds of row a review can show: two values, a single value stored as a list,
        // and a plain text. Title and ISRC have no earlier text.
        load("a.flac", [](sablecrest::FileSnapshot& s) {
            setMultiple(s, "artist", {"A1", "A2"});
            setMultiple(s, "genre", {"Rock"});
            s.values.insert("key", "Am");
        });
        QVERIFY(document().setField("title", "New"));
        QVERIFY(document().setFieldValues("artist", {"B1", "B2"}));
        QVERIFY(document().setFieldValues("genre", {}));
        QVERIFY(document().setField("key", "C"));
        QVERIFY(document().setField("isrc", "US-X"));
        QSignalSpy confirm(m_document.get(), &AudioDocument::writeConfirmationRequested);
        document().requestWriteMetadata();
        QCOMPARE(confirm.count(), 1);
        const QVariantMap review = confirm.first().first().toMap();
        struct Row {
            QString field, label, before, after;
        };
        // Fields with value lists are shown as numbered lines, even for one value, and a staged
        // empty list reads "(Removed)". Plain texts are shown as they are, with an empty side
        // where there was no text before.
        const QList<Row> rows = {
            {"title", "Title", "", "New"},
            {"artist", "Artist", "1. A1\n2. A2", "1. B1\n2. B2"},
            {"genre", "Genre", "1. Rock", "(Removed)"},
            {"isrc", "ISRC", "", "US-X"},
            {"key", "Musical key", "Am", "C"},
        };
        // Counted first because rowFor() would not notice a row too many.
        QCOMPARE(review.value("changes").toList().size(), rows.size());
        for (const Row& row : rows) {
            const QVariantMap change = rowFor(review, row.field);
            QCOMPARE(change.value("label").toString(), row.label);
            QCOMPARE(change.value("before").toString(), row.before);
            QCOMPARE(change.value("after").toString(), row.after);
            // The four keys are field, label, before and after.
            QCOMPARE(change.keys().size(), 4);
        }
        // The scratch folder is expected with its full path, in contrast to the "~" for the home
        // folder.
        QCOMPARE(review.value("folder").toString(), dir());
    }

    // A confirmation is good for the draft that was reviewed. An edit, a cancel or a missing
    // request leaves it without a review, and the write has to be requested again.
    void confirmationMustMatchTheReview()
    {
        load("a.flac");
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QVERIFY(document().setField("title", "One"));

        document().confirmWriteMetadata();  // nothing reviewed
        QCOMPARE(document().status(), QString("Review metadata again before writing."));

        document().requestWriteMetadata();
        // The review showed "One", so confirming now would write a text that was not in it.
        QVERIFY(document().setField("title", "Two"));  // edited behind the open confirmation
        document().confirmWriteMetadata();
        QCOMPARE(document().status(), QString("Review metadata again before writing."));
        // Confirming a second time is refused as well: the first refusal does not make the changed
        // draft count as reviewed.
        document().confirmWriteMetadata();
        QCOMPARE(document().status(), QString("Review metadata again before writing."));

        document().requestWriteMetadata();
        // The draft stays as it was, so it is the cancel alone that withdraws the review.
        document().cancelWriteMetadata();
        document().confirmWriteMetadata();
        QCOMPARE(document().status(), QString("Review metadata again before writing."));
        // None of the refused confirmations may have finished a write.
        QVERIFY(finished.isEmpty());

        document().requestWriteMetadata();
        document().confirmWriteMetadata();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"write", true}));
        // What reached the scripted writer is the draft as it stood at the last review, with "Two"
        // and not "One".
        QCOMPARE(m_script->lastDraft.value("title").toString(), QString("Two"));
    }

    void saveCopyStarts()
    {
        load("a.flac", [](sablecrest::FileSnapshot& s) { s.values.insert("title", "T"); });
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);

        // A web address is refused with a status before work begins, so no operation ends.
        document().saveCopy(QUrl("https://example.com/x.flac"));
        QCOMPARE(document().status(), QString("Choose a local destination."));
        QVERIFY(finished.isEmpty());

        // Unchanged, and with every field cleared despite the empty-write guard.
        document().saveCopy(QUrl::fromLocalFile(dir() + "/one.flac"));
        // Read straight after the call, while the copy is still under way; the next line waits for
        // it to end.
        QCOMPARE(document().status(), QString("Saving a new copy…"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"save", true}));
        QVERIFY(document().setField("title", ""));
        document().saveCopy(QUrl::fromLocalFile(dir() + "/two.flac"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"save", true}));
        QCOMPARE(m_script->lastDestination, dir() + "/two.flac");
        // After a successful copy the document goes on with the new file, so its path is now that
        // of the copy.
        QCOMPARE(document().filePath(), dir() + "/two.flac");
    }

    void suggestedCopyNames()
    {
        // The upper-case extension has to come back unchanged in the suggested name.
        load("Song.MP3");
        QCOMPARE(document().suggestedCopyUrl(), QUrl::fromLocalFile(dir() + "/Song - edited.MP3"));
        // Numbering starts at 2, since the first suggestion has no number. With the plain name and
        // number 2 taken, the next free one is 3.
        fixtures::touchFiles(dir(), {"Song - edited.MP3", "Song - edited 2.MP3"});
        QCOMPARE(document().suggestedCopyUrl(), QUrl::fromLocalFile(dir() + "/Song - edited 3.MP3"));
        // A dangling link holds its name too: the copy could not be published there.
        QVERIFY(QFile::link(dir() + "/gone.MP3", dir() + "/Song - edited 3.MP3"));
        // The link's target does not exist, so an existence check that follows links would still
        // report number 3 as free.
        QCOMPARE(document().suggestedCopyUrl(), QUrl::fromLocalFile(dir() + "/Song - edited 4.MP3"));
    }

    void signalsInInterfaceOrder()
    {
        // The views and the sibling objects rely on this exact signal set.
        const QStringList expected = {
            "structureCheckChanged", "lyricImportChanged", "externalNavigationApproved", "dffNativeChanged",
            "secondaryChanged", "compatibilityChanged", "filesChanged", "settingsChanged", "spectrumChanged",
            "writeConfirmationRequested(QVariantMap)", "filenameChanged", "saveFilenameAsRequested(QUrl)",
            "documentChanged", "fieldsChanged", "busyChanged", "statusChanged", "transportChanged",
            "volumeChanged", "unsavedChanges", "saveCopyRequested", "closeApproved",
            "operationFinished(QString,bool)", "cancelPreparationWork"};
        const QMetaObject& meta = AudioDocument::staticMetaObject;
        QStringList declared;
        // Starting at methodOffset() leaves out the methods inherited from QObject.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            // The list follows the order of declaration. A signal without parameters is compared
            // by name, one with parameters by its full signature, so adding, moving or changing a
            // signal fails here.
            if (method.methodType() == QMetaMethod::Signal)
                declared.append(method.parameterCount() == 0 ? QString::fromLatin1(method.name())
                                                             : QString::fromLatin1(method.methodSignature()));
        }
        QCOMPARE(declared, expected);
    }

    void filenamePreviewFollowsTheDraft()
    {
        // The file name says "Artist - Title" while the tags say "Band" and "Song". The preview
        // has to be built from the draft and take just the extension from the file.
        load("Artist - Title.mp3", [](sablecrest::FileSnapshot& s) {
            s.values.insert("artist", "Band");
            s.values.insert("title", "Song");
        });
        QCOMPARE(document().filenamePreview(), QString("Band - Song.mp3"));
        QVERIFY(document().filenameError().isEmpty());

        QSignalSpy changed(m_document.get(), &AudioDocument::filenameChanged);
        QVERIFY(document().setField("title", "Other"));
        QVERIFY(changed.count() >= 1);
        QCOMPARE(document().filenamePreview(), QString("Band - Other.mp3"));

        changed.clear();
        document().setFilenameFormat("%t (%y)");
        document().setFilenameFormat("%t (%y)");
        // The same format is set twice, and the second call changes nothing and sends no signal.
        QCOMPARE(changed.count(), 1);
        QVERIFY(document().filenamePreview().isEmpty());
        // The year is empty, so the template cannot be filled: the preview is empty and the error
        // names the field.
        QCOMPARE(document().filenameError(), QString("Fill these fields before saving: year"));

        // A refused template: no save-as, the engine's reason as the error.
        QSignalSpy saveAs(m_document.get(), &AudioDocument::saveFilenameAsRequested);
        document().requestSaveFilenameAs();
        QCOMPARE(document().status(), QString("Check the filename format."));
        QCOMPARE(document().error(), QString("Fill these fields before saving: year"));
        QCOMPARE(saveAs.count(), 0);

        document().setFilenameFormat("%a · %t");
        // The title and artist are filled, so this template works. The request passes on a local
        // address made of the file's folder and the previewed name, and saves nothing itself.
        document().requestSaveFilenameAs();
        QCOMPARE(saveAs.count(), 1);
        QCOMPARE(saveAs.first().first().toUrl(), QUrl::fromLocalFile(dir() + "/Band · Other.mp3"));
        // Without persistence the format list is left alone.
        QCOMPARE(document().filenameFormats().size(), 8);
    }

    void useFilename()
    {
        struct Case {
            const char* file;
            bool fills;
            QString artist, title;
        };
        // The name is split at the first separator, so "Some Artist - A Title - Live" gives the
        // title "A Title - Live". Both sides are trimmed and have to hold text; a name with one
        // empty side fills neither field.
        const QList<Case> cases = {
            {"Some Artist - A Title - Live.mp3", true, "Some Artist", "A Title - Live"},
            {" - Nothing before.mp3", false, {}, {}},
            {"Nothing after - .mp3", false, {}, {}},
            {"NoSeparator.mp3", false, {}, {}},
            {"Artist  -  Spaced.flac", true, "Artist", "Spaced"},
        };
        for (const Case& c : cases) {
            init();
            load(c.file);
            document().useFilename();
            if (c.fills) {
                QCOMPARE(document().status(),
                         QString("Artist and title filled from the filename. Review before saving."));
                QCOMPARE(document().fields().value("artist").toString(), c.artist);
                QCOMPARE(document().fields().value("title").toString(), c.title);
            } else {
                QCOMPARE(document().status(), QString("Use a filename like Artist - Title to fill both fields."));
                // A clean draft shows that no half of the name was taken over before the refusal.
                QVERIFY(!document().dirty());
            }
        }

        init();
        load("Frozen - Out.mp3", [](sablecrest::FileSnapshot& s) { s.metadata.insert("sourceReadOnly", true); });
        // On a read-only source the call is ignored without the hint about file names, even though
        // this name could be split.
        const QString before = document().status();
        document().useFilename();
        QCOMPARE(document().status(), before);
        QVERIFY(!document().dirty());
    }

    void providerSuggestion()
    {
        // A short list of its own, so the result does not depend on the shipped providers. "ZZ9"
        // covers a code with a digit.
        const QVariantList providers{QVariantMap{{"code", "SC"}}, QVariantMap{{"code", "ZZ9"}}};
        struct Case {
            const char* name;
            QString code;
        };
        // Blanks around the whole name are ignored and the code's case does not matter, but a
        // blank inside the brackets does. The group has to stand at one end, be the only one, hold
        // a listed code and leave some other text.
        const QList<Case> cases = {
            {"Artist - Title [SC]", "SC"},
            {"[sc] Artist - Title", "SC"},
            {"  Artist - Title [zz9]  ", "ZZ9"},
            {"Artist [SC] Title", ""},
            {"Artist - Title [XX]", ""},
            {"Artist - Title [ SC]", ""},
            {"[SC]", ""},
            {"[SC] Artist [ZZ9]", ""},
            {"Artist - Title [SCXX]", ""},
        };
        for (const Case& c : cases)
            QVERIFY2(sablecrest::suggestKaraokeProvider(c.name, providers) == c.code, c.name);
        // Removing the group leaves the blank that stood before it, hence the trim.
        QCOMPARE(sablecrest::withoutFirstBracket("Artist - Title [SC]").trimmed(), QString("Artist - Title"));
    }

    void providerFieldForTemplates()
    {
        struct Case {
            const char* name;
            QVariantMap fields;
            QVariantMap report;
            QString code;
        };
        // The blanks and lower case are deliberate: the stored " sc " has to come out as "SC".
        const QVariantList customEntry{QVariantMap{{"key", "KARAOKE_PROVIDER"}, {"values", QVariantList{" sc "}}}};
        // The staged list is looked at before the report, and a staged empty list hides the
        // report's value instead of falling back to it. Field names are compared with their case
        // under id3 and without it under vorbis. Two values or a malformed code give an empty
        // text.
        const QList<Case> cases = {
            {"report value", {}, {{"customNameStyle", "id3"}, {"custom", customEntry}}, "SC"},
            {"case differs under id3", {}, {{"customNameStyle", "id3"},
                                           {"custom", QVariantList{QVariantMap{{"key", "karaoke_provider"},
                                                                               {"values", QVariantList{"sc"}}}}}},
             ""},
            {"case differs under vorbis", {}, {{"customNameStyle", "vorbis"},
                                              {"custom", QVariantList{QVariantMap{{"key", "karaoke_provider"},
                                                                                  {"values", QVariantList{"sc"}}}}}},
             "SC"},
            {"staged list wins", {{"__custom", QVariantMap{{"KARAOKE_PROVIDER", QVariantList{"ab1"}}}}},
             {{"customNameStyle", "id3"}, {"custom", customEntry}}, "AB1"},
            {"staged removal", {{"__custom", QVariantMap{{"KARAOKE_PROVIDER", QVariantList{}}}}},
             {{"customNameStyle", "id3"}, {"custom", customEntry}}, ""},
            {"mp4 freeform name", {}, {{"customNameStyle", "mp4"},
                                      {"custom", QVariantList{QVariantMap{{"key", "----:com.apple.iTunes:KARAOKE_PROVIDER"},
                                                                          {"values", QVariantList{"zz9"}}}}}},
             "ZZ9"},
            {"two values", {}, {{"customNameStyle", "id3"},
                               {"custom", QVariantList{QVariantMap{{"key", "KARAOKE_PROVIDER"},
                                                                   {"values", QVariantList{"A", "B"}}}}}},
             ""},
            {"invalid code", {}, {{"customNameStyle", "id3"},
                                 {"custom", QVariantList{QVariantMap{{"key", "KARAOKE_PROVIDER"},
                                                                     {"values", QVariantList{"a-b"}}}}}},
             ""},
        };
        for (const Case& c : cases) {
            // The result is a field map with the code under "karaokeProvider", the key that the
            // template check below uses to fill %p.
            const QVariantMap out = sablecrest::withKaraokeProviderField(c.fields, c.report);
            QVERIFY2(out.value("karaokeProvider").toString() == c.code, c.name);
        }
        // The extension is passed without its dot, and the function adds it: "[%p] %a - %t"
        // becomes "[SC] A - T.flac".
        const QVariantMap reply = sablecrest::previewSmartFilename(
            {{"artist", "A"}, {"title", "T"}, {"karaokeProvider", "SC"}}, "[%p] %a - %t", "flac");
        QCOMPARE(reply.value("filename").toString(), QString("[SC] A - T.flac"));
    }
};

QTEST_MAIN(AudioDocumentDraftTest)
#include "tst_audio_document_draft.moc"
