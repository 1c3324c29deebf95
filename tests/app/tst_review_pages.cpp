// The Meta workspace's conversion reviews in the real window with the real
// document on generated files: the ID3 version and encoding conversion with
// its frame decisions and page acknowledgements, the trailing ID3v1 review
// with its field choices, and the native DFF text policy. Each is driven
// through its page, staged, written and read back by an independent reader;
// the pages and the header above them fit the smallest window, and their
// lists show their scroll bar while they run on beyond their edge.

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "../engine/dsd_builder.h"
#include "core/open_file.h"
#include "document/audio_document.h"
#include "document_fixtures.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

QByteArray audioMd5(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return {};
    return ffmpeg.readAllStandardOutput().trimmed();
}

QByteArray dffBytes(std::optional<std::string_view> title, std::optional<std::string_view> artist)
{
    using namespace dsdtest;
    const QByteArray tag = fixtures::id3v23Title("Tag Title");
    const Bytes bytes = form(join({fver(), prop(), diin(title, artist), dsd_sound(4096 * 2 * 2),
                                   chunk("ID3 ", Bytes(tag.begin(), tag.end()))}));
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// A mood frame and `notes` user text frames in an ID3v2.4 tag, named
// `name`: with 512 notes the decisions take two pages.
QString writeManyFrames(const QString& dir, const QString& name, int notes)
{
    const QString path = fixtures::renderTone(dir, name,
                                              {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "4",
                                               "-metadata", "title=Many"});
    if (path.isEmpty())
        return {};
    const QVariant frames = fixtures::mutagenJson(QStringLiteral("from mutagen.id3 import TMOO, TXXX\n"
                                                                 "t = ID3()\n"
                                                                 "t.add(TMOO(encoding=3, text=['Happy']))\n"
                                                                 "for i in range(%1):\n"
                                                                 "    t.add(TXXX(encoding=3, desc='note %d' % i, text=['v']))\n"
                                                                 "t.save(sys.argv[1], v2_version=4)\n"
                                                                 "print(json.dumps([len(ID3(sys.argv[1]).keys())]))")
                                                      .arg(notes),
                                                  path);
    return frames == QVariant(QVariantList{notes + 1}) ? path : QString();
}

}  // namespace

class TestReviewPages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pagesAreOfferedByFormat_data();
    void pagesAreOfferedByFormat();
    void conversionWithDecisionWritten();
    void versionChangeDiscardsTheReview();
    void acknowledgementsFollowThePlan();
    void legacyTagNormalizedAndWritten();
    void decisionChoicesFollowTheIssue_data();
    void decisionChoicesFollowTheIssue();
    void secondaryChoicesKeepTheirOrder();
    void secondaryRowsShowValuesAndWhatNeedsAChoice();
    void secondaryRowsFitTheSmallestWindow();
    void secondaryRemovalWritten();
    void dffSyncWritten();
    void dffPageOnOtherFiles();
    void dffReadOnlySaysWhy();
    void headerKeepsTheActionsBesideReadOnly_data();
    void headerKeepsTheActionsBesideReadOnly();
    void compatibilityDecisionsStayWhole_data();
    void compatibilityDecisionsStayWhole();
    void reviewListsShowTheirScrollBar_data();
    void reviewListsShowTheirScrollBar();
    void dffPartsStandApart_data();
    void dffPartsStandApart();
    void dffPageDrawsNothingOutsideItsView_data();
    void dffPageDrawsNothingOutsideItsView();
    void reviewPagesEndInReach_data();
    void reviewPagesEndInReach();

private:
    void start(const QString& path);
    QQuickItem* item(const char* name) const;
    void click(QQuickItem* target);
    void chooseIndex(QQuickItem* combo, int index) { fixtures::chooseComboIndex(window(), combo, index); }
    void chooseInPopup(QQuickItem* combo, int index);
    void showPage(const char* entry, int section);
    void reviewDffSync(const QString& name, const QSize& size);
    bool waitIdle(int timeoutMs = 120000) const;
    void stageAndWriteConversion();
    QVariantMap leadingTag() const;
    QString shot(const QString& name);
    QString legacySource();
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }
    QObject* panel() const { return fixtures::findInWindow(window(), "metadataPanel"); }

    QTemporaryDir dir_;
    QString v23_;
    QString v24Multi_;
    QString manyFrames_;
    QString elevenFrames_;
    QString tailed_;
    QString opened_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestReviewPages::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    v23_ = fixtures::renderTone(dir_.path(), QStringLiteral("Version three.mp3"),
                                {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-metadata",
                                 "title=Old Title", "-metadata", "artist=Old Artist"});
    QVERIFY(!v23_.isEmpty());
    tailed_ = fixtures::renderTone(dir_.path(), QStringLiteral("Tailed.mp3"),
                                   {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-write_id3v1", "1",
                                    "-metadata", "title=Tail Title", "-metadata", "artist=Tail Artist"});
    QVERIFY(!tailed_.isEmpty());
    // A mood frame and two artists in one frame: ID3v2.3 has no mood frame,
    // and the list becomes one value.
    v24Multi_ = fixtures::renderTone(dir_.path(), QStringLiteral("Two artists.mp3"),
                                     {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "4", "-metadata",
                                      "title=Duet"});
    QVERIFY(!v24Multi_.isEmpty());
    QVERIFY(fixtures::mutagenJson("from mutagen.id3 import TMOO, TPE1\n"
                                  "t = ID3(sys.argv[1])\n"
                                  "t.add(TPE1(encoding=3, text=['First Artist', 'Second Artist']))\n"
                                  "t.add(TMOO(encoding=3, text=['Happy']))\n"
                                  "t.save(v2_version=4)\n"
                                  "print(json.dumps(list(ID3(sys.argv[1]).version)))",
                                  v24Multi_)
                == QVariant(QVariantList{2, 4, 0}));
    manyFrames_ = writeManyFrames(dir_.path(), QStringLiteral("Many frames.mp3"), 512);
    QVERIFY(!manyFrames_.isEmpty());
    elevenFrames_ = writeManyFrames(dir_.path(), QStringLiteral("Eleven frames.mp3"), 10);
    QVERIFY(!elevenFrames_.isEmpty());
}

void TestReviewPages::init()
{
    fixtures::qmlWarnings().clear();
}

void TestReviewPages::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

// Opens the window on Meta with a fresh copy of `path`, or with the bytes
// when `path` names no file yet (it is then written as is).
void TestReviewPages::start(const QString& path)
{
    session_ = std::make_unique<sablecrest::EditorSession>(true);
    QVERIFY(session_->load());
    window()->resize(1280, 900);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    window()->setProperty("workspaceIndex", 1);
    static int round = 0;
    const QString folder = dir_.filePath(QStringLiteral("run%1").arg(++round));
    QVERIFY(QDir().mkpath(folder));
    opened_ = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    QVERIFY(QFile::copy(path, opened_));
    opened_ = QFileInfo(opened_).canonicalFilePath();
    session_->openFiles({QUrl::fromLocalFile(opened_)});
    AudioDocument* opening = document();
    QVERIFY(QTest::qWaitFor([opening] { return opening->loaded() && !opening->busy(); }, 30000));
    document()->setSetting("confirmWrite", false);
    document()->setSetting("backupBeforeWrite", false);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

QQuickItem* TestReviewPages::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

// Clicks the target where it has come to rest, scrolled into the Meta
// workspace's view first when it lies in it.
void TestReviewPages::click(QQuickItem* target)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QQuickItem* scroll = item("metaScroll");
    for (QQuickItem* above = target->parentItem(); scroll && above; above = above->parentItem()) {
        if (above == scroll) {
            QVERIFY(QMetaObject::invokeMethod(scroll, "reveal", Q_ARG(QVariant, QVariant::fromValue(target))));
            QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
            break;
        }
    }
    fixtures::clickItem(window(), target);
}

