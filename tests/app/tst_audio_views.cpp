// The Audio workspace views in the real main window over a real document and
// editor: the playback clock and meter, the timeline's pointer, wheel and key
// gestures, the selection-length popup, the processing dialog and the
// selection metrics, the page in the default window size, the typed
// selection edges, ending with a screenshot of a prepared, edited and
// analysed file.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <memory>

#include "audio_fixtures.h"
#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// A stand-in for the audio editor behind the metrics block: a frozen
// analysis of two channels of one second each.
const char* const kMetricsEditor = R"(QtObject {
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
})";

}  // namespace

// Drives the real main window through synthetic pointer, wheel and key events, then reads results
// back from the session's editor, its document and the properties of QML items looked up by object
// name. A fresh session is built before a test or data row and torn down after it, so edits and
// selections don't carry over, while the rendered media files are shared by the whole run. A few
// tests skip the session's window and build a single QML type from inline source with engine_.
// Anything the application does asynchronously is waited for with a timeout, because decoding,
// layout and focus changes finish in the event loop.
class TestAudioViews : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase once before the first test, and init and cleanup around every
    // test function. For a data-driven test that means around each data row, so each row below
    // pays for a new session and window.
    void initTestCase();
    void init();
    void cleanup();

    void clockFormat_data();
    void clockFormat();
    void meterLightsSegmentsByLevel();
    void meterPaintsTheSegmentsItLights();
    void metricsLinesFormatLevels();
    void metricsDroppedWhileCollapsed();
    void otherWorkspacesAreMadeWhenShownAndKept();

    void audioTabPreparesTheOpenFile();
    void changingFilePreparesItsWaveform_data();
    void changingFilePreparesItsWaveform();
    void pointerPlacesAndDragsSelections();
    void slidingStopsAtTheEnds();
    void gripsNeverLeaveLessThanOneMillisecond();
    void wheelZoomKeepsTheTimeUnderThePointer();
    void zoomToSelectionFactors_data();
    void zoomToSelectionFactors();
    void railLabelsStayDistinct_data();
    void railLabelsStayDistinct();
    void typedDigitsOpenTheLengthPopup();
    void enteredTimeLeavesTheKeysToTheTimeline_data();
    void enteredTimeLeavesTheKeysToTheTimeline();
    void processingDialogSendsAcceptedValues();
    void closingWithAudioEditsAsksAboutThem();
    void defaultWindowShowsThatThePageScrolls();
    void smallestWindowKeepsTheLengthsClearOfZoom();
    void decodingKeepsItsLabelsReadable();
    void typedSelectionEdgesKeepThePair_data();
    void typedSelectionEdgesKeepThePair();
    void exportDialogAnswers_data();
    void exportDialogAnswers();
    void keysSwitchFilesWhileTheWaveformIsRead();
    void audioWorkspaceScreenshot();

private:
    QQuickItem* item(const char* name) const;
    bool openAndPrepare();
    QPointF stripPoint(qint64 ms, qreal y) const;
    QObject* createComponent(const QByteArray& qml);
    bool showDefaultWindow();
    QRect sceneRect(const char* name) const;
    bool saveShot(const QString& name) const;

    // Holds the rendered sources and whatever the tests export beside them. Being the first member
    // it is destroyed last, after the session and the engine, so its folder is removed when
    // neither can still use a file in it.
    QTemporaryDir dir_;
    // Ten seconds of stereo FLAC. The expected positions and lengths of 10000 ms throughout the
    // tests come from this duration, so changing it means recalculating them.
    QString file_;
    QString mp3_;      // long enough to outlast a drawn frame of decoding
    QString exportMp3_;  // short, for exports
    // Filled by init and emptied by cleanup. The helpers item, openAndPrepare, stripPoint,
    // sceneRect and saveShot dereference it, so they can be called only from within a running
    // test.
    std::unique_ptr<sablecrest::EditorSession> session_;
    // Serves createComponent for the inline QML. Objects made with it must be destroyed before it,
    // which the tests ensure by holding them in local unique_ptrs.
    QQmlEngine engine_;
};

// Sets up what must exist before the first window: style, warning recorder, environment and media.
// A failed rendering here stops the run at once instead of surfacing later as an unexplained
// timeout in a test that opens the file.
void TestAudioViews::initTestCase()
{
    // The style must be chosen before QML that imports Qt Quick Controls is loaded; later calls
    // have no effect. Fixing it also keeps sizes and colours from depending on the desktop the
    // tests run on.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    // Placed in the environment here, ahead of init, so that it is already set when the first
    // session is constructed.
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    // The inline components import HeskSablecrest; this path makes engine_ look for that module
    // among the compiled-in resources.
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QVERIFY(dir_.isValid());
    // File name and title carry an ampersand and tags on purpose, so that a label treating them as
    // markup would show. The sine source has an amplitude of 1/8, so five times that peaks at
    // 0.625 at most: well above silence but below full scale, which leaves peak normalization a
    // positive gain to find. The tremolo gives the waveform a changing outline.
    file_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Lantern & <b>Song.flac"),
                                  QStringLiteral("sine=frequency=523:duration=10:sample_rate=44100"),
                                  {"-ac", "2", "-af", "volume=5,tremolo=f=2:d=0.7", "-c:a", "flac", "-metadata",
                                   "title=Lantern <i>Song</i>", "-metadata", "artist=Ilse Marrow"});
    QVERIFY(!file_.isEmpty());
    mp3_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Harbour Lights.mp3"),
                                 QStringLiteral("sine=frequency=330:duration=20:sample_rate=44100"),
                                 {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
    QVERIFY(!mp3_.isEmpty());
    exportMp3_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Export Me.mp3"),
                                       QStringLiteral("sine=frequency=330:duration=4:sample_rate=44100"),
                                       {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
    QVERIFY(!exportMp3_.isEmpty());
}

// Gives a test a loaded, activated and exposed window of a known size. Activation matters for the
// tests that send keys and check focus, exposure for those that grab pixels or wait for frames.
void TestAudioViews::init()
{
    // Cleared before the session is constructed, so that warnings raised while its QML loads count
    // against the test that is about to run.
    fixtures::qmlWarnings().clear();
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    window->resize(1280, 1000);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

// The session goes first and the warnings are checked after it, so a binding that fails during
// teardown also fails the test. Swapping the two lines would let such warnings pass, as init
// clears the list again.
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
    return fixtures::itemInScene(session_->window(), name);
}

// Opens the ten-second file and spins the event loop until its waveform is ready and the document
// has no work left, for 30 seconds at most. It returns false on a timeout and doesn't fail the
// test itself, so callers wrap it in QVERIFY.
bool TestAudioViews::openAndPrepare()
{
    session_->openFiles({QUrl::fromLocalFile(file_)});
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    return QTest::qWaitFor([=] { return editor->ready() && !document->busy(); }, 30000);
}

// Turns a time into a scene position by its share of the output: with 10000 ms of output, 3000 ms
// lies at 0.3 of the strip's width. Width and mapping are read at the call, so zoom and scrolling
// are accounted for, but a point kept across a zoom no longer marks the same time. The output
// duration must not be zero, so prepare a file first. A y of 10 falls on the time rail, 100 on the
// waveform.
QPointF TestAudioViews::stripPoint(qint64 ms, qreal y) const
{
    QQuickItem* strip = item("timelineContent");
    const qreal x = double(ms) / double(session_->audioEditor()->outputDuration()) * strip->width();
    return strip->mapToScene(QPointF(x, y));
}

// The window at its default size, 1120 × 860.
bool TestAudioViews::showDefaultWindow()
{
    // init leaves the window at 1280 × 1000. The resize is only a request to the platform, so the
    // size is polled until the window reports it.
    QQuickWindow* window = session_->window();
    window->resize(1120, 860);
    return QTest::qWaitFor([window] { return window->size() == QSize(1120, 860); }, 10000);
}

// The bounds are rounded outwards to whole pixels, so a partly covered pixel counts as covered. A
// missing item gives a null rectangle, which no other rectangle contains.
QRect TestAudioViews::sceneRect(const char* name) const
{
    QQuickItem* found = item(name);
    return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())).toAlignedRect() : QRect();
}

