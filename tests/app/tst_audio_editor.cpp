// The audio editor over a real document and short generated files: the
// editing rules with their refusals, the background jobs end to end (export
// read back by ffprobe and mutagen, normalisation checked with astats),
// playback that follows the edited timeline, the reaction to document
// changes, and the timeline hand tool with the CD+G frame provider.

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "audio/edit_list.h"
#include "document/audio_document.h"
#include "document_fixtures.h"
#include "editor/audio_editor.h"
#include "editor/timeline_tools.h"
#include "open_fixtures.h"

using sablecrest::ClipRange;
using sablecrest::EditList;

namespace {

// The refusal texts are compared with the editor's status word for word, so a change of wording
// there has to be repeated here.
const QString kInvalid = QStringLiteral("Keep 10 ms to 12 hours of audio, in no more than 64 clips.");
const QString kNoClip =
    QStringLiteral("Copy audio from this file first. External and previous-file clips are not admitted.");
// The sign before 60 is the typographic minus, not a hyphen. A retyped hyphen would make the
// comparison fail.
const QString kBadEffects = QStringLiteral("Gain must be −60 to +24 dB; each fade must fit within output length.");

// Runs a tool to its end and returns what it printed. A tool that cannot start, needs more than 60
// seconds or exits with an error gives an empty string. Standard error is appended because ffmpeg
// writes its reports there.
QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

double probedSeconds(const QString& path)
{
    return runTool(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=nw=1:nk=1", path})
        .trimmed()
        .toDouble();
}

// The largest sample peak of a file in dBFS as astats reports it.
double astatsPeak(const QString& path)
{
    const QString report = runTool(QStringLiteral("ffmpeg"), {"-hide_banner", "-nostats", "-i", path, "-af",
                                                              "astats=measure_perchannel=none", "-f", "null", "-"});
    // The last match is the one in the overall section that astats prints at the end. Without a
    // match the result is 1e9, far from any expected peak, so the caller's comparison fails.
    const int at = report.lastIndexOf(QStringLiteral("Peak level dB:"));
    if (at < 0)
        return 1e9;
    // 14 is the length of "Peak level dB:"; the rest of that line is the number.
    return report.mid(at + 14).section('\n', 0, 0).trimmed().toDouble();
}

// Puts the plan, the effects, the selection and both history depths into one line, such as
// "(0,2000) (7000,10000) gain 0 fades 0/0 sel 2000-2000 undo 1 redo 0". One comparison then shows
// that a refused call left all of these alone.
QString stateText(const AudioEditor& editor)
{
    QStringList clips;
    for (const ClipRange& clip : editor.currentState().clips)
        clips.append(QStringLiteral("(%1,%2)").arg(clip.sourceStart).arg(clip.sourceEnd));
    return QStringLiteral("%1 gain %2 fades %3/%4 sel %5-%6 undo %7 redo %8")
        .arg(clips.join(' '))
        .arg(editor.gainDb())
        .arg(editor.fadeIn())
        .arg(editor.fadeOut())
        .arg(editor.selectionStart())
        .arg(editor.selectionEnd())
        .arg(editor.undoDepth())
        .arg(editor.redoDepth());
}

// Runs the event loop until both objects are idle, or returns false after the timeout. Both are
// asked because the waveform job makes the editor busy but not the document. If both are idle
// already it returns at once, so a job has to be marked busy before the call that starts it
// returns.
bool waitIdle(const AudioEditor& editor, const AudioDocument& document, int timeoutMs = 60000)
{
    return QTest::qWaitFor([&] { return !editor.busy() && !document.busy(); }, timeoutMs);
}

}  // namespace

// Qt Test finds the private slots by itself: initTestCase runs once, init and cleanup run around
// each test and each data row, and a slot ending in _data fills the table for its namesake. The
// generated audio files are shared by the whole run, while the document and the editor are new for
// each row.
class TestAudioEditor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void waveformMakesTheEditorReady();
    void selectOrdersAndLimits_data();
    void selectOrdersAndLimits();
    void deleteAndTrimStageEdits_data();
    void deleteAndTrimStageEdits();
    void refusedEditsChangeNothing_data();
    void refusedEditsChangeNothing();
    void copyPasteAdmitsOnlyThisClip();
    void undoKeepsFiftyPlans();
    void typedLengthsPlaceTheSelection_data();
    void typedLengthsPlaceTheSelection();
    void typedEdgesKeepThePairAsTyped_data();
    void typedEdgesKeepThePairAsTyped();
    void effectsAreCheckedByTheGraphBuilder();
    void editingIsRefusedWhileAJobRuns();

    void exportIsReadBackAndBecomesTheBaseline();
    void normalizeReachesTheTargetPeak();
    void analysisFreezesMetricsUntilTheSelectionMoves();
    void cancelEndsAJobWithoutChangingThePlan();
    void closingDuringAJobWaitsForIt();
    void waveformFollowsTheOpenFile();

    void sourcePlaybackSkipsRemovedRanges();
    void reorderedPlanPlaysARenderedPreview();
    void scrubbingMapsPositions();

    void metadataWriteKeepsThePlanAndOpenResetsIt();

    void handToolFollowsSpace_data();
    void handToolFollowsSpace();
    void handToolClearsOnDeactivation();
    void cdgProviderAnswersTheCurrentFrame();

private:
    bool openAndPrepare(const QString& path);
    // Clips built by deleting the given output ranges, last first.
    void removeRanges(const QList<QPair<qint64, qint64>>& ranges);

    // Holds the generated sources and the exports, and is deleted with its contents when the test
    // object goes. It is shared between tests, so some of them remove their destination file
    // before writing.
    QTemporaryDir dir_;
    QString tenSeconds_;
    QString oneSecond_;
    QString otherFile_;
    // The editor is given a plain pointer to the document, so the document is declared first and,
    // as members are destroyed in reverse order, outlives it.
    std::unique_ptr<AudioDocument> document_;
    std::unique_ptr<AudioEditor> editor_;
};