// Picks an entry through the combo's open list (Space, arrows, Return): one
// choice, without passing the entries in between. A decision's combo goes
// away with the review it belongs to, so it is not touched afterwards.
void TestReviewPages::chooseInPopup(QQuickItem* combo, int index)
{
    QVERIFY(combo);
    combo->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(combo->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Space);
    QObject* popup = combo->property("popup").value<QObject*>();
    QVERIFY(popup);
    QTRY_VERIFY(popup->property("opened").toBool());
    const int current = combo->property("currentIndex").toInt();
    for (int step = current; step < index; ++step)
        QTest::keyClick(window(), Qt::Key_Down);
    for (int step = current; step > index; --step)
        QTest::keyClick(window(), Qt::Key_Up);
    QCOMPARE(combo->property("highlightedIndex").toInt(), index);
    QTest::keyClick(window(), Qt::Key_Return);
}

// Opens the sections menu with the More button and picks `entry`.
void TestReviewPages::showPage(const char* entry, int section)
{
    click(item("metadataMoreButton"));
    QObject* menu = fixtures::findInWindow(window(), "metadataSectionsMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QQuickItem* target = item(entry);
    QVERIFY(target && target->isEnabled());
    click(target);
    QTRY_VERIFY(!menu->property("visible").toBool());
    QTRY_COMPARE(panel()->property("currentSection").toInt(), section);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

bool TestReviewPages::waitIdle(int timeoutMs) const
{
    AudioDocument* current = document();
    return QTest::qWaitFor([current] { return !current->busy(); }, timeoutMs);
}

// Acknowledges the shown page of a ready conversion review, stages the
// conversion and writes the draft in place.
void TestReviewPages::stageAndWriteConversion()
{
    QTRY_VERIFY(item("reviewCompatibilityPageButton")->isEnabled());
    click(item("reviewCompatibilityPageButton"));
    QTRY_VERIFY(item("stageCompatibilityButton")->isEnabled());
    click(item("stageCompatibilityButton"));
    QTRY_VERIFY(document()->compatibilityStaged());
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
}

// mutagen's reading of the opened file's leading tag.
QVariantMap TestReviewPages::leadingTag() const
{
    return fixtures::mutagenJson("t = ID3(sys.argv[1])\n"
                                 "print(json.dumps({'version': list(t.version), 'title': str(t['TIT2']),"
                                 " 'encoding': int(t['TIT2'].encoding),"
                                 " 'artist': list(t['TPE1'].text) if 'TPE1' in t else [], 'mood': 'TMOO' in t}))",
                                 opened_)
        .toMap();
}

// Saves the window with the whole metadata card in view.
QString TestReviewPages::shot(const QString& name)
{
    QQuickItem* scroll = item("metaScroll");
    QQuickItem* card = item("metadataPanel");
    if (!scroll || !card || !QMetaObject::invokeMethod(scroll, "reveal", Q_ARG(QVariant, QVariant::fromValue(card))))
        return {};
    if (!QQuickTest::qWaitForPolish(window(), 60000) || !fixtures::waitForFrame(window()))
        return {};
    const QString path = fixtures::screenshotFolder() + QLatin1Char('/') + name;
    if (!window()->grabWindow().save(path))
        return {};
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

void TestReviewPages::pagesAreOfferedByFormat_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("compatibility");
    QTest::addColumn<bool>("secondary");
    QTest::addColumn<bool>("dff");
    QTest::newRow("mp3") << "mp3" << true << true << false;
    QTest::newRow("dff") << "dff" << false << false << true;
}

// The review entries of the sections menu follow the document: conversions
// of the leading tag for ID3-tagged streams, native text for DFF.
void TestReviewPages::pagesAreOfferedByFormat()
{
    QFETCH(QString, file);
    QFETCH(bool, compatibility);
    QFETCH(bool, secondary);
    QFETCH(bool, dff);
    QString path = v23_;
    if (file == QLatin1String("dff")) {
        path = dir_.filePath(QStringLiteral("Offered.dff"));
        QVERIFY(fixtures::writeAll(path, dffBytes("Native", "Artist")));
    }
    start(path);
    click(item("metadataMoreButton"));
    QObject* menu = fixtures::findInWindow(window(), "metadataSectionsMenu");
    QTRY_VERIFY(menu->property("opened").toBool());
    const QList<QPair<const char*, bool>> expected{
        {"metadataCompatibilityTab", compatibility}, {"metadataID3v1Tab", secondary}, {"metadataDFFTab", dff}};
    for (const auto& [name, enabled] : expected) {
        QQuickItem* entry = item(name);
        QVERIFY2(entry && entry->isVisible(), name);
        QCOMPARE(entry->isEnabled(), enabled);
    }
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    // A DFF file opens on its native text page.
    QCOMPARE(panel()->property("currentSection").toInt(), dff ? 8 : 0);
}

// ID3v2.4 to ID3v2.3 needs a decision for the mood frame; the decision
// goes into the plan by the frame's index, "Convert" takes it out again, and
// only acknowledged pages of a ready review can be staged and written.
void TestReviewPages::conversionWithDecisionWritten()
{
    start(v24Multi_);
    showPage("metadataCompatibilityTab", 6);
    QObject* page = item("compatibilityPanel");
    QVERIFY(page);
    QQuickItem* stage = item("stageCompatibilityButton");
    QQuickItem* acknowledge = item("reviewCompatibilityPageButton");
    QCOMPARE(item("compatibilityPageLabel")->property("text").toString(), QString());

    chooseIndex(item("compatibilityVersion"), 0);
    QCOMPARE(item("compatibilityEncoding")->property("currentText").toString(), QStringLiteral("UTF-16"));
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QVariantMap report = document()->compatibilityReport();
    QVERIFY2(report.value("ok").toBool(), qPrintable(document()->error()));
    QVERIFY(!report.value("ready").toBool());
    const QVariantList issues = report.value("issues").toList();
    QVERIFY(!issues.isEmpty());
    const int frame = issues.first().toMap().value("index").toInt();
    QVERIFY(!acknowledge->isEnabled());
    QVERIFY(!stage->isEnabled());
    QTRY_VERIFY(item("compatibilityStatus")->property("text").toString().endsWith(
        " frame(s) need a decision. Originals are preserved until saving."));

    QVERIFY(QMetaObject::invokeMethod(item("compatibilityDecisions"), "showFrame", Q_ARG(QVariant, frame)));
    const QByteArray comboName = "compatibilityAction" + QByteArray::number(frame);
    QQuickItem* decision = nullptr;
    QTRY_VERIFY((decision = item(comboName.constData())) && decision->isVisible());
    QStringList offered;
    const QVariantList model = decision->property("model").toList();
    for (const QVariant& label : model)
        offered.append(label.toString());
    QCOMPARE(offered.mid(0, 3), (QStringList{"Convert", "Archive original", "Discard frame"}));
    QVERIFY(shot(QStringLiteral("compatibility-decisions-before.png")).size() > 0);

    // The decision is sent by index; the combo then shows what the new
    // review reports.
    chooseInPopup(decision, offered.indexOf("Archive original"));
    QCOMPARE(page->property("resolutions").toMap(), (QVariantMap{{QString::number(frame), "archive"}}));
    QVERIFY(waitIdle());
    report = document()->compatibilityReport();
    QVERIFY2(report.value("ready").toBool(), qPrintable(document()->error()));
    QTRY_COMPARE(item(comboName.constData())->property("currentText").toString(), QStringLiteral("Archive original"));
    QTRY_VERIFY(item("compatibilityStatus")->property("text").toString().startsWith("Ready · "));
    QCOMPARE(item("compatibilityPageLabel")->property("text").toString(), QStringLiteral("Page 1 / 1 · 0 reviewed"));
    QVERIFY(shot(QStringLiteral("compatibility-decisions.png")).size() > 0);

    // "Convert" removes the entry rather than storing it.
    chooseInPopup(item(comboName.constData()), 0);
    QCOMPARE(page->property("resolutions").toMap(), QVariantMap());
    QVERIFY(waitIdle());
    chooseInPopup(item(comboName.constData()), offered.indexOf("Archive original"));
    QVERIFY(waitIdle());
    QTRY_VERIFY(acknowledge->isEnabled());
    QVERIFY(!stage->isEnabled());
    click(acknowledge);
    QTRY_COMPARE(acknowledge->property("text").toString(), QStringLiteral("Page Reviewed"));
    QVERIFY(!acknowledge->isEnabled());
    QCOMPARE(item("compatibilityPageLabel")->property("text").toString(), QStringLiteral("Page 1 / 1 · 1 reviewed"));
    QCOMPARE(stage->isEnabled(), document()->compatibilityCanStage());
    QVERIFY(stage->isEnabled());
    click(stage);
    QTRY_VERIFY(document()->compatibilityStaged());
    QVERIFY(item("clearCompatibilityButton")->isVisible());
    QVERIFY(!item("compatibilityVersion")->isEnabled());
    QVERIFY(!item(comboName.constData())->isEnabled());

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    const QVariantMap read = leadingTag();
    QCOMPARE(read.value("version").toList(), (QVariantList{2, 3, 0}));
    QCOMPARE(read.value("artist").toList(), (QVariantList{"First Artist/Second Artist"}));
    QCOMPARE(read.value("mood").toBool(), false);
}

// Switching the version selects the first encoding of the new version and
// discards the review, the decisions and the acknowledgements; ID3v2.3 to
// ID3v2.4 with UTF-8 is then reviewed, acknowledged and written.
void TestReviewPages::versionChangeDiscardsTheReview()
{
    start(v23_);
    showPage("metadataCompatibilityTab", 6);
    QQuickItem* version = item("compatibilityVersion");
    QQuickItem* encoding = item("compatibilityEncoding");
    QCOMPARE(version->property("currentText").toString(), QStringLiteral("ID3v2.4"));
    QCOMPARE(encoding->property("currentText").toString(), QStringLiteral("UTF-8"));
    chooseIndex(encoding, 2);
    QCOMPARE(encoding->property("currentText").toString(), QStringLiteral("Latin-1"));
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QVERIFY(document()->compatibilityReport().value("ok").toBool());

    chooseIndex(version, 0);
    QCOMPARE(encoding->property("currentText").toString(), QStringLiteral("UTF-16"));
    QVERIFY(document()->compatibilityReport().isEmpty());
    QCOMPARE(item("compatibilityStatus")->property("text").toString(), QString());
    QVERIFY(!item("reviewCompatibilityPageButton")->isEnabled());

    chooseIndex(version, 1);
    QCOMPARE(encoding->property("currentText").toString(), QStringLiteral("UTF-8"));
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->compatibilityReport().value("ready").toBool(), qPrintable(document()->error()));
    QTRY_VERIFY(item("reviewCompatibilityPageButton")->isEnabled());
    QVERIFY(!item("stageCompatibilityButton")->isEnabled());
    click(item("reviewCompatibilityPageButton"));
    QTRY_VERIFY(item("stageCompatibilityButton")->isEnabled());
    // A draft edit drops the unstaged review and with it "Apply to Draft".
    QVERIFY(document()->setField("title", "Edited Title"));
    QTRY_VERIFY(!item("stageCompatibilityButton")->isEnabled());
    QVERIFY(document()->compatibilityReport().isEmpty());
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    stageAndWriteConversion();
    if (QTest::currentTestFailed())
        return;
    const QVariantMap read = leadingTag();
    QCOMPARE(read.value("version").toList(), (QVariantList{2, 4, 0}));
    QCOMPARE(read.value("title").toString(), QStringLiteral("Edited Title"));
    QCOMPARE(read.value("artist").toList(), (QVariantList{"Old Artist"}));
    QCOMPARE(read.value("encoding").toInt(), 3);  // UTF-8
}

// Two pages of decisions: "Apply to Draft" waits for both acknowledgements,
// a page move keeps them, a decision change forgets them.
void TestReviewPages::acknowledgementsFollowThePlan()
{
    start(manyFrames_);
    showPage("metadataCompatibilityTab", 6);
    QQuickItem* label = item("compatibilityPageLabel");
    QQuickItem* acknowledge = item("reviewCompatibilityPageButton");
    QQuickItem* stage = item("stageCompatibilityButton");
    QQuickItem* next = item("nextCompatibilityPage");
    QQuickItem* previous = item("previousCompatibilityPage");
    chooseIndex(item("compatibilityVersion"), 0);
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QCOMPARE(document()->compatibilityReport().value("frameCount").toInt(), 513);
    const int mood = document()->compatibilityReport().value("issues").toList().value(0).toMap().value("index").toInt();
    QCOMPARE(mood, 0);
    QTRY_COMPARE(label->property("text").toString(), QStringLiteral("Page 1 / 2 · 0 reviewed"));
    QVERIFY(!previous->isEnabled());
    QVERIFY(!acknowledge->isEnabled());  // the mood frame needs a decision
    chooseInPopup(item("compatibilityAction0"), 1);
    QVERIFY(waitIdle());
    QTRY_VERIFY(acknowledge->isEnabled());
    click(acknowledge);
    QTRY_COMPARE(label->property("text").toString(), QStringLiteral("Page 1 / 2 · 1 reviewed"));
    QVERIFY(!stage->isEnabled());

    click(next);
    QVERIFY(waitIdle());
    QTRY_COMPARE(label->property("text").toString(), QStringLiteral("Page 2 / 2 · 1 reviewed"));
    QCOMPARE(document()->compatibilityReport().value("page").toInt(), 1);
    QVERIFY(!next->isEnabled());
    QTRY_VERIFY(acknowledge->isEnabled());
    click(acknowledge);
    QTRY_VERIFY(stage->isEnabled());
    QCOMPARE(label->property("text").toString(), QStringLiteral("Page 2 / 2 · 2 reviewed"));

    // A decision on page 2 re-runs the review of page 2 and forgets both.
    const QVariantList changes = document()->compatibilityReport().value("changes").toList();
    QVERIFY(!changes.isEmpty());
    const int frame = changes.first().toMap().value("index").toInt();
    QVERIFY(frame >= 512);
    const QByteArray comboName = "compatibilityAction" + QByteArray::number(frame);
    QQuickItem* decision = nullptr;
    QTRY_VERIFY((decision = item(comboName.constData())) && decision->isVisible());
    chooseInPopup(decision, 2);
    QVERIFY(waitIdle());
    QTRY_COMPARE(label->property("text").toString(), QStringLiteral("Page 2 / 2 · 0 reviewed"));
    QVERIFY(!stage->isEnabled());
    QCOMPARE(item("compatibilityPanel")->property("resolutions").toMap(),
             (QVariantMap{{"0", "archive"}, {QString::number(frame), "drop"}}));
}

// An ID3v2.2 tag opens on the compatibility page with its structure, and
// only the acknowledged normalisation makes it stageable; the written tag is
// an ordinary ID3v2.4 one.
void TestReviewPages::legacyTagNormalizedAndWritten()
{
    const QString tone = fixtures::renderTone(dir_.path(), QStringLiteral("plain.mp3"),
                                              {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0",
                                               "-write_xing", "0"});
    QVERIFY(!tone.isEmpty());
    const QString source = dir_.filePath(QStringLiteral("Older tag.mp3"));
    QVERIFY(fixtures::writeAll(source, fixtures::legacyV22Tag("Legacy Title") + fixtures::readAll(tone)));
    start(source);
    QVERIFY(document()->legacyConversionRequired());
    QTRY_COMPARE(panel()->property("currentSection").toInt(), 6);
    QQuickItem* page = item("compatibilityPanel");
    QCOMPARE(page->property("implicitHeight").toReal(), 500.0);
    QQuickItem* normalize = item("legacyNormalizeAcknowledgement");
    QQuickItem* archive = item("legacyArchiveSource");
    QTRY_VERIFY(normalize->isVisible());
    QVERIFY(!normalize->property("checked").toBool());
    QVERIFY(archive->property("checked").toBool());
    QVERIFY(item("legacyNormalizationNotes")->isVisible());

    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->compatibilityReport().value("ok").toBool(), qPrintable(document()->error()));
    QVERIFY(!document()->compatibilityReport().value("ready").toBool());
    QTRY_COMPARE(item("compatibilityStatus")->property("text").toString(),
                 QStringLiteral("Review the structure and archive choice above, then acknowledge normalization."));
    QVERIFY(!item("reviewCompatibilityPageButton")->isEnabled());

    // The box asks for a new review at once, with the normalisation in it.
    click(normalize);
    QVERIFY(normalize->property("checked").toBool());
    QTRY_VERIFY(document()->busy() || document()->compatibilityReport().value("ok").toBool());
    QVERIFY(waitIdle());
    QVERIFY2(document()->compatibilityReport().value("ready").toBool(), qPrintable(document()->error()));
    QTRY_VERIFY(item("reviewCompatibilityPageButton")->isEnabled());
    QVERIFY(shot(QStringLiteral("compatibility-legacy-ready.png")).size() > 0);
    stageAndWriteConversion();
    if (QTest::currentTestFailed())
        return;
    const QVariantMap read = leadingTag();
    QCOMPARE(read.value("version").toList(), (QVariantList{2, 4, 0}));
    QCOMPARE(read.value("title").toString(), QStringLiteral("Legacy Title"));
}

