// The Chapters page of the Meta workspace in the real window with the real
// document on an MP3 whose CHAP/CTOC frames ffmpeg wrote: the buttons'
// bounds, the seconds the edit dialog accepts or refuses, records edited
// and added through the dialog and written (mutagen reads the frames back),
// a chapter repair ticked, previewed, acknowledged, staged from a passing
// check of the same file and written, its removed records' lines breaking
// between words at the largest text, the MP4 chapter copy review of the
// structure check at the window's smallest size, and the record's details,
// scrolled out of the page's view, drawn nowhere when the next file shows.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QKeySequence>
#include <QWheelEvent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "document_fixtures.h"
#include "mp4_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// mutagen's reading of the ID3 chapters: {element: [start, end, title]} and
// the child lists of every CTOC.
const char* kChapterFrames =
    "t = ID3(sys.argv[1])\n"
    "chaps = {f.element_id: [f.start_time, f.end_time, str(f.sub_frames.get('TIT2', ''))] for f in t.getall('CHAP')}\n"
    "tocs = [list(f.child_element_ids) for f in t.getall('CTOC')]\n"
    "print(json.dumps({'chapters': chaps, 'tocs': tocs}))";

}  // namespace

class TestChapterViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        fixtures::installQmlWarningRecorder();
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_mp3 = mp4fixtures::chapteredMp3(m_dir.path(), "chapters.mp3", {"One", "Two", "Three"},
                                          {"-metadata", "title=Chaptered"});
        QVERIFY(!m_mp3.isEmpty());
        m_plain = fixtures::renderTone(m_dir.path(), QStringLiteral("plain.mp3"),
                                       {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "4"});
        QVERIFY(!m_plain.isEmpty());
        // Enough chapters that the reviewed lists scroll in themselves.
        QStringList titles;
        for (int i = 1; i <= 9; ++i)
            titles.append(QStringLiteral("Part %1").arg(i));
        m_m4a = mp4fixtures::chapteredMp4(m_dir.path(), "book.m4a", titles);
        QVERIFY(!m_m4a.isEmpty());
        // More chapters than the tree shows at once, padded with silence to
        // the end of the last; in ID3v2.3, where ffmpeg writes the size of a
        // contents frame this long as the version reads it.
        QStringList sixty;
        for (int i = 1; i <= 60; ++i)
            sixty.append(QStringLiteral("Scene %1").arg(i));
        m_sixty = mp4fixtures::chapteredMp3(m_dir.path(), "sixty.mp3", sixty,
                                          {"-af", "apad=whole_dur=19", "-id3v2_version", "3"});
        QVERIFY(!m_sixty.isEmpty());
    }

    void init() { fixtures::qmlWarnings().clear(); }

    void cleanup()
    {
        m_finished.reset();
        m_session.reset();
        QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
    }

    // Without records only adding a chapter is offered; a chapter added
    // through the dialog becomes the selected record.
    void buttonsFollowTheRecords()
    {
        start(m_plain);
        QCOMPARE(document()->chapters().size(), 0);
        QVERIFY(item("addChapterButton")->isEnabled());
        QVERIFY(!item("addChapterTocButton")->isEnabled());
        QVERIFY(!item("editChapterButton")->isEnabled());
        QVERIFY(!item("removeChapterButton")->isEnabled());
        QCOMPARE(item("chapterPreview")->property("text").toString(), QString("No chapters. Add a chapter to begin."));

        click(item("addChapterButton"));
        QObject* dialog = find("chapterEditDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QString("Edit chapter"));
        QTRY_VERIFY(item("chapterIdField")->hasActiveFocus());
        fixtures::typeText(window(), "intro");
        fixtures::typeOver(window(), item("chapterTitleField"), "Intro");
        fixtures::typeOver(window(), item("chapterEndField"), "0.5");
        click(item("chapterApplyButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(document()->chapters().size(), 1);
        const QVariantMap added = document()->chapters().first().toMap();
        QCOMPARE(added.value("elementId").toString(), QString("intro"));
        QCOMPARE(added.value("endTime").toLongLong(), 500);
        QVERIFY(added.value("titlePresent").toBool());
        QTRY_VERIFY(item("addChapterTocButton")->isEnabled());
        QVERIFY(item("editChapterButton")->isEnabled());
        QVERIFY(item("chapterPreview")->property("text").toString().startsWith("Intro\nID: intro\n0.000–0.500 seconds"));

        // A title cleared in the dialog keeps the record's title frame.
        click(item("editChapterButton"));
        QTRY_VERIFY(find("chapterEditDialog")->property("opened").toBool());
        fixtures::typeOver(window(), item("chapterTitleField"), "");
        QTest::keyClick(window(), Qt::Key_Backspace);
        click(item("chapterApplyButton"));
        QTRY_VERIFY(!find("chapterEditDialog")->property("visible").toBool());
        QCOMPARE(document()->chapters().first().toMap().value("title").toString(), QString());
        QVERIFY(document()->chapters().first().toMap().value("titlePresent").toBool());

        // At 512 records nothing more can be added.
        QVariantList full;
        for (int i = 0; i < 512; ++i)
            full.append(QVariantMap{{"kind", "chapter"}, {"elementId", QString("c%1").arg(i)}, {"title", "T"},
                                    {"titlePresent", true}, {"extraFrames", ""}, {"startTime", i}, {"endTime", i + 1},
                                    {"startOffset", QVariant()}, {"endOffset", QVariant()}});
        QVERIFY2(document()->setChapters(full), qPrintable(document()->error()));
        QTRY_VERIFY(!item("addChapterButton")->isEnabled());
        QVERIFY(!item("addChapterTocButton")->isEnabled());
        QVERIFY(item("editChapterButton")->isEnabled());
    }

    // Where the source's chapters cannot change, the page says so, offers
    // no chapter to add, and its editing buttons are off and drawn dimmed,
    // unlike the structure check beside them.
    void editingButtonsOffWhereChaptersCannotChange_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("encoding");
        QTest::newRow("AIFF with an ID3 tag")
            << "tagged.aiff" << QStringList{"-write_id3v2", "1", "-metadata", "title=Tagged"};
        QTest::newRow("MP4") << "plain.m4a" << QStringList{"-c:a", "aac", "-metadata", "title=Plain"};
    }

    void editingButtonsOffWhereChaptersCannotChange()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, encoding);
        const QString path = fixtures::renderTone(m_dir.path(), name, encoding);
        QVERIFY(!path.isEmpty());
        start(path);
        QVERIFY(!document()->chaptersWritable());
        QCOMPARE(document()->chapters().size(), 0);
        QVERIFY(item("chapterWritableWarning")->isVisible());
        QCOMPARE(item("chapterWritableWarning")->property("text").toString(),
                 QStringLiteral("Chapter editing is unavailable for this source."));
        QCOMPARE(item("chapterPreview")->property("text").toString(), QStringLiteral("No chapters."));
        // The colour of the text the button shows.
        const auto textColour = [this](const char* name) {
            QQuickItem* button = item(name);
            QList<QQuickItem*> pending{button->property("contentItem").value<QQuickItem*>()};
            while (!pending.isEmpty()) {
                QQuickItem* candidate = pending.takeFirst();
                if (candidate->property("text") == button->property("text") && candidate->property("color").isValid())
                    return candidate->property("color").value<QColor>();
                pending.append(candidate->childItems());
            }
            return QColor();
        };
        QVERIFY(item("chapterCheckStructureButton")->isEnabled());
        QVERIFY(textColour("chapterCheckStructureButton").isValid());
        for (const char* name : {"addChapterButton", "addChapterTocButton", "editChapterButton", "removeChapterButton"}) {
            QVERIFY2(!item(name)->isEnabled(), name);
            QVERIFY2(textColour(name) != textColour("chapterCheckStructureButton"), name);
        }
    }

    // The seconds the dialog parses itself: three decimals at most, a
    // leading digit, nothing negative, within 32 bits of milliseconds.
    void secondsInTheEditDialog_data()
    {
        QTest::addColumn<QString>("startText");
        QTest::addColumn<QString>("endText");
        QTest::addColumn<bool>("parsed");
        QTest::newRow("point five without a digit") << ".5" << "0.6" << false;
        QTest::newRow("negative") << "-1" << "0.6" << false;
        QTest::newRow("four decimals") << "0.3125" << "0.6" << false;
        QTest::newRow("just past 32 bits") << "0.3" << "4294967.296" << false;
        QTest::newRow("last millisecond of 32 bits") << "0.3" << "4294967.295" << true;
        QTest::newRow("one and a half seconds") << "0.3" << "1.5" << true;
    }

    void secondsInTheEditDialog()
    {
        QFETCH(QString, startText);
        QFETCH(QString, endText);
        QFETCH(bool, parsed);
        start(m_mp3);
        const int chapter = recordIndex("ch1");
        QVERIFY(chapter >= 0);
        const QVariantList before = document()->chapters();
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), chapter);
        click(item("editChapterButton"));
        QObject* dialog = find("chapterEditDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(item("chapterStartField")->property("text").toString(), QString("0.300"));
        fixtures::typeOver(window(), item("chapterStartField"), startText);
        fixtures::typeOver(window(), item("chapterEndField"), endText);
        click(item("chapterApplyButton"));
        const QString refused =
            QStringLiteral("Use nonnegative seconds with up to three decimal places, within 4,294,967.295 seconds.");
        if (!parsed) {
            QTRY_COMPARE(dialog->property("validation").toString(), refused);
            QVERIFY(dialog->property("visible").toBool());
            QCOMPARE(document()->chapters(), before);
            return;
        }
        // Past the parse the document decides; either way the values reach it.
        QTRY_VERIFY(!dialog->property("visible").toBool() || !dialog->property("validation").toString().isEmpty());
        QVERIFY(dialog->property("validation").toString() != refused);
        if (!dialog->property("visible").toBool())
            QCOMPARE(document()->chapters().at(chapter).toMap().value("endTime").toLongLong(),
                     qint64(qRound64(endText.toDouble() * 1000)));
    }

    // A chapter retimed and retitled, a chapter added and the contents
    // children typed with blank lines, written: mutagen reads the frames.
    void editsWrittenAndReadBack()
    {
        start(m_mp3);
        const int chapter = recordIndex("ch1");
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), chapter);
        click(item("editChapterButton"));
        QTRY_VERIFY(find("chapterEditDialog")->property("opened").toBool());
        fixtures::typeOver(window(), item("chapterTitleField"), "Second");
        fixtures::typeOver(window(), item("chapterStartField"), "0.35");
        click(item("chapterApplyButton"));
        QTRY_VERIFY(!find("chapterEditDialog")->property("visible").toBool());
        QCOMPARE(document()->chapters().at(chapter).toMap().value("startTime").toLongLong(), 350);
        QTRY_VERIFY(item("chapterPreview")->property("text").toString().startsWith("Second\nID: ch1"));

        click(item("addChapterButton"));
        QTRY_VERIFY(find("chapterEditDialog")->property("opened").toBool());
        fixtures::typeOver(window(), item("chapterIdField"), "ch9");
        fixtures::typeOver(window(), item("chapterTitleField"), "Coda");
        fixtures::typeOver(window(), item("chapterStartField"), "0.9");
        fixtures::typeOver(window(), item("chapterEndField"), "1");
        click(item("chapterApplyButton"));
        QTRY_VERIFY2(!find("chapterEditDialog")->property("visible").toBool(),
                     qPrintable(find("chapterEditDialog")->property("validation").toString()));

        const int contents = recordIndex(document()->chapters().first().toMap().value("kind") == "toc"
                                             ? document()->chapters().first().toMap().value("elementId").toString()
                                             : tocId());
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), contents);
        click(item("editChapterButton"));
        QTRY_VERIFY(find("chapterEditDialog")->property("opened").toBool());
        QCOMPARE(find("chapterEditDialog")->property("title").toString(), QString("Edit table of contents"));
        item("chapterChildrenField")->setProperty("text", "ch0\n\nch1\n\n\nch2\nch9\n");
        click(item("chapterApplyButton"));
        QTRY_VERIFY2(!find("chapterEditDialog")->property("visible").toBool(),
                     qPrintable(find("chapterEditDialog")->property("validation").toString()));
        QCOMPARE(document()->chapters().at(contents).toMap().value("children").toStringList(),
                 (QStringList{"ch0", "ch1", "ch2", "ch9"}));
        QVERIFY(item("chapterPreview")->property("text").toString().contains("Children:\nch0\nch1\nch2\nch9"));
        shot("chapters-page.png");

        QVERIFY(fixtures::writeDraft(*document(), *m_finished));
        const QVariantMap read = fixtures::mutagenJson(kChapterFrames, m_copy).toMap();
        const QVariantMap chaps = read.value("chapters").toMap();
        QCOMPARE(chaps.value("ch1").toList(), (QVariantList{350, 600, "Second"}));
        QCOMPARE(chaps.value("ch9").toList(), (QVariantList{900, 1000, "Coda"}));
        QCOMPARE(chaps.value("ch0").toList(), (QVariantList{0, 300, "One"}));
        QCOMPARE(read.value("tocs").toList(), (QVariantList{QVariantList{"ch0", "ch1", "ch2", "ch9"}}));
    }

    // One chapter removed by a reviewed repair: the check runs on opening,
    // a tick change drops the target and its acknowledgement, the staged
    // repair is written and mutagen reads the rest under one CTOC.
    void repairStagedAndWritten()
    {
        start(m_mp3);
        QQuickItem* repairButton = item("chapterRepairButton");
        QVERIFY(repairButton->isEnabled());
        m_finished->clear();
        click(repairButton);
        QObject* dialog = find("chapterRepairDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));
        QTRY_VERIFY(dialog->property("checkedSource").toBool());

        int two = -1;
        for (const QVariant& record : document()->originalMetadata().value("chapters").toList())
            if (record.toMap().value("title").toString() == QLatin1String("Two"))
                two = record.toMap().value("sourceIndex").toInt();
        QVERIFY(two >= 0);
        const QByteArray boxName = "chapterRepairSource" + QByteArray::number(two);
        QQuickItem* box = item(boxName.constData());
        QVERIFY(box);
        QTRY_VERIFY(box->isEnabled());
        scrollRepairTo(box);
        click(box);
        QTRY_COMPARE(dialog->property("selectedOrdinals").toList(), QVariantList{two});
        previewRepair(dialog);
        // Unticking and ticking again discards the target.
        scrollRepairTo(box);
        click(box);
        QTRY_VERIFY(dialog->property("plan").toMap().isEmpty());
        QVERIFY(!item("chapterRepairAcknowledge")->property("checked").toBool());
        QVERIFY(!item("chapterRepairStageButton")->isEnabled());
        click(box);
        QTRY_COMPARE(dialog->property("selectedOrdinals").toList(), QVariantList{two});
        previewRepair(dialog);
        QCOMPARE(item("chapterRepairSummary")->property("text").toString(),
                 QString("%1 records removed; %2 target records")
                     .arg(dialog->property("plan").toMap().value("removed").toList().size())
                     .arg(dialog->property("plan").toMap().value("records").toList().size()));
        scrollRepairTo(item("chapterRepairTargetGraph"));
        shot("chapter-repair-target.png");

        click(item("chapterRepairStageButton"));
        QTRY_VERIFY2(!dialog->property("visible").toBool(), qPrintable(document()->error()));
        QVERIFY(document()->chapterRepairStaged());
        QTRY_VERIFY(item("clearChapterRepairButton")->isVisible());
        QVERIFY(!item("chapterRepairButton")->isEnabled());
        QVERIFY(item("chapterWritableWarning")->property("text").toString().startsWith("Chapter repair staged."));

        QVERIFY(fixtures::writeDraft(*document(), *m_finished));
        const QVariantMap read = fixtures::mutagenJson(kChapterFrames, m_copy).toMap();
        QStringList remaining;
        for (const QVariant& frame : read.value("chapters").toMap())
            remaining.append(frame.toList().value(2).toString());
        remaining.sort();
        QCOMPARE(remaining, (QStringList{"One", "Three"}));
        const QVariantList tocs = read.value("tocs").toList();
        QCOMPARE(tocs.size(), 1);
        QCOMPARE(tocs.first().toStringList().size(), 2);

        // The written file no longer matches the check, which drops the
        // hidden dialog's target and its listed removals; the window still
        // lays the dialog out at a new size.
        QTRY_VERIFY(dialog->property("plan").toMap().isEmpty());
        window()->resize(760, 620);
        QVERIFY(fixtures::waitForFrame(window()));
        window()->resize(1280, 980);
        QVERIFY(fixtures::waitForFrame(window()));
    }

    // The structure check opened from the page is the dialog of the check
    // views; the page counts it as modal.
    void structureCheckFromThePage()
    {
        start(m_mp3);
        click(item("chapterCheckStructureButton"));
        QObject* dialog = find("structureCheckDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(find("metadataPanel")->property("modalOpen").toBool());
        m_finished->clear();
        click(item("checkCurrentStructureButton"));
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));
        QTRY_VERIFY(item("checkedChapterStructureGraph")->isVisible());
        click(item("closeStructureCheckButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY(!find("metadataPanel")->property("modalOpen").toBool());
    }

    // On an MP3 of 60 chapters, at the smallest window and a large one: Tab
    // reaches the tree, whose Down and Page Down move a ring from row to
    // row, each in sight; Space picks the record under it; Tab then goes on
    // to the record selector and the record's details, with a ring on them.
    void hierarchyRowsByTheKeyboard_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << QSize(800, 640);
        QTest::newRow("large") << QSize(1280, 980);
    }

    void hierarchyRowsByTheKeyboard()
    {
        QFETCH(QSize, size);
        start(m_sixty);
        QVERIFY(document()->chapters().size() > 60);
        window()->resize(size);
        QTRY_COMPARE(window()->size(), size);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QQuickItem* remove = item("removeChapterButton");
        remove->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(remove->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Tab);
        // The focus is in the tree: on the list, or on its row.
        QQuickItem* list = window()->activeFocusItem();
        while (list && list->objectName() != QLatin1String("chapterHierarchy"))
            list = list->parentItem();
        QVERIFY(list);
        QTRY_VERIFY(fixtures::keyboardRowInSight(list, "chapterHierarchyRing"));
        const int first = list->property("currentIndex").toInt();
        for (int step = 1; step <= 12; ++step) {
            QTest::keyClick(window(), Qt::Key_Down);
            QTRY_COMPARE(list->property("currentIndex").toInt(), first + step);
            QTRY_VERIFY2(fixtures::keyboardRowInSight(list, "chapterHierarchyRing"), qPrintable(QString::number(step)));
        }
        QTest::keyClick(window(), Qt::Key_PageDown);
        QTRY_VERIFY(list->property("currentIndex").toInt() > first + 13);
        QTRY_VERIFY(fixtures::keyboardRowInSight(list, "chapterHierarchyRing"));

        const QVariantList nodes = list->parentItem()->property("nodes").toList();
        const int record = nodes.value(list->property("currentIndex").toInt()).toMap().value("index").toInt();
        QVERIFY(record > 0);
        QTest::keyClick(window(), Qt::Key_Space);
        QTRY_COMPARE(item("chapterRecordSelector")->property("currentIndex").toInt(), record);
        QVERIFY(list->hasActiveFocus());

        QTest::keyClick(window(), Qt::Key_Tab);
        QTRY_COMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("chapterRecordSelector"));
        QTest::keyClick(window(), Qt::Key_Tab);
        QTRY_COMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("chapterPreview"));
        QTRY_VERIFY(fixtures::inSight(item("chapterPreviewRing")));
        shot(QStringLiteral("chapters-keyboard-%1x%2.png").arg(size.width()).arg(size.height()));
    }

    // The tree of 60 chapters, longer than it shows at once, at the
    // smallest window and a large one: its scroll bar is shown as it
    // stands, and its rows keep clear of it.
    void hierarchyShowsItsScrollBar_data() { hierarchyRowsByTheKeyboard_data(); }

    void hierarchyShowsItsScrollBar()
    {
        QFETCH(QSize, size);
        start(m_sixty);
        window()->resize(size);
        QTRY_COMPARE(window()->size(), size);
        QQuickItem* list = item("chapterHierarchy");
        QVERIFY(list && list->isVisible());
        QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), list));
        QVERIFY(list->property("contentHeight").toReal() > list->height());
        QTRY_VERIFY(fixtures::scrollBarShown(list));
        auto* row = list->property("currentItem").value<QQuickItem*>();
        QVERIFY(row);
        QVERIFY(fixtures::sceneRect(row).right() <= fixtures::sceneRect(fixtures::verticalScrollBar(list)).left() + 0.5);
    }

    // The page of a chaptered file, first shown after the window opened on
    // Audio, at the window's first size and at its smallest: laid out without
    // a binding loop (the recorder of the window's messages holds none).
    void pageOpensWithoutABindingLoop_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("first size") << QSize(1120, 860);
        QTest::newRow("smallest") << QSize(800, 640);
    }

    void pageOpensWithoutABindingLoop()
    {
        QFETCH(QSize, size);
        m_session = std::make_unique<sablecrest::EditorSession>(true);
        QVERIFY(m_session->load());
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        static int round = 0;
        const QString folder = m_dir.filePath(QString("loop%1").arg(++round));
        QVERIFY(QDir().mkpath(folder));
        m_copy = folder + QLatin1String("/chapters.mp3");
        QVERIFY(QFile::copy(m_mp3, m_copy));
        m_session->openFiles({QUrl::fromLocalFile(m_copy)});
        AudioDocument* opened = document();
        QVERIFY(QTest::qWaitFor([opened] { return opened->loaded() && !opened->busy(); }, 30000));
        window()->resize(size);
        QVERIFY(fixtures::waitForFrame(window()));
        window()->setProperty("workspaceIndex", 1);
        QVERIFY(fixtures::waitForFrame(window()));
        QVERIFY(QMetaObject::invokeMethod(find("metadataChaptersTab"), "triggered"));
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));
        for (const QString& warning : fixtures::qmlWarnings())
            QVERIFY2(!warning.contains(QLatin1String("Binding loop")), qPrintable(warning));
    }

    // At the smallest window with the largest text, the page scrolled so
    // that the record's details lie just below its view, where the footer
    // stands: F2 to a file without chapters changes the details' text, and
    // the frame the window shows has the footer as it is drawn with the
    // details hidden, the details (out of the page's view) drawn nowhere.
    void detailsBelowThePageStayUndrawn()
    {
        start(m_mp3, m_plain);
        document()->setSetting(QStringLiteral("fontAdjustment"), 12);
        window()->resize(800, 640);
        QTRY_COMPARE(window()->size(), QSize(800, 640));
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));

        QQuickItem* scroll = item("metaScroll");
        QQuickItem* flick = scroll->property("contentItem").value<QQuickItem*>();
        QQuickItem* details = item("chapterPreview");
        QQuickItem* footer = item("statusFooter");
        const qreal below = fixtures::sceneRect(details).top() - fixtures::sceneRect(scroll).bottom() - 4;
        flick->setProperty("contentY", flick->property("contentY").toReal() + below);
        QVERIFY(fixtures::waitForFrame(window()));
        const auto overFooter = [&] {
            return fixtures::sceneRect(details).top() > fixtures::sceneRect(scroll).bottom()
                   && fixtures::sceneRect(details).intersects(fixtures::sceneRect(footer));
        };
        QVERIFY2(overFooter(), "the details do not stand below the page's view, over the footer");

        QTest::keyClick(window(), Qt::Key_F2);
        QTRY_VERIFY_WITH_TIMEOUT(document()->currentFileIndex() == 1 && document()->loaded() && !document()->busy(),
                                 30000);
        QTRY_COMPARE(details->property("text").toString(), QStringLiteral("No chapters. Add a chapter to begin."));
        // The footer is read once a frame leaves it where it stood: the rail
        // beside the page widens, in steps, when the next file's row makes
        // its list run on beyond its edge.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QRectF seen = fixtures::sceneRect(footer);
                return fixtures::waitForFrame(window()) && fixtures::sceneRect(footer) == seen;
            },
            30000));
        QVERIFY(overFooter());
        const QRect area = fixtures::sceneRect(footer).toAlignedRect();
        const QImage shown = fixtures::shownFrame(window()).copy(area);
        details->setVisible(false);
        QVERIFY(fixtures::waitForFrame(window()));
        const QImage bare = fixtures::shownFrame(window()).copy(area);
        details->setVisible(true);
        if (shown != bare)
            shot(QStringLiteral("chapters-details-over-footer.png"));
        QVERIFY2(shown == bare, "the details were drawn over the footer");
    }

    // The write confirmation lists the edited chapters in the page's words:
    // record names, seconds and byte pointers, no field names of the draft.
    void writeConfirmationSpeaksAsThePage()
    {
        start(m_mp3);
        window()->resize(window()->minimumWidth(), window()->minimumHeight());
        const int chapter = recordIndex("ch1");
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), chapter);
        click(item("editChapterButton"));
        QTRY_VERIFY(find("chapterEditDialog")->property("opened").toBool());
        fixtures::typeOver(window(), item("chapterTitleField"), "Second");
        click(item("chapterApplyButton"));
        QTRY_VERIFY(!find("chapterEditDialog")->property("visible").toBool());

        click(item("metaWriteButton"));
        QObject* confirmation = find("writeConfirmation");
        QTRY_VERIFY(confirmation->property("opened").toBool());
        QString shown;
        for (const QVariant& change : confirmation->property("review").toMap().value("changes").toList())
            if (change.toMap().value("label").toString() == QLatin1String("Chapters"))
                shown = change.toMap().value("after").toString();
        const QStringList lines = shown.split('\n');
        const qsizetype at = lines.indexOf(QStringLiteral("Chapter · Second · ch1"));
        QVERIFY2(at >= 0, qPrintable(shown));
        QCOMPARE(lines.mid(at + 1, 3),
                 (QStringList{"0.300–0.600 seconds", "Start byte: Unspecified", "End byte: Unspecified"}));
        QVERIFY2(lines.contains(QStringLiteral("Children: ch0, ch1, ch2")), qPrintable(shown));
        QVERIFY2(!shown.contains(QStringLiteral("Offset")), qPrintable(shown));
        QVERIFY2(lines.first().startsWith(QStringLiteral("Contents · ")), qPrintable(shown));
        QVERIFY(fixtures::itemShowingText(window(), shown));
        shot("dialogs-chapter-write-confirmation.png");
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!confirmation->property("visible").toBool());
    }

    // In the repair dialog too, the keys of the tree of inspected records move
    // the ring and the window draws it at once: End and Page Up as much as Up
    // and Down, without another key.
    void repairTreeKeysRedrawTheWindow()
    {
        openCheckedRepair(m_sixty);
        QQuickItem* graph = item("chapterRepairSourceGraph");
        QQuickItem* list = fixtures::itemUnder(graph, "chapterHierarchy");
        QVERIFY(list);
        scrollRepairTo(graph);
        list->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(list->hasActiveFocus());
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_End, Qt::Key_Up, Qt::Key_PageUp, Qt::Key_Home, Qt::Key_PageDown})
            QVERIFY2(fixtures::keyRedrawsList(window(), list, "chapterHierarchyRing", key),
                     qPrintable(QKeySequence(key).toString()));
    }

    // The records the repair would remove, in their box of six rows, by the
    // keyboard: from a record, Up and Down step, Page Down and Page Up go a
    // box further and back, End and Home to the last and the first record;
    // each time the record reached has the focus with its mark, and the box
    // and the dialog show it.
    void repairRecordsByThePageKeys()
    {
        openCheckedRepair(m_sixty);
        QQuickItem* box = item("chapterRepairSourceList");
        QList<QQuickItem*> records = fixtures::itemsInPopupOf(box, [box](QQuickItem* candidate) {
            return candidate->objectName().startsWith(QLatin1String("chapterRepairSource"))
                   && candidate->inherits("QQuickCheckBox") && box->isAncestorOf(candidate);
        });
        std::sort(records.begin(), records.end(),
                  [](QQuickItem* one, QQuickItem* other) { return one->y() < other->y(); });
        QVERIFY(records.size() >= 60);
        scrollRepairTo(box);
        records.first()->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(records.first()->hasActiveFocus());
        const auto focused = [&records] {
            for (int i = 0; i < records.size(); ++i) {
                if (records[i]->hasActiveFocus())
                    return i;
            }
            return -1;
        };
        const int last = int(records.size()) - 1;
        struct Step {
            Qt::Key key;
            int from;
            int to;  // -1: a record further than one step, below the box before the key
        };
        const Step steps[] = {{Qt::Key_Down, 0, 1},   {Qt::Key_Up, 1, 0},      {Qt::Key_PageDown, 0, -1},
                              {Qt::Key_PageUp, -1, 0}, {Qt::Key_End, 0, last}, {Qt::Key_Home, last, 0}};
        for (const Step& step : steps) {
            const QString name = QKeySequence(step.key).toString();
            const int from = focused();
            QVERIFY2(step.from < 0 ? from > 1 : from == step.from, qPrintable(name));
            const QList<bool> shown = [&records] {
                QList<bool> inSight;
                for (QQuickItem* record : records)
                    inSight.append(fixtures::inSight(record));
                return inSight;
            }();
            const QImage before = fixtures::shownFrame(window());
            QTest::keyClick(window(), step.key);
            QTRY_VERIFY2(focused() != from, qPrintable(name));
            const int to = focused();
            if (step.to >= 0)
                QCOMPARE(to, step.to);
            else
                QVERIFY2(to > from + 1 && !shown[to], qPrintable(name));
            QQuickItem* record = records[to];
            QVERIFY2(record->property("visualFocus").toBool(), qPrintable(name));
            QTRY_VERIFY2(fixtures::inSight(record), qPrintable(name));
            // And the window shows where the keyboard went.
            QTRY_VERIFY2(fixtures::shownFrame(window()) != before, qPrintable(name));
        }
    }

    // The repair dialog at the smallest window, by the keyboard: it opens on
    // the answer that changes nothing; after the preview the acknowledgement
    // is in view; Enter on it stages; a refused stage says why in the dialog.
    void repairByTheKeyboardAtTheSmallestWindow()
    {
        start(m_mp3);
        window()->resize(window()->minimumWidth(), window()->minimumHeight());
        QTRY_COMPARE(window()->size(), QSize(800, 640));
        m_finished->clear();
        click(item("chapterRepairButton"));
        QObject* dialog = find("chapterRepairDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_VERIFY(window()->activeFocusItem());
        QCOMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("chapterRepairCancelButton"));
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));
        QTRY_VERIFY(dialog->property("checkedSource").toBool());
        // The wheel turned over the list of records scrolls the dialog on.
        QQuickItem* records = item("chapterRepairSourceList");
        scrollRepairTo(records);
        wheelToTheEnd(item("chapterRepairScroll"), records->mapToScene({records->width() / 2, 10}).toPoint());

        QQuickItem* preview = item("chapterRepairPreviewButton");
        scrollRepairTo(preview);
        QTRY_VERIFY(preview->isEnabled());
        click(preview);
        QTRY_VERIFY(dialog->property("plan").toMap().value("ok").toBool());
        QQuickItem* acknowledge = item("chapterRepairAcknowledge");
        QQuickItem* scroll = item("chapterRepairScroll");
        const QRectF frame(scroll->mapToScene({0, 0}), scroll->size());
        QTRY_VERIFY(frame.contains(QRectF(acknowledge->mapToScene({0, 0}), acknowledge->size())));
        click(acknowledge);
        QTRY_VERIFY(item("chapterRepairStageButton")->isEnabled());

        // The draft changes behind the review: staging is refused.
        QVERIFY(document()->setField(QStringLiteral("title"), QStringLiteral("Changed meanwhile")));
        QVERIFY(acknowledge->hasActiveFocus());
        QTest::keyClick(window(), Qt::Key_Return);
        QQuickItem* refusal = item("chapterRepairRefusal");
        QTRY_VERIFY(refusal && refusal->isVisible());
        QCOMPARE(refusal->property("text").toString(), document()->error());
        QVERIFY(!document()->error().isEmpty());
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(!document()->chapterRepairStaged());
        QTRY_VERIFY(frame.contains(QRectF(refusal->mapToScene({0, 0}), refusal->size())));

        // Reviewed again over the new draft, Enter stages it.
        scrollRepairTo(preview);
        click(preview);
        QTRY_VERIFY(!refusal->isVisible());
        QTRY_VERIFY(dialog->property("plan").toMap().value("ok").toBool());
        click(acknowledge);
        QTRY_VERIFY(item("chapterRepairStageButton")->isEnabled());
        QTest::keyClick(window(), Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(document()->chapterRepairStaged());
    }

    // The removed records of a previewed repair in the smallest window with
    // the largest text: the cause of the old contents record that the
    // rebuild replaces, a sentence wider than the dialog, breaks between
    // words, never inside one.
    void removedRecordsBreakBetweenWords()
    {
        openCheckedRepair(m_mp3);
        QObject* dialog = find("chapterRepairDialog");
        document()->setSetting(QStringLiteral("fontAdjustment"), 12);
        window()->resize(window()->minimumWidth(), window()->minimumHeight());
        QTRY_COMPARE(window()->size(), QSize(800, 640));
        QTRY_COMPARE(dialog->property("width").toReal(), 800.0 - 32);
        // The dialog opens with the contents to be rebuilt.
        QVERIFY(item("chapterRepairRebuildContents")->property("checked").toBool());
        QQuickItem* preview = item("chapterRepairPreviewButton");
        scrollRepairTo(preview);
        QTRY_VERIFY(preview->isEnabled());
        click(preview);
        QTRY_VERIFY(dialog->property("plan").toMap().value("ok").toBool());
        // The summary beside the button wraps within the body instead of
        // widening it past the dialog's edge.
        QQuickItem* summary = item("chapterRepairSummary");
        scrollRepairTo(summary);
        QVERIFY(fixtures::inSight(summary));
        int contents = -1;
        for (const QVariant& removed : dialog->property("plan").toMap().value("removed").toList()) {
            if (removed.toMap().value("record").toMap().value("kind").toString() == QLatin1String("toc"))
                contents = removed.toMap().value("sourceIndex").toInt();
        }
        QVERIFY(contents >= 0);
        QQuickItem* label = item(("chapterRepairRemoved" + QByteArray::number(contents)).constData());
        QVERIFY(label);
        scrollRepairTo(label);
        QVERIFY(fixtures::inSight(label));
        const QStringList lines = fixtures::laidOutLines(label);
        QCOMPARE(lines.size(), label->property("lineCount").toInt());
        // The cause takes more than its one line.
        QVERIFY2(lines.size() > label->property("text").toString().count(QLatin1Char('\n')) + 1,
                 qPrintable(lines.join('|')));
        QVERIFY2(fixtures::breakInsideAWord(lines).isEmpty(), qPrintable(lines.join('|')));
        shot("chapter-repair-removed-largest-text.png");
    }

    // The MP4 chapter copy review of a file chosen in the structure check, in
    // the smallest window: a preview shows its lists inside the dialog only
    // (the window around the review looks the same before and after), and
    // brings the acknowledgement and "Save Edited Chapter Copy…" into view,
    // where a click at their centres reaches them.
    void chapterCopyReviewAtTheSmallestWindow()
    {
        start(m_plain);
        window()->resize(window()->minimumWidth(), window()->minimumHeight());
        QTRY_COMPARE(window()->size(), QSize(800, 640));
        click(item("chapterCheckStructureButton"));
        QObject* dialog = find("structureCheckDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QObject* picker = find("structureFileDialog");
        m_finished->clear();
        click(item("chooseStructureFileButton"));
        QTRY_VERIFY(picker->property("visible").toBool());
        fixtures::answerNextDialog(m_m4a);
        QVERIFY(!picker->property("visible").toBool());
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));

        QQuickItem* scroll = item("structureReviewScroll");
        QVERIFY(fixtures::scrollIntoView(window(), scroll, item("reviewMp4ChapterTitlesButton")));
        click(item("reviewMp4ChapterTitlesButton"));
        QTRY_VERIFY(dialog->property("mp4TitleEditorOpen").toBool());
        const auto retitleAndPreview = [&](const QString& title, qreal below) {
            QVERIFY(fixtures::scrollIntoView(window(), scroll, item("mp4ChapterTitleField1")));
            fixtures::typeOver(window(), item("mp4ChapterTitleField1"), title);
            QTRY_VERIFY(dialog->property("mp4TitlePlan").toMap().isEmpty());
            // The preview button stands `below` above the foot of the view.
            QQuickItem* preview = item("previewMp4ChapterTitlesButton");
            QQuickItem* flick = scroll->property("contentItem").value<QQuickItem*>();
            QVERIFY(fixtures::waitForFrame(window()));
            const qreal top = preview->mapToItem(flick->property("contentItem").value<QQuickItem*>(), {0, 0}).y();
            flick->setProperty("contentY", top + preview->height() + below - scroll->height());
            QVERIFY(fixtures::waitForFrame(window()));
            click(preview);
            QTRY_VERIFY2(dialog->property("mp4TitlePlan").toMap().value("ok").toBool(),
                         qPrintable(dialog->property("mp4TitlePlan").toMap().value("error").toString()));
        };
        retitleAndPreview(QStringLiteral("Chorus"), 120);
        // The review shown again just below the view, as after a second edit.
        const QRectF frame(scroll->mapToScene({0, 0}), scroll->size());
        QVERIFY(fixtures::waitForFrame(window()));
        const QImage before = window()->grabWindow();
        retitleAndPreview(QStringLiteral("Bridge"), 60);
        QVERIFY(fixtures::waitForFrame(window()));
        const QImage after = window()->grabWindow();
        QCOMPARE(after.size(), before.size());
        const qreal ratio = after.devicePixelRatio();
        int changed = 0;
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                if (!frame.contains(QPointF(x / ratio, y / ratio)) && after.pixel(x, y) != before.pixel(x, y))
                    ++changed;
            }
        }
        QCOMPARE(changed, 0);

        QQuickItem* acknowledge = item("mp4TitleAcknowledge");
        QQuickItem* save = item("saveMp4ChapterTitlesButton");
        const QRectF window(QPointF(0, 0), this->window()->size());
        for (QQuickItem* control : {acknowledge, save}) {
            const auto shown = [control] { return QRectF(control->mapToScene({0, 0}), control->size()); };
            QTRY_VERIFY2(frame.contains(shown()) && window.contains(shown()), qPrintable(control->objectName()));
        }
        fixtures::clickItem(this->window(), acknowledge);
        QTRY_VERIFY(save->isEnabled());
        shot("dialogs-chapter-copy-review-800x640.png");

        fixtures::clickItem(this->window(), save);
        QObject* saveDialog = find("mp4TitleCopyDialog");
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        QVERIFY(saveDialog->property("visible").toBool());
        fixtures::pressEscape(files);
        QTRY_VERIFY(!saveDialog->property("visible").toBool());

        // The wheel turned over the review scrolls the dialog on to its end,
        // past the lists that scroll in themselves.
        wheelToTheEnd(scroll, item("mp4TitleAcknowledge")->mapToScene({20, -60}).toPoint());
        shot("dialogs-chapter-copy-review-end-800x640.png");
    }