void TestAudioEditor::initTestCase()
{
    // Set here because initTestCase runs before init creates the first document.
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    // The tags are read back from the export later on. The volume filter has to leave the peak
    // below -1 dBFS, since the normalisation test expects a gain above 0 dB.
    tenSeconds_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Ten Seconds.flac"),
                                        QStringLiteral("sine=frequency=440:duration=10:sample_rate=48000"),
                                        {"-ac", "2", "-af", "volume=4", "-c:a", "flac", "-metadata",
                                         "title=Tide Table", "-metadata", "artist=Orla Vance"});
    // Playback tests run in real time, so they use this short file. The three lengths differ,
    // which lets a test tell from the duration which file the editor holds.
    oneSecond_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("One Second.wav"),
                                       QStringLiteral("sine=frequency=220:duration=1:sample_rate=44100"),
                                       {"-c:a", "pcm_s16le"});
    otherFile_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Other.wav"),
                                       QStringLiteral("sine=frequency=330:duration=2:sample_rate=44100"),
                                       {"-c:a", "pcm_s16le"});
    // A failure in initTestCase makes Qt Test skip the tests, which is clearer than a separate
    // error from each of them.
    QVERIFY(!tenSeconds_.isEmpty() && !oneSecond_.isEmpty() && !otherFile_.isEmpty());
}

void TestAudioEditor::init()
{
    document_ = std::make_unique<AudioDocument>(nullptr, false);
    editor_ = std::make_unique<AudioEditor>(document_.get());
}

void TestAudioEditor::cleanup()
{
    // The editor goes first because it holds a pointer to the document.
    editor_.reset();
    document_.reset();
}

// Opens a file and waits until the editor has its waveform. It returns true when editing is
// possible, so tests wrap it in QVERIFY before they touch the plan.
bool TestAudioEditor::openAndPrepare(const QString& path)
{
    // The same outer bound as every other wait here: on two loaded cores an
    // open of ten seconds of audio may take more than the fixture's default.
    if (!fixtures::openAndWait(*document_, path, false, 60000)) {
        // The caller's QVERIFY reports no more than a false result, so the reason is printed here.
        qWarning("open failed: %s %s", qPrintable(document_->status()), qPrintable(document_->error()));
        return false;
    }
    editor_->prepare();
    // Readiness is read after the wait, as it comes with the decoded waveform. A timeout ends the
    // expression early and gives false.
    return waitIdle(*editor_, *document_) && editor_->ready();
}

// The ranges are positions in the output as it stands at that moment. On a one-second file,
// 800-1000 followed by 200-500 leaves (0,200) and (500,800). In the opposite order the first
// deletion would shorten the output to 700 ms, and 800-1000 would lie beyond it. Each accepted
// range adds one undo step.
void TestAudioEditor::removeRanges(const QList<QPair<qint64, qint64>>& ranges)
{
    for (const auto& range : ranges) {
        editor_->select(range.first, range.second);
        editor_->removeSelection();
    }
}

void TestAudioEditor::waveformMakesTheEditorReady()
{
    QCOMPARE(editor_->status(), QStringLiteral("Open audio to begin."));
    QVERIFY(fixtures::openAndWait(*document_, tenSeconds_));
    QCOMPARE(editor_->status(), QStringLiteral("Waveform is prepared when Audio opens."));
    editor_->prepare();
    // Checked before the event loop runs again: the job has to count as running from the moment
    // prepare returns.
    QVERIFY(editor_->busy());
    QVERIFY(!document_->busy());  // the waveform holds none of the file's commands back
    QCOMPARE(editor_->status(), QStringLiteral("Decoding waveform…"));
    editor_->prepare();  // a second start while busy does nothing
    QVERIFY(waitIdle(*editor_, *document_));

    QVERIFY(editor_->ready());
    QCOMPARE(editor_->sourceDuration(), 10000);
    QCOMPARE(editor_->outputDuration(), 10000);
    QCOMPARE(editor_->peaks().size(), 2048);
    const QVariantList regions = editor_->regions();
    // With nothing removed, one region covers the file, and its output range equals its source
    // range.
    QCOMPARE(regions.size(), 1);
    QCOMPARE(regions.first().toMap(), (QVariantMap{{"start", 0LL}, {"end", 10000LL}, {"sourceStart", 0LL},
                                                   {"sourceEnd", 10000LL}}));
    QVERIFY(!editor_->edited());
    QVERIFY(!editor_->canUndo());
    QCOMPARE(editor_->selectionStart(), 0);
    QCOMPARE(editor_->selectionEnd(), 0);
    QCOMPARE(editor_->status(), QStringLiteral("Drag to select · right-click for edits · timeline follows the output."));

    // Ready: prepare does nothing more.
    QSignalSpy changed(editor_.get(), &AudioEditor::changed);
    editor_->prepare();
    QVERIFY(!editor_->busy());
    QCOMPARE(changed.count(), 0);
}

void TestAudioEditor::selectOrdersAndLimits_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<qint64>("expectedStart");
    QTest::addColumn<qint64>("expectedEnd");
    QTest::newRow("reversed") << qint64(7000) << qint64(2000) << qint64(2000) << qint64(7000);
    // Positions outside the output are limited to it instead of being refused, so -5 becomes 0 and
    // 20000 becomes 10000.
    QTest::newRow("beyond both ends") << qint64(-5) << qint64(20000) << qint64(0) << qint64(10000);
    // An empty selection is valid and marks a position, but there is nothing in it to copy.
    QTest::newRow("a point") << qint64(4000) << qint64(4000) << qint64(4000) << qint64(4000);
}

void TestAudioEditor::selectOrdersAndLimits()
{
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(qint64, expectedStart);
    QFETCH(qint64, expectedEnd);
    QVERIFY(openAndPrepare(tenSeconds_));
    // Selecting must not disturb the status line, so its text is kept for comparison.
    const QString status = editor_->status();
    editor_->select(start, end);
    QCOMPARE(editor_->selectionStart(), expectedStart);
    QCOMPARE(editor_->selectionEnd(), expectedEnd);
    QCOMPARE(editor_->status(), status);
    QCOMPARE(editor_->canCopy(), expectedStart < expectedEnd);
}

void TestAudioEditor::deleteAndTrimStageEdits_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("fades");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("status");
    // After a deletion the selection shrinks to the point where the two remaining parts meet,
    // output 2000.
    QTest::newRow("delete") << "delete" << qint64(0) << "(0,2000) (7000,10000) gain 0 fades 0/0 sel 2000-2000 undo 1 redo 0"
                            << "Selection deleted. Original preserved.";
    QTest::newRow("trim") << "trim" << qint64(0) << "(2000,7000) gain 0 fades 0/0 sel 0-0 undo 1 redo 0"
                          << "Trim staged. Original preserved.";
    // Fades of 8000 ms fit the original 10000 ms but not the 5000 ms left after the trim, so both
    // are shortened to 5000. The undo depth is 2 because setting the fades was a step of its own.
    QTest::newRow("trim cuts long fades") << "trim" << qint64(8000)
                                          << "(2000,7000) gain 0 fades 5000/5000 sel 0-0 undo 2 redo 0"
                                          << "Trim staged. Original preserved.";
    QTest::newRow("cut") << "cut" << qint64(0) << "(0,2000) (7000,10000) gain 0 fades 0/0 sel 2000-2000 undo 1 redo 0"
                         << "Audio cut to clipboard. Original preserved.";
}

