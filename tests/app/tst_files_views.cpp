// The file rail, the batch editor and the Files panel in the real window
// with the real document and sessions: selecting with Ctrl, Shift and Ctrl+A,
// keys while busy, a batch edit of three files by clicks and typing through
// the confirmation, a rename preview, apply and undo through the
// confirmation, the rename and undo questions opening on Cancel, a rename preview whose filter leads to its blocked lines and
// their reasons, the narrow layout, the wheel's step over lists and pages, the
// batch editor's rows in sight, its review read from the keyboard, a long
// review whose blocked row a filter brings into sight, the filter read whole,
// the batch limit beside the scope, a cancelled apply's counts and status read
// whole, long names in the rail and names broken there between their
// parts, the current file's row kept whole in view among 150 rows of other
// heights, the workspaces' margin beside it, the
// stops Tab reaches on a page (a list among them) kept in sight, a
// selection of too many files refused at the foot of the Files panel, the
// rename preview with room for a whole row, the rule fields' hints read
// whole, and the batch editor's body, at the largest text, the one view that
// scrolls, by the wheel too.

#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickStyle>
#include <QScopeGuard>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QStyleHints>
#include <QTest>
#include <QWheelEvent>
#include <QtQuickTest/quicktest.h>

#include <utility>

#include "core/open_file.h"
#include "bundle_session/bundle_session.h"
#include "document/audio_document.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"
#include "rename/batch_session.h"
#include "rename/rename_session.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

QString titleOf(const QString& path)
{
    const sablecrest::FileResult opened = sablecrest::openAudioFile(path, sablecrest::makeCancelToken());
    return opened.ok ? opened.snapshot.values.value(QStringLiteral("title")).toString() : QStringLiteral("<unreadable>");
}

// Whether this process runs at the scale `scale`.
bool runsAtScale(const QByteArray& scale)
{
    return scale == qgetenv("QT_SCALE_FACTOR") || (scale == "1" && qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"));
}

// The keyboard's ring that a list draws over its edge.
QQuickItem* focusRingOf(QQuickItem* list)
{
    for (QQuickItem* child : list->childItems())
        if (QByteArray(child->metaObject()->className()).startsWith("FocusRing"))
            return child;
    return nullptr;
}

// Whether `item` lies, top to bottom, inside every scrolling view on its way
// up: a user sees it without scrolling.
bool inEveryView(QQuickItem* item)
{
    const QRectF shown = fixtures::sceneRect(item);
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        if (!at->inherits("QQuickFlickable"))
            continue;
        const QRectF view = fixtures::sceneRect(at);
        if (shown.top() < view.top() - 0.5 || shown.bottom() > view.bottom() + 0.5)
            return false;
    }
    return true;
}

// The object name of `item`, else its text, else its class.
QString nameOf(const QQuickItem* item)
{
    if (!item->objectName().isEmpty())
        return item->objectName();
    const QString text = item->property("text").toString();
    return text.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : text;
}

// A left click and a key, each handed to the window at once, handling no
// other event on the way (QTest's clicks and keys handle all pending events
// after each step). Between them and the test's next look at the window,
// nothing else reaches it: the end of a job the click starts cannot come
// before the keys, however fast the job.
void clickAtOnce(QWindow* window, QPointF point)
{
    const QPointF global = window->mapToGlobal(point);
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
    qt_handleMouseEvent(window, point, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                        Qt::NoModifier, QTest::lastMouseTimestamp);
    qt_handleMouseEvent(window, point, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                        Qt::NoModifier, ++QTest::lastMouseTimestamp);
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
}

void typeAtOnce(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (modifiers & Qt::ControlModifier)
        qt_handleKeyEvent(window, QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    qt_handleKeyEvent(window, QEvent::KeyPress, key, modifiers);
    qt_handleKeyEvent(window, QEvent::KeyRelease, key, modifiers);
    if (modifiers & Qt::ControlModifier)
        qt_handleKeyEvent(window, QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
}

}  // namespace

class TestFilesViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void railSelectsWithModifiersAndKeys();
    void selectAllWaitsWithTheRail_data();
    void selectAllWaitsWithTheRail();
    void batchEditOfThreeFilesByClicks();
    void renamePreviewApplyAndUndo();
    void renameQuestionsOpenOnCancel_data();
    void renameQuestionsOpenOnCancel();
    void refusedNameShowsNoTarget();
    void renamePreviewShowsAWholeRow_data();
    void renamePreviewShowsAWholeRow();
    void renameSummaryLeadsToTheBlockedLines_data();
    void renameSummaryLeadsToTheBlockedLines();
    void footerFollowsTheLastFileJob();
    void narrowPanelStacksItsCards();
    void smallestWindowKeepsRenameActionsInside();
    void filesDroppedOnTheMenuBarAreTaken();
    void wheelNotchesScrollByLines_data();
    void wheelNotchesScrollByLines();
    void batchFieldRowsInSight_data();
    void batchFieldRowsInSight();
    void batchReviewReadFromTheKeyboard();
    void batchBodyScrollsAlone_data();
    void batchBodyScrollsAlone();
    void batchReviewRowsInSight_data();
    void batchReviewRowsInSight();
    void batchReviewFilterReadsWhole_data();
    void batchReviewFilterReadsWhole();
    void batchScopeShowsTheLimit_data();
    void batchScopeShowsTheLimit();
    void cancelledApplyReadsWhole_data();
    void cancelledApplyReadsWhole();
    void railNamesKeepTheirEnds_data();
    void railNamesKeepTheirEnds();
    void railNamesBreakBetweenTheirParts_data();
    void railNamesBreakBetweenTheirParts();
    void railKeepsTheCurrentRowInView_data();
    void railKeepsTheCurrentRowInView();
    void workspacesKeepTheirMargin_data();
    void workspacesKeepTheirMargin();
    void stepsGoPastFilesThatCannotBeOpened_data();
    void stepsGoPastFilesThatCannotBeOpened();
    void tabbedStopsInSight_data();
    void tabbedStopsInSight();
    void refusedOpenAnsweredInFiles_data();
    void refusedOpenAnsweredInFiles();
    void ruleHintsReadWhole_data();
    void ruleHintsReadWhole();

private:
    QQuickItem* item(const char* name) const;
    QQuickWindow* window() const { return session_->window(); }
    void click(QQuickItem* target, Qt::KeyboardModifiers modifiers = Qt::NoModifier, qreal x = -1);
    void typeInto(QQuickItem* field, const QString& text) { fixtures::typeOver(window(), field, text); }
    void chooseIndex(QQuickItem* combo, int index) { fixtures::chooseComboIndex(window(), combo, index); }
    void setWorkspace(int index);
    void settleRail();
    void showRuleTab(const QString& text, int index);
    void previewPrefixOfAll();
    void openBatchEditor();
    void openBatchEditorInMeta(const QSize& size);
    void setTitleOfAllFiles();
    void applyBatchReview(int files);
    void openBatchOfTwelve(const QSize& size);
    QString shot(const QString& name);
    void passAtScale(const QByteArray& scale, const QSize& screen);
    void openCopies(const QString& folder, const QStringList& names);
    bool showFilesAsTheRowSays();

    QTemporaryDir dir_;
    QString tone_;
    QStringList paths_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestFilesViews::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    tone_ = fixtures::renderTone(dir_.path(), QStringLiteral("tone.mp3"),
                                 {"-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=Before", "-metadata",
                                  "artist=Mara Quell"});
    QVERIFY(!tone_.isEmpty());
}

void TestFilesViews::init()
{
    fixtures::qmlWarnings().clear();
    // Three fresh copies in a folder of their own.
    static int round = 0;
    const QString folder = dir_.filePath(QString::number(++round));
    QVERIFY(QDir().mkpath(folder));
    paths_.clear();
    for (const char* name : {"Harbour Lights.mp3", "Night Ferry.mp3", "Salt Road.mp3"}) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QFile::copy(tone_, path));
        paths_.append(QFileInfo(path).canonicalFilePath());
    }
    session_ = std::make_unique<sablecrest::EditorSession>(true);
    QVERIFY(session_->load());
    window()->resize(1280, 860);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    QList<QUrl> urls;
    for (const QString& path : std::as_const(paths_))
        urls.append(QUrl::fromLocalFile(path));
    session_->openFiles(urls);
    AudioDocument* document = session_->document();
    QVERIFY(QTest::qWaitFor([document] { return document->loaded() && !document->busy(); }, 20000));
    QCOMPARE(document->files().size(), 3);
}

void TestFilesViews::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

// Named items, also the delegates of lists (which have no object parent,
// only a visual one).
QQuickItem* TestFilesViews::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(session_->window(), name))
        return found;
    return fixtures::itemInScene(session_->window(), name);
}

void TestFilesViews::click(QQuickItem* target, Qt::KeyboardModifiers modifiers, qreal x)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    const QPointF point = target->mapToScene(QPointF(x < 0 ? target->width() / 2 : x, target->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, modifiers, point.toPoint());
}

// Switches the workspace and waits until the rail has finished opening, so
// that clicks land where the items have come to rest.
void TestFilesViews::setWorkspace(int index)
{
    window()->setProperty("workspaceIndex", index);
    settleRail();
}

