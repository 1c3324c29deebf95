// Every control of the main window drawn in the window's own look, in every
// workspace, page, dialog and menu: a tour of the real window over generated
// files walks the visual tree at each stop and names any control that Qt's
// style draws a part of, and any dialog that Qt's style frames (its title or
// button bar, its background, the shade behind it); and Tab brings each kind of control on the chapter
// dialogs, the structure check, the batch editor and the rename rules its
// focus mark, as it does an empty picture list and the Inspector's path.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "../engine/dsd_builder.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

class TestWindowLook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyControlIsTheWindowsOwn_data();
    void everyControlIsTheWindowsOwn();
    void tabShowsTheFocusMark_data();
    void tabShowsTheFocusMark();

private:
    // The places of the window the tests go to.
    enum Stop {
        MetaPages,       // every page of the Meta workspace and its menus
        DffPage,         // the native text page of a DFF file
        PicturePage,     // the Artwork page of an MP3 without pictures
        ChapterPage,     // the Chapters page of an MP3 with chapters
        ChapterDialog,   // its edit dialog on a chapter
        ContentsDialog,  // its edit dialog on a new table of contents
        ChapterRepair,   // the repair review with its target shown
        StructureCheck,  // the structure check of an MP4 with its copy reviews
        FilesWorkspace,  // the rename rules, each page in turn, and the rail
        BatchEditor,     // the batch editor over two files
        AudioWorkspace,  // the Audio workspace with its metrics and processing
        WindowPopups     // every dialog and menu, one at a time
    };

    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }
    QQuickItem* item(const char* name) const;
    QObject* object(const char* name) const;
    bool openInWindow(const QStringList& paths);
    void visit(const QString& where);
    void click(QQuickItem* target);
    void reveal(QQuickItem* target);
    void showSection(int section);
    void openPopup(QObject* popup);
    void closePopup(QObject* popup);
    void shot(const QString& name);
    void reach(Stop stop);

    void tourMetaPages();
    void showChapters();
    void openChapterDialog(const char* button);
    void openChapterRepair();
    void openStructureCheck();
    void showFiles(int ruleTab);
    void openBatchEditor();
    void showAudio();
    void tourWindowPopups();

    QTemporaryDir dir_;
    QTemporaryDir xdg_;
    QString mp3_;
    QString m4a_;
    QString dff_;
    QString plain_;
    QString stereo_;
    // The controls drawn in Qt's style, and where each was first met.
    QMap<QString, QString> offenders_;
    QSet<QString> seen_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestWindowLook::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    QVERIFY(xdg_.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdg_.path()));

    mp3_ = mp4fixtures::chapteredMp3(dir_.path(), "Chapters.mp3", {"One", "Two", "Three"},
                                     {"-write_id3v1", "1", "-metadata", "title=Chaptered"});
    QVERIFY(!mp3_.isEmpty());
    m4a_ = mp4fixtures::chapteredMp4(dir_.path(), "Book.m4a", {"Opening", "Verse", "Finale"});
    QVERIFY(!m4a_.isEmpty());
    plain_ = fixtures::renderTone(dir_.path(), QStringLiteral("Plain.mp3"),
                                  {"-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=Plain"});
    QVERIFY(!plain_.isEmpty());
    stereo_ = fixtures::renderLavfi(dir_.path(), QStringLiteral("Stereo.flac"),
                                    QStringLiteral("sine=frequency=440:duration=2"), {"-ac", "2", "-c:a", "flac"});
    QVERIFY(!stereo_.isEmpty());
    using namespace dsdtest;
    const QByteArray tag = fixtures::id3v23Title("Tag Title");
    const Bytes dff = form(join({fver(), prop(), diin("Native", "Artist"), dsd_sound(4096 * 2 * 2),
                                 chunk("ID3 ", Bytes(tag.begin(), tag.end()))}));
    dff_ = dir_.filePath(QStringLiteral("Native.dff"));
    QVERIFY(fixtures::writeAll(dff_, QByteArray(reinterpret_cast<const char*>(dff.data()), qsizetype(dff.size()))));
}