// Saves a grab of the window for a person to look at.
bool TestAudioViews::saveShot(const QString& name) const
{
    // SABLECREST_SHOTS, when set, overrides the default folder. The image format follows the
    // suffix in the name, and both an empty grab and a failed write give false.
    const QString folder = qEnvironmentVariableIsSet("SABLECREST_SHOTS") ? qEnvironmentVariable("SABLECREST_SHOTS")
                                                                         : fixtures::screenshotFolder();
    QDir().mkpath(folder);
    const QImage shot = session_->window()->grabWindow();
    return !shot.isNull() && shot.save(QDir(folder).filePath(name));
}

// Builds an object from inline QML. The qrc URL is the base for relative references in the source
// and the name shown in its error messages. Broken QML prints its errors and gives null, so
// callers verify the result before use. The caller owns the object.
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
    // The label rounds down: 59.999 seconds still reads 0:59, so the clock never runs ahead of the
    // position.
    QTest::newRow("just under a minute") << 59999.0 << "0:59";
    QTest::newRow("minutes") << 754000.0 << "12:34";
    QTest::newRow("last of the hour") << 3599000.0 << "59:59";
    // From 3600 seconds on, an hours part appears and the minutes are padded to two digits. The
    // next row splits 3723 seconds into 3600 + 120 + 3, hence 1:02:03.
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
    // timeLabel is a JavaScript function in QML. Its untyped parameter and result are seen by the
    // meta-object system as QVariant, so both have to be passed that way or the call finds no
    // match.
    QVERIFY(QMetaObject::invokeMethod(panel, "timeLabel", Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, ms)));
    QCOMPARE(answer.toString(), text);
}

void TestAudioViews::meterLightsSegmentsByLevel()
{
    // The meter gets a plain object in place of a document, with just the three properties given
    // here. That lets exact band levels be set without playing anything.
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
    // A column has twelve segments and lights those its level fully reaches: 0.5 × 12 gives 6 and
    // 1/12 gives 1, while 0.49 × 12 = 5.88 gives 5, not 6. The sixth entry asks for a column
    // beyond the five bands, which must stay dark instead of failing.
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
    // The top count of column 1 is the strictest probe here: with a level of 1 all twelve of its
    // segments were lit a moment ago, so a false answer can come only from playback having
    // stopped.
    QVERIFY(QMetaObject::invokeMethod(meter.get(), "segmentLit", Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, 1),
                                      Q_ARG(QVariant, 11)));
    QVERIFY(!answer.toBool());
}

