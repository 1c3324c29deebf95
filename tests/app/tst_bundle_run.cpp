// The bundle run's phase machine driven tick by tick with a stub run clock:
// its overall limit at the start of every tick, phase 1's idle ticks counted
// afresh on each pass, and a finisher that keeps its first verdict.

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "bundle_session/bundle_session.h"
#include "editor/timeline_tools.h"
#include "scripted/bundle_fixture.h"
#include "scripted/bundle_workflow.h"

using namespace sablecrest;
using scripted::BundleRun;

namespace {

QJsonObject readReport(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

class TestBundleRun : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_bundle;
    CdgFrameProvider m_provider;

    QString reportPath(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".json")); }

    static bool open(BundleSession& session, const QString& path)
    {
        QSignalSpy done(&session, &BundleSession::operationFinished);
        session.open(QUrl::fromLocalFile(path));
        // A finished run has asked the event loop to end, so nested loops
        // return at once: wait by processing events instead.
        return QTest::qWaitFor([&] { return !done.isEmpty(); }, 120000) && done.first().at(1).toBool();
    }

private slots:
    void initTestCase()
    {
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_bundle = m_dir.filePath(QStringLiteral("Studio.hesk"));
        QVERIFY(scripted::buildBundleFixture(m_bundle));
    }

    // The limit is tested before anything else in every phase: one tick past
    // it ends the run wherever it stands; at the limit itself the phase acts
    // (phase 0 tries the open route, missing without a window).
    void limitAtEveryTick_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("error");
        const QString timedOut = QStringLiteral("Bundle rendered workflow timed out");
        for (int phase : {0, 1, 11, 12, 2, 3, 4, 5, 6, 7, 8})
            QTest::addRow("phase %d past the limit", phase) << phase << BundleRun::kRunLimitMs + 1 << timedOut;
        QTest::newRow("phase 0 at the limit") << 0 << BundleRun::kRunLimitMs
                                              << QStringLiteral("Bundle Open route unavailable");
    }
    void limitAtEveryTick()
    {
        QFETCH(int, phase);
        QFETCH(qint64, elapsed);
        QFETCH(QString, error);
        BundleSession session(&m_provider, nullptr);
        const QString report = reportPath(QStringLiteral("limit-%1-%2").arg(phase).arg(elapsed));
        BundleRun run(&session, nullptr, report);
        run.runElapsed = [elapsed] { return elapsed; };
        run.enterPhase(phase);
        run.step();
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        const QJsonObject evidence = readReport(report);
        QCOMPARE(evidence.value(QStringLiteral("error")).toString(), error);
        QCOMPARE(evidence.value(QStringLiteral("phase")).toInt(), phase);
        QCOMPARE(evidence.value(QStringLiteral("ok")).toBool(true), false);
    }

    // Phase 1 acts on its third idle tick with a loaded bundle, counting from
    // 0 on each pass; a tick while the session is busy does not count. The
    // window here has none of the workspace's controls, so the second pass
    // ends at the missing timeline.
    void phaseOneCountsIdleTicksPerPass()
    {
        QQuickWindow window;
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        BundleSession session(&m_provider, nullptr);
        QVERIFY(open(session, m_bundle));
        const QString report = reportPath(QStringLiteral("passes"));
        BundleRun run(&session, &window, report);
        run.runElapsed = [] { return qint64(0); };
        QVERIFY(QTest::qWaitFor([&window] { return window.contentItem()->width() == 320; }));
        run.enterPhase(1);

        run.step();
        run.step();
        QCOMPARE(run.phase, 1);
        QCOMPARE(session.selectedTrack(), 0);
        run.step();
        QCOMPARE(run.phase, 11);
        QCOMPARE(session.selectedTrack(), 1);
        QCOMPARE(session.selectionEnd(), 1000);
        run.step();  // lane metrics (no analysis ran: the check is false)
        QCOMPARE(run.phase, 12);
        QCOMPARE(run.evidence.value(QStringLiteral("bundleLaneMetrics")).toBool(true), false);
        run.step();  // mix metrics and the "analysis" image, back to phase 1
        QCOMPARE(run.phase, 1);
        QVERIFY(run.metricsDone);
        QVERIFY(QFileInfo::exists(report + QStringLiteral(".analysis.png")));

        QSignalSpy done(&session, &BundleSession::operationFinished);
        session.preview();
        QVERIFY(session.busy());
        run.step();
        QCOMPARE(run.phaseOneTicks, 0);
        QVERIFY(QTest::qWaitFor([&] { return !done.isEmpty(); }, 120000));
        run.step();
        run.step();
        QVERIFY(!run.finished);
        QCOMPARE(run.phase, 1);
        run.step();
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 1);
        const QJsonObject evidence = readReport(report);
        QCOMPARE(evidence.value(QStringLiteral("error")).toString(), QStringLiteral("Bundle timeline unavailable"));
        QCOMPARE(evidence.value(QStringLiteral("phase")).toInt(), 1);
        QCOMPARE(evidence.value(QStringLiteral("threeRealTracks")).toBool(), true);
        QCOMPARE(evidence.value(QStringLiteral("cdgX")).toDouble(), -1.0);
    }

    // The first ending stands: a failed screenshot ends the run at once with
    // its message, and a later verdict changes neither report nor code.
    void firstFinishStands()
    {
        BundleSession session(&m_provider, nullptr);
        const QString report = reportPath(QStringLiteral("twice"));
        BundleRun run(&session, nullptr, report);
        run.runElapsed = [] { return qint64(0); };
        QVERIFY(!run.captureBundleScreenshot(QStringLiteral("analysis")));
        QVERIFY(run.finished);
        QVERIFY(!run.stepTimer().isActive());
        run.finishBundleWorkflow(true, QString());
        run.step();
        QCOMPARE(run.exitCode, 1);
        const QJsonObject evidence = readReport(report);
        QCOMPARE(evidence.value(QStringLiteral("error")).toString(), QStringLiteral("Screenshot failed"));
        QCOMPARE(evidence.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(evidence.value(QStringLiteral("status")).toString(), session.status());
        QVERIFY(!evidence.contains(QStringLiteral("screenshot_analysis")));
    }
};

QTEST_MAIN(TestBundleRun)
#include "tst_bundle_run.moc"
