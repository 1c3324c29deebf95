// The bundle run (`bundle-report`): a recording bundle built in the fixture
// folder, opened and driven through the bundle workspace.

#include "scripted/bundle_workflow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJSValue>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QtQuickTest/quicktest.h>

#include <algorithm>

#include "bundle/bundle_format.h"
#include "bundle/bundle_open.h"
#include "bundle_session/bundle_session.h"
#include "scripted/bundle_fixture.h"
#include "scripted/scripted_modes.h"

// Info messages are enabled by default, so the timing line of finishBundleWorkflow() prints
// without a logging rule, and a rule can still silence it.
Q_LOGGING_CATEGORY(lcBundleTimings, "sablecrest.scripted.bundle.timings", QtInfoMsg)

namespace sablecrest::scripted {

namespace {

// The phases, in run order: 0 → 1 → 11 → 12 → 1 → 2 → 3 → 4 → 5 → 6 → 7 → 8.
enum Phase {
    OpenBundle = 0,
    SettleLoaded = 1,
    // Same value as SettleLoaded: phase 1 is entered twice, and `metricsDone`, not the phase
    // number, tells the passes apart. A switch can name only one of the two, as duplicate case
    // values do not compile.
    CdgTimeline = 1,
    EqTrim = 2,
    MixReady = 3,
    Playing = 4,
    CopySaved = 5,
    CompactScroll = 6,
    CompactSave = 7,
    Guard = 8,
    // The numbers reach the report as "phase", so renumbering changes what a report says about
    // where a run ended.
    LaneMetrics = 11,
    MixMetrics = 12,
};

// phaseOne() acts on the third counted tick: with 100 ms steps, two quiet ticks go by first.
constexpr int kIdleTicks = 3;
constexpr int kCompactWidth = 800;
constexpr int kCompactHeight = 640;
// Length the pointer checks in cdgAndTimeline() assume: a click at 0.7 of the strip means 0.7 *
// 4000 = 2800 ms, one at 0.5 means 2000 ms.
constexpr qint64 kTimelineMs = 4000;
// A click lands on a whole pixel, so its time is slightly off: on a strip 1000 pixels wide one
// pixel is 4 ms. The comparison is strict, so a difference of 30 ms already fails.
constexpr qint64 kPixelSlackMs = 30;

// A QML list property read from C++: a JS array arrives as a QJSValue.
QVariantList listOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant().toList();
    // A value that holds no list converts to an empty one, so an absent property shows up as size
    // 0 and fails the checks that count bands.
    return value.toList();
}

// value() substitutes a default at each level, so an index past the end, or a preset without
// "gains", gives an empty list instead of an assertion.
QVariantList presetGains(const BundleSession& session, int index)
{
    return listOf(session.eqPresets().value(index).toMap().value(QStringLiteral("gains")));
}

// Compares the numbers and not the stored types, so a 3 kept as an integer equals 3.0. There is no
// tolerance; lists of different length differ and two empty lists are equal.
bool sameGains(const QVariantList& a, const QVariantList& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].toDouble() != b[i].toDouble())
            return false;
    return true;
}

// The laid-out window: its geometry has arrived and no item awaits a polish.
bool windowSettled(QQuickWindow* window)
{
    return window && window->contentItem() && window->contentItem()->width() == window->width()
           && !QQuickTest::qIsPolishScheduled(window);
}

}  // namespace

// The base class is built first, so `objects` is filled when `session` is read from it.
// `runElapsed` gives 0 until prepareFixture() starts the clock, because elapsed() on an invalid
// QElapsedTimer has no meaningful value. The overall limit is tested in step(), not by the
// watchdog, whose time is passed as 0.
BundleRun::BundleRun(BundleSession* bundleSession, QQuickWindow* runWindow, const QString& report)
    : WorkflowContext(RunObjects::of(runWindow, nullptr, nullptr, nullptr, bundleSession), report,
                      WorkflowTiming{.stepMs = kStepMs, .watchdogMs = 0}),
      session(objects.bundle),
      runElapsed([this] { return runClock.isValid() ? runClock.elapsed() : 0; })
{
    // Without a session there is nothing to time; step() ends such a run on its first tick.
    if (!session)
        return;
    // Takes each duration once. The "started" test ignores operations that finish before the stamp
    // is set, and the "< 0" test keeps a later finish from overwriting the first. A mix started at
    // 9000 and finished at 9600 is logged as 600. The success flag is ignored, so a failed
    // operation is timed as well.
    connect(session, &BundleSession::operationFinished, this, [this](const QString& kind, bool) {
        if (kind == QLatin1String("preview") && timings.mixStarted >= 0 && timings.mixRender < 0)
            timings.mixRender = runElapsed() - timings.mixStarted;
        else if (kind == QLatin1String("save") && timings.copyStarted >= 0 && timings.bundleCopy < 0)
            timings.bundleCopy = runElapsed() - timings.copyStarted;
    });
}