// Waits for the file rail to stand at its width, which it reaches in an
// animation whenever it opens or the text size changes its width, and for
// the layout beside it.
void TestFilesViews::settleRail()
{
    QQuickItem* rail = item("fileRail");
    QVERIFY(rail);
    QTRY_COMPARE(rail->width(), rail->property("openWidth").toReal());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

// Clicks the Files panel's rule tab of that title, the one at `index`.
void TestFilesViews::showRuleTab(const QString& text, int index)
{
    QQuickItem* tabs = item("filenameRuleTabs");
    QVERIFY(tabs);
    QQuickItem* tab = nullptr;
    for (QQuickItem* candidate : tabs->findChildren<QQuickItem*>())
        if (candidate->inherits("QQuickTabButton") && candidate->property("text").toString() == text)
            tab = candidate;
    click(tab);
    QTRY_COMPARE(item("filesPanel")->property("ruleTab").toInt(), index);
}

// Reviews, in Files, the names of all loaded files with the prefix "01 ".
void TestFilesViews::previewPrefixOfAll()
{
    setWorkspace(2);
    QTRY_VERIFY(item("filesPanel") && item("filesPanel")->isVisible());
    showRuleTab(QStringLiteral("Add"), 2);
    typeInto(item("nameRule_prefix"), QStringLiteral("01 "));
    chooseIndex(item("renameScope"), 2);
    click(item("previewNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(session_->renamer()->reviewed(), 30000);
}

// Opens the batch editor from the rail's button.
void TestFilesViews::openBatchEditor()
{
    click(item("railBatchButton"));
    QObject* editor = fixtures::findInWindow(window(), "batchEditor");
    QVERIFY(editor);
    QTRY_VERIFY(editor->property("opened").toBool());
}

// Whenever `session` reports progress, the text of `note` while it is in
// sight goes to `shown`. No connection when there is no note.
template <typename Session>
QMetaObject::Connection recordShownCounts(Session* session, QQuickItem* note, QStringList& shown)
{
    if (!note)
        return {};
    return QObject::connect(session, &Session::progressChanged, note, [note, &shown] {
        if (fixtures::inSight(note))
            shown.append(note->property("text").toString());
    });
}

// Opens the batch editor as Ctrl+Shift+M does in Meta, in a window of `size`.
void TestFilesViews::openBatchEditorInMeta(const QSize& size)
{
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    setWorkspace(1);
    QTest::keyClick(window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QObject* editor = fixtures::findInWindow(window(), "batchEditor");
    QTRY_VERIFY(editor && editor->property("opened").toBool());
}

// In the open batch editor: every loaded file, its title set to Tide Tables.
void TestFilesViews::setTitleOfAllFiles()
{
    chooseIndex(item("batchScope"), 1);
    chooseIndex(item("batchAction_title"), 1);
    typeInto(item("batchValue_title"), QStringLiteral("Tide Tables"));
}

// Applies the batch review through its confirmation and waits until each of
// the `files` rows is written.
void TestFilesViews::applyBatchReview(int files)
{
    BatchSession* batch = session_->batch();
    click(item("applyBatchButton"));
    QQuickItem* confirm = item("confirmBatchButton");
    QTRY_VERIFY(confirm && confirm->isVisible());
    QVERIFY(!window()->property("baseCommandsAllowed").toBool());
    click(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(!batch->busy() && batch->rows().size() == files
                                 && batch->rows().first().toMap().value("status") == QStringLiteral("Written"),
                             60000);
    for (const QVariant& row : batch->rows())
        QCOMPARE(row.toMap().value("status").toString(), QStringLiteral("Written"));
}

// Adds nine tracks to the three files, the last of them gone from disk
// since it was loaded, and opens the batch editor in a window of `size` with
// the title of all twelve set: a batch whose last row the review blocks.
void TestFilesViews::openBatchOfTwelve(const QSize& size)
{
    AudioDocument* document = session_->document();
    QVariantList urls;
    QString gone;
    for (int i = 1; i <= 9; ++i) {
        gone = QFileInfo(paths_.first()).dir().filePath(QStringLiteral("Track %1.mp3").arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY(QFile::copy(tone_, gone));
        urls.append(QUrl::fromLocalFile(gone));
    }
    document->requestFiles(urls, true);
    QTRY_VERIFY_WITH_TIMEOUT(document->files().size() == 12 && !document->busy(), 30000);
    QVERIFY(QFile::remove(gone));
    openBatchEditorInMeta(size);
    setTitleOfAllFiles();
}

// One notch of a mouse wheel over a list or a page moves it by the
// platform's line step (the wheel's lines of 24 px), notch after notch however
// quickly they come, and no further than the end.
void TestFilesViews::wheelNotchesScrollByLines_data()
{
    QTest::addColumn<QByteArray>("view");
    QTest::addColumn<int>("workspace");
    QTest::newRow("file rail") << QByteArray("fileList") << 1;
    QTest::newRow("audio page") << QByteArray("audioScroll") << 0;
}

void TestFilesViews::wheelNotchesScrollByLines()
{
    QFETCH(QByteArray, view);
    QFETCH(int, workspace);
    QList<QUrl> urls;
    const QString folder = dir_.filePath(QStringLiteral("wheel"));
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i < 30; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("Track %1.mp3").arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY(QFile::exists(path) || QFile::copy(tone_, path));
        urls.append(QUrl::fromLocalFile(path));
    }
    session_->openFiles(urls);
    AudioDocument* document = session_->document();
    QVERIFY(QTest::qWaitFor([document] { return document->files().size() == 30 && !document->busy(); }, 20000));
    window()->resize(1120, 700);
    if (workspace == 1)
        setWorkspace(1);
    QQuickItem* list = item(view.constData());
    QVERIFY(list);
    QTRY_VERIFY(list->isVisible() && list->property("contentHeight").toReal() > list->height() + 300);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));

    const qreal step = QGuiApplication::styleHints()->wheelScrollLines() * 24;
    const qreal start = list->property("contentY").toReal();
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() - 20));
    const auto notch = [&](int delta) {
        QWheelEvent wheel(at, window()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(window(), &wheel);
    };
    for (int turned = 1; turned <= 3; ++turned) {
        notch(-120);
        QCOMPARE(list->property("contentY").toReal(), start + turned * step);
    }
    notch(120);
    QCOMPARE(list->property("contentY").toReal(), start + 2 * step);
    // Far past the end, then back past the start: the list stops at either.
    const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal() - list->height();
    notch(-120 * 100);
    QCOMPARE(list->property("contentY").toReal(), end);
    notch(120 * 100);
    QCOMPARE(list->property("contentY").toReal(), start);
}

QString TestFilesViews::shot(const QString& name)
{
    const QString path = fixtures::screenshotFolder() + QLatin1Char('/') + name;
    if (!window()->grabWindow().save(path))
        return {};
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

void TestFilesViews::railSelectsWithModifiersAndKeys()
{
    BatchSession* batch = session_->batch();
    AudioDocument* document = session_->document();
    setWorkspace(1);
    QQuickItem* box0 = item("batchSelect_0");
    QQuickItem* box2 = item("batchSelect_2");
    QVERIFY(box0 && box2);
    QTRY_VERIFY(box0->isVisible());
    // The rows: the check box sits in the row's content, the click area to its right.
    QQuickItem* row0 = box0->parentItem()->parentItem();
    QQuickItem* row2 = box2->parentItem()->parentItem();
    click(row0, Qt::ControlModifier, row0->width() - 30);
    click(row2, Qt::ShiftModifier, row2->width() - 30);
    QCOMPARE(batch->selectedPaths(), paths_);
    QCOMPARE(document->currentFileIndex(), 0);  // modifier clicks open nothing
    click(box0);
    QCOMPARE(batch->selectedPaths(), (QStringList{paths_.at(1), paths_.at(2)}));
    QTRY_VERIFY(!box0->property("checked").toBool());
    QVERIFY(shot(QStringLiteral("files-rail-selection.png")).size() > 0);

    QQuickItem* list = item("fileList");
    list->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(batch->selectedPaths(), paths_);

    // While a job runs, keys do nothing.
    batch->select(1);
    document->setExternalBusy(true);
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_Down);
    QTest::keyClick(window(), Qt::Key_End);
    QCOMPARE(batch->selectedPaths(), QStringList{paths_.at(1)});
    QCOMPARE(document->currentFileIndex(), 0);
    document->setExternalBusy(false);
    QTest::keyClick(window(), Qt::Key_Down);
    QTRY_COMPARE(document->currentFileIndex(), 1);
}

// Ctrl+A typed while the rail has the focus but waits (a file or a bundle
// being opened, a dialog over the window) selects no files: the rail takes
// its keys only while navigation is allowed, and the window hands none on.
void TestFilesViews::selectAllWaitsWithTheRail_data()
{
    QTest::addColumn<QString>("waiting");
    QTest::newRow("file opening") << "file";
    QTest::newRow("bundle opening") << "bundle";
    QTest::newRow("batch editor open") << "dialog";
}

void TestFilesViews::selectAllWaitsWithTheRail()
{
    QFETCH(QString, waiting);
    BatchSession* batch = session_->batch();
    AudioDocument* document = session_->document();
    BundleSession* bundles = session_->bundle();
    setWorkspace(1);
    QQuickItem* box1 = item("batchSelect_1");
    QTRY_VERIFY(box1 && box1->isVisible());
    QQuickItem* row1 = box1->parentItem()->parentItem();
    click(row1, Qt::NoModifier, row1->width() - 30);
    QTRY_VERIFY(!document->busy());
    QCOMPARE(document->currentFileIndex(), 1);
    QCOMPARE(batch->selectedPaths(), QStringList{paths_.at(1)});
    item("fileList")->forceActiveFocus();

    QObject* editor = nullptr;
    if (waiting == QLatin1String("bundle")) {
        // A one-lane recording bundle beside the files.
        const QString folder = QFileInfo(paths_.first()).absolutePath() + QStringLiteral("/Take.hesk");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/capture")));
        QVERIFY(!fixtures::renderLavfi(folder + QStringLiteral("/capture"), QStringLiteral("take.wav"),
                                       QStringLiteral("sine=frequency=440:duration=1:sample_rate=48000"),
                                       {"-ac", "1", "-c:a", "pcm_s16le"})
                     .isEmpty());
        QVERIFY(fixtures::writeAll(folder + QStringLiteral("/manifest.json"), R"({
            "schema": "ca.calderwick.hesk.recording-bundle", "schemaVersion": 1, "status": "saved",
            "capture": {"path": "capture/take.wav", "channelCount": 1},
            "tracks": [{"id": "lane0", "name": "Lane 0", "captured": true, "ordinal": 0}]})"));
        session_->openFiles({QUrl::fromLocalFile(folder)});
    } else if (waiting == QLatin1String("file")) {
        QQuickItem* row2 = item("batchSelect_2")->parentItem()->parentItem();
        clickAtOnce(window(), row2->mapToScene(QPointF(row2->width() - 30, row2->height() / 2)));
        QVERIFY(item("fileList")->hasActiveFocus());
    } else {
        // As the window's Batch Metadata command opens it: the rail's button
        // (the editor is made the first time it is asked for).
        click(item("railBatchButton"));
        QTRY_VERIFY((editor = fixtures::findInWindow(window(), "batchEditor")) != nullptr
                    && editor->property("opened").toBool());
    }
    // Until the job's end reaches the window, navigation waits.
    QVERIFY(!window()->property("navigationAllowed").toBool());
    typeAtOnce(window(), Qt::Key_A, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !bundles->busy(), 20000);
    QTRY_COMPARE(bundles->loaded(), waiting == QLatin1String("bundle"));
    QCOMPARE(batch->selectedPaths().size(), 1);
    if (waiting == QLatin1String("dialog")) {
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!editor->property("visible").toBool());
    }
}

void TestFilesViews::batchEditOfThreeFilesByClicks()
{
    BatchSession* batch = session_->batch();
    setWorkspace(1);
    item("fileList")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(batch->selectedPaths().size(), 3);
    openBatchEditor();

    chooseIndex(item("batchAction_title"), 1);
    typeInto(item("batchValue_title"), QStringLiteral("Tide Tables"));
    chooseIndex(item("batchAction_comment"), 2);
    click(item("reviewBatchButton"));
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed(), 30000);
    QCOMPARE(batch->readyCount(), 3);
    QTRY_VERIFY(window()->grabWindow().width() > 0);
    QVERIFY(shot(QStringLiteral("batch-editor-review.png")).size() > 0);

    applyBatchReview(3);
    for (const QString& path : std::as_const(paths_))
        QCOMPARE(titleOf(path), QStringLiteral("Tide Tables"));
    QCOMPARE(item("applyBatchButton")->property("text").toString(), QStringLiteral("Apply to 0 File(s)"));
    QVERIFY(!item("applyBatchButton")->isEnabled());
}

