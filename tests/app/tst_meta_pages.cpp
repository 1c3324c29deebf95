// The artwork, raw metadata, individual values and lyrics pages of the Meta
// workspace in the real window with the real document on generated files:
// pictures added, retyped, described, written and read back by mutagen,
// extracted again; preserved pictures, MP4 and APE rules and the selection
// after removals; value rows replaced while their page is hidden; custom
// names that share a long start told apart, and the chosen one kept as the
// field an edit reaches across files, workspaces and reopening; Tab leaving
// every multi-line value editor; a value erased to nothing in every editor
// that takes one and typed again, a refused keystroke that leaves the
// cursor where it stood; Shift+Tab and Ctrl+Shift+Tab going back from a
// control in the middle of each dialog; the bounded report of what a file holds; lyric records edited through the dialog and written as SYLT, cue
// seconds read as decimal text, cues whose new line was stored as a carriage
// return shown and kept as such, LRC files imported after their review and
// exported again; the write confirmation's list of changes; the pictures and
// the timed lines longer than their views show with the views' scroll bar,
// one a user sees and drags, the picture row the keyboard reaches shows its
// ring, and the rows of pictures of every kind hold their lines whole at the
// largest text.

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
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
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// A small colourful picture, so the preview shows something to look at.
QByteArray picture(const char* format, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(40 + 180 * x / width, 90 + 120 * y / height, 170 - 100 * x / width));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

}  // namespace

class TestMetaPages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void artworkAddedTypedWrittenAndExtracted();
    void artworkSelectionAfterRemovalsAndFileChanges();
    void artworkRowShowsTheKeyboard();
    void artworkRowsHoldTheirLines_data();
    void artworkRowsHoldTheirLines();
    void pageListsShowTheirScrollBar_data();
    void pageListsShowTheirScrollBar();
    void preservedPictureCanOnlyBeExtracted();
    void mp4PicturesCarryNoTypeOrDescription();
    void refusedTypeSnapsBack();
    void valueRowsFollowFilesOpenedWhileHidden();
    void customNamesToldApart_data();
    void customNamesToldApart();
    void customEditReachesTheChosenField_data();
    void customEditReachesTheChosenField();
    void valueEditorsLeaveOnTab_data();
    void valueEditorsLeaveOnTab();
    void erasedValueTakesWhatIsTypedNext_data();
    void erasedValueTakesWhatIsTypedNext();
    void erasedCustomValueIsRemovedByTheWrite();
    void refusedKeystrokeLeavesTheCursor_data();
    void refusedKeystrokeLeavesTheCursor();
    void dialogKeysMoveFromTheFocusedControl_data();
    void dialogKeysMoveFromTheFocusedControl();
    void rawReportLines_data();
    void rawReportLines();
    void rawReportOfAFileAtItsBounds();
    void readOnlyTextsTurnByPages_data();
    void readOnlyTextsTurnByPages();
    void timedRecordThroughTheDialogIsWrittenAsSylt();
    void cueListShowsItsScrollBar();
    void cueSecondsAreDecimalText_data();
    void cueSecondsAreDecimalText();
    void carriageReturnsStartCueLines_data();
    void carriageReturnsStartCueLines();
    void newLineCuesExportAsLrcLines_data();
    void newLineCuesExportAsLrcLines();
    void editorRefusesAfterTheDraftChanged();
    void lrcImportNeedsAnOffsetChoiceAndExportsAgain();
    void lrcWithoutHeadersOrOffsetIsReadyToAdd();
    void lrcReviewSaysWhatAddWaitsFor();
    void lyricSelectionFollowsIdentity();
    void lyricButtonsFollowTheRecords();
    void plainRecordKeepsWhatWasTyped();
    void writeConfirmationShowsWholeChanges();
    void writeConfirmationNamesLongFieldsWhole();
    void customListKeepsTheEndsOfEveryName();

private:
    void start(const QString& path);
    void open(const QString& path);
    QObject* find(const char* name) const { return fixtures::findInWindow(window(), name); }
    QQuickItem* item(const char* name) const;
    void click(QQuickItem* target);
    void showSection(int section);
    void importPicture(const QString& image);
    void acceptDialog(const char* name, const QString& file);
    QString shot(const QString& name);
    void type(const char* name, const QString& text);
    QObject* openTimedEditor();
    QQuickItem* openValueEditor(const QString& editor);
    QString draftOf(const QString& editor);
    void eraseAll(QQuickItem* box);
    QString scratch(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QString taggedCopy(const QString& name, const QString& edit) const;
    QList<QQuickItem*> openList(QQuickItem* selector);
    QString timedCopy(const QString& name, const QString& mark, const QString& cues) const;
    QString picturesCopy(int count) const;
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }

    QTemporaryDir dir_;
    QString mp3_;
    QString m4a_;
    QString wv_;
    QString png_;
    QString jpeg_;
    QString caf_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestMetaPages::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    mp3_ = fixtures::renderTone(dir_.path(), QStringLiteral("Night Drive.mp3"),
                                {"-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=Night Drive",
                                 "-metadata", "artist=Mara Quell"});
    QVERIFY(!mp3_.isEmpty());
    m4a_ = fixtures::renderTone(dir_.path(), QStringLiteral("Harbour.m4a"),
                                {"-c:a", "aac", "-b:a", "64k", "-metadata", "title=Harbour"});
    QVERIFY(!m4a_.isEmpty());
    wv_ = fixtures::renderTone(dir_.path(), QStringLiteral("Pack.wv"), {"-c:a", "wavpack", "-metadata", "title=Pack"});
    QVERIFY(!wv_.isEmpty());
    caf_ = fixtures::renderTone(dir_.path(), QStringLiteral("Chest.caf"),
                                {"-c:a", "pcm_s16le", "-metadata", "title=Chest", "-metadata", "artist=Mara Quell"});
    QVERIFY(!caf_.isEmpty());
    png_ = scratch(QStringLiteral("cover.png"));
    QVERIFY(fixtures::writeAll(png_, picture("PNG", 96, 64)));
    jpeg_ = scratch(QStringLiteral("photo.jpg"));
    QVERIFY(fixtures::writeAll(jpeg_, picture("JPG", 48, 48)));
}

void TestMetaPages::init()
{
    fixtures::qmlWarnings().clear();
}

void TestMetaPages::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

// Opens the window on Meta with a fresh copy of `path`.
void TestMetaPages::start(const QString& path)
{
    session_ = std::make_unique<sablecrest::EditorSession>(true);
    QVERIFY(session_->load());
    window()->resize(1280, 900);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    window()->setProperty("workspaceIndex", 1);
    open(path);
}

// Opens a fresh copy of `path` in the running window.
void TestMetaPages::open(const QString& path)
{
    if (path.isEmpty())
        return;
    static int round = 0;
    const QString folder = scratch(QString::number(++round));
    QVERIFY(QDir().mkpath(folder));
    const QString copy = folder + QLatin1Char('/') + QFileInfo(path).fileName();
    QVERIFY(QFile::copy(path, copy));
    session_->openFiles({QUrl::fromLocalFile(copy)});
    AudioDocument* opened = document();
    QVERIFY(QTest::qWaitFor([opened, copy] { return opened->loaded() && !opened->busy()
                                                    && opened->filePath() == copy; }, 30000));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

QQuickItem* TestMetaPages::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

void TestMetaPages::click(QQuickItem* target)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    fixtures::clickItem(window(), target);
}

void TestMetaPages::showSection(int section)
{
    QObject* panel = find("metadataPanel");
    QVERIFY(QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, section)));
    QCOMPARE(panel->property("currentSection").toInt(), section);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

// Answers a file dialog of the pages as the user would: opened through its
// button unless it is open, the chosen file typed into it, then its accept
// button.
void TestMetaPages::acceptDialog(const char* name, const QString& file)
{
    QObject* dialog = find(name);
    QVERIFY2(dialog, name);
    if (!dialog->property("visible").toBool()) {
        const QHash<QByteArray, const char*> buttons{{"importArtworkDialog", "addArtworkButton"},
                                                     {"extractArtworkDialog", "extractArtworkButton"},
                                                     {"importLrcDialog", "importLrcButton"},
                                                     {"exportLrcDialog", "exportLrcButton"}};
        QVERIFY2(buttons.contains(name), name);
        click(item(buttons.value(name)));
    }
    fixtures::answerNextDialog(file);
    QVERIFY(!dialog->property("visible").toBool());
}

// Adds a picture through the page's Add button and import dialog.
void TestMetaPages::importPicture(const QString& image)
{
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QQuickItem* add = item("addArtworkButton");
    QTRY_VERIFY(add->isEnabled());
    click(add);
    QObject* dialog = find("importArtworkDialog");
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Add Artwork"));
    acceptDialog("importArtworkDialog", image);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-import", true}));
}

QString TestMetaPages::shot(const QString& name)
{
    return fixtures::saveScreenshot(window(), name);
}

// A PNG added through the page, given a type and a description, written and
// read back by mutagen as an APIC frame, then extracted byte for byte.
void TestMetaPages::artworkAddedTypedWrittenAndExtracted()
{
    start(mp3_);
    click(item("metadataArtworkTab"));
    QCOMPARE(find("metadataPanel")->property("currentSection").toInt(), 4);
    QQuickItem* page = item("artworkPanel");
    QVERIFY(page && page->isVisible());

    // Nothing to act on yet but adding.
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("No embedded artwork")));
    for (const char* name : {"replaceArtworkButton", "extractArtworkButton", "removeArtworkButton", "artworkType",
                             "artworkDescription"})
        QVERIFY2(!item(name)->isEnabled(), name);

    importPicture(png_);
    QCOMPARE(document()->status(), QStringLiteral("Artwork added to the draft. Review before writing or saving."));
    QQuickItem* preview = item("artworkPreview");
    QTRY_COMPARE(preview->property("status").toInt(), 1);
    QCOMPARE(item("artworkType")->property("currentIndex").toInt(), 3);
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("Artwork · Modified")));

    // Back cover with the keyboard, then a description typed into the page.
    fixtures::chooseComboIndex(window(), item("artworkType"), 4);
    QCOMPARE(document()->artwork().first().toMap().value("type").toInt(), 4);
    fixtures::typeOver(window(), item("artworkDescription"), QStringLiteral("Sleeve back"));
    QCOMPARE(document()->artwork().first().toMap().value("description").toString(), QStringLiteral("Sleeve back"));
    QCOMPARE(item("artworkType")->property("currentIndex").toInt(), 4);
    QVERIFY(!shot(QStringLiteral("artwork-page.png")).isEmpty());

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    const QVariantList frames =
        fixtures::mutagenJson("print(json.dumps([{'type': int(f.type), 'desc': f.desc, 'mime': f.mime,"
                              " 'data': base64.b64encode(f.data).decode()} for f in ID3(sys.argv[1]).getall('APIC')]))",
                              document()->filePath())
            .toList();
    QCOMPARE(frames.size(), 1);
    const QVariantMap frame = frames.first().toMap();
    QCOMPARE(frame.value("type").toInt(), 4);
    QCOMPARE(frame.value("desc").toString(), QStringLiteral("Sleeve back"));
    QCOMPARE(frame.value("mime").toString(), QStringLiteral("image/png"));
    QCOMPARE(QByteArray::fromBase64(frame.value("data").toByteArray()), fixtures::readAll(png_));

    // The written picture, extracted through the save dialog.
    QTRY_COMPARE(item("artworkPreview")->property("status").toInt(), 1);
    click(item("extractArtworkButton"));
    QObject* extract = find("extractArtworkDialog");
    QTRY_VERIFY(extract->property("visible").toBool());
    QCOMPARE(extract->property("defaultSuffix").toString(), QStringLiteral("png"));
    const QString out = scratch(QStringLiteral("extracted.png"));
    acceptDialog("extractArtworkDialog", out);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-extract", true}));
    QCOMPARE(fixtures::readAll(out), fixtures::readAll(png_));
    QVERIFY(document()->status().startsWith(QStringLiteral("Artwork extracted to ")));
}

// Removing the last of three pictures selects the second; removing them all
// clears the editors; another file starts at the first picture again.
void TestMetaPages::artworkSelectionAfterRemovalsAndFileChanges()
{
    start(mp3_);
    showSection(4);
    importPicture(png_);
    importPicture(jpeg_);
    importPicture(png_);
    QObject* page = find("artworkPanel");
    QCOMPARE(document()->artwork().size(), 3);

    // The JPEG proposes its own suffix.
    click(fixtures::itemShowingText(window(), QStringLiteral("2 · Front cover")));
    QCOMPARE(page->property("selectedIndex").toInt(), 1);
    QCOMPARE(find("extractArtworkDialog")->property("defaultSuffix").toString(), QStringLiteral("jpg"));

    // The list's keys move the selection.
    item("artworkList")->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(item("artworkList")->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Down);
    QTRY_COMPARE(page->property("selectedIndex").toInt(), 2);
    fixtures::typeOver(window(), item("artworkDescription"), QStringLiteral("Third"));
    click(item("removeArtworkButton"));
    QTRY_COMPARE(document()->artwork().size(), 2);
    QCOMPARE(page->property("selectedIndex").toInt(), 1);
    QCOMPARE(item("artworkDescription")->property("text").toString(), QString());
    click(item("removeArtworkButton"));
    click(item("removeArtworkButton"));
    QTRY_COMPARE(document()->artwork().size(), 0);
    QCOMPARE(page->property("selectedIndex").toInt(), 0);
    QCOMPARE(item("artworkDescription")->property("text").toString(), QString());
    QCOMPARE(item("artworkType")->property("currentIndex").toInt(), 3);
    QVERIFY(!item("removeArtworkButton")->isEnabled());

    importPicture(png_);
    importPicture(png_);
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    page->setProperty("selectedIndex", 1);
    open(document()->filePath());
    QCOMPARE(document()->artwork().size(), 2);
    QCOMPARE(page->property("selectedIndex").toInt(), 0);
}