void TestReviewPages::decisionChoicesFollowTheIssue_data()
{
    QTest::addColumn<QVariantMap>("change");
    QTest::addColumn<QVariantMap>("issue");  // empty: the frame has none
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("current");
    const QStringList fixed{"Convert", "Archive original", "Discard frame"};
    QTest::newRow("merge shows Convert") << QVariantMap{{"action", "merge"}} << QVariantMap() << fixed << "auto";
    QTest::newRow("issue choices") << QVariantMap{{"action", "first"}}
                                   << QVariantMap{{"choices", QVariantList{"first", "split", "drop"}}}
                                   << fixed + QStringList{"Keep first value", "Split at slashes"} << "first";
    QTest::newRow("unknown choice") << QVariantMap{{"action", "auto"}}
                                    << QVariantMap{{"choices", QVariantList{"reduce", "literal", "odd"}}}
                                    << fixed + QStringList{"Reduce timestamp", "Keep literal text", "Keep literal text"}
                                    << "auto";
    QTest::newRow("current action not offered") << QVariantMap{{"action", "mystery"}} << QVariantMap()
                                                << fixed + QStringList{"mystery"} << "mystery";
}

// The decisions offered for a frame: the three fixed ones, the issue's own,
// then the current action when nothing else names it.
void TestReviewPages::decisionChoicesFollowTheIssue()
{
    QFETCH(QVariantMap, change);
    QFETCH(QVariantMap, issue);
    QFETCH(QStringList, labels);
    QFETCH(QString, current);
    start(v23_);
    QVERIFY(QMetaObject::invokeMethod(panel(), "showSection", Q_ARG(QVariant, 6)));
    QQuickItem* page = item("compatibilityPanel");
    QVERIFY(page);
    QVariant items;
    QVERIFY(QMetaObject::invokeMethod(page, "decisionsFor", Q_RETURN_ARG(QVariant, items), Q_ARG(QVariant, change),
                                      Q_ARG(QVariant, issue.isEmpty() ? QVariant::fromValue(nullptr) : issue)));
    QStringList shown;
    for (const QVariant& entry : items.toList())
        shown.append(entry.toMap().value("label").toString());
    QCOMPARE(shown, labels);
    QVariant decision;
    QVERIFY(QMetaObject::invokeMethod(page, "currentDecision", Q_RETURN_ARG(QVariant, decision), Q_ARG(QVariant, change)));
    QCOMPARE(decision.toString(), current);
}