// The picture shows the segments the meter lights: strong where lit, faint
// elsewhere, columns left to right and segments from the bottom.
void TestAudioViews::meterPaintsTheSegmentsItLights()
{
    std::unique_ptr<QObject> root(createComponent(R"(
        import QtQuick
        import HeskSablecrest
        Window {
            width: 168; height: 60; visible: true; color: "black"
            property alias meter: meter
            SpectrumMeter {
                id: meter
                anchors.fill: parent
                document: QtObject {
                    property bool playing: true
                    property bool spectrumAvailable: true
                    property var bands: [0.5, 1, 1 / 12, 0, 0.49]
                }
            }
        })"));
    // The root element of this source is a Window, so the created object is the window itself. It
    // shows on its own through visible: true and has to be exposed before it can be grabbed.
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QObject* meter = window->property("meter").value<QObject*>();
    QVERIFY(meter);
    // Column c spans c * 7 to c * 7 + 4 (168 wide: 4 px columns 3 px apart);
    // segment s spans 2 + 5 s to 5 + 5 s (60 high).
    const auto lit = [](const QImage& image, int column, int segment) {
        // Samples one pixel inside the segment, away from its edges: column 1, segment 11 is read
        // at (9, 58). On the black background a grey value above 60 counts as lit, so the faint
        // colour of an unlit segment must stay at or below that.
        return qGray(image.pixel(column * 7 + 2, 3 + 5 * segment)) > 60;
    };
    // Compares the picture with the meter's own answer segment by segment. One disagreement gives
    // -1, which equals no expected count, so a single comparison by the caller checks both the
    // pixels and the number lit.
    const auto litCount = [&](const QImage& image, int column) {
        int count = 0;
        for (int segment = 0; segment < 12; ++segment) {
            QVariant expected;
            QMetaObject::invokeMethod(meter, "segmentLit", Q_RETURN_ARG(QVariant, expected), Q_ARG(QVariant, column),
                                      Q_ARG(QVariant, segment));
            if (lit(image, column, segment) != expected.toBool())
                return -1;
            count += expected.toBool() ? 1 : 0;
        }
        return count;
    };
    const QList<int> expected{6, 12, 1, 0, 5, 0};
    QImage image;
    // The comma expression grabs a new image on every attempt, since the first frames may not show
    // the meter yet. Column 1 is waited for because it is the one with all segments lit; the image
    // that satisfies it is then used for the other columns.
    QTRY_VERIFY((image = window->grabWindow(), litCount(image, 1) == 12));
    for (int column = 0; column < expected.size(); ++column)
        QCOMPARE(litCount(image, column), expected[column]);
    // Playback stops: every segment goes faint.
    meter->property("document").value<QObject*>()->setProperty("playing", false);
    QTRY_VERIFY((image = window->grabWindow(), litCount(image, 1) == 0));
}

void TestAudioViews::metricsLinesFormatLevels()
{
    // The text of kMetricsEditor is spliced in as the value of the editor property, and the final
    // brace closes AudioMetrics. The block thereby reads a fixed analysis with no audio decoded.
    std::unique_ptr<QObject> block(createComponent(QByteArray(R"(
        import QtQuick
        import HeskSablecrest
        AudioMetrics {
            width: 700
            busy: false
            sourceKey: "/music/a.flac"
            expanded: true
            editor: )") + kMetricsEditor + "}"));
    QVERIFY(block);
    // Takes the channel out of the block's own metrics property, not out of the inline source, so
    // it also covers the way the block picks up the editor's analysis. An index with no channel
    // passes an invalid value.
    const auto line = [&block](int index) {
        const QVariantList channels = block->property("metrics").toMap().value("channels").toList();
        QVariant answer;
        QMetaObject::invokeMethod(block.get(), "channelLine", Q_RETURN_ARG(QVariant, answer),
                                  Q_ARG(QVariant, channels.value(index)));
        return answer.toString();
    };
    // The levels are 20·log10 of the amplitude: 0.5 gives -6.02 and 0.25 gives -12.04 dBFS. The
    // offset is a percentage of full scale, so -0.001234 reads -0.1234%. With no calibration set,
    // the second line says so instead of showing a pressure.
    QCOMPARE(line(0), QStringLiteral("Channel 1 · Peak -6.02 dBFS · RMS -12.04 dBFS · DC -0.1234% FS\n"
                                     "Peak kPa unavailable · set calibration · RMS kPa unavailable · set calibration"));
    // A silent channel has no finite logarithm and is written as −∞. Only the part before the line
    // break is compared, as the pressure line was covered by channel 1.
    QCOMPARE(line(1).section('\n', 0, 0),
             QStringLiteral("Channel 2 · Peak −∞ dBFS · RMS −∞ dBFS · DC 0.0000% FS"));
    // With 20 Pa at full scale, a peak of 0.5 is 10 Pa or 0.01 kPa and an RMS of 0.25 is 5 Pa or
    // 0.005 kPa. Both are written with six significant digits, hence the trailing zeros.
    block->setProperty("paPerFullScale", 20.0);
    QCOMPARE(line(0).section('\n', 1), QStringLiteral("Peak 0.0100000 kPa · RMS 0.00500000 kPa"));
    QMetaObject::invokeMethod(block.get(), "clearCalibration");
    // Zero is the value that stands for no calibration, so clearing must bring the property back
    // to it.
    QCOMPARE(block->property("paPerFullScale").toDouble(), 0.0);
}

// A frozen analysis dropped while the metrics are collapsed (the selection
// moved), then the window resized: the block lays out again and, expanded,
// lists no channel lines and the stale state.
void TestAudioViews::metricsDroppedWhileCollapsed()
{
    std::unique_ptr<QObject> object(createComponent(QByteArray(R"(
        import QtQuick
        import HeskSablecrest
        Window {
            width: 760
            height: 520
            visible: true
            property alias block: metricsBlock
            AudioMetrics {
                id: metricsBlock
                width: parent.width
                busy: false
                sourceKey: "/music/a.flac"
                expanded: true
                editor: )") + kMetricsEditor + "} }"));
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QObject* block = window->property("block").value<QObject*>();
    QVERIFY(block);
    // Walks the visual tree from the window's root, because the channel lines are repeated items
    // that share one object name and a lookup by name would give just one of them. Lines that
    // exist but are hidden aren't counted.
    const auto channelLines = [window] {
        int shown = 0;
        QList<QQuickItem*> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            shown += candidate->objectName() == QLatin1String("channelMetrics") && candidate->isVisible();
            pending.append(candidate->childItems());
        }
        return shown;
    };
    QTRY_COMPARE(channelLines(), 2);

    block->setProperty("expanded", false);
    // Waiting for a frame after each change makes the block lay out in that state. Without the
    // waits the changes could merge into one layout, and the collapsed block would never be laid
    // out with its analysis gone.
    QVERIFY(fixtures::waitForFrame(window));
    // Marks the analysis as stale while the metrics object itself stays in place, so the empty
    // list at the end must come from the stale flag and not from missing data.
    block->property("editor").value<QObject*>()->setProperty("metricsStale", true);
    // Two widths, one wider and one narrower than the initial 760, so that the collapsed block is
    // laid out again in both directions.
    window->resize(900, 520);
    QVERIFY(fixtures::waitForFrame(window));
    window->resize(700, 520);
    QVERIFY(fixtures::waitForFrame(window));
    block->setProperty("expanded", true);
    QVERIFY(fixtures::waitForFrame(window));
    QCOMPARE(channelLines(), 0);
    QQuickItem* state = fixtures::itemInWindow(window, "metricsState");
    QVERIFY(state);
    QCOMPARE(state->property("text").toString(), QStringLiteral("Analysis stale or unavailable · analyze this selection"));
}

// The Meta and Files workspaces are made the first time they are shown and
// kept while another one is: the page chosen in Meta is still chosen after a
// visit to Audio.
void TestAudioViews::otherWorkspacesAreMadeWhenShownAndKept()
{
    QQuickWindow* window = session_->window();
    QCOMPARE(window->property("workspaceIndex").toInt(), 0);
    // A lookup that finds nothing is the proof here: the panels must not exist at all yet, not
    // merely be hidden.
    QVERIFY(!item("metadataPanel"));
    QVERIFY(!item("filesPanel"));

    fixtures::clickItem(window, item("metaTab"));
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), 1);
    // A QPointer turns null when its object is deleted. The later checks of panel therefore tell a
    // workspace that was kept from one that was destroyed and built again.
    const QPointer<QQuickItem> panel = item("metadataPanel");
    QVERIFY(panel);
    QTRY_VERIFY(panel->isVisible());
    // Picks a section other than the initial one through the menu, so there is some state to lose.
    // A workspace built anew would come back without it.
    fixtures::clickItem(window, item("metadataMoreButton"));
    QObject* menu = fixtures::findInWindow(window, "metadataSectionsMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    fixtures::clickItem(window, item("metadataMoreTab"));
    QTRY_COMPARE(panel->property("currentSection").toInt(), 1);
    QTRY_VERIFY(!menu->property("visible").toBool());

    fixtures::clickItem(window, item("audioTab"));
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), 0);
    QVERIFY(fixtures::waitForFrame(window));  // a view let go of would be deleted by now
    QVERIFY(panel);
    fixtures::clickItem(window, item("metaTab"));
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), 1);
    QVERIFY(panel);
    // Same object as before the visit to Audio, and below it the same section: keeping the item
    // and keeping its state are checked separately.
    QCOMPARE(item("metadataPanel"), panel.data());
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->property("currentSection").toInt(), 1);

    fixtures::clickItem(window, item("filesTab"));
    QTRY_VERIFY(item("filesPanel") && item("filesPanel")->isVisible());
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
    // The button for building a waveform by hand has nothing left to offer once the file was
    // prepared on opening.
    QVERIFY(!item("buildWaveformButton")->isVisible());
    // The title is shown as written, not as markup.
    QCOMPARE(item("playbackTitle")->property("text").toString(), QStringLiteral("Lantern <i>Song</i>"));
    // The text property returns the raw string under every format, so comparing the text can't
    // show how it is drawn. The format has to be checked as well.
    QCOMPARE(item("playbackTitle")->property("textFormat").toInt(), int(Qt::PlainText));
}

// Moving to another file while Audio is shown builds the new file's
// waveform without a click: by the next-file key, and by exporting the
// edited audio from the question that stands before the move.
void TestAudioViews::changingFilePreparesItsWaveform_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("codec");
    // Selects the route to the second file: false moves there directly with the key, true first
    // makes an edit so that the question appears and is answered by exporting.
    QTest::addColumn<bool>("exportFirst");
    QTest::newRow("next file, 96 kHz FLAC") << "High Rate.flac" << "sine=frequency=440:duration=3:sample_rate=96000"
                                            << QStringList{"-c:a", "flac", "-sample_fmt", "s32"} << false;
    QTest::newRow("after exporting the edits, Ogg") << "Landing.ogg" << "sine=frequency=440:duration=3:sample_rate=44100"
                                                    << QStringList{"-c:a", "libvorbis"} << true;
}