void TestFilesViews::renamePreviewApplyAndUndo()
{
    RenameSession* renamer = session_->renamer();
    setWorkspace(2);
    QQuickItem* panel = item("filesPanel");
    QTRY_VERIFY(panel && panel->isVisible());
    showRuleTab(QStringLiteral("Add"), 2);
    typeInto(item("nameRule_prefix"), QStringLiteral("01 "));
    chooseIndex(item("renameScope"), 2);
    // The review's count, as shown beside the spinner while it runs.
    QStringList counted;
    const QMetaObject::Connection counting = recordShownCounts(renamer, item("renameWorkNote"), counted);
    QVERIFY(counting);
    click(item("previewNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed(), 30000);
    disconnect(counting);
    QCOMPARE(renamer->readyCount(), 3);
    QVERIFY2(counted.contains(QStringLiteral("Reviewing 3 of 3 files…")), qPrintable(counted.join('|')));
    QCOMPARE(item("renameReviewSummary")->property("text").toString(), QStringLiteral("3 ready"));

    // Typing into a rule drops the review.
    typeInto(item("nameRule_suffix"), QStringLiteral("x"));
    QTRY_VERIFY(!renamer->reviewed());
    QVERIFY(renamer->rows().isEmpty());
    QTest::keyClick(window(), Qt::Key_Backspace);
    click(item("previewNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed(), 30000);
    // Tab reaches the review, its ring in sight.
    QQuickItem* review = item("renameReviewList");
    for (int step = 0; step < 40 && !review->hasActiveFocus(); ++step)
        QTest::keyClick(window(), Qt::Key_Tab);
    QVERIFY(review->hasActiveFocus());
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* ring = focusRingOf(review);
    QVERIFY(ring && fixtures::inSight(ring));

    click(item("applyNamesButton"));
    QQuickItem* confirm = item("confirmNamesButton");
    QTRY_VERIFY(confirm && confirm->isVisible());
    QCOMPARE(confirm->property("text").toString(), QStringLiteral("Rename Files"));
    click(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && renamer->canUndo(), 30000);
    for (const QVariant& row : renamer->rows())
        QCOMPARE(row.toMap().value("status").toString(), QStringLiteral("Renamed"));
    for (const QString& path : std::as_const(paths_)) {
        const QFileInfo info(path);
        QVERIFY(!info.exists());
        QVERIFY(QFileInfo::exists(info.absolutePath() + QStringLiteral("/01 ") + info.fileName()));
    }
    QCOMPARE(session_->document()->fileName(), QStringLiteral("01 Harbour Lights.mp3"));
    QVERIFY(shot(QStringLiteral("files-panel-renamed.png")).size() > 0);

    click(item("undoNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed() && renamer->undoing(), 30000);
    QCOMPARE(item("applyNamesButton")->property("text").toString(), QStringLiteral("Undo 3 File(s)…"));
    // The question opens on Cancel; Tab reaches its answer, and Enter on it
    // undoes.
    click(item("applyNamesButton"));
    QTRY_VERIFY(confirm->isVisible());
    QCOMPARE(confirm->property("text").toString(), QStringLiteral("Undo Renames"));
    QTRY_VERIFY(item("cancelNamesConfirmation")->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Tab);
    QTRY_VERIFY(confirm->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && !renamer->canUndo(), 30000);
    // The greyed Apply hands the keyboard to the review of what was done.
    QVERIFY(!item("applyNamesButton")->isEnabled());
    QTRY_VERIFY(review->hasActiveFocus());
    for (const QString& path : std::as_const(paths_))
        QVERIFY(QFileInfo::exists(path));
    const QStringList names = QDir(QFileInfo(paths_.first()).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names)
        QVERIFY2(!name.endsWith(".sablecrest.lock") && !name.startsWith(".sablecrest-rename-"), qPrintable(name));
}

void TestFilesViews::renameQuestionsOpenOnCancel_data()
{
    QTest::addColumn<bool>("undo");
    QTest::newRow("rename") << false;
    QTest::newRow("undo") << true;
}

// The rename question and the undo question, reached by the keyboard: as
// every question before files change, each opens with Cancel taking the
// keyboard, so the Enter that opened it, pressed again, changes no name and
// keeps the review; Tab then reaches the answer, and Enter on it renames
// (or undoes).
void TestFilesViews::renameQuestionsOpenOnCancel()
{
    QFETCH(bool, undo);
    RenameSession* renamer = session_->renamer();
    const QDir folder = QFileInfo(paths_.first()).absoluteDir();
    const auto names = [&folder] { return folder.entryList({QStringLiteral("*.mp3")}, QDir::Files, QDir::Name); };
    const QStringList original = names();
    previewPrefixOfAll();
    QStringList prefixed;
    for (const QString& name : original)
        prefixed.append(QStringLiteral("01 ") + name);
    if (undo) {
        click(item("applyNamesButton"));
        QTRY_VERIFY(item("confirmNamesButton") && item("confirmNamesButton")->isVisible());
        click(item("confirmNamesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && renamer->canUndo(), 30000);
        QCOMPARE(names(), prefixed);
        click(item("undoNamesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed() && renamer->undoing(), 30000);
    }
    const QStringList before = undo ? prefixed : original;
    const QStringList after = undo ? original : prefixed;

    QQuickItem* apply = item("applyNamesButton");
    QObject* question = fixtures::findInWindow(window(), "renameConfirmation");
    QQuickItem* cancel = item("cancelNamesConfirmation");
    QQuickItem* confirm = item("confirmNamesButton");
    QVERIFY(apply && question && cancel && confirm);
    QTRY_VERIFY(apply->isEnabled());
    apply->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(question->property("opened").toBool());
    QTRY_VERIFY(cancel->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(!question->property("visible").toBool());
    QVERIFY(!renamer->confirmationPending());
    QVERIFY(!renamer->busy() && !session_->document()->busy());
    QCOMPARE(names(), before);
    QVERIFY(renamer->reviewed());
    QCOMPARE(renamer->undoing(), undo);

    apply->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(question->property("opened").toBool());
    QTRY_VERIFY(cancel->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Tab);
    QTRY_VERIFY(confirm->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(!question->property("visible").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && !session_->document()->busy(), 30000);
    QCOMPARE(names(), after);
}

void TestFilesViews::renameSummaryLeadsToTheBlockedLines_data()
{
    fixtures::addWindowSizeRows(QSize(1440, 900));
    QTest::newRow("narrowest preview") << QSize(1440, 900);
}

// A preview with two lines blocked (their files gone from disk) says so in
// its summary, and its filter, chosen from the keyboard, shows exactly
// those two lines, brought into view with the first one's reason in sight;
// the filter reads whole in the narrowest preview too.
void TestFilesViews::renameSummaryLeadsToTheBlockedLines()
{
    QFETCH(QSize, size);
    const bool narrowest = QTest::currentDataTag() == QByteArray("narrowest preview");
    RenameSession* renamer = session_->renamer();
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    setWorkspace(2);
    showRuleTab(QStringLiteral("Add"), 2);
    if (narrowest) {
        // The handle between the rules and the preview dragged to the right:
        // the preview's card (the split's second) as narrow as it may be made.
        QQuickItem* preview = item("renameReviewList");
        while (preview && !(preview->parentItem() && preview->parentItem()->parentItem()
                            && preview->parentItem()->parentItem()->inherits("QQuickSplitView")))
            preview = preview->parentItem();
        QVERIFY(preview);
        QVERIFY(fixtures::waitForFrame(window()));
        const QPoint handle = preview->mapToScene(QPointF(-5, preview->height() / 2)).toPoint();
        QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, handle);
        for (int x = handle.x() + 40; x < size.width(); x += 40)
            QTest::mouseMove(window(), QPoint(x, handle.y()));
        QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, QPoint(size.width() - 1, handle.y()));
        QTRY_VERIFY(preview->width() < 300);
    }
    typeInto(item("nameRule_prefix"), QStringLiteral("01 "));
    chooseIndex(item("renameScope"), 2);
    QVERIFY(QFile::remove(paths_.at(0)) && QFile::remove(paths_.at(1)));
    click(item("previewNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed(), 30000);
    QCOMPARE(item("renameReviewSummary")->property("text").toString(), QStringLiteral("2 blocked, 1 ready"));

    QQuickItem* filter = item("renameReviewFilter");
    QVERIFY(filter);
    chooseIndex(filter, 1);
    QTRY_COMPARE(filter->property("currentText").toString(), QStringLiteral("Needs attention (2)"));
    QQuickItem* list = item("renameReviewList");
    QTRY_COMPARE(list->property("count").toInt(), 2);
    QVERIFY(fixtures::inSight(filter));
    auto* shown = filter->property("contentItem").value<QQuickItem*>();
    QVERIFY(shown && !shown->property("truncated").toBool());
    QStringList names;
    for (const QVariant& line : list->property("model").toList()) {
        QCOMPARE(line.toMap().value("status").toString(), QStringLiteral("Blocked"));
        names.append(line.toMap().value("before").toString());
    }
    QCOMPARE(names, (QStringList{QFileInfo(paths_.at(0)).fileName(), QFileInfo(paths_.at(1)).fileName()}));
    const QString reason = renamer->rows().at(0).toMap().value("message").toString();
    QVERIFY(!reason.isEmpty());
    QQuickItem* reasonLabel = fixtures::itemShowingText(window(), reason);
    QVERIFY2(reasonLabel && list->isAncestorOf(reasonLabel), qPrintable(reason));
    QTRY_VERIFY(fixtures::inSight(reasonLabel));
    QVERIFY(fixtures::inSight(filter));
    QVERIFY(shot(QStringLiteral("rename-needs-attention-%1%2.png").arg(size.width()).arg(narrowest ? "-narrowest" : ""))
                .size() > 0);
}

// A line whose new name the rules cannot make is refused before it has a
// target: it shows no arrow to its own unchanged name, while a line whose
// name stays as it is does.
void TestFilesViews::refusedNameShowsNoTarget()
{
    RenameSession* renamer = session_->renamer();
    setWorkspace(2);
    QQuickItem* panel = item("filesPanel");
    QTRY_VERIFY(panel && panel->isVisible());
    typeInto(item("nameRule_find"), QStringLiteral("Harbour Lights"));
    typeInto(item("nameRule_replace"), QStringLiteral("CON"));
    chooseIndex(item("renameScope"), 2);
    click(item("previewNamesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed(), 30000);
    const QVariantMap refused = renamer->rows().at(0).toMap();
    QCOMPARE(refused.value("status").toString(), QStringLiteral("Blocked"));
    QCOMPARE(refused.value("message").toString(), QStringLiteral("Name is reserved on Windows"));
    QCOMPARE(renamer->rows().at(1).toMap().value("status").toString(), QStringLiteral("Unchanged"));

    // The lines' target labels: delegates, found in the visual tree.
    const auto targets = [this] {
        QList<QQuickItem*> found;
        QList<QQuickItem*> pending{item("renameReviewList")};
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            if (candidate->objectName() == QLatin1String("renameReviewTarget"))
                found.append(candidate);
            pending.append(candidate->childItems());
        }
        return found;
    };
    QTRY_COMPARE(targets().size(), 3);
    QHash<QString, bool> shown;
    for (QQuickItem* target : targets())
        shown.insert(target->property("text").toString(), target->isVisible());
    QCOMPARE(shown.value(QStringLiteral("→ Harbour Lights.mp3"), true), false);
    QCOMPARE(shown.value(QStringLiteral("→ Night Ferry.mp3"), false), true);
    QCOMPARE(shown.value(QStringLiteral("→ Salt Road.mp3"), false), true);
    QVERIFY(shot(QStringLiteral("files-panel-refused-name.png")).size() > 0);
}

// A rename, then a batch write of the two files that are not open: the
// Meta footer first tells of the rename, then of the batch, not of the rename
// any more.
void TestFilesViews::footerFollowsTheLastFileJob()
{
    RenameSession* renamer = session_->renamer();
    BatchSession* batch = session_->batch();
    previewPrefixOfAll();
    click(item("applyNamesButton"));
    QQuickItem* confirmNames = item("confirmNamesButton");
    QTRY_VERIFY(confirmNames && confirmNames->isVisible());
    click(confirmNames);
    QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && renamer->canUndo(), 30000);

    setWorkspace(1);
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(footer);
    QTRY_COMPARE(footer->property("text").toString(),
                 QStringLiteral("File names updated. Metadata and audio bytes were not edited."));

    QQuickItem* box1 = item("batchSelect_1");
    QQuickItem* box2 = item("batchSelect_2");
    QVERIFY(box1 && box2);
    QTRY_VERIFY(box1->isVisible());
    click(box1);
    click(box2);
    QTRY_COMPARE(batch->selectedPaths().size(), 2);
    openBatchEditor();
    QObject* editor = fixtures::findInWindow(window(), "batchEditor");
    chooseIndex(item("batchAction_title"), 1);
    typeInto(item("batchValue_title"), QStringLiteral("Tide Tables"));
    click(item("reviewBatchButton"));
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed(), 30000);
    QCOMPARE(batch->readyCount(), 2);
    applyBatchReview(2);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!editor->property("visible").toBool());

    QCOMPARE(footer->property("text").toString(), batch->status());
    QCOMPARE(footer->property("text").toString(),
             QStringLiteral("Batch finished. Check each file’s result; earlier writes are retained if later files fail."));
    QCOMPARE(session_->document()->fileName(), QStringLiteral("01 Harbour Lights.mp3"));
    QVERIFY(shot(QStringLiteral("files-footer-after-batch.png")).size() > 0);
}

void TestFilesViews::narrowPanelStacksItsCards()
{
    setWorkspace(2);
    window()->resize(800, 700);
    QQuickItem* panel = item("filesPanel");
    QTRY_VERIFY(panel->width() < 820);
    QTRY_VERIFY(panel->property("narrowLayout").toBool());
    QQuickItem* rules = item("filenameRulesScroll");
    QQuickItem* review = item("renameReviewList");
    QTRY_VERIFY(rules->mapToScene(QPointF(0, rules->height())).y() <= review->mapToScene(QPointF(0, 0)).y());
    QVERIFY(item("fileRail")->width() > 0);  // the Files workspace keeps the rail open
    QVERIFY(shot(QStringLiteral("files-panel-narrow.png")).size() > 0);
}

// In the smallest window the header fits beside the rail, and the rename
// actions stay inside the window above a review list that still shows rows,
// on every rule tab.
void TestFilesViews::smallestWindowKeepsRenameActionsInside()
{
    window()->resize(800, 640);
    setWorkspace(2);
    QTRY_COMPARE(window()->width(), 800);
    QTRY_COMPARE(window()->height(), 640);
    QQuickItem* tabs = item("filenameRuleTabs");
    QVERIFY(tabs);
    for (int tab : {0, 1, 2}) {
        tabs->setProperty("currentIndex", tab);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QQuickItem* more = item("openButton")->parentItem()->childItems().constLast();
        QVERIFY(more->mapToScene(QPointF(more->width(), 0)).x() <= window()->width());
        QQuickItem* panel = item("filesPanel");
        QVERIFY(panel->mapToScene(QPointF(panel->width(), 0)).x() <= window()->width());
        for (const char* name : {"applyNamesButton", "undoNamesButton"}) {
            QQuickItem* button = item(name);
            const QPointF corner = button->mapToScene(QPointF(button->width(), button->height()));
            QVERIFY2(corner.x() <= window()->width() && corner.y() <= window()->height(), name);
        }
        QVERIFY(item("renameReviewList")->height() > 60);
    }
    QVERIFY(shot(QStringLiteral("files-panel-smallest.png")).size() > 0);
}

// The Batch Metadata dialog as Ctrl+Shift+M opens it in Meta: where the
// window has the room every field row is whole and in sight, its label beside
// its action box; where it has not, the rows scroll under a scroll bar that
// shows. Tab from the scope through the rows keeps each focused action box in
// sight.
void TestFilesViews::batchFieldRowsInSight_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("roomForAll");
    QTest::newRow("1440 x 1000") << QSize(1440, 1000) << true;
    QTest::newRow("800 x 640") << QSize(800, 640) << false;
}

void TestFilesViews::batchFieldRowsInSight()
{
    QFETCH(QSize, size);
    QFETCH(bool, roomForAll);
    openBatchEditorInMeta(size);
    QVERIFY(fixtures::waitForFrame(window()));

    QQuickItem* scroll = item("batchFieldsScroll");
    const QStringList keys{"title", "artist", "album", "year", "track", "genre", "comment"};
    const QStringList labels{"Title", "Artist", "Album", "Year", "Track", "Genre", "Comment"};
    int whole = 0;
    for (int i = 0; i < keys.size(); ++i) {
        QQuickItem* box = item(qPrintable("batchAction_" + keys[i]));
        QQuickItem* label = nullptr;
        for (QQuickItem* beside : box->parentItem()->childItems())
            if (beside->property("text").toString() == labels[i] && beside->inherits("QQuickLabel"))
                label = beside;
        QVERIFY(label);
        // The label's text ends before its action box begins.
        const qreal textEnd = label->mapToScene(QPointF(label->property("contentWidth").toReal(), 0)).x();
        QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 0.5
                     && textEnd <= box->mapToScene(QPointF(0, 0)).x(),
                 qPrintable(labels[i]));
        if (fixtures::inSight(box) && fixtures::inSight(label) && fixtures::inSight(item(qPrintable("batchValue_" + keys[i]))))
            ++whole;
    }
    QQuickItem* bar = fixtures::verticalScrollBar(scroll);
    if (roomForAll) {
        QCOMPARE(whole, keys.size());
    } else {
        QVERIFY2(whole < keys.size() && whole >= 2, qPrintable(QString::number(whole)));
        QVERIFY(bar && fixtures::inSight(bar));
    }

    // Tab from the scope reaches each row's action box, which comes into
    // sight with its whole row.
    item("batchScope")->forceActiveFocus(Qt::TabFocusReason);
    for (const QString& key : keys) {
        QQuickItem* box = item(qPrintable("batchAction_" + key));
        for (int step = 0; step < 4 && !box->hasActiveFocus(); ++step)
            QTest::keyClick(window(), Qt::Key_Tab);
        QVERIFY2(box->hasActiveFocus(), qPrintable(key));
        QVERIFY(fixtures::waitForFrame(window()));
        QTRY_VERIFY2(fixtures::inSight(box->parentItem()), qPrintable(key));
    }
    QVERIFY(shot(QStringLiteral("batch-editor-%1.png").arg(size.width())).size() > 0);
}

// In the smallest window the review is read and the batch written from the
// keyboard: Tab reaches the review list after Preview Changes (its ring in
// sight) and its keys move it; after the write the focus rests on the review,
// not on the greyed Apply.
void TestFilesViews::batchReviewReadFromTheKeyboard()
{
    BatchSession* batch = session_->batch();
    // The smallest window, where the review has the least room.
    openBatchEditorInMeta(QSize(800, 640));
    setTitleOfAllFiles();
    chooseIndex(item("batchAction_comment"), 2);
    QQuickItem* preview = item("reviewBatchButton");
    preview->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed() && batch->readyCount() == 3, 30000);

    auto* list = qobject_cast<QQuickItem*>(item("batchReviewList"));
    QTest::keyClick(window(), Qt::Key_Tab);
    QTRY_VERIFY(list->hasActiveFocus());
    QQuickItem* ring = focusRingOf(list);
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(ring && fixtures::inSight(ring));
    const qreal last = list->property("contentHeight").toReal() - list->height() + list->property("originY").toReal();
    QVERIFY2(last > 0, qPrintable(QString::number(last)));
    QTest::keyClick(window(), Qt::Key_End);
    QTRY_COMPARE(list->property("contentY").toReal(), last);
    QTest::keyClick(window(), Qt::Key_Home);
    QTRY_COMPARE(list->property("contentY").toReal(), list->property("originY").toReal());
    QTest::keyClick(window(), Qt::Key_Down);
    QTRY_VERIFY(list->property("contentY").toReal() > list->property("originY").toReal());

    QTest::keyClick(window(), Qt::Key_Tab);
    QTest::keyClick(window(), Qt::Key_Tab);
    QQuickItem* apply = item("applyBatchButton");
    QTRY_VERIFY(apply->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Return);
    QQuickItem* confirm = item("confirmBatchButton");
    QTRY_VERIFY(confirm && confirm->isVisible());
    confirm->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!batch->busy() && batch->rows().first().toMap().value("status") == QStringLiteral("Written"),
                             60000);
    QVERIFY(!apply->isEnabled());
    QTRY_VERIFY(list->hasActiveFocus());
    QQuickItem* focused = window()->activeFocusItem();
    QVERIFY(focused && focused->isEnabled());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::inSight(ring));
}

void TestFilesViews::batchBodyScrollsAlone_data()
{
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<QSize>("screen");  // in pixels
    QTest::newRow("800 x 640") << QByteArray("1") << QSize(800, 640);
    QTest::newRow("800 x 640 at 2") << QByteArray("2") << QSize(1600, 1280);
}

// The batch editor in the smallest window with the largest text, its review
// made: the body scrolls, and nothing in it scrolls besides (the review's
// rows stand on the body as the field rows do); a notch of the wheel over
// any part of a field row scrolls the body, and so do the review's keys.
void TestFilesViews::batchBodyScrollsAlone()
{
    QFETCH(QByteArray, scale);
    QFETCH(QSize, screen);
    if (!runsAtScale(scale))
        return passAtScale(scale, screen);
    BatchSession* batch = session_->batch();
    openBatchEditorInMeta(QSize(800, 640));
    session_->document()->setSetting(QStringLiteral("fontAdjustment"), 12);
    settleRail();
    QObject* editor = fixtures::findInWindow(window(), "batchEditor");
    QVERIFY(QMetaObject::invokeMethod(editor, "changeField", Q_ARG(QVariant, "title"), Q_ARG(QVariant, "set"),
                                      Q_ARG(QVariant, "Tide Tables")));
    batch->review(true, editor->property("operations").toMap());
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed() && batch->readyCount() == 3, 30000);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(shot(QStringLiteral("batch-largest-text-%1.png").arg(QString::fromLatin1(scale))).size() > 0);

    QQuickItem* body = item("batchReviewList")->parentItem();
    while (body && !body->inherits("QQuickFlickable"))
        body = body->parentItem();
    QVERIFY(body);
    const auto scrolls = [](QQuickItem* view) {
        return view->property("contentHeight").toReal() > view->height() + 0.5;
    };
    QVERIFY(scrolls(body));
    QList<QQuickItem*> pending = body->property("contentItem").value<QQuickItem*>()->childItems();
    while (!pending.isEmpty()) {
        QQuickItem* inside = pending.takeFirst();
        if (!inside->isVisible())
            continue;
        QVERIFY2(!inside->inherits("QQuickFlickable") || !scrolls(inside),
                 qPrintable(QStringLiteral("%1 scrolls %2 px in a %3 px box").arg(nameOf(inside))
                                .arg(inside->property("contentHeight").toReal()).arg(inside->height())));
        pending.append(inside->childItems());
    }
    body->setProperty("contentY", body->property("contentHeight").toReal() - body->height());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(shot(QStringLiteral("batch-largest-text-%1-review.png").arg(QString::fromLatin1(scale))).size() > 0);

    QObject* follow = body->property("keyboard").value<QObject*>();
    QVERIFY(follow);
    for (const char* key : {"title", "genre"}) {
        QQuickItem* box = item(qPrintable(QStringLiteral("batchAction_") + QLatin1String(key)));
        QQuickItem* row = box->parentItem();
        for (QQuickItem* part : row->childItems()) {
            QVERIFY(QMetaObject::invokeMethod(follow, "show", Q_ARG(QVariant, QVariant::fromValue(row))));
            QVERIFY(fixtures::waitForFrame(window()));
            QVERIFY(fixtures::inSight(part));
            const qreal from = body->property("contentY").toReal();
            const qreal end = body->property("originY").toReal() + body->property("contentHeight").toReal()
                              - body->height();
            const int delta = from < end - 1 ? -120 : 120;
            const QPointF at = part->mapToScene(QPointF(part->width() / 2, part->height() / 2));
            QWheelEvent wheel(at, window()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(window(), &wheel);
            QVERIFY2(qAbs(body->property("contentY").toReal() - from) >= 1,
                     qPrintable(QStringLiteral("the wheel over %1 of the %2 row").arg(nameOf(part), key)));
        }
    }

    QQuickItem* list = item("batchReviewList");
    list->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(list->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Home);
    QTRY_COMPARE(body->property("contentY").toReal(), body->property("originY").toReal());
    QTest::keyClick(window(), Qt::Key_End);
    QTRY_COMPARE(body->property("contentY").toReal(), body->property("originY").toReal()
                                                          + body->property("contentHeight").toReal() - body->height());
}

// A review of twelve files, the last of them gone from disk since it was
// loaded: several rows are whole in sight at once beside every whole field
// row, with one field set or two, and once written with each row's backup
// path; the summary counts the rows of each status, and the filter, chosen
// from the keyboard, brings the blocked row into sight.
void TestFilesViews::batchReviewRowsInSight_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("wholeRows");
    QTest::addColumn<bool>("twoFields");
    QTest::addColumn<bool>("written");
    for (const auto& [size, rows] : {std::pair{QSize(1600, 1000), 4}, std::pair{QSize(1440, 900), 3}}) {
        const QString name = QStringLiteral("%1 x %2, ").arg(size.width()).arg(size.height());
        QTest::newRow(qPrintable(name + "one field")) << size << rows << false << false;
        QTest::newRow(qPrintable(name + "two fields")) << size << rows << true << false;
        QTest::newRow(qPrintable(name + "two fields, written with backups")) << size << rows << true << true;
    }
}

void TestFilesViews::batchReviewRowsInSight()
{
    QFETCH(QSize, size);
    QFETCH(int, wholeRows);
    QFETCH(bool, twoFields);
    QFETCH(bool, written);
    BatchSession* batch = session_->batch();
    openBatchOfTwelve(size);
    if (QTest::currentTestFailed())
        return;
    if (twoFields) {
        chooseIndex(item("batchAction_artist"), 1);
        typeInto(item("batchValue_artist"), QStringLiteral("Mara Quell and the Harbour Choir"));
    }
    // The review's count, as shown beside the spinner while it runs.
    QStringList counted;
    const QMetaObject::Connection counting = recordShownCounts(batch, item("batchWorkNote"), counted);
    QVERIFY(counting);
    click(item("reviewBatchButton"));
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed() && batch->rows().size() == 12, 60000);
    disconnect(counting);
    QVERIFY2(counted.contains(QStringLiteral("Reviewing 12 of 12 files…")), qPrintable(counted.join('|')));
    QCOMPARE(batch->readyCount(), 11);
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* summary = item("batchReviewSummary");
    QVERIFY(summary);
    QCOMPARE(summary->property("text").toString(), QStringLiteral("11 ready, 1 blocked"));
    if (written) {
        click(item("applyBatchButton"));
        QQuickItem* confirm = item("confirmBatchButton");
        QTRY_VERIFY(confirm && confirm->isVisible());
        click(confirm);
        QTRY_VERIFY_WITH_TIMEOUT(!batch->busy() && batch->rows().first().toMap().value("status") == "Written",
                                 60000);
        QVERIFY(!batch->rows().first().toMap().value("backupPath").toString().isEmpty());
        QVERIFY(fixtures::waitForFrame(window()));
    }

    auto* list = qobject_cast<QQuickItem*>(item("batchReviewList"));
    QVERIFY(list);
    const auto cards = [list] { return fixtures::viewRows(list); };
    const auto statusOf = [](QQuickItem* card) {
        return card->property("modelData").toMap().value(QStringLiteral("status")).toString();
    };
    // The rows in sight, once the list has made and laid out its delegates
    // (a frame may come before the last of them has its place).
    const auto rowsInSight = [&] {
        QList<QQuickItem*> shown;
        for (QQuickItem* card : cards())
            if (fixtures::inSight(card))
                shown.append(card);
        return shown;
    };
    // A written row's backup path is read with it. Both are read once the
    // rows have settled: a row that has just come into the view is laid out
    // on a later frame, and one that grew moves the rows below it.
    const auto backupsReadWithTheirRows = [&] {
        for (QQuickItem* card : rowsInSight())
            if (statusOf(card) == QStringLiteral("Written")
                && !fixtures::inSight(fixtures::itemUnder(card, "batchBackupPath")))
                return false;
        return true;
    };
    // The blocked row is the last: once the rows have their heights, it
    // stands below those in sight.
    const auto blockedInSight = [&] {
        for (QQuickItem* card : rowsInSight())
            if (statusOf(card) == QStringLiteral("Blocked"))
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowsInSight().size() >= wholeRows && !blockedInSight()
                                 && (!written || backupsReadWithTheirRows()),
                             10000);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    const int whole = int(rowsInSight().size());
    QVERIFY(shot(QStringLiteral("batch-review-%1-%2%3.png")
                     .arg(size.width())
                     .arg(twoFields ? 2 : 1)
                     .arg(written ? QStringLiteral("-written") : QString()))
                .size() > 0);
    QVERIFY2(whole >= wholeRows, qPrintable(QString::number(whole)));
    for (const char* key : {"title", "artist", "album", "year", "track", "genre", "comment"})
        QVERIFY2(fixtures::inSight(item(qPrintable(QStringLiteral("batchAction_") + QLatin1String(key)))), key);
    QVERIFY(!blockedInSight());

    QQuickItem* filter = item("batchReviewFilter");
    QVERIFY(filter);
    filter->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Down);
    QTRY_COMPARE(filter->property("currentIndex").toInt(), 1);
    QCOMPARE(filter->property("currentText").toString(), QStringLiteral("Needs attention (1)"));
    QVERIFY(fixtures::waitForFrame(window()));
    QTRY_VERIFY(blockedInSight());
    QCOMPARE(list->property("count").toInt(), 1);
}

// The review's filter, once it shows the rows that need attention, reads
// whole beside the review's heading, in the smallest window too.
void TestFilesViews::batchReviewFilterReadsWhole_data()
{
    fixtures::addWindowSizeRows(QSize(1440, 900));
}

void TestFilesViews::batchReviewFilterReadsWhole()
{
    QFETCH(QSize, size);
    BatchSession* batch = session_->batch();
    QVERIFY(QFile::remove(paths_.last()));
    openBatchEditorInMeta(size);
    setTitleOfAllFiles();
    click(item("reviewBatchButton"));
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed() && batch->rows().size() == 3, 30000);

    QQuickItem* filter = item("batchReviewFilter");
    QVERIFY(filter);
    chooseIndex(filter, 1);
    QTRY_COMPARE(filter->property("currentText").toString(), QStringLiteral("Needs attention (1)"));
    QVERIFY(fixtures::waitForFrame(window()));
    auto* shown = filter->property("contentItem").value<QQuickItem*>();
    QVERIFY(shown);
    QCOMPARE(shown->property("text").toString(), QStringLiteral("Needs attention (1)"));
    QVERIFY(!shown->property("truncated").toBool());
    QVERIFY(fixtures::inSight(filter));
    QVERIFY(fixtures::inSight(item("reviewBatchButton")));
    QVERIFY(shot(QStringLiteral("batch-filter-%1.png").arg(size.width())).size() > 0);
}

// With more files loaded than one batch takes, the limit is in sight where
// the files are chosen, and choosing them all cannot start a review; at the
// limit nothing is said and the review starts.
void TestFilesViews::batchScopeShowsTheLimit_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("files");
    QTest::newRow("129 files, smallest window") << QSize(800, 640) << 129;
    QTest::newRow("129 files, 1440 x 900") << QSize(1440, 900) << 129;
    QTest::newRow("128 files, smallest window") << QSize(800, 640) << 128;
}

