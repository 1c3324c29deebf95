// The editor as a person meets it: the real document in the real main window,
// a generated MP3 handed over as on the command line, a title typed into its
// field, the write confirmed in the dialog, and the file read back.

#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "core/open_file.h"
#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "mp4_fixtures.h"
#include "open_fixtures.h"
#include "editor/audio_editor.h"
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

}  // namespace

class TestEditorWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void optionsDecideTheIsolatedRun_data();
    void optionsDecideTheIsolatedRun();
    void startupFilesResolveAgainstTheStartFolder();
    void startupSelectionNamesWhatItLeftOut_data();
    void startupSelectionNamesWhatItLeftOut();
    void manyStartupFilesOpenInAPaintedWindow();
    void typedTitleIsWrittenThroughTheConfirmation();
    void eachConfirmationListsItsOwnChanges();
    void closingWithEditsAsksAndKeepsTheFile();
    void customFieldsAndProviderEntriesWork();
    void typedCopyNamesAreSaved_data();
    void typedCopyNamesAreSaved();
    void chosenFileUrlNamesALocalFile_data();
    void chosenFileUrlNamesALocalFile();
    void strayKeysInTheUnsavedQuestionKeepTheEdits_data();
    void strayKeysInTheUnsavedQuestionKeepTheEdits();
    void footerShowsTheWriteInProgress();
    void writeWhoseCheckIsCancelledShowsTheFileWritten_data();
    void writeWhoseCheckIsCancelledShowsTheFileWritten();
    void failedOpenLeavesRailAndFormOnTheCurrentFile_data();
    void failedOpenLeavesRailAndFormOnTheCurrentFile();
    void keyboardStartsOnAControl();
    void focusShowsARing_data();
    void focusShowsARing();
    void keysCloseEveryDialog_data();
    void keysCloseEveryDialog();
    void enterAnswersEveryDialog_data();
    void enterAnswersEveryDialog();
    void enterInATextAreaBreaksTheLine();

private:
    QObject* find(const char* name) const;
    QQuickItem* item(const char* name) const;
    void click(QQuickItem* target);
    void typeInto(QQuickItem* field, const QString& text);
    bool openInWindow(const QString& path);
    bool openCopy(const QString& path);
    void reachViewOf(const QByteArray& dialog);
    void showSection(int section);

    QTemporaryDir dir_;
    QString mp3_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestEditorWindow::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    mp3_ = fixtures::renderTone(dir_.path(), QStringLiteral("Harbour Lights.mp3"),
                                {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-metadata",
                                 "title=Before", "-metadata", "artist=Mara Quell"});
    QVERIFY(!mp3_.isEmpty());
}

void TestEditorWindow::init()
{
    fixtures::qmlWarnings().clear();
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    window->resize(1280, 860);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // These tests work in the metadata workspace; the window opens on Audio.
    window->setProperty("workspaceIndex", 1);
}

void TestEditorWindow::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QObject* TestEditorWindow::find(const char* name) const
{
    return fixtures::findInWindow(session_->window(), name);
}

QQuickItem* TestEditorWindow::item(const char* name) const
{
    return fixtures::itemInWindow(session_->window(), name);
}

void TestEditorWindow::click(QQuickItem* target)
{
    fixtures::clickItem(session_->window(), target);
}

void TestEditorWindow::typeInto(QQuickItem* field, const QString& text)
{
    QVERIFY(field);
    click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(session_->window(), Qt::Key_A, Qt::ControlModifier);
    for (const QChar character : text) QTest::keyClick(session_->window(), character.toLatin1());
}

bool TestEditorWindow::openInWindow(const QString& path)
{
    // Relative to the start folder, as a command-line argument would be.
    const QString folder = QFileInfo(path).absolutePath();
    session_->openFiles(sablecrest::startupFileUrls({QFileInfo(path).fileName()}, folder));
    AudioDocument* document = session_->document();
    return QTest::qWaitFor([document] { return document->loaded() && !document->busy(); }, 20000);
}

// The views that hold some dialogs are made the first time a person reaches
// them: the Files workspace (the rename question) and the batch editor (its
// confirmation), opened from the rail once and closed. The window's own
// dialogs are there from the start.
void TestEditorWindow::reachViewOf(const QByteArray& dialog)
{
    QQuickWindow* window = session_->window();
    if (dialog == "renameConfirmation") {
        const QVariant workspace = window->property("workspaceIndex");
        window->setProperty("workspaceIndex", 2);
        window->setProperty("workspaceIndex", workspace);
    } else if (dialog == "batchEditor" || dialog == "batchConfirmation") {
        QVERIFY(QMetaObject::invokeMethod(item("fileRail"), "batchRequested"));
        QObject* editor = find("batchEditor");
        QVERIFY(editor);
        QTRY_VERIFY(editor->property("opened").toBool());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!editor->property("visible").toBool());
    }
    QVERIFY2(find(dialog.constData()), dialog.constData());
}

// A fresh copy of the generated MP3 at `path`, opened in the window.
bool TestEditorWindow::openCopy(const QString& path)
{
    QFile::remove(path);
    return QFile::copy(mp3_, path) && openInWindow(path);
}

void TestEditorWindow::optionsDecideTheIsolatedRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("isolated");
    QTest::newRow("files only") << QStringList{"a.mp3"} << false;
    QTest::newRow("fixture alone") << QStringList{"--smoke-fixture", "a.mp3"} << false;
    QTest::newRow("format fixtures alone") << QStringList{"--format-fixtures", "dir"} << false;
    QTest::newRow("migration option") << QStringList{"--migrate-calderwick-identity"} << false;
    QTest::newRow("smoke report") << QStringList{"--smoke-report", "r.json"} << true;
    QTest::newRow("rich report with fixture") << QStringList{"--smoke-fixture", "a.mp3", "--rich-report", "r"} << true;
    QTest::newRow("format report") << QStringList{"--format-report", "r"} << true;
}

void TestEditorWindow::optionsDecideTheIsolatedRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, isolated);
    QCommandLineParser parser;
    const sablecrest::EditorOptions options;
    options.addTo(parser);
    QVERIFY2(parser.parse(QStringList{"HeskSablecrest"} + arguments), qPrintable(parser.errorText()));
    QCOMPARE(options.isolated(parser), isolated);
}