void TestAudioViews::changingFilePreparesItsWaveform()
{
    QFETCH(QString, name);
    QFETCH(QString, source);
    QFETCH(QStringList, codec);
    QFETCH(bool, exportFirst);
    const QString next = fixtures::renderLavfi(dir_.path(), name, source, QStringList{"-ac", "2"} + codec);
    QVERIFY(!next.isEmpty());
    // The first file lasts 4 seconds and the second 3, so the source duration tells which file the
    // waveform on show belongs to.
    session_->openFiles({QUrl::fromLocalFile(exportMp3_), QUrl::fromLocalFile(next)});
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !document->busy(), 30000);
    QCOMPARE(editor->sourceDuration(), 4000);
    QQuickWindow* window = session_->window();
    if (exportFirst) {
        // An edit is what makes the move ask. With the audio untouched, F2 would switch files
        // straight away and there would be no dialog to find.
        editor->select(1000, 2000);
        editor->cut();
        QVERIFY(editor->edited());
    }

    QTest::keyClick(window, Qt::Key_F2);
    if (exportFirst) {
        QObject* question = fixtures::findInWindow(window, "audioUnsavedDialog");
        QVERIFY(question);
        QTRY_VERIFY(question->property("opened").toBool());
        QQuickItem* exportButton = nullptr;
        // The button is looked up again on each attempt, as it may not be showing its text yet
        // when the dialog reports itself opened. The comma expression assigns and tests in one go.
        QTRY_VERIFY((exportButton = fixtures::itemShowingText(window, QStringLiteral("Export Audio…"))) != nullptr);
        fixtures::clickItem(window, exportButton);
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        // A bare name, so the export lands in the folder of the source, where the last check of
        // this test looks for it.
        fixtures::typeName(files, QStringLiteral("kept-edits.wav"));
        fixtures::pressEnter(files);
    }
    // The move happens only after the export has finished, hence the long timeout. The document
    // reports canonical paths, and a temporary folder may be reached through a symbolic link, so
    // the expected path is resolved too.
    QTRY_VERIFY_WITH_TIMEOUT(document->filePath() == QFileInfo(next).canonicalFilePath(), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(editor->ready() && !document->busy(), qPrintable(editor->status()), 30000);
    QCOMPARE(editor->sourceDuration(), 3000);
    QVERIFY(!item("buildWaveformButton")->isVisible());
    if (exportFirst)
        QVERIFY(QFileInfo::exists(QDir(dir_.path()).filePath(QStringLiteral("kept-edits.wav"))));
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
    // The window is 1280 px wide, so one pixel of a ten-second strip is worth at least 7.8 ms and
    // the four pixels of jitter at least 31 ms. That is why 40 ms is allowed here, while the drags
    // below, which end on their target, must come within 20.
    QVERIFY(qAbs(editor->selectionStart() - 2000) < 40);
    QVERIFY(!editor->canCopy());

    // 5 px starts a selection.
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    // The first move passes the threshold and opens the selection at the press point; the next one
    // carries its end to 5000 ms. The start must still sit at the press and not at the pixel where
    // the drag was recognised.
    QTest::mouseMove(window, from + QPoint(5, 0));
    QVERIFY(editor->selectionEnd() > editor->selectionStart());
    const QPoint to = stripPoint(5000, 100).toPoint();
    QTest::mouseMove(window, to);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to);
    QVERIFY(qAbs(editor->selectionStart() - 2000) < 20);
    QVERIFY(qAbs(editor->selectionEnd() - 5000) < 20);

    // A press on the rail scrubs without touching the selection.
    const qint64 start = editor->selectionStart();
    // At y = 10 the click lands on the rail instead of the waveform. On the waveform the same
    // click would have replaced the selection by a collapsed one, as above.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, stripPoint(7000, 10).toPoint());
    QCOMPARE(editor->selectionStart(), start);
    QVERIFY(qAbs(editor->timelinePosition() - 7000) < 20);
}

void TestAudioViews::slidingStopsAtTheEnds()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    // Two seconds long and pressed in its middle, at 3000 ms. The whole selection slides, so its
    // length has to come through both ends of the drag unchanged.
    editor->select(2000, 4000);
    const QPoint inside = stripPoint(3000, 100).toPoint();
    // The hand opens over the selection and closes as soon as it is pressed.
    QQuickItem* pointer = item("timelinePointerArea");
    QTest::mouseMove(window, inside);
    QCOMPARE(pointer->property("cursorShape").toInt(), int(Qt::OpenHandCursor));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, inside);
    QCOMPARE(pointer->property("cursorShape").toInt(), int(Qt::ClosedHandCursor));
    QTest::mouseMove(window, inside + QPoint(40, 0));
    // Still one drag: the button stays down. With the pointer near 10000 ms and the grip 1000 ms
    // into the selection, the start would land near 9000 and the end past the output. The slide
    // stops at 8000 to 10000 and doesn't shorten the selection.
    QTest::mouseMove(window, QPoint(window->width() - 2, inside.y()));
    QCOMPARE(editor->selectionEnd(), 10000);
    QCOMPARE(editor->selectionStart(), 8000);
    // Back to the other edge without a release in between. After having been held at the right
    // end, the selection must follow the pointer again and stop at 0, still 2000 ms long.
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
    // Drags the end far past the start. The two edges must not swap or meet: the end stops one
    // millisecond after the start, at 3001.
    QTest::mouseMove(window, stripPoint(0, 100).toPoint());
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, stripPoint(0, 100).toPoint());
    QCOMPARE(editor->selectionStart(), 3000);
    QCOMPARE(editor->selectionEnd(), 3001);

    // Keys: Home on the end handle, End on the start handle.
    editor->select(3000, 6000);
    // The handles take keys when focused. Home asks for the smallest end, which is start + 1; End
    // asks for the largest start, which is end - 1.
    endHandle->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Home);
    QCOMPARE(editor->selectionEnd(), 3001);
    QQuickItem* startHandle = item("selectionStartHandle");
    editor->select(3000, 6000);
    startHandle->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_End);
    QCOMPARE(editor->selectionStart(), 5999);
    // With Shift the arrow moves by 100 ms, from 5999 to 5899.
    QTest::keyClick(window, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(editor->selectionStart(), 5899);
}

void TestAudioViews::wheelZoomKeepsTheTimeUnderThePointer()
{
    QVERIFY(openAndPrepare());
    QQuickWindow* window = session_->window();
    QQuickItem* viewport = item("timelineViewport");
    QQuickItem* zoom = item("timelineZoom");
    // Computed once, at zoom 1, and then kept as a fixed place in the window. The pointer stays
    // put while the strip grows and scrolls beneath it.
    const QPointF point = stripPoint(6000, 100);
    // Sends a wheel event straight to the window. The pixel delta is left empty, so the angle
    // alone counts; 120 units are one notch of an ordinary wheel.
    const auto wheel = [&](QPoint angle, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(point, window->mapToGlobal(point), QPoint(), angle, Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &event);
    };
    // The reverse of stripPoint: maps the fixed scene point into the strip and scales by the 10000
    // ms of output. It looks at the strip's current width, so the zoom must be applied before it
    // is called.
    const auto timeUnder = [&] {
        const QPointF local = item("timelineContent")->mapFromScene(point);
        return local.x() / item("timelineContent")->width() * 10000.0;
    };
    const double before = timeUnder();
    wheel(QPoint(0, 120), Qt::NoModifier);
    // One notch takes the zoom from 1 to 1.25. The following twenty must reach the ceiling of 16:
    // steps of a fixed 0.25 would stop at 6.25, so the steps have to grow with the zoom.
    QCOMPARE(zoom->property("value").toDouble(), 1.25);
    QVERIFY(qAbs(timeUnder() - before) < 5);
    for (int notch = 0; notch < 20; ++notch)
        wheel(QPoint(0, 120), Qt::NoModifier);
    QCOMPARE(zoom->property("value").toDouble(), 16.0);
    const double x = viewport->property("contentX").toDouble();
    wheel(QPoint(0, 120), Qt::ShiftModifier);
    // With Shift the wheel scrolls by 80 px per notch instead of zooming, upwards meaning towards
    // the start. The lower bound of 0 covers a view that began less than 80 px from it.
    QCOMPARE(viewport->property("contentX").toDouble(), qMax(0.0, x - 80));
    // More notches than the way down needs, so the zoom must stop at 1, where the output just
    // fills the view.
    for (int notch = 0; notch < 30; ++notch)
        wheel(QPoint(0, -120), Qt::NoModifier);
    QCOMPARE(zoom->property("value").toDouble(), 1.0);
}

void TestAudioViews::zoomToSelectionFactors_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<double>("zoom");
    // The zoom is 0.85 × output / selection, which leaves a margin around the selection: 10000 /
    // 1000 × 0.85 = 8.5 and 10000 / 5000 × 0.85 = 1.7. For 100 ms the formula gives 85, which is
    // held at the maximum of 16.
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

void TestAudioViews::railLabelsStayDistinct_data()
{
    QTest::addColumn<qint64>("output");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QString>("last");  // the label at the end of the output
    // The number of decimals grows as the span between marks shrinks: one for ten seconds, two for
    // 0.3 s, three for the same 0.3 s at sixteen times the zoom.
    QTest::newRow("whole file") << qint64(10000) << 1.0 << "10.0s";
    QTest::newRow("0.3 s") << qint64(300) << 1.0 << "0.30s";
    QTest::newRow("0.3 s at 16x") << qint64(300) << 16.0 << "0.300s";
    QTest::newRow("2.6 s at 16x") << qint64(2600) << 16.0 << "2.60s";
    // The shortest output the editor keeps.
    QTest::newRow("10 ms") << qint64(10) << 1.0 << "0.010s";
    QTest::newRow("10 ms at 16x") << qint64(10) << 16.0 << "0.010s";
}