// A picture the application cannot edit (a GIF) is shown as preserved,
// without a preview; it can be extracted but not replaced, removed or edited.
void TestMetaPages::preservedPictureCanOnlyBeExtracted()
{
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    const QString path = taggedCopy(QStringLiteral("Preserved.mp3"),
                                    QStringLiteral("t.add(APIC(encoding=3, mime='image/gif', type=3, desc='Animated',"
                                                   " data=base64.b64decode('%1')))")
                                        .arg(QString::fromLatin1(gif.toBase64())));
    QVERIFY(!path.isEmpty());
    start(path);
    showSection(4);
    QCOMPARE(document()->artwork().size(), 1);
    QVERIFY(document()->artwork().first().toMap().value("readOnly").toBool());
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("1 KiB · Preserved")));
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("Preview unavailable.")));
    QVERIFY(item("addArtworkButton")->isEnabled());
    QVERIFY(item("extractArtworkButton")->isEnabled());
    for (const char* name : {"replaceArtworkButton", "removeArtworkButton", "artworkType", "artworkDescription"})
        QVERIFY2(!item(name)->isEnabled(), name);
    QCOMPARE(item("artworkDescription")->property("text").toString(), QStringLiteral("Animated"));
    QCOMPARE(find("extractArtworkDialog")->property("defaultSuffix").toString(), QStringLiteral("bin"));

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    const QString out = scratch(QStringLiteral("preserved.bin"));
    acceptDialog("extractArtworkDialog", out);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-extract", true}));
    QCOMPARE(fixtures::readAll(out), gif);
}

// MP4 cover atoms hold neither a type nor a description.
void TestMetaPages::mp4PicturesCarryNoTypeOrDescription()
{
    start(m4a_);
    showSection(4);
    importPicture(png_);
    QCOMPARE(document()->artwork().first().toMap().value("type").toInt(), 0);
    QCOMPARE(item("artworkType")->property("currentIndex").toInt(), 0);
    QVERIFY(!item("artworkType")->isEnabled());
    QVERIFY(item("artworkDescription")->isEnabled());
    QVERIFY(item("artworkDescription")->property("readOnly").toBool());
    QVERIFY(fixtures::itemShowingText(
        window(), QStringLiteral("MP4 artwork stores image bytes without ID3 picture types or descriptions.")));
    QVERIFY(item("removeArtworkButton")->isEnabled());
}

// The Individual Values rows of one file are replaced by another file's while
// the page is hidden, before it was ever shown and after (one artist, then
// none, one, none). Showing the page and resizing the window lays out only
// the new rows, and a value added through the page's dialog lands in the
// draft.
void TestMetaPages::valueRowsFollowFilesOpenedWhileHidden()
{
    start(mp3_);
    const auto rows = [this] {
        int count = 0;
        while (item(QStringLiteral("metadataValue%1").arg(count).toLatin1().constData()))
            ++count;
        return count;
    };
    for (const auto& [path, artists] : {std::pair{m4a_, 0}, std::pair{mp3_, 1}, std::pair{m4a_, 0}}) {
        showSection(0);
        open(path);
        for (const QSize size : {QSize(820, 640), QSize(1280, 900)}) {
            window()->resize(size);
            QVERIFY(fixtures::waitForFrame(window()));
        }
        showSection(2);
        window()->resize(900, 700);
        QVERIFY(fixtures::waitForFrame(window()));
        QTRY_COMPARE(rows(), artists);
        window()->resize(1280, 900);
        QVERIFY(fixtures::waitForFrame(window()));
        // A row spans the page: its input takes the room its number and
        // Remove button leave.
        if (artists > 0)
            QTRY_VERIFY(item("metadataValue0")->width() > item("fieldValuesScroll")->width() / 2);
    }

    click(item("addMetadataValueButton"));
    QObject* dialog = find("addMetadataValueDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    type("newMetadataValue", QStringLiteral("Second Voice"));
    click(item("confirmMetadataValueButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(document()->fieldValues(QStringLiteral("artist")), QVariantList{QStringLiteral("Second Voice")});
    QTRY_COMPARE(rows(), 1);
}

void TestMetaPages::customNamesToldApart_data()
{
    fixtures::addWindowSizeRows(QSize(1600, 1000));
}

// Custom names that differ only at their end stay apart in the selector and
// its list: a name too long for its line loses a run from its middle, never
// its end; a large window shows the chosen name whole.
void TestMetaPages::customNamesToldApart()
{
    QFETCH(QSize, size);
    const bool whole = size.width() >= 1600;
    const QString prefix = QStringLiteral("MUSICBRAINZ_RELEASE_GROUP_SECONDARY_TYPE_");
    const QString path = taggedCopy(QStringLiteral("Custom names %1.mp3").arg(size.width()),
                                    QStringLiteral("for end in 'ABCD':\n    t.add(TXXX(encoding=3, desc='%1' + end, "
                                                   "text=[end]))").arg(prefix));
    QVERIFY(!path.isEmpty());
    start(path);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showSection(3);
    QQuickItem* selector = item("customFieldSelector");
    QVERIFY(selector);
    QTRY_COMPARE(selector->property("count").toInt(), 4);
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::inSight(selector));
    // Each shown name: whole or without a middle run, keeping its end.
    const auto keepsItsEnd = [](QQuickItem* label, const QString& name) {
        return fixtures::keepsItsEnds(label, name) && fixtures::inSight(label);
    };
    auto* chosen = selector->property("contentItem").value<QQuickItem*>();
    QVERIFY2(keepsItsEnd(chosen, prefix + "A"), qPrintable(chosen->property("text").toString()));
    if (whole) {
        QVERIFY(selector->width() > 420);
        QCOMPARE(chosen->property("text").toString(), prefix + "A");
    }

    const QList<QQuickItem*> entries = openList(selector);
    QObject* popup = selector->property("popup").value<QObject*>();
    QCOMPARE(entries.size(), 4);
    QStringList shown;
    for (qsizetype index = 0; index < entries.size(); ++index) {
        auto* label = entries[index]->property("contentItem").value<QQuickItem*>();
        QVERIFY2(keepsItsEnd(label, prefix + QChar(char16_t(u'A' + index))), qPrintable(label->property("text").toString()));
        shown.append(label->property("text").toString());
    }
    shown.removeDuplicates();
    QCOMPARE(shown.size(), 4);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
}

void TestMetaPages::customEditReachesTheChosenField_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("next file with only the first name and back") << "one name";
    QTest::newRow("next file with other names and back") << "other names";
    QTest::newRow("next file with the same names and back") << "same names";
    QTest::newRow("next file without custom fields and back") << "none";
    QTest::newRow("workspace switch") << "workspace";
    QTest::newRow("file reopened") << "reopen";
}

// Several TXXX names that differ only in their middle or at their end: the
// field picked in the selector stays the one the selector shows, the one
// whose value the box holds and the one typing changes, after another file,
// another workspace or the file opened again.
void TestMetaPages::customEditReachesTheChosenField()
{
    QFETCH(QString, route);
    const QString fields = QStringLiteral("for name in ['SHORT', 'SHORT_NOTE_A_END', 'SHORT_NOTE_B_END', "
                                          "'SHORT_NOTE_B_TAIL']:\n    t.add(TXXX(encoding=3, desc=name, "
                                          "text=['value of ' + name + '%1']))");
    const QString first = taggedCopy(QStringLiteral("Chosen %1.mp3").arg(QTest::currentDataTag()).replace(' ', '-'),
                                     fields.arg(QString()));
    // The next file of the list: the same names with other values, only the
    // first name, names of its own, or none.
    const QHash<QString, QString> others{
        {QStringLiteral("same names"), fields.arg(QStringLiteral(" there"))},
        {QStringLiteral("one name"), QStringLiteral("t.add(TXXX(encoding=3, desc='SHORT', text=['its own']))")},
        {QStringLiteral("other names"), QStringLiteral("for name in ['MOOD', 'SESSION_NOTE', 'TEMPO_FEEL']:\n"
                                                       "    t.add(TXXX(encoding=3, desc=name, text=[name]))")}};
    const QString second = others.contains(route)
                               ? taggedCopy(QStringLiteral("Next %1.mp3").arg(route).replace(' ', '-'), others.value(route))
                               : mp3_;
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    start(QString());
    session_->openFiles({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    AudioDocument* opened = document();
    QTRY_VERIFY_WITH_TIMEOUT(opened->loaded() && !opened->busy() && opened->files().size() == 2
                                 && opened->currentFileIndex() == 0, 30000);
    showSection(3);
    QQuickItem* selector = item("customFieldSelector");
    QVERIFY(selector);
    QTRY_COMPARE(selector->property("count").toInt(), 4);

    // The name the selector shows, the value its box holds, and the value
    // the document holds for that name.
    const auto shownName = [selector] { return selector->property("displayText").toString(); };
    const auto boxValue = [this] {
        QQuickItem* box = item("customValue0");
        return box ? box->property("text").toString() : QStringLiteral("(no box)");
    };
    const auto valueOf = [this](const QString& name) {
        for (const QVariant& row : document()->customFields()) {
            if (row.toMap().value("key").toString() == name)
                return row.toMap().value("values").toList().value(0).toString();
        }
        return QStringLiteral("(no field)");
    };
    const auto agree = [&] {
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        if (shownName().isEmpty())
            QTRY_COMPARE(boxValue(), QStringLiteral("(no box)"));
        else
            QTRY_COMPARE(boxValue(), valueOf(shownName()));
    };

    fixtures::chooseComboIndex(window(), selector, 2);
    const QString chosen = shownName();
    QVERIFY(chosen.startsWith(QStringLiteral("SHORT_NOTE_")));
    agree();
    QCOMPARE(boxValue(), QStringLiteral("value of ") + chosen);

    if (route == QLatin1String("workspace")) {
        click(item("audioTab"));
        QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 0);
        click(item("metaTab"));
        QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 1);
    } else if (route == QLatin1String("reopen")) {
        session_->openFiles({QUrl::fromLocalFile(first)});
        QTRY_VERIFY_WITH_TIMEOUT(opened->loaded() && !opened->busy() && opened->files().size() == 1, 30000);
    } else {
        QTest::keyClick(window(), Qt::Key_F2);
        QTRY_VERIFY_WITH_TIMEOUT(opened->currentFileIndex() == 1 && !opened->busy(), 30000);
        agree();
        QTest::keyClick(window(), Qt::Key_F1);
        QTRY_VERIFY_WITH_TIMEOUT(opened->currentFileIndex() == 0 && !opened->busy()
                                     && opened->filePath() == first, 30000);
    }
    agree();
    QCOMPARE(shownName(), chosen);

    // Typing reaches the field the selector shows, and the selector stays.
    const QString shown = shownName();
    QQuickItem* box = item("customValue0");
    click(box);
    QTRY_VERIFY(box->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
    fixtures::typeText(window(), QStringLiteral("Z"));
    QTRY_COMPARE(valueOf(shown), QStringLiteral("value of ") + shown + QStringLiteral("Z"));
    QCOMPARE(shownName(), shown);
    agree();
    for (const QVariant& row : document()->customFields()) {
        const QVariantMap field = row.toMap();
        QVERIFY2(field.value("modified").toBool() == (field.value("key").toString() == shown),
                 qPrintable(field.value("key").toString()));
    }
}

void TestMetaPages::valueEditorsLeaveOnTab_data()
{
    QTest::addColumn<QString>("editor");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    const char* const editors[] = {"customValue0", "metadataValue0", "commentField", "lyricsPlainText",
                                   "lyricCueText0", "chapterChildrenField"};
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Tab", Qt::Key_Tab, Qt::NoModifier},
                {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier},
                {"Tab with Shift", Qt::Key_Tab, Qt::ShiftModifier},
                {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier},
                {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier}};
    for (const char* editor : editors) {
        for (const auto& key : keys)
            QTest::addRow("%s %s", editor, key.name) << QString::fromLatin1(editor) << int(key.key) << int(key.modifiers);
    }
}

// Tab and Shift+Tab, with or without Ctrl, move the focus out of each
// multi-line editor of a tag value, on or back along the window's focus
// chain, as everywhere else: no tab is typed into the value or its draft.
void TestMetaPages::valueEditorsLeaveOnTab()
{
    QFETCH(QString, editor);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QQuickItem* area = openValueEditor(editor);
    QVERIFY(area);
    fixtures::typeOver(window(), area, QStringLiteral("EDITED"));
    QTRY_COMPARE(area->property("text").toString(), QStringLiteral("EDITED"));

    const bool forward = key == Qt::Key_Tab && !(modifiers & Qt::ShiftModifier);
    QQuickItem* expected = area->nextItemInFocusChain(forward);
    QVERIFY(expected && expected != area);
    QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(!area->hasActiveFocus());
    QQuickItem* focused = window()->activeFocusItem();
    QVERIFY2(focused == expected || expected->isAncestorOf(focused),
             focused ? focused->metaObject()->className() : "no focus");
    QCOMPARE(area->property("text").toString(), QStringLiteral("EDITED"));

    // What the draft holds of the value.
    QString draft = area->property("text").toString();
    if (editor == QLatin1String("customValue0"))
        draft = document()->customFields().value(0).toMap().value("values").toList().value(0).toString();
    else if (editor == QLatin1String("metadataValue0"))
        draft = document()->fieldValues(QStringLiteral("artist")).value(0).toString();
    else if (editor == QLatin1String("commentField"))
        draft = document()->fields().value(QStringLiteral("comment")).toString();
    QCOMPARE(draft, QStringLiteral("EDITED"));
}

void TestMetaPages::erasedValueTakesWhatIsTypedNext_data()
{
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("drafted");
    const QString word = QStringLiteral("LOWEDIT");
    QTest::newRow("custom value") << "customValue0" << word << word;
    QTest::newRow("new custom field") << "newCustomValue0" << word << word;
    QTest::newRow("custom name") << "newCustomFieldName" << word << word;
    QTest::newRow("individual value") << "metadataValue0" << word << word;
    QTest::newRow("standard field") << "titleField" << word << word;
    QTest::newRow("comment") << "commentField" << word << word;
    QTest::newRow("karaoke provider") << "karaokeProviderField" << "SF" << "SF";
    QTest::newRow("filename format") << "filenameFormat" << word << word;
    QTest::newRow("artwork description") << "artworkDescription" << word << word;
    QTest::newRow("plain lyrics") << "lyricsPlainText" << word << word;
    QTest::newRow("lyrics description") << "lyricsDescription" << word << word;
    QTest::newRow("cue text") << "lyricCueText0" << word << word;
    QTest::newRow("cue seconds") << "lyricCueTime0" << "12.5" << "12500";
    QTest::newRow("chapter title") << "chapterTitleField" << word << word;
    QTest::newRow("batch value") << "batchValue_title" << word << word;
    QTest::newRow("rename prefix") << "nameRule_prefix" << word << word;
    QTest::newRow("rename find") << "nameRule_find" << word << word;
}

// Each editor that takes what the user types, erased key by key to nothing
// and typed into again: the box holds exactly what was typed with the cursor
// after it, nothing is refused on the way, and the draft (what the write,
// the dialog's Apply, the review or the rename takes) holds the typed value.
// The custom value is written and read back.
void TestMetaPages::erasedValueTakesWhatIsTypedNext()
{
    QFETCH(QString, editor);
    QFETCH(QString, typed);
    QFETCH(QString, drafted);
    QQuickItem* box = openValueEditor(editor);
    QVERIFY(box);
    if (box->property("text").toString().isEmpty())
        fixtures::typeOver(window(), box, QStringLiteral("lower"));
    QVERIFY(!box->property("text").toString().isEmpty());

    eraseAll(box);
    QCOMPARE(box->property("text").toString(), QString());
    QCOMPARE(box->property("cursorPosition").toInt(), 0);
    QVERIFY2(document()->error().isEmpty(), qPrintable(document()->error()));
    // A dialog's draft is what it applies, once, when it closes.
    const bool inDialog = editor.startsWith(QLatin1String("lyric")) || editor.startsWith(QLatin1String("chapter"))
                          || editor == QLatin1String("newCustomFieldName");
    if (!inDialog)
        QCOMPARE(draftOf(editor), QString());

    fixtures::typeText(window(), typed);
    QTRY_COMPARE(box->property("text").toString(), typed);
    QCOMPARE(box->property("cursorPosition").toInt(), typed.size());
    QVERIFY2(document()->error().isEmpty(), qPrintable(document()->error()));
    QCOMPARE(draftOf(editor), drafted);

    if (editor == QLatin1String("customValue0")) {
        QSignalSpy finished(document(), &AudioDocument::operationFinished);
        QVERIFY(fixtures::writeDraft(*document(), finished));
        QCOMPARE(fixtures::mutagenJson("print(json.dumps(ID3(sys.argv[1])['TXXX:SESSION_NOTE'].text))",
                                       document()->filePath())
                     .toStringList(),
                 QStringList{typed});
    }
}

// A custom value erased to nothing and left so: the write's confirmation
// says the field is removed, and the written file no longer has it.
void TestMetaPages::erasedCustomValueIsRemovedByTheWrite()
{
    QQuickItem* box = openValueEditor(QStringLiteral("customValue0"));
    QVERIFY(box);
    eraseAll(box);
    QCOMPARE(box->property("text").toString(), QString());
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("Field removed in the draft. Revert restores the original.")));
    QCOMPARE(document()->property("modifiedFields").toStringList(), QStringList{QStringLiteral("custom:SESSION_NOTE")});

    document()->setSetting(QStringLiteral("confirmWrite"), true);
    document()->setSetting(QStringLiteral("backupBeforeWrite"), false);
    click(item("metaWriteButton"));
    QObject* confirmation = find("writeConfirmation");
    QTRY_VERIFY(confirmation->property("opened").toBool());
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* list = item("writeChangeList");
    const QList<QQuickItem*> labels = fixtures::itemsInPopupOf(list, [list](QQuickItem* candidate) {
        return candidate->inherits("QQuickLabel") && list->isAncestorOf(candidate);
    });
    QStringList texts;
    for (QQuickItem* label : labels)
        texts.append(label->property("text").toString());
    QVERIFY2(texts.contains(QStringLiteral("Custom · SESSION_NOTE")) && texts.contains(QStringLiteral("(Removed)")),
             qPrintable(texts.join('|')));

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    click(item("confirmMetaWriteButton"));
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"write", true}));
    QCOMPARE(fixtures::mutagenJson("print(json.dumps(ID3(sys.argv[1]).getall('TXXX:SESSION_NOTE')))",
                                   document()->filePath())
                 .toList(),
             QVariantList());
}