void TestWindowLook::init()
{
    fixtures::qmlWarnings().clear();
    QSettings().clear();
    offenders_.clear();
    seen_.clear();
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    window()->resize(1280, 900);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
}

void TestWindowLook::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QQuickItem* TestWindowLook::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

QObject* TestWindowLook::object(const char* name) const
{
    return fixtures::findInWindow(window(), name);
}

bool TestWindowLook::openInWindow(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    session_->openFiles(urls);
    AudioDocument* opened = document();
    const QString first = QFileInfo(paths.first()).canonicalFilePath();
    return QTest::qWaitFor([opened, first, count = paths.size()] {
        return opened->loaded() && !opened->busy() && opened->filePath() == first && opened->files().size() == count;
    }, 60000);
}

// Notes the controls the window shows now that Qt's style draws.
void TestWindowLook::visit(const QString& where)
{
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    for (const QString& control : fixtures::controlsInQtsLook(window(), &seen_)) {
        if (!offenders_.contains(control))
            offenders_.insert(control, where);
    }
    for (const QString& frame : fixtures::dialogFramesInQtsLook(window())) {
        if (!offenders_.contains(frame))
            offenders_.insert(frame, where);
    }
}

void TestWindowLook::click(QQuickItem* target)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    QVERIFY(fixtures::waitForFrame(window()));
    fixtures::clickItem(window(), target);
}

// Scrolls the view that holds `target`, if one does, until the item is in
// sight.
void TestWindowLook::reveal(QQuickItem* target)
{
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    if (fixtures::inSight(target))
        return;
    QQuickItem* flickable = target->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable"))
        flickable = flickable->parentItem();
    QVERIFY(flickable);
    QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
    const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
    const qreal limit = std::max(0.0, flickable->property("contentHeight").toReal() - flickable->height());
    flickable->setProperty("contentY", std::clamp(top - 24, 0.0, limit));
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::inSight(target));
}

void TestWindowLook::showSection(int section)
{
    QQuickItem* panel = item("metadataPanel");
    QVERIFY(panel);
    panel->setProperty("currentSection", section);
    QTRY_COMPARE(panel->property("currentSection").toInt(), section);
}

void TestWindowLook::openPopup(QObject* popup)
{
    QVERIFY(popup);
    QMetaObject::invokeMethod(popup, "open");
    QTRY_VERIFY(popup->property("opened").toBool());
}

void TestWindowLook::closePopup(QObject* popup)
{
    QMetaObject::invokeMethod(popup, "close");
    QTRY_VERIFY(!popup->property("visible").toBool());
}

void TestWindowLook::shot(const QString& name)
{
    fixtures::saveScreenshot(window(), name);
}

// Goes to `stop`, visiting each of its views on the way.
void TestWindowLook::reach(Stop stop)
{
    switch (stop) {
    case MetaPages:
        tourMetaPages();
        break;
    case DffPage:
        QVERIFY(openInWindow({dff_}));
        window()->setProperty("workspaceIndex", 1);
        showSection(8);
        visit(QStringLiteral("DFF page"));
        break;
    case PicturePage:
        QVERIFY(openInWindow({plain_}));
        window()->setProperty("workspaceIndex", 1);
        showSection(4);
        visit(QStringLiteral("picture page"));
        break;
    case ChapterPage:
        showChapters();
        break;
    case ChapterDialog:
        showChapters();
        // A chapter, not the contents, is edited.
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), 1);
        openChapterDialog("editChapterButton");
        break;
    case ContentsDialog:
        showChapters();
        openChapterDialog("addChapterTocButton");
        break;
    case ChapterRepair:
        openChapterRepair();
        break;
    case StructureCheck:
        openStructureCheck();
        break;
    case FilesWorkspace:
        for (int tab : {0, 1, 2})
            showFiles(tab);
        break;
    case BatchEditor:
        openBatchEditor();
        break;
    case AudioWorkspace:
        showAudio();
        break;
    case WindowPopups:
        tourWindowPopups();
        break;
    }
}

