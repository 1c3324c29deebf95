// Pictures of the draft: the rows the views show, the synchronous edits, the
// import and extraction jobs and the staging of an imported picture under the
// draft's limits, driven by scripted services.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "document_fixtures.h"

using fixtures::Script;
using fixtures::ScriptedServices;

namespace {

// The limit applies to the decoded bytes of all pictures in the draft together, not to their
// longer base64 text, and a total of exactly this size is accepted.
constexpr qint64 kSixteenMiB = 16777216;

// A picture record of `bytes` bytes (all 'x').
QVariantMap picture(int type, qint64 bytes = 4, const QString& description = {}, bool readOnly = false)
{
    // `bytes` is the size before encoding: three bytes of 'x' become the text "eHh4". The record
    // holds no preview or size, which belong to the rows made for the views.
    return {{"mime", "image/png"},
            {"type", type},
            {"description", description},
            {"data", QString::fromLatin1(QByteArray(bytes, 'x').toBase64())},
            {"readOnly", readOnly}};
}

// Makes one record for each type in the given order. Types may repeat, which the tests of 64
// pictures need.
QVariantList pictures(const QList<int>& types, qint64 bytes = 4)
{
    QVariantList list;
    for (int type : types)
        list.append(picture(type, bytes));
    return list;
}

// Keeps the order of the list, so a single comparison checks count, order and types together.
QList<int> typesOf(const QVariantList& list)
{
    QList<int> types;
    for (const QVariant& item : list)
        types.append(item.toMap().value("type").toInt());
    return types;
}

}  // namespace

// Each test gets a freshly started document whose file services are scripted through m_script. A
// test loads a made-up snapshot, sets the answers the services will give, calls the document and
// then waits for operationFinished where a job was started.
class AudioDocumentArtworkTest : public fixtures::ScriptedDocumentTest {
    Q_OBJECT

private:
    // Reads the stored records and not the rows of artwork(), which add entries for the views.
    QVariantList draftPictures() { return document().fields().value("__artwork").toList(); }

    bool load(const QString& format, const QString& tagType, const QVariantList& artwork,
              const QVariantMap& metadata = {})
    {
        // The script must be in place before the file is opened. Format and tag type come from
        // this snapshot, so the name song.mp3 has no bearing on whether a test sees MP3, Mp4 or
        // Ape.
        fixtures::scriptSnapshot(*m_script, [=](sablecrest::FileSnapshot& snapshot) {
            snapshot.format = format;
            snapshot.tagType = tagType;
            snapshot.values.insert("__artwork", artwork);
            for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
                snapshot.metadata.insert(it.key(), it.value());
        });
        // If the file could not be made the list is empty, and the && keeps first() from being
        // called on it.
        const QStringList paths = fixtures::touchFiles(dir(), {"song.mp3"});
        return !paths.isEmpty() && fixtures::openAndWait(document(), paths.first());
    }

private slots:
    // Set once, ahead of the first init(), so the variable is there before any document is
    // started.
    void initTestCase() { qputenv("SABLECREST_AUDIO_OUTPUT", "null"); }

    void init() { QVERIFY(startDocument()); }

    void cleanup() { stopDocument(); }