void TestMetaPages::refusedKeystrokeLeavesTheCursor_data()
{
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("shown");
    QTest::newRow("karaoke provider") << "karaokeProviderField" << "-" << "SC";
    QTest::newRow("CAF standard field") << "cafArtistField" << "," << "Mara Quell";
    QTest::newRow("CAF individual value") << "cafMetadataValue0" << "," << "Mara Quell";
}

// A keystroke the document refuses in the middle of a value: the box shows
// the accepted value again with the cursor where it stood before the key,
// so that the next key lands there.
void TestMetaPages::refusedKeystrokeLeavesTheCursor()
{
    QFETCH(QString, editor);
    QFETCH(QString, refused);
    QFETCH(QString, shown);
    QQuickItem* box = openValueEditor(editor);
    QVERIFY(box);
    if (box->property("text").toString().isEmpty())
        fixtures::typeOver(window(), box, shown);
    click(box);
    QTRY_VERIFY(box->hasActiveFocus());
    QTRY_COMPARE(box->property("text").toString(), shown);
    // After the first character, in a field of one line or of several.
    QTest::keyClick(window(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_Home);
    QTest::keyClick(window(), Qt::Key_Right);
    QCOMPARE(box->property("cursorPosition").toInt(), 1);

    fixtures::typeText(window(), refused);
    QTRY_COMPARE(box->property("text").toString(), shown);
    QVERIFY(!document()->error().isEmpty() || !document()->status().isEmpty());
    QCOMPARE(box->property("cursorPosition").toInt(), 1);
    fixtures::typeText(window(), QStringLiteral("X"));
    QTRY_COMPARE(box->property("text").toString(), shown.left(1) + QStringLiteral("X") + shown.mid(1));
    QCOMPARE(box->property("cursorPosition").toInt(), 2);
}

void TestMetaPages::dialogKeysMoveFromTheFocusedControl_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("control");
    QTest::newRow("cue dialog, a cue's Remove") << "lyricsEditDialog" << "Remove";
    QTest::newRow("add a value, Cancel") << "addMetadataValueDialog" << "Cancel";
    QTest::newRow("new custom field, Cancel") << "addCustomValueDialog" << "Cancel";
    QTest::newRow("chapter, Cancel") << "chapterEditDialog" << "Cancel";
    QTest::newRow("write confirmation, Write") << "writeConfirmation" << "confirmMetaWriteButton";
    QTest::newRow("batch metadata, Preview Changes") << "batchEditor" << "reviewBatchButton";
    QTest::newRow("settings, a setting") << "settingsPanel" << "setting_confirmWrite";
    QTest::newRow("structure check, Check") << "structureCheckDialog" << "checkCurrentStructureButton";
    QTest::newRow("karaoke provider codes, a code") << "karaokeProviderHelp" << "providerCodeSearch";
}

// In each dialog, from a control between others: Shift+Tab (as Backtab or as
// Tab with Shift) and Ctrl+Shift+Tab move the focus back to the control
// before it, Ctrl+Tab on to the one after it, as Tab does.
void TestMetaPages::dialogKeysMoveFromTheFocusedControl()
{
    QFETCH(QString, dialog);
    QFETCH(QString, control);
    const QHash<QString, QString> sources{{QStringLiteral("chapterEditDialog"), QStringLiteral("chapters")},
                                          {QStringLiteral("addCustomValueDialog"), QStringLiteral("custom")}};
    const QString source = sources.value(dialog);
    if (source == QLatin1String("chapters"))
        start(mp4fixtures::chapteredMp3(dir_.path(), QStringLiteral("Keys %1.mp3").arg(QTest::currentDataTag()).replace(' ', '-'),
                                        {"One", "Two"}));
    else if (dialog != QLatin1String("batchEditor"))
        start(mp3_);

    // Opened as the user opens it.
    if (dialog == QLatin1String("batchEditor")) {
        QVERIFY(openValueEditor(QStringLiteral("batchValue_title")));
    } else if (dialog == QLatin1String("lyricsEditDialog")) {
        QVERIFY(openTimedEditor());
        click(item("addLyricCueButton"));
        click(item("addLyricCueButton"));
        QTRY_VERIFY(item("lyricCueText1"));
    } else if (dialog == QLatin1String("addMetadataValueDialog")) {
        showSection(2);
        click(item("addMetadataValueButton"));
    } else if (dialog == QLatin1String("addCustomValueDialog")) {
        showSection(3);
        click(item("newCustomFieldButton"));
    } else if (dialog == QLatin1String("chapterEditDialog")) {
        showSection(10);
        click(item("editChapterButton"));
    } else if (dialog == QLatin1String("writeConfirmation")) {
        QVERIFY(document()->setField(QStringLiteral("title"), QStringLiteral("Keys")));
        document()->setSetting(QStringLiteral("confirmWrite"), true);
        click(item("metaWriteButton"));
    } else if (dialog == QLatin1String("settingsPanel")) {
        QTest::keyClick(window(), Qt::Key_Comma, Qt::ControlModifier);
    } else if (dialog == QLatin1String("structureCheckDialog")) {
        showSection(10);
        click(item("chapterCheckStructureButton"));
    } else if (dialog == QLatin1String("karaokeProviderHelp")) {
        showSection(0);
        click(item("chooseKaraokeProvider"));
    }
    QObject* popup = nullptr;
    QTRY_VERIFY((popup = find(dialog.toLatin1().constData())) && popup->property("opened").toBool());
    QVERIFY(fixtures::waitForFrame(window()));

    // The control: by name, or the first button of that text in the dialog.
    auto* content = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(content);
    QQuickItem* from = item(control.toLatin1().constData());
    if (!from || !fixtures::itemsInPopupOf(content, [from](QQuickItem* candidate) { return candidate == from; }).size())
        from = fixtures::buttonInPopupOf(content, control);
    QVERIFY2(from, qPrintable(control));
    QVERIFY(from->isVisible() && from->isEnabled());

    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool forward;
    } keys[] = {{"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, false},
                {"Tab with Shift", Qt::Key_Tab, Qt::ShiftModifier, false},
                {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, false},
                {"Ctrl+Tab with Shift", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, false},
                {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, true},
                {"Tab", Qt::Key_Tab, Qt::NoModifier, true}};
    for (const auto& key : keys) {
        from->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(from->hasActiveFocus());
        QQuickItem* expected = from->nextItemInFocusChain(key.forward);
        QVERIFY2(expected && expected != from, key.name);
        QTest::keyClick(window(), key.key, key.modifiers);
        QTRY_VERIFY2(!from->hasActiveFocus(), key.name);
        QQuickItem* focused = window()->activeFocusItem();
        QVERIFY2(focused == expected || expected->isAncestorOf(focused),
                 qPrintable(QStringLiteral("%1: %2 has the focus").arg(QLatin1String(key.name),
                                                                        focused ? QString::fromLatin1(focused->metaObject()->className())
                                                                                : QStringLiteral("nothing"))));
        QVERIFY2(popup->property("visible").toBool(), key.name);
    }
}