void TestEditorWindow::startupFilesResolveAgainstTheStartFolder()
{
    const QList<QUrl> urls =
        sablecrest::startupFileUrls({"b.mp3", "sub/../a.flac", "/music/c.ogg"}, QStringLiteral("/home/user/start"));
    const QList<QUrl> expected{QUrl::fromLocalFile("/home/user/start/b.mp3"),
                               QUrl::fromLocalFile("/home/user/start/a.flac"), QUrl::fromLocalFile("/music/c.ogg")};
    QCOMPARE(urls, expected);
}

void TestEditorWindow::startupSelectionNamesWhatItLeftOut_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("adjustment");  // the text size
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("error");

    const QString regular = QStringLiteral(": Choose a regular audio file, not a shortcut or symbolic link.");
    const QStringList odd{"Harbour.mp3", "pipe.mp3", "Tide.flac", "Link.mp3", "Crates.mp3", "Gone.mp3", "Notes.txt",
                          "Quay.mp3"};
    const QString oddError = "5 files could not be opened.\npipe.mp3, Link.mp3, Crates.mp3, Gone.mp3" + regular
                             + "\nNotes.txt: Choose a supported audio file.";
    QTest::newRow("odd entries among songs") << odd << 4 << QStringList{"Harbour.mp3", "Tide.flac", "Quay.mp3"}
                                             << oddError;
    QTest::newRow("odd entries among songs, largest text")
        << odd << 12 << QStringList{"Harbour.mp3", "Tide.flac", "Quay.mp3"} << oddError;
    QTest::newRow("nothing to open") << QStringList{"pipe.mp3", "Crates.mp3"} << 4 << QStringList{}
                                     << "2 files could not be opened.\npipe.mp3, Crates.mp3" + regular;
    QTest::newRow("a FIFO alone") << QStringList{"pipe.mp3"} << 4 << QStringList{}
                                  << QStringLiteral("The selection includes an unsupported, missing or symbolic-link "
                                                    "file.");
}

// Files named on the command line, a FIFO, a link, a folder, a missing and an
// unsupported file among songs, given to the window as the start-up does,
// once it has shown itself: the songs are listed and the first opens, and
// the window, at its smallest size, turns to the footer that names each
// entry left out with its reason, whole and in sight. Nothing opens the FIFO.
void TestEditorWindow::startupSelectionNamesWhatItLeftOut()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, adjustment);
    QFETCH(QStringList, listed);
    QFETCH(QString, error);
    session_.reset();
    QDir folder(dir_.path());
    const QString name = QStringLiteral("start-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(folder.mkpath(name) && folder.cd(name));
    QVERIFY(QFile::copy(mp3_, folder.filePath(QStringLiteral("Harbour.mp3"))));
    QVERIFY(QFile::copy(mp3_, folder.filePath(QStringLiteral("Quay.mp3"))));
    QVERIFY(!fixtures::renderTone(folder.path(), QStringLiteral("Tide.flac"), {"-c:a", "flac"}).isEmpty());
    QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("pipe.mp3"))).constData(), 0600), 0);
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("Harbour.mp3")), folder.filePath(QStringLiteral("Link.mp3"))));
    QVERIFY(folder.mkpath(QStringLiteral("Crates.mp3")));
    QVERIFY(fixtures::writeAll(folder.filePath(QStringLiteral("Notes.txt")), "Liner notes.\n"));

    fixtures::OpenWatch watch(folder.path());
    QVERIFY(watch.valid());
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    AudioDocument* document = session_->document();
    // The text size is a stored setting: the next tests start from the default.
    document->setSetting(QStringLiteral("fontAdjustment"), adjustment);
    const auto defaultText = qScopeGuard([this] {
        if (session_)
            session_->document()->setSetting(QStringLiteral("fontAdjustment"), 4);
    });
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    window->resize(800, 640);
    window->requestActivate();
    session_->openFilesOnceShown(sablecrest::startupFileUrls(arguments, folder.path()));
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // Every row leaves something out, which the open's answer names.
    QTRY_VERIFY_WITH_TIMEOUT(!document->error().isEmpty() && !document->busy(), 60000);
    QStringList names;
    for (const QVariant& row : document->files())
        names.append(row.toMap().value(QStringLiteral("name")).toString());
    QCOMPARE(names, listed);
    QCOMPARE(QFileInfo(document->filePath()).fileName(), listed.value(0));
    QCOMPARE(document->error(), error);
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), 1);
    QCOMPARE(window->size(), QSize(800, 640));
    // Once the rail of several files has slid in beside it.
    QQuickItem* rail = item("fileRail");
    QVERIFY(rail);
    if (listed.size() > 1)
        QTRY_VERIFY(rail->width() >= 208 && rail->width() == rail->property("openWidth").toReal());
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(footer);
    QVERIFY(fixtures::waitForFrame(window));
    QTRY_VERIFY(footer->property("text").toString() == error && !footer->property("truncated").toBool()
                && fixtures::inSight(footer));
    fixtures::saveScreenshot(window, QStringLiteral("startup-%1.png").arg(name));
    QVERIFY(!watch.opened().contains(QStringLiteral("pipe.mp3")));
}

// A hundred files named on the command line, given to the window as the
// start-up gives them: the window draws its first frame before their
// opening begins, and each frame drawn while they open shows, where the
// window starts, that they are opening (the transport's title follows the
// opening's progress), never the invitation to open a track.
void TestEditorWindow::manyStartupFilesOpenInAPaintedWindow()
{
    session_.reset();
    QDir folder(dir_.path());
    QVERIFY(folder.mkpath(QStringLiteral("hundred")) && folder.cd(QStringLiteral("hundred")));
    QStringList names;
    for (int number = 1; number <= 100; ++number) {
        names.append(QStringLiteral("track_%1.mp3").arg(number, 3, 10, QLatin1Char('0')));
        QVERIFY(QFile::copy(mp3_, folder.filePath(names.last())));
    }
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    QQuickWindow* window = session_->window();
    AudioDocument* document = session_->document();
    QQuickItem* title = fixtures::itemInScene(window, "playbackTitle");
    QVERIFY(title);
    // Whether the files were opening, and the title shown, at each frame.
    QList<QPair<bool, QString>> frames;
    connect(window, &QQuickWindow::frameSwapped, this,
            [&] { frames.append({document->busy(), title->property("text").toString()}); });
    session_->openFilesOnceShown(sablecrest::startupFileUrls(names, folder.path()));
    QTRY_VERIFY_WITH_TIMEOUT(document->loaded() && !document->busy(), 60000);
    QCOMPARE(document->files().size(), 100);
    QVERIFY(!frames.isEmpty());
    QVERIFY2(!frames.first().first, "the files were opening before the window's first frame");
    int opening = 0;
    for (const auto& [busy, shown] : std::as_const(frames)) {
        if (!busy)
            continue;
        ++opening;
        QVERIFY2(shown.startsWith(QLatin1String("Checking")) || shown.startsWith(QLatin1String("Reading")),
                 qPrintable(shown));
    }
    QVERIFY2(opening > 0, "no frame was drawn while the files opened");
    QCOMPARE(window->property("workspaceIndex").toInt(), 0);
}

