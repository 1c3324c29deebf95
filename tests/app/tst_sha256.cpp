/*
 * Checks Sha256 against Qt's QCryptographicHash over a grid of message and block sizes, through
 * both incremental feeding and the one-shot call. A fixed digest for "abc" adds a reference that
 * does not depend on Qt.
 */
#include <QCryptographicHash>
#include <QtTest>

#include "core/sha256.h"

using sablecrest::Sha256;

// The content hash must give the same digests as any other SHA-256: files
// hashed before stay comparable with files hashed now.
class Sha256Test : public QObject {
    Q_OBJECT

private slots:
    void matchesAnIndependentImplementation_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("block");
        // Padding takes at least 9 bytes, so 55 is the longest message that fits one 64-byte block
        // (55 + 1 + 8 = 64) and 56 spills into a second.
        for (int size : {0, 1, 55, 56, 63, 64, 65, 1000, 1048576 + 3})
            for (int block : {1, 64, 4096, 1048576}) {
                if (size > 70000 && block < 4096) continue;
                QTest::addRow("%d bytes in blocks of %d", size, block) << size << block;
            }
    }

    void matchesAnIndependentImplementation()
    {
        QFETCH(int, size);
        QFETCH(int, block);
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);

        Sha256 sha;
        // Size 0 skips the loop, so result() runs without any addData(). Size 65 with block 64
        // feeds 64 bytes, then 1.
        for (int at = 0; at < size; at += block) sha.addData(QByteArrayView(bytes).sliced(at, qMin(block, size - at)));
        const QByteArray expected = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        QCOMPARE(sha.result(), expected);
        QCOMPARE(sha.result(), expected);  // a second call answers the same digest
        QCOMPARE(Sha256::hash(bytes), expected);
    }

    void knownDigest()
    {
        QCOMPARE(Sha256::hash("abc").toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }
};

QTEST_APPLESS_MAIN(Sha256Test)
#include "tst_sha256.moc"
