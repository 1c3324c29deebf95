// Picture import into a draft record and extraction of a picture entry to a
// new file: admission, engine validation, image decoding, staging and
// publication without replacing anything.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

#include "core/artwork_files.h"
#include "durable_fixtures.h"
#include "platform/file_publish.h"
#include "png_fixtures.h"
#include "side_output_fixtures.h"

using namespace sablecrest;

namespace {

// Refusals are compared as whole strings, so a change of wording in the importer or the extractor
// has to be made here too. This one covers files refused before their content matters, and also a
// file that changes after it was admitted.
const QString kAdmission = QStringLiteral("Choose a regular PNG or JPEG up to 8 MiB.");
// Unlike its neighbours this text has no closing full stop, and the exact comparison depends on
// that.
const QString kEnginePicture =
    QStringLiteral("Use a PNG or JPEG up to 8 MiB, 4096 pixels per side and 16 megapixels");
const QString kUndecodable = QStringLiteral("The artwork could not be decoded as an image.");
const QString kDestination = QStringLiteral("Choose a new artwork filename in an existing folder.");
// Expected both for an entry without usable data and for one whose decoded bytes exceed the limit.
const QString kNoBytes = QStringLiteral("No extractable picture bytes.");
const QString kPublish = QStringLiteral("Cannot publish artwork without overwriting an existing file.");

// Checks an accepted record against the file's own bytes, so the picture has to be stored as it
// was, not encoded again. A failed check returns from this helper only and the caller carries on,
// which is why the tests call it last.
void checkRecord(const QVariantMap& artwork, const QByteArray& bytes, const QString& mime)
{
    // The keys of a QVariantMap come out sorted, so this list has to stay in alphabetical order; a
    // missing or additional key fails too.
    QCOMPARE(artwork.keys(), (QStringList{"data", "description", "mime", "readOnly", "type"}));
    QCOMPARE(artwork.value("mime").toString(), mime);
    QCOMPARE(artwork.value("type").toInt(), 3);
    QCOMPARE(artwork.value("description").toString(), QString());
    QCOMPARE(artwork.value("readOnly").toBool(), false);
    const QString data = artwork.value("data").toString();
    QVERIFY(!data.contains('\n'));
    // Strict decoding gives an empty array on any invalid character, so malformed base64 cannot
    // match the picture's bytes.
    QCOMPARE(QByteArray::fromBase64(data.toLatin1(), QByteArray::AbortOnBase64DecodingErrors), bytes);
}

}  // namespace

// Qt Test runs each slot once per row of the slot with the same name and the suffix _data, or once
// if there is none. Every run makes its own temporary folder and the class has no fields, so no
// case depends on another or on their order.
class ArtworkFilesTest : public QObject {
    Q_OBJECT
private slots:
    void importChecksFileEngineAndImage_data();
    void importChecksFileEngineAndImage();
    void importTakesAnEncodedJpeg();
    void importReadsOnlyTheAdmittedFile_data();
    void importReadsOnlyTheAdmittedFile();
    void importCancelled();
    void extractionWritesANewFileOnly_data();
    void extractionWritesANewFileOnly();
    void extractionCancelledLeavesNothing();
    void extractionIsDurableInOrder_data();
    void extractionIsDurableInOrder();
};

