// The selection analysis run (`analysis-report`): zoom and fit, channel
// metrics, pressure calibration, spectrum and spectrogram, staleness and the
// footer, on a copy that must stay unchanged. One synchronous body: it waits
// for the document and the editor with bounded loops, writes its own report
// and chooses its own exit code.

#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <functional>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "scripted/scripted_modes.h"
#include "scripted/ui_workflow.h"
#include "scripted/workflow.h"

Q_DECLARE_LOGGING_CATEGORY(lcScripted)

namespace sablecrest::scripted {

namespace {

// Every wait of the body gives up after this long.
constexpr int kWaitBoundMs = 15000;

// The analysed range and the range that replaces it.
constexpr qint64 kSelectionStart = 1000;
constexpr qint64 kSelectionEnd = 3000;
constexpr qint64 kLaterStart = 2000;

struct AnalysisRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;
    QString analysisPath;
    QByteArray fixtureBytes;
    AudioEditor* editor = nullptr;
    bool analysisFinished = false;
    // The longest of the body's bounded waits, for the reader of the log.
    qint64 longestWaitMs = 0;

    // Processes events while `condition` holds, for at most the bound; true
    // when it stopped holding.
    bool waitWhile(const std::function<bool()>& condition)
    {
        QElapsedTimer clock;
        clock.start();
        const bool cleared = QTest::qWaitFor([&] { return !condition(); }, kWaitBoundMs);
        longestWaitMs = std::max(longestWaitMs, clock.elapsed());
        return cleared;
    }

    // What a step reads after its input has had `dwellMs` to take effect: the
    // dwell is a minimum, and the outcome is then awaited within the bound.
    bool settle(int dwellMs, const std::function<bool()>& outcome)
    {
        if (dwellMs > 0)
            QTest::qWait(dwellMs);
        return waitWhile([&] { return !outcome(); });
    }

    bool busy() const { return document && document->busy(); }

    QObject* control(const char* name) const { return findRunControl(window, name); }
    QQuickItem* item(const char* name) const { return qobject_cast<QQuickItem*>(control(name)); }
    void click(const char* name) const { invokeClick(control(name)); }

    bool selectionIs(qint64 start, qint64 end) const
    {
        return editor->selectionStart() == start && editor->selectionEnd() == end;
    }
    bool analysedRangeSelected() const { return selectionIs(kSelectionStart, kSelectionEnd); }

    double timelineZoom() const
    {
        QObject* timeline = control("waveformTimeline");
        return timeline ? timeline->property("zoom").toDouble() : 0.0;
    }

    QVariantMap frequency() const { return editor->metrics().value(QStringLiteral("frequency")).toMap(); }

    // The text of the first channel line; null when there is none.
    QString channelText() const
    {
        QObject* line = control("channelMetrics");
        return line ? line->property("text").toString() : QString();
    }

    int fontPixelSize(const char* name) const
    {
        QObject* text = control(name);
        return text ? text->property("font").value<QFont>().pixelSize() : -1;
    }


    // Opens the copy, readies the waveform, then records the checks.
    void analysisWorkflowBody();
    void recordChecks();
    void end(bool ok);
};

bool prepareAnalysisFixture(AnalysisRun& run, const QString& fixturePath)
{
    run.evidence.insert(QStringLiteral("renderPlatform"), QGuiApplication::platformName());
    run.analysisPath = run.fixturePath(QStringLiteral("analysis.mp3"));
    if (!QFile::copy(fixturePath, run.analysisPath))
        return false;
    run.fixtureBytes = readFileBytes(run.analysisPath);
    return true;
}

void AnalysisRun::analysisWorkflowBody()
{
    QObject* held = window ? window->property("audioEditor").value<QObject*>() : nullptr;
    editor = held && held->metaObject() == &AudioEditor::staticMetaObject ? static_cast<AudioEditor*>(held)
                                                                             : nullptr;
    if (document)
        document->requestOpen(QUrl::fromLocalFile(analysisPath));
    if (!editor || !document) {
        end(false);
        return;
    }
    const auto notOpen = [this] { return document->filePath().isEmpty() || busy(); };
    if (!waitWhile(notOpen)) {
        end(false);
        return;
    }
    click("audioTab");
    if (!editor->ready())
        editor->prepare();
    const auto notReady = [this] { return !editor->ready() || busy(); };
    if (!waitWhile(notReady)) {
        end(false);
        return;
    }
    recordChecks();
}

void AnalysisRun::recordChecks()
{
    editor->select(kSelectionStart, kSelectionEnd);

    click("zoomSelectionButton");
    check("zoomPreservesSelection", settle(80, [this] { return timelineZoom() > 1 && analysedRangeSelected(); }));

    click("fitTimelineButton");
    check("fitPreservesSelection", settle(80, [this] { return timelineZoom() == 1.0 && analysedRangeSelected(); }));

    click("metricsToggle");
    click("analyzeSelectionButton");
    analysisFinished = waitWhile([this] { return busy(); });

    check("metricsFrozen",
          !editor->metricsStale() && !editor->metrics().value(QStringLiteral("channels")).toList().isEmpty());
    check("pressureUnavailableInitially",
          settle(0, [this] { return channelText().contains(QLatin1String("unavailable")); }));

    if (QQuickItem* calibration = item("pressureCalibration"))
        calibration->forceActiveFocus();
    for (const char key : {'1', '0', '0', '0'})
        QTest::keyClick(window, key);
    check("calibratedPressure", settle(80, [this] {
              const QString text = channelText();
              return !text.isNull() && !text.contains(QLatin1String("unavailable"));
          }));

    check("spectrumAvailable", !frequency().value(QStringLiteral("spectrum")).toList().isEmpty());
    if (QObject* mode = control("frequencyViewMode"))
        mode->setProperty("currentIndex", 1);
    QTest::qWait(80);
    check("spectrogramAvailable", !frequency().value(QStringLiteral("spectrogram")).toList().isEmpty());

    saveWindowImage(window, reportPath + QStringLiteral(".navigation.png"));

    QObject* audioScroll = control("audioScroll");
    QQuickItem* metricsPanel = item("selectionMetricsPanel");
    scrollItemIntoView(audioScroll, metricsPanel);

    // The middle of the plot's drawing area, which starts 62 px from its left
    // edge and is 80 px narrower than the plot. The plot itself is scrolled
    // into view first: the panel's metric lines above it are as tall as the
    // monospace font makes them, and may push it below the view.
    bool scrubbed = false;
    if (QQuickItem* plot = item("selectionFrequencyPlot")) {
        scrollItemIntoView(audioScroll, plot);
        const QPointF middle((plot->width() - 80) * 0.5 + 62, plot->height() * 0.5);
        const QPoint point = roundedPoint(plot->mapToScene(middle));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point);
        scrubbed = settle(50, [this] {
            return qAbs(editor->timelinePosition() - (kSelectionStart + kSelectionEnd) / 2) < 10
                   && analysedRangeSelected();
        });
    }
    check("spectrogramScrubsSharedTimeline", scrubbed);