// However short the output and however far it is zoomed, no two marks of the
// time rail carry the same label.
void TestAudioViews::railLabelsStayDistinct()
{
    QFETCH(qint64, output);
    QFETCH(double, zoom);
    QFETCH(QString, last);
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    // Short outputs are made by trimming the ten-second file to a selection of the wanted length.
    // The row with the full length needs no edit.
    if (output < editor->outputDuration()) {
        editor->select(1000, 1000 + output);
        editor->trim();
    }
    QTRY_COMPARE(editor->outputDuration(), output);
    item("timelineZoom")->setProperty("value", zoom);
    QQuickItem* strip = item("timelineContent");
    // The marks depend on the strip's width, which follows the zoom only once the bindings and
    // layout have settled. Asking for them earlier would give the marks of the old zoom.
    QTRY_COMPARE(strip->width(), item("timelineViewport")->width() * zoom);

    QVariant marks;
    QVERIFY(QMetaObject::invokeMethod(item("waveformTimeline"), "railTicks", Q_RETURN_ARG(QVariant, marks),
                                      Q_ARG(QVariant, strip->width())));
    // A JavaScript array returned through QVariant can arrive wrapped in a QJSValue, on which
    // toList() gives an empty list. Unwrapping it first covers both forms.
    if (marks.userType() == qMetaTypeId<QJSValue>())
        marks = marks.value<QJSValue>().toVariant();
    QStringList labels;
    for (const QVariant& mark : marks.toList())
        labels.append(mark.toMap().value(QStringLiteral("text")).toString());
    QVERIFY2(labels.size() >= 2, qPrintable(labels.join(' ')));
    QVERIFY2(labels.first().startsWith(QLatin1String("0.0")), qPrintable(labels.join(' ')));
    QCOMPARE(labels.last(), last);
    // A set drops duplicates, so it is smaller than the list as soon as two marks share a label.
    QVERIFY2(QSet<QString>(labels.cbegin(), labels.cend()).size() == labels.size(), qPrintable(labels.join(' ')));
}

void TestAudioViews::typedDigitsOpenTheLengthPopup()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    // The typed length is measured from the playhead. Placing it at 1000 ms makes the 2.5 seconds
    // entered below end at 3500 ms.
    editor->scrubOutput(1000);
    QQuickItem* strip = item("timelineContent");
    strip->forceActiveFocus();
    QTRY_VERIFY(strip->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);  // with a modifier: not taken
    QQuickItem* input = item("selectionDurationInput");
    QVERIFY(input);
    QVERIFY(!input->isVisible());
    // The digit that opens the popup must also become its first character. The keys after it are
    // sent to the window and reach the field through its focus, so the text builds up to 2.5.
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
    // A lone 0 can be typed but not accepted. The popup has to stay open and show the reason, and
    // Escape then closes it.
    QTest::keyClick(window, '0');
    QTRY_VERIFY(input->isVisible());
    QTest::keyClick(window, Qt::Key_Return);
    QQuickItem* reason = item("selectionDurationStatus");
    QTRY_VERIFY(reason->isVisible());
    QVERIFY(fixtures::findInWindow(window, "selectionDurationPopup")->property("invalid").toBool());
    QCOMPARE(reason->property("text").toString(), QStringLiteral("Selection length must be greater than zero."));
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!input->isVisible());
}

// A time typed and entered (into a selection field, or on the strip into
// the length popup) hands the keys back to the timeline: Ctrl+T then trims
// to the new selection. A refused time keeps the field's focus.
void TestAudioViews::enteredTimeLeavesTheKeysToTheTimeline_data()
{
    QTest::addColumn<QByteArray>("field");  // empty: typed on the strip
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("output");     // after Ctrl+T; 0: the field keeps the focus
    // All rows start from a selection of 1000 to 9000 ms. A start of 2 leaves 2000 to 9000, 7000
    // ms after trimming; an end of 4.5 leaves 1000 to 4500, 3500 ms. In the last row 12 seconds
    // lies beyond the ten-second output and is refused.
    QTest::newRow("selection start") << QByteArray("selectionStart") << "2" << qint64(7000);
    QTest::newRow("selection end") << QByteArray("selectionEnd") << "4.5" << qint64(3500);
    QTest::newRow("length on the strip") << QByteArray() << "2.5" << qint64(2500);
    QTest::newRow("refused end") << QByteArray("selectionEnd") << "12" << qint64(0);
}

