// The Audio workspace views in the real main window over a real document and
// editor: the playback clock and meter, the timeline's pointer, wheel and key
// gestures, the selection-length popup, the processing dialog and the
// selection metrics, ending with a screenshot of a prepared, edited and
// analysed file.

#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

class TestAudioViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void clockFormat_data();
    void clockFormat();
    void meterLightsSegmentsByLevel();
    void metricsLinesFormatLevels();

    void audioTabPreparesTheOpenFile();
    void pointerPlacesAndDragsSelections();
    void slidingStopsAtTheEnds();
    void gripsNeverLeaveLessThanOneMillisecond();
    void wheelZoomKeepsTheTimeUnderThePointer();
    void zoomToSelectionFactors_data();
    void zoomToSelectionFactors();
    void typedDigitsOpenTheLengthPopup();
    void processingDialogSendsAcceptedValues();
    void closingWithAudioEditsAsksAboutThem();
    void audioWorkspaceScreenshot();

private:
    QQuickItem* item(const char* name) const;
    bool openAndPrepare();
    QPointF stripPoint(qint64 ms, qreal y) const;
    QObject* createComponent(const QByteArray& qml);

    QTemporaryDir dir_;
    QString file_;
    std::unique_ptr<sablecrest::EditorSession> session_;
    QQmlEngine engine_;
};

void TestAudioViews::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QVERIFY(dir_.isValid());
    file_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Lantern & <b>Song.flac"),
                                  QStringLiteral("sine=frequency=523:duration=10:sample_rate=44100"),
                                  {"-ac", "2", "-af", "volume=5,tremolo=f=2:d=0.7", "-c:a", "flac", "-metadata",
                                   "title=Lantern <i>Song</i>", "-metadata", "artist=Ilse Marrow"});
    QVERIFY(!file_.isEmpty());
}

void TestAudioViews::init()
{
    fixtures::qmlWarnings().clear();
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    window->resize(1280, 1000);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void TestAudioViews::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

// Repeater delegates have no QObject parent, so the visual tree is searched
// after the object tree.
QQuickItem* TestAudioViews::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(session_->window(), name))
        return found;
    QList<QQuickItem*> pending{session_->window()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->objectName() == QLatin1String(name))
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

bool TestAudioViews::openAndPrepare()
{
    session_->openFiles({QUrl::fromLocalFile(file_)});
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    return QTest::qWaitFor([=] { return editor->ready() && !document->busy(); }, 30000);
}

QPointF TestAudioViews::stripPoint(qint64 ms, qreal y) const
{
    QQuickItem* strip = item("timelineContent");
    const qreal x = double(ms) / double(session_->audioEditor()->outputDuration()) * strip->width();
    return strip->mapToScene(QPointF(x, y));
}

QObject* TestAudioViews::createComponent(const QByteArray& qml)
{
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl(QStringLiteral("qrc:/inline-test.qml")));
    QObject* object = component.create();
    if (!object)
        qWarning().noquote() << component.errorString();
    return object;
}

void TestAudioViews::clockFormat_data()
{
    QTest::addColumn<double>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << -1.0 << "--:--";
    QTest::newRow("five seconds") << 5000.0 << "0:05";
    QTest::newRow("just under a minute") << 59999.0 << "0:59";
    QTest::newRow("minutes") << 754000.0 << "12:34";
    QTest::newRow("last of the hour") << 3599000.0 << "59:59";
    QTest::newRow("an hour") << 3600000.0 << "1:00:00";
    QTest::newRow("hours") << 3723000.0 << "1:02:03";
}

void TestAudioViews::clockFormat()
{
    QFETCH(double, ms);
    QFETCH(QString, text);
    QQuickItem* panel = item("playbackPanel");
    QVERIFY(panel);
    QVariant answer;
    QVERIFY(QMetaObject::invokeMethod(panel, "timeLabel", Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, ms)));
    QCOMPARE(answer.toString(), text);
}

void TestAudioViews::meterLightsSegmentsByLevel()
{
    std::unique_ptr<QObject> meter(createComponent(R"(
        import QtQuick
        import HeskSablecrest
        SpectrumMeter {
            width: 168; height: 60
            document: QtObject {
                property bool playing: true
                property bool spectrumAvailable: true
                property var bands: [0.5, 1, 1 / 12, 0, 0.49]
            }
        })"));
    QVERIFY(meter);
    const QList<int> expected{6, 12, 1, 0, 5, 0};
    for (int column = 0; column < expected.size(); ++column) {
        int lit = 0;
        for (int segment = 0; segment < 12; ++segment) {
            QVariant answer;
            QVERIFY(QMetaObject::invokeMethod(meter.get(), "segmentLit", Q_RETURN_ARG(QVariant, answer),
                                              Q_ARG(QVariant, column), Q_ARG(QVariant, segment)));
            lit += answer.toBool() ? 1 : 0;
        }
        QCOMPARE(lit, expected[column]);
    }
    // Nothing plays: every segment is dim.
    meter->property("document").value<QObject*>()->setProperty("playing", false);
    QVariant answer;
    QVERIFY(QMetaObject::invokeMethod(meter.get(), "segmentLit", Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, 1),
                                      Q_ARG(QVariant, 11)));
    QVERIFY(!answer.toBool());
}