// The names must match those passed to check() letter for letter: a result recorded under an
// unlisted name reaches the report but has no say in the verdict.
const QStringList& BundleRun::checkKeys()
{
    static const QStringList keys{
        QStringLiteral("bundleLaneMetrics"),
        QStringLiteral("bundleScopeInvalidates"),
        QStringLiteral("bundleMixMetrics"),
        QStringLiteral("bundleDurationCreatesSelection"),
        QStringLiteral("bundleDurationCapsToTimeline"),
        QStringLiteral("bundleDurationLeftAnchor"),
        QStringLiteral("bundleDurationRightAnchor"),
        QStringLiteral("bundleSelectionMove"),
        QStringLiteral("bundleRailPreservesSelectionAndTrack"),
        QStringLiteral("bundleTrackOnlySelects"),
        QStringLiteral("threeRealTracks"),
        QStringLiteral("cdgLoaded"),
        QStringLiteral("cdgUpperRight"),
        QStringLiteral("eqDialogVisible"),
        QStringLiteral("factoryCurveExact"),
        QStringLiteral("lockSetsAllBands"),
        QStringLiteral("compareRestoresA"),
        QStringLiteral("eqPointDraft"),
        QStringLiteral("synchronizedTrim"),
        QStringLiteral("mixVerified"),
        QStringLiteral("mixPlaybackAdvanced"),
        QStringLiteral("bundleCopySaved"),
        QStringLiteral("eqRoundTrip"),
        QStringLiteral("originalMediaExact"),
        QStringLiteral("compactSaveReachable"),
        QStringLiteral("bundleNavigationGuard"),
        QStringLiteral("cancelKeepsDraft"),
    };
    return keys;
}

// Runs before the event loop, so a failure cannot go through finishBundleWorkflow(), which ends
// that loop. It leaves a code in `exitCode` instead: 1 when the short report was written, 2 when
// even that failed.
bool BundleRun::prepareFixture()
{
    bundlePath = fixturePath(QStringLiteral("Studio.hesk"));
    // The report's folder has to exist before the report or the screenshots beside it can be
    // written.
    QDir().mkpath(QFileInfo(reportPath).absolutePath());
    startEvidence();
    enterPhase(OpenBundle);
    phaseOneTicks = 0;
    metricsDone = false;
    // The overall limit counts the fixture build too.
    runClock.start();
    const bool built = buildBundleFixture(bundlePath);
    timings.fixture = runElapsed();
    if (built)
        return true;
    evidence.insert(QStringLiteral("ok"), false);
    evidence.insert(QStringLiteral("error"), QStringLiteral("Cannot make isolated bundle fixture"));
    exitCode = writeEvidenceFile(reportPath, evidence) ? 1 : 2;
    return false;
}

void BundleRun::finishBundleWorkflow(bool ok, const QString& error)
{
    // The first call decides the verdict. A phase may fail in a nested call, such as a screenshot,
    // and a later call must not replace the recorded error.
    if (finished)
        return;
    finished = true;
    stepTimer().stop();
    evidence.insert(QStringLiteral("ok"), ok);
    evidence.insert(QStringLiteral("error"), error);
    // The phase is still the one in which the run ended, which tells where a failed run stopped.
    evidence.insert(QStringLiteral("phase"), phase);
    evidence.insert(QStringLiteral("status"), session ? session->status() : QString());
    qCInfo(lcBundleTimings).noquote()
        << QStringLiteral("Bundle run: run %1 ms, fixture %2 ms, mix render %3 ms, bundle copy %4 ms")
               .arg(runElapsed())
               .arg(timings.fixture)
               .arg(timings.mixRender)
               .arg(timings.bundleCopy);
    // A report that cannot be written is a failure of its own, never a pass.
    endRun(writeEvidenceFile(reportPath, evidence) ? (ok ? 0 : 1) : 2);
}