void TestAudioViews::enteredTimeLeavesTheKeysToTheTimeline()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, typed);
    QFETCH(qint64, output);
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->select(1000, 9000);
    QQuickItem* strip = item("timelineContent");
    QQuickItem* target = field.isEmpty() ? strip : item(field.constData());
    QVERIFY(target);
    fixtures::clickItem(window, target);
    QTRY_VERIFY(target->hasActiveFocus());
    // A field already shows a time, so its text is selected for the typing to replace it. The
    // strip holds no text, and its digits open the popup instead.
    if (!field.isEmpty())
        QTest::keySequence(window, QKeySequence::SelectAll);
    fixtures::typeText(window, typed);
    QTest::keyClick(window, Qt::Key_Return);
    // Focus staying in the field is the whole expectation for a refused time, so the shortcut
    // isn't tried.
    if (output == 0) {
        QVERIFY(target->hasActiveFocus());
        return;
    }
    QTRY_VERIFY(strip->hasActiveFocus());
    // The trim proves two things at once: the shortcut reached the timeline, and the entered time
    // had already become the editor's selection.
    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    QTRY_COMPARE(editor->outputDuration(), output);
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
    // While the dialog is open the window must not allow a move to another file, as the values in
    // it belong to the current one.
    QVERIFY(!session_->window()->property("navigationAllowed").toBool());
    QQuickItem* gain = item("audioGain");
    QQuickItem* fadeIn = item("audioFadeIn");
    QQuickItem* apply = item("applyAudioProcessingButton");
    QCOMPARE(gain->property("text").toString(), QStringLiteral("0.00"));
    QCOMPARE(fadeIn->property("text").toString(), QStringLiteral("0.000"));

    // A value out of range holds Apply back and says what the range is.
    QQuickItem* range = item("audioProcessingRange");
    QVERIFY(range);
    QVERIFY(!range->isVisible());
    // Each value lies one step outside the range of -60 to +24 dB. Both ways of accepting the
    // dialog, Apply and Peak Normalize, must be held back.
    for (const char* outOfRange : {"-61", "25"}) {
        gain->setProperty("text", QString::fromLatin1(outOfRange));
        QVERIFY(!apply->isEnabled());
        QVERIFY(!item("normalizeAudioButton")->isEnabled());
        QVERIFY(range->isVisible());
        QCOMPARE(range->property("text").toString(),
                 QStringLiteral("Gain must be −60 to +24 dB; each fade must fit within output length."));
    }
    gain->setProperty("text", QStringLiteral("-2.5"));
    fadeIn->setProperty("text", QStringLiteral("0.5"));
    QVERIFY(apply->isEnabled());
    QVERIFY(!range->isVisible());
    fixtures::clickItem(window, apply);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(editor->gainDb(), -2.5);
    // The fields take seconds and the editor keeps milliseconds, so 0.5 becomes 500.
    QCOMPARE(editor->fadeIn(), 500);
    QVERIFY(item("audioEffectsSummary")->isVisible());

    // Peak Normalize stages the draft first, then measures.
    QVERIFY(QMetaObject::invokeMethod(item("audioProcessingButton"), "clicked"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Changed in the dialog and never applied by hand. Finding 1000 ms in the editor afterwards
    // shows that Normalize took over the draft before it measured.
    item("audioFadeOut")->setProperty("text", QStringLiteral("1"));
    fixtures::clickItem(window, item("normalizeAudioButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(editor->fadeOut(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!session_->document()->busy(), 60000);
    QVERIFY2(editor->status().startsWith(QStringLiteral("Peak measured")), qPrintable(editor->status()));
    // The source peaks below full scale, so the measured gain is positive and has replaced the
    // -2.5 dB set earlier.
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
    // With edits pending, the close request must be held back: the window stays visible and
    // navigation is blocked until the question is answered.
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
    // Discarding really undoes the cut and doesn't just let the window go: the output is back to
    // its full ten seconds.
    QVERIFY(!editor->edited());
    QCOMPARE(editor->outputDuration(), 10000);
}

// At the default window size the page is taller than the view: its scroll
// bar is shown without being touched, dragging it brings Export into view,
// and a long status wraps instead of ending at the edge.
void TestAudioViews::defaultWindowShowsThatThePageScrolls()
{
    QVERIFY(showDefaultWindow());
    session_->openFiles({QUrl::fromLocalFile(mp3_)});
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !session_->document()->busy(), 30000);
    editor->paste();  // nothing copied: the editor's longest refusal
    QCOMPARE(editor->status(),
             QStringLiteral("Copy audio from this file first. External and previous-file clips are not admitted."));

    QQuickItem* scroll = item("audioScroll");
    QVERIFY(scroll);
    // The bar belongs to the ScrollView around the named Flickable.
    QQuickItem* bar = nullptr;
    // Picks the vertical bar among the Flickable's siblings by its properties, since it has no
    // object name to search for. The policy property sets scroll bars apart from other items
    // there.
    for (QQuickItem* child : scroll->parentItem()->childItems()) {
        if (child->property("policy").isValid() && child->property("orientation").toInt() == Qt::Vertical)
            bar = child;
    }
    QVERIFY(bar);
    // Export lies below the edge once the page is laid out as shown: the
    // resize, the loaded file's rows and the status's new lines all settle
    // by a frame.
    const auto viewRect = [scroll] {
        return scroll->mapRectToScene(QRectF(0, 0, scroll->width(), scroll->height())).toAlignedRect();
    };
    // Grabbing the window forces a layout and a render on each attempt, so the position of the
    // button is judged on a settled page.
    QTRY_VERIFY2_WITH_TIMEOUT(!session_->window()->grabWindow().isNull()
                                  && !viewRect().contains(sceneRect("exportAudioButton")),
                              "Export is expected below the edge at first", 20000);
    // The rectangle of the view itself, which stays where it is while the page moves inside it. It
    // can therefore be taken once, before the drag, and used after it.
    const QRect view = viewRect();
    auto* thumb = bar->property("contentItem").value<QQuickItem*>();
    QVERIFY(thumb);
    // Visible and opaque enough to notice, and at least 8 px shorter than its track: a thumb that
    // fills the track would not tell anyone there is more to see.
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && thumb->opacity() > 0.5 && thumb->height() < bar->height() - 8, 20000);
    QVERIFY(saveShot(QStringLiteral("audio-default-window.png")));
    // The bar keeps clear of the rows: nothing of the page lies under it.
    QVERIFY(sceneRect("audioPanel").right() < bar->mapToScene(QPointF(0, 0)).x());

    QQuickWindow* window = session_->window();
    const QPoint grip = thumb->mapToScene(QPointF(thumb->width() / 2, thumb->height() / 2)).toPoint();
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, grip);
    // Pulls the thumb to just inside the lower edge of the view, further than it can travel, so
    // the page ends up at its bottom.
    QTest::mouseMove(window, QPoint(grip.x(), view.bottom() - 2));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(grip.x(), view.bottom() - 2));
    QTRY_VERIFY_WITH_TIMEOUT(view.contains(sceneRect("exportAudioButton")), 20000);
    QQuickItem* status = item("audioStatusText");
    QVERIFY(view.contains(sceneRect("audioStatusText")));
    // More than one line and not cut off: wrapping alone could still end in an ellipsis if the
    // number of lines were limited.
    QVERIFY(status->property("lineCount").toInt() > 1);
    QVERIFY(!status->property("truncated").toBool());
    QVERIFY(saveShot(QStringLiteral("audio-default-window-scrolled.png")));
}

// In the smallest window, beside the rail of two open files, the lengths of
// the timeline stay inside their own place in the header instead of running
// under the zoom control.
void TestAudioViews::smallestWindowKeepsTheLengthsClearOfZoom()
{
    QQuickWindow* window = session_->window();
    window->resize(800, 640);
    QTRY_COMPARE(window->size(), QSize(800, 640));
    // Two files are opened so that the file rail takes its 208 px and leaves the timeline header
    // less room than a single file would.
    session_->openFiles({QUrl::fromLocalFile(file_), QUrl::fromLocalFile(exportMp3_)});
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !session_->document()->busy(), 30000);
    QCOMPARE(session_->document()->files().size(), 2);
    QTRY_COMPARE(item("fileRail")->width(), 208.0);
    QCOMPARE(editor->outputDuration(), 10000);
    // Trimming makes the two lengths in the label differ, 10.000 and 6.000 seconds, so the text
    // can be checked for showing the right one in each place.
    editor->select(2000, 8000);
    editor->trim();
    QTRY_COMPARE(editor->outputDuration(), 6000);
    QQuickItem* lengths = item("audioLengths");
    QCOMPARE(lengths->property("text").toString(), QStringLiteral("10.000 s original · 6.000 s output"));
    QTRY_VERIFY(lengths->width() > 0);
    // contentWidth is the space the text needs and width the space it was given. Text that needs
    // more would be drawn beyond its item and towards the zoom control.
    QVERIFY2(lengths->property("contentWidth").toReal() <= lengths->width(),
             qPrintable(QStringLiteral("%1 px of text in %2 px")
                            .arg(lengths->property("contentWidth").toReal())
                            .arg(lengths->width())));
    QVERIFY(saveShot(QStringLiteral("audio-smallest-window.png")));
}