void TestEditorWindow::typedTitleIsWrittenThroughTheConfirmation()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Write Me.mp3"));
    QVERIFY(openCopy(path));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();

    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — Write Me.mp3"));
    QTRY_COMPARE(item("titleField")->property("text").toString(), QStringLiteral("Before"));
    typeInto(item("titleField"), QStringLiteral("Harbour Lights"));
    QTRY_VERIFY(document->dirty());
    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — Write Me.mp3 •"));

    // A screenshot of the window with a file open, for people to look at
    // (grabbing lays out and renders the scene as it stands).
    const QString screens = fixtures::screenshotFolder();
    QVERIFY(window->grabWindow().save(screens + QStringLiteral("/editor-window.png")));
    qInfo("screenshot: %s", qPrintable(screens + QStringLiteral("/editor-window.png")));

    click(item("metaWriteButton"));
    QObject* dialog = find("writeConfirmation");
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(item("writeTargetFilename")->property("text").toString(), QStringLiteral("Write Me.mp3"));
    QCOMPARE(titleOf(path), QStringLiteral("Before"));  // nothing is written before the confirmation

    click(item("confirmMetaWriteButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !document->dirty(), 20000);
    QVERIFY2(document->error().isEmpty(), qPrintable(document->error()));
    QCOMPARE(titleOf(path), QStringLiteral("Harbour Lights"));
    QCOMPARE(item("titleField")->property("text").toString(), QStringLiteral("Harbour Lights"));
    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — Write Me.mp3"));
}

// Two writes in turn: the closed confirmation keeps the first review until
// the second replaces it, and lists only the second's change; the window is
// resized around both and while the confirmation is open.
void TestEditorWindow::eachConfirmationListsItsOwnChanges()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Twice.mp3"));
    QVERIFY(openCopy(path));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    QObject* dialog = find("writeConfirmation");
    QVERIFY(dialog);

    const auto writeThrough = [&](const QStringList& labels) {
        click(item("metaWriteButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QStringList listed;
        for (const QVariant& change : dialog->property("changes").toList())
            listed.append(change.toMap().value("label").toString());
        QCOMPARE(listed, labels);
        window->resize(900, 700);
        QVERIFY(fixtures::waitForFrame(window));
        click(item("confirmMetaWriteButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !document->dirty(), 20000);
        QVERIFY2(document->error().isEmpty(), qPrintable(document->error()));
        window->resize(1280, 860);
        QVERIFY(fixtures::waitForFrame(window));
    };

    typeInto(item("titleField"), QStringLiteral("First"));
    typeInto(item("artistField"), QStringLiteral("Someone"));
    QTRY_VERIFY(document->dirty());
    writeThrough({QStringLiteral("Title"), QStringLiteral("Artist")});
    if (QTest::currentTestFailed())
        return;
    typeInto(item("titleField"), QStringLiteral("Second"));
    QTRY_VERIFY(document->dirty());
    writeThrough({QStringLiteral("Title")});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(titleOf(path), QStringLiteral("Second"));
}

void TestEditorWindow::closingWithEditsAsksAndKeepsTheFile()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Keep Me.mp3"));
    QVERIFY(openCopy(path));
    const QByteArray before = fixtures::readAll(path);
    QQuickWindow* window = session_->window();

    typeInto(item("titleField"), QStringLiteral("Never Written"));
    QTRY_VERIFY(session_->document()->dirty());

    // First phase: the close is held while the document asks.
    window->close();
    QObject* question = find("unsavedDialog");
    QVERIFY(question);
    QTRY_VERIFY(question->property("opened").toBool());
    QVERIFY(window->isVisible());

    // Keep editing: the window stays, the edit stays.
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!question->property("visible").toBool());
    QVERIFY(window->isVisible());
    QVERIFY(session_->document()->dirty());

    // Second try, discarding: the window closes and the file is untouched.
    window->close();
    QTRY_VERIFY(question->property("opened").toBool());
    click(item("discardChangesButton"));
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(fixtures::readAll(path), before);
}

// With a file open the Custom page and the provider suggestion of its name
// are offered, and both act on the document.
void TestEditorWindow::customFieldsAndProviderEntriesWork()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Menus [SC].mp3"));
    QVERIFY(openCopy(path));
    AudioDocument* document = session_->document();
    QCOMPARE(document->karaokeProviderSuggestion(), QStringLiteral("SC"));
    QObject* panel = find("metadataPanel");

    const struct { const char* button; const char* menu; const char* entry; } menus[] = {
        {"metadataMoreButton", "metadataSectionsMenu", "metadataCustomTab"},
        {"metadataToolsButton", "metadataToolsMenu", "providerFromFilename"}};
    for (const auto& menu : menus) {
        click(item(menu.button));
        QObject* popup = find(menu.menu);
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        QVERIFY2(item(menu.entry)->isVisible() && item(menu.entry)->isEnabled(), menu.entry);
        click(item(menu.entry));
        QTRY_VERIFY(!popup->property("visible").toBool());
    }
    QCOMPARE(panel->property("currentSection").toInt(), 3);
    QTRY_VERIFY(item("customFieldSelector") && item("customFieldSelector")->isVisible());
    QCOMPARE(document->karaokeProvider(), QStringLiteral("SC"));
    QVERIFY(document->modifiedFields().contains(QStringLiteral("custom:KARAOKE_PROVIDER")));

    // The code is set: the suggestion has nothing left to fill.
    click(item("metadataToolsButton"));
    QObject* popup = find("metadataToolsMenu");
    QTRY_VERIFY(popup->property("opened").toBool());
    QVERIFY(item("providerFromFilename")->isVisible());
    QVERIFY(!item("providerFromFilename")->isEnabled());
    QTest::keyClick(session_->window(), Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
}

// Save Copy… as a user meets it: the save dialog preset with a proposed name,
// another name typed over it (in another folder, perhaps), the dialog's Save
// button. The copy carries the edit; the original keeps its bytes.
void TestEditorWindow::typedCopyNamesAreSaved_data()
{
    QTest::addColumn<QString>("enter");  // a folder opened in the dialog first
    QTest::addColumn<QString>("typed");  // %1 stands for the source's folder
    QTest::addColumn<QString>("expected");

    QTest::newRow("bare name") << QString() << "copy1" << "copy1.mp3";
    QTest::newRow("name with extension") << QString() << "copy3.mp3" << "copy3.mp3";
    QTest::newRow("name with #") << QString() << "Track #1" << "Track #1.mp3";
    QTest::newRow("full path") << QString() << "%1/elsewhere/copy4.mp3" << "elsewhere/copy4.mp3";
    QTest::newRow("full path without extension") << QString() << "%1/elsewhere/copy5" << "elsewhere/copy5.mp3";
    QTest::newRow("name in another folder") << "elsewhere" << "copy2" << "elsewhere/copy2.mp3";
}

void TestEditorWindow::typedCopyNamesAreSaved()
{
    QFETCH(QString, enter);
    QFETCH(QString, typed);
    QFETCH(QString, expected);

    QDir folder(dir_.path());
    QVERIFY(folder.mkpath(QStringLiteral("copies-%1/elsewhere").arg(QTest::currentDataTag())));
    QVERIFY(folder.cd(QStringLiteral("copies-%1").arg(QTest::currentDataTag())));
    const QString path = folder.filePath(QStringLiteral("Copy Me.mp3"));
    QVERIFY(openCopy(path));
    const QByteArray before = fixtures::readAll(path);
    AudioDocument* document = session_->document();
    typeInto(item("titleField"), QStringLiteral("Copied Title"));
    QTRY_VERIFY(document->dirty());

    click(item("saveCopyButton"));
    QFileDialog* dialog = fixtures::waitForFileDialog();
    QVERIFY(dialog);
    QVERIFY(!fixtures::nameField(dialog)->text().isEmpty());  // the proposal
    QCOMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder.path()));

    if (!enter.isEmpty()) {
        // A folder's name and Enter go into the folder.
        QVERIFY(fixtures::listedRow(dialog, enter).isValid());
        fixtures::typeName(dialog, enter);
        fixtures::pressEnter(dialog);
        QTRY_COMPARE(fixtures::shownFolder(dialog), QDir::cleanPath(folder.filePath(enter)));
        QVERIFY(dialog->isVisible());
    }
    fixtures::typeName(dialog, QString(typed).replace(QStringLiteral("%1"), folder.path()));
    QPushButton* save = fixtures::acceptButton(dialog);
    QVERIFY(save);
    QCOMPARE(save->text(), QStringLiteral("Save"));
    QVERIFY(save->isEnabled());
    if (QByteArray(QTest::currentDataTag()) == "bare name") {
        const QString shot = fixtures::screenshotFolder() + QStringLiteral("/save-copy-dialog.png");
        // The dialog lists the folder in the background: the picture waits for the source's entry.
        QVERIFY(fixtures::listedRow(dialog, QFileInfo(path).fileName()).isValid());
        QVERIFY(dialog->grab().save(shot));
        qInfo("screenshot: %s", qPrintable(shot));
    }
    fixtures::clickAccept(dialog);

    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(folder.filePath(expected)) && !document->busy(),
                              qPrintable(document->status()), 20000);
    QVERIFY2(document->error().isEmpty(), qPrintable(document->error()));
    QCOMPARE(document->status(), QStringLiteral("Saved a new copy. The original was preserved. This window now edits "
                                                "the copy, %1.")
                                     .arg(QFileInfo(expected).fileName()));
    QCOMPARE(titleOf(folder.filePath(expected)), QStringLiteral("Copied Title"));
    QCOMPARE(fixtures::readAll(path), before);
}