// An APE tag holds one picture per type: choosing a taken type is refused
// and the selector shows the picture's own type again.
void TestMetaPages::refusedTypeSnapsBack()
{
    start(wv_);
    showSection(4);
    QVERIFY(fixtures::itemShowingText(
        window(), QStringLiteral("APE allows one image per picture type. PNG/JPEG import: up to 8 MiB and 4,096 pixels per side.")));
    importPicture(png_);
    importPicture(png_);
    QObject* page = find("artworkPanel");
    QCOMPARE(page->property("selectedIndex").toInt(), 0);
    page->setProperty("selectedIndex", 1);
    const int own = document()->artwork().at(1).toMap().value("type").toInt();
    QVERIFY(own != 3);
    QTRY_COMPARE(item("artworkType")->property("currentIndex").toInt(), own);
    QQuickItem* type = item("artworkType");
    type->setProperty("currentIndex", 3);
    QVERIFY(QMetaObject::invokeMethod(type, "activated", Q_ARG(int, 3)));
    QCOMPARE(type->property("currentIndex").toInt(), own);
    QCOMPARE(document()->artwork().at(1).toMap().value("type").toInt(), own);
}

// The write confirmation of a WavPack file with three fields and a picture
// changed: the list of changes is cut between two of them, so no label is
// in view without its value under it; its scroll bar says there is more,
// and scrolled to its end it shows the picture's lines under "Artwork".
void TestMetaPages::writeConfirmationShowsWholeChanges()
{
    start(wv_);
    showSection(4);
    importPicture(png_);
    for (const char* field : {"title", "artist", "album"})
        QVERIFY(document()->setField(QString::fromLatin1(field), QStringLiteral("New ") + field));
    document()->setSetting(QStringLiteral("confirmWrite"), true);
    click(item("metaWriteButton"));
    QObject* confirmation = find("writeConfirmation");
    QTRY_VERIFY(confirmation->property("opened").toBool());
    QQuickItem* list = item("writeChangeList");
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));

    // Each change: its label and its value, in order.
    QList<QPair<QQuickItem*, QQuickItem*>> changes;
    const auto labels = fixtures::itemsInPopupOf(list, [list](QQuickItem* candidate) {
        return candidate->inherits("QQuickLabel") && list->isAncestorOf(candidate);
    });
    for (qsizetype i = 0; i + 1 < labels.size(); i += 2)
        changes.append(qMakePair(labels.at(i), labels.at(i + 1)));
    QCOMPARE(changes.size(), 4);
    QCOMPARE(changes.last().first->property("text").toString(), QStringLiteral("Artwork"));
    const auto inView = [list](QQuickItem* label) {
        const qreal top = label->mapToItem(list, {0, 0}).y();
        return top < list->height() && top + label->height() > 0;
    };
    const auto wholeInView = [list](QQuickItem* label) {
        const qreal top = label->mapToItem(list, {0, 0}).y();
        return top >= 0 && top + label->height() <= list->height();
    };
    for (const auto& [label, value] : changes) {
        if (inView(label))
            QVERIFY2(wholeInView(label) && wholeInView(value), qPrintable(label->property("text").toString()));
    }
    QVERIFY(!inView(changes.last().first));
    QQuickItem* bar = fixtures::verticalScrollBar(list);
    QVERIFY(bar);
    QVERIFY(bar->isVisible());
    QVERIFY(bar->property("contentItem").value<QQuickItem*>()->opacity() > 0.5);
    shot(QStringLiteral("write-confirmation-whole-changes.png"));

    QQuickItem* flick = list->property("contentItem").value<QQuickItem*>();
    flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(wholeInView(changes.last().first) && wholeInView(changes.last().second));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!confirmation->property("visible").toBool());
}

// In the smallest window, the write confirmation of a custom field whose
// name is longer than the dialog is wide shows the whole name, on as many
// lines as it takes.
void TestMetaPages::writeConfirmationNamesLongFieldsWhole()
{
    const QString name = QStringLiteral("MUSICBRAINZ_RELEASE_GROUP_SECONDARY_IDENTIFIER_OF_THE_ORIGINAL_RELEASE");
    const QString path = taggedCopy(QStringLiteral("Long custom name.mp3"),
                                    QStringLiteral("t.add(TXXX(encoding=3, desc='%1', text=['old']))").arg(name));
    QVERIFY(!path.isEmpty());
    start(path);
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    QVERIFY(document()->setCustomValues(name, {QStringLiteral("new")}));
    document()->setSetting(QStringLiteral("confirmWrite"), true);
    click(item("metaWriteButton"));
    QObject* confirmation = find("writeConfirmation");
    QTRY_VERIFY(confirmation->property("opened").toBool());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QQuickItem* list = item("writeChangeList");
    const auto labels = fixtures::itemsInPopupOf(list, [list, &name](QQuickItem* candidate) {
        return candidate->inherits("QQuickLabel") && list->isAncestorOf(candidate)
               && candidate->property("text").toString().contains(name);
    });
    QCOMPARE(labels.size(), 1);
    QQuickItem* label = labels.first();
    QVERIFY2(label->property("text").toString().endsWith(name), qPrintable(label->property("text").toString()));
    QVERIFY(fixtures::inSight(label));
    QVERIFY(!label->property("truncated").toBool());
    QVERIFY2(label->property("contentWidth").toReal() <= label->width() + 0.5,
             qPrintable(QStringLiteral("%1 px of text in %2 px").arg(label->property("contentWidth").toReal()).arg(label->width())));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!confirmation->property("visible").toBool());
}

// In the smallest window, a custom field list of names that fit its rows
// and names longer than them, differing only in their middle, opened once
// the selector is laid out (its rows are made at their final width): every
// row keeps the start and the end of its name.
void TestMetaPages::customListKeepsTheEndsOfEveryName()
{
    const QString path = taggedCopy(QStringLiteral("Many long custom names.mp3"),
                                    QStringLiteral("for mark in 'ABCD':\n    t.add(TXXX(encoding=3, desc='MUSICBRAINZ_RELEASE_GROUP_SECONDARY_TYPE_' + mark, "
                                                   "text=[mark]))\n"
                                                   "for mark in 'EFGHIJKLMNOPQ':\n    t.add(TXXX(encoding=3, desc='MUSICBRAINZ_' "
                                                   "+ mark + '_RELEASE_GROUP_SECONDARY_IDENTIFIER_TYPE', text=[mark]))"));
    QVERIFY(!path.isEmpty());
    start(path);
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    showSection(3);
    QQuickItem* selector = item("customFieldSelector");
    QVERIFY(selector);
    QTRY_COMPARE(selector->property("count").toInt(), 17);
    QVERIFY(fixtures::waitForFrame(window()));
    const QList<QQuickItem*> entries = openList(selector);
    QObject* popup = selector->property("popup").value<QObject*>();
    QVERIFY(entries.size() > 4);
    for (QQuickItem* entry : entries) {
        const QString name = entry->property("fullText").toString();
        auto* label = entry->property("contentItem").value<QQuickItem*>();
        QVERIFY2(fixtures::keepsItsEnds(label, name), qPrintable(label->property("text").toString()));
    }
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
}

void TestMetaPages::rawReportLines_data()
{
    QTest::addColumn<QVariantMap>("metadata");
    QTest::addColumn<QString>("report");
    const QString raw = QStringLiteral("\nRaw items / frames");
    QTest::newRow("nothing but raw items")
        << QVariantMap{{"raw", QVariantList{QVariantMap{{"key", "TIT2"}, {"bytes", 12}}}}} << raw + "\nTIT2 · 12 bytes";
    QTest::newRow("value, types and read only")
        << QVariantMap{{"raw", QVariantList{QVariantMap{{"key", "covr"},
                                                        {"flags", QVariantList{0, 64}},
                                                        {"value", "Tide <b>\"x\"</b>"},
                                                        {"dataTypes", QStringList{"png", "jpeg"}},
                                                        {"nativeValueCount", 2},
                                                        {"readOnly", true}}}}}
        << raw + "\ncovr · flags [0,64]\n  Tide <b>\"x\"</b> · types png, jpeg · 2 values · read only";
    QTest::newRow("multiple values") << QVariantMap{{"multiple", QVariantMap{{"artist", QStringList{"A", "B\"C"}},
                                                                             {"genre", QStringList{}}}}}
                                     << "artist: [\"A\",\"B\\\"C\"]\n" + raw;
    QTest::newRow("trailing ID3v1")
        << QVariantMap{{"fields", QVariantMap{{"title", "Night Drive"}, {"artist", "Mara"}}},
                       {"id3v1", QVariantMap{{"present", true}, {"version", "1.1"}, {"bytes", 128},
                                             {"fields", QVariantMap{{"artist", "Mara Q"}, {"title", "Night Drive"}}},
                                             {"warnings", QStringList{"Padding"}}}}}
        << "\nTrailing ID3v1.1 · Latin-1 interpretation · 128 bytes\nartist: \"Mara Q\" · differs from leading tag\n"
           "title: \"Night Drive\"\nID3v1 warning: Padding\nTrailing ID3v1 remains unchanged during ordinary metadata writes.\n"
               + raw;
    QTest::newRow("legacy conversion")
        << QVariantMap{{"requiresConversion", true}, {"sourceVersion", 2}, {"sourceFlags", 64},
                       {"normalizationNotes", QStringList{"Unsynchronised"}}, {"warnings", QStringList{"Odd"}},
                       {"custom", QVariantList{QVariantMap{{"key", "MOOD"}, {"value", QString(1500, 'x')}}}},
                       {"sourceFrameIds", QStringList{"TT2"}}, {"raw", QVariantList{QVariantMap{{"key", "TIT2"}}}}}
        << "Original ID3v2.2 · header flags 64\nValues and frame sizes below are decoded projections. Original "
           "physical bytes remain preserved until an explicit conversion is saved.\nStructure: Unsynchronised\n"
           "Warning: Odd\n\nCustom text values\nMOOD: " + QString(1024, 'x') + "\n" + raw + "\nTT2 → TIT2";
}

// The report, line by line, from the report maps the document passes on.
void TestMetaPages::rawReportLines()
{
    QFETCH(QVariantMap, metadata);
    QFETCH(QString, report);
    start(QString());
    QCOMPARE(item("rawMetadataText")->property("text").toString(), QStringLiteral("Open a file to inspect its metadata."));
    QVariant built;
    QVERIFY(QMetaObject::invokeMethod(find("rawMetadataPanel"), "buildReport", Q_RETURN_ARG(QVariant, built),
                                      Q_ARG(QVariant, metadata)));
    QCOMPARE(built.toString(), report);
}

// A tag of 600 custom frames: the report lists 512 of each kind, the page
// shows it without a visible stall, and a flood of warnings stops at 128.
void TestMetaPages::rawReportOfAFileAtItsBounds()
{
    const QString path = taggedCopy(QStringLiteral("Crowded.mp3"),
                                    QStringLiteral("for i in range(600): t.add(TXXX(encoding=3, desc='NOTE%03d' % i,"
                                                   " text=['value %d' % i]))"));
    QVERIFY(!path.isEmpty());
    start(path);
    QElapsedTimer shown;
    shown.start();
    click(item("metadataMoreButton"));
    QObject* menu = find("metadataSectionsMenu");
    QTRY_VERIFY(menu->property("opened").toBool());
    click(item("metadataRawTab"));
    QTRY_COMPARE(find("metadataPanel")->property("currentSection").toInt(), 5);
    QVERIFY(fixtures::waitForFrame(window()));
    qInfo("raw report of 600 frames shown in %lld ms", shown.elapsed());
    QCOMPARE(item("metadataMoreButton")->property("text").toString(), QStringLiteral("Raw ▾"));

    const QString report = item("rawMetadataText")->property("text").toString();
    const QStringList parts = report.split(QStringLiteral("\n\nRaw items / frames\n"));
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts.at(1).split('\n').size(), 512);
    QVERIFY(parts.at(0).contains(QStringLiteral("Custom text values\nNOTE000: value 0\n")));
    QCOMPARE(parts.at(0).count(QStringLiteral("NOTE")), 512);
    QVERIFY(!shot(QStringLiteral("raw-page.png")).isEmpty());

    QStringList warnings;
    QVariantList raw;
    for (int i = 0; i < 600; ++i) {
        warnings.append(QStringLiteral("Frame %1 is damaged").arg(i));
        raw.append(QVariantMap{{"key", QStringLiteral("TXXX")}, {"bytes", 40}, {"value", QString(200, 'v')}});
    }
    const QVariantMap flooded{{"warnings", warnings}, {"raw", raw}};
    QVariant built;
    QVERIFY(QMetaObject::invokeMethod(find("rawMetadataPanel"), "buildReport", Q_RETURN_ARG(QVariant, built),
                                      Q_ARG(QVariant, flooded)));
    QCOMPARE(built.toString().count(QStringLiteral("Warning: ")), 128);
    QCOMPARE(built.toString().count(QStringLiteral("TXXX · 40 bytes")), 512);
    shown.restart();
    item("rawMetadataText")->setProperty("text", built);
    QVERIFY(fixtures::waitForFrame(window()));
    qInfo("raw report of 128 warnings and 512 items with values shown in %lld ms", shown.elapsed());
}