private:
    // Opens the window on Meta with a fresh copy of `path` (and of `next`,
    // the list's second file, when given) and shows the Chapters page
    // through the sections menu.
    void start(const QString& path, const QString& next = {})
    {
        m_session = std::make_unique<sablecrest::EditorSession>(true);
        QVERIFY(m_session->load());
        window()->resize(1280, 980);
        window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        window()->setProperty("workspaceIndex", 1);
        static int round = 0;
        const QString folder = m_dir.filePath(QString::number(++round));
        QVERIFY(QDir().mkpath(folder));
        m_copy = folder + QLatin1Char('/') + QFileInfo(path).fileName();
        QVERIFY(QFile::copy(path, m_copy));
        QList<QUrl> files{QUrl::fromLocalFile(m_copy)};
        if (!next.isEmpty()) {
            files.append(QUrl::fromLocalFile(folder + QLatin1Char('/') + QFileInfo(next).fileName()));
            QVERIFY(QFile::copy(next, files.last().toLocalFile()));
        }
        m_session->openFiles(files);
        AudioDocument* opened = document();
        QVERIFY(QTest::qWaitFor([opened] { return opened->loaded() && !opened->busy(); }, 30000));
        m_finished = std::make_unique<QSignalSpy>(opened, &AudioDocument::operationFinished);
        QVERIFY(QMetaObject::invokeMethod(find("metadataChaptersTab"), "triggered"));
        QTRY_COMPARE(find("metadataPanel")->property("currentSection").toInt(), 10);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QTRY_VERIFY(item("addChapterButton") && item("addChapterButton")->isVisible());
    }

    int recordIndex(const QString& id) const
    {
        const QVariantList records = document()->chapters();
        for (int i = 0; i < records.size(); ++i)
            if (records.at(i).toMap().value("elementId").toString() == id)
                return i;
        return -1;
    }

    QString tocId() const
    {
        for (const QVariant& record : document()->chapters())
            if (record.toMap().value("kind").toString() == QLatin1String("toc"))
                return record.toMap().value("elementId").toString();
        return {};
    }

    void previewRepair(QObject* dialog)
    {
        QQuickItem* preview = item("chapterRepairPreviewButton");
        scrollRepairTo(preview);
        QTRY_VERIFY(preview->isEnabled());
        click(preview);
        QTRY_VERIFY2(dialog->property("plan").toMap().value("ok").toBool(),
                     qPrintable(dialog->property("plan").toMap().value("error").toString()));
        QQuickItem* acknowledge = item("chapterRepairAcknowledge");
        scrollRepairTo(acknowledge);
        QVERIFY(!item("chapterRepairStageButton")->isEnabled());
        click(acknowledge);
        QTRY_VERIFY(item("chapterRepairStageButton")->isEnabled());
    }

    // Turns the wheel at `over` until the view `scroll` stands at its end;
    // fails when it stops short.
    void wheelToTheEnd(QQuickItem* scroll, const QPoint& over)
    {
        QQuickItem* flick = scroll->property("contentItem").value<QQuickItem*>();
        const auto atEnd = [flick] {
            return flick->property("contentY").toReal()
                   >= flick->property("contentHeight").toReal() - flick->height() - 1;
        };
        for (int turn = 0; turn < 400 && !atEnd(); ++turn) {
            QWheelEvent wheel(over, window()->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(window(), &wheel);
            QVERIFY(fixtures::waitForFrame(window()));
        }
        QVERIFY2(atEnd(), qPrintable(QString::number(flick->property("contentY").toReal())));
    }

    // Opens the repair dialog on a fresh copy of `path` and waits for the
    // check it runs to pass, so that its records may be ticked.
    void openCheckedRepair(const QString& path)
    {
        start(path);
        m_finished->clear();
        click(item("chapterRepairButton"));
        QObject* dialog = find("chapterRepairDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(fixtures::waitFinished(*m_finished, 120000), (QList<QVariant>{"structure-check", true}));
        QTRY_VERIFY(dialog->property("checkedSource").toBool());
    }

    // Scrolls the repair dialog so that `target` is in view.
    void scrollRepairTo(QQuickItem* target)
    {
        QVERIFY(fixtures::scrollIntoView(window(), item("chapterRepairScroll"), target));
    }

    QObject* find(const char* name) const { return fixtures::findInWindow(window(), name); }

    QQuickItem* item(const char* name) const
    {
        if (QQuickItem* found = fixtures::itemInWindow(window(), name))
            return found;
        return fixtures::itemInScene(window(), name);
    }

    void click(QQuickItem* target)
    {
        QVERIFY(target);
        QVERIFY(fixtures::waitForFrame(window()));
        fixtures::clickItem(window(), target);
    }

    void shot(const QString& name)
    {
        QVERIFY(fixtures::waitForFrame(window()));
        const QString path = QDir(fixtures::screenshotFolder()).filePath(name);
        QVERIFY(window()->grabWindow().save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

    QQuickWindow* window() const { return m_session->window(); }
    AudioDocument* document() const { return m_session->document(); }

    QTemporaryDir m_dir;
    QString m_mp3;
    QString m_plain;
    QString m_m4a;
    QString m_sixty;
    QString m_copy;
    std::unique_ptr<sablecrest::EditorSession> m_session;
    std::unique_ptr<QSignalSpy> m_finished;
};

QTEST_MAIN(TestChapterViews)
#include "tst_chapter_views.moc"