void TestWindowLook::everyControlIsTheWindowsOwn_data()
{
    QTest::addColumn<int>("stop");
    // Controls the tour must have reached.
    QTest::addColumn<QStringList>("reached");
    QTest::newRow("Meta pages") << int(MetaPages)
                                << QStringList{"chapterRecordSelector", "secondaryAction", "compatibilityVersion",
                                               "metadataSectionsMenu"};
    QTest::newRow("DFF page") << int(DffPage) << QStringList{"dffNativePolicy", "dffNativeReviewed"};
    QTest::newRow("chapter dialog") << int(ChapterDialog)
                                    << QStringList{"addChapterButton", "chapterIdField", "chapterStartField",
                                                   "chapterApplyButton"};
    QTest::newRow("contents dialog") << int(ContentsDialog)
                                     << QStringList{"chapterTopLevelBox", "chapterChildrenField",
                                                    "chapterCancelButton"};
    QTest::newRow("chapter repair") << int(ChapterRepair)
                                    << QStringList{"chapterRepairSource2", "chapterRepairRebuildContents",
                                                   "chapterRepairAcknowledge", "chapterRepairStageButton"};
    QTest::newRow("structure check") << int(StructureCheck)
                                     << QStringList{"checkCurrentStructureButton", "mp4ChapterTitleField0",
                                                    "mp4TitleAcknowledge", "mp4RepairAcknowledge",
                                                    "mp4TrackAcknowledge", "closeStructureCheckButton"};
    QTest::newRow("Files workspace") << int(FilesWorkspace)
                                     << QStringList{"batchSelect_0", "filenameRuleTabs", "renameScope", "renameRegex",
                                                    "renameCase", "nameRule_removeFirst", "nameRule_insertAt"};
    QTest::newRow("batch editor") << int(BatchEditor)
                                  << QStringList{"batchScope", "batchAction_title", "batchReviewFilter"};
    QTest::newRow("Audio workspace") << int(AudioWorkspace)
                                     << QStringList{"timelineZoom", "jogSlider", "metricsProcessingScope",
                                                    "frequencyViewMode", "normalizeTarget"};
    QTest::newRow("every dialog and menu") << int(WindowPopups)
                                           << QStringList{"setting_backupBeforeWrite", "fontAdjustmentSlider",
                                                          "lyricHeadersReviewed"};
}

void TestWindowLook::everyControlIsTheWindowsOwn()
{
    QFETCH(int, stop);
    QFETCH(QStringList, reached);
    reach(Stop(stop));
    if (QTest::currentTestFailed())
        return;
    QStringList missed;
    for (const QString& name : std::as_const(reached))
        if (!seen_.contains(name))
            missed.append(name);
    for (auto at = offenders_.cbegin(); at != offenders_.cend(); ++at)
        qInfo("drawn in Qt's style: %s (%s)", qPrintable(at.key()), qPrintable(at.value()));
    QVERIFY2(offenders_.isEmpty(),
             qPrintable(QStringLiteral("%1 controls or dialog frames drawn in Qt's style").arg(offenders_.size())));
    QVERIFY2(missed.isEmpty(), qPrintable("Not reached: " + missed.join(", ")));
}