void TestAudioEditor::deleteAndTrimStageEdits()
{
    QFETCH(QString, operation);
    QFETCH(qint64, fades);
    QFETCH(QString, expected);
    QFETCH(QString, status);
    QVERIFY(openAndPrepare(tenSeconds_));
    if (fades > 0)
        editor_->setEffects(0, fades, fades);
    editor_->select(2000, 7000);
    if (operation == "delete")
        editor_->removeSelection();
    else if (operation == "trim")
        editor_->trim();
    else
        editor_->cut();
    QCOMPARE(stateText(*editor_), expected);
    QCOMPARE(editor_->status(), status);
    QVERIFY(editor_->edited());
    // The document is told about the edits as well, so both objects have to agree that something
    // is unsaved.
    QVERIFY(document_->audioEditsPending());
    // Cutting is the one operation here that fills the clipboard, so pasting is possible after it
    // and not after a deletion or a trim.
    QCOMPARE(editor_->canPaste(), operation == "cut");
}

void TestAudioEditor::refusedEditsChangeNothing_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("status");
    // Deleting 0 to 9995 would leave 5 ms, less than the 10 ms minimum.
    QTest::newRow("delete leaving 5 ms") << "sel 0 9995" << "delete" << kInvalid;
    // A refused cut must not fill the clipboard either, which the comparison of canPaste in the
    // test covers.
    QTest::newRow("cut leaving 5 ms") << "sel 5 10000" << "cut" << kInvalid;
    QTest::newRow("a 65th clip") << "64 clips" << "delete" << kInvalid;
    // An empty status in this table stands for a silent refusal: the text from before the call has
    // to remain.
    QTest::newRow("trim with no selection") << "sel 3000 3000" << "trim" << QString();
    // The clipboard belongs to the application and is not reset by init, so a clip from an earlier
    // test may still be there. The new editor has to refuse it.
    QTest::newRow("paste with no clip") << "sel 3000 3000" << "paste" << kNoClip;
    QTest::newRow("gain below -60") << "sel 1000 2000" << "gain -61" << kBadEffects;
    QTest::newRow("fade beyond the output") << "sel 1000 2000" << "fade 20000" << kBadEffects;
    QTest::newRow("undo with nothing to undo") << "sel 1000 2000" << "undo" << QString();
}

void TestAudioEditor::refusedEditsChangeNothing()
{
    QFETCH(QString, setup);
    QFETCH(QString, operation);
    QFETCH(QString, status);
    QVERIFY(openAndPrepare(tenSeconds_));
    // The gaps are cut from the highest position down so that the lower ones do not shift. The
    // first clip lasts 150 ms and the inner ones 140, so joins lie at output 150 + 140 × k. Output
    // 5000 to 5010 falls between the joins at 4910 and 5050, inside one clip, and deleting it
    // would split that clip in two.
    if (setup == "64 clips") {
        // 63 gaps of 10 ms make 64 clips; the next gap would make 65.
        for (int index = 63; index >= 1; --index) {
            editor_->select(index * 150, index * 150 + 10);
            editor_->removeSelection();
        }
        QCOMPARE(editor_->regions().size(), 64);
        editor_->select(5000, 5010);
    } else {
        const QStringList parts = setup.split(' ');
        editor_->select(parts[1].toLongLong(), parts[2].toLongLong());
    }
    // Taken after the setup, whose own deletions and selection already changed the state.
    const QString before = stateText(*editor_);
    const QString statusBefore = editor_->status();
    const bool pasteBefore = editor_->canPaste();
    if (operation == "delete")
        editor_->removeSelection();
    else if (operation == "cut")
        editor_->cut();
    else if (operation == "trim")
        editor_->trim();
    else if (operation == "paste")
        editor_->paste();
    else if (operation == "gain -61")
        editor_->setEffects(-61, 0, 0);
    else if (operation == "fade 20000")
        editor_->setEffects(0, 20000, 0);
    else if (operation == "undo")
        editor_->undo();
    QCOMPARE(stateText(*editor_), before);
    QCOMPARE(editor_->canPaste(), pasteBefore);
    // Either the named refusal is shown or, for an empty entry, the earlier text is still there.
    QCOMPARE(editor_->status(), status.isEmpty() ? statusBefore : status);
}

void TestAudioEditor::copyPasteAdmitsOnlyThisClip()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    QVERIFY(!editor_->copySelection());  // nothing selected
    editor_->select(0, 1000);
    QSignalSpy clipboardSignal(editor_.get(), &AudioEditor::clipboardChanged);
    QVERIFY(editor_->copySelection());
    QVERIFY(clipboardSignal.count() >= 1);
    QCOMPARE(editor_->status(), QStringLiteral("Audio copied. Paste inserts or replaces selection in this file."));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    // The clipboard carries a token in the form of a lower-case UUID without braces, not audio
    // data. The editor recognises its own clip by this token.
    const QByteArray token = data->data(AudioEditor::kClipMimeType);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(QString::fromLatin1(token))
                .hasMatch());
    QCOMPARE(data->text(), QStringLiteral("Sablecrest audio clip · 1.000 s · paste within the current file"));
    QVERIFY(editor_->canPaste());

    editor_->select(5000, 5000);
    editor_->paste();
    // Pasting at a point inserts: the clip at 5000 is split and source 0-1000 goes in between. The
    // selection then covers the pasted second, output 5000 to 6000.
    QCOMPARE(stateText(*editor_),
             QStringLiteral("(0,5000) (0,1000) (5000,10000) gain 0 fades 0/0 sel 5000-6000 undo 1 redo 0"));
    QCOMPARE(editor_->status(), QStringLiteral("Audio pasted. Preview Edits auditions the output. Original preserved."));
    // Source 0-1000 now plays twice, which simple skipping through the source file cannot produce,
    // so a rendered preview is needed.
    QVERIFY(editor_->requiresProcessedPreview());

    // Any other text on the clipboard ends the admission.
    QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
    // The macro keeps the event loop running while it waits, since word of a clipboard change may
    // arrive through it.
    QTRY_VERIFY(!editor_->canPaste());
    const QString before = stateText(*editor_);
    editor_->paste();
    QCOMPARE(stateText(*editor_), before);
    QCOMPARE(editor_->status(), kNoClip);

    // A clip of the same MIME format with another token is foreign.
    auto* foreign = new QMimeData;
    foreign->setData(AudioEditor::kClipMimeType, QByteArray("00000000-0000-0000-0000-000000000000"));
    // The clipboard takes ownership of the object, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(foreign);
    QVERIFY(!editor_->canPaste());
}