void TestMetaPages::readOnlyTextsTurnByPages_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ring");
    QTest::addColumn<QSize>("size");
    for (const QSize& size : {QSize(800, 640), QSize(1280, 900)}) {
        const QString at = QStringLiteral(" %1x%2").arg(size.width()).arg(size.height());
        QTest::newRow(qPrintable("raw report" + at)) << 5 << "rawMetadataText" << "rawMetadataRing" << size;
        QTest::newRow(qPrintable("timed lyrics" + at)) << 9 << "lyricsPreview" << "lyricsPreviewRing" << size;
    }
}

// The read-only texts of the pages by the keyboard, their long lines
// wrapped: reached, they show a ring, Page Down and Page Up turn them by the
// height they show, one page, and their words wrap whole.
void TestMetaPages::readOnlyTextsTurnByPages()
{
    QFETCH(int, section);
    QFETCH(QString, text);
    QFETCH(QString, ring);
    QFETCH(QSize, size);
    const QString path = taggedCopy(QStringLiteral("Paged %1.mp3").arg(QTest::currentDataTag()),
                                    QStringLiteral("for i in range(120): t.add(TXXX(encoding=3, desc='NOTE%03d' % i,"
                                                   " text=['line %d passed the check ' % i * 8]))"));
    QVERIFY(!path.isEmpty());
    start(path);
    QVariantList cues;
    for (int i = 0; i < 120; ++i) {
        const QString words = QStringLiteral("Cue %1 passed along ").arg(i).repeated(6);
        cues.append(QVariantMap{{"time", i * 1000}, {"text", "\n" + words}});
    }
    QVERIFY(document()->setLyrics({QVariantMap{{"kind", "synchronized"}, {"language", "eng"}, {"description", "Main"},
                                               {"timestampFormat", 2}, {"contentType", 1}, {"cues", cues}}}));
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showSection(section);
    QQuickItem* shown = item(qPrintable(text));
    QVERIFY(shown);
    QTRY_VERIFY(shown->property("text").toString().count('\n') > 100);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(!fixtures::inSight(item(qPrintable(ring))));
    shown->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(shown->hasActiveFocus());
    QTRY_VERIFY(fixtures::inSight(item(qPrintable(ring))));
    // Reached, the text comes into view first.
    QVERIFY(fixtures::waitForFrame(window()));

    QQuickItem* view = shown->parentItem()->parentItem();
    const qreal page = view->height();
    QVERIFY(view->property("contentHeight").toReal() > 3 * page);
    const auto turn = [&](Qt::Key key, qreal by) {
        const qreal from = view->property("contentY").toReal();
        QTest::keyClick(window(), key);
        QTRY_VERIFY2(qAbs(view->property("contentY").toReal() - from - by) < 1,
                     qPrintable(QStringLiteral("%1 → %2 by %3 of %4").arg(from).arg(view->property("contentY").toReal()).arg(by).arg(view->height())));
        QVERIFY(fixtures::waitForFrame(window()));
        QCOMPARE(view->property("contentY").toReal(), from + by);
    };
    turn(Qt::Key_PageDown, page);
    turn(Qt::Key_PageDown, page);
    turn(Qt::Key_PageUp, -page);

    const QStringList lines = fixtures::editLines(shown);
    for (qsizetype at = 1; at < lines.size(); ++at)
        QVERIFY2(!lines.at(at - 1).back().isLetterOrNumber() || !lines.at(at).front().isLetterOrNumber(),
                 qPrintable(lines.mid(at - 1, 2).join('|')));
}

// A copy of the MP3 fixture with `count` pictures, each a front cover
// described by its number (made once; each test opens a copy of it).
QString TestMetaPages::picturesCopy(int count) const
{
    const QString name = QStringLiteral("Pictures %1.mp3").arg(count);
    if (QFile::exists(scratch(name)))
        return scratch(name);
    return taggedCopy(name,
                      QStringLiteral("image = open('%1', 'rb').read()\n"
                                     "for i in range(%2): t.add(APIC(encoding=3, mime='image/png', type=3,"
                                     " desc='cover %d' % i, data=image))")
                          .arg(png_)
                          .arg(count));
}

// The rows of a selected picture with and without the keyboard in the list:
// the row reached shows the ring, and looks otherwise than it does while the
// list has no focus; the keys take the ring along to the row they select.
void TestMetaPages::artworkRowShowsTheKeyboard()
{
    const QString path = picturesCopy(3);
    QVERIFY(!path.isEmpty());
    start(path);
    showSection(4);
    QQuickItem* list = item("artworkList");
    QTRY_COMPARE(list->property("count").toInt(), 3);
    QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), list));
    const auto rowAt = [list](int index) { return fixtures::viewRow(list, index); };
    const auto looks = [this](QQuickItem* row) {
        const QRectF rect = fixtures::sceneRect(row);
        const qreal ratio = window()->effectiveDevicePixelRatio();
        return window()->grabWindow().copy(QRectF(rect.topLeft() * ratio, rect.size() * ratio).toAlignedRect());
    };
    const auto ringOf = [](QQuickItem* row) {
        for (QQuickItem* child : row->childItems())
            if (child->objectName() == QLatin1String("artworkListRing"))
                return child;
        return static_cast<QQuickItem*>(nullptr);
    };
    QQuickItem* first = rowAt(0);
    QVERIFY(first);
    const QImage unfocused = looks(first);

    list->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(list->hasActiveFocus());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY2(looks(first) != unfocused, "the selected row looks the same with and without the keyboard");
    QVERIFY(ringOf(first) && fixtures::inSight(ringOf(first)));
    QVERIFY(shot(QStringLiteral("artwork-row-focused.png")).size() > 0);

    QTest::keyClick(window(), Qt::Key_Down);
    QTRY_COMPARE(find("artworkPanel")->property("selectedIndex").toInt(), 1);
    QQuickItem* second = rowAt(1);
    QTRY_VERIFY(ringOf(second) && fixtures::inSight(ringOf(second)));
    QVERIFY(!ringOf(first)->isVisible());
}

void TestMetaPages::artworkRowsHoldTheirLines_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("textSize");
    QTest::newRow("1280 x 900") << QSize(1280, 900) << 4;
    QTest::newRow("1280 x 900, largest text") << QSize(1280, 900) << 12;
    QTest::newRow("800 x 640, largest text") << QSize(800, 640) << 12;
}

// A picture of every type in the list: each row holds both its lines at the
// text size, the kind read whole, clear of the ring the keyboard draws on the
// row's edge.
void TestMetaPages::artworkRowsHoldTheirLines()
{
    QFETCH(QSize, size);
    QFETCH(int, textSize);
    const QStringList kinds{"Other", "PNG icon", "Icon", "Front cover", "Back cover", "Leaflet", "Media",
                            "Lead artist", "Artist", "Conductor", "Band", "Composer", "Lyricist",
                            "Recording location", "During recording", "During performance", "Video capture",
                            "Fish", "Illustration", "Band logo", "Publisher logo"};
    QString path = scratch(QStringLiteral("Every kind.mp3"));
    if (!QFile::exists(path))
        path = taggedCopy(QStringLiteral("Every kind.mp3"),
                          QStringLiteral("image = open('%1', 'rb').read()\n"
                                         "for i in range(21): t.add(APIC(encoding=3, mime='image/png', type=i,"
                                         " desc='kind %d' % i, data=image))")
                              .arg(png_));
    QVERIFY(!path.isEmpty());
    start(path);
    document()->setSetting(QStringLiteral("fontAdjustment"), textSize);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showSection(4);
    QQuickItem* list = item("artworkList");
    QTRY_COMPARE(list->property("count").toInt(), kinds.size());
    QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), list));
    for (int index = 0; index < kinds.size(); ++index) {
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 4)));  // Contain
        QVERIFY(fixtures::waitForFrame(window()));
        QQuickItem* row = fixtures::viewRow(list, index);
        QVERIFY(row);
        // Every view that holds the row scrolled to it, as a user reads it.
        QVERIFY(fixtures::revealInViews(window(), row));
        // Inside the ring's 2 px along the row's edge.
        const QRectF inside = fixtures::sceneRect(row).adjusted(2, 2, -2, -2);
        QStringList texts;
        QList<QQuickItem*> pending{row};
        while (!pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            pending.append(candidate->childItems());
            if (!candidate->isVisible() || !candidate->inherits("QQuickText"))
                continue;
            const QString text = candidate->property("text").toString();
            texts.append(text);
            const QRectF drawn = candidate->mapRectToScene(
                QRectF(0, 0, candidate->property("contentWidth").toReal(), candidate->property("contentHeight").toReal()));
            QVERIFY2(!candidate->property("truncated").toBool(), qPrintable(text));
            QVERIFY2(fixtures::inSight(candidate), qPrintable(text));
            QVERIFY2(candidate->property("contentWidth").toReal() <= candidate->width() + 0.5, qPrintable(text));
            QVERIFY2(inside.adjusted(-0.5, -0.5, 0.5, 0.5).contains(drawn),
                     qPrintable(QStringLiteral("%1 drawn at %2 to %3 in a row of %4 to %5")
                                    .arg(text)
                                    .arg(drawn.top())
                                    .arg(drawn.bottom())
                                    .arg(inside.top())
                                    .arg(inside.bottom())));
        }
        QVERIFY2(texts.contains(QStringLiteral("%1 · %2").arg(index + 1).arg(kinds[index])), qPrintable(texts.join('/')));
    }
    QVERIFY(shot(QStringLiteral("artwork-rows-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()))
                     .replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(','))).size() > 0);
}

void TestMetaPages::pageListsShowTheirScrollBar_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<QByteArray>("shown");  // the list, or the text of a scrolling view
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("textSize");
    QTest::newRow("100 pictures") << 4 << QByteArray("artworkList") << QSize(1600, 1000) << 4;
    QTest::newRow("80 timed lines") << 9 << QByteArray("lyricsPreview") << QSize(1280, 900) << 4;
    QTest::newRow("80 timed lines, largest text") << 9 << QByteArray("lyricsPreview") << QSize(1280, 900) << 12;
}

// A list of the pages longer than it shows at once: its scroll bar is shown
// as it stands, not only while it moves, and what it holds keeps clear of it;
// the bar's track and thumb stand out of what is around them, the thumb large
// enough to take, and dragging it scrolls the list.
void TestMetaPages::pageListsShowTheirScrollBar()
{
    QFETCH(int, section);
    QFETCH(QByteArray, shown);
    QFETCH(QSize, size);
    QFETCH(int, textSize);
    const QString path = picturesCopy(100);
    QVERIFY(!path.isEmpty());
    start(path);
    QVariantList cues;
    for (int i = 0; i < 80; ++i)
        cues.append(QVariantMap{{"time", i * 1000}, {"text", QStringLiteral("\nTimed line %1").arg(i)}});
    QVERIFY(document()->setLyrics({QVariantMap{{"kind", "synchronized"}, {"language", "eng"}, {"description", "Main"},
                                               {"timestampFormat", 2}, {"contentType", 1}, {"cues", cues}}}));
    document()->setSetting(QStringLiteral("fontAdjustment"), textSize);
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showSection(section);
    QQuickItem* named = item(shown.constData());
    QVERIFY(named);
    // The list itself, or the scroll view around a text.
    QQuickItem* view = named;
    while (view && !view->inherits("QQuickListView") && !view->inherits("QQuickScrollView"))
        view = view->parentItem();
    QVERIFY(view);
    QQuickItem* flickable = view->inherits("QQuickScrollView") ? view->property("contentItem").value<QQuickItem*>()
                                                                : view;
    QTRY_VERIFY(flickable->property("contentHeight").toReal() > flickable->height() + 1);
    QVERIFY(fixtures::scrollIntoView(window(), item("metaScroll"), view));
    QVERIFY(fixtures::inSight(view));
    QTRY_VERIFY(fixtures::scrollBarShown(view));
    QVERIFY(shot(QStringLiteral("list-bar-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()))
                     .replace(QLatin1Char(' '), QLatin1Char('-')).remove(QLatin1Char(','))).size() > 0);
    QQuickItem* held = view == named ? fixtures::viewRow(view, 0) : named;
    QVERIFY(held);
    QVERIFY2(fixtures::sceneRect(held).right() <= fixtures::sceneRect(fixtures::verticalScrollBar(view)).left() + 0.5,
             qPrintable(QStringLiteral("%1 runs under the bar at %2").arg(fixtures::sceneRect(held).right())
                            .arg(fixtures::sceneRect(fixtures::verticalScrollBar(view)).left())));

    QVERIFY(fixtures::waitForFrame(window()));
    const QString hard = fixtures::barHardToUse(window(), view);
    QVERIFY2(hard.isEmpty(), qPrintable(hard));
    auto* thumb = fixtures::verticalScrollBar(view)->property("contentItem").value<QQuickItem*>();
    const QPoint from = fixtures::sceneRect(thumb).center().toPoint();
    const qreal top = flickable->property("contentY").toReal();
    QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, from);
    for (int step = 1; step <= 4; ++step)
        QTest::mouseMove(window(), from + QPoint(0, 10 * step));
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, from + QPoint(0, 40));
    QTRY_VERIFY2(flickable->property("contentY").toReal() > top + 20,
                 qPrintable(QStringLiteral("%1 after %2").arg(flickable->property("contentY").toReal()).arg(top)));
}