// Each kind of control, reached with Tab from the one before it, shows a
// ring round it (a slider round its handle) that it lacked a moment before.
void TestWindowLook::tabShowsTheFocusMark_data()
{
    QTest::addColumn<int>("stop");
    QTest::addColumn<QByteArray>("control");
    // The part that carries the mark; empty for the whole control.
    QTest::addColumn<QByteArray>("part");
    QTest::newRow("contents dialog: check box") << int(ContentsDialog) << QByteArray("chapterOrderedBox") << QByteArray();
    QTest::newRow("contents dialog: field") << int(ContentsDialog) << QByteArray("chapterTitleField") << QByteArray();
    QTest::newRow("contents dialog: button") << int(ContentsDialog) << QByteArray("chapterApplyButton") << QByteArray();
    QTest::newRow("picture page: empty list") << int(PicturePage) << QByteArray("artworkList") << QByteArray();
    QTest::newRow("inspector: path") << int(PicturePage) << QByteArray("inspectorPath") << QByteArray();
    QTest::newRow("chapter page: button") << int(ChapterPage) << QByteArray("addChapterButton") << QByteArray();
    QTest::newRow("chapter page: selector") << int(ChapterPage) << QByteArray("chapterRecordSelector") << QByteArray();
    QTest::newRow("structure check: button") << int(StructureCheck) << QByteArray("checkCurrentStructureButton")
                                             << QByteArray();
    QTest::newRow("structure check: field") << int(StructureCheck) << QByteArray("mp4ChapterTitleField1") << QByteArray();
    QTest::newRow("structure check: check box") << int(StructureCheck) << QByteArray("mp4TitleAcknowledge")
                                                << QByteArray();
    QTest::newRow("chapter repair: check box") << int(ChapterRepair) << QByteArray("chapterRepairRebuildContents")
                                               << QByteArray();
    QTest::newRow("batch: Apply to") << int(BatchEditor) << QByteArray("batchScope") << QByteArray();
    QTest::newRow("batch: Keep") << int(BatchEditor) << QByteArray("batchAction_title") << QByteArray();
    QTest::newRow("rename: Apply to") << int(FilesWorkspace) << QByteArray("renameScope") << QByteArray();
    QTest::newRow("rename: check box") << int(FilesWorkspace) << QByteArray("renameRegex") << QByteArray();
    QTest::newRow("rename: number") << int(FilesWorkspace) << QByteArray("nameRule_insertAt") << QByteArray();
    QTest::newRow("audio: slider") << int(AudioWorkspace) << QByteArray("timelineZoom") << QByteArray("handle");
}

void TestWindowLook::tabShowsTheFocusMark()
{
    QFETCH(int, stop);
    QFETCH(QByteArray, control);
    QFETCH(QByteArray, part);
    reach(Stop(stop));
    if (QTest::currentTestFailed())
        return;
    if (Stop(stop) == FilesWorkspace && control == "renameRegex")
        showFiles(0);
    QQuickItem* target = nullptr;
    QTRY_VERIFY((target = item(control.constData())) && target->isVisible());
    QQuickItem* mark = part.isEmpty() ? target : target->property(part.constData()).value<QQuickItem*>();
    QVERIFY(mark);

    // The focus on the control before it, from where Tab reaches it.
    QQuickItem* before = target->nextItemInFocusChain(false);
    QVERIFY(before && before != target && !target->isAncestorOf(before));
    before->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(before->hasActiveFocus() && !target->hasActiveFocus());
    reveal(target);
    QVERIFY(fixtures::waitForFrame(window()));
    const QRectF place = fixtures::sceneRect(mark);
    const QImage off = fixtures::pictureAround(window(), mark);

    QTest::keyClick(window(), Qt::Key_Tab);
    QTRY_VERIFY(target->hasActiveFocus());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(fixtures::sceneRect(mark), place);
    const QImage on = fixtures::pictureAround(window(), mark);
    if (!fixtures::ringAround(on, off)) {
        on.save(fixtures::screenshotFolder() + QStringLiteral("/focus-on-%1.png").arg(QString::fromLatin1(control)));
        off.save(fixtures::screenshotFolder() + QStringLiteral("/focus-off-%1.png").arg(QString::fromLatin1(control)));
    }
    QVERIFY(fixtures::ringAround(on, off));
}