    void rowsCarryPreviewAndSize()
    {
        // Removing the key gives a record with no data entry at all, which is a different case
        // from an empty string.
        QVariantMap empty = picture(4, 0);
        empty.remove("data");
        QVERIFY(load("MP3", "", {picture(3, 3), picture(0, 5, "back", true), empty}));
        const QVariantList rows = document().artwork();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).toMap().value("preview").toString(), QString("data:image/png;base64,eHh4"));
        QCOMPARE(rows.at(0).toMap().value("size").toLongLong(), 3);
        // The preview is expected to be empty here although the record holds five bytes; size and
        // description must be given all the same.
        QCOMPARE(rows.at(1).toMap().value("preview").toString(), QString());
        QCOMPARE(rows.at(1).toMap().value("size").toLongLong(), 5);
        QCOMPARE(rows.at(1).toMap().value("description").toString(), QString("back"));
        // Missing data counts as zero bytes, and the picture still gets its row.
        QCOMPARE(rows.at(2).toMap().value("size").toLongLong(), 0);
        // The draft itself carries no view entries.
        QVERIFY(!draftPictures().first().toMap().contains("preview"));
    }

    void importedPicturesMergeIntoTheDraft_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("tagType");
        QTest::addColumn<QVariantList>("existing");
        QTest::addColumn<int>("replace");  // -1 adds
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("status");  // the refusal text, or empty
        QTest::addColumn<QList<int>>("types");  // the draft's types afterwards

        const QString tooLarge = QStringLiteral("Artwork draft exceeds 16 MiB; the added image was refused.");
        const QString apeFull = QStringLiteral("APE permits one image per type; replace an existing picture.");
        // The types 0 to 20 are the full range a picture can have, so an APE draft holding each of
        // them has no free type left.
        QList<int> twentyOne;
        for (int type = 0; type <= 20; ++type)
            twentyOne.append(type);

        // The scripted import has type 3, and an added picture goes to the end of the list.
        QTest::newRow("add") << "MP3" << "" << pictures({4}) << -1 << qint64(10) << "" << QList<int>{4, 3};
        // 16777206 + 10 = 16777216, exactly the limit, is accepted.
        QTest::newRow("exactly 16 MiB") << "MP3" << "" << QVariantList{picture(4, kSixteenMiB - 10)} << -1
                                        << qint64(10) << "" << QList<int>{4, 3};
        QTest::newRow("one byte over") << "MP3" << "" << QVariantList{picture(4, kSixteenMiB - 10)} << -1
                                       << qint64(11) << tooLarge << QList<int>{4};
        // The new total is 10 + 16777206, exactly the limit. If the replaced picture were still
        // counted, the sum would be 33554422 and the import would be refused.
        QTest::newRow("replaced bytes do not count")
            << "MP3" << "" << QVariantList{picture(4, 10), picture(6, kSixteenMiB - 10)} << 1
            << qint64(kSixteenMiB - 10) << "" << QList<int>{4, 6};
        // 11 + 16777206 = 16777217 is one byte over. After the refusal the old picture must still
        // be in its place.
        QTest::newRow("replacement over") << "MP3" << "" << QVariantList{picture(4, 10), picture(6, kSixteenMiB - 10)}
                                          << 0 << qint64(11) << tooLarge << QList<int>{4, 6};
        // An MP4 picture gets type 0 whatever the import says, and two pictures of that type may
        // stand side by side.
        QTest::newRow("mp4 adds type 0") << "Mp4" << "Mp4Ilst" << pictures({0}) << -1 << qint64(10) << ""
                                         << QList<int>{0, 0};
        // Type 3 is tried first but is taken, then the search goes up from 0: 0 and 1 are taken,
        // so the picture gets 2.
        QTest::newRow("ape fills the first free type") << "Ape" << "Ape" << pictures({3, 0, 1}) << -1 << qint64(10)
                                                       << "" << QList<int>{3, 0, 1, 2};
        // Type 2 is free as well, but 3 is preferred whenever no other picture has it.
        QTest::newRow("ape front cover first") << "Ape" << "Ape" << pictures({0, 1}) << -1 << qint64(10) << ""
                                               << QList<int>{0, 1, 3};
        QTest::newRow("ape full") << "Ape" << "Ape" << pictures(twentyOne) << -1 << qint64(10) << apeFull
                                  << twentyOne;
        // A replacement takes over the type of its slot, so it needs no free type even when each
        // one is in use.
        QTest::newRow("ape full, replacing") << "Ape" << "Ape" << pictures(twentyOne) << 20 << qint64(10) << ""
                                             << twentyOne;
        // The rule follows the tag type and not the file format: with 3 taken, the search starts
        // at 0.
        QTest::newRow("ape tag on another format") << "WavPack" << "Ape" << pictures({3}) << -1 << qint64(10) << ""
                                                   << QList<int>{3, 0};
    }

    void importedPicturesMergeIntoTheDraft()
    {
        QFETCH(QString, format);
        QFETCH(QString, tagType);
        QFETCH(QVariantList, existing);
        QFETCH(int, replace);
        QFETCH(qint64, bytes);
        QFETCH(QString, status);
        QFETCH(QList<int>, types);
        QVERIFY(load(format, tagType, existing));

        QVariantMap imported = picture(3, bytes, QString());
        // The existing pictures are PNG, so a JPEG type in the draft shows that the record came
        // from the import.
        imported.insert("mime", "image/jpeg");
        m_script->importArtwork = [imported](const QString&) {
            sablecrest::FileResult result;
            result.ok = true;
            result.artwork = imported;
            return result;
        };
        // The spies are made after loading, so the signals of the opening are not counted.
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        const QUrl image = QUrl::fromLocalFile(dir() + "/cover.jpg");
        if (replace < 0) {
            document().importArtwork(image);
            // This text is set during the call itself and must be read before the wait, since the
            // result replaces it.
            QCOMPARE(document().status(), QString("Checking artwork…"));
        } else {
            document().replaceArtwork(replace, image);
            QCOMPARE(document().status(), QString("Checking replacement artwork…"));
        }
        QVERIFY(document().busy());
        // A draft limit turns the operation into a failure even though the scripted service
        // reported success.
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-import", status.isEmpty()}));
        // waitFinished() has taken its signal out of the spy, so anything left here would be a
        // second finish for one operation.
        QVERIFY(finished.isEmpty());
        QCOMPARE(m_script->lastSourcePath, dir() + "/cover.jpg");
        QCOMPARE(typesOf(draftPictures()), types);
        // A picture refused by a draft limit is explained in the status; the error text stays
        // empty.
        QVERIFY(document().error().isEmpty());
        if (!status.isEmpty()) {
            QCOMPARE(document().status(), status);
            // A refusal must leave no trace: no change signal, and records equal to those that
            // were loaded.
            QCOMPARE(fields.count(), 0);
            QCOMPARE(draftPictures(), existing);
            return;
        }
        QCOMPARE(fields.count(), 1);
        QVERIFY(document().modifiedFields().contains("__artwork"));
        // An added picture lands at the old size of the list, a replacement at the index it was
        // given.
        const int at = replace < 0 ? int(existing.size()) : replace;
        const QVariantMap staged = draftPictures().at(at).toMap();
        QCOMPARE(staged.value("data"), imported.value("data"));
        QCOMPARE(staged.value("mime").toString(), QString("image/jpeg"));
        if (replace < 0) {
            QCOMPARE(document().status(), QString("Artwork added to the draft. Review before writing or saving."));
        } else {
            QCOMPARE(document().status(), QString("Artwork replaced in the draft. Review before writing or saving."));
            QCOMPARE(staged.value("description"), existing.at(replace).toMap().value("description"));
        }
    }

    void replacementKeepsTypeAndDescription()
    {
        QVERIFY(load("MP3", "", {picture(8, 4, "Artist photo")}));
        // The import brings its own type and description, so the checks below can tell whether
        // those of the old picture were kept.
        QVariantMap imported = picture(3, 6, "From file");
        m_script->importArtwork = [imported](const QString&) {
            sablecrest::FileResult result;
            result.ok = true;
            result.artwork = imported;
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        document().replaceArtwork(0, QUrl::fromLocalFile(dir() + "/new.png"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-import", true}));
        QCOMPARE(draftPictures().size(), 1);
        const QVariantMap staged = draftPictures().first().toMap();
        QCOMPARE(staged.value("type").toInt(), 8);
        QCOMPARE(staged.value("description").toString(), QString("Artist photo"));
        QCOMPARE(staged.value("data"), imported.value("data"));
    }

    void importsStartOnlyWhenAllowed()
    {
        // Types repeat after 21 pictures, which an MP3 draft allows. The second picture has type
        // 1, which the last check of this test depends on.
        QList<int> many;
        for (int i = 0; i < 64; ++i)
            many.append(i % 21);
        QVERIFY(load("MP3", "", pictures(many)));
        const QUrl image = QUrl::fromLocalFile(dir() + "/cover.png");
        QSignalSpy busy(m_document.get(), &AudioDocument::busyChanged);

        // The count is checked before the job starts: the answer is immediate, busy never changes
        // and no error is set.
        document().importArtwork(image);
        QCOMPARE(document().status(), QString("At most 64 pictures are supported."));
        QVERIFY(document().error().isEmpty());
        QCOMPARE(busy.count(), 0);

        // Nothing starts for a remote URL or a slot outside the list.
        document().setStatus("Quiet.", QString());
        QVERIFY(document().setArtworkInfo(0, 5, QString()));
        // Makes room for one more picture. The former second picture, of type 1, moves to slot 0.
        document().removeArtwork(0);
        QCOMPARE(draftPictures().size(), 63);
        document().importArtwork(QUrl("https://example.com/cover.png"));
        // With 63 pictures the last slot is 62, so 63 is the first one outside the list.
        document().replaceArtwork(63, image);
        document().replaceArtwork(-1, image);
        QCOMPARE(busy.count(), 0);
        // Such calls are ignored without a message, so the status set above must still stand.
        QCOMPARE(document().status(), QString("Quiet."));

        // With 63 pictures an import starts; while it runs, edits wait.
        m_script->hold = true;
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // The script holds the job, which keeps the document busy for the checks that follow until
        // it is cancelled.
        document().importArtwork(image);
        QVERIFY(document().busy());
        QVERIFY(!document().setArtworkInfo(0, 4, QString()));
        document().removeArtwork(0);
        document().extractArtwork(0, QUrl::fromLocalFile(dir() + "/out.png"));
        QCOMPARE(draftPictures().size(), 63);
        document().cancelOperation();
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-import", false}));
        // Cancelling sets both texts: the status says what became of the files, and the error
        // gives the short reason.
        QCOMPARE(document().status(), QString("Cancelled. Files were preserved."));
        QCOMPARE(document().error(), QString("Cancelled."));
        QCOMPARE(draftPictures().size(), 63);

        // A failed check leaves the draft as it was.
        m_script->hold = false;
        m_script->importArtwork = [](const QString&) {
            return sablecrest::FileResult(QStringLiteral("Choose a regular PNG or JPEG up to 8 MiB."), false);
        };
        document().replaceArtwork(0, image);
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-import", false}));
        // The operation's name is put into the message as it is, which gives this wording.
        QCOMPARE(document().status(), QString("Could not artwork-import the file."));
        QCOMPARE(document().error(), QString("Choose a regular PNG or JPEG up to 8 MiB."));
        QCOMPARE(draftPictures().size(), 63);
        // Slot 0 still holds the picture of type 1 that moved there earlier, so the failed
        // replacement changed nothing.
        QCOMPARE(draftPictures().first().toMap().value("type").toInt(), 1);
    }

    void editsNeedAWritableDraft_data()
    {
        QTest::addColumn<QVariantMap>("metadata");
        QTest::addColumn<bool>("writable");
        // A report that does not mention artwork counts as permission.
        QTest::newRow("writable by default") << QVariantMap{} << true;
        QTest::newRow("report says writable") << QVariantMap{{"artworkWritable", true}} << true;
        QTest::newRow("report says no") << QVariantMap{{"artworkWritable", false}} << false;
        // A read-only source locks the pictures by itself, without artworkWritable being set.
        QTest::newRow("read-only source") << QVariantMap{{"sourceReadOnly", true}} << false;
    }

    void editsNeedAWritableDraft()
    {
        QFETCH(QVariantMap, metadata);
        QFETCH(bool, writable);
        // Before a file is open there is no draft to edit, so the answer is no.
        QVERIFY(!document().artworkWritable());
        QVERIFY(load("MP3", "", pictures({3, 4}), metadata));
        QCOMPARE(document().artworkWritable(), writable);
        QCOMPARE(document().setArtworkInfo(1, 5, "x"), writable);
        document().removeArtwork(0);
        QCOMPARE(draftPictures().size(), writable ? 1 : 2);
        // Made after the two edits, so it sees only what the import does.
        QSignalSpy busy(m_document.get(), &AudioDocument::busyChanged);
        document().importArtwork(QUrl::fromLocalFile(dir() + "/cover.png"));
        // Read directly after the call, while a started job has reported its start but not yet its
        // end, hence 1 and not 2.
        QCOMPARE(busy.count(), writable ? 1 : 0);
    }

    void pictureInfo_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("tagType");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("type 20") << "MP3" << "" << 0 << 20 << "Publisher logo" << true;
        QTest::newRow("type 21") << "MP3" << "" << 0 << 21 << "" << false;
        QTest::newRow("type -1") << "MP3" << "" << 0 << -1 << "" << false;
        // The description limit includes 1,024 itself; the next row goes one character beyond it.
        QTest::newRow("1,024 characters") << "MP3" << "" << 0 << 3 << QString(1024, QChar('d')) << true;
        QTest::newRow("1,025 characters") << "MP3" << "" << 0 << 3 << QString(1025, QChar('d')) << false;
        // The NUL is appended as a character because a plain literal would end before it.
        QTest::newRow("nul") << "MP3" << "" << 0 << 3 << QString("a") + QChar(u'\0') << false;
        // Three pictures are loaded, so 3 is the first position outside the list.
        QTest::newRow("position past the end") << "MP3" << "" << 3 << 3 << "" << false;
        QTest::newRow("read-only picture") << "MP3" << "" << 2 << 3 << "" << false;
        QTest::newRow("mp4 type 0") << "Mp4" << "Mp4Ilst" << 0 << 0 << "" << true;
        QTest::newRow("mp4 type 3") << "Mp4" << "Mp4Ilst" << 0 << 3 << "" << false;
        // For MP4 a non-empty description is refused even when the type is the permitted 0.
        QTest::newRow("mp4 description") << "Mp4" << "Mp4Ilst" << 0 << 0 << "Cover" << false;
        // Type 4 belongs to the second picture, and an APE tag holds one picture per type.
        QTest::newRow("ape duplicate type") << "Ape" << "Ape" << 0 << 4 << "" << false;
        // A picture's own type is no duplicate, so its description can be changed while the type
        // stays.
        QTest::newRow("ape own type") << "Ape" << "Ape" << 0 << 3 << "New" << true;
        QTest::newRow("ape free type") << "Ape" << "Ape" << 0 << 7 << "" << true;
    }

    void pictureInfo()
    {
        QFETCH(QString, format);
        QFETCH(QString, tagType);
        QFETCH(int, index);
        QFETCH(int, type);
        QFETCH(QString, description);
        QFETCH(bool, accepted);
        QVERIFY(load(format, tagType, {picture(3), picture(4), picture(6, 4, "Locked", true)}));

        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        QSignalSpy status(m_document.get(), &AudioDocument::statusChanged);
        QCOMPARE(document().setArtworkInfo(index, type, description), accepted);
        QCOMPARE(fields.count(), accepted ? 1 : 0);
        // A refusal is told by the return value alone, and an accepted edit does not touch the
        // status either.
        QCOMPARE(status.count(), 0);
        if (accepted) {
            const QVariantMap record = draftPictures().at(index).toMap();
            QCOMPARE(record.value("type"), QVariant(type));
            QCOMPARE(record.value("description").toString(), description);
            QVERIFY(document().modifiedFields().contains("__artwork"));
        }
    }

    void removalIgnoresReadOnly()
    {
        QVERIFY(load("MP3", "", {picture(3), picture(6, 4, "Locked", true)}));
        QSignalSpy fields(m_document.get(), &AudioDocument::fieldsChanged);
        // Two pictures are loaded, so 2 and -1 both lie outside the list and are ignored without a
        // change signal.
        document().removeArtwork(2);
        document().removeArtwork(-1);
        QCOMPARE(fields.count(), 0);
        // The read-only mark keeps a picture from being edited, as pictureInfo() shows, but not
        // from being removed.
        document().removeArtwork(1);
        QCOMPARE(fields.count(), 1);
        QCOMPARE(typesOf(draftPictures()), QList<int>{3});
        QVERIFY(document().modifiedFields().contains("__artwork"));
        // Reverting brings back the loaded records, including the read-only one.
        document().revert();
        QCOMPARE(draftPictures().size(), 2);
    }

    void extractionHandsOverTheRecord()
    {
        // A read-only source still gives its pictures away.
        QVERIFY(load("MP3", "", {picture(3), picture(6, 7, "Locked", true)}, {{"sourceReadOnly", true}}));
        QVERIFY(!document().artworkWritable());
        const QString destination = dir() + "/out.png";
        // Answers with the requested path, so the status text can be checked against the
        // destination that was asked for.
        m_script->extractArtwork = [](const QVariantMap&, const QString& path) {
            sablecrest::FileResult result;
            result.ok = true;
            result.outputPath = path;
            return result;
        };
        QSignalSpy finished(m_document.get(), &AudioDocument::operationFinished);
        // Neither a slot past the end nor a remote destination may start a job, so the document is
        // not busy afterwards.
        document().extractArtwork(2, QUrl::fromLocalFile(destination));
        document().extractArtwork(0, QUrl("https://example.com/out.png"));
        QVERIFY(!document().busy());

        document().extractArtwork(1, QUrl::fromLocalFile(destination));
        QCOMPARE(document().status(), QString("Extracting artwork…"));
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-extract", true}));
        // The service receives the complete record, with its data and read-only mark, and not just
        // an index into the draft.
        QCOMPARE(m_script->lastRecord, picture(6, 7, "Locked", true));
        QCOMPARE(m_script->lastDestination, destination);
        QCOMPARE(document().status(), "Artwork extracted to " + destination);
        QVERIFY(document().error().isEmpty());
        // Extraction reads from the draft and must not mark it as changed.
        QVERIFY(!document().dirty());

        m_script->extractArtwork = [](const QVariantMap&, const QString&) {
            return sablecrest::FileResult(QStringLiteral("Choose a new artwork filename in an existing folder."), false);
        };
        document().extractArtwork(0, QUrl::fromLocalFile(destination));
        // The same spy serves both extractions, since the first wait has already taken its signal
        // out.
        QCOMPARE(fixtures::waitFinished(finished), (QList<QVariant>{"artwork-extract", false}));
        QCOMPARE(document().status(), QString("Could not artwork-extract the file."));
        QCOMPARE(document().error(), QString("Choose a new artwork filename in an existing folder."));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(AudioDocumentArtworkTest)
#include "tst_audio_document_artwork.moc"
