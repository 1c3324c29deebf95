// The bundle session end to end: plan edits with their refusals and history,
// the session-only clipboard, EQ points through the clip mapping, the jobs
// (open, preview, save copy, export, analysis) and the CD+G frames it
// publishes, on a 4 s bundle built in a scratch folder.

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <limits>

#include "bundle/bundle_open.h"
#include "bundle/cdg_renderer.h"
#include "bundle_fixtures.h"
#include "bundle_session/bundle_session.h"
#include "core/technical.h"
#include "editor/timeline_tools.h"
#include "playback/media_player.h"

using namespace sablecrest;
using namespace fixtures;

namespace {

// Fifteen equal gains, the band count a full EQ point needs here; eqPointValidation_data drops one
// to get the refused length of fourteen.
QVariantList gainsOf(double value)
{
    QVariantList gains;
    for (int i = 0; i < 15; ++i)
        gains.append(value);
    return gains;
}

// Session calls take a row index, while the fixtures name lanes by id, so tests look the row up
// instead of assuming an order. An unknown id gives -1, which setSelectedTrack ignores without a
// signal, so a misspelt id shows up only in later checks.
int laneIndex(const BundleSession& session, const QString& id)
{
    const QVariantList rows = session.tracks();
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toMap().value(QStringLiteral("id")).toString() == id)
            return i;
    return -1;
}

}  // namespace

// Each test builds its own BundleSession, so plans, history and selection never carry over. What
// the tests share is the scratch folder, the two source bundles written once in initTestCase, and
// the frame provider. Edits stay in the session, and saves and exports go to names of their own,
// so the source bundles can be reopened in any order.
class BundleSessionTest : public QObject {
    Q_OBJECT

private:
    // Holds the bundles and every output, and is deleted with its contents when the test object
    // goes. Tests that write here need distinct file names.
    QTemporaryDir m_dir;
    QString m_bundle;
    // A second bundle with one capture file and a manifest, and no CD+G file written beside them:
    // opening it has to leave cdgSource() empty.
    QString m_plain;
    // Sessions hold a pointer to this, so it is a member and outlives the sessions, which are
    // locals of the test functions.
    CdgFrameProvider m_provider;

    // Call it right after starting a job. The result is applied only once the event loop runs, so
    // a finish cannot slip by between the start and this wait; jobsBusyUntilApplied checks that
    // for saves, previews and analyses.
    bool waitFor(BundleSession& session, const QString& kind, bool* ok = nullptr)
    {
        return fixtures::waitForBundleJob(session, kind, ok);
    }

    // True only if the open both finished and succeeded. Tests that expect a failed open call
    // open() and waitFor() themselves, to tell a refusal from a timeout.
    bool openIn(BundleSession& session, const QString& path)
    {
        session.open(QUrl::fromLocalFile(path));
        bool ok = false;
        // The && matters: ok is written by the wait on its left and must be read after it.
        return waitFor(session, QStringLiteral("open"), &ok) && ok;
    }

private slots:
    // Qt Test runs this once before the other tests, and a failed check here skips them all, so
    // they can rely on both bundles being there.
    void initTestCase()
    {
        // Set before the first session is constructed, since previewPlaysAndEditsDropIt really
        // starts playback.
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_bundle = m_dir.filePath(QStringLiteral("Take.hesk"));
        QVERIFY(writeSessionBundle(m_bundle));
        m_plain = m_dir.filePath(QStringLiteral("Plain.hesk"));
        QVERIFY(writeCaptureWav(m_plain + QStringLiteral("/capture/take.wav"), {440}, 1.0));
        QVERIFY(writeJson(m_plain + QStringLiteral("/manifest.json"), bundleManifest(1)));
    }