// Types into a field of the pages as the scripted runs do: the text, then
// the edit signal.
void TestMetaPages::type(const char* name, const QString& text)
{
    QQuickItem* field = item(name);
    QVERIFY2(field, name);
    field->setProperty("text", text);
    QVERIFY(QMetaObject::invokeMethod(field, "textEdited"));
}

// Opens the list of the selector with a click; the rows it has made once it
// is open and drawn (empty when it did not open).
QList<QQuickItem*> TestMetaPages::openList(QQuickItem* selector)
{
    click(selector);
    QObject* popup = selector->property("popup").value<QObject*>();
    if (!QTest::qWaitFor([popup] { return popup->property("opened").toBool(); }, 10000)
        || !fixtures::waitForFrame(window()))
        return {};
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    return fixtures::itemsInPopupOf(list, [](QQuickItem* candidate) {
        return candidate->inherits("QQuickItemDelegate");
    });
}

// The Lyrics page with the dialog open on a new timed record.
// A copy of the test MP3 whose tag mutagen has changed as another program
// would: `edit` is Python acting on the tag `t`; empty when that fails.
QString TestMetaPages::taggedCopy(const QString& name, const QString& edit) const
{
    const QString path = scratch(name);
    if (!QFile::copy(mp3_, path) || !QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner))
        return {};
    const QString script = QStringLiteral("from mutagen.id3 import APIC, SYLT, TXXX\nt = ID3(sys.argv[1])\n") + edit
                           + QStringLiteral("\nt.save()\nprint('[true]')");
    return fixtures::mutagenJson(script, path).toList().size() == 1 ? path : QString();
}

// A copy of the MP3 fixture whose SYLT frame, written by mutagen, holds the
// `cues` (Python tuples), each %1 in them being the new-line `mark` as stored.
QString TestMetaPages::timedCopy(const QString& name, const QString& mark, const QString& cues) const
{
    QString written = mark;
    written.replace('\r', QStringLiteral("\\r")).replace('\n', QStringLiteral("\\n"));
    return taggedCopy(name, QStringLiteral("t.add(SYLT(encoding=3, lang='eng', format=2, type=1, desc='Main', text=[")
                                + QString(cues).replace(QStringLiteral("%1"), written) + QStringLiteral("]))"));
}

QObject* TestMetaPages::openTimedEditor()
{
    click(item("metadataLyricsTab"));
    if (find("metadataPanel")->property("currentSection").toInt() != 9)
        return nullptr;
    click(item("addTimedLyricsButton"));
    QObject* dialog = find("lyricsEditDialog");
    if (!QTest::qWaitFor([dialog] { return dialog && dialog->property("opened").toBool(); }, 20000))
        return nullptr;
    return dialog;
}

// The window on the page or in the dialog of `editor`, an editor that the
// user types a value into, with one value in it where the editor holds
// one; the editor once it is laid out. "newCustomValue0" is the value of a
// custom field made through New Field; "caf…" names an editor of a CAF file.
QQuickItem* TestMetaPages::openValueEditor(const QString& editor)
{
    const auto shown = [this](const char* name) -> QQuickItem* {
        QQuickItem* found = nullptr;
        const bool laidOut = QTest::qWaitFor([&] {
            found = item(name);
            return found && found->isVisible() && found->width() > 0;
        }, 20000);
        return laidOut ? found : nullptr;
    };
    if (editor == QLatin1String("newCustomValue0")) {
        start(mp3_);
        showSection(3);
        click(item("newCustomFieldButton"));
        if (!QTest::qWaitFor([this] { return find("addCustomValueDialog")->property("opened").toBool(); }, 20000))
            return nullptr;
        fixtures::typeOver(window(), item("newCustomFieldName"), QStringLiteral("SESSION_NOTE"));
        fixtures::typeOver(window(), item("newCustomFieldValue"), QStringLiteral("lower"));
        click(item("confirmCustomValueButton"));
        if (!QTest::qWaitFor([this] { return !find("addCustomValueDialog")->property("visible").toBool(); }, 20000))
            return nullptr;
        return shown("customValue0");
    }
    if (editor.startsWith(QLatin1String("caf"))) {
        start(caf_);
        const bool field = editor == QLatin1String("cafArtistField");
        showSection(field ? 0 : 2);
        return shown(field ? "artistField" : "metadataValue0");
    }
    if (editor == QLatin1String("batchValue_title")) {
        // A batch takes more than one file.
        start(QString());
        const QString folder = scratch(QStringLiteral("batch %1").arg(QTest::currentDataTag()));
        if (!QDir().mkpath(folder))
            return nullptr;
        QList<QUrl> urls;
        for (const char* name : {"One.mp3", "Two.mp3"}) {
            const QString copy = QDir(folder).filePath(QLatin1String(name));
            if (!QFile::copy(mp3_, copy))
                return nullptr;
            urls.append(QUrl::fromLocalFile(copy));
        }
        session_->openFiles(urls);
        AudioDocument* opened = document();
        if (!QTest::qWaitFor([opened] { return opened->loaded() && !opened->busy() && opened->files().size() == 2; },
                             30000))
            return nullptr;
        QTest::keyClick(window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
        if (!QTest::qWaitFor([this] { return find("batchEditor") && find("batchEditor")->property("opened").toBool(); },
                             20000))
            return nullptr;
        fixtures::chooseComboIndex(window(), item("batchAction_title"), 1);
        return shown("batchValue_title");
    }
    if (editor == QLatin1String("newCustomFieldName")) {
        start(mp3_);
        showSection(3);
        click(item("newCustomFieldButton"));
        if (!QTest::qWaitFor([this] { return find("addCustomValueDialog")->property("opened").toBool(); }, 20000))
            return nullptr;
        return shown("newCustomFieldName");
    }
    if (editor.startsWith(QLatin1String("nameRule_"))) {
        start(mp3_);
        window()->setProperty("workspaceIndex", 2);
        // The Name tab holds the find rule, the Add tab the prefix.
        find("filesPanel")->setProperty("ruleTab", editor == QLatin1String("nameRule_find") ? 0 : 2);
        return shown(editor.toLatin1().constData());
    }
    if (editor == QLatin1String("chapterTitleField")) {
        start(mp4fixtures::chapteredMp3(dir_.path(), QStringLiteral("Titled %1.mp3").arg(QTest::currentDataTag()).replace(' ', '-'),
                                        {"One", "Two"}));
        showSection(10);
        const QVariantList records = document()->chapters();
        int chapter = 0;
        while (chapter < records.size() && records.at(chapter).toMap().value("kind") == QLatin1String("toc"))
            ++chapter;
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), chapter);
        click(item("editChapterButton"));
        if (!QTest::qWaitFor([this] { return find("chapterEditDialog")->property("opened").toBool(); }, 20000))
            return nullptr;
        return shown("chapterTitleField");
    }
    if (editor == QLatin1String("titleField") || editor == QLatin1String("karaokeProviderField")) {
        start(mp3_);
        showSection(0);
    } else if (editor == QLatin1String("filenameFormat")) {
        start(mp3_);
        showSection(0);
        click(item("filenameOptionsButton"));
    } else if (editor == QLatin1String("artworkDescription")) {
        start(mp3_);
        showSection(4);
        importPicture(png_);
    } else if (editor == QLatin1String("lyricCueTime0")) {
        start(mp3_);
        if (!openTimedEditor())
            return nullptr;
        click(item("addLyricCueButton"));
    } else if (editor == QLatin1String("customValue0")) {
        start(taggedCopy(QStringLiteral("Tabbed %1.mp3").arg(QTest::currentDataTag()).replace(' ', '-'),
                         QStringLiteral("t.add(TXXX(encoding=3, desc='SESSION_NOTE', text=['first']))")));
        showSection(3);
    } else if (editor == QLatin1String("metadataValue0")) {
        start(mp3_);
        showSection(2);
    } else if (editor == QLatin1String("commentField")) {
        start(mp3_);
        showSection(0);
    } else if (editor == QLatin1String("lyricsPlainText") || editor == QLatin1String("lyricsDescription")) {
        start(mp3_);
        showSection(9);
        click(item("addPlainLyricsButton"));
        if (!QTest::qWaitFor([this] { return find("lyricsEditDialog")->property("opened").toBool(); }, 20000))
            return nullptr;
        // Plain lyrics are applied with some text.
        if (editor == QLatin1String("lyricsDescription"))
            fixtures::typeOver(window(), item("lyricsPlainText"), QStringLiteral("words"));
    } else if (editor == QLatin1String("lyricCueText0")) {
        start(mp3_);
        if (!openTimedEditor())
            return nullptr;
        click(item("addLyricCueButton"));
    } else if (editor == QLatin1String("chapterChildrenField")) {
        start(mp4fixtures::chapteredMp3(dir_.path(), QStringLiteral("Tabbed %1.mp3").arg(QTest::currentDataTag()).replace(' ', '-'),
                                        {"One", "Two"}));
        showSection(10);
        const QVariantList records = document()->chapters();
        int contents = 0;
        while (contents < records.size() && records.at(contents).toMap().value("kind") != QLatin1String("toc"))
            ++contents;
        fixtures::chooseComboIndex(window(), item("chapterRecordSelector"), contents);
        click(item("editChapterButton"));
        if (!QTest::qWaitFor([this] { return find("chapterEditDialog")->property("opened").toBool(); }, 20000))
            return nullptr;
    }
    return shown(editor.toLatin1().constData());
}

// What the program takes of `editor`'s value: the draft's, the dialog's
// once applied to the draft (the dialog closes), the batch's operation, the
// rename rule or the name of the custom field New Field adds; values of a
// list joined by "|".
QString TestMetaPages::draftOf(const QString& editor)
{
    const auto applied = [this](const char* dialog, const char* button) {
        click(item(button));
        return QTest::qWaitFor([&] { return !find(dialog)->property("visible").toBool(); }, 20000);
    };
    if (editor == QLatin1String("customValue0") || editor == QLatin1String("newCustomValue0")) {
        for (const QVariant& row : document()->customFields()) {
            if (row.toMap().value("key").toString() == QLatin1String("SESSION_NOTE"))
                return row.toMap().value("values").toStringList().join('|');
        }
        return QString();
    }
    if (editor == QLatin1String("metadataValue0")) {
        QStringList values;
        for (const QVariant& value : document()->fieldValues(QStringLiteral("artist")))
            values.append(value.toString());
        return values.join('|');
    }
    if (editor == QLatin1String("titleField") || editor == QLatin1String("commentField"))
        return document()->fields().value(editor.chopped(5)).toString();
    if (editor == QLatin1String("karaokeProviderField"))
        return document()->karaokeProvider();
    if (editor == QLatin1String("filenameFormat"))
        return document()->filenameFormat();
    if (editor == QLatin1String("artworkDescription"))
        return document()->artwork().value(0).toMap().value("description").toString();
    if (editor == QLatin1String("batchValue_title"))
        return find("batchEditor")->property("operations").toMap().value("title").toMap().value("value").toString();
    if (editor.startsWith(QLatin1String("nameRule_")))
        return find("filesPanel")->property("rules").toMap().value(editor.mid(9)).toString();
    if (editor == QLatin1String("newCustomFieldName")) {
        fixtures::typeOver(window(), item("newCustomFieldValue"), QStringLiteral("value"));
        if (!applied("addCustomValueDialog", "confirmCustomValueButton"))
            return QStringLiteral("(dialog open)");
        QStringList names;
        for (const QVariant& row : document()->customFields())
            names.append(row.toMap().value("key").toString());
        return names.join('|');
    }
    if (editor.startsWith(QLatin1String("lyric"))) {
        if (!applied("lyricsEditDialog", "applyLyricsButton"))
            return QStringLiteral("(dialog open)");
        const QVariantMap record = document()->lyrics().value(0).toMap();
        const QVariantMap cue = record.value("cues").toList().value(0).toMap();
        if (editor == QLatin1String("lyricsPlainText"))
            return record.value("text").toString();
        if (editor == QLatin1String("lyricsDescription"))
            return record.value("description").toString();
        return editor == QLatin1String("lyricCueText0") ? cue.value("text").toString() : cue.value("time").toString();
    }
    if (editor == QLatin1String("chapterTitleField")) {
        if (!applied("chapterEditDialog", "chapterApplyButton"))
            return QStringLiteral("(dialog open)");
        QStringList titles;
        for (const QVariant& record : document()->chapters())
            titles.append(record.toMap().value("title").toString());
        return titles.contains(QStringLiteral("LOWEDIT")) ? QStringLiteral("LOWEDIT") : titles.join('|');
    }
    return QStringLiteral("(unknown editor)");
}

// Puts the cursor at the end of `box` and erases its text key by key.
void TestMetaPages::eraseAll(QQuickItem* box)
{
    click(box);
    QTRY_VERIFY(box->hasActiveFocus());
    // The end of the text: of a single line (End), or of several (Ctrl+End).
    QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_End);
    const int length = box->property("text").toString().size();
    QCOMPARE(box->property("cursorPosition").toInt(), length);
    for (int i = 0; i < length; ++i)
        QTest::keyClick(window(), Qt::Key_Backspace);
}

