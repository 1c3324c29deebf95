/*
 * Checks the arithmetic behind an edited audio timeline: a list of source ranges in milliseconds,
 * played one after another, forms the output. Table rows feed clip lists to the pure functions
 * that measure a list, map positions between output and source, slice and replace ranges, read a
 * typed selection length and build an ffmpeg filter graph. Each of these tests pairs a data
 * function, which fills the rows, with a test function of the same name that fetches them by
 * column name. Column names and types therefore have to agree between the two. The remaining tests
 * cover the clip limit, locale independence and equality of edit states.
 */
#include <QtTest>

#include <cmath>
#include <limits>

#include "audio/edit_render.h"
#include "audio/edit_state.h"

using namespace sablecrest;

// QTest::addColumn and QFETCH pass values through QVariant, so the list type has to be known to
// the meta-type system. The macro belongs at global scope, which is why the name is written with
// its namespace.
Q_DECLARE_METATYPE(sablecrest::EditList)

namespace {

// A bare braced list cannot be an operand of the row's << operator, so this function gives it a
// type.
EditList list(std::initializer_list<ClipRange> clips) { return EditList(clips); }

// Turns a list into text such as [{0, 1000}, {2000, 3000}] for failure messages, so that a failed
// slice or replace shows what came back.
QString show(const EditList& clips)
{
    QStringList parts;
    for (const ClipRange& c : clips)
        parts << QStringLiteral("{%1, %2}").arg(c.sourceStart).arg(c.sourceEnd);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Source 1000 to 2000 is left out, so the output lasts 2000 ms and its join lies at output 1000.
// Many expected values below follow from these two numbers.
const EditList kGapped = list({{0, 1000}, {2000, 3000}});

}  // namespace

class AudioEditListTest : public QObject {
    Q_OBJECT

private slots:
    void duration_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("empty") << EditList() << qint64(0);
        QTest::newRow("gapped") << kGapped << qint64(2000);
        // A clip needs a start of at least 0 and an end after its start. One bad clip makes the
        // whole list invalid, reported as -1, which stays distinct from the 0 of an empty list.
        QTest::newRow("empty clip") << list({{0, 0}}) << qint64(-1);
        QTest::newRow("reversed clip") << list({{0, 10}, {5, 3}}) << qint64(-1);
        QTest::newRow("negative start") << list({{-1, 10}}) << qint64(-1);
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("largest") << list({{0, max}}) << max;
        // The first clip alone already reaches the largest qint64, so adding 1 ms cannot be
        // represented. The sum has to be reported as invalid instead of wrapping round.
        QTest::newRow("overflow") << list({{0, max}, {0, 1}}) << qint64(-1);
    }
    void duration()
    {
        QFETCH(EditList, clips);
        QFETCH(qint64, expected);
        QCOMPARE(clipListDuration(clips), expected);
    }