    void opensWithRowsAndProperties()
    {
        BundleSession session(&m_provider, nullptr);
        QCOMPARE(session.status(), QStringLiteral("Open a Hesk bundle to begin."));
        // Compared as float because that comparison tolerates a relative error of about 1e-5. As
        // doubles the tolerance is about 1e-12, and a 0.65 that had passed through a float would
        // fail.
        QCOMPARE(float(session.volume()), 0.65f);
        // propertyCount() includes inherited properties and propertyOffset() is the number of
        // those, so the difference is what BundleSession declares itself. Adding or removing a
        // property means changing this 37.
        QCOMPARE(session.metaObject()->propertyCount() - session.metaObject()->propertyOffset(), 37);
        QVERIFY(openIn(session, m_bundle));
        QVERIFY(session.loaded() && !session.edited());
        QCOMPARE(session.fileName(), QStringLiteral("Take.hesk"));
        // The fixture is 4 s long; 10 ms of slack allows for rounding of the decoded length.
        QVERIFY(session.sourceDuration() >= 3990);
        const QVariantList rows = session.tracks();
        QCOMPARE(rows.size(), 4);
        // Uncaptured lanes stay in the list with the same eight keys, but with an empty peak list;
        // captured ones carry exactly 512 peaks.
        for (const QVariant& row : rows) {
            const QVariantMap map = row.toMap();
            QCOMPARE(QStringList(map.keys()).size(), 8);
            QCOMPARE(map.value(QStringLiteral("peaks")).toList().size(), map.value(QStringLiteral("available")).toBool() ? 512 : 0);
        }
        const int uncaptured = laneIndex(session, QStringLiteral("spare"));
        QVERIFY(uncaptured >= 0);
        QVERIFY(!rows[uncaptured].toMap().value(QStringLiteral("available")).toBool());
        // A lane without a capture cannot be mixed: the call must leave no history entry.
        session.setTrackMix(uncaptured, true, false, 0);
        QVERIFY(!session.canUndo());
        QCOMPARE(session.eqPresets().size(), 5);
        QCOMPARE(session.eqPresets().at(1).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Vocal Lift"));
    }

    // One session runs through all the steps, so each builds on the history the earlier ones left.
    // The redo entries left by the undo loop are the probe: a refused or empty edit must not
    // discard them.
    void historyAndRefusals()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        const int lane = laneIndex(session, QStringLiteral("lane0"));
        // An equal candidate pushes nothing and leaves the status alone.
        session.setTrackMix(lane, false, false, 0.0);
        QVERIFY(!session.canUndo());
        // 51 accepted edits keep 50 plans: the opening plan is out of reach.
        for (int i = 1; i <= 51; ++i)
            session.setTrackMix(lane, false, false, -0.5 * i);
        // Counted by draining the history, since the session is asked only whether another undo is
        // possible.
        int undos = 0;
        while (session.canUndo()) {
            session.undo();
            ++undos;
        }
        // The 51 edits would leave 51 earlier plans to return to, gains 0, -0.5, ... -25.0. With a
        // limit of 50 the oldest, gain 0, is dropped, so the last undo lands on the first edit,
        // -0.5, and the session still counts as edited.
        QCOMPARE(undos, 50);
        QCOMPARE(session.tracks()[lane].toMap().value(QStringLiteral("gainDb")).toDouble(), -0.5);
        QVERIFY(session.edited());
        // One step forward from -0.5 is the second edit, -0.5 * 2 = -1.0.
        session.redo();
        QCOMPARE(session.tracks()[lane].toMap().value(QStringLiteral("gainDb")).toDouble(), -1.0);
        // A gain out of range is refused with the validation text.
        session.setTrackMix(lane, false, false, 13.0);
        QCOMPARE(session.status(), QStringLiteral("Invalid track gain or EQ count."));
        // The refusal happens before history is touched, so the 49 plans still ahead remain
        // redoable.
        QVERIFY(session.canRedo());
        // A trim shorter than 10 ms is refused; selection and playhead still move.
        session.select(1000, 1005);
        // The playhead is put away from 0 so that the check for position 0 below shows that trim()
        // moved it.
        session.scrubOutput(2000);
        session.trim();
        QCOMPARE(session.status(), QStringLiteral("Keep 10 ms to 12 hours in at most 64 clips."));
        // No clip has been cut so far, so an unchanged timeline is as long as the source.
        QCOMPARE(session.outputDuration(), session.sourceDuration());
        QCOMPARE(session.selectionStart(), 0);
        QCOMPARE(session.selectionEnd(), 0);
        QCOMPARE(session.timelinePosition(), 0);
        // A trim of the whole timeline changes nothing and says so.
        session.select(0, session.outputDuration());
        session.trim();
        QCOMPARE(session.status(), QStringLiteral("Nothing to trim: the selection holds the whole timeline."));
        QVERIFY(session.canRedo());
        QCOMPARE(session.selectionEnd(), 0);
        // A cut whose removal is refused copies nothing.
        session.select(0, session.outputDuration());
        QSignalSpy clipboard(&session, &BundleSession::clipboardChanged);
        // Removing the whole timeline would leave less than the 10 ms minimum. The removal has to
        // be accepted before the clip is published, or a failed cut would replace what was on the
        // clipboard.
        session.cut();
        QCOMPARE(clipboard.count(), 0);
        QVERIFY(!session.canPaste());
        // Reset, then undo brings the edited plan back.
        session.reset();
        QCOMPARE(session.status(), QStringLiteral("Original bundle mix restored. Undo can recover edits."));
        QVERIFY(!session.edited());
        // Reset is itself a history step, so a single undo returns to the plan with the gain of
        // -1.0.
        session.undo();
        QVERIFY(session.edited());
    }

