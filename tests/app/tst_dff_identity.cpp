/*
 * Assembles DFF files byte by byte and checks three functions on them: dffIdentityDigest, which
 * hashes the content that counts as identity, readDffChapterLayout, which locates the single sound
 * chunk, and verifyDffChapterPointers, which carries a file position from a source over to a
 * staged copy. The helpers nest: chunk frames a payload, prop, sound and diin build on it, and
 * form wraps the finished body. The functions under test take paths, so the test class first
 * writes each byte array to its own file in one temporary directory. Failures are checked by their
 * exact message.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/dff_identity.h"
#include "open_fixtures.h"

using namespace sablecrest;
using fixtures::bigEndian32;
using fixtures::bigEndian64;

namespace {

// Layout is a 4-byte ID, an 8-byte big-endian size and the payload. An odd payload gets a zero pad
// byte that the size does not count: "abc" stores size 3 but takes 4 + 8 + 3 + 1 = 16 bytes.
QByteArray chunk(const QByteArray& id, const QByteArray& payload)
{
    QByteArray out = id + bigEndian64(quint64(payload.size())) + payload;
    if (payload.size() & 1)
        out += '\0';
    return out;
}

// The form size covers the 4-byte type and the body but not the 12 bytes before them, so it equals
// the file length minus 12. The first chunk of the body starts at file offset 16, which the offset
// sums in the tests rely on.
QByteArray form(const QByteArray& body)
{
    return "FRM8" + bigEndian64(quint64(body.size()) + 4) + "DSD " + body;
}

// Anything in extra lands inside PROP after the three property chunks. The type can be replaced to
// make an invalid container.
QByteArray prop(const QByteArray& extra = {}, const QByteArray& type = "SND ")
{
    // The explicit length 16 keeps the final NUL, which a plain C string conversion would drop.
    // The leading 0x0e is 14, the length of the text after it.
    return chunk("PROP", type + chunk("FS  ", bigEndian32(2822400)) + chunk("CHNL", QByteArray::fromHex("0002") + "SLFTSRGT")
                             + chunk("CMPR", "DSD " + QByteArray("\x0enot compressed\0", 16)) + extra);
}

// The first byte is overwritten, so fill shows only from the second byte on and size must be at
// least 1. The default chunk is 12 + 64 = 76 bytes long.
QByteArray sound(char fill = 'S', int size = 64)
{
    QByteArray data(size, fill);
    data[0] = 0x69;
    return chunk("DSD ", data);
}

// Both text chunks carry a 4-byte length before the text. The artist's length is the fixed 5 of
// "Artst" and must change with it. Anything in extra follows the two texts, which lets a test add
// a sub-chunk that is not title or artist.
QByteArray diin(const QByteArray& title, const QByteArray& extra = {})
{
    return chunk("DIIN", chunk("DITI", bigEndian32(quint32(title.size())) + title) + chunk("DIAR", bigEndian32(5) + "Artst") + extra);
}

// A DST sound chunk with `frames` frames, and the index that points at each
// frame's data (or at its header when `pointAtHeaders`).
struct DstParts {
    QByteArray dst;
    QByteArray dsti;
};

// The index holds absolute file positions, so dstOffset must be where the DST chunk header will
// really stand in the finished file.
DstParts dstChunks(qint64 dstOffset, int frames, bool pointAtHeaders = false)
{
    QByteArray payload = chunk("FRTE", bigEndian32(quint32(frames)) + QByteArray::fromHex("004b"));
    QByteArray index;
    for (int i = 0; i < frames; ++i) {
        const QByteArray data(10 + i, char('a' + i));
        // The 12 skips the DST chunk's own header, and payload.size() is taken before this frame
        // is appended. FRTE takes 12 + 6 = 18 bytes, so frame 0 has its header at dstOffset + 30
        // and its data at dstOffset + 42. Its 10 data bytes put the next header at dstOffset + 52;
        // frame 1 has 11 bytes plus a pad, which moves the third to dstOffset + 76.
        const qint64 header = dstOffset + 12 + payload.size();
        index += bigEndian64(quint64(pointAtHeaders ? header : header + 12)) + bigEndian32(quint32(data.size()));
        payload += chunk("DSTF", data);
    }
    return {chunk("DST ", payload), chunk("DSTI", index)};
}

// A DST file: FVER, PROP, an ID3 chunk of `id3Size` bytes, DST, DSTI.
QByteArray dstFile(int id3Size, bool pointAtHeaders)
{
    const QByteArray head = chunk("FVER", bigEndian32(0x01050000)) + prop() + chunk("ID3 ", QByteArray(id3Size, 'i'));
    // The head has to be built first, because its length decides the DST offset; 16 is the form
    // header with its type.
    const DstParts parts = dstChunks(16 + head.size(), 3, pointAtHeaders);
    return form(head + parts.dst + parts.dsti);
}

// The reference body for the two digest tables. Their rows repeat these chunks by hand, so a
// change here has to be made in those rows too, or they would differ in more than the one thing
// they name.
QByteArray baseBody()
{
    return chunk("FVER", bigEndian32(0x01050000)) + prop() + sound() + diin("Title") + chunk("COMT", QByteArray(6, 'c'));
}

}  // namespace

class DffIdentityTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;

    // The counter gives every call a new path, so a source and a staged copy can exist side by
    // side. A failure aborts through qFatal, since QVERIFY cannot be used in a function that
    // returns a value. The QFile is closed on return, before the path is read.
    QString write(const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.dff").arg(m_count++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write fixture");
        return path;
    }

    QByteArray identity(const QByteArray& bytes, QString* message = nullptr)
    {
        QString text;
        const QByteArray id = dffIdentityDigest(write(bytes), CancelToken(), text);
        if (message)
            *message = text;
        return id;
    }

private slots:
    // Each row alters only ID3 chunks or the native title of baseBody, and the digest must stay
    // that of baseBody.
    void metadataOnlyChangesKeepIdentity_data()
    {
        QTest::addColumn<QByteArray>("edited");
        const QByteArray base = baseBody();
        QTest::newRow("id3 chunk added") << form(base + chunk("ID3 ", QByteArray(301, 'x')));
        // Covers two things at once: the lower-case ID counts as a tag too, and the sound data
        // moves by 16 bytes without changing the identity.
        QTest::newRow("id3 chunk before sound")
            << form(chunk("FVER", bigEndian32(0x01050000)) + prop() + chunk("id3 ", "abc") + sound() + diin("Title")
                    + chunk("COMT", QByteArray(6, 'c')));
        QTest::newRow("title and artist text")
            << form(chunk("FVER", bigEndian32(0x01050000)) + prop() + sound() + diin("A much longer title")
                    + chunk("COMT", QByteArray(6, 'c')));
        QTest::newRow("id3 inside PROP")
            << form(chunk("FVER", bigEndian32(0x01050000)) + prop(chunk("ID3 ", "tagbytes")) + sound() + diin("Title")
                    + chunk("COMT", QByteArray(6, 'c')));
    }
    void metadataOnlyChangesKeepIdentity()
    {
        QFETCH(QByteArray, edited);
        const QByteArray original = identity(form(baseBody()));
        // 64 is the length of a SHA-256 digest in hex. This also rules out a false match between
        // two empty results.
        QCOMPARE(original.size(), 64);
        QString message;
        QCOMPARE(identity(edited, &message), original);
        QVERIFY(message.isEmpty());
    }

    // The counterpart of the previous table: each row changes one thing that is kept, and the last
    // one only swaps FVER and PROP, so the order of chunks counts as well.
    void keptContentChangesIdentity_data()
    {
        QTest::addColumn<QByteArray>("edited");
        const QByteArray fver = chunk("FVER", bigEndian32(0x01050000));
        const QByteArray comt = chunk("COMT", QByteArray(6, 'c'));
        QTest::newRow("sound byte") << form(fver + prop() + sound('T') + diin("Title") + comt);
        QTest::newRow("comment") << form(fver + prop() + sound() + diin("Title") + chunk("COMT", QByteArray(6, 'd')));
        QTest::newRow("DIIN marker")
            << form(fver + prop() + sound() + diin("Title", chunk("MARK", QByteArray(8, 'm'))) + comt);
        QTest::newRow("chunk order") << form(prop() + fver + sound() + diin("Title") + comt);
    }
    void keptContentChangesIdentity()
    {
        QFETCH(QByteArray, edited);
        const QByteArray changed = identity(edited);
        QCOMPARE(changed.size(), 64);
        QVERIFY(changed != identity(form(baseBody())));
    }

    void diinWithOnlyTextContributesNothing()
    {
        const QByteArray fver = chunk("FVER", bigEndian32(0x01050000));
        const QByteArray without = identity(form(fver + prop() + sound()));
        QCOMPARE(identity(form(fver + prop() + sound() + diin("T"))), without);

        // One kept sub-chunk: the container ID, a count of 1 and that chunk.
        const QByteArray emid = chunk("EMID", "id-1");
        // Rebuilds the digest independently, which pins its exact input: a version prefix, the
        // form ID and type without the form size, then the chunks in file order. Changing any of
        // this in dffIdentityDigest changes every identity and fails here.
        QCryptographicHash expected(QCryptographicHash::Sha256);
        expected.addData(QByteArrayView("Sablecrest DFF identity v1FRM8DSD "));
        const QByteArray propChunk = prop();
        // A container is hashed as its ID and the number of kept sub-chunks instead of its stored
        // size; a size would change whenever a tag inside it grew. For PROP the type follows the
        // count.
        expected.addData(QByteArray("PROP") + bigEndian64(3) + "SND ");
        // Skips 4 bytes of ID, 8 of size and 4 of type.
        expected.addData(propChunk.mid(16));  // the three kept property chunks as stored
        expected.addData(fver);
        expected.addData(sound());
        expected.addData(QByteArray("DIIN") + bigEndian64(1) + emid);
        QCOMPARE(identity(form(prop() + fver + sound() + diin("T", emid))), expected.result().toHex());
    }

    // A form without chunks still has an identity, made of the prefix alone, while the layout
    // needs a sound chunk. The second file declares size 9 with only the 4 type bytes present, so
    // it is refused for its form size before any sound chunk is asked for.
    void headerOnlyFile()
    {
        QCryptographicHash expected(QCryptographicHash::Sha256);
        expected.addData(QByteArrayView("Sablecrest DFF identity v1FRM8DSD "));
        QCOMPARE(identity(form({})), expected.result().toHex());

        QString message;
        QVERIFY(!readDffChapterLayout(write(form({})), CancelToken(), message));
        QCOMPARE(message, QStringLiteral("DFF sound chunk is missing."));
        QVERIFY(!readDffChapterLayout(write("FRM8" + bigEndian64(9) + "DSD "), CancelToken(), message));
        QCOMPARE(message, QStringLiteral("Invalid DFF chapter form."));
    }

    void dstIndexByFrameSizes()
    {
        // A valid index hashes frame sizes, not positions: growing the ID3
        // chunk before the sound data keeps the identity.
        const QByteArray small = identity(dstFile(10, false));
        QCOMPARE(small.size(), 64);
        // Going from 10 to 400 tag bytes moves the sound by 390 bytes. The next case, 11 bytes, is
        // padded to 12 and moves it by 2.
        QCOMPARE(identity(dstFile(400, false)), small);
        QCOMPARE(identity(dstFile(11, false)), small);

        // An index that points at frame headers is opaque: hashed as stored,
        // so the same move changes the identity.
        const QByteArray opaque = identity(dstFile(10, true));
        QVERIFY(opaque.size() == 64 && opaque != small);
        QVERIFY(identity(dstFile(400, true)) != opaque);
    }

    void malformedFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // Eleven bytes are one short of a chunk header.
        QTest::newRow("stray bytes") << form(baseBody() + QByteArray(11, '\0'))
                                     << QStringLiteral("Invalid DFF chunk extent.");
        // Removes the pad byte after the 3-byte payload, then writes the shorter length back into
        // the size field at bytes 4 to 11. The form size is right again, so the missing pad is the
        // only defect.
        QByteArray unpadded = form(baseBody() + chunk("COMT", "odd"));
        unpadded.chop(1);
        unpadded.replace(4, 8, bigEndian64(quint64(unpadded.size()) - 12));
        QTest::newRow("missing pad") << unpadded << QStringLiteral("DFF chunk exceeds its container.");
        // The size is the largest 64-bit value. Adding an offset to it would wrap round to a small
        // number, so this row needs a bounds check that does not overflow.
        QTest::newRow("huge size") << form(chunk("FVER", bigEndian32(1)) + "COMT" + bigEndian64(~quint64(0)) + "x")
                                   << QStringLiteral("DFF chunk exceeds its container.");
        QTest::newRow("not a form") << QByteArray("FORM").append(QByteArray(20, '\0'))
                                    << QStringLiteral("Invalid DFF Form.");
        QTest::newRow("too short") << QByteArray("FRM8") << QStringLiteral("DFF file size exceeds bounds.");
        QTest::newRow("PROP type") << form(prop({}, "SNX ") + sound()) << QStringLiteral("Invalid DFF Sound Property.");
        // Two payload bytes cannot hold the 4-byte type, which gives another message than a
        // complete but wrong type.
        QTest::newRow("PROP too small") << form(chunk("PROP", "SN") + sound())
                                        << QStringLiteral("Invalid DFF property container.");
    }
    void malformedFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QString text;
        QVERIFY(identity(bytes, &text).isEmpty());
        QCOMPARE(text, message);
    }

    // Cancelling has no message of its own here: the result is empty with the same text as for a
    // wrong header. A caller has to look at the token to tell the two apart.
    void cancelledBeforeTheForm()
    {
        CancelToken token = makeCancelToken();
        token->store(true);
        QString message;
        QVERIFY(dffIdentityDigest(write(form(baseBody())), token, message).isEmpty());
        QCOMPARE(message, QStringLiteral("Invalid DFF Form."));
    }

    void formSizeMismatchHasIdentityButNoLayout()
    {
        QByteArray bytes = form(baseBody());
        // Writes the whole file length, which is 12 more than the correct form size. The digest
        // tolerates this; the chapter layout does not.
        bytes.replace(4, 8, bigEndian64(quint64(bytes.size())));
        QCOMPARE(identity(bytes).size(), 64);
        QString message;
        QVERIFY(!readDffChapterLayout(write(bytes), CancelToken(), message));
        QCOMPARE(message, QStringLiteral("Invalid DFF chapter form."));
    }

    void layoutFindsTheSingleSoundChunk()
    {
        const QByteArray head = chunk("FVER", bigEndian32(0x01050000)) + prop();
        QString message;
        const auto layout = readDffChapterLayout(write(form(head + sound() + diin("T"))), CancelToken(), message);
        QVERIFY2(layout, qPrintable(message));
        QCOMPARE(layout->soundId, QByteArray("DSD "));
        // The offset is that of the chunk header, not of the sound bytes, while the size below
        // leaves the 12 header bytes out.
        QCOMPARE(layout->soundOffset, qint64(16 + head.size()));
        QCOMPARE(layout->soundSize, quint64(64));

        // A DSD and a DST chunk together also count as several sound chunks. The offset 0 has no
        // effect, since the index is not used.
        QVERIFY(!readDffChapterLayout(write(form(head + sound() + dstChunks(0, 1).dst)), CancelToken(), message));
        QCOMPARE(message, QStringLiteral("Multiple DFF sound chunks require explicit chapter review."));
    }

    // In a moved copy the accepted range runs from the first sound byte, 12, to the position just
    // past the last, 12 + 64 = 76; both 11 and 77 are refused. When the sound stays in place, even
    // the header position 11 is accepted unchanged.
    void pointerRelocation_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::addColumn<qint64>("fromSoundStart");  // pointer minus the source's sound header offset
        QTest::addColumn<bool>("ok");
        QTest::newRow("end of sound, moved") << true << qint64(12 + 64) << true;
        QTest::newRow("first sound byte, moved") << true << qint64(12) << true;
        QTest::newRow("header byte, moved") << true << qint64(11) << false;
        QTest::newRow("past the end, moved") << true << qint64(12 + 65) << false;
        QTest::newRow("header byte, not moved") << false << qint64(11) << true;
    }
    void pointerRelocation()
    {
        QFETCH(bool, moved);
        QFETCH(qint64, fromSoundStart);
        QFETCH(bool, ok);
        const QByteArray head = chunk("FVER", bigEndian32(0x01050000)) + prop();
        // The added tag takes 12 + 100 = 112 bytes in front of the sound, and that is the distance
        // a valid pointer must move. The tag at the tail is there in both cases, so the staged
        // copy differs from the source even when nothing moves.
        const QByteArray grown = moved ? chunk("ID3 ", QByteArray(100, 't')) : QByteArray();
        const QString source = write(form(head + sound()));
        const QString staged = write(form(head + grown + sound() + chunk("ID3 ", "tail")));
        const qint64 s = 16 + head.size();
        const quint64 pointer = quint64(s + fromSoundStart);
        quint64 relocated = 0;
        QString message;
        QCOMPARE(verifyDffChapterPointers(source, staged, pointer, relocated, CancelToken(), message), ok);
        if (ok)
            QCOMPARE(relocated, pointer + quint64(grown.size()));
        else
            QCOMPARE(message, QStringLiteral("DFF chapter pointer lies outside retained sound bytes."));
    }

    void pointerChecksTheSoundExtent()
    {
        const QByteArray head = chunk("FVER", bigEndian32(0x01050000)) + prop();
        quint64 relocated = 0;
        QString message;
        // The sound starts at the same offset in both files but grows from 64 to 66 bytes, so the
        // refusal comes from its size.
        QVERIFY(!verifyDffChapterPointers(write(form(head + sound())), write(form(head + sound('S', 66))), 100,
                                          relocated, CancelToken(), message));
        QCOMPARE(message, QStringLiteral("DFF sound extent changed during chapter verification."));
        // When both layouts fail, the staged copy's reason is reported.
        QVERIFY(!verifyDffChapterPointers(write(form(head)), write("FRM8" + bigEndian64(1) + "DSD "), 100, relocated,
                                          CancelToken(), message));
        QCOMPARE(message, QStringLiteral("Invalid DFF chapter form."));
    }

    void relocationMayNotReachTheAbsentMarker()
    {
        // The staged copy is sparse: a huge ID3 chunk pushes its sound data
        // so that the end of the (odd-sized, padded) sound lands exactly on
        // 4,294,967,295, in a file of exactly 4 GiB.
        const QByteArray head = chunk("FVER", bigEndian32(0x01050000)) + prop();
        const QByteArray snd = sound('S', 65);
        const QString source = write(form(head + snd));
        const qint64 s = 16 + head.size();
        const qint64 stagedSize = 4294967296LL;
        // The sound chunk takes 12 + 65 + 1 = 78 bytes and fills the end of the file, so its
        // header is at 4,294,967,218. Its data ends 77 bytes later at 4,294,967,295, and the pad
        // byte is the last byte of the file.
        const qint64 t = stagedSize - snd.size();
        const quint64 id3Size = quint64(t - s - 12);
        // With an odd size the ID3 chunk would need a pad byte, and the sound header would no
        // longer be found at t.
        QVERIFY(id3Size % 2 == 0);
        const QString staged = m_dir.filePath(QStringLiteral("sparse.dff"));
        {
            QFile file(staged);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Only the front and the sound chunk are written; the gap reads as zeros. The
            // enclosing block closes the file before it is verified.
            QVERIFY(file.resize(stagedSize));
            const QByteArray front = "FRM8" + bigEndian64(quint64(stagedSize) - 12) + "DSD " + head + "ID3 " + bigEndian64(id3Size);
            QVERIFY(file.write(front) == front.size());
            QVERIFY(file.seek(t));
            QVERIFY(file.write(snd) == snd.size());
        }
        quint64 relocated = 0;
        QString message;
        // The end of the 65 sound bytes in the source. Moved by t - s it becomes 4,294,967,295 and
        // is refused, while one byte less gives 4,294,967,294, the highest result accepted here.
        const quint64 end = quint64(s + 12 + 65);
        QVERIFY(!verifyDffChapterPointers(source, staged, end, relocated, CancelToken(), message));
        QCOMPARE(message, QStringLiteral("DFF chapter pointer exceeds bounds after relocation."));
        QVERIFY2(verifyDffChapterPointers(source, staged, end - 1, relocated, CancelToken(), message),
                 qPrintable(message));
        QCOMPARE(relocated, quint64(4294967294ULL));
        // Frees the 4 GiB file at once; if a check above fails first, the temporary directory
        // removes it later.
        QFile::remove(staged);
    }
};

QTEST_GUILESS_MAIN(DffIdentityTest)
#include "tst_dff_identity.moc"