void TestFilesViews::batchScopeShowsTheLimit()
{
    QFETCH(QSize, size);
    QFETCH(int, files);
    AudioDocument* document = session_->document();
    QVariantList urls;
    for (int i = paths_.size(); i < files; ++i) {
        const QString path =
            QFileInfo(paths_.first()).dir().filePath(QStringLiteral("Take %1.mp3").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(QFile::copy(tone_, path));
        urls.append(QUrl::fromLocalFile(path));
    }
    document->requestFiles(urls, true);
    QTRY_VERIFY_WITH_TIMEOUT(document->files().size() == files && !document->busy(), 30000);

    openBatchEditorInMeta(size);
    const QString limit = QStringLiteral("Choose between 1 and 128 files for one batch.");
    const auto limitInSight = [this, &limit] {
        QQuickItem* note = fixtures::itemShowingText(window(), limit);
        return note && fixtures::inSight(note) && note->property("contentWidth").toReal() <= note->width() + 0.5
               && note->property("contentHeight").toReal() <= note->height() + 0.5;
    };
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(limitInSight(), files > 128);
    QQuickItem* scope = item("batchScope");
    chooseIndex(scope, 1);
    QTRY_COMPARE(scope->property("currentText").toString(), QStringLiteral("All loaded files (%1)").arg(files));
    chooseIndex(item("batchAction_title"), 1);
    typeInto(item("batchValue_title"), QStringLiteral("Tide Tables"));
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(limitInSight(), files > 128);
    QCOMPARE(item("reviewBatchButton")->isEnabled(), files <= 128);
    QVERIFY(shot(QStringLiteral("batch-scope-%1-%2.png").arg(files).arg(size.width())).size() > 0);
}

// An apply of twelve files, the last gone from disk, cancelled as the first
// file is replaced: its count shows the files written, the summary shows
// every count whole, and the status under the review names the cancel and
// the files it left unwritten.
void TestFilesViews::cancelledApplyReadsWhole_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("800 x 640") << QSize(800, 640);
    QTest::newRow("1440 x 900") << QSize(1440, 900);
    QTest::newRow("1600 x 1000") << QSize(1600, 1000);
}