// The image name extends the full report name: a report "run.json" and the name "eq" give
// "run.json.eq.png". When this returns false the run has already ended, so callers return at once.
bool BundleRun::captureBundleScreenshot(const QString& name)
{
    const QString path = reportPath + QLatin1Char('.') + name + QStringLiteral(".png");
    if (!saveWindowImage(window, path)) {
        finishBundleWorkflow(false, QStringLiteral("Screenshot failed"));
        return false;
    }
    evidence.insert(QStringLiteral("screenshot_") + name, path);
    return true;
}

// Records a result without stopping the run; a false one counts when guardAndVerdict() gathers the
// verdict. A second call with the same key replaces the first result.
void BundleRun::check(const char* key, bool value)
{
    evidence.insert(QLatin1String(key), value);
}

QObject* BundleRun::rootControl(const char* name) const
{
    return findObjectByObjectName(window, QLatin1String(name));
}

// Searches below "bundlePanel", so an object of the same name elsewhere in the window is not
// picked up. Null when the panel or the control is not found.
QObject* BundleRun::panelControl(const char* name) const
{
    QObject* panel = rootControl("bundlePanel");
    return panel ? findObjectByObjectName(panel, QLatin1String(name)) : nullptr;
}

qint64 BundleRun::position() const
{
    return session->timelinePosition();
}

// Exact to the millisecond, for selections set or typed as numbers; selections made with the mouse
// are compared with kPixelSlackMs.
bool BundleRun::selectionIs(qint64 start, qint64 end) const
{
    return session->selectionStart() == start && session->selectionEnd() == end;
}

// Runs at most one phase per tick, and the phase methods choose their successor through
// enterPhase(). A phase whose wait condition does not hold does nothing and is tried again on the
// next tick, so a job that stays busy is ended by the overall limit.
void BundleRun::step()
{
    if (finished)
        return;
    if (runElapsed() > kRunLimitMs) {
        finishBundleWorkflow(false, QStringLiteral("Bundle rendered workflow timed out"));
        return;
    }
    if (!session) {
        finishBundleWorkflow(false, QStringLiteral("Bundle session unavailable"));
        return;
    }
    switch (phase) {
    case OpenBundle:
        openBundle();
        break;
    case SettleLoaded:
        phaseOne();
        break;
    case LaneMetrics:
        if (!session->busy())
            laneMetrics();
        break;
    case MixMetrics:
        if (!session->busy())
            mixMetrics();
        break;
    case EqTrim:
        eqAndTrim();
        break;
    case MixReady:
        if (!session->busy())
            mixPreviewReady();
        break;
    case Playing:
        // playbackAdvanced() takes this condition as its proof. mixPreviewReady() scrubs to 0
        // first, so a position above 200 ms has to come from playing.
        if (session->playing() && position() > 200)
            playbackAdvanced();
        break;
    case CopySaved:
        if (!session->busy())
            savedCopy();
        break;
    case CompactScroll:
        // The resize made by savedCopy() must have reached the layout, or the scroll range would
        // be worked out from the old height.
        if (windowSettled(window))
            scrollToBottom();
        break;
    case CompactSave:
        if (windowSettled(window))
            compactSave();
        break;
    case Guard:
        guardAndVerdict();
        break;
    default:
        break;
    }
}

void BundleRun::openBundle()
{
    // The trailing slash makes this a folder URL; compactSave() later requests the same folder
    // without it.
    const QUrl url = QUrl::fromLocalFile(bundlePath + QLatin1Char('/'));
    // A QML function takes its parameters as QVariant, so the list is wrapped to travel as one
    // argument. invokeMethod() returns false when the window has no matching function.
    if (!window
        || !QMetaObject::invokeMethod(window, "requestPaths", Qt::AutoConnection,
                                      Q_ARG(QVariant, QVariant(QVariantList{url})), Q_ARG(QVariant, QVariant(false)))) {
        finishBundleWorkflow(false, QStringLiteral("Bundle Open route unavailable"));
        return;
    }
    enterPhase(SettleLoaded);
}