// Field choices keep the order they were ticked in, each tick discards the
// review, and "Replace with" owns its override; a review after the choices
// sends exactly them.
void TestReviewPages::secondaryChoicesKeepTheirOrder()
{
    start(v24Multi_);
    showPage("metadataID3v1Tab", 7);
    QObject* page = item("secondaryPanel");
    QQuickItem* stage = item("stageSecondaryButton");
    QCOMPARE(item("secondaryStatus")->property("text").toString(),
             QStringLiteral("Choose an action and Review. Changed choices require a new review."));
    click(item("reviewSecondaryButton"));
    QVERIFY(waitIdle());
    QVariantMap report = document()->secondaryReport();
    QVERIFY2(report.value("ok").toBool(), qPrintable(document()->error()));
    QVERIFY(!report.value("ready").toBool());
    QVERIFY(!stage->isEnabled());
    QVERIFY(QMetaObject::invokeMethod(item("secondaryValues"), "showField", Q_ARG(QVariant, "artist")));
    QQuickItem* first = nullptr;
    QTRY_VERIFY((first = item("secondaryChoiceartistfirst")) && first->isVisible());
    // One title value: no "First Value" for the title.
    QVERIFY(QMetaObject::invokeMethod(item("secondaryValues"), "showField", Q_ARG(QVariant, "title")));
    QTRY_VERIFY(item("secondaryChoicetitletruncate") && item("secondaryChoicetitletruncate")->isVisible());
    QVERIFY(!item("secondaryChoicetitlefirst")->isVisible());

    const auto choose = [page](const QString& key, const QString& choice, bool on) {
        QVERIFY(QMetaObject::invokeMethod(page, "choose", Q_ARG(QVariant, key), Q_ARG(QVariant, choice),
                                          Q_ARG(QVariant, on)));
    };
    choose("title", "truncate", true);
    QVERIFY(document()->secondaryReport().isEmpty());
    choose("title", "first", true);
    QCOMPARE(page->property("resolutions").toMap().value("title").toStringList(), (QStringList{"truncate", "first"}));
    choose("title", "truncate", false);
    QCOMPARE(page->property("resolutions").toMap().value("title").toStringList(), (QStringList{"first"}));
    choose("title", "first", false);
    QVERIFY(!page->property("resolutions").toMap().contains("title"));
    // The rows of the discarded review stay on screen.
    QVERIFY(!page->property("sourceRows").toList().isEmpty());

    // The artist is replaced through its row: the box, then the text.
    QVERIFY(QMetaObject::invokeMethod(item("secondaryValues"), "showField", Q_ARG(QVariant, "artist")));
    QQuickItem* replace = nullptr;
    QTRY_VERIFY((replace = item("secondaryReplaceartist")) && replace->isVisible());
    click(replace);
    QTRY_VERIFY(replace->property("checked").toBool());
    QQuickItem* override = item("secondaryOverrideartist");
    QVERIFY(!override->property("readOnly").toBool());
    fixtures::typeOver(window(), override, QStringLiteral("Plain Artist"));
    QCOMPARE(page->property("overrides").toMap(), (QVariantMap{{"artist", "Plain Artist"}}));
    click(item("reviewSecondaryButton"));
    QVERIFY(waitIdle());
    report = document()->secondaryReport();
    QVERIFY2(report.value("ready").toBool(), qPrintable(document()->error()));
    QCOMPARE(report.value("target").toMap().value("fields").toMap().value("artist").toString(),
             QStringLiteral("Plain Artist"));
    QTRY_VERIFY(stage->isEnabled());
    QCOMPARE(stage->isEnabled(), document()->secondaryCanStage());
    QVERIFY(shot(QStringLiteral("secondary-sync-ready.png")).size() > 0);

    // Unticking removes the override even though its text is not empty.
    QVERIFY(QMetaObject::invokeMethod(item("secondaryValues"), "showField", Q_ARG(QVariant, "artist")));
    click(item("secondaryReplaceartist"));
    QTRY_VERIFY(!page->property("overrides").toMap().contains("artist"));
    QCOMPARE(item("secondaryOverrideartist")->property("text").toString(), QString());
    QVERIFY(item("secondaryOverrideartist")->property("readOnly").toBool());
    QVERIFY(!stage->isEnabled());

    // Switching to removal empties the rows and the choices.
    chooseIndex(item("secondaryAction"), 2);
    QVERIFY(page->property("sourceRows").toList().isEmpty());
    QVERIFY(page->property("overrides").toMap().isEmpty());
}