void TestFilesViews::cancelledApplyReadsWhole()
{
    QFETCH(QSize, size);
    BatchSession* batch = session_->batch();
    openBatchOfTwelve(size);
    if (QTest::currentTestFailed())
        return;
    click(item("reviewBatchButton"));
    QTRY_VERIFY_WITH_TIMEOUT(batch->reviewed() && batch->readyCount() == 11, 60000);

    // The user cancels as the first file is replaced: the files whose
    // replacement was under way are written, the rest are not.
    const sablecrest::platform::DurableObserver previous =
        sablecrest::platform::setDurableObserver([batch](const sablecrest::platform::DurableEvent& event) {
            if (event.step == sablecrest::platform::DurableStep::Replace)
                batch->cancel();
            return 0;
        });
    const auto restore = qScopeGuard([&] { sablecrest::platform::setDurableObserver(previous); });
    click(item("applyBatchButton"));
    QQuickItem* confirm = item("confirmBatchButton");
    QTRY_VERIFY(confirm && confirm->isVisible());
    // The write's count, as shown beside the spinner while it runs.
    QStringList counted;
    const QMetaObject::Connection counting = recordShownCounts(batch, item("batchWorkNote"), counted);
    QVERIFY(counting);
    click(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(!batch->busy() && batch->readyCount() == 0, 60000);
    disconnect(counting);
    QMap<QString, int> counts;
    int written = 0;
    for (const QVariant& row : batch->rows()) {
        const QString status = row.toMap().value("status").toString();
        ++counts[status];
        if (status.startsWith(QStringLiteral("Written")))
            ++written;
    }
    const int stopped = counts.value("Cancelled") + counts.value("Not written");
    QVERIFY(counts.value("Written") > 0);
    QVERIFY(stopped > 0);
    QCOMPARE(counts.value("Blocked"), 1);
    // The count shown last was of the files written, not of those begun.
    QVERIFY(!counted.isEmpty());
    QCOMPARE(counted.last(), QStringLiteral("Writing %1 of 11 files…").arg(written));
    QVERIFY(fixtures::waitForFrame(window()));

    QQuickItem* summary = item("batchReviewSummary");
    QVERIFY(summary);
    const QString shown = summary->property("text").toString();
    const QStringList parts = shown.split(QStringLiteral(", "));
    QCOMPARE(parts.size(), counts.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        QVERIFY2(parts.contains(QStringLiteral("%1 %2").arg(it.value()).arg(it.key().toLower())), qPrintable(shown));
    QVERIFY(fixtures::inSight(summary));
    QVERIFY(!summary->property("truncated").toBool());
    QVERIFY(summary->property("contentWidth").toReal() <= summary->width() + 0.5);
    QVERIFY(summary->property("contentHeight").toReal() <= summary->height() + 0.5);

    QQuickItem* status = item("batchStatus");
    QVERIFY(status);
    QVERIFY(fixtures::inSight(status));
    QCOMPARE(status->property("text").toString(),
             QStringLiteral("Batch finished. Check each file’s result; earlier writes are retained if later files "
                            "fail. Cancelled: %1 file(s) not written.")
                 .arg(stopped));
    QVERIFY(!status->property("truncated").toBool());
}

void TestFilesViews::railNamesKeepTheirEnds_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QSize>("size");
    QTest::newRow("Meta, smallest window") << 1 << QSize(800, 640);
    QTest::newRow("Files, smallest window") << 2 << QSize(800, 640);
    QTest::newRow("Meta, large window") << 1 << QSize(1280, 860);
}

// A rail row shows its file's name on up to two lines; a longer name loses a
// run from its middle, keeping its start and its extension, and uses both
// lines before it does.
void TestFilesViews::railNamesKeepTheirEnds()
{
    QFETCH(int, workspace);
    QFETCH(QSize, size);
    const QString folder = dir_.filePath(QStringLiteral("long names %1 %2").arg(workspace).arg(size.width()));
    QVERIFY(QDir().mkpath(folder));
    QList<QUrl> urls;
    for (const QString& name : {QStringLiteral("00 日本語の曲名がとても長いファイル名になっています.mp3"),
                                QStringLiteral("03 A plain ascii name that is rather long and goes on for a while.mp3"),
                                QStringLiteral("Short.mp3")}) {
        const QString path = QDir(folder).filePath(name);
        QVERIFY(QFile::copy(tone_, path));
        urls.append(QUrl::fromLocalFile(path));
    }
    session_->openFiles(urls);
    AudioDocument* document = session_->document();
    QVERIFY(QTest::qWaitFor([document] { return !document->busy() && document->files().size() == 3
                                                && document->files().constLast().toMap().value("name")
                                                       == QStringLiteral("Short.mp3"); }, 20000));
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    setWorkspace(workspace);
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* list = item("fileList");
    QVERIFY(list);
    for (int index = 0; index < 3; ++index) {
        const QString name = document->files().at(index).toMap().value("name").toString();
        const QByteArray labelName = "fileName_" + QByteArray::number(index);
        QQuickItem* row = fixtures::viewRow(list, index);
        QQuickItem* label = fixtures::itemUnder(row, labelName.constData());
        QVERIFY2(label && fixtures::inSight(label), labelName.constData());
        // The marks where a line may break between the name's parts aside.
        const QString shown = label->property("text").toString().remove(QChar(0x200B));
        QVERIFY2(fixtures::keepsItsEnds(label, name), qPrintable(shown));
        QVERIFY(label->property("lineCount").toInt() <= 2);
        if (shown != name)
            QVERIFY2(label->property("lineCount").toInt() == 2, qPrintable(shown));
        QList<QQuickItem*> lines;
        for (QQuickItem* line : label->parentItem()->childItems()) {
            if (line->isVisible())
                lines.append(line);
        }
        QCOMPARE(lines.size(), 2);
        QVERIFY2(fixtures::overlap(lines).isEmpty(), qPrintable(fixtures::overlap(lines)));
        for (QQuickItem* line : std::as_const(lines))
            QVERIFY(fixtures::sceneRect(row).adjusted(-0.5, -0.5, 0.5, 0.5).contains(fixtures::sceneRect(line)));
    }
}

// Opens a copy of the tone under each of `names` (in their order in the
// rail) in `folder`, the first file current.
void TestFilesViews::openCopies(const QString& folder, const QStringList& names)
{
    QVERIFY(QDir().mkpath(folder));
    QList<QUrl> urls;
    for (const QString& name : names) {
        const QString path = QDir(folder).filePath(name);
        QVERIFY(QFile::copy(tone_, path));
        urls.append(QUrl::fromLocalFile(path));
    }
    session_->openFiles(urls);
    AudioDocument* document = session_->document();
    const auto listed = [document] {
        QStringList shown;
        for (const QVariant& file : document->files())
            shown.append(file.toMap().value("name").toString());
        return shown;
    };
    QVERIFY(QTest::qWaitFor([document, &names, &listed] {
        return document->loaded() && !document->busy() && document->currentFileIndex() == 0 && listed() == names;
    }, 30000));
}

void TestFilesViews::railNamesBreakBetweenTheirParts_data()
{
    QTest::addColumn<int>("workspace");
    QTest::newRow("Meta, 800 x 640, largest text") << 1;
    QTest::newRow("Files, 800 x 640, largest text") << 2;
}

// In the smallest window with the largest text, a name that takes two lines
// of the rail breaks between its parts (before the extension's dot, after
// an underscore or a hyphen, between words), never inside one; a name still
// too long loses a run from its middle.
void TestFilesViews::railNamesBreakBetweenTheirParts()
{
    QFETCH(int, workspace);
    const QStringList names{QStringLiteral("01-night_drive.final.mp3"), QStringLiteral("Harbour Lights at the pier.mp3"),
                            QStringLiteral("art100.mp3"), QStringLiteral("recordedliveattheharbourpier.mp3"),
                            QStringLiteral("track_000.mp3")};
    openCopies(dir_.filePath(QStringLiteral("parts %1").arg(workspace)), names);
    if (QTest::currentTestFailed())
        return;
    AudioDocument* document = session_->document();
    document->setSetting(QStringLiteral("fontAdjustment"), 12);
    const auto restore = qScopeGuard([document] { document->setSetting(QStringLiteral("fontAdjustment"), 4); });
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    setWorkspace(workspace);
    QVERIFY(fixtures::waitForFrame(window()));
    // Where a part ends: before a dot, after a space, an underscore or a
    // hyphen, or at the mark of a run left out.
    const auto partEnd = [](const QString& before, const QString& after) {
        return after.startsWith(QLatin1Char('.')) || before.endsWith(QLatin1Char(' '))
               || before.endsWith(QLatin1Char('_')) || before.endsWith(QLatin1Char('-'))
               || before.endsWith(QChar(0x2026)) || after.startsWith(QChar(0x2026));
    };
    QQuickItem* list = item("fileList");
    QVERIFY(list);
    // Scrolled as a user scrolls it: the list no longer keeps the current
    // file's row in view as the rows settle.
    list->setProperty("followsStep", false);
    int broken = 0;
    for (int index = 0; index < names.size(); ++index) {
        // Rows are made at an estimated height and take their own as their
        // names are fitted, which can move the row asked for; it is asked
        // for again until it stands whole in view.
        const QByteArray labelName = "fileName_" + QByteArray::number(index);
        QQuickItem* label = nullptr;
        QVERIFY2(QTest::qWaitFor([&] {
            label = fixtures::itemUnder(fixtures::viewRow(list, index), labelName.constData());
            if (label && fixtures::inSight(label))
                return true;
            QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 4));  // ListView.Contain
            return false;
        }, 20000), labelName.constData());
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));
        QStringList lines = fixtures::laidOutLines(label);
        for (QString& line : lines)
            line.remove(QChar(0x200B));
        const QString shown = lines.join(QString());
        QVERIFY2(fixtures::keepsItsEnds(label, names[index]), qPrintable(shown));
        QVERIFY2(fixtures::inSight(label), qPrintable(shown));
        QVERIFY2(lines.size() <= 2, qPrintable(lines.join(QLatin1Char('/'))));
        QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 0.5, qPrintable(shown));
        for (int line = 1; line < lines.size(); ++line)
            QVERIFY2(partEnd(lines[line - 1], lines[line]), qPrintable(lines.join(QLatin1Char('/'))));
        broken += lines.size() > 1 ? 1 : 0;
    }
    // The text is large enough for the names to take their second line.
    QVERIFY2(broken >= 3, qPrintable(QString::number(broken)));
    QVERIFY(shot(QStringLiteral("rail-name-parts-%1.png").arg(workspace)).size() > 0);
}