void TestEditorWindow::chosenFileUrlNamesALocalFile_data()
{
    QTest::addColumn<QUrl>("chosen");
    QTest::addColumn<QUrl>("folder");
    QTest::addColumn<QUrl>("expected");

    const QUrl music = QUrl::fromLocalFile(QStringLiteral("/music"));
    const auto local = [](const char* path) { return QUrl::fromLocalFile(QString::fromUtf8(path)); };
    // A native dialog answers with a file URL.
    QTest::newRow("file url") << local("/music/a.mp3") << music << local("/music/a.mp3");
    QTest::newRow("file url without extension") << local("/other/a") << music << local("/other/a.mp3");
    // Qt's own dialog answers with the folder's path, "/" and the typed text.
    QTest::newRow("typed name") << QUrl("/music/copy1") << music << local("/music/copy1.mp3");
    QTest::newRow("typed name with extension") << QUrl("/music/copy3.mp3") << music << local("/music/copy3.mp3");
    QTest::newRow("typed other extension") << QUrl("/music/copy.flac") << music << local("/music/copy.flac");
    QTest::newRow("typed full path") << QUrl("/music//tmp/x/copy4.mp3") << music << local("/tmp/x/copy4.mp3");
    QTest::newRow("typed relative path") << QUrl("/music/sub/../live/copy") << music << local("/music/live/copy.mp3");
    QTest::newRow("typed name ending in a dot") << QUrl("/music/copy.") << music << local("/music/copy.mp3");
    QTest::newRow("dot in the folder") << QUrl("/my.music/copy1") << local("/my.music") << local("/my.music/copy1.mp3");
    QTest::newRow("spaces and percent") << QUrl("/music/50% off") << music << local("/music/50% off.mp3");
    QTest::newRow("typed name with #") << QUrl("/music/copy.mp3#1") << music << local("/music/copy#1.mp3");
    QTest::newRow("typed name with # and extension")
        << QUrl("/music/copy.mp3#1.mp3") << music << local("/music/copy#1.mp3");
    QTest::newRow("typed name with ?") << QUrl("/music/a.mp3?c") << music << local("/music/a?c.mp3");
    QTest::newRow("# in the folder") << QUrl("/music/#live/copy1") << local("/music/#live")
                                     << local("/music/#live/copy1.mp3");
    QTest::newRow("name alone") << QUrl("copy6") << music << local("/music/copy6.mp3");
    // Nothing local to name: the document refuses these itself.
    QTest::newRow("remote") << QUrl("https://example.org/a.mp3") << music << QUrl("https://example.org/a.mp3");
    QTest::newRow("nothing") << QUrl() << music << QUrl();
}