// While the waveform decodes (an ffmpeg that waits for a release file holds
// the job), Cancel sits beside the status, not over it, and the rail shows
// no labels until the duration is known.
void TestAudioViews::decodingKeepsItsLabelsReadable()
{
    // Looked up before the search path is changed. Afterwards the name ffmpeg would find the
    // wrapper script below, which would then run itself.
    const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QVERIFY(!real.isEmpty());
    const QString release = QDir(dir_.path()).filePath(QStringLiteral("release-waveform"));
    // The wrapper surrounds its arguments with blanks so that " -ar 8000 " matches whole arguments
    // wherever they stand. A match waits in 1200 steps of 0.05 s, one minute, for the release
    // file; other calls go straight through. Either way exec replaces the script with the real
    // ffmpeg and its arguments unchanged.
    const QString tools = QDir(dir_.path()).filePath(QStringLiteral("held-tools"));
    // Only the waveform decode (8 kHz) is held, for a minute at the most.
    QVERIFY(!fixtures::shellScript(tools, QStringLiteral("ffmpeg"),
                                   "case \" $* \" in *\" -ar 8000 \"*)\n  n=0\n  while [ ! -e '"
                                       + QFile::encodeName(release)
                                       + "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done ;;\nesac\nexec '"
                                       + QFile::encodeName(real) + "' \"$@\"")
                 .isEmpty());
    // A failed check returns from the test early. The destructor then still writes the release
    // file, so the waiting script ends promptly instead of sleeping out its minute.
    struct Release {
        QString path;
        ~Release() { fixtures::writeAll(path, "go"); }
    } releaseAtEnd{release};
    fixtures::SearchPath path(tools);
    QVERIFY(showDefaultWindow());
    session_->openFiles({QUrl::fromLocalFile(mp3_)});
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->busy() && editor->status() == QStringLiteral("Decoding waveform…"), 30000);

    QTRY_VERIFY_WITH_TIMEOUT(item("cancelAudioJobButton")->isVisible(), 20000);
    QVERIFY(!session_->window()->grabWindow().isNull());  // a frame: the rows are laid out as shown
    QVERIFY(!sceneRect("cancelAudioJobButton").intersects(sceneRect("audioStatusText")));
    QVERIFY(!sceneRect("exportAudioButton").intersects(sceneRect("audioStatusText")));

    // Pixels of the rail band above the grid that stand out from the sunken
    // surface (its own shading differs by a few levels only).
    QQuickItem* strip = item("timelineContent");
    QVERIFY(strip);
    // Counts pixels in a 20 px band of the rail that differ from the leftmost pixel of their own
    // row. Comparing row by row keeps vertical shading from counting, and the threshold of 48,
    // summed over the three colour channels, ignores small differences. The band is cut to the
    // image so that no pixel outside it is read.
    auto railInk = [&] {
        const QImage shot = session_->window()->grabWindow();
        const QRect rail = strip->mapRectToScene(QRectF(0, 2, strip->width(), 20)).toAlignedRect()
                               .intersected(shot.rect());
        int ink = 0;
        for (int y = rail.top(); y <= rail.bottom(); ++y) {
            const QColor ground = shot.pixelColor(rail.left(), y);
            for (int x = rail.left(); x <= rail.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                        + std::abs(c.blue() - ground.blue()) > 48)
                    ++ink;
            }
        }
        return ink;
    };
    QTRY_COMPARE_WITH_TIMEOUT(railInk(), 0, 20000);
    QVERIFY(saveShot(QStringLiteral("audio-decoding.png")));

    fixtures::writeAll(release, "go");
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !session_->document()->busy(), 30000);
    // The counterpart of the zero above: it shows that the measurement does see labels once they
    // are drawn.
    QTRY_VERIFY_WITH_TIMEOUT(railInk() > 0, 20000);  // the labels of the known duration
}

void TestAudioViews::typedSelectionEdgesKeepThePair_data()
{
    QTest::addColumn<qint64>("fromStart");
    QTest::addColumn<qint64>("fromEnd");
    QTest::addColumn<QStringList>("typing");  // field name, text, field name, text, ...
    QTest::addColumn<int>("finishKey");       // ends each field's editing
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QString>("status");
    // The fields are filled one after the other, so the first value may contradict the edge still
    // standing. Here a start of 5 s lies beyond an end of 0, yet it must survive until the end of
    // 10 s is entered. The next row does the same from the other side.
    QTest::newRow("start after the end") << qint64(0) << qint64(0)
                                         << QStringList{"selectionStart", "5", "selectionEnd", "10"} << int(Qt::Key_Tab)
                                         << qint64(5000) << qint64(10000) << "Selection · 5.000 seconds";
    QTest::newRow("end before the start") << qint64(6000) << qint64(8000)
                                          << QStringList{"selectionEnd", "2", "selectionStart", "1"} << int(Qt::Key_Tab)
                                          << qint64(1000) << qint64(2000) << "Selection · 1.000 seconds";
    QTest::newRow("both inside, Enter") << qint64(1000) << qint64(9000)
                                        << QStringList{"selectionStart", "3", "selectionEnd", "4.25"}
                                        << int(Qt::Key_Return) << qint64(3000) << qint64(4250)
                                        << "Selection · 1.250 seconds";
    // A refused time leaves both edges as they were, and the status gives the allowed range.
    QTest::newRow("beyond the output") << qint64(1000) << qint64(2000) << QStringList{"selectionStart", "12"}
                                       << int(Qt::Key_Tab) << qint64(1000) << qint64(2000)
                                       << "Type a time from 0 to 10.000 s, the end of the output.";
    QTest::newRow("beyond the output, Enter") << qint64(1000) << qint64(2000) << QStringList{"selectionEnd", "10.5"}
                                              << int(Qt::Key_Return) << qint64(1000) << qint64(2000)
                                              << "Type a time from 0 to 10.000 s, the end of the output.";
    // An empty text stands for a field cleared and left.
    QTest::newRow("no number") << qint64(1000) << qint64(2000) << QStringList{"selectionEnd", ""} << int(Qt::Key_Tab)
                               << qint64(1000) << qint64(2000)
                               << "Use seconds with up to three decimal places, such as 2.6.";
}