// The rows of a review show the primary values as text, one a line, and
// mark the fields that wait for a choice: two artists cannot share the one
// ID3v1 artist field; the single title fits.
void TestReviewPages::secondaryRowsShowValuesAndWhatNeedsAChoice()
{
    start(v24Multi_);
    showPage("metadataID3v1Tab", 7);
    click(item("reviewSecondaryButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->secondaryReport().value("ok").toBool(), qPrintable(document()->error()));
    const auto row = [this](const char* key) {
        QVERIFY(QMetaObject::invokeMethod(item("secondaryValues"), "showField", Q_ARG(QVariant, QString(key))));
    };
    row("artist");
    QQuickItem* artist = nullptr;
    QTRY_VERIFY((artist = item("secondarySourceartist")) && artist->isVisible());
    QCOMPARE(artist->property("text").toString(), QStringLiteral("1. First Artist\n2. Second Artist"));
    QVERIFY(item("secondaryNeedsChoiceartist")->isVisible());
    QCOMPARE(item("secondaryNeedsChoiceartist")->property("text").toString(), QStringLiteral("Needs a choice"));
    row("title");
    QQuickItem* title = nullptr;
    QTRY_VERIFY((title = item("secondarySourcetitle")) && title->isVisible());
    QCOMPARE(title->property("text").toString(), QStringLiteral("Duet"));
    QVERIFY(!item("secondaryNeedsChoicetitle")->isVisible());
    QVERIFY(shot(QStringLiteral("dialogs-secondary-review.png")).size() > 0);
}

// At the smallest window the rows of the ID3v1 review keep room for a
// whole field card between the heading and the footer, and each card names
// its field as the Tags page does.
void TestReviewPages::secondaryRowsFitTheSmallestWindow()
{
    start(v24Multi_);
    window()->resize(window()->minimumWidth(), window()->minimumHeight());
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    showPage("metadataID3v1Tab", 7);
    click(item("reviewSecondaryButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->secondaryReport().value("ok").toBool(), qPrintable(document()->error()));
    QQuickItem* rows = item("secondaryValues");
    QVERIFY(QMetaObject::invokeMethod(rows, "showField", Q_ARG(QVariant, QStringLiteral("artist"))));
    QQuickItem* label = nullptr;
    QTRY_VERIFY((label = item("secondaryFieldartist")) && label->isVisible());
    QCOMPARE(label->property("text").toString(), QStringLiteral("Artist"));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    // The artist card: two values and the reason it needs a choice.
    const QQuickItem* content = rows->property("contentItem").value<QQuickItem*>();
    QQuickItem* card = label;
    while (card && card->parentItem() != content)
        card = card->parentItem();
    QVERIFY(card);
    QVERIFY2(rows->height() >= card->height(),
             qPrintable(QStringLiteral("%1 < %2").arg(rows->height()).arg(card->height())));
    QVERIFY(shot(QStringLiteral("secondary-review-800x640.png")).size() > 0);
}

// "Remove ID3v1" through the page: the ready review names the bytes, the
// write takes off the trailer and nothing of the audio.
void TestReviewPages::secondaryRemovalWritten()
{
    QVERIFY(fixtures::readAll(tailed_).right(128).startsWith("TAG"));
    start(tailed_);
    const QByteArray md5 = audioMd5(opened_);
    QVERIFY(!md5.isEmpty());
    showPage("metadataID3v1Tab", 7);
    QVERIFY(item("fillSecondaryButton")->isEnabled());
    chooseIndex(item("secondaryAction"), 2);
    click(item("reviewSecondaryButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->secondaryReport().value("ready").toBool(), qPrintable(document()->error()));
    QTRY_COMPARE(item("secondaryStatus")->property("text").toString(),
                 QStringLiteral("Ready · remove 128 trailing bytes; the leading tag stays intact."));
    QVERIFY(item("stageSecondaryButton")->isEnabled());
    QVERIFY(shot(QStringLiteral("secondary-remove-ready.png")).size() > 0);

    click(item("stageSecondaryButton"));
    QTRY_VERIFY(document()->secondaryStaged());
    QVERIFY(item("clearSecondaryButton")->isVisible());
    QVERIFY(!item("secondaryAction")->isEnabled());
    QVERIFY(!item("reviewSecondaryButton")->isEnabled());
    QCOMPARE(item("secondaryStatus")->property("text").toString(),
             QStringLiteral("Ready · remove 128 trailing bytes; the leading tag stays intact."));

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    const QByteArray written = fixtures::readAll(opened_);
    QVERIFY(!written.right(128).startsWith("TAG"));
    QCOMPARE(audioMd5(opened_), md5);
}

// "Sync" on a DFF file without a native artist: reviewed on a staged copy,
// confirmed (a withdrawn confirmation disables Apply again), staged, written
// and read back.
void TestReviewPages::dffSyncWritten()
{
    const QString source = dir_.filePath(QStringLiteral("Native.dff"));
    QVERIFY(fixtures::writeAll(source, dffBytes("Native Title", std::nullopt)));
    start(source);
    QTRY_COMPARE(panel()->property("currentSection").toInt(), 8);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QCOMPARE(item("dffNativeBeforetitle")->property("text").toString(), QStringLiteral("Native Title"));
    QCOMPARE(item("dffNativeBeforeartist")->property("text").toString(), QStringLiteral("(Absent)"));
    QVERIFY(!item("dffNativeAftertitle")->isVisible());
    QVERIFY(!item("dffNativeReviewed")->isEnabled());

    QVERIFY(document()->setField("title", "Draft Title"));
    QVERIFY(document()->setField("artist", "Draft Artist"));
    chooseIndex(item("dffNativePolicy"), 1);
    click(item("dffNativePreview"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->dffNativeReport().value("ready").toBool(), qPrintable(document()->error()));
    QTRY_VERIFY(item("dffNativeAftertitle")->isVisible());
    QCOMPARE(item("dffNativeAftertitle")->property("text").toString(), QStringLiteral("Draft Title"));
    QCOMPARE(item("dffNativeAfterartist")->property("text").toString(), QStringLiteral("Draft Artist"));
    QVERIFY(item("dffNativeId3Location")->property("text").toString().startsWith("ID3 after saving: "));
    QQuickItem* reviewed = item("dffNativeReviewed");
    QQuickItem* apply = item("dffNativeApply");
    QVERIFY(reviewed->isEnabled());
    QVERIFY(!apply->isEnabled());

    click(reviewed);
    QTRY_VERIFY(apply->isEnabled());
    click(reviewed);
    QTRY_VERIFY(!apply->isEnabled());
    QVERIFY(!reviewed->property("checked").toBool());
    click(reviewed);
    QTRY_VERIFY(apply->isEnabled());
    QVERIFY(reviewed->property("checked").toBool());
    QVERIFY(shot(QStringLiteral("dff-native-ready.png")).size() > 0);

    click(apply);
    QTRY_VERIFY(document()->dffNativeStaged());
    QVERIFY(!item("dffNativePolicy")->isEnabled());
    QVERIFY(!item("dffNativePreview")->isEnabled());
    QVERIFY(!reviewed->isEnabled());
    QVERIFY(item("dffNativeClear")->isEnabled());

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    const sablecrest::FileResult reread = sablecrest::openAudioFile(opened_, sablecrest::makeCancelToken());
    QVERIFY(reread.ok);
    const QVariantMap native = reread.snapshot.metadata.value("nativeDff").toMap().value("fields").toMap();
    QCOMPARE(native.value("title").toString(), QStringLiteral("Draft Title"));
    QCOMPARE(native.value("artist").toString(), QStringLiteral("Draft Artist"));
    QCOMPARE(reread.snapshot.values.value("artist").toString(), QStringLiteral("Draft Artist"));
}

// For another format the DFF page asks for a DFF file and offers nothing;
// a refused review change leaves the confirmation as the document has it.
void TestReviewPages::dffPageOnOtherFiles()
{
    start(v23_);
    QVERIFY(QMetaObject::invokeMethod(panel(), "showSection", Q_ARG(QVariant, 8)));
    QTRY_COMPARE(panel()->property("currentSection").toInt(), 8);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(!item("dffNativePolicy")->isEnabled());
    QVERIFY(!item("dffNativePreview")->isEnabled());
    QVERIFY(!item("dffNativeClear")->isEnabled());
    QVERIFY(!item("dffNativeReviewed")->isEnabled());
    QVERIFY(!item("dffNativeApply")->isEnabled());
    QVERIFY(!item("dffNativePolicyNote")->isVisible());
    QCOMPARE(item("dffNativeBeforetitle")->property("text").toString(), QStringLiteral("(Absent)"));
}

// A native artist that is not plain ASCII cannot be read: the page shows the
// source read only and names the reader's reason, where a readable file
// shows none.
void TestReviewPages::dffReadOnlySaysWhy()
{
    const QString source = dir_.filePath(QStringLiteral("Unreadable artist.dff"));
    QVERIFY(fixtures::writeAll(source, dffBytes("Native Title", "\xC3\x84rtist")));
    start(source);
    showPage("metadataDFFTab", 8);
    QQuickItem* reason = item("dffNativeReadOnlyReason");
    QVERIFY(reason);
    QTRY_VERIFY(reason->isVisible());
    QCOMPARE(reason->property("text").toString(),
             QStringLiteral("Read only because: Nonstandard DFF native ASCII text retained read only."));
    QVERIFY(!item("dffNativePreview")->isEnabled());
    QVERIFY(shot(QStringLiteral("dff-native-read-only.png")).size() > 0);

    const QString readable = dir_.filePath(QStringLiteral("Readable.dff"));
    QVERIFY(fixtures::writeAll(readable, dffBytes("Native Title", "Artist")));
    start(readable);
    showPage("metadataDFFTab", 8);
    QVERIFY(item("dffNativePreview")->isEnabled());
    QVERIFY(!item("dffNativeReadOnlyReason")->isVisible());
}

// An MP3 whose leading tag is ID3v2.2: the document converts it before it
// can be edited, and its metadata is read only until then.
QString TestReviewPages::legacySource()
{
    const QString source = dir_.filePath(QStringLiteral("Older tag.mp3"));
    if (QFileInfo::exists(source))
        return source;
    const QString tone = fixtures::renderTone(dir_.path(), QStringLiteral("plain.mp3"),
                                              {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0",
                                               "-write_xing", "0"});
    if (tone.isEmpty() || !fixtures::writeAll(source, fixtures::legacyV22Tag("Legacy Title") + fixtures::readAll(tone)))
        return {};
    return source;
}

void TestReviewPages::headerKeepsTheActionsBesideReadOnly_data()
{
    fixtures::addWindowSizeRows(QSize(1280, 900));
}

// The longest section name in the More button and the read-only state beside
// the actions button, the card narrowed by the rail: each whole, in sight and
// clear of the others.
void TestReviewPages::headerKeepsTheActionsBesideReadOnly()
{
    QFETCH(QSize, size);
    const QString source = legacySource();
    QVERIFY(!source.isEmpty());
    start(source);
    // A second file opens the rail beside the card.
    const QString second = QFileInfo(opened_).dir().filePath(QStringLiteral("Second.mp3"));
    QVERIFY(QFile::copy(v23_, second));
    session_->openFiles({QUrl::fromLocalFile(opened_), QUrl::fromLocalFile(second)});
    AudioDocument* opening = document();
    const QString first = opened_;
    QVERIFY(QTest::qWaitFor([opening, first] { return opening->files().size() == 2 && opening->loaded()
                                                      && !opening->busy() && opening->filePath() == first; },
                            30000));
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    QTRY_COMPARE(item("fileRail")->width(), 208.0);
    QTRY_COMPARE(panel()->property("currentSection").toInt(), 6);
    QVERIFY(document()->metadataFrozen());
    QQuickItem* more = item("metadataMoreButton");
    QQuickItem* state = item("metadataStateLabel");
    QQuickItem* tools = item("metadataToolsButton");
    QCOMPARE(more->property("text").toString(), QStringLiteral("Compatibility ▾"));
    QCOMPARE(state->property("text").toString(), QStringLiteral("Read only"));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    const QList<QQuickItem*> parts{item("metadataPrimaryTabs"), more, state, tools};
    // The state may move to a line of its own once the card has its width.
    for (QQuickItem* part : parts)
        QTRY_VERIFY2(fixtures::inSight(part), qPrintable(part->objectName()));
    QTRY_VERIFY2(fixtures::overlap(parts).isEmpty(), qPrintable(fixtures::overlap(parts)));
    auto* shown = more->property("contentItem").value<QQuickItem*>();
    QVERIFY(shown->implicitWidth() <= shown->width() + 0.5);
    QVERIFY(state->implicitWidth() <= state->width() + 0.5);
    QVERIFY(tools->width() >= tools->implicitWidth() - 0.5);
}

void TestReviewPages::compatibilityDecisionsStayWhole_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QSize>("size");
    QTest::newRow("ID3v2.2, smallest window") << true << QSize(800, 640);
    QTest::newRow("ID3v2.4, smallest window") << false << QSize(800, 640);
    QTest::newRow("ID3v2.2, large window") << true << QSize(1280, 900);
}

// After a review the decision list holds at least one whole decision with
// its original values, between the heading and the footer.
void TestReviewPages::compatibilityDecisionsStayWhole()
{
    QFETCH(bool, legacy);
    QFETCH(QSize, size);
    const QString source = legacy ? legacySource() : v24Multi_;
    QVERIFY(!source.isEmpty());
    start(source);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    if (legacy)
        QTRY_COMPARE(panel()->property("currentSection").toInt(), 6);
    else
        showPage("metadataCompatibilityTab", 6);
    click(item("previewCompatibilityButton"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->compatibilityReport().value("ok").toBool(), qPrintable(document()->error()));
    QQuickItem* list = item("compatibilityDecisions");
    QTRY_VERIFY(list->property("count").toInt() > 0);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QQuickItem* card = fixtures::viewRow(list, 0);
    QVERIFY(card);
    QVERIFY2(list->height() >= card->height(),
             qPrintable(QStringLiteral("a %1 px list for a %2 px decision").arg(list->height()).arg(card->height())));
    QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), list));
    QVERIFY(fixtures::inSight(list));
    QVERIFY(fixtures::inSight(card));
    const QList<QQuickItem*> parts{item("compatibilityStatus"), list, item("compatibilityPageLabel")};
    QVERIFY2(fixtures::overlap(parts).isEmpty(), qPrintable(fixtures::overlap(parts)));
}

void TestReviewPages::reviewListsShowTheirScrollBar_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("entry");  // of the sections menu
    QTest::addColumn<int>("section");
    QTest::addColumn<QByteArray>("review");  // its button
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QSize>("size");
    QTest::newRow("ID3 compatibility, 11 frames") << elevenFrames_ << QByteArray("metadataCompatibilityTab") << 6
                                                  << QByteArray("previewCompatibilityButton")
                                                  << QByteArray("compatibilityDecisions") << QSize(1280, 860);
    QTest::newRow("ID3v1 trailer") << v24Multi_ << QByteArray("metadataID3v1Tab") << 7
                                   << QByteArray("reviewSecondaryButton") << QByteArray("secondaryValues")
                                   << QSize(1280, 860);
}

// After a review whose rows run on beyond the list's edge, the list shows
// its scroll bar as it stands, not only while it moves, and its rows keep
// clear of it.
void TestReviewPages::reviewListsShowTheirScrollBar()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, entry);
    QFETCH(int, section);
    QFETCH(QByteArray, review);
    QFETCH(QByteArray, list);
    QFETCH(QSize, size);
    start(source);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showPage(entry.constData(), section);
    click(item(review.constData()));
    QVERIFY(waitIdle());
    QVERIFY2(document()->error().isEmpty(), qPrintable(document()->error()));
    QQuickItem* rows = item(list.constData());
    QTRY_VERIFY(rows->property("count").toInt() > 0);
    QTRY_VERIFY(rows->property("contentHeight").toReal() > rows->height() + 1);
    QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), rows));
    QVERIFY(fixtures::inSight(rows));
    QTRY_VERIFY(fixtures::scrollBarShown(rows));
    QVERIFY(shot(QStringLiteral("review-list-bar-%1.png").arg(QString::fromLatin1(list))).size() > 0);
    QQuickItem* first = fixtures::viewRow(rows, 0);
    QVERIFY(first);
    const QRectF bar = fixtures::sceneRect(fixtures::verticalScrollBar(rows));
    QVERIFY2(fixtures::sceneRect(first).right() <= bar.left() + 0.5,
             qPrintable(QStringLiteral("a row to %1, the bar from %2").arg(fixtures::sceneRect(first).right())
                            .arg(bar.left())));
}