void TestEditorWindow::chosenFileUrlNamesALocalFile()
{
    QFETCH(QUrl, chosen);
    QFETCH(QUrl, folder);
    QFETCH(QUrl, expected);
    QCOMPARE(session_->document()->chosenFileUrl(chosen, folder, QStringLiteral("mp3")), expected);
}

// The question that stands between unsaved edits and a close opens with the
// focus on the answer that keeps them, so a stray Space or Enter keeps them.
void TestEditorWindow::strayKeysInTheUnsavedQuestionKeepTheEdits_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("space") << int(Qt::Key_Space);
    QTest::newRow("return") << int(Qt::Key_Return);
    QTest::newRow("enter") << int(Qt::Key_Enter);
}

void TestEditorWindow::strayKeysInTheUnsavedQuestionKeepTheEdits()
{
    QFETCH(int, key);
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Stray Keys.mp3"));
    QVERIFY(openCopy(path));
    const QByteArray before = fixtures::readAll(path);
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    typeInto(item("titleField"), QStringLiteral("Kept Edit"));
    QTRY_VERIFY(document->dirty());

    window->close();
    QObject* question = find("unsavedDialog");
    QVERIFY(question);
    QTRY_VERIFY(question->property("opened").toBool());
    QTRY_VERIFY(window->activeFocusItem());
    QCOMPARE(window->activeFocusItem()->property("text").toString(), QStringLiteral("Cancel"));
    if (key == Qt::Key_Space) {
        const QString shot = fixtures::screenshotFolder() + QStringLiteral("/unsaved-question.png");
        QVERIFY(window->grabWindow().save(shot));
        qInfo("screenshot: %s", qPrintable(shot));
    }

    QTest::keyClick(window, Qt::Key(key));
    QTRY_VERIFY(!question->property("visible").toBool());
    QCoreApplication::processEvents();  // a close the answer asked for would be posted
    QVERIFY(window->isVisible());
    QVERIFY(document->dirty());
    QCOMPARE(item("titleField")->property("text").toString(), QStringLiteral("Kept Edit"));
    QCOMPARE(fixtures::readAll(path), before);
}

// While the write runs, the footer reports its progress rather than the
// unsaved changes the write is about to save.
void TestEditorWindow::footerShowsTheWriteInProgress()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Progress.mp3"));
    QVERIFY(openCopy(path));
    AudioDocument* document = session_->document();
    QQuickItem* label = item("footerStatusLabel");
    QVERIFY(label);
    typeInto(item("titleField"), QStringLiteral("In Progress"));
    QTRY_VERIFY(document->dirty());
    QCOMPARE(label->property("text").toString(), QStringLiteral("Unsaved changes"));

    click(item("metaWriteButton"));
    QObject* dialog = find("writeConfirmation");
    QTRY_VERIFY(dialog->property("opened").toBool());

    // What the footer shows at each change of the job's state, read as the
    // change is announced: the view updates before this connection runs.
    QStringList whileBusy;
    const auto record = [&] {
        if (document->busy())
            whileBusy.append(document->status() + QStringLiteral(" => ") + label->property("text").toString());
    };
    const QMetaObject::Connection onStatus = connect(document, &AudioDocument::statusChanged, this, record);
    const QMetaObject::Connection onBusy = connect(document, &AudioDocument::busyChanged, this, record);
    click(item("confirmMetaWriteButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !document->dirty(), 20000);
    disconnect(onStatus);
    disconnect(onBusy);

    const QString progress = QStringLiteral("Preparing a protected metadata write…");
    QVERIFY2(whileBusy.contains(progress + QStringLiteral(" => ") + progress), qPrintable(whileBusy.join('\n')));
    QCOMPARE(label->property("text").toString(), QStringLiteral("Metadata written · backup saved"));
    QCOMPARE(titleOf(path), QStringLiteral("In Progress"));
}

void TestEditorWindow::writeWhoseCheckIsCancelledShowsTheFileWritten_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("800 x 640") << QSize(800, 640);
    QTest::newRow("1440 x 900") << QSize(1440, 900);
    QTest::newRow("1600 x 1000") << QSize(1600, 1000);
}

// The user cancels a write just as the file is replaced, so only the check
// of what was written is cut short: the window shows the file as it now is
// (no unsaved mark in the title or on the field, Write Metadata greyed), and
// the footer says once, in sight, that the metadata was written and its
// check cancelled.
void TestEditorWindow::writeWhoseCheckIsCancelledShowsTheFileWritten()
{
    QFETCH(QSize, size);
    const QString flac = fixtures::renderTone(dir_.path(), QStringLiteral("tone.flac"),
                                              {"-c:a", "flac", "-metadata", "title=Before"});
    QVERIFY(!flac.isEmpty());
    const QString name = QStringLiteral("Checked %1.flac").arg(size.width());
    const QString path = QDir(dir_.path()).filePath(name);
    QFile::remove(path);
    QVERIFY(QFile::copy(flac, path));
    QVERIFY(openInWindow(path));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    window->resize(size);
    QTRY_COMPARE(window->size(), size);
    QVERIFY(document->settings().value(QStringLiteral("verifyAfterWrite")).toBool());
    typeInto(item("titleField"), QStringLiteral("Checked"));
    QTRY_VERIFY(document->dirty());
    click(item("metaWriteButton"));
    QObject* dialog = find("writeConfirmation");
    QTRY_VERIFY(dialog->property("opened").toBool());

    const QString canonical = QFileInfo(path).canonicalFilePath();
    const sablecrest::platform::DurableObserver previous = sablecrest::platform::setDurableObserver(
        [document, canonical](const sablecrest::platform::DurableEvent& event) {
            if (event.step == sablecrest::platform::DurableStep::Replace && event.path == canonical)
                document->cancelOperation();
            return 0;
        });
    const auto restore = qScopeGuard([&] { sablecrest::platform::setDurableObserver(previous); });
    click(item("confirmMetaWriteButton"));
    const QString heading = QStringLiteral("Metadata written. Its verification was cancelled.");
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && document->status() == heading, 20000);
    QVERIFY(document->error().startsWith(QStringLiteral("Metadata was written, but post-write verification was cancelled.")));
    QCOMPARE(titleOf(path), QStringLiteral("Checked"));

    QVERIFY(!document->dirty());
    QVERIFY(document->property("modifiedFields").toStringList().isEmpty());
    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — ") + name);
    QCOMPARE(item("titleField")->property("text").toString(), QStringLiteral("Checked"));
    QVERIFY(!item("metaWriteButton")->isEnabled());
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(fixtures::waitForFrame(window));
    QVERIFY(fixtures::inSight(footer));
    // Said once: the message names the write and its cancelled check, and
    // nothing is put before it.
    const QString shown = footer->property("text").toString();
    QVERIFY2(fixtures::keepsItsEnds(footer, document->error()), qPrintable(shown));
    QCOMPARE(shown.count(QStringLiteral("written")), 1);
    QCOMPARE(shown.count(QStringLiteral("cancelled")), 1);
}