void TestAudioEditor::undoKeepsFiftyPlans()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    editor_->setEffects(1.0, 0, 0);
    QVERIFY(editor_->edited());
    editor_->undo();
    QVERIFY(!editor_->edited());
    QCOMPARE(editor_->status(), QStringLiteral("Undone · Preview Edits to audition."));
    editor_->redo();
    QVERIFY(editor_->edited());
    QCOMPARE(editor_->status(), QStringLiteral("Redone · Preview Edits to audition."));
    // Back to the original plan with an empty undo history, so the loop below starts counting from
    // there.
    editor_->undo();

    // The 51 different gains would need 51 undo steps. The history holds 50, so the oldest one,
    // the unedited plan, is dropped, and 50 undos lead back to a gain of 0.1 and not to 0.
    for (int step = 1; step <= 51; ++step)
        editor_->setEffects(step * 0.1, 0, 0);
    QCOMPARE(editor_->undoDepth(), 50);
    for (int step = 0; step < 50; ++step)
        editor_->undo();
    QVERIFY(!editor_->canUndo());
    QVERIFY(editor_->edited());  // the first plan fell off the history
    QCOMPARE(editor_->gainDb(), 0.1);
    QCOMPARE(editor_->redoDepth(), 50);
    // A new edit after undoing starts another branch, so the 50 plans waiting for redo are
    // discarded.
    editor_->setEffects(3.0, 0, 0);
    QCOMPARE(editor_->redoDepth(), 0);

    // Reset is an undoable step that leaves the baseline where it was.
    editor_->reset();
    QVERIFY(!editor_->edited());
    QCOMPARE(editor_->status(), QStringLiteral("Original audio restored. Undo can recover your edits."));
    editor_->undo();
    QCOMPARE(editor_->gainDb(), 3.0);
}

void TestAudioEditor::typedLengthsPlaceTheSelection_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QString>("status");
    QTest::newRow("from the playhead") << qint64(4000) << "2.5" << true << qint64(4000) << qint64(6500)
                                       << "Selection · 2.500 seconds";
    // A length of 2500 from the playhead at 10000 would pass the end, so the range is moved back
    // to 7500-10000.
    QTest::newRow("at the end") << qint64(10000) << "2.5" << true << qint64(7500) << qint64(10000)
                                << "Selection · 2.500 seconds";
    QTest::newRow("four decimals") << qint64(4000) << "1.2345" << false << qint64(0) << qint64(0)
                                   << "Use seconds with up to three decimal places, such as 2.6.";
    QTest::newRow("zero") << qint64(4000) << "0" << false << qint64(0) << qint64(0)
                          << "Selection length must be greater than zero.";
}

void TestAudioEditor::typedLengthsPlaceTheSelection()
{
    QFETCH(qint64, position);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(QString, status);
    QVERIFY(openAndPrepare(tenSeconds_));
    editor_->scrubOutput(position);
    // The selection is empty and lies at 0 while the playhead lies elsewhere. The typed length has
    // to start from the playhead, and selecting must not have moved it.
    editor_->select(0, 0);
    QCOMPARE(editor_->timelinePosition(), position);
    QCOMPARE(editor_->setSelectionDuration(text), accepted);
    QCOMPARE(editor_->selectionStart(), start);
    QCOMPARE(editor_->selectionEnd(), end);
    QCOMPARE(editor_->status(), status);
}

void TestAudioEditor::typedEdgesKeepThePairAsTyped_data()
{
    const QString format = QStringLiteral("Use seconds with up to three decimal places, such as 2.6.");
    const QString beyond = QStringLiteral("Type a time from 0 to 10.000 s, the end of the output.");
    QTest::addColumn<bool>("isStart");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QString>("status");
    // From the selection (2000, 6000).
    QTest::newRow("start inside") << true << "3" << true << qint64(3000) << qint64(6000)
                                  << "Selection · 3.000 seconds";
    // A start of 8500 lies past the old end of 6000. The typed value is kept and the end follows
    // it, which gives an empty selection instead of swapped edges.
    QTest::newRow("start after the end takes the end along")
        << true << "8.5" << true << qint64(8500) << qint64(8500) << "Selection · 0.000 seconds";
    QTest::newRow("end before the start takes the start along")
        << false << "1" << true << qint64(1000) << qint64(1000) << "Selection · 0.000 seconds";
    QTest::newRow("end at the output end") << false << "10" << true << qint64(2000) << qint64(10000)
                                           << "Selection · 8.000 seconds";
    QTest::newRow("a decimal comma") << true << " 2,25 " << true << qint64(2250) << qint64(6000)
                                     << "Selection · 3.750 seconds";
    // One millisecond past the output is refused, unlike in select, which limits its values. The
    // selection stays as it was.
    QTest::newRow("beyond the output") << false << "10.001" << false << qint64(2000) << qint64(6000) << beyond;
    QTest::newRow("four decimals") << true << "1.2345" << false << qint64(2000) << qint64(6000) << format;
    QTest::newRow("negative") << true << "-1" << false << qint64(2000) << qint64(6000) << format;
    QTest::newRow("empty") << false << "" << false << qint64(2000) << qint64(6000) << format;
}

void TestAudioEditor::typedEdgesKeepThePairAsTyped()
{
    QFETCH(bool, isStart);
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(QString, status);
    QVERIFY(openAndPrepare(tenSeconds_));
    editor_->select(2000, 6000);
    QSignalSpy selectionChanged(editor_.get(), &AudioEditor::selectionChanged);
    QCOMPARE(editor_->setSelectionEdge(isStart, text), accepted);
    QCOMPARE(editor_->selectionStart(), start);
    QCOMPARE(editor_->selectionEnd(), end);
    QCOMPARE(editor_->status(), status);
    // One signal is expected even where both edges move, and none after a refusal.
    QCOMPARE(selectionChanged.count(), accepted ? 1 : 0);
}