    // An end of -1 stands for "the larger argument, cut to the timeline's length". The row cannot
    // hold that number, because the length is known only after the bundle is open.
    void selectionRules_data()
    {
        QTest::addColumn<qlonglong>("a");
        QTest::addColumn<qlonglong>("b");
        QTest::addColumn<qlonglong>("start");
        QTest::addColumn<qlonglong>("end");
        // 5000 lies past the end of a 4 s timeline, so this row covers swapping and clamping
        // together: start 1000, end at the timeline's length.
        QTest::newRow("reversed") << 5000LL << 1000LL << 1000LL << -1LL;
        QTest::newRow("clamped") << -10LL << 1000000000LL << 0LL << -1LL;
        QTest::newRow("ordered") << 100LL << 300LL << 100LL << 300LL;
    }

    void selectionRules()
    {
        QFETCH(qlonglong, a);
        QFETCH(qlonglong, b);
        QFETCH(qlonglong, start);
        QFETCH(qlonglong, end);
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.select(a, b);
        QCOMPARE(session.selectionStart(), start);
        // For the clamped row max(-10, 1000000000) is cut to outputDuration(); for the ordered row
        // the end is given as 300 and compared directly.
        QCOMPARE(session.selectionEnd(), end < 0 ? std::min<qlonglong>(std::max(a, b), session.outputDuration()) : end);
    }

    void selectionDurationAndGuards()
    {
        BundleSession session(&m_provider, nullptr);
        // With no bundle open there is no timeline to select on, so the call reports false.
        QVERIFY(!session.setSelectionDuration(QStringLiteral("2")));
        QVERIFY(openIn(session, m_bundle));
        session.scrubOutput(1000);
        // The typed text is in seconds and the selection starts at the playhead: 1000 + 2 * 1000 =
        // 3000.
        QVERIFY(session.setSelectionDuration(QStringLiteral("2")));
        QCOMPARE(session.selectionStart(), 1000);
        QCOMPARE(session.selectionEnd(), 3000);
        QCOMPARE(session.status(), QStringLiteral("Selection · 2.000 seconds"));
        // Text that is not a number is refused without disturbing the selection made before.
        QVERIFY(!session.setSelectionDuration(QStringLiteral("x")));
        QCOMPARE(session.selectionEnd(), 3000);
        QSignalSpy changed(&session, &BundleSession::changed);
        session.setSelectedTrack(-1);
        // The row count is one past the last valid index, so together with -1 this tests both
        // edges of the range.
        session.setSelectedTrack(int(session.tracks().size()));
        QCOMPARE(changed.count(), 0);
        // NaN compares false with every bound, so a range check alone may let it through; the old
        // volume has to stay.
        session.setVolume(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(float(session.volume()), 0.65f);
        // Unlike NaN, a number above the range is clamped to 1 and not ignored. 1.0 is exact in
        // float, so no narrowing is needed in the comparison.
        session.setVolume(2);
        QCOMPARE(session.volume(), 1.0);
    }

    // There are three outcomes: a list of the wrong length is ignored silently, a bad value is
    // refused with a message, and the limits of +12 and -12 are themselves accepted.
    void eqPointValidation_data()
    {
        QTest::addColumn<QVariantList>("gains");
        QTest::addColumn<bool>("staged");
        QTest::addColumn<bool>("message");
        QVariantList high = gainsOf(0);
        // One bad band among fourteen good ones must refuse the whole point, so the bad values sit
        // at different positions: 3, 14 and 0.
        high[3] = 12.5;
        QVariantList low = gainsOf(0);
        low[14] = -13;
        QVariantList text = gainsOf(0);
        // A QVariant holding such text converts to 0.0, a valid gain, and only the conversion's ok
        // flag tells that it was no number.
        text[0] = QStringLiteral("loud");
        QVariantList fourteen = gainsOf(1);
        fourteen.removeLast();
        QTest::newRow("fourteen") << fourteen << false << false;
        QTest::newRow("12.5") << high << false << true;
        QTest::newRow("-13") << low << false << true;
        QTest::newRow("text") << text << false << true;
        QTest::newRow("+12") << gainsOf(12) << true << false;
        QTest::newRow("-12") << gainsOf(-12) << true << false;
    }

    void eqPointValidation()
    {
        QFETCH(QVariantList, gains);
        QFETCH(bool, staged);
        QFETCH(bool, message);
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.setSelectedTrack(laneIndex(session, QStringLiteral("lane1")));
        QVERIFY(session.eqWritable());
        const QString before = session.status();
        // Away from the bundle's own point at 1000 ms, so an accepted list adds a point and does
        // not replace one.
        session.scrubOutput(2500);
        session.setEqPoint(gains);
        QCOMPARE(session.canUndo(), staged);
        // The message uses the minus sign U+2212, not a hyphen; a plain "-12" here would never
        // match.
        QCOMPARE(session.status() == QStringLiteral("EQ bands must be within \u221212 to +12 dB."), message);
        if (!staged && !message)
            QCOMPARE(session.status(), before);
    }

    // Points are stored by source time and listed by output time through the clips. The test
    // checks both directions: finding the bands at a playhead position, and listing the points
    // after a removal has shifted the output.
    void eqPointsFollowClips()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.setSelectedTrack(laneIndex(session, QStringLiteral("lane1")));
        // The bundle's point at 1000 ms applies from there on.
        session.scrubOutput(999);
        // One millisecond before the point the curve is still flat, so the point has no effect
        // backwards.
        QCOMPARE(session.eqBands(), gainsOf(0));
        session.scrubOutput(1500);
        QCOMPARE(session.eqBands(), gainsOf(3));
        // Staging at the same source time replaces the point.
        session.scrubOutput(1000);
        session.setEqPoint(gainsOf(5));
        // Still one entry: a second point at source 1000 would leave two candidates for the same
        // instant.
        QCOMPARE(session.eqPoints().size(), 1);
        QCOMPARE(session.eqBands(), gainsOf(5));
        // Remove [500, 1000): the clip ending at source 1000 no longer lists
        // the point; the clip that starts there does, at output 500.
        session.select(500, 1000);
        // Leaves clips for source [0, 500) and from 1000 on. Clip ends are exclusive; were they
        // inclusive at a boundary, a point there could be listed twice.
        session.removeSelection();
        const QVariantList points = session.eqPoints();
        QCOMPARE(points.size(), 1);
        QCOMPARE(points[0].toMap().value(QStringLiteral("outputTime")).toLongLong(), 500);
        // Removing a time with no point changes nothing.
        const QString status = session.status();
        session.removeEqPoint(7);
        QCOMPARE(session.status(), status);
        // The argument is a source time: the point is listed at output 500, yet 1000 is what
        // removes it.
        session.removeEqPoint(1000);
        QVERIFY(session.eqPoints().isEmpty());
    }