// A file clicked in the rail that fails to open leaves the document on the
// file it stood on: the rail marks that file alone, the form names it, and
// a typed title is written into it while the failing file stays untouched.
void TestEditorWindow::failedOpenLeavesRailAndFormOnTheCurrentFile_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("empty mp3") << "Empty.mp3";
    QTest::newRow("m4a with a chapter text track") << "Chapters.m4a";
}

void TestEditorWindow::failedOpenLeavesRailAndFormOnTheCurrentFile()
{
    QFETCH(QString, failing);
    QDir folder(dir_.path());
    const QString name = QStringLiteral("rail-%1").arg(QTest::currentDataTag()).replace(' ', '-');
    QVERIFY(folder.mkpath(name) && folder.cd(name));
    const QString flac =
        fixtures::renderTone(folder.path(), QStringLiteral("Stays.flac"), {"-c:a", "flac", "-metadata", "title=Kept"});
    // The failing bytes are made aside: the selection takes only files that
    // open, so the listed file turns into them once it is listed.
    QDir aside(folder.path());
    QVERIFY(aside.mkpath(QStringLiteral("aside")) && aside.cd(QStringLiteral("aside")));
    const QString failingBytes =
        failing.endsWith(QLatin1String(".m4a"))
            ? mp4fixtures::chapteredMp4(aside.path(), failing, {"One", "Two", "Three"})
            : (fixtures::writeAll(aside.filePath(failing), {}) ? aside.filePath(failing) : QString());
    const QString other = fixtures::renderTone(folder.path(), failing,
                                               failing.endsWith(QLatin1String(".m4a")) ? QStringList{"-c:a", "aac"}
                                                                                      : QStringList{"-c:a", "libmp3lame"});
    const QString next = fixtures::renderTone(folder.path(), QStringLiteral("Next.flac"), {"-c:a", "flac"});
    QVERIFY(!flac.isEmpty() && !failingBytes.isEmpty() && !other.isEmpty() && !next.isEmpty());
    const QByteArray otherBytes = fixtures::readAll(failingBytes);
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();

    session_->openFiles({QUrl::fromLocalFile(flac), QUrl::fromLocalFile(other), QUrl::fromLocalFile(next)});
    QVERIFY(QTest::qWaitFor([document] { return document->loaded() && !document->busy(); }, 20000));
    QCOMPARE(document->files().size(), 3);
    QVERIFY(fixtures::writeAll(other, otherBytes));
    QTRY_COMPARE(item("fileRail")->width(), 208.0);
    QQuickItem* box0 = nullptr;
    QQuickItem* box1 = nullptr;
    QQuickItem* box2 = nullptr;
    QTRY_VERIFY((box0 = fixtures::itemInScene(window, "batchSelect_0")) != nullptr
                && (box1 = fixtures::itemInScene(window, "batchSelect_1")) != nullptr
                && (box2 = fixtures::itemInScene(window, "batchSelect_2")) != nullptr && box2->isVisible());
    // The rows: the check box sits in the row's content.
    QQuickItem* row0 = box0->parentItem()->parentItem();
    QQuickItem* row1 = box1->parentItem()->parentItem();
    QQuickItem* row2 = box2->parentItem()->parentItem();
    // A plain click on a row, beside its check box.
    const auto clickRow = [window](QQuickItem* row) {
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          row->mapToScene(QPointF(row->width() - 30, row->height() / 2)).toPoint());
    };

    clickRow(row1);
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && document->status() == QStringLiteral("Could not open the file."),
                             20000);
    QCOMPARE(document->currentFileIndex(), 0);
    QCOMPARE(item("fileList")->property("currentIndex").toInt(), 0);
    QVERIFY(!box1->property("checked").toBool());
    QVERIFY(!session_->batch()->selectedPaths().contains(QFileInfo(other).canonicalFilePath()));
    QVERIFY(row0->property("highlighted").toBool());
    QVERIFY(!row1->property("highlighted").toBool());
    QQuickItem* fileLabel = item("metadataFileLabel");
    QVERIFY(fileLabel && fileLabel->isVisible());
    QCOMPARE(fileLabel->property("text").toString(), QStringLiteral("Editing: Stays.flac"));
    QTRY_COMPARE(item("titleField")->property("text").toString(), QStringLiteral("Kept"));
    if (QByteArray(QTest::currentDataTag()) == "empty mp3") {
        const QString shot = fixtures::screenshotFolder() + QStringLiteral("/failed-open-rail.png");
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(shot));
        qInfo("screenshot: %s", qPrintable(shot));
    }

    typeInto(item("titleField"), QStringLiteral("Typed After"));
    QTRY_VERIFY(document->dirty());
    click(item("metaWriteButton"));
    QObject* dialog = find("writeConfirmation");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(item("writeTargetFilename")->property("text").toString(), QStringLiteral("Stays.flac"));
    click(item("confirmMetaWriteButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!document->busy() && !document->dirty(), 20000);
    QVERIFY2(document->error().isEmpty(), qPrintable(document->error()));
    QCOMPARE(titleOf(flac), QStringLiteral("Typed After"));
    QCOMPARE(fixtures::readAll(other), otherBytes);

    // A file that does open takes the marks with it.
    clickRow(row2);
    QTRY_VERIFY_WITH_TIMEOUT(document->currentFileIndex() == 2 && !document->busy(), 20000);
    QTRY_VERIFY(box2->property("checked").toBool());
    QCOMPARE(session_->batch()->selectedPaths(), QStringList{QFileInfo(next).canonicalFilePath()});
    QVERIFY(row2->property("highlighted").toBool());
    QVERIFY(!row0->property("highlighted").toBool());
    QCOMPARE(item("fileList")->property("currentIndex").toInt(), 2);
    QCOMPARE(fileLabel->property("text").toString(), QStringLiteral("Editing: Next.flac"));
}

// The window starts with the focus on a control, so Tab moves on at once.
void TestEditorWindow::keyboardStartsOnAControl()
{
    QQuickWindow* window = session_->window();
    QQuickItem* start = window->activeFocusItem();
    QVERIFY(start);
    QCOMPARE(start->objectName(), QStringLiteral("openButton"));
    QTest::keyClick(window, Qt::Key_Tab);
    QQuickItem* next = window->activeFocusItem();
    QVERIFY(next && next != start && next != window->contentItem());
    QVERIFY(next->activeFocusOnTab());
    QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(window->activeFocusItem(), start);
}

// Each kind of control the Tab key reaches shows a ring as it takes the
// focus: its edge (for the timeline's strip, the timeline's) changes all the
// way round, the accent-filled button's too.
void TestEditorWindow::focusShowsARing_data()
{
    QTest::addColumn<QByteArray>("workspaceTab");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("ringOf");
    QTest::newRow("button") << QByteArray("audioTab") << QByteArray("fitTimelineButton") << QByteArray();
    QTest::newRow("primary button") << QByteArray("audioTab") << QByteArray("exportAudioButton") << QByteArray();
    QTest::newRow("timeline") << QByteArray("audioTab") << QByteArray("timelineContent")
                              << QByteArray("waveformTimeline");
    QTest::newRow("rule tab") << QByteArray("filesTab") << QByteArray("nameRulesTab") << QByteArray();
}

void TestEditorWindow::focusShowsARing()
{
    QFETCH(QByteArray, workspaceTab);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, ringOf);
    QVERIFY(openCopy(QDir(dir_.path()).filePath(QStringLiteral("Ring.mp3"))));
    AudioEditor* editor = session_->audioEditor();
    QQuickWindow* window = session_->window();
    // Audio prepares the waveform, which enables its commands.
    click(fixtures::itemInScene(window, "audioTab"));
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !session_->document()->busy(), 30000);
    click(fixtures::itemInScene(window, workspaceTab.constData()));
    QTRY_COMPARE(window->property("workspaceIndex").toInt(), workspaceTab == "filesTab" ? 2 : 0);
    QQuickItem* control = nullptr;
    QTRY_VERIFY((control = fixtures::itemInScene(window, target.constData())) != nullptr);
    QQuickItem* ring = ringOf.isEmpty() ? control : item(ringOf.constData());
    QVERIFY(ring);

    item("openButton")->forceActiveFocus(Qt::TabFocusReason);
    for (int presses = 0; presses < 60 && !control->hasActiveFocus(); ++presses)
        QTest::keyClick(window, Qt::Key_Tab);
    QVERIFY(control->hasActiveFocus());
    // The control and its surroundings as drawn now, wherever the control
    // stands (the rail may still be sliding in).
    QVERIFY(fixtures::waitForFrame(window));
    const QImage on = fixtures::pictureAround(window, ring);
    // The focus leaves for the header, away from the control.
    item("openButton")->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(fixtures::waitForFrame(window));
    const QImage off = fixtures::pictureAround(window, ring);
    QVERIFY(fixtures::ringAround(on, off));
}