void BundleRun::phaseOne()
{
    if (session->busy())
        return;
    // Idle with no duration means the open produced no bundle, so the session's own status becomes
    // the error.
    if (session->sourceDuration() < 1) {
        finishBundleWorkflow(false, session->status());
        return;
    }
    // A tick counts as idle once the views have laid the loaded bundle out.
    if (window && !windowSettled(window))
        return;
    // Ticks that find the session busy or the window unsettled return above without counting and
    // without resetting the count, so the three ticks need not be consecutive.
    if (++phaseOneTicks < kIdleTicks)
        return;
    // The first pass starts the lane analysis and leaves for phase 11; the second comes from
    // mixMetrics() and goes on to the timeline. Tracks count from 0, so 1 is the middle one of
    // three.
    if (!metricsDone) {
        session->select(0, 1000);
        session->setSelectedTrack(1);
        invokeClick(panelControl("metricsToggle"));
        invokeClick(panelControl("analyzeSelectionButton"));
        enterPhase(LaneMetrics);
        return;
    }
    cdgAndTimeline();
    // cdgAndTimeline() can end the run, and then the phase must stay as it was. Otherwise the next
    // tick finds the EQ dialog that its last click asked for.
    if (!finished)
        enterPhase(EqTrim);
}

void BundleRun::laneMetrics()
{
    const QVariantMap metrics = session->metrics();
    // Measuring must not count as an edit, hence the edited() test beside the fresh, non-empty
    // result.
    check("bundleLaneMetrics", !session->metricsStale()
                                   && !metrics.value(QStringLiteral("channels")).toList().isEmpty()
                                   && !session->edited());
    // Another track makes the finished measurement outdated; staleness is expected at once, before
    // a new analysis starts.
    session->setSelectedTrack(2);
    check("bundleScopeInvalidates", session->metricsStale());
    session->select(0, 1000);
    if (QObject* scope = panelControl("metricsProcessingScope"))
        scope->setProperty("checked", true);
    invokeClick(panelControl("analyzeSelectionButton"));
    enterPhase(MixMetrics);
}

// Expects a processed result with exactly two channels, then shows the panel for a screenshot and
// puts the view back for the timeline pass.
void BundleRun::mixMetrics()
{
    const QVariantMap metrics = session->metrics();
    check("bundleMixMetrics", !session->metricsStale() && metrics.value(QStringLiteral("processed")).toBool()
                                  && metrics.value(QStringLiteral("channels")).toList().size() == 2
                                  && !session->edited());
    auto* scroll = qobject_cast<QQuickItem*>(rootControl("bundleScroll"));
    auto* panel = qobject_cast<QQuickItem*>(panelControl("selectionMetricsPanel"));
    if (scroll && panel) {
        // The mapped y is relative to the viewport, so it serves as a scroll offset while the view
        // is at the top. A panel at 450 gives contentY 430, leaving 20 above it; one at 12 is
        // clamped to 0.
        const qreal y = panel->mapToItem(scroll, QPointF(0, 0)).y();
        scroll->setProperty("contentY", std::max<qreal>(0, y - 20));
    }
    if (!captureBundleScreenshot(QStringLiteral("analysis")))
        return;
    invokeClick(panelControl("metricsToggle"));
    if (scroll)
        scroll->setProperty("contentY", 0);
    // Both resets steer the second pass through phaseOne(): the flag selects the timeline branch,
    // and the zeroed count makes it wait for quiet ticks again.
    metricsDone = true;
    phaseOneTicks = 0;
    enterPhase(SettleLoaded);
}