// Every page of the Meta workspace on an MP3 with chapters and an ID3v1
// tag, and its two menus.
void TestWindowLook::tourMetaPages()
{
    QVERIFY(openInWindow({mp3_}));
    window()->setProperty("workspaceIndex", 1);
    for (int section = 0; section <= 10; ++section) {
        showSection(section);
        visit(QStringLiteral("Meta page %1").arg(section));
    }
    for (const char* name : {"metadataSectionsMenu", "metadataToolsMenu"}) {
        QObject* menu = object(name);
        openPopup(menu);
        visit(QString::fromLatin1(name));
        seen_.insert(QString::fromLatin1(name));
        closePopup(menu);
    }
}

void TestWindowLook::showChapters()
{
    QVERIFY(openInWindow({mp3_}));
    window()->setProperty("workspaceIndex", 1);
    showSection(10);
    visit(QStringLiteral("Chapters page"));
}

// The chapter edit dialog as `button` on the Chapters page opens it.
void TestWindowLook::openChapterDialog(const char* button)
{
    QObject* edit = object("chapterEditDialog");
    click(item(button));
    QTRY_VERIFY(edit->property("opened").toBool());
    visit(QString::fromLatin1(button));
    shot(QStringLiteral("look-%1.png").arg(QString::fromLatin1(button)));
}