// Two cues added and typed in the dialog become a SYLT frame in milliseconds.
// Four cues in the smallest window at the largest text, more than the
// dialog's list shows at once: its scroll bar is shown as it stands, and
// the cues keep clear of it.
void TestMetaPages::cueListShowsItsScrollBar()
{
    start(mp3_);
    document()->setSetting(QStringLiteral("fontAdjustment"), 12);
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    QVERIFY(openTimedEditor());
    for (int cue = 0; cue < 4; ++cue)
        click(item("addLyricCueButton"));
    QTRY_VERIFY(item("lyricCueTime3"));
    QQuickItem* list = item("lyricsCueList");
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(list->property("contentHeight").toReal() > list->height());
    QTRY_VERIFY(fixtures::scrollBarShown(list));
    auto* cue = list->property("currentItem").value<QQuickItem*>();
    QVERIFY(cue);
    QVERIFY(fixtures::sceneRect(cue).right() <= fixtures::sceneRect(fixtures::verticalScrollBar(list)).left() + 0.5);
}

void TestMetaPages::timedRecordThroughTheDialogIsWrittenAsSylt()
{
    start(mp3_);
    QObject* dialog = openTimedEditor();
    QVERIFY(dialog);
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Add timed lyrics"));
    QVERIFY(item("lyricsLanguage")->hasActiveFocus());
    click(item("addLyricCueButton"));
    click(item("addLyricCueButton"));
    QTRY_VERIFY(item("lyricCueTime1"));
    QCOMPARE(item("lyricCueTime0")->property("text").toString(), QStringLiteral("0.000"));
    QCOMPARE(item("lyricCueTime1")->property("text").toString(), QStringLiteral("1.000"));
    fixtures::typeOver(window(), item("lyricsLanguage"), QStringLiteral("eng"));
    fixtures::typeOver(window(), item("lyricsDescription"), QStringLiteral("Main"));
    fixtures::typeOver(window(), item("lyricCueTime1"), QStringLiteral("2.5"));
    fixtures::typeOver(window(), item("lyricCueText0"), QStringLiteral("Night"));
    fixtures::typeOver(window(), item("lyricCueText1"), QStringLiteral("drive"));
    QVERIFY(!shot(QStringLiteral("lyrics-editor.png")).isEmpty());
    click(item("applyLyricsButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());

    const QVariantMap record = document()->lyrics().value(0).toMap();
    QCOMPARE(record.value("language").toString(), QStringLiteral("eng"));
    const QVariantList cues = record.value("cues").toList();
    QCOMPARE(cues.size(), 2);
    QCOMPARE(cues.at(1).toMap().value("time").toLongLong(), 2500);
    QCOMPARE(cues.at(1).toMap().value("text").toString(), QStringLiteral("\ndrive"));
    QCOMPARE(item("lyricsRecordSelector")->property("displayText").toString(), QStringLiteral("Timed · eng · Main"));
    // One line per cue: the second cue's leading line break starts its line.
    QCOMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("0.000 s   Night\n2.500 s   drive"));
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("• Modified · review before writing")));
    QVERIFY(!shot(QStringLiteral("lyrics-page.png")).isEmpty());

    // The write confirmation shows the cues as the page does, one line each.
    document()->setSetting(QStringLiteral("confirmWrite"), true);
    click(item("metaWriteButton"));
    QObject* confirmation = find("writeConfirmation");
    QTRY_VERIFY(confirmation->property("opened").toBool());
    QQuickItem* cueLines = fixtures::itemShowingText(
        window(), QStringLiteral("synchronized · eng · Main\n0.000 s · Night\n2.500 s · drive"));
    QVERIFY(cueLines);
    QCOMPARE(cueLines->property("lineCount").toInt(), 3);
    QVERIFY(!shot(QStringLiteral("lyrics-write-confirmation.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!confirmation->property("visible").toBool());

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QVERIFY(fixtures::writeDraft(*document(), finished));
    const QVariantList frames =
        fixtures::mutagenJson("print(json.dumps([{'format': f.format, 'lang': f.lang, 'desc': f.desc,"
                              " 'cues': [[t, ms] for t, ms in f.text]} for f in ID3(sys.argv[1]).getall('SYLT')]))",
                              document()->filePath())
            .toList();
    QCOMPARE(frames.size(), 1);
    const QVariantMap frame = frames.first().toMap();
    QCOMPARE(frame.value("format").toInt(), 2);
    QCOMPARE(frame.value("lang").toString(), QStringLiteral("eng"));
    QCOMPARE(frame.value("desc").toString(), QStringLiteral("Main"));
    QCOMPARE(frame.value("cues").toList(),
             (QVariantList{QVariantList{"Night", 0}, QVariantList{"\ndrive", 2500}}));
}

void TestMetaPages::cueSecondsAreDecimalText_data()
{
    QTest::addColumn<QString>("seconds");
    QTest::addColumn<qlonglong>("milliseconds");  // -1: refused
    QTest::newRow("point and one digit") << ".5" << 500LL;
    QTest::newRow("whole seconds") << "12" << 12000LL;
    QTest::newRow("end of the timeline") << "4294967.295" << 4294967295LL;
    QTest::newRow("past the timeline") << "4294967.296" << -1LL;
    QTest::newRow("far past the timeline") << "99999999999999999999" << -1LL;
    QTest::newRow("four decimals") << "1.2345" << -1LL;
    QTest::newRow("negative") << "-1" << -1LL;
    QTest::newRow("exponent") << "1e3" << -1LL;
    QTest::newRow("empty") << "" << -1LL;
}

// Cue times are read as decimal text into integer milliseconds; a refused
// time names the cue and keeps the dialog open.
void TestMetaPages::cueSecondsAreDecimalText()
{
    QFETCH(QString, seconds);
    QFETCH(qlonglong, milliseconds);
    start(mp3_);
    QObject* dialog = openTimedEditor();
    QVERIFY(dialog);
    click(item("addLyricCueButton"));
    click(item("addLyricCueButton"));
    QTRY_VERIFY(item("lyricCueTime1"));
    type("lyricCueTime0", QStringLiteral("0"));
    type("lyricCueTime1", seconds);
    click(item("applyLyricsButton"));
    if (milliseconds < 0) {
        QCOMPARE(dialog->property("validation").toString(),
                 QStringLiteral("Cue 2: use nonnegative seconds with up to three decimal places."));
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(document()->lyrics().isEmpty());
        return;
    }
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(document()->lyrics().value(0).toMap().value("cues").toList().value(1).toMap().value("time").toLongLong(),
             milliseconds);
}

void TestMetaPages::carriageReturnsStartCueLines_data()
{
    QTest::addColumn<QString>("mark");
    QTest::newRow("carriage return and line feed") << "\r\n";
    QTest::newRow("carriage return alone") << "\r";
}

// Another program stored a cue's new line as CR LF or a lone CR: the page
// and the write confirmation show that cue on one line with its time, the
// editor shows it as a new line, and the cue keeps its stored mark while
// other cues are edited.
void TestMetaPages::carriageReturnsStartCueLines()
{
    QFETCH(QString, mark);
    const QString path = timedCopy(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".mp3"), mark,
                                   QStringLiteral("('First line', 0), ('\\nSecond line', 2600), ('\\nThird line', 3900),"
                                                  " ('%1Fourth line', 5200)"));
    QVERIFY(!path.isEmpty());
    start(path);
    const auto storedCue = [this](int index) {
        const QVariantList cues = document()->lyrics().value(0).toMap().value("cues").toList();
        return cues.value(index).toMap().value("text").toString();
    };
    QCOMPARE(storedCue(3), mark + "Fourth line");

    click(item("metadataLyricsTab"));
    QTRY_COMPARE(item("lyricsPreview")->property("text").toString(),
                 QStringLiteral("0.000 s   First line\n2.600 s   Second line\n3.900 s   Third line\n"
                                "5.200 s   Fourth line"));

    // The editor's rows: each cue's words and its "New line" box.
    click(item("editLyricsButton"));
    QObject* dialog = find("lyricsEditDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Edit timed lyrics"));
    const QList<QPair<QString, bool>> rows{
        {"First line", false}, {"Second line", true}, {"Third line", true}, {"Fourth line", true}};
    for (int i = 0; i < rows.size(); ++i) {
        const QByteArray text = "lyricCueText" + QByteArray::number(i);
        const QByteArray time = "lyricCueTime" + QByteArray::number(i);
        QTRY_VERIFY(item(text.constData()));
        QCOMPARE(item(text.constData())->property("text").toString(), rows.at(i).first);
        QQuickItem* newLine = nullptr;
        for (QQuickItem* beside : item(time.constData())->parentItem()->childItems())
            if (beside->inherits("QQuickCheckBox"))
                newLine = beside;
        QVERIFY(newLine);
        QCOMPARE(newLine->property("checked").toBool(), rows.at(i).second);
    }
    // Applied unchanged, every cue is given back as it was stored.
    click(item("applyLyricsButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(storedCue(0), QStringLiteral("First line"));
    QCOMPARE(storedCue(1), QStringLiteral("\nSecond line"));
    QCOMPARE(storedCue(3), mark + "Fourth line");

    // Another cue edited: this one still keeps its mark.
    click(item("editLyricsButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTRY_VERIFY(item("lyricCueText0"));
    fixtures::typeOver(window(), item("lyricCueText0"), QStringLiteral("Opening line"));
    click(item("applyLyricsButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(storedCue(0), QStringLiteral("Opening line"));
    QCOMPARE(storedCue(3), mark + "Fourth line");

    // The write confirmation lists the cues one line each, as does its
    // note of the lyrics the file held before.
    document()->setSetting(QStringLiteral("confirmWrite"), true);
    click(item("metaWriteButton"));
    QObject* confirmation = find("writeConfirmation");
    QTRY_VERIFY(confirmation->property("opened").toBool());
    const QString cueLines = QStringLiteral("2.600 s · Second line\n3.900 s · Third line\n5.200 s · Fourth line");
    QQuickItem* after = fixtures::itemShowingText(
        window(), QStringLiteral("synchronized · eng · Main\n0.000 s · Opening line\n") + cueLines);
    QVERIFY(after);
    QCOMPARE(after->property("lineCount").toInt(), 5);
    QCOMPARE(after->parentItem()->property("before").toString(),
             QStringLiteral("synchronized · eng · Main\n0.000 s · First line\n") + cueLines);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!confirmation->property("visible").toBool());
}

void TestMetaPages::newLineCuesExportAsLrcLines_data()
{
    QTest::addColumn<QString>("mark");
    QTest::newRow("line feed") << "\n";
    QTest::newRow("carriage return and line feed") << "\r\n";
    QTest::newRow("carriage return alone") << "\r";
}

// Export LRC… from the Lyrics page writes one timed line per cue, whatever
// new-line mark another program stored before the cue's words.
void TestMetaPages::newLineCuesExportAsLrcLines()
{
    QFETCH(QString, mark);
    const QString path =
        timedCopy(QStringLiteral("export ") + QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".mp3"), mark,
                  QStringLiteral("('First line', 0), ('%1Second line', 2600), ('%1Third line', 3900)"));
    QVERIFY(!path.isEmpty());
    start(path);
    click(item("metadataLyricsTab"));
    QQuickItem* exportButton = item("exportLrcButton");
    QTRY_VERIFY(exportButton && exportButton->isEnabled());
    click(exportButton);
    QTRY_VERIFY(find("exportLrcDialog")->property("visible").toBool());
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    const QString out = scratch(QStringLiteral("export %1.lrc").arg(QString::fromLatin1(QTest::currentDataTag())));
    acceptDialog("exportLrcDialog", out);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"lyrics-export", true}));
    QCOMPARE(fixtures::readAll(out), QByteArray("[00:00.000]First line\n[00:02.600]Second line\n[00:03.900]Third line\n"));
}

// The dialog works on the draft it was opened on; "Add Cue" stops at the
// end of the timeline.
void TestMetaPages::editorRefusesAfterTheDraftChanged()
{
    start(mp3_);
    QObject* dialog = openTimedEditor();
    QVERIFY(dialog);
    click(item("addLyricCueButton"));
    QTRY_VERIFY(item("lyricCueTime0"));
    type("lyricCueTime0", QStringLiteral("4294967.000"));
    click(item("addLyricCueButton"));
    QTRY_VERIFY(item("lyricCueTime1"));
    QCOMPARE(item("lyricCueTime1")->property("text").toString(), QStringLiteral("4294967.295"));

    // Meanwhile the draft gains a record another way.
    QVERIFY(document()->setLyrics({QVariantMap{{"kind", "plain"}, {"language", "deu"}, {"description", ""},
                                               {"text", "Hallo"}}}));
    click(item("applyLyricsButton"));
    QCOMPARE(dialog->property("validation").toString(),
             QStringLiteral("The lyric draft changed. Close this dialog and review it again."));
    QCOMPARE(document()->lyrics().size(), 1);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(document()->lyrics().size(), 1);
    QCOMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("Hallo"));
}