    // Both sessions see the same system clipboard, which carries only a token. The session that
    // made the token can paste it; the other, with the same bundle open, cannot.
    void clipboardStaysInSession()
    {
        BundleSession first(&m_provider, nullptr);
        BundleSession second(&m_provider, nullptr);
        QVERIFY(openIn(first, m_bundle));
        QVERIFY(openIn(second, m_bundle));
        first.select(0, 1000);
        QVERIFY(first.copySelection());
        const QByteArray token = QGuiApplication::clipboard()->mimeData()->data(
            QStringLiteral("application/x-hesk-sablecrest-bundle-clip"));
        // 38 bytes is the length of a UUID in braces: 36 characters plus the two braces.
        QCOMPARE(token.size(), 38);
        QVERIFY(token.startsWith('{') && token.endsWith('}'));
        QVERIFY(first.canPaste());
        QVERIFY(!second.canPaste());
        // A paste that is not possible must be a no-op, with no history entry.
        second.paste();
        QVERIFY(!second.canUndo());
        const qint64 before = first.outputDuration();
        // An empty selection serves as the insertion point. Pasting the copied 1000 ms there
        // lengthens the timeline by 1000 and selects the inserted span, 2000 to 3000.
        first.select(2000, 2000);
        first.paste();
        QCOMPARE(first.outputDuration(), before + 1000);
        QCOMPARE(first.selectionStart(), 2000);
        QCOMPARE(first.selectionEnd(), 3000);
        // Another program's copy ends the paste.
        QSignalSpy spy(&first, &BundleSession::clipboardChanged);
        QGuiApplication::clipboard()->setText(QStringLiteral("other"));
        // Polled because the notice of a clipboard change may arrive only through the event loop.
        QTRY_VERIFY(spy.count() > 0);
        QVERIFY(!first.canPaste());
    }