void BundleRun::cdgAndTimeline()
{
    QObject* image = rootControl("cdgPreviewImage");
    auto* preview = qobject_cast<QQuickItem*>(rootControl("bundleCdgPreview"));
    check("threeRealTracks", session->tracks().size() == 3);
    // In Qt Quick an Image's status 1 is Ready, so an image still loading (2) fails the check.
    check("cdgLoaded", session->cdgLoaded() && image && image->property("status").toInt() == 1);
    // Without a preview the report shows -1 for both coordinates and the check below fails on the
    // null test.
    const QPointF corner = preview ? preview->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
    evidence.insert(QStringLiteral("cdgX"), corner.x());
    evidence.insert(QStringLiteral("cdgY"), corner.y());
    check("cdgUpperRight", preview && corner.x() > window->width() * 0.5 && corner.y() < 140);

    session->select(500, 1500);
    session->setSelectedTrack(1);
    auto* strip = qobject_cast<QQuickItem*>(rootControl("timelineContent"));
    if (!strip) {
        finishBundleWorkflow(false, QStringLiteral("Bundle timeline unavailable"));
        return;
    }
    const qreal width = strip->width();
    // The top 24 units hold the ruler and three lanes share the rest, so the middle of the third
    // lane is 5/6 of the way down. A strip 174 high gives 24 + 150 * 5 / 6 = 149.
    const qreal y3 = 24 + (strip->height() - 24) * 5 / 6;
    // Turns strip coordinates into scene coordinates, rounded because QTest takes whole pixels.
    const auto at = [strip](qreal x, qreal y) { return roundedPoint(strip->mapToScene(QPointF(x, y))); };
    const auto near = [](qint64 value, qint64 target) { return std::abs(value - target) < kPixelSlackMs; };

    // The ruler seeks and leaves the selection and the lane alone.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at(width * 0.7, 10));
    check("bundleRailPreservesSelectionAndTrack",
          near(position(), 2800) && selectionIs(500, 1500) && session->selectedTrack() == 1);

    // A lane click picks the lane and leaves an empty selection there.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at(width * 0.5, y3));
    check("bundleTrackOnlySelects", session->selectedTrack() == 2 && near(session->selectionStart(), 2000)
                                        && session->selectionEnd() == session->selectionStart()
                                        && near(position(), 2800));

    // A drag from inside the selection moves it.
    session->select(500, 1500);
    // Press at 0.25 is 1000 ms, inside 500 to 1500; release at 0.375 is 1500 ms. The shift of 500
    // ms moves the start from 500 to 1000 and keeps the length. The move event between them is
    // what makes it a drag.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at(width * 0.25, y3));
    QTest::mouseMove(window, at(width * 0.375, y3), 30);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at(width * 0.375, y3));
    check("bundleSelectionMove", near(session->selectionStart(), 1000)
                                     && session->selectionEnd() - session->selectionStart() == 1000
                                     && session->selectedTrack() == 2 && near(position(), 2800)
                                     && !session->edited());

    // Typed lengths.
    session->select(0, 1000);
    // The three expected results share a typed length of 2600 ms: 0 + 2600 with the start held,
    // 4000 - 2600 = 1400 with the end held at the timeline's end, and 500 + 2600 = 3100 from the
    // playhead when the selection is empty.
    typeSelectionDuration(strip, window);
    check("bundleDurationLeftAnchor", selectionIs(0, 2600));
    session->select(3000, kTimelineMs);
    typeSelectionDuration(strip, window);
    check("bundleDurationRightAnchor", selectionIs(1400, kTimelineMs) && near(position(), 2800) && !session->edited());
    session->select(0, 0);
    session->scrubOutput(500);
    typeSelectionDuration(strip, window);
    check("bundleDurationCreatesSelection", selectionIs(500, 3100));
    // Key events go to the item with active focus, so the strip must take it before the digit is
    // typed.
    strip->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_9);
    QTest::qWait(30);
    QTest::keyClick(window, Qt::Key_Return);
    QTest::qWait(30);
    check("bundleDurationCapsToTimeline",
          selectionIs(0, kTimelineMs) && session->status().contains(QStringLiteral("4.000")));

    // Clears what the typing left behind. Track 1 is selected before the EQ button is pressed, as
    // savedCopy() looks for the EQ point in tracks[1].
    session->select(0, 0);
    session->scrubOutput(1100);
    session->setSelectedTrack(1);
    if (!captureBundleScreenshot(QStringLiteral("tracks-cdg")))
        return;
    if (!invokeClick(rootControl("bundleAddEq")))
        finishBundleWorkflow(false, QStringLiteral("EQ button unavailable"));
}