void TestAudioEditor::effectsAreCheckedByTheGraphBuilder()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    // The fades add up to twice the output length. The limit applies to each of them separately,
    // so this is accepted.
    editor_->setEffects(0, 10000, 10000);  // each fade fits on its own
    QCOMPARE(editor_->fadeIn(), 10000);
    QCOMPARE(editor_->fadeOut(), 10000);
    QCOMPARE(editor_->status(), QStringLiteral("Processing staged · Preview Edits to listen. Original preserved."));
    QCOMPARE(editor_->undoDepth(), 1);
    editor_->setEffects(0, 10000, 10000);  // the same values add nothing
    QCOMPARE(editor_->undoDepth(), 1);
    // A NaN gain is refused with the message for bad effects, and the plan and its history stay as
    // they are.
    editor_->setEffects(std::nan(""), 0, 0);
    QCOMPARE(editor_->status(), kBadEffects);
    QCOMPARE(editor_->undoDepth(), 1);
}

void TestAudioEditor::editingIsRefusedWhileAJobRuns()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    editor_->select(1000, 3000);
    QVERIFY(editor_->copySelection());
    // Normalising serves as the running job. The clip was copied beforehand so that paste has
    // something to insert and is refused because of the job alone.
    editor_->normalize(-1);
    QVERIFY(editor_->busy());
    const QString before = stateText(*editor_);
    editor_->select(0, 500);
    editor_->removeSelection();
    editor_->trim();
    editor_->cut();
    editor_->paste();
    editor_->reset();
    editor_->setEffects(2, 0, 0);
    QVERIFY(!editor_->copySelection());
    QVERIFY(!editor_->setSelectionDuration(QStringLiteral("1")));
    QVERIFY(!editor_->setSelectionEdge(true, QStringLiteral("1")));
    // Compared before waiting, because the normalisation itself sets the gain and adds an undo
    // step when it finishes.
    QCOMPARE(stateText(*editor_), before);
    QVERIFY(waitIdle(*editor_, *document_));
}

void TestAudioEditor::exportIsReadBackAndBecomesTheBaseline()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    removeRanges({{2000, 7000}});
    QVERIFY(editor_->edited());
    const QString destination = QDir(dir_.path()).filePath(QStringLiteral("export-%1.flac").arg(QTest::currentTestFunction()));
    // A leftover file at this path could pass for the new export in the checks below.
    QFile::remove(destination);
    QSignalSpy exported(editor_.get(), &AudioEditor::exported);
    // The address is not a local file, so the call has to return without starting a job.
    editor_->exportTo(QUrl(QStringLiteral("https://example.invalid/a.flac")));  // not a local file
    QVERIFY(!editor_->busy());
    QCOMPARE(editor_->status(), QStringLiteral("Choose a local destination."));
    editor_->exportTo(QUrl::fromLocalFile(destination));
    QCOMPARE(editor_->status(), QStringLiteral("Rendering and verifying audio export…"));
    QVERIFY(waitIdle(*editor_, *document_));
    QCOMPARE(editor_->status(), QStringLiteral("Exported ") + QFileInfo(destination).fileName());
    QCOMPARE(exported.count(), 1);
    QCOMPARE(exported.first().first().toString(), destination);
    // The cut is still in the plan, but that plan has been exported, so it no longer counts as an
    // edit.
    QVERIFY(!editor_->edited());
    QVERIFY(!document_->audioEditsPending());

    // The ten seconds lose 2000 to 7000, which leaves 5 seconds. The small tolerance allows for
    // the container's own way of stating its length.
    QVERIFY(qAbs(probedSeconds(destination) - 5.0) < 0.05);
    // A second reader, independent of the editor, confirms the length and that title and artist
    // were carried over. The machine needs mutagen installed for this Python interpreter.
    const QString mutagen = runTool(QStringLiteral("/usr/bin/python3"),
                                    {"-c",
                                     "import sys, mutagen; f = mutagen.File(sys.argv[1]); "
                                     "print(round(f.info.length, 2), f.get('title', [''])[0], f.get('artist', [''])[0])",
                                     destination});
    QCOMPARE(mutagen.trimmed(), QStringLiteral("5.0 Tide Table Orla Vance"));

    // The state is judged against the exported plan: undoing moves away from it and redoing
    // returns to it. A flag that was merely cleared by the export would fail here.
    editor_->undo();
    QVERIFY(editor_->edited());
    editor_->redo();
    QVERIFY(!editor_->edited());
}

void TestAudioEditor::normalizeReachesTheTargetPeak()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    // The argument is the target peak in dB. The gain for it is found by a background measurement
    // and then staged like an ordinary effect.
    editor_->normalize(-1);
    QCOMPARE(editor_->status(), QStringLiteral("Measuring peak at the original sample rate…"));
    QVERIFY(waitIdle(*editor_, *document_));
    QVERIFY2(editor_->status().startsWith(QStringLiteral("Peak measured at native rate · gain set to ")),
             qPrintable(editor_->status()));
    QVERIFY(editor_->gainDb() > 0 && editor_->gainDb() < 24);
    QCOMPARE(editor_->undoDepth(), 1);
    QVERIFY(editor_->status().contains(QString::number(editor_->gainDb(), 'f', 2) + QStringLiteral(" dB")));

    // The same gain again adds no undo entry but still reports.
    editor_->normalize(-1);
    QVERIFY(waitIdle(*editor_, *document_));
    // The gain measured again equals the one already in the plan, so no second undo step appears.
    QCOMPARE(editor_->undoDepth(), 1);

    const QString destination = QDir(dir_.path()).filePath(QStringLiteral("normalised.wav"));
    QFile::remove(destination);
    editor_->exportTo(QUrl::fromLocalFile(destination));
    QVERIFY(waitIdle(*editor_, *document_));
    QVERIFY2(QFileInfo::exists(destination), qPrintable(editor_->status()));
    // The proof is the exported file itself: its peak, measured by ffmpeg, has to lie within 0.1
    // dB of the target.
    QVERIFY(qAbs(astatsPeak(destination) - (-1.0)) < 0.1);
}