void TestAudioViews::metricsLinesFormatLevels()
{
    std::unique_ptr<QObject> block(createComponent(R"(
        import QtQuick
        import HeskSablecrest
        AudioMetrics {
            width: 700
            busy: false
            sourceKey: "/music/a.flac"
            expanded: true
            editor: QtObject {
                property bool ready: true
                property var selectionStart: 1000
                property var selectionEnd: 2000
                property var timelinePosition: 0
                property bool metricsStale: false
                property var metrics: ({ start: 1000, end: 2000, processed: false, file: "a.flac",
                                         sampleRate: 44100, sourceSha256: "ab",
                                         channels: [{ channel: 1, peak: 0.5, rms: 0.25, dc: -0.001234, samples: 44100 },
                                                    { channel: 2, peak: 0, rms: 0, dc: 0, samples: 44100 }] })
                signal positionChanged()
                function invalidateAnalysis() {}
                function analyzeSelection(processed, channel) {}
                function scrubOutput(position) {}
            }
        })"));
    QVERIFY(block);
    const auto line = [&block](int index) {
        const QVariantList channels = block->property("metrics").toMap().value("channels").toList();
        QVariant answer;
        QMetaObject::invokeMethod(block.get(), "channelLine", Q_RETURN_ARG(QVariant, answer),
                                  Q_ARG(QVariant, channels.value(index)));
        return answer.toString();
    };
    QCOMPARE(line(0), QStringLiteral("Channel 1 · Peak -6.02 dBFS · RMS -12.04 dBFS · DC -0.1234% FS\n"
                                     "Peak kPa unavailable · set calibration · RMS kPa unavailable · set calibration"));
    QCOMPARE(line(1).section('\n', 0, 0),
             QStringLiteral("Channel 2 · Peak −∞ dBFS · RMS −∞ dBFS · DC 0.0000% FS"));
    block->setProperty("paPerFullScale", 20.0);
    QCOMPARE(line(0).section('\n', 1), QStringLiteral("Peak 0.0100000 kPa · RMS 0.00500000 kPa"));
    QMetaObject::invokeMethod(block.get(), "clearCalibration");
    QCOMPARE(block->property("paPerFullScale").toDouble(), 0.0);
}

void TestAudioViews::audioTabPreparesTheOpenFile()
{
    QTRY_VERIFY(item("audioTab") && item("audioTab")->isVisible());
    QCOMPARE(session_->window()->property("workspaceIndex").toInt(), 0);
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QCOMPARE(editor->outputDuration(), 10000);
    QQuickItem* lengths = item("audioLengths");
    QCOMPARE(lengths->property("text").toString(), QStringLiteral("10.000 s original · 10.000 s output"));
    QVERIFY(!item("buildWaveformButton")->isVisible());
    // The title is shown as written, not as markup.
    QCOMPARE(item("playbackTitle")->property("text").toString(), QStringLiteral("Lantern <i>Song</i>"));
    QCOMPARE(item("playbackTitle")->property("textFormat").toInt(), int(Qt::PlainText));
}

void TestAudioViews::pointerPlacesAndDragsSelections()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    QQuickItem* strip = item("timelineContent");
    QVERIFY(strip);
    const QPoint from = stripPoint(2000, 100).toPoint();

    // 4 px of jitter is a click: a collapsed selection at the release.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(window, from + QPoint(4, 0));
    QCOMPARE(editor->selectionEnd(), editor->selectionStart());
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, from + QPoint(4, 0));
    QVERIFY(editor->selectionStart() == editor->selectionEnd());
    QVERIFY(qAbs(editor->selectionStart() - 2000) < 40);
    QVERIFY(!editor->canCopy());

    // 5 px starts a selection.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(window, from + QPoint(5, 0));
    QVERIFY(editor->selectionEnd() > editor->selectionStart());
    const QPoint to = stripPoint(5000, 100).toPoint();
    QTest::mouseMove(window, to);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to);
    QVERIFY(qAbs(editor->selectionStart() - 2000) < 20);
    QVERIFY(qAbs(editor->selectionEnd() - 5000) < 20);

    // A press on the rail scrubs without touching the selection.
    const qint64 start = editor->selectionStart();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, stripPoint(7000, 10).toPoint());
    QCOMPARE(editor->selectionStart(), start);
    QVERIFY(qAbs(editor->timelinePosition() - 7000) < 20);
}

