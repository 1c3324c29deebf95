// The structure check dialog over the real document on generated files: the
// check lines of an MP3 and of MP4 files (an upper-case ".M4B" included),
// the jumps into the hierarchy of findings, a record picked in it, a check
// cancelled while it runs, and the reviewed MP4 chapter copies: an edit
// (retitle, insert) saved and read back by ffprobe with the original
// unchanged, and list and text-track rebuilds of damaged files saved and
// checked again; only the dialog's own errors, and a file of one chapter
// read in the singular and wrapped at words; a decoder's diagnostic read as
// a sentence, and every key of the tree drawn at once.

#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeySequence>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <functional>
#include <memory>

#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "document_fixtures.h"
#include "mp4_fixtures.h"
#include "window_fixtures.h"

namespace {

QByteArray sha256(const QString& path)
{
    return QCryptographicHash::hash(fixtures::readAll(path), QCryptographicHash::Sha256);
}

}  // namespace

class TestStructureViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        fixtures::installQmlWarningRecorder();
        m_engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_mp3 = mp4fixtures::chapteredMp3(m_dir.path(), "chapters.mp3", {"One", "Two", "Three"});
        QVERIFY(!m_mp3.isEmpty());
        m_m4a = mp4fixtures::chapteredMp4(m_dir.path(), "chapters.m4a", {"Opening", "Verse", "Finale"});
        QVERIFY(!m_m4a.isEmpty());
        m_m4b = m_dir.filePath("BOOK.M4B");
        QVERIFY(QFile::copy(m_m4a, m_m4b));
        // The Nero list's second title "Verse" becomes "Varse": the timeline fails.
        m_conflicting = patched("conflicting.m4a", "chpl", "Verse", 1, 'a');
        QVERIFY(!m_conflicting.isEmpty());
        // The first text sample announces more text than it holds.
        m_damagedSample = patched("damaged.m4a", QByteArray(), QByteArray("\x00\x07Opening", 9), 1, char(0x40));
        QVERIFY(!m_damagedSample.isEmpty());
        // Frames zeroed half way: the strict decode fails at a missing header.
        m_damagedMp3 = m_dir.filePath("damaged.mp3");
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame",
                                     m_damagedMp3}));
        QByteArray bytes = fixtures::readAll(m_damagedMp3);
        bytes.replace(bytes.size() / 2, 2000, QByteArray(2000, '\0'));
        QVERIFY(fixtures::writeAll(m_damagedMp3, bytes));
    }

    void init()
    {
        fixtures::qmlWarnings().clear();
        m_document = std::make_unique<AudioDocument>(nullptr, false);
        m_finished = std::make_unique<QSignalSpy>(m_document.get(), &AudioDocument::operationFinished);
        QQmlComponent component(&m_engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport HeskSablecrest\n"
                          "ApplicationWindow { id: host; width: 1100; height: 900; visible: true\n"
                          "  required property var document\n"
                          "  StructureCheckDialog { document: host.document } }",
                          QUrl("qrc:/test/Host.qml"));
        m_window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{"document", QVariant::fromValue<QObject*>(m_document.get())}})));
        QVERIFY2(m_window, qPrintable(component.errorString()));
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_dialog = find("structureCheckDialog");
        QVERIFY(m_dialog);
        QMetaObject::invokeMethod(m_dialog, "open");
        QTRY_VERIFY(m_dialog->property("opened").toBool());
    }

    void cleanup()
    {
        m_window.reset();
        m_finished.reset();
        m_document.reset();
        QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
    }

    // With nothing open only "Choose File…" works; the file picker checks
    // the chosen file. An MP3 hides the MP4 lines and the jump buttons; an
    // upper-case ".M4B" shows them.
    void checkLinesFollowTheFile()
    {
        QVERIFY(!item("checkCurrentStructureButton")->isEnabled());
        QVERIFY(item("chooseStructureFileButton")->isEnabled());
        QCOMPARE(item("structurePathLabel")->property("text").toString(),
                 QString("Choose a file to inspect, including files that cannot open in the editor."));

        chooseAndCheck(m_mp3);
        QCOMPARE(item("structurePathLabel")->property("text").toString(), QFileInfo(m_mp3).canonicalFilePath());
        QVERIFY(item("structureCheckLine_metadata")->isVisible());
        QVERIFY(!item("structureCheckLine_containerLayout")->isVisible());
        QVERIFY(!item("structureCheckLine_chapterTimeline")->isVisible());
        QVERIFY(!item("showChapterTimelineButton")->isVisible());
        // The MP3's chapters are records in the hierarchy; picking one shows it.
        QQuickItem* graph = item("checkedChapterStructureGraph");
        const QVariantList nodes = graph->property("nodes").toList();
        int two = -1;
        for (int i = 0; i < nodes.size(); ++i)
            if (nodes.at(i).toMap().value("label").toString() == QLatin1String("Chapter: Two"))
                two = i;
        QVERIFY(two > 0);
        QMetaObject::invokeMethod(graph, "recordSelected",
                                  Q_ARG(int, nodes.at(two).toMap().value("index").toInt()));
        QTRY_VERIFY(item("structureSelectedRecord")->isVisible());
        const QStringList shown = labelsUnder(item("structureSelectedRecord"));
        QVERIFY2(shown.value(0).startsWith("Two · "), qPrintable(shown.join('|')));
        QCOMPARE(shown.value(1), QString("0.300–0.600 seconds"));

        chooseAndCheck(m_m4b);
        for (const char* line : {"structureCheckLine_containerLayout", "structureCheckLine_chapterSamples",
                                 "structureCheckLine_chapterTimeline"})
            QTRY_VERIFY2(item(line)->isVisible(), line);
        QVERIFY(item("showChapterTimelineButton")->isVisible());
        QVERIFY(item("showSampleMapButton")->isVisible());
    }

    // A check's detail reads as plain sentences: a decoder's diagnostic
    // without the tag that says where in the decoder it arose. A passed
    // check's detail is drawn in the text's colour, the others' in the
    // warning colour.
    void checkDetailsReadPlainly_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("warning");
        QTest::newRow("failed decode") << m_damagedMp3 << "audioDecode" << "failed" << "Header missing." << true;
        QTest::newRow("passed timeline")
            << m_m4a << "chapterTimeline" << "passed"
            << "3 ordered chapters agree across the text samples, demuxer and recognized chapter lists." << false;
        QTest::newRow("failed timeline")
            << m_conflicting << "chapterTimeline" << "failed"
            << "MP4 chapter list and demuxed timeline disagree at chapter 2: list 'Varse' vs demuxer 'Verse'." << true;
    }

    void checkDetailsReadPlainly()
    {
        QFETCH(QString, file);
        QFETCH(QString, check);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(bool, warning);
        chooseAndCheck(file);
        const QVariantMap reported = m_document->structureCheck().value(check).toMap();
        QCOMPARE(reported.value("status").toString(), status);
        QQuickItem* line = item(qPrintable("structureCheckLine_" + check));
        QVERIFY(line && line->isVisible());
        QQuickItem* shown = line->findChild<QQuickItem*>(QStringLiteral("structureCheckDetail"));
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->property("text").toString(), detail);
        QQmlComponent theme(&m_engine);
        theme.setData("import QtQuick\nimport HeskSablecrest\n"
                      "QtObject { readonly property color text: Theme.text; readonly property color warning: "
                      "Theme.warning }",
                      QUrl("qrc:/test/ThemeColours.qml"));
        std::unique_ptr<QObject> colours(theme.create());
        QVERIFY2(colours, qPrintable(theme.errorString()));
        QCOMPARE(shown->property("color").value<QColor>(),
                 colours->property(warning ? "warning" : "text").value<QColor>());
    }

    // The jump buttons scroll the tree to their branch; a branch the tree
    // does not have leaves it where it is.
    void jumpsScrollTheTree()
    {
        chooseAndCheck(m_damagedSample);
        QQuickItem* list = item("chapterHierarchy");
        QVERIFY(list);
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
        QCOMPARE(list->property("contentY").toReal(), list->property("originY").toReal());
        scrollTo(item("showAtomLayoutButton"));
        fixtures::clickItem(m_window.get(), item("showAtomLayoutButton"));
        QTRY_VERIFY(list->property("contentY").toReal() > list->property("originY").toReal());
        const qreal atAtoms = list->property("contentY").toReal();
        scrollTo(item("showChapterLocationsButton"));
        fixtures::clickItem(m_window.get(), item("showChapterLocationsButton"));
        QTRY_VERIFY(list->property("contentY").toReal() < atAtoms);
        const qreal atLocations = list->property("contentY").toReal();
        QMetaObject::invokeMethod(item("checkedChapterStructureGraph"), "showBranch", Q_ARG(QVariant, "No such branch"));
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        QCOMPARE(list->property("contentY").toReal(), atLocations);

        scrollTo(item("showChapterSamplesButton"));
        fixtures::clickItem(m_window.get(), item("showChapterSamplesButton"));
        shot("structure-check-damaged-m4a.png");
    }

    // At the smallest window and a large one: Page Down turns the report;
    // Tab from the first button passes the jumps (one of them, pressed,
    // brings its branch into sight in the window) and reaches the tree,
    // whose keys move a ring from finding to finding, each in sight; the
    // next Tab brings the end of the report into sight, the one after "Done".
    void keyboardReadsEveryFinding_data()
    {
        windowSizes();
    }

    void keyboardReadsEveryFinding()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        chooseAndCheck(m_damagedSample);
        QQuickItem* flick = item("structureReviewScroll")->property("contentItem").value<QQuickItem*>();
        QQuickItem* choose = item("chooseStructureFileButton");
        choose->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(choose->hasActiveFocus());
        QTest::keyClick(m_window.get(), Qt::Key_PageDown);
        QTRY_VERIFY(flick->property("contentY").toReal() > 0);
        QTest::keyClick(m_window.get(), Qt::Key_PageUp);
        QTRY_COMPARE(flick->property("contentY").toReal(), 0.0);

        QQuickItem* list = item("chapterHierarchy");
        const int atoms = nodeIndex("Atom layout");
        QVERIFY(atoms > 0);
        bool jumped = false;
        for (int press = 0; press < 30 && !list->hasActiveFocus(); ++press) {
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
            QQuickItem* focused = m_window->activeFocusItem();
            QVERIFY(focused);
            QVERIFY2(focused->objectName() != QLatin1String("closeStructureCheckButton"), "Tab skipped the tree");
            if (focused->objectName() == QLatin1String("showAtomLayoutButton")) {
                QTest::keyClick(m_window.get(), Qt::Key_Space);
                QTRY_VERIFY(fixtures::inSight(row(atoms)));
                jumped = true;
            }
        }
        QVERIFY(jumped);
        QVERIFY(list->hasActiveFocus());
        // The keys go on from the branch the jump showed.
        QCOMPARE(list->property("currentIndex").toInt(), atoms);
        QTRY_VERIFY(fixtures::keyboardRowInSight(list, "chapterHierarchyRing"));

        const int last = list->property("count").toInt() - 1;
        const auto press = [&](Qt::Key key, const std::function<bool(int)>& reached) {
            QTest::keyClick(m_window.get(), key);
            QTRY_VERIFY2(reached(list->property("currentIndex").toInt()),
                         qPrintable(QString::number(list->property("currentIndex").toInt())));
            QTRY_VERIFY(fixtures::keyboardRowInSight(list, "chapterHierarchyRing"));
        };
        press(Qt::Key_Home, [](int at) { return at == 0; });
        for (int step = 1; step <= 3; ++step)
            press(Qt::Key_Down, [step](int at) { return at == step; });
        press(Qt::Key_PageDown, [](int at) { return at > 4; });
        press(Qt::Key_End, [last](int at) { return at == last; });
        press(Qt::Key_Up, [last](int at) { return at == last - 1; });
        press(Qt::Key_PageUp, [last](int at) { return at > 0 && at < last - 2; });
        shot(QStringLiteral("structure-tree-keyboard-%1x%2.png").arg(size.width()).arg(size.height()));

        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QQuickItem* end = item("structureReportEnd");
        QTRY_VERIFY(end->hasActiveFocus());
        QTRY_VERIFY(fixtures::inSight(end));
        QVERIFY(fixtures::inSight(fixtures::itemShowingText(m_window.get(), m_document->structureCheck().value("scope").toString())));
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QTRY_COMPARE(m_window->activeFocusItem()->objectName(), QStringLiteral("closeStructureCheckButton"));
    }

    // The tree's keys move the ring and the window draws it at once, with the
    // rows it stands on: every key, End and Page Up too, puts a new frame on
    // the screen without another key.
    void treeKeysRedrawTheWindow_data()
    {
        windowSizes();
    }

    void treeKeysRedrawTheWindow()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        chooseAndCheck(m_damagedSample);
        QQuickItem* list = item("chapterHierarchy");
        QVERIFY(fixtures::scrollIntoView(m_window.get(), item("structureReviewScroll"), list));
        list->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(list->hasActiveFocus());
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_End, Qt::Key_Up, Qt::Key_PageUp, Qt::Key_Home, Qt::Key_PageDown})
            QVERIFY2(fixtures::keyRedrawsList(m_window.get(), list, "chapterHierarchyRing", key),
                     qPrintable(QKeySequence(key).toString()));
    }

    // Every finding of the tree reads whole at the smallest window and a
    // large one: a long one wraps between words onto more lines of its row.
    void findingsReadWhole_data()
    {
        windowSizes();
    }

    void findingsReadWhole()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        chooseAndCheck(m_damagedSample);
        QQuickItem* list = item("chapterHierarchy");
        const int count = list->property("count").toInt();
        QVERIFY(count > 20);
        for (int i = 0; i < count; ++i) {
            QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, i), Q_ARG(int, 0)));
            QQuickItem* shown = row(i);
            QVERIFY(shown);
            // The text of the row's node button.
            QQuickItem* label = nullptr;
            for (QQuickItem* child : shown->childItems())
                if (child->inherits("QQuickAbstractButton"))
                    label = child->property("contentItem").value<QQuickItem*>();
            QVERIFY(label);
            const QString text = label->property("text").toString();
            QVERIFY2(!label->property("truncated").toBool(), qPrintable(text));
            const QRectF lines = label->mapRectToItem(
                shown, QRectF(0, (label->height() - label->property("contentHeight").toReal()) / 2,
                              label->property("contentWidth").toReal(), label->property("contentHeight").toReal()));
            QVERIFY2(QRectF(0, 0, shown->width(), shown->height()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(lines),
                     qPrintable(text));
            const QStringList laidOut = fixtures::laidOutLines(label);
            QVERIFY2(fixtures::breakInsideAWord(laidOut).isEmpty(), qPrintable(laidOut.join('|')));
        }
        shot(QStringLiteral("structure-findings-%1x%2.png").arg(size.width()).arg(size.height()));
    }

    // The reviewed lists of a text-track rebuild by the keyboard, at the
    // smallest window and a large one: Tab from the review button reaches
    // each in turn with a ring on it, and their lines break between words.
    void reviewListsReadByTheKeyboard_data()
    {
        windowSizes();
    }

    void reviewListsReadByTheKeyboard()
    {
        QFETCH(QSize, size);
        resizeWindow(size);
        chooseAndCheck(m_damagedSample);
        QQuickItem* review = item("reviewMp4ChapterTrackRepairButton");
        scrollTo(review);
        fixtures::clickItem(m_window.get(), review);
        QTRY_VERIFY(m_dialog->property("mp4TrackPlan").toMap().value("ok").toBool());
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        const QList<QQuickItem*> lists = fixtures::itemsInPopupOf(review, [](QQuickItem* candidate) {
            return candidate->inherits("QQuickTextArea") && candidate->isVisible()
                   && candidate->property("readOnly").toBool();
        });
        QCOMPARE(lists.size(), 2);
        // The colour of a list's frame: the box around the text draws it.
        const auto frame = [](QQuickItem* list) {
            QQuickItem* box = list->parentItem()->parentItem()->parentItem();
            auto* background = box->property("background").value<QQuickItem*>();
            QObject* border = background ? background->property("border").value<QObject*>() : nullptr;
            return border ? border->property("color").value<QColor>() : QColor();
        };
        const QColor unfocused = frame(lists.first());
        review->forceActiveFocus(Qt::TabFocusReason);
        for (QQuickItem* list : lists) {
            QTest::keyClick(m_window.get(), Qt::Key_Tab);
            QTRY_VERIFY(list->hasActiveFocus());
            QTRY_VERIFY(fixtures::inSight(list->parentItem()->parentItem()));
            QVERIFY(frame(list) != unfocused);
            const QStringList lines = fixtures::editLines(list);
            QVERIFY2(fixtures::breakInsideAWord(lines).isEmpty(), qPrintable(lines.join('|')));
        }
        QCOMPARE(frame(lists.first()), unfocused);
        shot(QStringLiteral("mp4-track-review-keyboard-%1x%2.png").arg(size.width()).arg(size.height()));
    }

    // While a check runs the dialog cannot be closed; "Cancel Check" ends it
    // without a report.
    void cancelWhileChecking()
    {
        QVERIFY(fixtures::openAndWait(*m_document, m_mp3));
        m_finished->clear();
        QVERIFY(item("checkCurrentStructureButton")->isEnabled());
        fixtures::clickItem(m_window.get(), item("checkCurrentStructureButton"));
        QTRY_VERIFY(m_document->busy());
        QCOMPARE(item("structurePathLabel")->property("text").toString(),
                 QString("Checking file identity, metadata, streams and complete audio decode…"));
        QVERIFY(!item("closeStructureCheckButton")->isEnabled());
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QVERIFY(m_dialog->property("visible").toBool());
        QQuickItem* cancel = item("cancelStructureCheckButton");
        QVERIFY(cancel->isVisible());
        fixtures::clickItem(m_window.get(), cancel);
        const QList<QVariant> outcome = fixtures::waitFinished(*m_finished, 120000);
        QCOMPARE(outcome.value(0).toString(), QString("structure-check"));
        // A check that finished before the click still leaves a report; one
        // that was cancelled leaves none.
        if (!outcome.value(1).toBool())
            QVERIFY(!m_document->structureCheck().contains("path"));
        QTRY_VERIFY(!m_document->busy());
        QVERIFY(!cancel->isVisible());
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_dialog->property("visible").toBool());
    }

    // Retitle one chapter and add one after the last, preview, acknowledge
    // and save: ffprobe reads the new chapters from the copy, the original
    // is unchanged and the dialog then shows the copy's check.
    void mp4ChapterEditSavedAsCopy()
    {
        const QByteArray before = sha256(m_m4a);
        chooseAndCheck(m_m4a);
        QVERIFY(!item("reviewMp4ChapterListRepairButton")->isVisible());
        QVERIFY(!item("reviewMp4ChapterTrackRepairButton")->isVisible());
        QQuickItem* review = item("reviewMp4ChapterTitlesButton");
        QVERIFY(review->isVisible());
        scrollTo(review);
        fixtures::clickItem(m_window.get(), review);
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList(), (QStringList{"Opening", "Verse", "Finale"}));
        QCOMPARE(m_dialog->property("mp4StartDraft").toStringList(), (QStringList{"0.000", "2.000", "4.000"}));
        QVERIFY(item("mp4ChapterStartField0")->property("readOnly").toBool());
        QVERIFY(!item("mp4ChapterStartField1")->property("readOnly").toBool());

        scrollTo(item("mp4ChapterTitleField1"));
        fixtures::typeOver(m_window.get(), item("mp4ChapterTitleField1"), "Chorus");
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList().value(1), QString("Chorus"));
        // After the last chapter (4 s) of a six-second track: halfway, 5 s.
        fixtures::clickItem(m_window.get(), item("insertMp4ChapterButton2"));
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList(),
                     (QStringList{"Opening", "Chorus", "Finale", "New chapter"}));
        QCOMPARE(m_dialog->property("mp4StartDraft").toStringList().value(3), QString("5.000"));

        previewEdit();
        // An edit after the preview drops it and its acknowledgement.
        QVERIFY(item("mp4TitleAcknowledge")->property("checked").toBool());
        scrollTo(item("mp4ChapterTitleField3"));
        fixtures::typeOver(m_window.get(), item("mp4ChapterTitleField3"), "Coda");
        QTRY_VERIFY(m_dialog->property("mp4TitlePlan").toMap().isEmpty());
        QVERIFY(!item("mp4TitleAcknowledge")->property("checked").toBool());
        QVERIFY(!item("saveMp4ChapterTitlesButton")->isVisible());
        previewEdit();
        scrollTo(item("mp4ChapterTitleField2"));
        shot("mp4-chapter-copy-review.png");

        const QString copy = m_dir.filePath("edited.m4a");
        saveThrough("saveMp4ChapterTitlesButton", "mp4TitleCopyDialog", copy, "mp4-chapter-edit-copy");
        QCOMPARE(sha256(m_m4a), before);
        const QJsonArray chapters = mp4fixtures::ffprobeChapters(copy);
        QStringList titles;
        QStringList starts;
        for (const QJsonValue& chapter : chapters) {
            titles.append(chapter.toObject().value("tags").toObject().value("title").toString());
            starts.append(QString::number(chapter.toObject().value("start_time").toString().toDouble(), 'f', 3));
        }
        QCOMPARE(titles, (QStringList{"Opening", "Chorus", "Finale", "Coda"}));
        QCOMPARE(starts, (QStringList{"0.000", "2.000", "4.000", "5.000"}));
        // The report is the copy's now, and the editor is closed.
        QTRY_COMPARE(m_document->structureCheck().value("path").toString(), QFileInfo(copy).canonicalFilePath());
        QVERIFY(!m_dialog->property("mp4TitleEditorOpen").toBool());
        QVERIFY(m_dialog->property("mp4TitleDraft").toStringList().isEmpty());
    }

    // The editor's own bounds: the first start after deleting the first
    // chapter, the last chapter kept, 255 chapters at most.
    void mp4ChapterEditorBounds()
    {
        chooseAndCheck(m_m4a);
        scrollTo(item("reviewMp4ChapterTitlesButton"));
        fixtures::clickItem(m_window.get(), item("reviewMp4ChapterTitlesButton"));
        QTRY_VERIFY(m_dialog->property("mp4TitleEditorOpen").toBool());
        scrollTo(item("deleteMp4ChapterButton0"));
        fixtures::clickItem(m_window.get(), item("deleteMp4ChapterButton0"));
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList(), (QStringList{"Verse", "Finale"}));
        QCOMPARE(m_dialog->property("mp4StartDraft").toStringList(), (QStringList{"0.000", "4.000"}));
        scrollTo(item("deleteMp4ChapterButton1"));
        fixtures::clickItem(m_window.get(), item("deleteMp4ChapterButton1"));
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList(), QStringList{"Verse"});
        QTRY_VERIFY(!item("deleteMp4ChapterButton0")->isEnabled());
        QMetaObject::invokeMethod(m_dialog, "deleteChapter", Q_ARG(QVariant, 0));
        QCOMPARE(m_dialog->property("mp4TitleDraft").toStringList(), QStringList{"Verse"});

        draftChapters(255);
        QTRY_VERIFY(item("insertMp4ChapterButton254") != nullptr);
        QVERIFY(!item("insertMp4ChapterButton0")->isEnabled());
        QVERIFY(!item("insertMp4ChapterButton254")->isEnabled());
        QMetaObject::invokeMethod(m_dialog, "insertChapter", Q_ARG(QVariant, 10));
        QCOMPARE(m_dialog->property("mp4TitleDraft").toStringList().size(), 255);
    }

    // An MP4 report with its chapter representations listed and the chapter
    // editor open, dropped while the dialog is closed (a file opened in the
    // editor clears the check): the window still lays the dialog out at a new
    // size, and the dialog opens empty.
    void reportDroppedWhileClosed()
    {
        chooseAndCheck(m_m4a);
        QVERIFY(!m_document->structureCheck().value("containerLayout").toMap().value("chapterModels").toList().isEmpty());
        scrollTo(item("reviewMp4ChapterTitlesButton"));
        fixtures::clickItem(m_window.get(), item("reviewMp4ChapterTitlesButton"));
        QTRY_VERIFY(item("mp4ChapterTitleField2") != nullptr);
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_dialog->property("visible").toBool());

        QVERIFY(fixtures::openAndWait(*m_document, m_mp3));
        QTRY_VERIFY(!m_dialog->property("hasReport").toBool());
        QVERIFY(m_dialog->property("mp4TitleDraft").toStringList().isEmpty());
        m_window->resize(760, 620);
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        m_window->resize(1100, 900);
        QVERIFY(fixtures::waitForFrame(m_window.get()));

        QMetaObject::invokeMethod(m_dialog, "open");
        QTRY_VERIFY(m_dialog->property("opened").toBool());
        QCOMPARE(item("structurePathLabel")->property("text").toString(),
                 QString("Choose a file to inspect, including files that cannot open in the editor."));
    }

    // A conflicting chapter list is rebuilt from the timeline, a damaged text
    // sample from the list; each copy is saved and then checked in the dialog.
    void mp4RebuildsSavedAndChecked_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("review");
        QTest::addColumn<QString>("acknowledge");
        QTest::addColumn<QString>("save");
        QTest::addColumn<QString>("saveDialog");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("repairedCheck");
        QTest::newRow("chapter list") << "conflicting.m4a" << "reviewMp4ChapterListRepairButton" << "mp4RepairAcknowledge"
                                      << "saveMp4ChapterListCopyButton" << "mp4RepairCopyDialog"
                                      << "mp4-chapter-repair-copy" << "chapterTimeline";
        QTest::newRow("text track") << "damaged.m4a" << "reviewMp4ChapterTrackRepairButton" << "mp4TrackAcknowledge"
                                    << "saveMp4ChapterTrackCopyButton" << "mp4TrackCopyDialog"
                                    << "mp4-chapter-track-copy" << "chapterSamples";
    }

    void mp4RebuildsSavedAndChecked()
    {
        QFETCH(QString, source);
        QFETCH(QString, review);
        QFETCH(QString, acknowledge);
        QFETCH(QString, save);
        QFETCH(QString, saveDialog);
        QFETCH(QString, kind);
        QFETCH(QString, repairedCheck);

        const QString damaged = m_dir.filePath(source);
        const QByteArray before = sha256(damaged);
        chooseAndCheck(damaged);
        QCOMPARE(m_document->structureCheck().value(repairedCheck).toMap().value("status").toString(), QString("failed"));
        QVERIFY(!item("reviewMp4ChapterTitlesButton")->isVisible());
        QQuickItem* reviewButton = item(qPrintable(review));
        QVERIFY(reviewButton->isVisible());
        scrollTo(reviewButton);
        fixtures::clickItem(m_window.get(), reviewButton);
        QQuickItem* saveButton = item(qPrintable(save));
        QTRY_VERIFY(saveButton->isVisible());
        QVERIFY(!saveButton->isEnabled());
        QQuickItem* box = item(qPrintable(acknowledge));
        scrollTo(box);
        fixtures::clickItem(m_window.get(), box);
        QTRY_VERIFY(saveButton->isEnabled());
        if (kind.endsWith("track-copy"))
            shot("mp4-chapter-track-rebuild-review.png");

        const QString copy = m_dir.filePath("rebuilt-" + source);
        saveThrough(qPrintable(save), qPrintable(saveDialog), copy, kind);
        QCOMPARE(sha256(damaged), before);
        QTRY_COMPARE(m_document->structureCheck().value("path").toString(), QFileInfo(copy).canonicalFilePath());
        QCOMPARE(m_document->structureCheck().value(repairedCheck).toMap().value("status").toString(), QString("passed"));
        QTRY_COMPARE(item("structurePathLabel")->property("text").toString(), QFileInfo(copy).canonicalFilePath());
        QVERIFY(m_dialog->property("mp4RepairPlan").toMap().isEmpty());
        QVERIFY(m_dialog->property("mp4TrackPlan").toMap().isEmpty());
        QCOMPARE(mp4fixtures::ffprobeChapters(copy).size(), 3);
    }

    // Row labels up to "Chapter 255" fit their cells, so the fields beside
    // them line up and no label runs under a field.
    void chapterRowLabelsFitTheirCells()
    {
        // The main window's text size at the default adjustment: 13 + 4 pixels.
        QFont font = m_window->property("font").value<QFont>();
        font.setPixelSize(17);
        m_window->setProperty("font", font);
        draftChapters(120);
        m_dialog->setProperty("mp4TitleEditorOpen", true);
        QQuickItem* first = nullptr;
        QQuickItem* last = nullptr;
        QTRY_VERIFY((first = item("mp4ChapterStartField0")) && (last = item("mp4ChapterStartField119")));
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
        QCOMPARE(last->x(), first->x());
        for (QQuickItem* field : {first, last}) {
            QQuickItem* label = field->parentItem()->childItems().value(0);
            QVERIFY(label && label->inherits("QQuickLabel"));
            QVERIFY2(label->x() + label->implicitWidth() <= field->x(), qPrintable(label->property("text").toString()));
        }
    }

    // The dialog opens on its first button; Enter presses it.
    void keyboardStartsOnTheFirstButton()
    {
        QTRY_VERIFY(m_window->activeFocusItem());
        QCOMPARE(m_window->activeFocusItem()->objectName(), QStringLiteral("chooseStructureFileButton"));
        QTest::keyClick(m_window.get(), Qt::Key_Return);
        QObject* picker = find("structureFileDialog");
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        QVERIFY(picker->property("visible").toBool());
        QCOMPARE(files->windowTitle(), QStringLiteral("Check an audio file's structure"));
        fixtures::pressEscape(files);
        QTRY_VERIFY(!picker->property("visible").toBool());
    }

    // The save dialog of the edited chapter copy, answered by typing: a name
    // without an extension gets the checked file's suffix; a destination the
    // copy refuses says why under the button, in view, not only in the
    // document's status.
    void typedCopyNameGetsTheSourceSuffix()
    {
        const QByteArray before = sha256(m_m4a);
        chooseAndCheck(m_m4a);
        editAndPreview("Chorus");

        // A folder that does not exist.
        typeIntoSaveDialog("No such folder/copy");
        QCOMPARE(fixtures::waitFinished(*m_finished, 180000), (QList<QVariant>{"mp4-chapter-edit-copy", false}));
        QQuickItem* refusal = item("mp4TitleCopyRefusal");
        QTRY_VERIFY(refusal->isVisible());
        QCOMPARE(refusal->property("text").toString(),
                 QStringLiteral("Choose a new same-format file in an existing folder; existing files and links are protected."));
        QQuickItem* scroll = item("structureReviewScroll");
        QTRY_VERIFY(QRectF(scroll->mapToScene({0, 0}), scroll->size())
                        .contains(QRectF(refusal->mapToScene({0, 0}), refusal->size())));
        shot("dialogs-chapter-copy-refusal.png");

        // A bare name, in the checked file's folder.
        typeIntoSaveDialog("Bare copy");
        QCOMPARE(fixtures::waitFinished(*m_finished, 180000), (QList<QVariant>{"mp4-chapter-edit-copy", true}));
        const QString copy = m_dir.filePath("Bare copy.m4a");
        QVERIFY2(QFileInfo::exists(copy), qPrintable(m_document->status()));
        QCOMPARE(mp4fixtures::ffprobeChapters(copy).at(1).toObject().value("tags").toObject().value("title").toString(),
                 QStringLiteral("Chorus"));
        QCOMPARE(sha256(m_m4a), before);
    }

    // An earlier failure of something else (here an open refused for its
    // video stream) stays out of the dialog; a check that cannot run says
    // why in it, also when the dialog is opened again.
    void showsOnlyItsOwnError()
    {
        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_dialog->property("visible").toBool());
        const QString video = m_dir.filePath("clip.mp4");
        QVERIFY(fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "color=c=red:s=16x16:d=1",
                                     "-map", "0:a", "-map", "1:v", "-c:v", "mpeg4", "-c:a", "aac", video}));
        m_finished->clear();
        m_document->requestOpen(QUrl::fromLocalFile(video));
        QCOMPARE(fixtures::waitFinished(*m_finished, 60000), (QList<QVariant>{"open", false}));
        const QString earlier = m_document->error();
        QCOMPARE(earlier, QStringLiteral("Choose audio-only files; video and additional streams are protected."));

        QMetaObject::invokeMethod(m_dialog, "open");
        QTRY_VERIFY(m_dialog->property("opened").toBool());
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        QVERIFY(!fixtures::itemShowingText(m_window.get(), earlier));
        QVERIFY(!item("structureCheckError")->isVisible());

        const QString empty = m_dir.filePath("empty.m4a");
        QVERIFY(fixtures::writeAll(empty, QByteArray()));
        QObject* picker = find("structureFileDialog");
        fixtures::clickItem(m_window.get(), item("chooseStructureFileButton"));
        QTRY_VERIFY(picker->property("visible").toBool());
        fixtures::answerNextDialog(empty);
        QCOMPARE(fixtures::waitFinished(*m_finished, 60000), (QList<QVariant>{"structure-check", false}));
        const QString own = m_document->error();
        QVERIFY(!own.isEmpty() && own != earlier);
        QTRY_VERIFY(item("structureCheckError")->isVisible());
        QCOMPARE(item("structureCheckError")->property("text").toString(), own);

        QTest::keyClick(m_window.get(), Qt::Key_Escape);
        QTRY_VERIFY(!m_dialog->property("visible").toBool());
        QMetaObject::invokeMethod(m_dialog, "open");
        QTRY_VERIFY(m_dialog->property("opened").toBool());
        QVERIFY(item("structureCheckError")->isVisible());
    }

    // An MP4 with one chapter: its counts read in the singular, and the lines
    // that carry them wrap between words at every width down to a narrow
    // window, never inside one.
    void oneChapterReadsAndWrapsAtWords()
    {
        const QString single = mp4fixtures::chapteredMp4(m_dir.path(), "single.m4a", {"Only"});
        QVERIFY(!single.isEmpty());
        chooseAndCheck(single);
        const QString path = QFileInfo(single).canonicalFilePath();
        QCOMPARE(m_document->structureCheck().value("path").toString(), path);

        const QList<QQuickItem*> models = visualItems("structureChapterModel");
        QStringList texts;
        for (QQuickItem* label : models)
            texts.append(label->property("text").toString());
        texts.sort();
        QCOMPARE(texts, (QStringList{
                            "MP4 chapter representation · nero-chpl · parsed · moov/udta/chpl · 1 entry/reference",
                            "MP4 chapter representation · quicktime-track-reference · references-only · "
                            "moov/trak/tref/chap · 1 entry/reference"}));
        QCOMPARE(labelsUnder(item("structureCheckLine_chapterTimeline")).value(1),
                 QStringLiteral("1 ordered chapter agrees across the text samples, demuxer and recognized chapter "
                                "lists."));
        QCOMPARE(labelsUnder(item("structureCheckLine_chapterSamples")).value(1),
                 QStringLiteral("1 referenced text sample resolved through sample timing, chunk mapping and media "
                                "bytes."));
        QStringList nodes;
        for (const QVariant& node : item("checkedChapterStructureGraph")->property("nodes").toList())
            nodes.append(node.toMap().value("label").toString());
        QVERIFY2(nodes.filter("Nero chapter list · 1 entry").size() == 1, qPrintable(nodes.join('\n')));

        // The widths at which the longer line's last words meet the edge.
        QList<QQuickItem*> wrapped = models;
        wrapped << labelsIn(item("structureCheckLine_chapterTimeline")).value(1)
                << labelsIn(item("structureCheckLine_chapterSamples")).value(1);
        qreal longest = 0;
        for (QQuickItem* label : wrapped)
            longest = qMax(longest, label->implicitWidth());
        // Below the dialog's widest, the lines are as much narrower as the window.
        const auto resize = [this](int width) {
            m_window->resize(width, m_window->height());
            QTRY_COMPARE(m_dialog->property("width").toReal(), qMin(900.0, width - 32.0));
            QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
        };
        resize(800);
        const qreal frame = m_window->width() - models.first()->width();
        for (qreal width = longest; width > longest - 200; width -= 7) {
            resize(int(frame + width));
            QVERIFY(qAbs(models.first()->width() - width) < 1);
            for (QQuickItem* label : wrapped) {
                const QStringList lines = fixtures::laidOutLines(label);
                QCOMPARE(lines.size(), label->property("lineCount").toInt());
                QVERIFY2(fixtures::breakInsideAWord(lines).isEmpty(), qPrintable(lines.join('|')));
            }
        }
        shot("structure-check-one-chapter-narrow.png");
    }

    // Before a check the file's line is a sentence: at every width where it
    // takes more than one line, down to a narrow window, it breaks between
    // words, never inside one. Only a checked file's path breaks anywhere.
    void fileLineProseWrapsAtWords()
    {
        QQuickItem* label = item("structurePathLabel");
        QCOMPARE(label->property("text").toString(),
                 QString("Choose a file to inspect, including files that cannot open in the editor."));
        const auto resize = [this](int width) {
            m_window->resize(width, m_window->height());
            QTRY_COMPARE(m_dialog->property("width").toReal(), qMin(900.0, width - 32.0));
            QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
        };
        resize(800);
        const qreal frame = m_window->width() - label->width();
        const qreal whole = label->implicitWidth();
        int wrapped = 0;
        for (qreal width = whole; width > whole - 250; width -= 7) {
            resize(int(frame + width));
            QVERIFY(qAbs(label->width() - width) < 1);
            const QStringList lines = fixtures::laidOutLines(label);
            QCOMPARE(lines.size(), label->property("lineCount").toInt());
            wrapped += lines.size() > 1;
            QVERIFY2(fixtures::breakInsideAWord(lines).isEmpty(), qPrintable(lines.join('|')));
        }
        QVERIFY(wrapped > 0);
        shot("structure-check-prose-narrow.png");
    }

    // A report at the check's bounds (1,024 atoms, 255 samples, 2,048
    // records) reaching the open dialog over a stand-in document: the time
    // to its first frame is printed; a protected record picked in the tree shows its
    // reason, and a timeline without entries shows no jump buttons.
    void boundedReportFirstRender()
    {
        QVariantList records{QVariantMap{{"kind", "chapter"}, {"elementId", "locked"}, {"readOnly", true},
                                         {"reason", "Compressed frame"}}};
        for (int i = 0; i < 2047; ++i)
            records.append(QVariantMap{{"kind", "chapter"}, {"elementId", QString("c%1").arg(i)},
                                       {"title", QString("Chapter %1").arg(i)}, {"startTime", i}, {"endTime", i + 1}});
        const QVariantMap report = mp4fixtures::boundedStructureReport("/music/book.m4b", records);
        m_window.reset();
        QQmlComponent component(&m_engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport HeskSablecrest\n"
                          "ApplicationWindow { id: host; width: 1100; height: 900; visible: true\n"
                          "  required property var report\n"
                          "  property var standIn: ({ structureCheck: host.report, busy: false, loaded: true, error: \"\" })\n"
                          "  StructureCheckDialog { document: host.standIn } }",
                          QUrl("qrc:/test/BoundHost.qml"));
        m_window.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties({{"report", QVariantMap()}})));
        QVERIFY2(m_window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_dialog = find("structureCheckDialog");
        QMetaObject::invokeMethod(m_dialog, "open");
        QTRY_VERIFY(m_dialog->property("opened").toBool());
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        // The report arrives while the dialog is open, as a finished check's does.
        QSignalSpy swapped(m_window.get(), &QQuickWindow::frameSwapped);
        QElapsedTimer timer;
        timer.start();
        m_window->setProperty("report", report);
        QVERIFY(swapped.wait(60000));
        qInfo("first frame of the open check dialog after a report at the bounds: %lld ms", timer.elapsed());

        const QVariantList nodes = item("checkedChapterStructureGraph")->property("nodes").toList();
        QCOMPARE(nodes.last().toMap().value("label").toString(),
                 QString("Graph display limit reached; all records remain preserved."));
        QVERIFY(!item("showChapterTimelineButton")->isVisible());
        QMetaObject::invokeMethod(item("checkedChapterStructureGraph"), "recordSelected", Q_ARG(int, 0));
        QTRY_VERIFY(item("structureSelectedRecord")->isVisible());
        QCOMPARE(labelsUnder(item("structureSelectedRecord")), QStringList{"Protected record · Compressed frame"});
    }