// Escape closes each dialog the window can show, whatever had the focus
// before it opened, and leaves the window open; Enter presses the answer a
// dialog focuses as it opens, the one that changes nothing.
void TestEditorWindow::keysCloseEveryDialog_data()
{
    QTest::addColumn<QByteArray>("dialog");
    QTest::addColumn<QByteArray>("over");  // a dialog it opens over, which stays
    QTest::addColumn<int>("key");
    const char* const dialogs[] = {"batchEditor",        "renameConfirmation", "unsavedDialog",
                                   "audioUnsavedDialog", "bundleUnsavedDialog", "bundleOpenError",
                                   "writeConfirmation",  "audioProcessingDialog", "openDialog",
                                   "saveDialog",         "exportDialog",       "bundleSaveDialog"};
    for (const char* dialog : dialogs)
        QTest::addRow("%s, Escape", dialog) << QByteArray(dialog) << QByteArray() << int(Qt::Key_Escape);
    QTest::newRow("batchConfirmation, Escape") << QByteArray("batchConfirmation") << QByteArray("batchEditor")
                                               << int(Qt::Key_Escape);
    for (const char* dialog : {"bundleOpenError", "writeConfirmation", "renameConfirmation", "audioUnsavedDialog"})
        QTest::addRow("%s, Enter", dialog) << QByteArray(dialog) << QByteArray() << int(Qt::Key_Return);
    QTest::newRow("batchConfirmation, Enter") << QByteArray("batchConfirmation") << QByteArray("batchEditor")
                                              << int(Qt::Key_Enter);
}

void TestEditorWindow::keysCloseEveryDialog()
{
    QFETCH(QByteArray, dialog);
    QFETCH(QByteArray, over);
    QFETCH(int, key);
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Keys.mp3"));
    QVERIFY(openCopy(path));
    const QByteArray before = fixtures::readAll(path);
    QQuickWindow* window = session_->window();
    reachViewOf(over.isEmpty() ? dialog : over);
    if (QTest::currentTestFailed())
        return;
    QQuickItem* start = item("saveCopyButton");
    QVERIFY(start);
    start->forceActiveFocus();
    QObject* below = over.isEmpty() ? nullptr : find(over.constData());
    if (below) {
        QVERIFY(QMetaObject::invokeMethod(below, "open"));
        QTRY_VERIFY(below->property("opened").toBool());
    }
    QObject* shown = find(dialog.constData());
    QVERIFY(shown);
    if (shown->metaObject()->indexOfMethod("openBeside(QVariant,QVariant)") >= 0)
        QVERIFY(QMetaObject::invokeMethod(shown, "openBeside", Q_ARG(QVariant, path), Q_ARG(QVariant, QVariant())));
    else
        QVERIFY(QMetaObject::invokeMethod(shown, "open"));
    if (shown->property("opened").isValid()) {
        QTRY_VERIFY(shown->property("opened").toBool());
        QTest::keyClick(window, Qt::Key(key));
    } else {
        // A file dialog: a window of its own, which takes the keys.
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        QWidget* focus = QApplication::focusWidget();
        QWidget* target = focus && files->isAncestorOf(focus) ? focus : fixtures::nameField(files);
        fixtures::answering(files, [target, key] { QTest::keyClick(target, Qt::Key(key)); });
    }
    QTRY_VERIFY(!shown->property("visible").toBool());
    QVERIFY(window->isVisible());
    if (below)
        QVERIFY(below->property("visible").toBool());
    QVERIFY(!session_->document()->busy());
    QCOMPARE(fixtures::readAll(path), before);
}