void BundleRun::eqAndTrim()
{
    QObject* dialog = rootControl("bundleEqDialog");
    check("eqDialogVisible", dialog && dialog->property("visible").toBool());
    if (!dialog) {
        finishBundleWorkflow(false, QStringLiteral("EQ dialog unavailable"));
        return;
    }
    const auto gains = [dialog] { return listOf(dialog->property("gains")); };
    // Sets the choice before the load click; index 1 must be the same preset that presetGains()
    // reads below.
    if (QObject* factory = rootControl("bundleEqFactory"))
        factory->setProperty("currentIndex", 1);
    invokeClick(rootControl("bundleEqLoadFactory"));
    const QVariantList vocalLift = presetGains(*session, 1);
    check("factoryCurveExact", gains() == vocalLift);

    // Slot A keeps the preset while the lock test overwrites the draft, so the swap below has a
    // known curve to bring back.
    invokeClick(rootControl("bundleEqStoreA"));
    dialog->setProperty("locked", true);
    // With the lock on, setting band 8 alone must bring all 15 bands to 2.5.
    QMetaObject::invokeMethod(dialog, "bandGain", Qt::AutoConnection, Q_ARG(QVariant, QVariant(8)),
                              Q_ARG(QVariant, QVariant(2.5)));
    const QVariantList locked = gains();
    check("lockSetsAllBands", locked.size() == 15 && std::all_of(locked.begin(), locked.end(), [](const QVariant& g) {
                                  return g.toDouble() == 2.5;
                              }));
    invokeClick(rootControl("bundleEqSwap"));
    check("compareRestoresA", sameGains(gains(), vocalLift));

    dialog->setProperty("locked", false);
    // A curve with one raised band: index 8 gets 3.0, the other 14 stay at 0.
    QVariantList raised;
    for (int i = 0; i < 15; ++i)
        raised.append(i == 8 ? 3.0 : 0.0);
    dialog->setProperty("gains", raised);
    if (!captureBundleScreenshot(QStringLiteral("eq")))
        return;
    if (QObject* apply = rootControl("bundleApplyEq"))
        invokeClick(apply);
    check("eqPointDraft", session->eqPoints().size() == 1);

    session->select(1000, 3000);
    if (QObject* trim = rootControl("bundleTrimButton"))
        invokeClick(trim);
    // Keeping 1000 to 3000 leaves 2000 ms, and the position must map to source time 1000, where
    // the kept range begins.
    check("synchronizedTrim", session->outputDuration() == 2000 && session->sourcePosition() == 1000);
    if (!captureBundleScreenshot(QStringLiteral("trim")))
        return;
    // Takes back the trim, the latest edit, before the mix is rendered. The EQ point has to
    // survive, as the saved copy is searched for it.
    session->undo();
    // Stamped before preview(), because the finish handler ignores a preview while `mixStarted` is
    // still -1.
    timings.mixStarted = runElapsed();
    session->preview();
    enterPhase(MixReady);
}

void BundleRun::mixPreviewReady()
{
    check("mixVerified", session->previewReady());
    // Ends the run here, unlike most failed checks, since the playback phase would otherwise wait
    // for a mix that is not ready.
    if (!session->previewReady()) {
        finishBundleWorkflow(false, session->status());
        return;
    }
    session->scrubOutput(0);
    session->togglePlayback();
    enterPhase(Playing);
}

void BundleRun::playbackAdvanced()
{
    // True without a test because step() has made it. A run whose playback does not advance stays
    // in the phase until the overall limit ends it.
    check("mixPlaybackAdvanced", true);
    session->stop();
    timings.copyStarted = runElapsed();
    session->saveCopy(QUrl::fromLocalFile(fixturePath(QStringLiteral("Saved.hesk"))));
    enterPhase(CopySaved);
}