void ArtworkFilesTest::importChecksFileEngineAndImage_data()
{
    QTest::addColumn<QString>("kind");     // "file", "folder", "link" (to a file of `bytes`) or "missing"
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");  // empty when accepted
    QTest::addColumn<QString>("mime");     // of an accepted record

    const QByteArray small = fixtures::solidPng(16, 16);
    // The padding chunk brings the small picture to exactly 8 * 1048576 = 8388608 bytes, which is
    // still accepted; the next row is one byte longer and is refused.
    QTest::newRow("png of exactly 8 MiB") << "file" << fixtures::paddedPng(small, 8388608) << "" << "image/png";
    QTest::newRow("png one byte over 8 MiB") << "file" << fixtures::paddedPng(small, 8388609) << kAdmission << "";
    QTest::newRow("empty file") << "file" << QByteArray() << kAdmission << "";
    QTest::newRow("folder") << "folder" << QByteArray() << kAdmission << "";
    // The link's target is a picture that would be accepted by itself, so the refusal is due to
    // the link.
    QTest::newRow("link to a png") << "link" << small << kAdmission << "";
    QTest::newRow("missing file") << "missing" << QByteArray() << kAdmission << "";
    // The length is given explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    QTest::newRow("gif refused by the engine")
        << "file" << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14) << kEnginePicture << "";
    // At 40,970 pixels in all, this picture breaks only the limit of 4096 per side.
    QTest::newRow("4097 x 10") << "file" << fixtures::solidPng(4097, 10) << kEnginePicture << "";
    // Both sides are within 4096, but 4000 * 4001 = 16,004,000 pixels is too many. The next row,
    // with exactly 16,000,000, is accepted, so a megapixel counts as 1,000,000 here.
    QTest::newRow("4000 x 4001") << "file" << fixtures::solidPng(4000, 4001) << kEnginePicture << "";
    QTest::newRow("4000 x 4000") << "file" << fixtures::solidPng(4000, 4000) << "" << "image/png";
    // The 8 x 8 header is within all the limits, so this row gets past the engine and is refused
    // only when the image is decoded.
    QTest::newRow("corrupt image data") << "file" << fixtures::pngWithBrokenImageData(8, 8) << kUndecodable << "";
}

void ArtworkFilesTest::importChecksFileEngineAndImage()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QFETCH(QString, mime);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("cover.png");
    QString path = target;
    if (kind == "file" || kind == "link")
        QVERIFY(fixtures::writeAll(target, bytes));
    if (kind == "folder")
        QVERIFY(QDir(dir.path()).mkdir("cover.png"));
    if (kind == "link") {
        path = dir.filePath("link.png");
        QVERIFY(QFile::link(target, path));
    }
    if (kind == "missing")
        path = dir.filePath("absent.png");

    const FileResult result = importArtworkFile(path, makeCancelToken());
    QCOMPARE(result.message, message);
    QCOMPARE(result.ok, message.isEmpty());
    QVERIFY(!result.cancelled);
    if (result.ok)
        checkRecord(result.artwork, bytes, mime);
    else
        QVERIFY(result.artwork.isEmpty());
}

void ArtworkFilesTest::importTakesAnEncodedJpeg()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("Front Picture.jpg");
    // Needs a working ffmpeg. The lavfi input generates the test picture, so no sample file has to
    // be kept, and the .jpg ending selects the output format.
    QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", path}));
    const FileResult result = importArtworkFile(path, makeCancelToken());
    QVERIFY2(result.ok, qPrintable(result.message));
    checkRecord(result.artwork, fixtures::readAll(path), "image/jpeg");
}

// Every row ends in the same refusal, so the table holds only the kind of change.
void ArtworkFilesTest::importReadsOnlyTheAdmittedFile_data()
{
    QTest::addColumn<QString>("change");  // what happens to the path between admission and opening
    QTest::newRow("replaced by a link to another png") << "link";
    QTest::newRow("replaced by another regular png") << "other";
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("grown") << "grow";
    QTest::newRow("truncated while read") << "truncate while read";
}