void TestAudioViews::slidingStopsAtTheEnds()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->select(2000, 4000);
    const QPoint inside = stripPoint(3000, 100).toPoint();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, inside);
    QTest::mouseMove(window, inside + QPoint(40, 0));
    QTest::mouseMove(window, QPoint(window->width() - 2, inside.y()));
    QCOMPARE(editor->selectionEnd(), 10000);
    QCOMPARE(editor->selectionStart(), 8000);
    QTest::mouseMove(window, QPoint(1, inside.y()));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(1, inside.y()));
    QCOMPARE(editor->selectionStart(), 0);
    QCOMPARE(editor->selectionEnd(), 2000);
}

void TestAudioViews::gripsNeverLeaveLessThanOneMillisecond()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->select(3000, 6000);
    QTRY_VERIFY(item("selectionEndHandle") && item("selectionEndHandle")->isVisible());
    QQuickItem* endHandle = item("selectionEndHandle");
    // The end handle reacts in its lower half.
    const QPoint grip = endHandle->mapToScene(QPointF(16, endHandle->height() * 0.75)).toPoint();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, grip);
    QTest::mouseMove(window, grip - QPoint(30, 0));
    QTest::mouseMove(window, stripPoint(0, 100).toPoint());
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, stripPoint(0, 100).toPoint());
    QCOMPARE(editor->selectionStart(), 3000);
    QCOMPARE(editor->selectionEnd(), 3001);

    // Keys: Home on the end handle, End on the start handle.
    editor->select(3000, 6000);
    endHandle->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Home);
    QCOMPARE(editor->selectionEnd(), 3001);
    QQuickItem* startHandle = item("selectionStartHandle");
    editor->select(3000, 6000);
    startHandle->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_End);
    QCOMPARE(editor->selectionStart(), 5999);
    QTest::keyClick(window, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(editor->selectionStart(), 5899);
}

void TestAudioViews::wheelZoomKeepsTheTimeUnderThePointer()
{
    QVERIFY(openAndPrepare());
    QQuickWindow* window = session_->window();
    QQuickItem* viewport = item("timelineViewport");
    QQuickItem* zoom = item("timelineZoom");
    const QPointF point = stripPoint(6000, 100);
    const auto wheel = [&](QPoint angle, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(point, window->mapToGlobal(point), QPoint(), angle, Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &event);
    };
    const auto timeUnder = [&] {
        const QPointF local = item("timelineContent")->mapFromScene(point);
        return local.x() / item("timelineContent")->width() * 10000.0;
    };
    const double before = timeUnder();
    wheel(QPoint(0, 120), Qt::NoModifier);
    QCOMPARE(zoom->property("value").toDouble(), 1.25);
    QVERIFY(qAbs(timeUnder() - before) < 5);
    for (int notch = 0; notch < 20; ++notch)
        wheel(QPoint(0, 120), Qt::NoModifier);
    QCOMPARE(zoom->property("value").toDouble(), 16.0);
    const double x = viewport->property("contentX").toDouble();
    wheel(QPoint(0, 120), Qt::ShiftModifier);
    QCOMPARE(viewport->property("contentX").toDouble(), qMax(0.0, x - 80));
    for (int notch = 0; notch < 30; ++notch)
        wheel(QPoint(0, -120), Qt::NoModifier);
    QCOMPARE(zoom->property("value").toDouble(), 1.0);
}

void TestAudioViews::zoomToSelectionFactors_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<double>("zoom");
    QTest::newRow("a tenth") << qint64(1000) << 8.5;
    QTest::newRow("a half") << qint64(5000) << 1.7;
    QTest::newRow("a hundredth") << qint64(100) << 16.0;
}

void TestAudioViews::zoomToSelectionFactors()
{
    QFETCH(qint64, length);
    QFETCH(double, zoom);
    QVERIFY(openAndPrepare());
    session_->audioEditor()->select(2000, 2000 + length);
    fixtures::clickItem(session_->window(), item("zoomSelectionButton"));
    QCOMPARE(item("timelineZoom")->property("value").toDouble(), zoom);
    fixtures::clickItem(session_->window(), item("fitTimelineButton"));
    QCOMPARE(item("timelineZoom")->property("value").toDouble(), 1.0);
}