void TestEditorWindow::showSection(int section)
{
    QObject* panel = find("metadataPanel");
    QVERIFY(QMetaObject::invokeMethod(panel, "showSection", Q_ARG(QVariant, section)));
    QTRY_COMPARE(panel->property("currentSection").toInt(), section);
}

// Each editor dialog opens with the focus on its first field; Enter and the
// keypad Enter then answer it as its accept button does, applying what was
// typed into the focused field.
void TestEditorWindow::enterAnswersEveryDialog_data()
{
    QTest::addColumn<QByteArray>("dialog");
    QTest::addColumn<QByteArray>("focus");  // the item focused as the dialog opens
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    const QList<QPair<const char*, const char*>> dialogs{{"lyricsImportReview", "importLyricLanguage"},
                                                         {"lyricsEditDialog", "lyricsLanguage"},
                                                         {"chapterEditDialog", "chapterIdField"},
                                                         {"audioProcessingDialog", "audioGain"}};
    for (const auto& [dialog, focus] : dialogs) {
        QTest::addRow("%s, Return", dialog) << QByteArray(dialog) << QByteArray(focus) << int(Qt::Key_Return)
                                            << int(Qt::NoModifier);
        QTest::addRow("%s, keypad Enter", dialog) << QByteArray(dialog) << QByteArray(focus) << int(Qt::Key_Enter)
                                                  << int(Qt::KeypadModifier);
    }
}

void TestEditorWindow::enterAnswersEveryDialog()
{
    QFETCH(QByteArray, dialog);
    QFETCH(QByteArray, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Enter.mp3"));
    QVERIFY(openCopy(path));
    const QByteArray before = fixtures::readAll(path);
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();
    reachViewOf(dialog);
    if (QTest::currentTestFailed())
        return;

    // Opened the way a person opens it.
    if (dialog == "lyricsImportReview") {
        const QString lrc = QDir(dir_.path()).filePath(QStringLiteral("Enter.lrc"));
        QVERIFY(fixtures::writeAll(lrc, "[00:01.00]One\n[00:02.00]Two\n"));
        showSection(9);
        QObject* files = find("importLrcDialog");
        QVERIFY(QMetaObject::invokeMethod(files, "open"));
        fixtures::answerNextDialog(lrc);
    } else if (dialog == "lyricsEditDialog") {
        showSection(9);
        QTRY_VERIFY(item("addPlainLyricsButton") && item("addPlainLyricsButton")->isVisible());
        click(item("addPlainLyricsButton"));
    } else if (dialog == "chapterEditDialog") {
        showSection(10);
        QTRY_VERIFY(item("addChapterButton") && item("addChapterButton")->isVisible());
        click(item("addChapterButton"));
    } else {
        window->setProperty("workspaceIndex", 0);
        QTRY_VERIFY_WITH_TIMEOUT(session_->audioEditor()->property("ready").toBool(), 60000);
        QQuickItem* open = fixtures::itemInScene(window, "audioProcessingButton");
        QTRY_VERIFY(open && open->isVisible() && open->isEnabled());
        QVERIFY(fixtures::waitForFrame(window));
        click(open);
    }
    QObject* shown = find(dialog.constData());
    QTRY_VERIFY_WITH_TIMEOUT(shown->property("opened").toBool(), 30000);
    QTRY_VERIFY(window->activeFocusItem());
    QCOMPARE(window->activeFocusItem()->objectName(), QString::fromLatin1(focus));

    // What a person types into the focused field before answering.
    if (dialog == "lyricsEditDialog" || dialog == "chapterEditDialog" || dialog == "audioProcessingDialog") {
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        fixtures::typeText(window, dialog == "lyricsEditDialog" ? QStringLiteral("eng")
                                   : dialog == "chapterEditDialog" ? QStringLiteral("intro")
                                                                   : QStringLiteral("-3"));
    }
    QTest::keyClick(window, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY(!shown->property("visible").toBool());

    if (dialog == "lyricsImportReview") {
        QCOMPARE(document->lyrics().size(), 1);
        QCOMPARE(document->lyrics().first().toMap().value("cues").toList().size(), 2);
    } else if (dialog == "lyricsEditDialog") {
        QCOMPARE(document->lyrics().size(), 1);
        QCOMPARE(document->lyrics().first().toMap().value("language").toString(), QStringLiteral("eng"));
    } else if (dialog == "chapterEditDialog") {
        QCOMPARE(document->chapters().size(), 1);
        QCOMPARE(document->chapters().first().toMap().value("elementId").toString(), QStringLiteral("intro"));
    } else {
        QCOMPARE(session_->audioEditor()->property("gainDb").toDouble(), -3.0);
    }
    QVERIFY(window->isVisible());
    QCOMPARE(fixtures::readAll(path), before);
}

// In a text area that takes line breaks, Enter breaks the line and the
// dialog stays open.
void TestEditorWindow::enterInATextAreaBreaksTheLine()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Lines.mp3"));
    QVERIFY(openCopy(path));
    QQuickWindow* window = session_->window();
    showSection(9);
    QTRY_VERIFY(item("addPlainLyricsButton") && item("addPlainLyricsButton")->isVisible());
    click(item("addPlainLyricsButton"));
    QObject* dialog = find("lyricsEditDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QQuickItem* text = fixtures::itemInScene(window, "lyricsPlainText");
    QVERIFY(fixtures::waitForFrame(window));
    click(text);
    QTRY_VERIFY(text->hasActiveFocus());
    fixtures::typeText(window, QStringLiteral("one"));
    QTest::keyClick(window, Qt::Key_Return);
    QTest::keyClick(window, Qt::Key_Enter, Qt::KeypadModifier);
    fixtures::typeText(window, QStringLiteral("two"));
    QCOMPARE(text->property("text").toString(), QStringLiteral("one\n\ntwo"));
    QVERIFY(dialog->property("visible").toBool());
    QVERIFY(session_->document()->lyrics().isEmpty());
}

QTEST_MAIN(TestEditorWindow)
#include "tst_editor_window.moc"