void TestFilesViews::railKeepsTheCurrentRowInView_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("textSize");
    QTest::newRow("1920 x 1080") << QSize(1920, 1080) << 4;
    QTest::newRow("800 x 640, largest text") << QSize(800, 640) << 12;
}

// 150 files in Meta's rail, one in seven named long enough for a second line,
// so that the rows differ in height: each key that makes another file
// current leaves that file's row whole in the rail once the window has
// settled.
void TestFilesViews::railKeepsTheCurrentRowInView()
{
    QFETCH(QSize, size);
    QFETCH(int, textSize);
    QStringList names;
    for (int i = 0; i < 150; ++i)
        names.append(i % 7 == 3 ? QStringLiteral("track_%1 recorded live at the harbour.mp3").arg(i, 3, 10, QLatin1Char('0'))
                                : QStringLiteral("track_%1.mp3").arg(i, 3, 10, QLatin1Char('0')));
    openCopies(dir_.filePath(QStringLiteral("many %1 %2").arg(size.width()).arg(textSize)), names);
    if (QTest::currentTestFailed())
        return;
    AudioDocument* document = session_->document();
    document->setSetting(QStringLiteral("fontAdjustment"), textSize);
    const auto restore = qScopeGuard([document] { document->setSetting(QStringLiteral("fontAdjustment"), 4); });
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    setWorkspace(1);
    QQuickItem* list = item("fileList");
    QVERIFY(list);
    list->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(list->hasActiveFocus());
    const auto rowAt = [list](int index) { return fixtures::viewRow(list, index); };
    for (const auto& [key, current] : {std::pair{Qt::Key_End, 149}, std::pair{Qt::Key_Up, 148},
                                       std::pair{Qt::Key_Home, 0}, std::pair{Qt::Key_End, 149}}) {
        QTest::keyClick(window(), key);
        QVERIFY(QTest::qWaitFor([document, current = current] {
            return document->currentFileIndex() == current && document->loaded() && !document->busy();
        }, 30000));
        // Frame by frame until the list and the row stand still.
        QList<qreal> before;
        bool settled = false;
        for (const QDeadlineTimer deadline(30000); !settled && !deadline.hasExpired();) {
            QVERIFY(fixtures::waitForFrame(window()));
            QQuickItem* row = rowAt(current);
            const QList<qreal> now{list->property("contentY").toReal(), list->height(),
                                   row ? row->y() : -1, row ? row->height() : -1};
            settled = row && now == before;
            before = now;
        }
        QVERIFY(settled);
        QQuickItem* row = rowAt(current);
        QVERIFY2(fixtures::inSight(row),
                 qPrintable(QStringLiteral("row %1 at %2 to %3 in a list showing %4 to %5")
                                .arg(current)
                                .arg(row->y())
                                .arg(row->y() + row->height())
                                .arg(list->property("contentY").toReal())
                                .arg(list->property("contentY").toReal() + list->height())));
    }
}

void TestFilesViews::workspacesKeepTheirMargin_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QByteArray>("view");
    QTest::addColumn<QSize>("size");
    QTest::newRow("Audio, smallest window") << 0 << QByteArray("audioPanel") << QSize(800, 640);
    QTest::newRow("Meta, smallest window") << 1 << QByteArray("metadataPanel") << QSize(800, 640);
    QTest::newRow("Files, smallest window") << 2 << QByteArray("filesPanel") << QSize(800, 640);
    QTest::newRow("Meta, large window") << 1 << QByteArray("metadataPanel") << QSize(1280, 860);
}