void TestAudioViews::typedDigitsOpenTheLengthPopup()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->scrubOutput(1000);
    QQuickItem* strip = item("timelineContent");
    strip->forceActiveFocus();
    QTRY_VERIFY(strip->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);  // with a modifier: not taken
    QQuickItem* input = item("selectionDurationInput");
    QVERIFY(input);
    QVERIFY(!input->isVisible());
    QTest::keyClick(window, '2');
    QTRY_VERIFY(input->isVisible());
    QCOMPARE(input->property("text").toString(), QStringLiteral("2"));
    QTest::keyClick(window, '.');
    QTest::keyClick(window, '5');
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(!input->isVisible());
    QCOMPARE(editor->selectionStart(), 1000);
    QCOMPARE(editor->selectionEnd(), 3500);

    // A refused length keeps the popup open with the editor's reason.
    strip->forceActiveFocus();
    QTest::keyClick(window, '0');
    QTRY_VERIFY(input->isVisible());
    QTest::keyClick(window, Qt::Key_Return);
    QQuickItem* reason = item("selectionDurationStatus");
    QTRY_VERIFY(reason->isVisible());
    QCOMPARE(reason->property("text").toString(), QStringLiteral("Selection length must be greater than zero."));
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!input->isVisible());
}

void TestAudioViews::processingDialogSendsAcceptedValues()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    // The button sits below the fold of the scroll view; its signal opens the dialog.
    QVERIFY(QMetaObject::invokeMethod(item("audioProcessingButton"), "clicked"));
    QObject* dialog = fixtures::findInWindow(window, "audioProcessingDialog");
    QTRY_VERIFY(dialog && dialog->property("opened").toBool());
    QVERIFY(!session_->window()->property("navigationAllowed").toBool());
    QQuickItem* gain = item("audioGain");
    QQuickItem* fadeIn = item("audioFadeIn");
    QQuickItem* apply = item("applyAudioProcessingButton");
    QCOMPARE(gain->property("text").toString(), QStringLiteral("0.00"));
    QCOMPARE(fadeIn->property("text").toString(), QStringLiteral("0.000"));

    gain->setProperty("text", QStringLiteral("-61"));
    QVERIFY(!apply->isEnabled());
    QVERIFY(!item("normalizeAudioButton")->isEnabled());
    gain->setProperty("text", QStringLiteral("-2.5"));
    fadeIn->setProperty("text", QStringLiteral("0.5"));
    QVERIFY(apply->isEnabled());
    fixtures::clickItem(window, apply);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(editor->gainDb(), -2.5);
    QCOMPARE(editor->fadeIn(), 500);
    QVERIFY(item("audioEffectsSummary")->isVisible());

    // Peak Normalize stages the draft first, then measures.
    QVERIFY(QMetaObject::invokeMethod(item("audioProcessingButton"), "clicked"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    item("audioFadeOut")->setProperty("text", QStringLiteral("1"));
    fixtures::clickItem(window, item("normalizeAudioButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(editor->fadeOut(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!session_->document()->busy(), 60000);
    QVERIFY2(editor->status().startsWith(QStringLiteral("Peak measured")), qPrintable(editor->status()));
    QVERIFY(editor->gainDb() > 0);
}

void TestAudioViews::closingWithAudioEditsAsksAboutThem()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->select(1000, 2000);
    editor->removeSelection();
    QVERIFY(editor->edited());
    window->close();
    QObject* question = fixtures::findInWindow(window, "audioUnsavedDialog");
    QVERIFY(question);
    QTRY_VERIFY(question->property("opened").toBool());
    QVERIFY(window->isVisible());
    QVERIFY(!window->property("navigationAllowed").toBool());
    QQuickItem* discard = item("discardAudioButton");
    QVERIFY(discard);
    fixtures::clickItem(window, discard);
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(!editor->edited());
    QCOMPARE(editor->outputDuration(), 10000);
}

void TestAudioViews::audioWorkspaceScreenshot()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    AudioDocument* document = session_->document();
    editor->select(6500, 7600);
    editor->removeSelection();
    editor->setEffects(-1.5, 400, 800);
    editor->select(1200, 3800);
    fixtures::clickItem(session_->window(), item("metricsToggle"));
    editor->analyzeSelection(false, -1);
    QTRY_VERIFY_WITH_TIMEOUT(!editor->busy() && !document->busy(), 60000);
    QVERIFY(!editor->metricsStale());
    editor->scrubOutput(2600);
    QTRY_VERIFY(item("selectionFrequencyPlot") && item("selectionFrequencyPlot")->isVisible());
    session_->window()->resize(1280, 1400);
    // The new size arrives as an event; grabbing then lays out and renders.
    QTRY_COMPARE(session_->window()->contentItem()->height(), 1400.0);
    const QImage shot = session_->window()->grabWindow();
    QVERIFY(!shot.isNull());
    const QString folder = qEnvironmentVariableIsSet("SABLECREST_SHOTS")
                               ? qEnvironmentVariable("SABLECREST_SHOTS")
                               : fixtures::screenshotFolder();
    QDir().mkpath(folder);
    QVERIFY(shot.save(QDir(folder).filePath(QStringLiteral("audio-workspace.png"))));
}

QTEST_MAIN(TestAudioViews)
#include "tst_audio_views.moc"