private:
    // The rows of a test run at the smallest window and at a large one.
    static void windowSizes()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << QSize(800, 640);
        QTest::newRow("large") << QSize(1100, 900);
    }

    // Sizes the window and waits until the dialog follows.
    void resizeWindow(const QSize& size)
    {
        m_window->resize(size);
        QTRY_COMPARE(m_dialog->property("width").toReal(), qMin(900.0, size.width() - 32.0));
        QTRY_COMPARE(m_dialog->property("height").toReal(), qMin(760.0, size.height() - 48.0));
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
    }

    // The position in the tree of the first finding that begins with `prefix`.
    int nodeIndex(const QString& prefix) const
    {
        const QVariantList nodes = item("checkedChapterStructureGraph")->property("nodes").toList();
        for (int i = 0; i < nodes.size(); ++i)
            if (nodes.at(i).toMap().value("label").toString().startsWith(prefix))
                return i;
        return -1;
    }

    // The row of the tree's node at `index`, when the tree has made it.
    QQuickItem* row(int index) const { return fixtures::viewRow(item("chapterHierarchy"), index); }

    // Puts `count` chapters ("C0", "C1", … 20 ms apart) in the editor's draft.
    void draftChapters(int count)
    {
        QStringList titles;
        QStringList starts;
        for (int i = 0; i < count; ++i) {
            titles.append(QString("C%1").arg(i));
            starts.append(QString::number(i * 0.02, 'f', 3));
        }
        m_dialog->setProperty("mp4TitleDraft", titles);
        m_dialog->setProperty("mp4StartDraft", starts);
    }

    // Opens the chapter editor, retitles the second chapter, previews and
    // acknowledges the change.
    void editAndPreview(const QString& title)
    {
        QQuickItem* review = item("reviewMp4ChapterTitlesButton");
        scrollTo(review);
        fixtures::clickItem(m_window.get(), review);
        QTRY_VERIFY(m_dialog->property("mp4TitleEditorOpen").toBool());
        scrollTo(item("mp4ChapterTitleField1"));
        fixtures::typeOver(m_window.get(), item("mp4ChapterTitleField1"), title);
        QTRY_COMPARE(m_dialog->property("mp4TitleDraft").toStringList().value(1), title);
        previewEdit();
    }

    // Presses "Save Edited Chapter Copy…" and types `name` into its save
    // dialog's name field, then presses the dialog's Save.
    void typeIntoSaveDialog(const QString& name)
    {
        m_finished->clear();
        QQuickItem* save = item("saveMp4ChapterTitlesButton");
        scrollTo(save);
        fixtures::clickItem(m_window.get(), save);
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        QCOMPARE(fixtures::nameField(files)->text(), QString());
        fixtures::typeName(files, name);
        QVERIFY(fixtures::acceptButton(files)->isEnabled());
        fixtures::clickAccept(files);
    }

    void previewEdit()
    {
        QQuickItem* preview = item("previewMp4ChapterTitlesButton");
        scrollTo(preview);
        fixtures::clickItem(m_window.get(), preview);
        QTRY_VERIFY2(m_dialog->property("mp4TitlePlan").toMap().value("ok").toBool(),
                     qPrintable(m_dialog->property("mp4TitlePlan").toMap().value("error").toString()));
        QQuickItem* save = item("saveMp4ChapterTitlesButton");
        QTRY_VERIFY(save->isVisible());
        QVERIFY(!save->isEnabled());
        QQuickItem* box = item("mp4TitleAcknowledge");
        scrollTo(box);
        fixtures::clickItem(m_window.get(), box);
        QTRY_VERIFY(save->isEnabled());
    }

    // Presses `button`, answers its save dialog with `copy` and waits for the
    // copy job `kind` to succeed.
    void saveThrough(const char* button, const char* saveDialog, const QString& copy, const QString& kind)
    {
        m_finished->clear();
        scrollTo(item(button));
        fixtures::clickItem(m_window.get(), item(button));
        QObject* picker = find(saveDialog);
        QVERIFY(picker);
        QTRY_VERIFY(picker->property("visible").toBool());
        fixtures::answerNextDialog(copy);
        QVERIFY(!picker->property("visible").toBool());
        const QList<QVariant> outcome = fixtures::waitFinished(*m_finished, 180000);
        QVERIFY2(outcome == (QList<QVariant>{kind, true}),
                 qPrintable(m_document->status() + " / " + m_document->error()));
        QVERIFY(QFileInfo::exists(copy));
    }

    QString patched(const QString& name, const QByteArray& after, const QByteArray& anchor, int at, char byte)
    {
        QByteArray bytes = fixtures::readAll(m_m4a);
        const qsizetype start = after.isEmpty() ? 0 : bytes.indexOf(after);
        const qsizetype found = start < 0 ? -1 : bytes.indexOf(anchor, start);
        const QString path = m_dir.filePath(name);
        if (found < 0 || !fixtures::writeAll(path, bytes.replace(found + at, 1, QByteArray(1, byte))))
            return {};
        return path;
    }

    QObject* find(const char* name) const { return fixtures::findInWindow(m_window.get(), name); }

    QQuickItem* item(const char* name) const
    {
        if (QQuickItem* found = fixtures::itemInWindow(m_window.get(), name))
            return found;
        return fixtures::itemInScene(m_window.get(), name);
    }

    // The shown labels under `parent`, in order.
    static QList<QQuickItem*> labelsIn(QQuickItem* parent)
    {
        QList<QQuickItem*> labels;
        for (QQuickItem* child : parent->childItems())
            if (child->inherits("QQuickLabel") && child->isVisible())
                labels.append(child);
        return labels;
    }

    // The texts of the labels under `parent`, in order.
    static QStringList labelsUnder(QQuickItem* parent)
    {
        QStringList texts;
        for (QQuickItem* label : labelsIn(parent))
            texts.append(label->property("text").toString());
        return texts;
    }

    // Items named `name` in the window's scene, delegates of lists included.
    QList<QQuickItem*> visualItems(const QString& name) const
    {
        QList<QQuickItem*> found;
        QList<QQuickItem*> pending{m_window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            if (candidate->objectName() == name && candidate->isVisible())
                found.append(candidate);
            pending.append(candidate->childItems());
        }
        return found;
    }

    // Picks `path` in the file picker and waits for its check.
    void chooseAndCheck(const QString& path)
    {
        m_finished->clear();
        QObject* picker = find("structureFileDialog");
        QVERIFY(picker);
        fixtures::clickItem(m_window.get(), item("chooseStructureFileButton"));
        QTRY_VERIFY(picker->property("visible").toBool());
        QVERIFY(m_dialog->property("filePickerOpen").toBool());
        fixtures::answerNextDialog(path);
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));
        QTRY_VERIFY(!m_dialog->property("filePickerOpen").toBool());
        QVERIFY(QQuickTest::qWaitForPolish(m_window.get(), 30000));
    }

    // Scrolls the dialog so that `target` is in view.
    void scrollTo(QQuickItem* target)
    {
        QVERIFY(fixtures::scrollIntoView(m_window.get(), item("structureReviewScroll"), target));
    }

    void shot(const QString& name)
    {
        QVERIFY(fixtures::waitForFrame(m_window.get()));
        const QString path = QDir(fixtures::screenshotFolder()).filePath(name);
        QVERIFY(m_window->grabWindow().save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

    QTemporaryDir m_dir;
    QString m_mp3;
    QString m_m4a;
    QString m_m4b;
    QString m_conflicting;
    QString m_damagedSample;
    QString m_damagedMp3;
    QQmlEngine m_engine;
    std::unique_ptr<AudioDocument> m_document;
    std::unique_ptr<QSignalSpy> m_finished;
    std::unique_ptr<QQuickWindow> m_window;
    QObject* m_dialog = nullptr;
};

QTEST_MAIN(TestStructureViews)
#include "tst_structure_views.moc"