// An LRC file with an offset and a header: "Add to Draft" waits for the
// header box and the offset choice; the record is exported again.
void TestMetaPages::lrcImportNeedsAnOffsetChoiceAndExportsAgain()
{
    start(mp3_);
    const QString lrc = scratch(QStringLiteral("Night Drive.lrc"));
    QVERIFY(fixtures::writeAll(lrc, "[ar:Mara Quell]\n[offset:500]\n[00:01.00]Night\n[00:02.50]drive <b>on</b>\n"));
    click(item("metadataLyricsTab"));
    click(item("importLrcButton"));
    QObject* files = find("importLrcDialog");
    QTRY_VERIFY(files->property("visible").toBool());
    acceptDialog("importLrcDialog", lrc);

    QObject* review = find("lyricsImportReview");
    QTRY_VERIFY_WITH_TIMEOUT(review && review->property("opened").toBool(), 30000);
    QCOMPARE(item("lyricOffsetChoice")->property("currentIndex").toInt(), -1);
    QCOMPARE(item("lyricOffsetChoice")->property("displayText").toString(),
             QStringLiteral("Choose how to handle the offset"));
    QVERIFY(!item("lyricHeadersReviewed")->property("checked").toBool());
    QQuickItem* add = item("applyLrcImportButton");
    QVERIFY(!add->isEnabled());
    click(item("lyricHeadersReviewed"));
    QTRY_VERIFY(item("lyricHeadersReviewed")->property("checked").toBool());
    QVERIFY(!add->isEnabled());
    const QList<QQuickItem*> shown = fixtures::itemsInPopupOf(item("lyricHeadersReviewed"), [](QQuickItem* candidate) {
        return candidate->inherits("QQuickTextArea");
    });
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first()->property("text").toString(),
             QStringLiteral("ar: Mara Quell\noffset: 500\n\n1.000 s · Night\n2.500 s · drive <b>on</b>"));
    QVERIFY(!shot(QStringLiteral("lyrics-import-review.png")).isEmpty());
    fixtures::chooseComboIndex(window(), item("lyricOffsetChoice"), 1);
    QTRY_VERIFY(add->isEnabled());
    click(add);
    QTRY_VERIFY(!review->property("visible").toBool());
    QVERIFY(document()->lyricImport().isEmpty());
    const QVariantList cues = document()->lyrics().value(0).toMap().value("cues").toList();
    QCOMPARE(cues.size(), 2);
    QCOMPARE(cues.at(0).toMap().value("time").toLongLong(), 500);
    QCOMPARE(cues.at(1).toMap().value("time").toLongLong(), 2000);

    QQuickItem* exportButton = item("exportLrcButton");
    QTRY_VERIFY(exportButton->isEnabled());
    click(exportButton);
    QObject* save = find("exportLrcDialog");
    QTRY_VERIFY(save->property("visible").toBool());
    // Preset with the suggested name, in its folder.
    QFileDialog* proposed = fixtures::waitForFileDialog();
    QVERIFY(proposed);
    const QFileInfo suggested(document()->suggestedLrcUrl().toLocalFile());
    QCOMPARE(fixtures::nameField(proposed)->text(), suggested.fileName());
    QCOMPARE(fixtures::shownFolder(proposed), QDir::cleanPath(suggested.absolutePath()));
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    const QString out = scratch(QStringLiteral("exported.lrc"));
    acceptDialog("exportLrcDialog", out);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"lyrics-export", true}));
    const QString written = QString::fromUtf8(fixtures::readAll(out));
    QVERIFY2(written.contains(QStringLiteral("[00:00.500]Night")) && written.contains(QStringLiteral("[00:02.000]drive <b>on</b>")),
             qPrintable(written));
}

// Without header tags or an offset the review is ready at once; the open
// review is a modal of the metadata card.
void TestMetaPages::lrcWithoutHeadersOrOffsetIsReadyToAdd()
{
    start(mp3_);
    const QString lrc = scratch(QStringLiteral("Plain.lrc"));
    QVERIFY(fixtures::writeAll(lrc, "[00:02.00]Second\n[00:01.00]First\n"));
    showSection(9);
    acceptDialog("importLrcDialog", lrc);
    QObject* review = find("lyricsImportReview");
    QTRY_VERIFY_WITH_TIMEOUT(review->property("opened").toBool(), 30000);
    QVERIFY(find("metadataPanel")->property("modalOpen").toBool());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QVERIFY(item("lyricHeadersReviewed")->property("checked").toBool());
    QCOMPARE(item("lyricOffsetChoice")->property("currentIndex").toInt(), 0);
    QVERIFY(item("applyLrcImportButton")->isEnabled());
    QVERIFY(fixtures::itemShowingText(
        window(), QStringLiteral("Cue lines will be ordered by time. Equal-time lines keep their original order.")));

    // Cancel discards the parsed file.
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!review->property("visible").toBool());
    QVERIFY(document()->lyricImport().isEmpty());
    QVERIFY(document()->lyrics().isEmpty());
    QVERIFY(!find("metadataPanel")->property("modalOpen").toBool());
}

// The LRC review opens on its first field and Tab goes on through the
// fields; beside a disabled "Add to Draft" a line says what it waits for.
void TestMetaPages::lrcReviewSaysWhatAddWaitsFor()
{
    start(mp3_);
    window()->resize(window()->minimumWidth(), window()->minimumHeight());
    const QString lrc = scratch(QStringLiteral("Waiting.lrc"));
    QVERIFY(fixtures::writeAll(lrc, "[ar:Mara Quell]\n[offset:250]\n[00:01.00]Night\n"));
    showSection(9);
    acceptDialog("importLrcDialog", lrc);
    QObject* review = find("lyricsImportReview");
    QTRY_VERIFY_WITH_TIMEOUT(review->property("opened").toBool(), 30000);
    QTRY_VERIFY(window()->activeFocusItem());
    QCOMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("importLyricLanguage"));
    QTest::keyClick(window(), Qt::Key_Tab);
    QCOMPARE(window()->activeFocusItem()->objectName(), QStringLiteral("importLyricDescription"));

    QQuickItem* add = item("applyLrcImportButton");
    QQuickItem* waiting = item("lrcImportRequirement");
    QVERIFY(!add->isEnabled());
    QCOMPARE(waiting->property("text").toString(),
             QStringLiteral("Choose how to handle the offset and tick “Embed timed lines only…” to add these lines."));
    QVERIFY(!shot(QStringLiteral("dialogs-lrc-import-waiting.png")).isEmpty());
    fixtures::chooseComboIndex(window(), item("lyricOffsetChoice"), 0);
    QTRY_COMPARE(waiting->property("text").toString(),
                 QStringLiteral("Tick “Embed timed lines only…” to add these lines."));
    QVERIFY(!add->isEnabled());
    QVERIFY(!shot(QStringLiteral("dialogs-lrc-import-hint.png")).isEmpty());
    click(item("lyricHeadersReviewed"));
    QTRY_VERIFY(add->isEnabled());
    QCOMPARE(waiting->property("text").toString(), QString());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!review->property("visible").toBool());
}

// The chosen record is found again by kind, language and description after
// every draft change; edits that keep or rename it keep it chosen, and
// removing the last of three chooses the second.
void TestMetaPages::lyricSelectionFollowsIdentity()
{
    start(mp3_);
    showSection(9);
    const auto plain = [](const char* language, const char* text) {
        return QVariantMap{{"kind", "plain"}, {"language", language}, {"description", ""}, {"text", text}};
    };
    QVERIFY(document()->setLyrics({plain("eng", "One"), plain("deu", "Zwei"), plain("fra", "Trois")}));
    QObject* page = find("lyricsRecordSelector");
    fixtures::chooseComboIndex(window(), item("lyricsRecordSelector"), 1);
    QTRY_COMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("Zwei"));

    // A record inserted before it moves it down; the selection follows.
    QVERIFY(document()->setLyrics({plain("spa", "Uno"), plain("eng", "One"), plain("deu", "Zwei"),
                                   plain("fra", "Trois")}));
    QTRY_COMPARE(page->property("currentIndex").toInt(), 2);
    QCOMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("Zwei"));

    // Renamed through the dialog: still the chosen record.
    click(item("editLyricsButton"));
    QObject* dialog = find("lyricsEditDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Edit plain lyrics"));
    QCOMPARE(item("lyricsPlainText")->property("text").toString(), QStringLiteral("Zwei"));
    fixtures::typeOver(window(), item("lyricsLanguage"), QStringLiteral("ita"));
    click(item("applyLyricsButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(page->property("currentIndex").toInt(), 2);
    QCOMPARE(page->property("displayText").toString(), QStringLiteral("Plain · ita"));

    // Removing the last record chooses the one before it.
    fixtures::chooseComboIndex(window(), item("lyricsRecordSelector"), 3);
    click(item("removeLyricsButton"));
    QTRY_COMPARE(document()->lyrics().size(), 3);
    QCOMPARE(page->property("currentIndex").toInt(), 2);
    QCOMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("Zwei"));

    // A refused edit keeps the dialog open with the document's reason.
    click(item("editLyricsButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    fixtures::typeOver(window(), item("lyricsLanguage"), QStringLiteral("eng"));
    click(item("applyLyricsButton"));
    QVERIFY(dialog->property("visible").toBool());
    QVERIFY(!dialog->property("validation").toString().isEmpty());
    QCOMPARE(dialog->property("validation").toString(), document()->error());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

// A protected record can be neither edited nor exported; adding stops at 64
// records; export needs millisecond cues of lyrics.
void TestMetaPages::lyricButtonsFollowTheRecords()
{
    start(mp3_);
    showSection(9);
    QVERIFY(fixtures::itemShowingText(window(), QStringLiteral("No lyric records.")));
    QVERIFY(!item("editLyricsButton")->isEnabled());
    QVERIFY(!item("exportLrcButton")->isEnabled());

    // Cues timed in MPEG frames, as another program wrote them.
    const QString path = taggedCopy(QStringLiteral("Frames.mp3"),
                                    QStringLiteral("t.add(SYLT(encoding=3, lang='eng', format=1, type=1, desc='',"
                                                   " text=[('Hi', 40)]))"));
    QVERIFY(!path.isEmpty());
    open(path);
    QTRY_COMPARE(item("lyricsPreview")->property("text").toString(), QStringLiteral("40 frames   Hi"));
    QVERIFY(fixtures::itemShowingText(
        window(), QStringLiteral("Protected · MPEG-frame timestamps require explicit time conversion")));
    for (const char* name : {"editLyricsButton", "removeLyricsButton", "exportLrcButton"})
        QVERIFY2(!item(name)->isEnabled(), name);
    open(mp3_);
    const auto timed = [](int format, int content) {
        return QVariantMap{{"kind", "synchronized"}, {"language", "eng"}, {"description", ""},
                           {"timestampFormat", format}, {"contentType", content},
                           {"cues", QVariantList{QVariantMap{{"time", 0}, {"text", "Hi"}}}}};
    };
    QVERIFY(document()->setLyrics({timed(2, 1)}));
    QTRY_VERIFY(item("exportLrcButton")->isEnabled());
    QVERIFY(document()->setLyrics({timed(2, 0)}));
    QTRY_VERIFY(!item("exportLrcButton")->isEnabled());

    QVariantList many;
    for (int i = 0; i < 64; ++i)
        many.append(QVariantMap{{"kind", "plain"}, {"language", "eng"}, {"description", QString::number(i)},
                                {"text", "x"}});
    QVERIFY(document()->setLyrics(many));
    for (const char* name : {"addPlainLyricsButton", "addTimedLyricsButton", "importLrcButton"})
        QTRY_VERIFY2(!item(name)->isEnabled(), name);
    many.removeLast();
    QVERIFY(document()->setLyrics(many));
    QTRY_VERIFY(item("addPlainLyricsButton")->isEnabled());
}

// Spaces and line breaks typed into a plain record are its text; Cancel
// leaves the draft as it was.
void TestMetaPages::plainRecordKeepsWhatWasTyped()
{
    start(mp3_);
    showSection(9);
    click(item("addPlainLyricsButton"));
    QObject* dialog = find("lyricsEditDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Add plain lyrics"));
    QVERIFY(!item("addLyricCueButton")->isVisible());
    fixtures::typeOver(window(), item("lyricsPlainText"), QStringLiteral("night drive"));
    QTest::keyClick(window(), Qt::Key_Return);
    fixtures::typeText(window(), QStringLiteral("  home"));
    QCOMPARE(item("lyricsPlainText")->property("text").toString(), QStringLiteral("night drive\n  home"));
    QVERIFY(!document()->playing());

    click(fixtures::buttonInPopupOf(item("applyLyricsButton"), QStringLiteral("Cancel")));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(document()->lyrics().isEmpty());

    click(item("addPlainLyricsButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(item("lyricsPlainText")->property("text").toString(), QString());
    fixtures::typeOver(window(), item("lyricsPlainText"), QStringLiteral("night drive"));
    click(item("applyLyricsButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(document()->lyrics().value(0).toMap().value("text").toString(), QStringLiteral("night drive"));
    QCOMPARE(item("lyricsRecordSelector")->property("displayText").toString(), QStringLiteral("Plain · XXX"));
}

QTEST_MAIN(TestMetaPages)
#include "tst_meta_pages.moc"