void BundleRun::savedCopy()
{
    const QString copy = fixturePath(QStringLiteral("Saved.hesk"));
    check("bundleCopySaved", QFileInfo::exists(copy + QStringLiteral("/manifest.json")) && !session->edited());
    // Reads the copy with the bundle code itself and not through the session, so the result comes
    // from disk and the open draft is left alone.
    const BundleJobResult reopened = openRecordingBundle(copy, CancelToken());
    // The size test comes first and short-circuits, so tracks[1] is not read from a bundle with
    // fewer than two tracks.
    check("eqRoundTrip", reopened.ok && reopened.bundle.tracks.size() > 1
                             && reopened.bundle.tracks[1].eqPoints.size() == 1);
    // Both bundles read through folders held open, as the jobs read them.
    const QString media = QStringLiteral("original-media/backing.mp3");
    const std::shared_ptr<const platform::HeldFolder> original = platform::HeldFolder::open(bundlePath);
    // The folder is dereferenced only after a successful reopen. The check below then demands a
    // non-empty digest, so two empty ones cannot pass as equal media.
    const QByteArray copied = reopened.ok ? fileSha256(*reopened.bundle.folder, media, CancelToken()) : QByteArray();
    check("originalMediaExact",
          !copied.isEmpty() && original && copied == fileSha256(*original, media, CancelToken()));
    window->resize(kCompactWidth, kCompactHeight);
    enterPhase(CompactScroll);
}

void BundleRun::scrollToBottom()
{
    if (QObject* scroll = rootControl("bundleScroll")) {
        // With 1500 of content in a view 560 high the bottom offset is 940; content shorter than
        // the view gives a negative value, clamped to 0.
        const qreal bottom = scroll->property("contentHeight").toReal() - scroll->property("height").toReal();
        scroll->setProperty("contentY", std::max<qreal>(0, bottom));
    }
    enterPhase(CompactSave);
}

void BundleRun::compactSave()
{
    auto* save = qobject_cast<QQuickItem*>(rootControl("bundleSaveButton"));
    auto* scroll = qobject_cast<QQuickItem*>(rootControl("bundleScroll"));
    bool reachable = false;
    if (save && scroll) {
        const qreal y = save->mapToItem(scroll, QPointF(0, 0)).y();
        // The whole button must lie inside the viewport, with one unit of slack at the lower edge.
        // In a view 560 high, a button 40 high passes for y from 0 to 521.
        reachable = y >= 0 && scroll->height() + 1 >= save->height() + y;
    }
    check("compactSaveReachable", reachable);
    if (!captureBundleScreenshot(QStringLiteral("compact")))
        return;
    // Makes an unsaved edit first, so that the open request that follows has something to guard.
    session->setTrackMix(1, false, false, -3.0);
    QMetaObject::invokeMethod(window, "requestPaths", Qt::AutoConnection,
                              Q_ARG(QVariant, QVariant(QVariantList{QUrl::fromLocalFile(bundlePath)})),
                              Q_ARG(QVariant, QVariant(false)));
    enterPhase(Guard);
}

void BundleRun::guardAndVerdict()
{
    QObject* dialog = rootControl("bundleUnsavedDialog");
    check("bundleNavigationGuard", dialog && dialog->property("visible").toBool());
    if (!captureBundleScreenshot(QStringLiteral("unsaved")))
        return;
    // Rejecting the dialog is the cancel path; the draft and the loaded bundle must both still be
    // there afterwards.
    if (dialog)
        QMetaObject::invokeMethod(dialog, "reject", Qt::AutoConnection);
    check("cancelKeepsDraft", session->edited() && session->sourceDuration() > 0);
    // Has to come after the last check(), as it judges what `evidence` holds at this moment.
    const bool ok = gateHolds(evidence, checkKeys());
    finishBundleWorkflow(ok, ok ? QString() : QStringLiteral("Bundle rendered assertions failed"));
}

int runBundleWorkflow(QGuiApplication*, BundleSession* bundle, QQuickWindow* window, const QString& reportPath)
{
    BundleRun run(bundle, window, reportPath);
    if (!run.prepareFixture())
        return run.exitCode;
    if (run.session)
        run.session->setVolume(0);
    window->resize(1440, 1000);
    window->requestActivate();
    // The step captures `run` by reference. That holds because exec() returns before this function
    // does, so the object outlives the timer's calls.
    run.startSteps([&run] { run.step(); }, StepGates());
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