void ArtworkFilesTest::importReadsOnlyTheAdmittedFile()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("cover.png");
    const QString elsewhere = dir.filePath("elsewhere.png");
    // At 4096 bytes, the truncated rows leave 2048 and the grown row makes 4097. The other picture
    // is a valid PNG as well, so a replacement cannot be refused for its content.
    const QByteArray original = fixtures::paddedPng(fixtures::solidPng(8, 8), 4096);
    QVERIFY(fixtures::writeAll(path, original));
    QVERIFY(fixtures::writeAll(elsewhere, fixtures::solidPng(12, 12)));

    SideFileHooks hooks;
    // Runs before each block is read; acting on block 0 shortens the file once it has been
    // admitted and before any of it is read.
    hooks.beforeBlock = [&](int block) {
        if (change == "truncate while read" && block == 0)
            QFile::resize(path, original.size() / 2);
    };
    hooks.afterAdmission = [&] {
        if (change == "truncate while read") {
            return;
        } else if (change == "link") {
            // The old name has to go first, since neither QFile::link nor QFile::copy replaces an
            // existing file.
            QFile::remove(path);
            QFile::link(elsewhere, path);
        } else if (change == "other") {
            QFile::remove(path);
            QFile::copy(elsewhere, path);
        } else if (change == "truncate") {
            QFile::resize(path, original.size() / 2);
        } else {
            QFile::resize(path, original.size() + 1);
        }
    };
    const FileResult result = importArtworkFile(path, makeCancelToken(), hooks);
    QCOMPARE(result.message, kAdmission);
    QVERIFY(!result.ok);
    QVERIFY(result.artwork.isEmpty());
}

void ArtworkFilesTest::importCancelled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("cover.png");
    QVERIFY(fixtures::writeAll(path, fixtures::solidPng(8, 8)));
    const CancelToken token = makeCancelToken();
    // The token is set before the call and the picture is a valid one, so nothing but the
    // cancellation can stop the import.
    token->store(true);
    const FileResult result = importArtworkFile(path, token);
    QCOMPARE(result.message, QStringLiteral("Cancelled."));
    QVERIFY(result.cancelled);
    QVERIFY(!result.ok);
}

void ArtworkFilesTest::extractionWritesANewFileOnly_data()
{
    QTest::addColumn<QString>("occupant");   // "file", "dangling", "no folder", "late" (created before publication)
    QTest::addColumn<QVariant>("data");      // the entry's `data`; invalid when missing
    QTest::addColumn<QByteArray>("written"); // expected file content on success
    QTest::addColumn<QString>("message");

    const QByteArray picture = fixtures::solidPng(32, 24);
    const QString base64 = QString::fromLatin1(picture.toBase64());
    QTest::newRow("new name") << "" << QVariant(base64) << picture << "";
    // AAEC decodes to 00 01 02 and Aw== to 03, with the line break skipped. The four bytes are no
    // image, yet they are written: extraction does not decode the picture.
    QTest::newRow("lenient base64 with line breaks")
        << "" << QVariant(QStringLiteral("AAEC\nAw==")) << QByteArray("\x00\x01\x02\x03", 4) << "";
    QTest::newRow("existing file") << "file" << QVariant(base64) << QByteArray() << kDestination;
    QTest::newRow("dangling link") << "dangling" << QVariant(base64) << QByteArray() << kDestination;
    QTest::newRow("missing folder") << "no folder" << QVariant(base64) << QByteArray() << kDestination;
    // The name is still free when the destination is checked, so the refusal comes from the
    // publication step and has its message.
    QTest::newRow("created before publication") << "late" << QVariant(base64) << QByteArray() << kPublish;
    // 24 * 1048576 + 1 = 25165825 characters, one more than the limit.
    QTest::newRow("text beyond 24 MiB") << "" << QVariant(QString(25165825, QChar('A'))) << QByteArray()
                                        << QStringLiteral("Artwork exceeds extraction bounds.");
    // 16777217 bytes are one more than 16 MiB, and they encode to 5592406 * 4 = 22369624
    // characters. That is below the limit on the text, so the decoded size is what refuses the
    // entry.
    QTest::newRow("text at 24 MiB decoding beyond 16 MiB")
        << "" << QVariant(QString::fromLatin1(QByteArray(16777217, '\x7f').toBase64())) << QByteArray() << kNoBytes;
    // A QVariant holding an empty string is valid, so the record gets a data key with no text; the
    // invalid one in the next row leaves the key out.
    QTest::newRow("empty data") << "" << QVariant(QString()) << QByteArray() << kNoBytes;
    QTest::newRow("missing data") << "" << QVariant() << QByteArray() << kNoBytes;
}