// Beside the rail of several files each workspace keeps the window's margin
// at its right: its card ends inside it, and the page scrolls with its bar
// in sight where it is taller than the view.
void TestFilesViews::workspacesKeepTheirMargin()
{
    QFETCH(int, workspace);
    QFETCH(QByteArray, view);
    QFETCH(QSize, size);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    window()->setProperty("workspaceIndex", workspace);
    QQuickItem* rail = item("fileRail");
    QTRY_COMPARE(rail->width(), 208.0);
    QQuickItem* card = nullptr;
    QTRY_VERIFY((card = item(view.constData())) && card->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    const qreal margin = 16;
    const QRectF inside(margin, 0, size.width() - 2 * margin, size.height());
    QVERIFY2(fixtures::sceneRect(card).right() <= inside.right() + 0.5,
             qPrintable(QStringLiteral("%1 ends at %2 in a %3 px window").arg(QString::fromLatin1(view))
                            .arg(fixtures::sceneRect(card).right()).arg(size.width())));
    QVERIFY(fixtures::overlap({rail, card}).isEmpty());
    if (workspace == 1) {
        QVERIFY(fixtures::inSight(item("metadataToolsButton")));
        QQuickItem* scroll = item("metaScroll");
        auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
        if (flickable->property("contentHeight").toReal() > scroll->height() + 0.5) {
            QQuickItem* bar = fixtures::verticalScrollBar(scroll);
            QVERIFY(bar && fixtures::inSight(bar));
        }
    }
}

QTEST_MAIN(TestFilesViews)
// The whole window takes dropped files, the header's menus too.
void TestFilesViews::filesDroppedOnTheMenuBarAreTaken()
{
    AudioDocument* document = session_->document();
    const QString fourth = QFileInfo(paths_.first()).dir().filePath(QStringLiteral("Tide Table.mp3"));
    QVERIFY(QFile::copy(tone_, fourth));
    auto* menuBar = qobject_cast<QQuickItem*>(fixtures::findInWindow(window(), "windowMenuBar"));
    QVERIFY(menuBar && menuBar->isVisible() && menuBar->height() > 0);
    // The point lies on the header row that holds the menus.
    QQuickItem* header = menuBar->parentItem();
    const QPoint onBar(450, 30);
    QVERIFY(header->contains(header->mapFromScene(QPointF(onBar))));

    // The current file first: the drop only extends the list.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(document->filePath()), QUrl::fromLocalFile(fourth)});
    QDragEnterEvent enter(onBar, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(onBar), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
    QCoreApplication::sendEvent(window(), &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(document->files().size(), 4);
    QCOMPARE(document->files().last().toMap().value(QStringLiteral("path")).toString(),
             QFileInfo(fourth).canonicalFilePath());
}

void TestFilesViews::stepsGoPastFilesThatCannotBeOpened_data()
{
    fixtures::addWindowSizeRows(QSize(1280, 860));
}

// A list of six files: a good MP3, two damaged once listed (an M4A gets a box
// that runs past its parent, an MP3 an ID3 header declaring more than
// 16 MiB), a good MP3 and two more damaged ones at the end. One F2 goes past
// the two damaged rows to the next good file, marking both, and the footer
// names them with their reasons; the next F2 finds only damaged files up to
// the end: it marks them, and the window stays on the file it had open with
// the footer naming them; F1 then goes back past the first two to the first
// file. Each mark and the footer are whole and in sight.
void TestFilesViews::stepsGoPastFilesThatCannotBeOpened()
{
    QFETCH(QSize, size);
    const QString folder = dir_.filePath(QStringLiteral("damaged %1").arg(size.width()));
    QVERIFY(QDir().mkpath(folder));
    const auto write = [&folder](const QString& name, const QByteArray& bytes) {
        QFile file(QDir(folder).filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? file.fileName() : QString();
    };
    const auto be32 = [](quint32 value) {
        const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        return QByteArray(bytes, 4);
    };
    const auto box = [&be32](const QByteArray& type, const QByteArray& payload) {
        return be32(quint32(8 + payload.size())) + type + payload;
    };
    QFile tone(tone_);
    QVERIFY(tone.open(QIODevice::ReadOnly));
    const QByteArray frames = tone.readAll();
    // A `moov` whose only child claims 64 bytes where 8 remain.
    const QByteArray brokenBox = box("ftyp", QByteArray("M4A ") + be32(0) + "M4A isom")
                                 + box("moov", be32(64) + QByteArray("udta"));
    // ID3v2.4, size 0x0FFFFFFF (syncsafe), then the tone's own bytes.
    const QByteArray brokenTag = QByteArray("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + frames;
    const QString boxReason = QStringLiteral("MP4 box extends outside its parent");
    const QString tagReason = QStringLiteral("ID3 tag exceeds 16 MiB");
    // By row: the bytes it gets once listed and the reason it then fails
    // with; good rows keep their sound.
    const QList<std::pair<QString, QString>> rows{{QStringLiteral("01 Harbour.mp3"), QString()},
                                                  {QStringLiteral("02 Broken box.m4a"), boxReason},
                                                  {QStringLiteral("03 Broken tag.mp3"), tagReason},
                                                  {QStringLiteral("04 Ferry.mp3"), QString()},
                                                  {QStringLiteral("05 Broken tag.mp3"), tagReason},
                                                  {QStringLiteral("06 Broken box.m4a"), boxReason}};

    // Sound files when the selection is given, so that they are listed.
    QStringList paths;
    for (const auto& [name, reason] : rows) {
        const QString path = name.endsWith(QLatin1String(".m4a"))
                                 ? fixtures::renderLavfi(folder, name, QStringLiteral("sine=frequency=440:duration=1"),
                                                         {"-c:a", "aac"})
                                 : write(name, frames);
        QVERIFY(!path.isEmpty());
        paths.append(QFileInfo(path).canonicalFilePath());
    }
    QList<QUrl> urls;
    for (const QString& path : std::as_const(paths))
        urls.append(QUrl::fromLocalFile(path));
    AudioDocument* document = session_->document();
    session_->openFiles(urls);
    QVERIFY(QTest::qWaitFor([&] { return !document->busy() && document->filePath() == paths.first()
                                         && document->files().size() == rows.size(); }, 20000));
    for (const auto& [name, reason] : rows) {
        if (!reason.isEmpty())
            QVERIFY(!write(name, reason == boxReason ? brokenBox : brokenTag).isEmpty());
    }
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);

    // Each press: the key, the row it lands on, the rows it passes (in the
    // order it tried them) and the status.
    struct Press {
        Qt::Key key;
        int reached;
        QList<int> passed;
        QString status;
    };
    const QList<Press> presses{{Qt::Key_F2, 3, {1, 2}, QStringLiteral("Ready to edit.")},
                               {Qt::Key_F2, 3, {4, 5}, QStringLiteral("Could not open the file.")},
                               {Qt::Key_F1, 0, {2, 1}, QStringLiteral("Ready to edit.")}};
    for (const Press& press : presses) {
        QTRY_VERIFY(window()->property("navigationAllowed").toBool());
        // Each file tried ends an open of its own.
        const bool moved = press.reached != document->currentFileIndex();
        const qsizetype tried = press.passed.size() + (moved ? 1 : 0);
        QSignalSpy finished(document, &AudioDocument::operationFinished);
        QTest::keyClick(window(), press.key);
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() == tried && !document->busy(), 20000);
        QCOMPARE(document->filePath(), paths.at(press.reached));
        QCOMPARE(document->listIndex(), press.reached);
        QCOMPARE(document->status(), press.status);
        QStringList named{QStringLiteral("2 files could not be opened.")};
        for (const int row : press.passed)
            named.append(rows.at(row).first + QStringLiteral(": ") + rows.at(row).second);
        QCOMPARE(document->error(), named.join(QLatin1Char('\n')));
        QVERIFY(fixtures::waitForFrame(window()));
        for (const int row : press.passed) {
            QCOMPARE(document->openFailures().value(paths.at(row)).toString(), rows.at(row).second);
            const QByteArray state = "fileState_" + QByteArray::number(row);
            QQuickItem* mark = item(state.constData());
            QVERIFY2(mark, state.constData());
            QCOMPARE(mark->property("text").toString(), QStringLiteral("Could not open"));
            // Rows passed on the way to another file stand between the two
            // in the rail.
            if (moved)
                QTRY_VERIFY2(fixtures::inSight(mark), state.constData());
        }
        QQuickItem* footer = item("footerStatusLabel");
        QVERIFY(footer);
        QTRY_VERIFY(footer->property("text").toString() == document->error()
                    && !footer->property("truncated").toBool() && fixtures::inSight(footer));
    }
}

// Runs the current row of the current test in a process of its own at the
// scale `scale`, on a screen of `screen` pixels, and checks that it passes
// there: the scale of the screen (QT_SCALE_FACTOR) is set once for a process.
void TestFilesViews::passAtScale(const QByteArray& scale, const QSize& screen)
{
    const QString config = dir_.filePath(QStringLiteral("screen-%1x%2.json").arg(screen.width()).arg(screen.height()));
    QVERIFY(fixtures::writeAll(config, QStringLiteral(R"({"windowFrameMargins": false, "screens": [{"name": "large",
        "x": 0, "y": 0, "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                                           .arg(screen.width())
                                           .arg(screen.height())
                                           .toUtf8()));
    const QByteArray function = QTest::currentTestFunction();
    const QByteArray row = QTest::currentDataTag();
    const fixtures::ChildRun run =
        fixtures::runAtScale(config, scale, {QString::fromUtf8(function + ':' + row)}, 300000);
    QVERIFY2(run.passed, run.output.constData());
    QVERIFY2(run.output.contains("PASS   : TestFilesViews::" + function + '(' + row + ')'), run.output.constData());
}

// The Files workspace in the window that the screen of the test's row
// holds, at the row's text size (its columns "scale", "screen" in pixels
// and "textSize"). False where the row ran in a process of its own at its
// scale instead, or the window did not take its size.
bool TestFilesViews::showFilesAsTheRowSays()
{
    QFETCH(QByteArray, scale);
    QFETCH(QSize, screen);
    QFETCH(int, textSize);
    if (!runsAtScale(scale)) {
        passAtScale(scale, screen);
        return false;
    }
    const QSize size = window()->screen()->availableSize().boundedTo(screen);
    window()->resize(size);
    if (!QTest::qWaitFor([this, size] { return window()->size() == size; }, 10000)) {
        QTest::qFail("the window keeps another size", __FILE__, __LINE__);
        return false;
    }
    session_->document()->setSetting(QStringLiteral("fontAdjustment"), textSize);
    setWorkspace(2);
    return !QTest::currentTestFailed();
}

void TestFilesViews::renamePreviewShowsAWholeRow_data()
{
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<QSize>("screen");  // in pixels; the window takes what it offers
    QTest::addColumn<int>("textSize");  // the text size setting
    QTest::newRow("1600 x 1000 at 1.5") << QByteArray("1.5") << QSize(1600, 1000) << 4;
    QTest::newRow("800 x 640, largest text") << QByteArray("1") << QSize(800, 640) << 12;
}

// A rename preview whose rows run to four lines (a new name that wraps),
// in the window that the screen holds: the review keeps room for one whole
// row, which comes into sight with the list, its top and its foot.
void TestFilesViews::renamePreviewShowsAWholeRow()
{
    if (!showFilesAsTheRowSays())
        return;
    QQuickItem* panel = item("filesPanel");
    const QString prefix = QStringLiteral("Recorded live at the harbour on a long summer evening, the second set of "
                                          "the night, after the ferry had left for the islands ");
    QVERIFY(QMetaObject::invokeMethod(panel, "setRule", Q_ARG(QVariant, "prefix"), Q_ARG(QVariant, prefix)));
    QVERIFY(QMetaObject::invokeMethod(panel, "previewNames"));
    QTRY_VERIFY_WITH_TIMEOUT(session_->renamer()->reviewed(), 30000);
    QQuickItem* list = item("renameReviewList");
    QTRY_COMPARE(list->property("count").toInt(), 1);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* row = fixtures::viewRow(list, 0);
    QVERIFY(row);
    QQuickItem* target = fixtures::itemUnder(row, "renameReviewTarget");
    QVERIFY(target);
    QVERIFY2(target->property("lineCount").toInt() >= 2, "the new name takes one line");
    QVERIFY2(list->height() >= row->height(),
             qPrintable(QStringLiteral("a %1 px review for a %2 px row").arg(list->height()).arg(row->height())));
    // Shown as the keyboard shows it: the row, then the page around it.
    QObject* follow = nullptr;
    for (QQuickItem* at = list->parentItem(); at && !follow; at = at->parentItem())
        follow = at->property("keyboard").value<QObject*>();
    QVERIFY(follow);
    // On a loaded machine the page may still be settling when the review
    // ends (the file rail's width follows the new text size over a few
    // frames), moving the row after it was shown: it is shown again, frame
    // by frame, until it stands in sight.
    bool shown = false;
    for (const QDeadlineTimer deadline(60000); !shown && !deadline.hasExpired();) {
        QVERIFY(QMetaObject::invokeMethod(follow, "show", Q_ARG(QVariant, QVariant::fromValue(row))));
        QVERIFY(fixtures::waitForFrame(window()));
        shown = inEveryView(row) && fixtures::inSight(row);
    }
    QVERIFY(shown);
    QVERIFY(shot(QStringLiteral("rename-row-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()))
                     .replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(','))).size() > 0);
}

// The scale of the screen (QT_SCALE_FACTOR) is set once for a process: a
// row at another scale than this process's runs in a process of its own.
void TestFilesViews::tabbedStopsInSight_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QByteArray>("panel");
    QTest::addColumn<int>("section");  // of the Meta workspace
    QTest::addColumn<QByteArray>("from");  // where Tab starts
    QTest::addColumn<QByteArray>("list");  // the list Tab goes on to
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<int>("textSize");  // the text size setting
    QTest::newRow("rename preview") << 2 << QByteArray("filesPanel") << 0 << QByteArray("renameCleanSpacing")
                                    << QByteArray("renameReviewList") << QByteArray("1") << 4;
    QTest::newRow("rename preview at 1.5") << 2 << QByteArray("filesPanel") << 0 << QByteArray("renameCleanSpacing")
                                           << QByteArray("renameReviewList") << QByteArray("1.5") << 4;
    QTest::newRow("pictures, largest text") << 1 << QByteArray("metadataPanel") << 4
                                            << QByteArray("metadataArtworkTab") << QByteArray("artworkList")
                                            << QByteArray("1") << 12;
}

// In the smallest window, Tab from a workspace's controls on to a list on
// its page: each stop on the way, and the list, come into view in every
// scrolling view around them (the list with its ring); with the page
// scrolled away from the list, Down on it brings it back into view.
void TestFilesViews::tabbedStopsInSight()
{
    QFETCH(int, workspace);
    QFETCH(QByteArray, panel);
    QFETCH(int, section);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, scale);
    QFETCH(int, textSize);
    // A screen that holds the smallest window whole at that scale.
    if (!runsAtScale(scale))
        return passAtScale(scale, QSize(2560, 1920));
    session_->document()->setSetting(QStringLiteral("fontAdjustment"), textSize);
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    setWorkspace(workspace);
    QQuickItem* page = item(panel.constData());
    QTRY_VERIFY(page && page->isVisible());
    if (workspace == 2) {
        click(item("previewNamesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(session_->renamer()->reviewed(), 30000);
    } else {
        QVERIFY(QMetaObject::invokeMethod(page, "showSection", Q_ARG(QVariant, section)));
    }
    QQuickItem* target = nullptr;
    QTRY_VERIFY((target = item(list.constData())) && target->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QQuickItem* start = item(from.constData());
    QVERIFY(start);
    start->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(start->hasActiveFocus());
    for (int presses = 0; presses < 40 && !target->hasActiveFocus(); ++presses) {
        QQuickItem* before = window()->activeFocusItem();
        QTest::keyClick(window(), Qt::Key_Tab);
        QTRY_VERIFY(window()->activeFocusItem() != before);
        // The row of a list that holds the focus shows it on the list's edge.
        QQuickItem* focused = window()->activeFocusItem();
        for (QQuickItem* at = focused; at; at = at->parentItem()) {
            if (at->inherits("QQuickItemView"))
                focused = at;
        }
        if (page->isAncestorOf(focused))
            QTRY_VERIFY2(inEveryView(focused), qPrintable(nameOf(focused)));
    }
    QVERIFY(target->hasActiveFocus());
    QTRY_VERIFY(inEveryView(target));
    if (QQuickItem* ring = focusRingOf(target))
        QTRY_VERIFY(fixtures::inSight(ring));

    // The outermost view that runs on beyond its edge (the page, inside the
    // window's own view), scrolled to its other end, as the wheel moves it.
    QQuickItem* outer = nullptr;
    for (QQuickItem* at = target->parentItem(); at && at != window()->contentItem(); at = at->parentItem()) {
        if (at->inherits("QQuickFlickable") && at->property("contentHeight").toReal() > at->height() + 0.5)
            outer = at;
    }
    QVERIFY(outer);
    const qreal top = outer->property("originY").toReal();
    const qreal end = top + outer->property("contentHeight").toReal() - outer->height();
    QVERIFY2(end > top, "the page fits its view");
    outer->setProperty("contentY", outer->property("contentY").toReal() > (top + end) / 2 ? top : end);
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY2(!inEveryView(target), qPrintable(QStringLiteral("%1 to %2").arg(top).arg(end)));
    if (target->property("count").toInt() > 0) {
        QTest::keyClick(window(), Qt::Key_Down);
        QTRY_VERIFY(inEveryView(target));
    }
}

#include "tst_files_views.moc"

void TestFilesViews::refusedOpenAnsweredInFiles_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("textSize");
    for (const QSize& size : {QSize(800, 640), QSize(1280, 860)})
        for (int textSize : {4, 12})
            QTest::newRow(qPrintable(QStringLiteral("%1 x %2, text +%3").arg(size.width()).arg(size.height()).arg(textSize)))
                << size << textSize;
}

// 1,500 files dropped on the Files workspace are refused before any of them
// is read: the list stays as it was, and the refusal is read whole in the
// Files workspace itself, at the smallest window and a large one, with the
// default and the largest text.
void TestFilesViews::refusedOpenAnsweredInFiles()
{
    QFETCH(QSize, size);
    QFETCH(int, textSize);
    AudioDocument* document = session_->document();
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    document->setSetting(QStringLiteral("fontAdjustment"), textSize);
    const auto restore = qScopeGuard([document] { document->setSetting(QStringLiteral("fontAdjustment"), 4); });
    setWorkspace(2);
    QQuickItem* panel = item("filesPanel");
    QTRY_VERIFY(panel && panel->isVisible());

    QList<QUrl> urls;
    for (int i = 0; i < 1500; ++i)
        urls.append(QUrl::fromLocalFile(dir_.filePath(QStringLiteral("many/%1.mp3").arg(i))));
    QMimeData data;
    data.setUrls(urls);
    const QPointF onPanel = panel->mapToScene(QPointF(panel->width() / 2, panel->height() / 2));
    QDragEnterEvent enter(onPanel.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(onPanel, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
    QCoreApplication::sendEvent(window(), &drop);
    QVERIFY(drop.isAccepted());

    const QString refusal = QStringLiteral("Choose at most 1,000 audio files.");
    QCOMPARE(document->status(), refusal);
    QCOMPARE(document->files().size(), 3);
    QCOMPARE(document->filePath(), paths_.first());
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(window()->property("workspaceIndex").toInt(), 2);
    QQuickItem* shown = fixtures::itemShowingText(window(), refusal);
    QVERIFY2(shown, "the refusal is not shown");
    bool inPanel = false;
    for (QQuickItem* at = shown; at; at = at->parentItem())
        inPanel = inPanel || at == panel;
    QVERIFY(inPanel);
    QVERIFY(fixtures::inSight(shown));
    QVERIFY(!shown->property("truncated").toBool());
    QVERIFY(shot(QStringLiteral("files-refused-open-%1-%2.png").arg(size.width()).arg(textSize)).size() > 0);
}

void TestFilesViews::ruleHintsReadWhole_data()
{
    QTest::addColumn<QByteArray>("scale");
    QTest::addColumn<QSize>("screen");  // in pixels; the window takes what it offers
    QTest::addColumn<int>("textSize");  // the text size setting
    QTest::newRow("1920 x 1080 at 1.5") << QByteArray("1.5") << QSize(1920, 1080) << 4;
    QTest::newRow("800 x 640, largest text") << QByteArray("1") << QSize(800, 640) << 12;
}

// The hints of the empty rule fields on each rule tab, in the window that
// the screen holds, read whole: one wider than its field goes on as many
// lines as it takes, the field as tall as they are, instead of losing its
// end ("%a - %t [%p] adds the saved Pr…").
void TestFilesViews::ruleHintsReadWhole()
{
    if (!showFilesAsTheRowSays())
        return;
    const QStringList tabs{QStringLiteral("Name"), QStringLiteral("Remove"), QStringLiteral("Add")};
    QStringList read;
    for (int tab = 0; tab < tabs.size(); ++tab) {
        item("filesPanel")->setProperty("ruleTab", tab);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));
        QList<QQuickItem*> pending{item("filenameRulesScroll")};
        while (!pending.isEmpty()) {
            QQuickItem* field = pending.takeFirst();
            pending.append(field->childItems());
            const QString hint = field->property("placeholderText").toString();
            if (!field->isVisible() || !field->objectName().startsWith(QLatin1String("nameRule_")) || hint.isEmpty())
                continue;
            QQuickItem* shown = nullptr;
            for (QQuickItem* child : field->childItems())
                if (child->inherits("QQuickPlaceholderText"))
                    shown = child;
            QVERIFY2(shown && shown->isVisible(), qPrintable(field->objectName()));
            QCOMPARE(shown->property("text").toString(), hint);
            // Where a user reads it: every view that holds the field scrolled to it.
            QVERIFY(fixtures::revealInViews(window(), field));
            QVERIFY2(fixtures::inSight(shown), qPrintable(field->objectName()));
            const qreal room = field->height() - field->property("topPadding").toReal()
                               - field->property("bottomPadding").toReal();
            QVERIFY2(!shown->property("truncated").toBool()
                         && shown->property("contentHeight").toReal() <= room + 0.5
                         && shown->property("contentWidth").toReal() <= shown->width() + 0.5,
                     qPrintable(QStringLiteral("%1: \"%2\" in %3 x %4 of a %5 x %6 field")
                                    .arg(field->objectName(), hint)
                                    .arg(shown->property("contentWidth").toReal())
                                    .arg(shown->property("contentHeight").toReal())
                                    .arg(field->width())
                                    .arg(field->height())));
            read.append(field->objectName());
        }
        QVERIFY(shot(QStringLiteral("files-rule-hints-%1-%2.png")
                         .arg(QString::fromLatin1(QTest::currentDataTag()), tabs.at(tab))
                         .replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(','))).size() > 0);
    }
    QVERIFY2(read.contains(QStringLiteral("nameRule_template")), qPrintable(read.join(QStringLiteral(", "))));
}