    // Checks that the published frame belongs to the source time behind the playhead, by rendering
    // the same instant with a separate renderer and comparing the pixels.
    void cdgFollowsTheEdit()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(session.cdgSource().isEmpty());
        QVERIFY(openIn(session, m_bundle));
        QVERIFY(session.cdgLoaded());
        const QString first = session.cdgSource();
        QVERIFY(first.startsWith(QStringLiteral("image://cdg/frame/")));
        session.select(2000, 4000);
        session.trim();
        session.scrubOutput(1500);
        // After the trim, output 0 is source 2000, so output 1500 is source 2000 + 1500 = 3500.
        // The renderer below takes seconds, hence 3.5.
        QCOMPARE(session.sourcePosition(), 3500);
        hesk::core::CdgRenderer renderer;
        QVERIFY(renderer.load((m_bundle + QStringLiteral("/g.cdg")).toStdString()));
        QVERIFY(renderer.renderAt(3.5));
        // This QImage constructor only wraps the renderer's buffer; copy() gives the expected
        // image pixels of its own.
        const QImage expected = QImage(renderer.frameBuffer(), hesk::core::CdgRenderer::kWidth,
                                       hesk::core::CdgRenderer::kHeight, QImage::Format_RGBA8888).copy();
        QSize size;
        // The id is not a published one: the provider answers with its current frame whatever the
        // id. Both images are brought to one format, so that the comparison is about pixels.
        QCOMPARE(m_provider.requestImage(QStringLiteral("x"), &size, {}).convertToFormat(QImage::Format_RGBA8888), expected);
        // The counter keeps growing across close and reopen.
        const qint64 before = session.cdgSource().section(QLatin1Char('/'), -1).toLongLong();
        QVERIFY(before > first.section(QLatin1Char('/'), -1).toLongLong());
        session.close();
        QVERIFY(session.cdgSource().isEmpty());
        QVERIFY(openIn(session, m_bundle));
        QVERIFY(session.cdgSource().section(QLatin1Char('/'), -1).toLongLong() > before + 1);
        // Opening over a bundle that has CD+G must also clear its frame, not just replace it when
        // there is a new one.
        QVERIFY(openIn(session, m_plain));
        QVERIFY(session.cdgSource().isEmpty());
    }

    // Playback needs a rendered mix, so the first play request starts a render job and playing
    // begins when that is done. Any later edit makes the render outdated and drops it.
    void previewPlaysAndEditsDropIt()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.scrubOutput(1000);
        session.togglePlayback();
        QCOMPARE(session.status(), QStringLiteral("Rendering and checking the mix…"));
        QVERIFY(session.busy());
        session.togglePlayback();  // ignored while rendering
        bool ok = false;
        QVERIFY(waitFor(session, QStringLiteral("preview"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        QVERIFY(session.previewReady());
        // Polled, since the player may report that it is playing some time after the preview job
        // has finished.
        QTRY_VERIFY_WITH_TIMEOUT(session.playing(), 60000);
        // Playback starts from the playhead set before the render, not from 0.
        QVERIFY(session.timelinePosition() >= 1000);
        // Stopped and moved to a fixed place first, so that the check for 1200 below shows the
        // edit leaves the playhead alone.
        session.stop();
        session.scrubOutput(1200);
        session.setTrackMix(laneIndex(session, QStringLiteral("lane0")), true, false, 0);
        QVERIFY(!session.previewReady());
        QVERIFY(!session.playing());
        QCOMPARE(session.timelinePosition(), 1200);
        // A selection preview renders first and pauses at the selection end.
        session.select(500, 900);
        session.previewSelection();
        QVERIFY(waitFor(session, QStringLiteral("preview"), &ok) && ok);
        QTRY_VERIFY_WITH_TIMEOUT(!session.playing() && session.timelinePosition() >= 900, 60000);
    }

    // The edits touch all that a copy must carry: mute, solo and gain, an EQ point, and a removed
    // region. The copy is then read back by a fresh session and compared with the one that wrote
    // it.
    void saveCopyReopens()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        const int lane0 = laneIndex(session, QStringLiteral("lane0"));
        const int lane1 = laneIndex(session, QStringLiteral("lane1"));
        session.setTrackMix(lane0, true, false, -3.5);
        session.setTrackMix(lane1, false, true, 2.0);
        session.setSelectedTrack(lane1);
        session.scrubOutput(2500);
        session.setEqPoint(gainsOf(-4));
        session.select(3000, 3500);
        session.removeSelection();
        QVERIFY(session.edited());
        const QString copy = m_dir.filePath(QStringLiteral("Copy.hesk"));
        session.saveCopy(QUrl::fromLocalFile(copy));
        bool ok = false;
        QVERIFY(waitFor(session, QStringLiteral("save"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        // Saving makes the current plan the clean one but keeps the history. Undo then moves away
        // from the saved plan and counts as an edit.
        QVERIFY(!session.edited());
        QVERIFY(session.canUndo());
        session.undo();
        QVERIFY(session.edited());
        session.redo();
        // Read after the redo, when the session is back at the plan that was saved; taken after
        // the undo, these would describe a different one.
        const QVariantList rows = session.tracks();
        const QVariantList regions = session.regions();
        const QVariantList points = session.eqPoints();
        BundleSession reopened(&m_provider, nullptr);
        QVERIFY(openIn(reopened, copy));
        // eqPoints() lists the selected lane's points only, so both sessions must have the same
        // lane selected.
        reopened.setSelectedTrack(lane1);
        QCOMPARE(reopened.regions(), regions);
        QCOMPARE(reopened.eqPoints(), points);
        for (int i = 0; i < rows.size(); ++i)
            for (const char* key : {"mute", "solo", "gainDb"})
                QCOMPARE(reopened.tracks()[i].toMap().value(QLatin1String(key)), rows[i].toMap().value(QLatin1String(key)));
    }

    // The file extension selects the format. The codec column is a prefix: "pcm_s" covers signed
    // PCM of different widths, such as pcm_s16le.
    void exportsTheMix_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("codec");
        QTest::newRow("wav") << "wav" << "pcm_s";
        QTest::newRow("flac") << "flac" << "flac";
        QTest::newRow("mp3") << "mp3" << "mp3";
    }

    void exportsTheMix()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, codec);
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.select(0, 2000);
        session.trim();
        const QString target = m_dir.filePath(QStringLiteral("mix.") + suffix);
        session.exportTo(QUrl::fromLocalFile(target));
        bool ok = false;
        QVERIFY(waitFor(session, QStringLiteral("export"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        QCOMPARE(session.status(), QStringLiteral("Mix exported · ") + target);
        QByteArray probe;
        QProcess ffprobe;
        // Needs ffprobe on the PATH. These options print bare values, one to a line: the codec
        // name first, then the duration in seconds.
        ffprobe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                                  QStringLiteral("stream=codec_name:format=duration"), QStringLiteral("-of"),
                                                  QStringLiteral("default=nw=1:nk=1"), target});
        QVERIFY(ffprobe.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(ffprobe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // value(0) gives an empty string when there was no output, so a failed probe fails this
        // check instead of indexing past the list.
        QVERIFY2(lines.value(0).startsWith(codec), qPrintable(lines.value(0)));
        // The trim left 2 s. The 0.1 s of slack allows for MP3, whose whole frames and encoder
        // padding lengthen the file.
        QVERIFY(std::abs(lines.value(1).toDouble() - 2.0) < 0.1);
        // The staging entry's name begins with a dot, so it is listed only with QDir::Hidden.
        QVERIFY(QDir(m_dir.path()).entryList({QStringLiteral(".sablecrest-mix-export-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }

    // Someone who may write the target's folder puts a link to a folder
    // elsewhere at the export's staging folder as soon as it appears: the
    // mix and the export are made, read and published through descriptors
    // alone, so the export lands at the target and nothing elsewhere changes.
    void exportWithALinkAtTheStagingFolder()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        const QString folder = m_dir.filePath(QStringLiteral("linked-export"));
        QVERIFY(QDir().mkpath(folder));
        const OutsideFiles outside(m_dir.filePath(QStringLiteral("linked-outside")));
        const QString target = folder + QStringLiteral("/mix.flac");
        bool ok = false;
        {
            StagingSwapWatch watch(folder, outside.file, outside.folder, outside.scratch);
            QVERIFY(watch.valid());
            // Set up before the export starts, as the staging folder may appear at any moment
            // after that.
            watch.holdOpensUntilSwapped();
            session.exportTo(QUrl::fromLocalFile(target));
            QVERIFY(waitFor(session, QStringLiteral("export"), &ok));
            // Without exactly one swap the link was never in place, and the checks below would
            // pass without testing anything.
            QCOMPARE(watch.swaps(), 1);
        }
        QVERIFY(outside.unchanged());
        QVERIFY2(ok, qPrintable(session.status()));
        QCOMPARE(session.status(), QStringLiteral("Mix exported · ") + target);
        QVERIFY(!QFileInfo(target).isSymLink());
        QCOMPARE(probeAudioProperties(target, {}).value(QStringLiteral("codec")).toString(), QStringLiteral("flac"));
    }

    void exportRefusals()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        const QString link = m_dir.filePath(QStringLiteral("into-bundle"));
        // A link outside the bundle that leads into it: a comparison of path text alone would
        // accept this target, so links must be resolved first.
        QVERIFY(QFile::link(m_bundle + QStringLiteral("/original"), link));
        // In order: inside the bundle, inside it through the link, a file the bundle already has,
        // and a parent folder that does not exist. All four end with the same message.
        const QStringList refused = {m_bundle + QStringLiteral("/mix.wav"), link + QStringLiteral("/mix.wav"),
                                     m_bundle + QStringLiteral("/manifest.json"), m_dir.filePath(QStringLiteral("none/mix.wav"))};
        for (const QString& target : refused) {
            session.exportTo(QUrl::fromLocalFile(target));
            // Starts as true, so the check below passes only if the job really reported a failure.
            bool ok = true;
            QVERIFY(waitFor(session, QStringLiteral("export"), &ok));
            QVERIFY(!ok);
            QCOMPARE(session.status(), QStringLiteral("Choose a new mix file outside the bundle."));
            // manifest.json was there before the export; the other targets must not have been
            // created.
            QVERIFY(!QFileInfo::exists(target) || target.endsWith(QStringLiteral("manifest.json")));
        }
        // Nothing local to write to: refused at once, with a message.
        for (const QUrl& remote : {QUrl(QStringLiteral("https://example.invalid/mix.wav")), QUrl()}) {
            // Cleared before each call, because both calls give the same text and the second could
            // otherwise pass on the first one's message.
            session.report(QString());
            session.exportTo(remote);
            QVERIFY(!session.busy());
            QCOMPARE(session.status(), QStringLiteral("Choose a local destination."));
            session.report(QString());
            session.saveCopy(remote);
            QVERIFY(!session.busy());
            QCOMPARE(session.status(), QStringLiteral("Choose a local destination."));
        }
        const QString ogg = m_dir.filePath(QStringLiteral("mix.ogg"));
        // The unsupported extension is refused by the job itself, so unlike the remote URLs this
        // one has to be waited for.
        session.exportTo(QUrl::fromLocalFile(ogg));
        bool ok = true;
        QVERIFY(waitFor(session, QStringLiteral("export"), &ok));
        QVERIFY(!ok);
        QCOMPARE(session.status(), QStringLiteral("Export with a .wav, .flac or .mp3 extension."));
        QVERIFY(!QFileInfo::exists(ogg));
        QVERIFY(QDir(m_dir.path()).entryList({QStringLiteral(".sablecrest-mix-export-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }

    void analysesLaneAndMix()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.select(500, 1500);
        const int uncaptured = laneIndex(session, QStringLiteral("spare"));
        session.setSelectedTrack(uncaptured);
        // An uncaptured lane may be selected; only its analysis is refused, and at once, without a
        // job.
        QCOMPARE(session.selectedTrack(), uncaptured);
        session.analyzeSelection(false, -1);
        QCOMPARE(session.status(), QStringLiteral("Choose a captured lane for analysis."));
        QVERIFY(!session.busy());
        session.setSelectedTrack(laneIndex(session, QStringLiteral("lane1")));
        session.analyzeSelection(false, -1);
        QCOMPARE(session.status(), QStringLiteral("Analyzing selected lane…"));
        // Metrics count as stale from the start of the analysis until its result is applied.
        QVERIFY(session.metricsStale());
        bool ok = false;
        QVERIFY(waitFor(session, QStringLiteral("analyze"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        QVERIFY(!session.metricsStale());
        QCOMPARE(session.metrics().value(QStringLiteral("channels")).toList().size(), 1);
        QCOMPARE(session.metrics().value(QStringLiteral("file")).toString(), QStringLiteral("Lane 1"));
        session.analyzeSelection(true, -1);
        QVERIFY(waitFor(session, QStringLiteral("analyze"), &ok));
        QVERIFY2(ok, qPrintable(session.status()));
        // The rendered mix is stereo and gives two channels, where the single lane gave one.
        QCOMPARE(session.metrics().value(QStringLiteral("channels")).toList().size(), 2);
        QCOMPARE(session.metrics().value(QStringLiteral("file")).toString(), QStringLiteral("Take.hesk · rendered mix"));
    }

    // A caller may look at `busy` on the very next tick after starting a job
    // and read the outcome once it is false: every job is busy before its
    // call returns, and stays busy until its result has been applied, even
    // when the worker finished long before the result reached the session.
    void jobsBusyUntilApplied_data()
    {
        using Start = std::function<void(BundleSession&, const QString&)>;
        QTest::addColumn<Start>("start");
        QTest::addColumn<QString>("kind");
        QTest::newRow("saveCopy") << Start([](BundleSession& s, const QString& copy) {
            s.saveCopy(QUrl::fromLocalFile(copy));
        }) << "save";
        QTest::newRow("preview") << Start([](BundleSession& s, const QString&) { s.preview(); }) << "preview";
        QTest::newRow("lane analysis") << Start([](BundleSession& s, const QString&) {
            s.analyzeSelection(false, -1);
        }) << "analyze";
        QTest::newRow("mix analysis") << Start([](BundleSession& s, const QString&) {
            s.analyzeSelection(true, -1);
        }) << "analyze";
    }
    void jobsBusyUntilApplied()
    {
        using Start = std::function<void(BundleSession&, const QString&)>;
        QFETCH(Start, start);
        QFETCH(QString, kind);
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        session.setSelectedTrack(laneIndex(session, QStringLiteral("lane1")));
        session.select(500, 1500);
        // The row's name goes into the file name, giving for example Busy-saveCopy.hesk. Only the
        // save row uses it.
        const QString copy = m_dir.filePath(QStringLiteral("Busy-%1.hesk").arg(QTest::currentDataTag()));
        // Connected before the start, so that a finish signal sent too early, from within the
        // call, would be caught by the isEmpty() check below.
        QSignalSpy finished(&session, &BundleSession::operationFinished);
        start(session, copy);
        QVERIFY(session.busy());
        // The worker ends without the event loop running: its result waits.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(120000));
        QVERIFY(session.busy());
        QVERIFY(finished.isEmpty());
        QVERIFY(finished.wait(120000));
        QCOMPARE(finished.first().at(0).toString(), kind);
        QVERIFY2(finished.first().at(1).toBool(), qPrintable(session.status()));
        QVERIFY(!session.busy());
        // At this point each job's effect must already be visible: the copy on disk and a clean
        // plan, a ready preview, or fresh metrics for either analysis.
        if (kind == QLatin1String("save"))
            QVERIFY(QFileInfo::exists(copy + QStringLiteral("/manifest.json")) && !session.edited());
        else if (kind == QLatin1String("preview"))
            QVERIFY(session.previewReady());
        else
            QVERIFY(!session.metricsStale());
    }

    // A failed or cancelled open must not unload what is open: the new bundle may replace the old
    // one only after it has loaded completely.
    void failedOpensKeepTheBundle()
    {
        BundleSession session(&m_provider, nullptr);
        QVERIFY(openIn(session, m_bundle));
        const QString notBundle = m_dir.filePath(QStringLiteral("plain-folder"));
        QDir().mkpath(notBundle);
        session.open(QUrl::fromLocalFile(notBundle));
        bool ok = true;
        QVERIFY(waitFor(session, QStringLiteral("open"), &ok));
        QVERIFY(!ok);
        QVERIFY(!session.status().isEmpty());
        QVERIFY(session.loaded());
        QCOMPARE(session.fileName(), QStringLiteral("Take.hesk"));
        // Hold the pool's only thread so the open is cancelled before it runs.
        QThreadPool* pool = QThreadPool::globalInstance();
        // The pool is global and later jobs use it too, so its size is kept and put back after the
        // wait.
        const int threads = pool->maxThreadCount();
        pool->setMaxThreadCount(1);
        QSemaphore hold;
        QSemaphore started;
        pool->start([&] {
            started.release();
            hold.acquire();
        });
        // Waits until the blocking task holds the only thread. Otherwise the open could be taken
        // up first and run before cancel() is called.
        started.acquire();
        session.open(QUrl::fromLocalFile(m_plain));
        session.cancel();
        // Released only after the cancel. The semaphores are locals captured by reference, and
        // waiting for the open also covers the blocker, which ran before it on the same thread.
        hold.release();
        // A cancelled job still sends its finish signal, with false, so callers waiting for it are
        // not left hanging.
        QVERIFY(waitFor(session, QStringLiteral("open"), &ok));
        pool->setMaxThreadCount(threads);
        QVERIFY(!ok);
        QCOMPARE(session.fileName(), QStringLiteral("Take.hesk"));
    }
};

QTEST_MAIN(BundleSessionTest)
#include "tst_bundle_session.moc"