void TestReviewPages::dffPartsStandApart_data()
{
    fixtures::addWindowSizeRows(QSize(1280, 900));
}

// The DFF page after a review: its parts one under another, each as tall as
// it asks (the results at least as tall as the title's block), none drawn
// over the next, and the title's box and the confirmation in sight.
// Opens a DFF file with native text as `name` in a window of `size` and
// reviews the sync policy on its page, up to the frame that shows the result.
void TestReviewPages::reviewDffSync(const QString& name, const QSize& size)
{
    const QString source = dir_.filePath(name);
    QVERIFY(fixtures::writeAll(source, dffBytes("Native Title", "Native Artist")));
    start(source);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    QTRY_COMPARE(panel()->property("currentSection").toInt(), 8);
    chooseIndex(item("dffNativePolicy"), 1);
    click(item("dffNativePreview"));
    QVERIFY(waitIdle());
    QVERIFY2(document()->dffNativeReport().value("ready").toBool(), qPrintable(document()->error()));
    QTRY_VERIFY(item("dffNativeAftertitle")->isVisible());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
}

void TestReviewPages::dffPartsStandApart()
{
    QFETCH(QSize, size);
    reviewDffSync(QStringLiteral("Parts.dff"), size);
    if (QTest::currentTestFailed())
        return;

    QQuickItem* column = item("dffNativePolicy")->parentItem()->parentItem();
    QQuickItem* page = column->parentItem();
    QList<QQuickItem*> parts;
    for (QQuickItem* part : column->childItems()) {
        if (part->isVisible())
            parts.append(part);
    }
    QVERIFY2(fixtures::overlap(parts).isEmpty(), qPrintable(fixtures::overlap(parts)));
    QQuickItem* titleBox = item("dffNativeBeforetitle");
    QQuickItem* results = titleBox->parentItem();
    while (results && !results->inherits("QQuickScrollView"))
        results = results->parentItem();
    QVERIFY(results);
    for (QQuickItem* part : std::as_const(parts)) {
        QVERIFY2(fixtures::sceneRect(page).adjusted(-0.5, -0.5, 0.5, 0.5).contains(fixtures::sceneRect(part)),
                 qPrintable(part->objectName()));
        if (part != results)
            QVERIFY2(part->height() >= part->implicitHeight() - 0.5, qPrintable(part->objectName()));
    }
    QQuickItem* titleBlock = titleBox->parentItem();
    QVERIFY2(results->height() >= titleBlock->height(),
             qPrintable(QStringLiteral("%1 px results for a %2 px block").arg(results->height()).arg(titleBlock->height())));
    for (const char* name : {"dffNativeBeforetitle", "dffNativeReviewed", "dffNativeApply"}) {
        QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), item(name)));
        QVERIFY2(fixtures::inSight(item(name)), name);
    }
}