    const QString screenshot = reportPath + QStringLiteral(".png");
    evidence.insert(QStringLiteral("screenshot"), screenshot);
    check("screenshotSaved", saveWindowImage(window, screenshot));

    window->setWidth(760);
    window->setHeight(600);
    settle(120, [this] { return window->contentItem()->width() == 760 && window->contentItem()->height() == 600; });
    scrollItemIntoView(audioScroll, metricsPanel);
    const QString compact = reportPath + QStringLiteral(".compact.png");
    evidence.insert(QStringLiteral("compactScreenshot"), compact);
    saveWindowImage(window, compact);

    window->setWidth(1120);
    window->setHeight(860);
    QTest::qWait(80);

    editor->select(kLaterStart, kSelectionEnd);
    check("selectionInvalidates", editor->metricsStale());
    editor->analyzeSelection(true, -1);
    waitWhile([this] { return busy(); });
    editor->setEffects(-6.0, 0, 0);
    check("processingInvalidates", editor->metricsStale());
    editor->undo();

    check("borderlessDetailsBeforeClock", settle(0, [this] {
              QQuickItem* details = item("playbackDetailsMiniPanel");
              QQuickItem* clock = item("playbackClock");
              return details && clock && details->isVisible()
                     && details->mapToScene(QPointF(details->width(), 0)).x()
                            <= clock->mapToScene(QPointF(0, 0)).x();
          }));
    check("footerScaled", fontPixelSize("audioStatusText") == 30 && fontPixelSize("audioPreservationText") == 28);
    check("sourceAndDraftPreserved",
          readFileBytes(analysisPath) == fixtureBytes && !editor->edited() && !document->dirty());

    static const QStringList required = {
        QStringLiteral("zoomPreservesSelection"),       QStringLiteral("fitPreservesSelection"),
        QStringLiteral("metricsFrozen"),                QStringLiteral("pressureUnavailableInitially"),
        QStringLiteral("calibratedPressure"),           QStringLiteral("spectrumAvailable"),
        QStringLiteral("spectrogramAvailable"),         QStringLiteral("spectrogramScrubsSharedTimeline"),
        QStringLiteral("screenshotSaved"),              QStringLiteral("selectionInvalidates"),
        QStringLiteral("processingInvalidates"),        QStringLiteral("borderlessDetailsBeforeClock"),
        QStringLiteral("footerScaled"),                 QStringLiteral("sourceAndDraftPreserved"),
    };
    end(analysisFinished && gateHolds(evidence, required));
}

void AnalysisRun::end(bool ok)
{
    finished = true;
    evidence.insert(QStringLiteral("ok"), ok);
    QString error;
    if (!ok)
        error = (document ? document->error() : QString()) + QStringLiteral(" / ")
                + (editor ? editor->status() : QStringLiteral("missing editor"));
    evidence.insert(QStringLiteral("error"), error);
    qCInfo(lcScripted).noquote() << QStringLiteral("Analysis run: longest wait %1 ms of %2 ms.")
                                         .arg(longestWaitMs)
                                         .arg(kWaitBoundMs);
    endRun(writeEvidenceFile(reportPath, evidence) ? (ok ? 0 : 1) : 2);
}

}  // namespace

int runAnalysisWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixturePath,
                        const QString& reportPath)
{
    AnalysisRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = 0, .watchdogMs = 0});
    if (!prepareAnalysisFixture(run, fixturePath))
        return 2;
    run.after(100, [&run] { run.analysisWorkflowBody(); });
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