// Each field is typed into and finished with Tab (on to the next control,
// as a user moves from one field to the other) or Enter; both fields show
// the editor's selection afterwards.
void TestAudioViews::typedSelectionEdgesKeepThePair()
{
    QFETCH(qint64, fromStart);
    QFETCH(qint64, fromEnd);
    QFETCH(QStringList, typing);
    QFETCH(int, finishKey);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(QString, status);
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    editor->select(fromStart, fromEnd);
    // The list holds pairs of field name and text, so the loop advances by two.
    for (qsizetype i = 0; i + 1 < typing.size(); i += 2) {
        QQuickItem* field = item(typing.at(i).toLatin1().constData());
        QVERIFY(field);
        // Tab may already have moved the focus into the field that comes next; clicking is needed
        // only where it hasn't.
        if (!field->hasActiveFocus())
            fixtures::clickItem(window, field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keySequence(window, QKeySequence::SelectAll);
        // Select all and Delete empty the field first, so the row with no text leaves it blank
        // instead of leaving the old value in place.
        QTest::keyClick(window, Qt::Key_Delete);
        for (const QChar typed : typing.at(i + 1))
            QTest::keyClick(window, typed.toLatin1());
        QTest::keyClick(window, Qt::Key(finishKey));
        // Tab has to move the focus on. Enter isn't checked here because where the focus goes then
        // depends on whether the time was accepted.
        if (finishKey == Qt::Key_Tab)
            QTRY_VERIFY(!field->hasActiveFocus());
    }
    QCOMPARE(editor->selectionStart(), start);
    QCOMPARE(editor->selectionEnd(), end);
    QCOMPARE(editor->status(), status);
    QCOMPARE(item("audioStatusText")->property("text").toString(), status);
    // The fields show the editor's selection in seconds with three decimals, so 4250 ms reads
    // 4.250. For a refused time this means that the typed text has given way to the edge still in
    // force.
    QCOMPARE(item("selectionStart")->property("text").toString(), QString::number(start / 1000.0, 'f', 3));
    QCOMPARE(item("selectionEnd")->property("text").toString(), QString::number(end / 1000.0, 'f', 3));
}

// Names typed into the real export dialog, accepted with Enter or a click on
// Save: the export lands beside the source (or where a full path says), in
// the format its suffix or the chosen filter names; a refused name leaves a
// message in the status line.
void TestAudioViews::exportDialogAnswers_data()
{
    QTest::addColumn<QString>("typed");     // %1 stands for the source's folder
    QTest::addColumn<int>("filter");        // 0 WAV, 1 FLAC, 2 MP3
    QTest::addColumn<bool>("enter");        // Enter in the name field, else a click on Save
    QTest::addColumn<QString>("expected");  // relative to the source's folder; empty when refused
    QTest::addColumn<QString>("codec");     // for a refusal, its message

    QTest::newRow("wav name, Enter") << "export1.wav" << 0 << true << "export1.wav" << "pcm_s24le";
    // A name without a suffix takes that of the chosen filter. In the next row the name has one of
    // its own, and it wins over the filter: a .flac name under the MP3 filter is written as FLAC.
    QTest::newRow("bare name under FLAC, Save") << "export2" << 1 << false << "export2.flac" << "flac";
    QTest::newRow("flac name under MP3, Save") << "export3.flac" << 2 << false << "export3.flac" << "flac";
    QTest::newRow("full mp3 path, Enter") << "%1/elsewhere/export4.mp3" << 0 << true << "elsewhere/export4.mp3"
                                          << "mp3";
    QTest::newRow("other format, Enter") << "export5.aiff" << 0 << true << QString()
                                         << "Export with a .wav, .flac or .mp3 extension.";
    QTest::newRow("missing folder, Save")
        << "%1/missing/export6.wav" << 0 << false << QString()
        << "Choose a new filename in an existing folder. Originals and existing files are protected.";
}

void TestAudioViews::exportDialogAnswers()
{
    QFETCH(QString, typed);
    QFETCH(int, filter);
    QFETCH(bool, enter);
    QFETCH(QString, expected);
    QFETCH(QString, codec);

    // Numbers a folder for each row. No export can then meet a file left by an earlier row, and a
    // refused one can be checked by listing the whole folder.
    static int round = 0;
    QDir folder(dir_.path());
    const QString name = QStringLiteral("exports-%1").arg(++round);
    QVERIFY(folder.mkpath(name + QStringLiteral("/elsewhere")) && folder.cd(name));
    const QString source = folder.filePath(QStringLiteral("Export Me.mp3"));
    // The source is copied in because the dialog opens in the folder of the open file, and that
    // folder is where a bare name must end up.
    QVERIFY(QFile::copy(exportMp3_, source));
    session_->openFiles({QUrl::fromLocalFile(source)});
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    QVERIFY(QTest::qWaitFor([=] { return editor->ready() && !document->busy(); }, 30000));
    editor->select(1000, 2000);
    editor->cut();
    const qint64 length = editor->outputDuration();
    // Cutting one second out of about four must leave the output shorter than the source but
    // longer than two seconds. The actual length is kept for comparison with the exported file.
    QVERIFY(length > 2000 && length < editor->sourceDuration());

    QQuickWindow* window = session_->window();
    QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QFileDialog* files = fixtures::waitForFileDialog();
    QVERIFY(files);
    QObject* dialog = fixtures::findInWindow(window, "exportDialog");
    QVERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("folder").toUrl(), QUrl::fromLocalFile(folder.path()));
    QCOMPARE(fixtures::shownFolder(files), QDir::cleanPath(folder.path()));
    // Filter 0 is the one the dialog starts with, so it is left alone.
    if (filter > 0)
        fixtures::chooseFilter(files, filter);
    fixtures::typeName(files, QString(typed).replace(QStringLiteral("%1"), folder.path()));
    if (enter)
        fixtures::pressEnter(files);
    else
        fixtures::clickAccept(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());

    if (expected.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(editor->status(), codec, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->busy() && !document->busy(), 30000);
        // Nothing but the source may be there, hidden files included, so a refusal must leave no
        // partial or temporary file. The subfolder isn't listed, as the filter asks for files.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Export Me.mp3")});
        // A refused export must not count as saving: the cut is still pending and can be exported
        // under another name.
        QVERIFY(editor->edited());
        return;
    }
    const QString path = folder.filePath(expected);
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(path) && !editor->busy() && !document->busy(),
                              qPrintable(editor->status()), 60000);
    QCOMPARE(editor->status(), QStringLiteral("Exported ") + QFileInfo(path).fileName());
    const fixtures::ProbedAudio probed = fixtures::ffprobeAudio(path);
    QCOMPARE(probed.codec, codec);
    // MP3 stores whole frames of 1152 samples, about 26 ms at 44.1 kHz, and encoders add padding,
    // so the length can't match exactly. The 100 ms allowed is still far less than the second that
    // was cut, so an export of the unedited audio would be noticed.
    QVERIFY2(qAbs(probed.durationMs - length) <= 100, qPrintable(QString::number(probed.durationMs)));
}

void TestAudioViews::audioWorkspaceScreenshot()
{
    QVERIFY(openAndPrepare());
    AudioEditor* editor = session_->audioEditor();
    AudioDocument* document = session_->document();
    editor->select(6500, 7600);
    editor->removeSelection();
    editor->setEffects(-1.5, 400, 800);
    // Set before the analysis, as moving the selection afterwards would make the metrics stale. It
    // lies ahead of the removed stretch, so the removal doesn't shift its times.
    editor->select(1200, 3800);
    fixtures::clickItem(session_->window(), item("metricsToggle"));
    editor->analyzeSelection(false, -1);
    QTRY_VERIFY_WITH_TIMEOUT(!editor->busy() && !document->busy(), 60000);
    QVERIFY(!editor->metricsStale());
    // Places the playhead inside the selection of 1200 to 3800 ms, so that the picture shows both
    // together.
    editor->scrubOutput(2600);
    QTRY_VERIFY(item("selectionFrequencyPlot") && item("selectionFrequencyPlot")->isVisible());
    session_->window()->resize(1280, 1400);
    // The new size arrives as an event; grabbing then lays out and renders.
    QTRY_COMPARE(session_->window()->contentItem()->height(), 1400.0);
    QVERIFY(saveShot(QStringLiteral("audio-workspace.png")));
}

// In the Audio workspace, where each file's waveform is read when it opens,
// F2 and F1 pressed as soon as a file has opened each make their switch, and
// the waveform that ends up shown is that of the file that is open.
void TestAudioViews::keysSwitchFilesWhileTheWaveformIsRead()
{
    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("switching"));
    QVERIFY(QDir().mkpath(folder));
    QStringList paths;
    QList<QUrl> urls;
    for (const char* name : {"One.mp3", "Two.mp3", "Three.mp3"}) {
        const QString path = QDir(folder).filePath(QLatin1String(name));
        // A copy left from an earlier call is used as it is, since QFile::copy refuses to
        // overwrite. The 20-second source makes the decoding last long enough for a key press to
        // meet it.
        QVERIFY(QFile::exists(path) || QFile::copy(mp3_, path));
        paths.append(QFileInfo(path).canonicalFilePath());
        urls.append(QUrl::fromLocalFile(path));
    }
    QVERIFY(showDefaultWindow());
    AudioDocument* document = session_->document();
    AudioEditor* editor = session_->audioEditor();
    session_->openFiles(urls);
    // Waits for the document only, not for the editor. Waiting for the waveform as well would
    // remove the overlap this test is about.
    QTRY_COMPARE_WITH_TIMEOUT(document->filePath(), paths.first(), 30000);
    QCOMPARE(session_->window()->property("workspaceIndex").toInt(), 0);

    // Pairs a key with the index of the file it must lead to: from the first file forward to the
    // second and third, back to the first, then forward once more. The walk stays within the list,
    // so it never depends on what happens at either end.
    const QList<std::pair<Qt::Key, int>> presses{{Qt::Key_F2, 1}, {Qt::Key_F2, 2}, {Qt::Key_F1, 1},
                                                 {Qt::Key_F1, 0}, {Qt::Key_F2, 1}};
    for (const auto& [key, row] : presses) {
        // At once: the press meets the waveform of the file just opened.
        QTest::keyClick(session_->window(), key);
        // The title follows the switch; the next key comes right after it.
        QTRY_COMPARE_WITH_TIMEOUT(document->filePath(), paths.at(row), 20000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !editor->busy(), 30000);
    // The idle hint, and neither a decoding message nor an error: the jobs of the files left
    // behind must not have the last word in the status line.
    QCOMPARE(editor->status(), QStringLiteral("Drag to select · right-click for edits · timeline follows the output."));
    QCOMPARE(editor->sourceDuration(), 20000);
    QCOMPARE(document->filePath(), paths.at(1));
}

QTEST_MAIN(TestAudioViews)
#include "tst_audio_views.moc"