void ArtworkFilesTest::extractionWritesANewFileOnly()
{
    QFETCH(QString, occupant);
    QFETCH(QVariant, data);
    QFETCH(QByteArray, written);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString destination = dir.filePath("front.png");
    if (occupant == "no folder")
        destination = dir.filePath("missing/front.png");
    const QByteArray existing("keep these bytes");
    SideFileHooks hooks;
    // Has to come before the extraction: it puts the occupant in place, or for "late" sets the
    // hook that creates it. For "no folder" and the empty occupant it does nothing.
    fixtures::occupySideDestination(destination, occupant, existing, hooks);

    QVariantMap record{{"sourceIndex", 0}, {"readOnly", false}, {"mime", "image/png"}, {"type", 3},
                       {"description", ""}};
    if (data.isValid())
        record.insert("data", data);
    const FileResult result = extractArtworkFile(record, destination, makeCancelToken(), hooks);
    QCOMPARE(result.message, message);
    QCOMPARE(result.ok, message.isEmpty());
    fixtures::checkSideOutput(result, destination, occupant, written, existing, ".sablecrest-artwork-");
}

void ArtworkFilesTest::extractionCancelledLeavesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath("front.jpg");
    const QByteArray picture(5 * 1048576, '\x5a');
    const CancelToken token = makeCancelToken();
    QList<int> blocks;
    SideFileHooks hooks;
    hooks.beforeBlock = [&](int block) {
        blocks.append(block);
        if (block == 2)
            token->store(true);
    };
    const QVariantMap record{{"data", QString::fromLatin1(picture.toBase64())}};
    const FileResult result = extractArtworkFile(record, destination, token, hooks);
    QCOMPARE(result.message, QStringLiteral("Cancelled."));
    QVERIFY(result.cancelled);
    QVERIFY(!result.ok);
    // The token is set in the hook for block 2, and no later block may be started after that.
    QCOMPARE(blocks, (QList<int>{0, 1, 2}));
    QVERIFY(!platform::pathOccupied(destination));
    QVERIFY(fixtures::stagingLeftovers(dir.path(), ".sablecrest-artwork-").isEmpty());
}

void ArtworkFilesTest::extractionIsDurableInOrder_data()
{
    QTest::addColumn<QString>("failing");  // the step that fails with EIO; empty for none
    QTest::newRow("durable") << "";
    QTest::newRow("data sync fails") << "data-sync front.png";
    // The folder is synced after the file has been linked to its name, so here the extraction has
    // to take the published name away again.
    QTest::newRow("folder sync fails") << "folder-sync .";
}

void ArtworkFilesTest::extractionIsDurableInOrder()
{
    QFETCH(QString, failing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath("front.png");
    const QByteArray picture = fixtures::solidPng(8, 8);
    const QVariantMap record{{"data", QString::fromLatin1(picture.toBase64())}};

    // The recorder is set up before the extraction so that it sees every step, and it can make one
    // fail by the same text it records.
    fixtures::DurableRecorder recorder(dir.path());
    if (!failing.isEmpty())
        recorder.failAt(failing, EIO);
    const FileResult result = extractArtworkFile(record, destination, makeCancelToken());
    QVERIFY(fixtures::stagingLeftovers(dir.path(), ".sablecrest-artwork-").isEmpty());
    if (!failing.isEmpty()) {
        QCOMPARE(result.message, kPublish);
        QVERIFY(!platform::pathOccupied(destination));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(fixtures::readAll(destination), picture);
    // The order matters: with the data synced before the link, the name never stands for content
    // that a crash could still lose, and the folder sync then makes the name itself durable.
    QCOMPARE(recorder.steps(), (QStringList{"data-sync front.png", "link front.png", "folder-sync ."}));
}

// Runs with a QCoreApplication, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(ArtworkFilesTest)
#include "tst_artwork_files.moc"