void TestAudioEditor::analysisFreezesMetricsUntilTheSelectionMoves()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    editor_->setEffects(-6, 100, 0);
    editor_->select(1000, 2000);
    QSignalSpy metricsSignal(editor_.get(), &AudioEditor::metricsChanged);
    // The first argument asks for analysis with gain and fades applied, the second limits it to
    // one channel.
    editor_->analyzeSelection(true, 1);
    // The job is under way before the call returns: whoever waits for "not
    // busy" right after it must not find the editor idle.
    QVERIFY(editor_->busy());
    QVERIFY(document_->busy());
    QVERIFY(editor_->metricsStale());
    // The range, the effects and the source hash are recorded as soon as the job starts, so the
    // result stays tied to them whatever is changed later.
    QVariantMap metrics = editor_->metrics();
    QCOMPARE(metrics.value("start").toLongLong(), 1000);
    QCOMPARE(metrics.value("end").toLongLong(), 2000);
    QCOMPARE(metrics.value("processed").toBool(), true);
    QCOMPARE(metrics.value("gainDb").toDouble(), -6.0);
    QCOMPARE(metrics.value("fadeIn").toLongLong(), 100);
    QCOMPARE(metrics.value("file").toString(), QStringLiteral("Ten Seconds.flac"));
    QCOMPARE(metrics.value("sourceSha256").toString(), QString::fromLatin1(document_->snapshot().sha256.toHex()));
    // Measured values arrive with the end of the job, so a lookup before that must not find any.
    QVERIFY(!metrics.contains("frequency"));
    QVERIFY(waitIdle(*editor_, *document_));
    QCOMPARE(editor_->status(), QStringLiteral("Selection analysis ready · frozen to this range and audio plan."));
    QVERIFY(!editor_->metricsStale());
    metrics = editor_->metrics();
    QCOMPARE(metrics.value("sampleRate").toInt(), 48000);
    QCOMPARE(metrics.value("channels").toList().size(), 1);  // channel 1 only
    QVERIFY(metrics.value("frequency").toMap().value("columns").toInt() > 0);
    // One notice comes at the start, when the request is recorded, and at least one more when the
    // results are in.
    QVERIFY(metricsSignal.count() >= 2);

    editor_->select(1000, 2000);  // the same range keeps it fresh
    QVERIFY(!editor_->metricsStale());
    editor_->select(1000, 2500);
    QVERIFY(editor_->metricsStale());
    QVERIFY(editor_->metrics().contains("frequency"));  // kept, marked stale

    // A plain analysis uses no effects and drops the earlier result keys.
    editor_->analyzeSelection();
    QVERIFY(document_->busy());
    // The plan still has a gain of -6, but the plain analysis looks at the source without effects
    // and therefore records 0.
    QCOMPARE(editor_->metrics().value("gainDb").toDouble(), 0.0);
    QVERIFY(!editor_->metrics().contains("channels"));
    QVERIFY(waitIdle(*editor_, *document_));
    QCOMPARE(editor_->metrics().value("channels").toList().size(), 2);
}

void TestAudioEditor::cancelEndsAJobWithoutChangingThePlan()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    removeRanges({{1000, 2000}});
    const QString before = stateText(*editor_);
    const QString destination = QDir(dir_.path()).filePath(QStringLiteral("cancelled.wav"));
    editor_->exportTo(QUrl::fromLocalFile(destination));
    QVERIFY(editor_->busy());
    // Cancelled before the event loop has run again, so the job is stopped very early.
    editor_->cancel();
    QVERIFY(waitIdle(*editor_, *document_));
    QCOMPARE(stateText(*editor_), before);
    // The cut is still pending, as a cancelled export must not become the new baseline.
    QVERIFY(editor_->edited());
    QVERIFY(!editor_->status().startsWith(QStringLiteral("Exported")));
    QVERIFY(!editor_->status().isEmpty());
    // Neither a finished nor a partial file may be left at the destination.
    QVERIFY(!QFileInfo::exists(destination));
}

void TestAudioEditor::closingDuringAJobWaitsForIt()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    QSignalSpy closeApproved(document_.get(), &AudioDocument::closeApproved);
    const QString destination = QDir(dir_.path()).filePath(QStringLiteral("closing.wav"));
    editor_->exportTo(QUrl::fromLocalFile(destination));
    QVERIFY(document_->busy());
    document_->requestClose();
    // Closing is not approved while the job is still running. The approval comes later and, as the
    // count below shows, exactly once.
    QCOMPARE(closeApproved.count(), 0);
    QVERIFY(waitIdle(*editor_, *document_));
    QTRY_COMPARE(closeApproved.count(), 1);
    QVERIFY(!QFileInfo::exists(destination));  // the export was called off
}

// A file opened while the waveform of the one before is read: the waveform
// given up, the new file's is read, whichever file asked last.
void TestAudioEditor::waveformFollowsTheOpenFile()
{
    QVERIFY(fixtures::openAndWait(*document_, tenSeconds_));
    editor_->prepare();
    QVERIFY(editor_->busy());
    // Opening is possible at this point because the waveform job does not make the document busy.
    QVERIFY(fixtures::openAndWait(*document_, oneSecond_));
    editor_->prepare();
    QVERIFY(waitIdle(*editor_, *document_));
    QVERIFY(editor_->ready());
    // The length shows that the waveform belongs to the second file and not to the ten-second one.
    QCOMPARE(editor_->sourceDuration(), 1000);
    QCOMPARE(editor_->status(), QStringLiteral("Drag to select · right-click for edits · timeline follows the output."));
}