    void positions_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<qint64>("output");
        QTest::addColumn<qint64>("source");
        QTest::newRow("empty") << EditList() << qint64(7) << qint64(0);
        QTest::newRow("inside first") << kGapped << qint64(999) << qint64(999);
        // Clips are half open: output 999 is still source 999, while output 1000 is the first
        // position of the second clip, source 2000.
        QTest::newRow("join belongs to next") << kGapped << qint64(1000) << qint64(2000);
        // No clip contains the output end itself, so it maps to the end of the last clip. Later
        // positions are held at that same value.
        QTest::newRow("output end") << kGapped << qint64(2000) << qint64(3000);
        QTest::newRow("past end") << kGapped << qint64(5000) << qint64(3000);
        QTest::newRow("negative") << kGapped << qint64(-5) << qint64(0);
    }
    void positions()
    {
        QFETCH(EditList, clips);
        QFETCH(qint64, output);
        QFETCH(qint64, source);
        QCOMPARE(outputToSourcePosition(clips, output), source);
    }

    void sourcePositions_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<qint64>("source");
        QTest::addColumn<qint64>("output");
        QTest::newRow("empty") << EditList() << qint64(500) << qint64(0);
        QTest::newRow("kept") << kGapped << qint64(500) << qint64(500);
        // A source position that was cut out lands on the join where its gap closed, here output
        // 1000.
        QTest::newRow("removed gap") << kGapped << qint64(1500) << qint64(1000);
        // 500 ms into the second clip, after the 1000 ms of the first, gives output 1500.
        QTest::newRow("second clip") << kGapped << qint64(2500) << qint64(1500);
        QTest::newRow("past end") << kGapped << qint64(3500) << qint64(2000);
        // The earliest clip in list order decides for a repeated span.
        QTest::newRow("repeated") << list({{0, 1000}, {0, 1000}}) << qint64(300) << qint64(300);
        // Source 500 lies before the first listed clip, which begins at 2000, so the answer is
        // that clip's output start, 0. The second clip does hold source 500, at output 1500, but
        // list order decides.
        QTest::newRow("out of order") << list({{2000, 3000}, {0, 1000}}) << qint64(500) << qint64(0);
    }
    void sourcePositions()
    {
        QFETCH(EditList, clips);
        QFETCH(qint64, source);
        QFETCH(qint64, output);
        QCOMPARE(sourceToOutputPosition(clips, source), output);
    }

    void slice_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<EditList>("expected");
        // Output 500 to 1500 takes the last 500 ms of the first clip and the first 500 ms of the
        // second, so one range comes back as two pieces.
        QTest::newRow("across a join") << kGapped << qint64(500) << qint64(1500)
                                       << list({{500, 1000}, {2000, 2500}});
        // An end past the output is cut back to it when slicing. Replacing treats the same input
        // as an error, as the rows of replace_data show.
        QTest::newRow("beyond the end") << kGapped << qint64(0) << qint64(9999) << kGapped;
        QTest::newRow("at the end") << kGapped << qint64(2000) << qint64(2500) << EditList();
        QTest::newRow("empty range") << kGapped << qint64(700) << qint64(700) << EditList();
        QTest::newRow("negative start") << kGapped << qint64(-1) << qint64(500) << EditList();
        // Output 0 to 500 lies wholly within the valid first clip, yet the reversed second clip
        // still makes the result empty.
        QTest::newRow("invalid list") << list({{0, 1000}, {5, 3}}) << qint64(0) << qint64(500) << EditList();
        // Pieces are not merged.
        QTest::newRow("adjacent pieces") << list({{0, 500}, {500, 1000}}) << qint64(0) << qint64(1000)
                                         << list({{0, 500}, {500, 1000}});
    }
    void slice()
    {
        QFETCH(EditList, clips);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(EditList, expected);
        const EditList got = sliceClipRange(clips, start, end);
        QVERIFY2(got == expected, qPrintable(show(got)));
    }

    void replace_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<EditList>("inserted");
        QTest::addColumn<EditList>("expected");
        const EditList whole = list({{0, 3000}});
        // Deleting is replacing with an empty list. Removing 1000 to 2000 splits the single clip
        // into the two of kGapped.
        QTest::newRow("delete") << whole << qint64(1000) << qint64(2000) << EditList() << kGapped;
        // An empty range inserts at that position. The pieces 0-1000, 1000-2000 and 2000-3000
        // touch in the source, so they join into one clip and the earlier deletion is undone
        // exactly.
        QTest::newRow("reinsert merges") << kGapped << qint64(1000) << qint64(1000) << list({{1000, 2000}})
                                         << whole;
        QTest::newRow("no merge after a reversed neighbour")
            << whole << qint64(1000) << qint64(1000) << list({{0, 500}})
            << list({{0, 1000}, {0, 500}, {1000, 3000}});
        // Had the end been cut back to 3000, everything would have been deleted. The refusal
        // returns the list unchanged, and so do the refusals in the next rows.
        QTest::newRow("end beyond duration") << whole << qint64(0) << qint64(4000) << EditList() << whole;
        QTest::newRow("negative start") << whole << qint64(-1) << qint64(10) << EditList() << whole;
        QTest::newRow("reversed range") << whole << qint64(20) << qint64(10) << EditList() << whole;
        const EditList invalid = list({{-1, 10}});
        QTest::newRow("invalid list") << invalid << qint64(0) << qint64(0) << list({{0, 5}}) << invalid;
        QTest::newRow("replace all") << kGapped << qint64(0) << qint64(2000) << list({{7, 9}}) << list({{7, 9}});
    }
    void replace()
    {
        QFETCH(EditList, clips);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(EditList, inserted);
        QFETCH(EditList, expected);
        const EditList got = replaceClipRange(clips, start, end, inserted);
        QVERIFY2(got == expected, qPrintable(show(got)));
    }

    void selectionLength_data()
    {
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<qint64>("c");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<QString>("message");
        const QString open = QStringLiteral("Open a timeline first.");
        const QString seconds = QStringLiteral("Use seconds with up to three decimal places, such as 2.6.");
        const QString zero = QStringLiteral("Selection length must be greater than zero.");
        // The three numbers are the current selection start, its end and the timeline length. Then
        // come the typed text, whether it is accepted, the resulting range and the message, which
        // is empty on success.
        auto row = [](const char* name, qint64 a, qint64 b, qint64 c, const QString& text, bool ok, qint64 s,
                      qint64 e, const QString& message) {
            QTest::newRow(name) << a << b << c << text << ok << s << e << message;
        };
        row("comma", 1000, 2000, 10000, "2,6", true, 1000, 3600, {});
        row("leading point, blanks", 1000, 2000, 10000, "  .5 \t", true, 1000, 1500, {});
        row("whole seconds", 1000, 2000, 10000, "2", true, 1000, 3000, {});
        // 1000 + 9000 reaches the timeline end exactly, so the start can stay. In the next row
        // 1000 + 9500 would overshoot by 500, and the start moves back to 500 to keep the typed
        // length.
        row("start stays", 1000, 2000, 10000, "9", true, 1000, 10000, {});
        row("start moves back", 1000, 2000, 10000, "9.5", true, 500, 10000, {});
        row("three decimals", 1000, 2000, 10000, "1.125", true, 1000, 2125, {});
        row("two decimals", 1000, 2000, 10000, "1.25", true, 1000, 2250, {});
        row("point without digits", 1000, 2000, 10000, "2.", false, 0, 0, seconds);
        row("negative", 1000, 2000, 10000, "-1", false, 0, 0, seconds);
        row("four decimals", 1000, 2000, 10000, "1.2345", false, 0, 0, seconds);
        row("inner blank", 1000, 2000, 10000, "1 5", false, 0, 0, seconds);
        row("empty", 1000, 2000, 10000, "", false, 0, 0, seconds);
        // The text is the Arabic-Indic digit three. It counts as a digit in Unicode, but the
        // parser accepts ASCII digits alone.
        row("other digits", 1000, 2000, 10000, QString::fromUtf8("\u0663"), false, 0, 0, seconds);
        row("zero", 1000, 2000, 10000, "0", false, 0, 0, zero);
        row("zero decimals", 1000, 2000, 10000, "0.000", false, 0, 0, zero);
        // A selection that ends at the timeline end and starts later than 0 keeps its end: 10000 -
        // 3000 gives a start of 7000. When it covers the whole timeline, as in the next row, the
        // start is kept instead.
        row("end stays", 4000, 10000, 10000, "3", true, 7000, 10000, {});
        row("start at zero stays", 0, 10000, 10000, "3", true, 0, 3000, {});
        row("no selection", 5000, 5000, 10000, "1", true, 5000, 6000, {});
        row("29 digits", 0, 0, 10000, QString(29, QLatin1Char('1')), false, 0, 0, seconds);
        row("longer than 32", 0, 0, 10000, QString(28, QLatin1Char('1')) + ".12345", false, 0, 0, seconds);
        // The number is too large for 64 bits but well formed, so it is accepted and limited to
        // the timeline length. The next row does the same with a value that fits an unsigned
        // 64-bit integer until it is multiplied by 1000.
        row("23 digits", 0, 0, 10000, QString(23, QLatin1Char('9')), true, 0, 10000, {});
        row("largest unsigned", 0, 0, 10000, "18446744073709551615", true, 0, 10000, {});
        // 28 digits, the point and three decimals make exactly 32 characters, the longest text
        // accepted. The value is 1 ms.
        row("28 digits with decimals", 0, 0, 10000, QString(28, QLatin1Char('0')) + ".001", true, 0, 1, {});
        row("no timeline", 0, 0, 0, "1", false, 0, 0, open);
        row("timeline too long", 0, 0, 43200001, "1", false, 0, 0, open);
        // 43200 seconds are 43200000 ms, or 12 hours, the longest timeline admitted. One
        // millisecond more is refused in the row above.
        row("longest timeline", 0, 0, 43200000, "43200", true, 0, 43200000, {});
        row("negative start", -1, 0, 10000, "1", false, 0, 0, open);
        row("end before start", 20, 10, 10000, "1", false, 0, 0, open);
        row("end beyond timeline", 0, 10001, 10000, "1", false, 0, 0, open);
    }
    void selectionLength()
    {
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(qint64, c);
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(QString, message);
        // The start values cannot come from a valid result, so a refused call that writes to the
        // range shows up. The message starts as "stale" because a successful call has to clear it.
        qint64 s = -7, e = -7;
        QString said = QStringLiteral("stale");
        QCOMPARE(parseSelectionLength(a, b, c, text, s, e, said), ok);
        QCOMPARE(said, message);
        QCOMPARE(s, ok ? start : -7);  // a refusal leaves the range alone
        QCOMPARE(e, ok ? end : -7);
    }

    void graphText_data()
    {
        QTest::addColumn<EditList>("clips");
        QTest::addColumn<double>("gain");
        QTest::addColumn<qint64>("fadeIn");
        QTest::addColumn<qint64>("fadeOut");
        QTest::addColumn<QString>("graph");
        // The clips last 1000 and 1500 ms, so the output is 2500 ms and a fade-out of 500 ms
        // starts at 2.000. The input is split first, since a filter graph label can be consumed
        // just once.
        QTest::newRow("two clips, gain and fades")
            << list({{0, 1000}, {3000, 4500}}) << -3.0 << qint64(250) << qint64(500)
            << QStringLiteral("[0:a:0]asplit=2[s0][s1];[s0]atrim=start=0.000:end=1.000,asetpts=PTS-STARTPTS[a0];"
                              "[s1]atrim=start=3.000:end=4.500,asetpts=PTS-STARTPTS[a1];[a0][a1]concat=n=2:v=0:a=1,"
                              "volume=-3.000000dB:precision=double,afade=t=in:st=0:d=0.250,"
                              "afade=t=out:st=2.000:d=0.500[out]");
        // A single clip needs neither asplit nor concat; anull takes the place of concat. Fades of
        // zero length are left out, while the volume filter is written even at 0 dB.
        QTest::newRow("one plain clip")
            << list({{0, 2500}}) << 0.0 << qint64(0) << qint64(0)
            << QStringLiteral("[0:a:0]atrim=start=0.000:end=2.500,asetpts=PTS-STARTPTS[a0];"
                              "[a0]anull,volume=0.000000dB:precision=double[out]");
        // Each fade is checked against the output length by itself. Both last 800 of 1000 ms, so
        // the fade-out begins at 0.200 while the fade-in is still running.
        QTest::newRow("largest gain, overlapping fades")
            << list({{5, 1005}}) << 24.0 << qint64(800) << qint64(800)
            << QStringLiteral("[0:a:0]atrim=start=0.005:end=1.005,asetpts=PTS-STARTPTS[a0];[a0]anull,"
                              "volume=24.000000dB:precision=double,afade=t=in:st=0:d=0.800,"
                              "afade=t=out:st=0.200:d=0.800[out]");
        // Plain formatting of -0.0 would print a minus sign, but the graph has to read the same as
        // for a gain of 0.
        QTest::newRow("negative zero gain") << list({{0, 10}}) << -0.0 << qint64(0) << qint64(0)
                                            << QStringLiteral("[0:a:0]atrim=start=0.000:end=0.010,asetpts=PTS-"
                                                              "STARTPTS[a0];[a0]anull,volume=0.000000dB:"
                                                              "precision=double[out]");
        const EditList ok = list({{0, 1000}});
        // From here on each row breaks one limit, and the builder answers with an empty string.
        QTest::newRow("gain above 24") << ok << 24.1 << qint64(0) << qint64(0) << QString();
        QTest::newRow("gain below -60") << ok << -60.5 << qint64(0) << qint64(0) << QString();
        QTest::newRow("NaN gain") << ok << std::nan("") << qint64(0) << qint64(0) << QString();
        QTest::newRow("infinite gain") << ok << -std::numeric_limits<double>::infinity() << qint64(0) << qint64(0) << QString();
        QTest::newRow("fade longer than output") << ok << 0.0 << qint64(1001) << qint64(0) << QString();
        QTest::newRow("negative fade") << ok << 0.0 << qint64(0) << qint64(-1) << QString();
        QTest::newRow("shorter than 10 ms") << list({{0, 9}}) << 0.0 << qint64(0) << qint64(0) << QString();
        QTest::newRow("longer than 12 hours") << list({{0, 43200001}}) << 0.0 << qint64(0) << qint64(0)
                                              << QString();
        QTest::newRow("no clips") << EditList() << 0.0 << qint64(0) << qint64(0) << QString();
        QTest::newRow("invalid clip") << list({{0, 1000}, {50, 50}}) << 0.0 << qint64(0) << qint64(0)
                                      << QString();
        EditList many;
        for (int i = 0; i < 65; ++i)
            many.append({i * 100, i * 100 + 50});
        // 65 clips of 50 ms last 3250 ms together, well within the length limits, so the clip
        // count alone causes the refusal.
        QTest::newRow("65 clips") << many << 0.0 << qint64(0) << qint64(0) << QString();
    }
    void graphText()
    {
        QFETCH(EditList, clips);
        QFETCH(double, gain);
        QFETCH(qint64, fadeIn);
        QFETCH(qint64, fadeOut);
        QFETCH(QString, graph);
        QCOMPARE(buildEditFilterGraph(clips, {gain, fadeIn, fadeOut}), graph);
    }

    // The last accepted count, one below the refused row of 65. Labels count from 0, so the last
    // clip is number 63 and starts at source 6300.
    void sixtyFourClipsAreRenderable()
    {
        EditList clips;
        for (int i = 0; i < 64; ++i)
            clips.append({i * 100, i * 100 + 50});
        const QString graph = buildEditFilterGraph(clips, {});
        QVERIFY(graph.startsWith(QStringLiteral("[0:a:0]asplit=64[s0]")));
        QVERIFY(graph.contains(QStringLiteral("[s63]atrim=start=6.300:end=6.350,asetpts=PTS-STARTPTS[a63];")));
        QVERIFY(graph.contains(QStringLiteral("[a63]concat=n=64:v=0:a=1,")));
    }

    // Numbers stay in the C form whatever the user's locale.
    void graphIgnoresTheLocale()
    {
        const QLocale previous;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString graph = buildEditFilterGraph(list({{1500, 2750}}), {-3.5, 1000, 0});
        // Restored before the checks, because a failing QVERIFY2 returns at once and would leave
        // the German default to later tests.
        QLocale::setDefault(previous);
        QVERIFY2(graph.contains(QStringLiteral("start=1.500:end=2.750")), qPrintable(graph));
        QVERIFY2(graph.contains(QStringLiteral("volume=-3.500000dB")), qPrintable(graph));
        QVERIFY2(graph.contains(QStringLiteral("d=1.000")), qPrintable(graph));
    }

    void editStateEquality()
    {
        const EditState a{kGapped, -3.0, 100, 200};
        EditState b = a;
        QVERIFY(a == b);
        b.clips.append({5000, 6000});
        QVERIFY(!(a == b));
        b = a;
        // A difference of 1 ms in one fade is enough to make two states unequal.
        b.fadeOut = 201;
        QVERIFY(!(a == b));
        EditState nan = a;
        nan.gainDb = std::nan("");
        QVERIFY(!(nan == nan));  // a NaN gain is never equal, not even to itself
        QCOMPARE(a.effects().gainDb, -3.0);
        QCOMPARE(a.effects().fadeIn, qint64(100));
        QCOMPARE(a.effects().fadeOut, qint64(200));
    }
};

// No window or clipboard is used here, so a QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(AudioEditListTest)
#include "tst_audio_edit_list.moc"