void TestWindowLook::openChapterRepair()
{
    showChapters();
    QObject* repair = object("chapterRepairDialog");
    click(item("chapterRepairButton"));
    QTRY_VERIFY(repair->property("opened").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(repair->property("checkedSource").toBool(), 120000);
    click(item("chapterRepairPreviewButton"));
    QTRY_VERIFY(repair->property("plan").toMap().value("ok").toBool());
    visit(QStringLiteral("chapter repair review"));
    shot(QStringLiteral("look-chapter-repair.png"));
}

// The structure check of an MP4 with chapters, with the chapter editor open
// and every reviewed copy shown.
void TestWindowLook::openStructureCheck()
{
    showChapters();
    QObject* dialog = object("structureCheckDialog");
    click(item("chapterCheckStructureButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    visit(QStringLiteral("structure check"));
    document()->checkFileStructure(QUrl::fromLocalFile(m4a_));
    QTRY_VERIFY_WITH_TIMEOUT(!document()->busy() && dialog->property("hasReport").toBool(), 120000);
    QMetaObject::invokeMethod(dialog, "openChapterEditor");
    QTRY_VERIFY(dialog->property("mp4TitleEditorOpen").toBool());
    QMetaObject::invokeMethod(dialog, "updateTitle", Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("Chorus")));
    QMetaObject::invokeMethod(dialog, "previewChapterEdit");
    QTRY_VERIFY2(dialog->property("mp4TitlePlan").toMap().value("ok").toBool(),
                 qPrintable(dialog->property("mp4TitlePlan").toMap().value("error").toString()));
    // The two rebuilds' reviews as a damaged file shows them.
    dialog->setProperty("mp4RepairPlan", QVariantMap{{"ok", true}});
    dialog->setProperty("mp4TrackPlan", QVariantMap{{"ok", true}});
    visit(QStringLiteral("structure check of an MP4"));
    shot(QStringLiteral("look-structure-check.png"));
}

// The Files workspace over two files on the rule page `ruleTab`.
void TestWindowLook::showFiles(int ruleTab)
{
    if (document()->files().size() != 2)
        QVERIFY(openInWindow({mp3_, plain_}));
    window()->setProperty("workspaceIndex", 2);
    QQuickItem* panel = nullptr;
    QTRY_VERIFY((panel = item("filesPanel")) != nullptr);
    panel->setProperty("ruleTab", ruleTab);
    visit(QStringLiteral("rule page %1").arg(ruleTab));
    shot(QStringLiteral("look-files-%1.png").arg(ruleTab));
}

// The batch editor over two files, as Ctrl+Shift+M opens it in Meta, and a
// selector's list of entries.
void TestWindowLook::openBatchEditor()
{
    QVERIFY(openInWindow({mp3_, plain_}));
    window()->setProperty("workspaceIndex", 1);
    QTest::keyClick(window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QObject* editor = nullptr;
    QTRY_VERIFY((editor = object("batchEditor")) && editor->property("opened").toBool());
    visit(QStringLiteral("batch editor"));
    shot(QStringLiteral("look-batch-editor.png"));
    QObject* list = item("batchAction_title")->property("popup").value<QObject*>();
    openPopup(list);
    visit(QStringLiteral("batch action list"));
    closePopup(list);
}

// The Audio workspace on a stereo file with its metrics and frequency views
// shown, and its processing dialog.
void TestWindowLook::showAudio()
{
    QVERIFY(openInWindow({stereo_}));
    window()->setProperty("workspaceIndex", 0);
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !document()->busy(), 60000);
    click(item("metricsToggle"));
    editor->select(0, 500);
    editor->analyzeSelection();
    QTRY_VERIFY_WITH_TIMEOUT(item("frequencyViewMode") && item("frequencyViewMode")->isVisible(), 60000);
    visit(QStringLiteral("Audio workspace"));
    shot(QStringLiteral("look-audio.png"));
    QObject* processing = object("audioProcessingDialog");
    openPopup(processing);
    visit(QStringLiteral("audio processing"));
    closePopup(processing);
}

// Every dialog and menu the window holds once its workspaces and the batch
// editor have been shown, opened one at a time, and the menus of its bar.
void TestWindowLook::tourWindowPopups()
{
    QVERIFY(openInWindow({mp3_, plain_}));
    window()->setProperty("workspaceIndex", 2);
    QTRY_VERIFY(item("filesPanel") != nullptr);
    window()->setProperty("workspaceIndex", 1);
    QTest::keyClick(window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QObject* editor = nullptr;
    QTRY_VERIFY((editor = object("batchEditor")) && editor->property("opened").toBool());
    closePopup(editor);

    // Opening a dialog may build or drop others.
    QList<QPointer<QObject>> popups;
    for (QObject* candidate : window()->findChildren<QObject*>() + window()->contentItem()->findChildren<QObject*>())
        popups.append(candidate);
    QSet<QObject*> done;
    for (QObject* popup : std::as_const(popups)) {
        // Tips and a selector's list belong to their control; the menus of
        // the bar open from it below.
        if (!popup || !popup->inherits("QQuickPopup") || popup->inherits("QQuickToolTip") || done.contains(popup)
            || (popup->parent() && popup->parent()->inherits("QQuickComboBox")))
            continue;
        auto* parent = popup->property("parent").value<QQuickItem*>();
        if (!parent || !parent->window())
            continue;
        done.insert(popup);
        const QString name = popup->objectName().isEmpty() ? fixtures::qmlTypeChain(popup).value(0) : popup->objectName();
        openPopup(popup);
        visit(name);
        closePopup(popup);
        QTRY_VERIFY_WITH_TIMEOUT(!document()->busy(), 120000);
        if (QTest::currentTestFailed())
            return;
    }

    // The bar's menus side by side, each opened from its title.
    window()->resize(2000, 900);
    QList<QQuickItem*> titles;
    QTRY_VERIFY([&] {
        titles.clear();
        QList<QQuickItem*> pending{window()->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            pending.append(candidate->childItems());
            if (candidate->inherits("QQuickMenuBarItem") && candidate->isVisible())
                titles.append(candidate);
        }
        return titles.size() > 1;
    }());
    for (QQuickItem* title : std::as_const(titles)) {
        QObject* menu = title->property("menu").value<QObject*>();
        click(title);
        QTRY_VERIFY(menu->property("opened").toBool());
        visit(title->property("text").toString());
        closePopup(menu);
    }
}

QTEST_MAIN(TestWindowLook)
#include "tst_window_look.moc"
