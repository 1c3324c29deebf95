// The CD+G renderer: loading bounds, the packet a time maps to, keyframes,
// every executed instruction, and pictures compared with ffmpeg's own CD+G
// decoder as an independent reader.

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include "bundle/cdg_renderer.h"
#include "bundle_fixtures.h"

using hesk::core::CdgRenderer;
using namespace fixtures;

namespace {

// Builds long streams by repeating one packet. The single reserve keeps the 40,000-packet case
// from regrowing the array as it appends.
QByteArray repeated(const QByteArray& packet, qint64 count)
{
    QByteArray bytes;
    bytes.reserve(packet.size() * count);
    for (qint64 i = 0; i < count; ++i)
        bytes += packet;
    return bytes;
}

// RGBA of pixel (x, y) of the renderer's picture.
QByteArray pixel(const CdgRenderer& renderer, int x, int y)
{
    // Rows lie end to end, 300 pixels of 4 bytes each, so pixel (5, 11) starts at byte (11 * 300 +
    // 5) * 4 = 13220. Nothing checks the bounds here: callers must keep x in 0 to 299 and y in 0
    // to 215. The four bytes are copied, so the result does not follow later renders.
    return QByteArray(reinterpret_cast<const char*>(renderer.frameBuffer()) + (y * 300 + x) * 4, 4);
}

QByteArray rgba(int r, int g, int b)
{
    // Alpha is fixed at 255, so every comparison with pixel() also requires an opaque pixel. The
    // length is passed explicitly below because black and green contain zero bytes, which would
    // otherwise end the string early.
    const char bytes[4] = {char(r), char(g), char(b), char(255)};
    return QByteArray(bytes, 4);
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot named with a _data suffix supplies the rows
// for the slot of the same name. Helpers must therefore stay outside the slots section, or they
// would be run as tests too.
class CdgRendererTest : public QObject {
    Q_OBJECT

private:
    // Shared by all tests and removed with its contents when the test object is destroyed. Several
    // tests and data rows reuse a file name in it, so a test must write its input before loading
    // it.
    QTemporaryDir m_dir;

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        writeBytes(path, bytes);
        return path;
    }

    // A renderer loaded with `packets` and rendered to their end.
    bool renderAll(CdgRenderer& renderer, const QByteArray& packets, const QString& name = QStringLiteral("f.cdg"))
    {
        // A billion seconds is far past the end of any input used here, so the position stops at
        // the last packet. The result is returned as a bool because QVERIFY only leaves the
        // function it stands in; the calling test has to check it.
        return renderer.load(file(name, packets).toStdString()) && renderer.renderAt(1e9);
    }

private slots:
    // A packet is 24 bytes and a trailing part of one is dropped: 25 bytes give 1 packet, and
    // 67108864 / 24 = 2796202.67 gives 2796202. Both limits are tested on either side: one whole
    // packet is the least that loads, 64 MiB the most.
    void loadBounds_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<quint64>("packets");
        QTest::newRow("empty") << qint64(0) << false << quint64(0);
        QTest::newRow("23 bytes") << qint64(23) << false << quint64(0);
        QTest::newRow("24 bytes") << qint64(24) << true << quint64(1);
        QTest::newRow("25 bytes") << qint64(25) << true << quint64(1);
        QTest::newRow("64 MiB") << qint64(67108864) << true << quint64(2796202);
        QTest::newRow("64 MiB + 1") << qint64(67108865) << false << quint64(0);
    }
    void loadBounds()
    {
        QFETCH(qint64, size);
        QFETCH(bool, loads);
        QFETCH(quint64, packets);
        const QString path = m_dir.filePath(QStringLiteral("size.cdg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Sizing the file without writing data is enough, since only its length matters here.
        // Truncate above clears what the previous row left under the same name.
        QVERIFY(f.resize(size));
        f.close();
        CdgRenderer renderer;
        QCOMPARE(renderer.load(path.toStdString()), loads);
        QCOMPARE(renderer.packetCount(), packets);
        // Rendering must fail when nothing is loaded, so the same flag serves for both calls.
        QCOMPARE(renderer.renderAt(0), loads);
    }

    void refusesLinksAndFolders()
    {
        const QString good = file(QStringLiteral("good.cdg"), cdgPacket(1, {3}));
        const QString link = m_dir.filePath(QStringLiteral("link.cdg"));
        QVERIFY(QFile::link(good, link));
        CdgRenderer renderer;
        // The good file is loaded first so that the refusals below also show that a failed load
        // drops the earlier content: isLoaded() turns false and renderAt() fails instead of
        // showing the old picture.
        QVERIFY(renderer.load(good.toStdString()));
        // The link points to the file that has just loaded, so only its being a link can be the
        // reason for the refusal.
        QVERIFY(!renderer.load(link.toStdString()));
        QVERIFY(!renderer.isLoaded());
        QVERIFY(!renderer.load(m_dir.path().toStdString()));
        QVERIFY(!renderer.renderAt(1));
    }

    // Packets run at 300 a second, and the packet at the asked time is itself executed, so
    // position is floor(seconds * 300) + 1, held between 1 and the packet count. For 6.666 s that
    // is floor(1999.8) + 1 = 2000.
    void timeToPacket_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<quint64>("position");
        QTest::newRow("0 s: packet 0 only") << 0.0 << quint64(1);
        QTest::newRow("1 s: packets 0 to 300") << 1.0 << quint64(301);
        QTest::newRow("6.666 s: all") << 6.666 << quint64(2000);
        QTest::newRow("later: all") << 100.0 << quint64(2000);
        QTest::newRow("negative: packet 0") << -5.0 << quint64(1);
        // NaN needs a rule of its own: it fails every ordered comparison, and converting it to an
        // integer is undefined in C++.
        QTest::newRow("NaN: packet 0") << qQNaN() << quint64(1);
    }
    void timeToPacket()
    {
        QFETCH(double, seconds);
        QFETCH(quint64, position);
        CdgRenderer renderer;
        // Command 0 makes these packets do nothing, so the test sees only how time maps to
        // position.
        QVERIFY(renderer.load(file(QStringLiteral("2000.cdg"), repeated(cdgPacket(0, {}, 0), 2000)).toStdString()));
        QVERIFY(renderer.renderAt(seconds));
        QCOMPARE(renderer.position(), position);
    }

    // The interval is 1500 packets until that would need more than 128 keyframes, then the packet
    // count divided by 128, rounded up. 192000 / 128 is exactly 1500, one packet more gives 1501,
    // and 1000000 / 128 = 7812.5 gives 7813. This bounds the keyframes held for a long file.
    void keyframeInterval_data()
    {
        QTest::addColumn<qint64>("packets");
        QTest::addColumn<quint64>("interval");
        QTest::newRow("2,000") << qint64(2000) << quint64(1500);
        QTest::newRow("192,000") << qint64(192000) << quint64(1500);
        QTest::newRow("192,001") << qint64(192001) << quint64(1501);
        QTest::newRow("1,000,000") << qint64(1000000) << quint64(7813);
    }
    void keyframeInterval()
    {
        QFETCH(qint64, packets);
        QFETCH(quint64, interval);
        const QString path = m_dir.filePath(QStringLiteral("interval.cdg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.resize(packets * 24));
        f.close();
        CdgRenderer renderer;
        QVERIFY(renderer.load(path.toStdString()));
        QCOMPARE(renderer.keyframeInterval(), interval);
    }

    // Backward seeks restore the last keyframe at or before the target; short
    // forward steps continue; a keyframe ahead of the position is used.
    void keyframesAndSeeks()
    {
        CdgRenderer renderer;
        QVERIFY(renderer.load(file(QStringLiteral("40000.cdg"), repeated(cdgPacket(0, {}, 0), 40000)).toStdString()));
        QVERIFY(renderer.renderAt(20));
        QCOMPARE(renderer.position(), quint64(6001));
        QCOMPARE(renderer.executedPackets(), quint64(6001));
        // A keyframe at 1500 holds the state after 1500 executed packets. Position 6001 has just
        // passed 6000, so that one is already stored.
        QCOMPARE(renderer.keyframePositions(), (std::vector<quint64>{1500, 3000, 4500, 6000}));

        QVERIFY(renderer.renderAt(100));
        QCOMPARE(renderer.position(), quint64(30001));
        const quint64 before = renderer.executedPackets();
        QVERIFY(renderer.renderAt(19));
        QCOMPARE(renderer.position(), quint64(5701));
        // 19 s ends at position 5701. The keyframe at 6000 lies past it, so the seek restores 4500
        // and executes 1201 packets rather than starting again from 0.
        QCOMPARE(renderer.executedPackets() - before, quint64(5701 - 4500));

        // A second renderer is needed because the step to 19.5 s moves the first one away from
        // 5701, the position from which both steps must start.
        CdgRenderer other;  // the same history, then two different next steps
        QVERIFY(other.load(m_dir.filePath(QStringLiteral("40000.cdg")).toStdString()));
        QVERIFY(other.renderAt(100) && other.renderAt(19));

        const quint64 forward = renderer.executedPackets();
        QVERIFY(renderer.renderAt(19.5));
        QCOMPARE(renderer.position(), quint64(5851));
        // From 5701 to 5851 there is no keyframe on the way, so exactly the 150 packets between
        // are executed.
        QCOMPARE(renderer.executedPackets() - forward, quint64(150));

        const quint64 ahead = other.executedPackets();
        QVERIFY(other.renderAt(21));
        QCOMPARE(other.position(), quint64(6301));
        // Going on from 5701 would cost 600 packets; restoring the keyframe at 6000 costs 301. The
        // count tells the two paths apart, though both end at the same position.
        QCOMPARE(other.executedPackets() - ahead, quint64(301));
        // One keyframe for each 1500 packets up to 30000, the furthest point reached. Seeking back
        // and playing forward again neither drops nor duplicates any.
        QCOMPARE(other.keyframePositions().size(), std::size_t(20));
    }

    void startsBlackAndOpaque()
    {
        CdgRenderer renderer;
        QVERIFY(renderer.load(file(QStringLiteral("noop.cdg"), cdgPacket(0, {}, 0)).toStdString()));
        QVERIFY(renderer.renderAt(0));
        const QByteArray black = rgba(0, 0, 0);
        // Samples a grid instead of every pixel; steps of 7 and 11 do not line up with the 6 by 12
        // pixel tiles, so different places within a tile are covered.
        for (int y = 0; y < 216; y += 7)
            for (int x = 0; x < 300; x += 11)
                QCOMPARE(pixel(renderer, x, y), black);
    }

    // Each row executes a short stream and checks one pixel. Rows that expect white from colour 15
    // without loading a colour rely on the renderer's starting colour table, which has white
    // there.
    void instructions_data()
    {
        QTest::addColumn<QByteArray>("packets");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray white = cdgColours(8, {{15, 15, 15}});
        const QByteArray green = cdgColours(0, {{0, 0, 0}, {0, 15, 0}});
        QTest::newRow("memory preset") << (cdgPacket(1, {15}) ) << 150 << 100 << rgba(255, 255, 255);
        QTest::newRow("colour 3F/3F is white") << (cdgPacket(30, {0x3F, 0x3F}) + cdgPacket(1, {0})) << 5 << 5
                                               << rgba(255, 255, 255);
        // Each colour is 4 bits of red, green and blue spread over two 6-bit values: 03 holds red
        // 0 and the upper two bits of green, 30 the lower two and blue 0. Green is therefore 15,
        // which is widened to 255.
        QTest::newRow("colour 03/30 is green") << (cdgPacket(30, {0x03, 0x30}) + cdgPacket(1, {0})) << 5 << 5
                                               << rgba(0, 255, 0);
        QTest::newRow("border top") << (cdgPacket(2, {15})) << 150 << 11 << rgba(255, 255, 255);
        QTest::newRow("border left") << (cdgPacket(2, {15})) << 5 << 100 << rgba(255, 255, 255);
        // The border is one tile thick, 6 pixels at the side and 12 at the top. (6, 12) is the
        // first pixel inside it, next to the two border pixels tested above.
        QTest::newRow("border spares inside") << (cdgPacket(2, {15})) << 6 << 12 << rgba(0, 0, 0);
        // Row 1, column 2 puts the tile's top-left pixel at x = 2 * 6 = 12, y = 1 * 12 = 12. Only
        // bit 5 is set, so x = 12 takes the second colour and x = 13, checked in the next row,
        // takes the first.
        QTest::newRow("tile bit 5 is leftmost") << (white + cdgTile(0, 8, 1, 2, {0x20})) << 12 << 12
                                                << rgba(255, 255, 255);
        QTest::newRow("tile clear bit colour0") << (green + cdgTile(1, 8, 1, 2, {0x20})) << 13 << 12 << rgba(0, 255, 0);
        QTest::newRow("transparent colour ignored") << (cdgPacket(28, {15}) + cdgPacket(1, {15})) << 1 << 1
                                                    << rgba(255, 255, 255);
        // The same instruction with command 8 must leave the screen black; if the command were not
        // checked, it would be painted white.
        QTest::newRow("other command skipped") << cdgPacket(1, {15}, 8) << 1 << 1 << rgba(0, 0, 0);
    }
    void instructions()
    {
        QFETCH(QByteArray, packets);
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QByteArray, expected);
        CdgRenderer renderer;
        QVERIFY(renderAll(renderer, packets));
        QCOMPARE(pixel(renderer, x, y), expected);
    }

    void tileOutsideScreenDrawsNothing()
    {
        // Rows run from 0 to 17 and columns from 0 to 49, so 18 and 50 are the first values
        // outside. Both tile colours are 15, so a stray write inside the picture would show as
        // white on black.
        for (const QByteArray& tile : {cdgTile(15, 15, 18, 0, {63}), cdgTile(15, 15, 0, 50, {63})}) {
            CdgRenderer renderer;
            QVERIFY(renderer.load(file(QStringLiteral("t.cdg"), cdgPacket(0, {}, 0) + tile).toStdString()));
            QVERIFY(renderer.renderAt(0));
            const quint64 serial = renderer.frameSerial();
            QVERIFY(renderer.renderAt(10));
            // The position shows that the tile packet was consumed, so the unchanged serial means
            // it drew nothing, not that it was never reached.
            QCOMPARE(renderer.position(), quint64(2));
            QCOMPARE(renderer.frameSerial(), serial);
        }
    }

    void xorTwiceRestores()
    {
        // XOR acts on colour indexes, not on RGB: over colour 15, a clear bit gives 15 ^ 3 = 12
        // and a set bit 15 ^ 12 = 3. Applying the same tile again brings both back to 15.
        const QByteArray tile = cdgTile(3, 12, 4, 7, {0x2A, 0x15, 0x3F, 0, 0x01, 0x20, 1, 2, 3, 4, 5, 6}, true);
        CdgRenderer once;
        QVERIFY(renderAll(once, cdgPacket(1, {15}) + tile, QStringLiteral("x1.cdg")));
        CdgRenderer twice;
        QVERIFY(renderAll(twice, cdgPacket(1, {15}) + tile + tile, QStringLiteral("x2.cdg")));
        CdgRenderer none;
        QVERIFY(renderAll(none, cdgPacket(1, {15}), QStringLiteral("x0.cdg")));
        QVERIFY(std::memcmp(twice.frameBuffer(), none.frameBuffer(), 300 * 216 * 4) == 0);
        // Without this check the test would also pass if XOR tiles drew nothing at all.
        QVERIFY(std::memcmp(once.frameBuffer(), none.frameBuffer(), 300 * 216 * 4) != 0);
    }

    // The serial moves only when composed bytes change: a preset to the
    // colour already on screen changes nothing visible.
    void serialMovesOnlyOnChange()
    {
        CdgRenderer renderer;
        QVERIFY(renderer.load(file(QStringLiteral("s.cdg"), cdgPacket(1, {0}) + cdgPacket(1, {15})).toStdString()));
        QVERIFY(renderer.renderAt(0));
        const quint64 first = renderer.frameSerial();
        QVERIFY(renderer.renderAt(0));
        QCOMPARE(renderer.frameSerial(), first);
        QVERIFY(renderer.renderAt(1));
        // The second packet turns the black screen white. The serial goes up by one for the
        // changed picture, not by one for each pixel or tile.
        QCOMPARE(renderer.frameSerial(), first + 1);
    }

    // Scrolls against hand-built screens: a marker tile moves by whole tiles;
    // copy mode wraps, preset mode fills with data[0].
    void scrolls_data()
    {
        QTest::addColumn<QByteArray>("scroll");
        QTest::addColumn<QList<int>>("marker");  // x, y of the white pixel after the scroll
        QTest::addColumn<QList<int>>("filled");  // x, y now white by the fill (-1: none)
        // Every marker starts at (299, 215). A step is 6 pixels across or 12 down, taken modulo
        // 300 and 216 in copy mode: right gives 305 - 300 = 5, down gives 227 - 216 = 11. In the
        // second and third data values, 0x10 means right or down and 0x20 left or up.
        QTest::newRow("copy right wraps") << cdgPacket(24, {0, 0x10, 0}) << QList<int>{5, 215} << QList<int>{-1, -1};
        QTest::newRow("copy down wraps") << cdgPacket(24, {0, 0, 0x10}) << QList<int>{299, 11} << QList<int>{-1, -1};
        QTest::newRow("copy up wraps") << cdgPacket(24, {0, 0, 0x20}) << QList<int>{299, 203}
                                       << QList<int>{-1, -1};
        // The preset rows fill with colour 8, which the screen has loaded as white. Up leaves rows
        // 204 to 215 to be filled, so (100, 210) lies in the strip.
        QTest::newRow("preset up fills bottom") << cdgPacket(20, {8, 0, 0x20}) << QList<int>{299, 203}
                                                << QList<int>{100, 210};
        QTest::newRow("preset left fills right") << cdgPacket(20, {8, 0x20, 0}) << QList<int>{293, 215}
                                                 << QList<int>{297, 100};
        QTest::newRow("copy left and up wraps both") << cdgPacket(24, {0, 0x20, 0x20}) << QList<int>{293, 203}
                                                     << QList<int>{-1, -1};
        QTest::newRow("copy right and down wraps both") << cdgPacket(24, {0, 0x10, 0x10}) << QList<int>{5, 11}
                                                        << QList<int>{-1, -1};
        // The marker leaves the picture and nothing wraps, hence no marker position; the pixel
        // checked lies in the 6 columns freed on the left.
        QTest::newRow("preset right and down") << cdgPacket(20, {8, 0x10, 0x10}) << QList<int>{-1, -1}
                                               << QList<int>{3, 100};
        // Only the low four bits are set, the offsets smaller than a tile. They must not move the
        // picture.
        QTest::newRow("fine offsets only: nothing") << cdgPacket(24, {0, 0x05, 0x0B}) << QList<int>{299, 215}
                                                    << QList<int>{-1, -1};
    }
    void scrolls()
    {
        QFETCH(QByteArray, scroll);
        QFETCH(QList<int>, marker);
        QFETCH(QList<int>, filled);
        // White pixel at the bottom-right corner (tile row 17, column 49, last pixel).
        const QByteArray screen = cdgColours(8, {{15, 15, 15}})
                                  + cdgTile(0, 8, 17, 49, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
        CdgRenderer renderer;
        QVERIFY(renderAll(renderer, screen + scroll));
        const QByteArray whitePixel = rgba(255, 255, 255);
        int whites = 0;
        for (int y = 0; y < 216; ++y)
            for (int x = 0; x < 300; ++x)
                whites += pixel(renderer, x, y) == whitePixel;
        if (marker[0] >= 0)
            QCOMPARE(pixel(renderer, marker[0], marker[1]), whitePixel);
        if (filled[0] >= 0)
            QCOMPARE(pixel(renderer, filled[0], filled[1]), whitePixel);
        // Copy mode neither creates nor loses pixels, so the marker must still be the only white
        // one; this catches smears and leftovers that a single-pixel check would miss. Fill rows
        // are left out because their strip is white too.
        if (filled[0] < 0)
            QCOMPARE(whites, 1);
    }

    // Pictures of preset, border, tile (normal and XOR) and colour-table
    // fixtures equal the last frame ffmpeg's CD+G decoder gives.
    void matchesFfmpegDecoder_data()
    {
        QTest::addColumn<QByteArray>("packets");
        const QByteArray palette = cdgColours(0, {{0, 0, 0}, {15, 0, 0}, {0, 15, 0}, {0, 0, 15}, {15, 15, 0},
                                                  {0, 15, 15}, {15, 0, 15}, {8, 8, 8}})
                                   + cdgColours(8, {{15, 15, 15}, {3, 6, 9}, {12, 1, 7}, {1, 2, 3}});
        // The formulas vary colours, rows and columns together. 7 shares no factor with 50, so the
        // 40 tiles land in 40 different columns and none hides another.
        QByteArray tiles;
        for (int i = 0; i < 40; ++i)
            tiles += cdgTile(i % 12, (i * 5) % 12, i % 18, (i * 7) % 50,
                             {0x3F, 0x2A, 0x15, i, 63 - i, 0x0F, 0x30, i * 3, 1, 2, 4, 8});
        QByteArray xorTiles;
        for (int i = 0; i < 40; ++i)
            xorTiles += cdgTile(i % 8, 8 + i % 4, (i * 3) % 18, (i * 11) % 50, {0x21, 0x12, 0x0C, i, 5, 9}, true);
        QTest::newRow("preset") << (palette + cdgPacket(1, {9}));
        QTest::newRow("border") << (palette + cdgPacket(1, {2}) + cdgPacket(2, {11}));
        QTest::newRow("tiles") << (palette + cdgPacket(1, {1}) + tiles);
        // The XOR tiles go over a screen that already holds normal tiles, so the order of the
        // packets matters.
        QTest::newRow("tiles xor") << (palette + cdgPacket(1, {3}) + tiles + xorTiles);
    }
    void matchesFfmpegDecoder()
    {
        QFETCH(QByteArray, packets);
        const QString path = file(QStringLiteral("ffmpeg.cdg"), packets);
        QByteArray raw;
        QVERIFY(runFfmpeg({QStringLiteral("-f"), QStringLiteral("cdg"), QStringLiteral("-i"), path,
                           QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("rgba"), QStringLiteral("-")},
                          &raw));
        const int frameBytes = 300 * 216 * 4;
        QVERIFY(raw.size() >= frameBytes);
        // ffmpeg may write several frames as the picture builds up. The final one matches a
        // renderer that has executed every packet.
        const QByteArray last = raw.right(frameBytes);
        CdgRenderer renderer;
        QVERIFY(renderAll(renderer, packets));
        int differing = 0;
        // Counting differing pixels, instead of comparing the buffers whole, makes a failure
        // report how far apart the pictures are.
        for (int i = 0; i < 300 * 216; ++i)  // colour only: ffmpeg may mark a transparent index
            differing += std::memcmp(renderer.frameBuffer() + i * 4, last.constData() + i * 4, 3) != 0;
        QCOMPARE(differing, 0);
    }
};

// Needs no display: the test runs with a QCoreApplication only. The moc include below is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(CdgRendererTest)
#include "tst_cdg_renderer.moc"