void TestAudioEditor::sourcePlaybackSkipsRemovedRanges()
{
    QVERIFY(openAndPrepare(oneSecond_));
    QCOMPARE(editor_->sourceDuration(), 1000);
    removeRanges({{800, 1000}, {200, 500}});
    QCOMPARE(stateText(*editor_), QStringLiteral("(0,200) (500,800) gain 0 fades 0/0 sel 200-200 undo 2 redo 0"));
    // The clips still follow each other in source order, so playback can use the source file and
    // jump over the gaps without rendering.
    QVERIFY(!editor_->requiresProcessedPreview());

    QList<qint64> positions;
    // Qt calls directly connected slots in the order they were connected. The editor was built in
    // init, before this connection, and the checks on the recorded positions depend on that order.
    connect(document_.get(), &AudioDocument::transportChanged, this,
            [this, &positions] { positions.append(document_->player().position()); });
    editor_->stop();
    // The media is loaded in the background, and playback positions can be set once it is
    // seekable.
    QTRY_VERIFY_WITH_TIMEOUT(document_->seekable(), 60000);
    editor_->togglePlayback();
    // Waiting for the start comes first; otherwise the following wait for the end would succeed
    // before playback had begun.
    QTRY_VERIFY_WITH_TIMEOUT(document_->playing(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!document_->playing(), 60000);
    // Played through the first clip, jumped to the second, stopped after it.
    QVERIFY(std::any_of(positions.begin(), positions.end(), [](qint64 p) { return p >= 500 && p < 800; }));
    // The editor acts before this recorder sees a position, so the removed
    // ranges never show up: the gap is jumped to 500 and playback ends before 800.
    QStringList seen;
    for (qint64 p : positions)
        seen.append(QString::number(p));
    QVERIFY2(positions.contains(500), qPrintable(seen.join(' ')));
    QVERIFY2(std::none_of(positions.begin(), positions.end(),
                          [](qint64 p) { return (p >= 200 && p < 500) || p >= 800; }),
             qPrintable(seen.join(' ')));
    // The end of the plan has to stop the player, not pause it, although the source file goes on
    // to 1000 ms.
    QCOMPARE(document_->player().playbackState(), QMediaPlayer::StoppedState);
}

void TestAudioEditor::reorderedPlanPlaysARenderedPreview()
{
    QVERIFY(openAndPrepare(oneSecond_));
    editor_->select(0, 200);
    QVERIFY(editor_->copySelection());
    editor_->select(500, 500);
    // The plan becomes (0,500) (0,200) (500,1000). It repeats source 0-200 and lasts 1200 ms.
    editor_->paste();
    QVERIFY(editor_->requiresProcessedPreview());
    QCOMPARE(editor_->outputDuration(), 1200);
    // Output 600 lies inside the pasted part, and the rendered file has to start from there later.
    editor_->scrubOutput(600);
    editor_->togglePlayback();
    // No rendered file exists yet, so asking to play starts the rendering. Playback begins by
    // itself afterwards, without a second call.
    QVERIFY(editor_->busy());
    QCOMPARE(editor_->status(), QStringLiteral("Rendering processed preview…"));
    const QString folder = editor_->previewFolderPath();
    QVERIFY(QFileInfo::exists(folder));
    QVERIFY(waitIdle(*editor_, *document_));
    QCOMPARE(editor_->status(), QStringLiteral("Processed preview ready · Play auditions cuts, gain and fades."));
    QVERIFY(document_->processedPreview());
    QTRY_VERIFY_WITH_TIMEOUT(document_->playing(), 60000);
    // The rendered file runs in output time, so the scrubbed position applies to it unchanged.
    QVERIFY(document_->player().position() >= 600);

    // A plan change drops the preview and its folder.
    editor_->stop();
    // The rendered file contains the old gain. Dropping it prevents playback of audio that no
    // longer matches the plan.
    editor_->setEffects(-3, 0, 0);
    QVERIFY(!document_->processedPreview());
    QVERIFY(!QFileInfo::exists(folder));
}

void TestAudioEditor::scrubbingMapsPositions()
{
    QVERIFY(openAndPrepare(tenSeconds_));
    // The output now lasts 5000 ms: 2000 from the first clip and 3000 from the second, which
    // begins at source 5000.
    removeRanges({{8000, 10000}, {2000, 5000}});
    QCOMPARE(stateText(*editor_).section(" gain", 0, 0), QStringLiteral("(0,2000) (5000,8000)"));
    QTRY_VERIFY_WITH_TIMEOUT(document_->seekable(), 60000);
    // Output 2500 is 500 ms into the second clip, so the player, which holds the source file, goes
    // to 5500.
    editor_->scrubOutput(2500);
    QCOMPARE(document_->player().position(), 5500);
    QCOMPARE(editor_->timelinePosition(), 2500);
    QCOMPARE(editor_->sourcePosition(), 5500);
    editor_->scrubOutput(9000);
    QCOMPARE(editor_->timelinePosition(), 5000);
    // scrub takes a source position, so its limit is the 10000 ms of the file and not the 5000 ms
    // of the output.
    editor_->scrub(20000);
    QCOMPARE(document_->player().position(), 10000);

    editor_->preview();
    QVERIFY(waitIdle(*editor_, *document_));
    QVERIFY(document_->processedPreview());
    QTRY_VERIFY_WITH_TIMEOUT(document_->seekable(), 60000);
    // The player now holds the rendered file, so its position equals the output position, and the
    // source position is the one that has to be worked out.
    editor_->scrubOutput(2500);
    QCOMPARE(document_->player().position(), 2500);
    QCOMPARE(editor_->sourcePosition(), 5500);
    // Source 6000 is 1000 ms into the second clip, which starts at output 2000, so the rendered
    // file is set to 3000.
    editor_->scrub(6000);
    QCOMPARE(document_->player().position(), 3000);
    QCOMPARE(editor_->timelinePosition(), 3000);

    editor_->originalPreview();
    QVERIFY(!document_->processedPreview());
    QCOMPARE(editor_->status(), QStringLiteral("Original preview · Play hears the unchanged source."));
}

void TestAudioEditor::metadataWriteKeepsThePlanAndOpenResetsIt()
{
    const QString copy = QDir(dir_.path()).filePath(QStringLiteral("Writable.flac"));
    QFile::remove(copy);
    // The test writes tags into the file, so it works on a copy and leaves the shared one alone.
    // QFile::copy refuses to overwrite, hence the removal before it.
    QVERIFY(QFile::copy(tenSeconds_, copy));
    QVERIFY(openAndPrepare(copy));
    removeRanges({{1000, 2000}});
    editor_->select(0, 500);
    QVERIFY(editor_->copySelection());
    editor_->analyzeSelection();
    QVERIFY(waitIdle(*editor_, *document_));
    const QString plan = stateText(*editor_);

    QVERIFY(document_->setField(QStringLiteral("title"), QStringLiteral("Rewritten")));
    QSignalSpy finished(document_.get(), &AudioDocument::operationFinished);
    // The confirmation is answered through the event loop, so the write does not start while the
    // signal asking for it is still being delivered.
    connect(document_.get(), &AudioDocument::writeConfirmationRequested, document_.get(),
            &AudioDocument::confirmWriteMetadata, Qt::QueuedConnection);
    document_->requestWriteMetadata();
    const QList<QVariant> result = fixtures::waitFinished(finished, 30000);
    QVERIFY(!result.isEmpty() && result.at(1).toBool());
    // Writing tags changes the file but not its audio, so the clips, the selection and the undo
    // history stay valid.
    QCOMPARE(stateText(*editor_), plan);
    QVERIFY(editor_->ready());
    QVERIFY(editor_->canPaste());
    // The metrics carry the hash of the file they were measured from, and the new title changed
    // that file.
    QVERIFY(editor_->metricsStale());

    // Opening another file resets the editor; the old clip is not admitted.
    document_->setAudioEditsPending(false);
    QVERIFY(fixtures::openAndWait(*document_, otherFile_));
    QVERIFY(!editor_->ready());
    QVERIFY(!editor_->edited());
    QVERIFY(!editor_->canUndo());
    QCOMPARE(editor_->outputDuration(), 0);
    QCOMPARE(editor_->status(), QStringLiteral("Waveform is prepared when Audio opens."));
    QVERIFY(editor_->metricsStale());
    // The old result remains available after the change of file, marked as stale.
    QVERIFY(!editor_->metrics().isEmpty());
    editor_->prepare();
    QVERIFY(waitIdle(*editor_, *document_));
    // Checked once the new file is ready, so the refusal is due to the clip coming from another
    // file and not to an editor that cannot edit yet.
    QVERIFY(!editor_->canPaste());
    editor_->paste();
    QCOMPARE(editor_->status(), kNoClip);
    QCOMPARE(editor_->outputDuration(), 2000);
}

void TestAudioEditor::handToolFollowsSpace_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("workspace");
    QTest::addColumn<bool>("handled");
    // A focused control keeps Space; the timeline, and an item that takes
    // no keys, leave it to the hand tool.
    QTest::newRow("button in Audio") << "button" << 0 << false;
    QTest::newRow("nothing in Audio") << "" << 0 << true;
    QTest::newRow("text field in Audio") << "field" << 0 << false;
    QTest::newRow("timeline in Audio") << "strip" << 0 << true;
    QTest::newRow("handle inside the timeline") << "handle" << 0 << true;
    QTest::newRow("item without keys in Audio") << "plain" << 0 << true;
    // In workspace 1 the hand tool stays off, so Space is left alone even when the timeline has
    // the focus.
    QTest::newRow("button in Meta") << "button" << 1 << false;
    QTest::newRow("timeline in Meta") << "strip" << 1 << false;
}