void TestReviewPages::dffPageDrawsNothingOutsideItsView_data()
{
    fixtures::addWindowSizeRows(QSize(1280, 900));
}

// After a review, the texts that the results show below the page's view
// (the primary values among them) stay inside it: the window outside the
// view, footer included, looks as it does once a scroll has drawn the page
// afresh.
void TestReviewPages::dffPageDrawsNothingOutsideItsView()
{
    QFETCH(QSize, size);
    reviewDffSync(QStringLiteral("Drawn.dff"), size);
    if (QTest::currentTestFailed())
        return;
    const QImage reviewed = window()->grabWindow();

    QQuickItem* scroll = item("metaScroll");
    auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
    QVERIFY(flickable);
    const qreal top = flickable->property("contentY").toReal();
    flickable->setProperty("contentY", top + 1);
    QVERIFY(fixtures::waitForFrame(window()));
    flickable->setProperty("contentY", top);
    QVERIFY(fixtures::waitForFrame(window()));
    const QImage afresh = window()->grabWindow();

    QCOMPARE(reviewed.size(), afresh.size());
    const qreal ratio = reviewed.devicePixelRatio();
    const QRect view = QRectF(fixtures::sceneRect(scroll).topLeft() * ratio,
                              fixtures::sceneRect(scroll).size() * ratio).toAlignedRect();
    for (int y = 0; y < reviewed.height(); ++y) {
        for (int x = 0; x < reviewed.width(); ++x) {
            if (!view.contains(x, y) && reviewed.pixel(x, y) != afresh.pixel(x, y)) {
                reviewed.save(fixtures::screenshotFolder() + QStringLiteral("/dff-drawn-outside.png"));
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 outside the page's view %3 x %4 at %5,%6 differs")
                                     .arg(x).arg(y).arg(view.width()).arg(view.height()).arg(view.x()).arg(view.y())));
            }
        }
    }
}