void TestAudioEditor::handToolFollowsSpace()
{
    QFETCH(QString, focus);
    QFETCH(int, workspace);
    QFETCH(bool, handled);
    QQmlApplicationEngine engine;
    // A small window with the properties the tool works with: it sets timelinePanHeld and depends
    // on navigationAllowed and workspaceIndex. The strip and its handle can take focus like
    // controls, but they lie inside an item marked handToolArea, which gives Space to the tool.
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        Window {
            width: 300; height: 200; visible: true
            property bool timelinePanHeld: false
            property bool navigationAllowed: true
            property int workspaceIndex: 0
            property int clicks: 0
            Column {
                TextField { objectName: "field"; width: 200 }
                Button { objectName: "button"; text: "Press"; onClicked: clicks++ }
                Item {
                    readonly property bool handToolArea: true
                    width: 200; height: 20
                    Item {
                        objectName: "strip"; width: 200; height: 20; activeFocusOnTab: true
                        Item { objectName: "handle"; width: 20; height: 20; activeFocusOnTab: true }
                    }
                }
                Item { objectName: "plain"; width: 20; height: 20 }
            }
        })");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->setProperty("workspaceIndex", workspace);
    TimelineHandTool tool(window, QCoreApplication::instance());
    // Installed on the application, the filter sees a key event before the focused item does, so
    // it can take Space or let it through.
    QCoreApplication::instance()->installEventFilter(&tool);
    if (!focus.isEmpty()) {
        auto* item = window->findChild<QQuickItem*>(focus);
        QVERIFY(item);
        item->forceActiveFocus();
        QTRY_VERIFY(item->hasActiveFocus());
    }

    QTest::keyPress(window, Qt::Key_Space);
    QCOMPARE(window->property("timelinePanHeld").toBool(), handled);
    // A held key produces pairs of release and press events marked as auto-repeat. They must not
    // end the panning, which lasts until the real release.
    QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(window, &repeatRelease);
    QKeyEvent repeatPress(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(window, &repeatPress);
    QCOMPARE(window->property("timelinePanHeld").toBool(), handled);
    QTest::keyRelease(window, Qt::Key_Space);
    QVERIFY(!window->property("timelinePanHeld").toBool());

    // The text field has to receive the space as typed text, which shows that the event was passed
    // on and not swallowed.
    if (focus == "field")
        QVERIFY(window->findChild<QQuickItem*>("field")->property("text").toString().startsWith(' '));
    // A button reacts to Space with a click, so a click is the sign that the tool left the key
    // alone.
    if (focus == "button")
        QCOMPARE(window->property("clicks").toInt() > 0, !handled);
    QCoreApplication::instance()->removeEventFilter(&tool);
}

void TestAudioEditor::handToolClearsOnDeactivation()
{
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        Window {
            width: 200; height: 100; visible: true
            property bool timelinePanHeld: false
            property bool navigationAllowed: true
            property int workspaceIndex: 0
        })");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    TimelineHandTool tool(window, QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(&tool);
    QTest::keyPress(window, Qt::Key_Space);
    QVERIFY(window->property("timelinePanHeld").toBool());
    // When the application loses focus, the release of Space may go elsewhere. Without this reset
    // the timeline would stay in panning mode.
    QEvent deactivate(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &deactivate);
    QVERIFY(!window->property("timelinePanHeld").toBool());
    // A release that arrives later is consumed without effect.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QVERIFY(QCoreApplication::sendEvent(window, &release) || true);
    QVERIFY(!window->property("timelinePanHeld").toBool());
    // Held again, then navigation withheld: a new press is not taken.
    window->setProperty("navigationAllowed", false);
    QTest::keyPress(window, Qt::Key_Space);
    QVERIFY(!window->property("timelinePanHeld").toBool());
    QCoreApplication::instance()->removeEventFilter(&tool);
}

void TestAudioEditor::cdgProviderAnswersTheCurrentFrame()
{
    CdgFrameProvider provider;
    // Filled with a value that no answer contains, so a size left unwritten would be noticed.
    QSize size(5, 5);
    // Before the first frame the answer is a null image with size 0 × 0.
    QVERIFY(provider.requestImage(QStringLiteral("frame/7"), &size, QSize(10, 10)).isNull());
    QCOMPARE(size, QSize(0, 0));
    QImage frame(300, 216, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    provider.setFrame(frame);
    frame.fill(Qt::red);  // the provider holds its own copy
    // The id does not select a frame; whatever it is, the current one is returned. Changing ids
    // are still useful, because Qt Quick caches images by address and would otherwise not ask
    // again.
    for (const QString& id : {QStringLiteral("frame/7"), QStringLiteral("frame/8"), QStringLiteral("anything")}) {
        const QImage answer = provider.requestImage(id, &size, QSize());
        QCOMPARE(size, QSize(300, 216));
        QCOMPARE(answer.pixelColor(10, 10), QColor(Qt::darkCyan));
    }
    provider.setFrame(QImage());
    // The size pointer is optional in Qt's image provider interface, so a null pointer has to be
    // accepted. Setting a null image takes the earlier frame away.
    QVERIFY(provider.requestImage(QStringLiteral("frame/9"), nullptr, QSize()).isNull());
}

// The clipboard and the Qt Quick windows need a GUI application, so the variant without one would
// not do here.
QTEST_MAIN(TestAudioEditor)
#include "tst_audio_editor.moc"