void TestReviewPages::reviewPagesEndInReach_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<QSize>("size");
    QTest::newRow("Tags, smallest window") << 0 << QSize(800, 640);
    QTest::newRow("DFF, smallest window") << 8 << QSize(800, 640);
    QTest::newRow("DFF, large window") << 8 << QSize(1440, 900);
    QTest::newRow("ID3v2.2 compatibility, smallest window") << 6 << QSize(800, 640);
    QTest::newRow("ID3v2.2 compatibility, large window") << 6 << QSize(1440, 900);
}

// The Meta page shows its scroll bar while it continues below the view;
// scrolled to its end it shows the page's last part whole, and each of the
// page's parts comes whole into the view as the page scrolls: the Tags page
// its comment, and after a review the DFF page both its sections and the
// location line, the ID3 compatibility page its page buttons and its apply
// button.
void TestReviewPages::reviewPagesEndInReach()
{
    QFETCH(int, section);
    QFETCH(QSize, size);
    QStringList last;
    if (section == 0) {
        start(v23_);
        window()->resize(size);
        QTRY_COMPARE(window()->size(), size);
        last = QStringList{"titleField", "commentField"};
    } else if (section == 8) {
        reviewDffSync(QStringLiteral("Reach.dff"), size);
        if (QTest::currentTestFailed())
            return;
        last = QStringList{"dffNativeBeforetitle", "dffNativeAftertitle", "dffNativeBeforeartist",
                           "dffNativeAfterartist", "dffNativeId3Location", "dffNativeApply"};
    } else {
        // A legacy tag: the page holds its normalisation choices too.
        const QString source = legacySource();
        QVERIFY(!source.isEmpty());
        start(source);
        window()->resize(size);
        QTRY_COMPARE(window()->size(), size);
        QTRY_COMPARE(panel()->property("currentSection").toInt(), 6);
        click(item("previewCompatibilityButton"));
        QVERIFY(waitIdle());
        QVERIFY2(document()->compatibilityReport().value("ok").toBool(), qPrintable(document()->error()));
        QTRY_VERIFY(item("compatibilityDecisions")->property("count").toInt() > 0);
        last = QStringList{"previousCompatibilityPage", "nextCompatibilityPage", "stageCompatibilityButton"};
    }
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* scroll = item("metaScroll");
    auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
    QVERIFY(flickable);
    const qreal below = flickable->property("contentHeight").toReal() - flickable->height();
    if (below > 0.5) {
        // Its bar stays shown, not only while the page moves, and the page
        // keeps clear of it.
        QQuickItem* bar = fixtures::verticalScrollBar(scroll);
        QVERIFY2(bar && fixtures::inSight(bar), qPrintable(QString::number(below)));
        QCOMPARE(bar->property("policy").toInt(), 2);  // ScrollBar.AlwaysOn
        QVERIFY(fixtures::sceneRect(item("metadataPanel")).right() <= fixtures::sceneRect(bar).left() + 0.5);
    }
    flickable->setProperty("contentY", std::max(0.0, below));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY2(fixtures::inSight(item(last.constLast().toLatin1().constData())), qPrintable(last.constLast()));
    for (const QString& name : std::as_const(last)) {
        QQuickItem* part = item(name.toLatin1().constData());
        QVERIFY2(part, qPrintable(name));
        QVERIFY(fixtures::scrollIntoView(window(), scroll, part));
        QVERIFY2(fixtures::inSight(part), qPrintable(name));
    }
}

QTEST_MAIN(TestReviewPages)
#include "tst_review_pages.moc"
