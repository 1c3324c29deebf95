// The editor as a person meets it: the real document in the real main window,
// a generated MP3 handed over as on the command line, a title typed into its
// field, the write confirmed in the dialog, and the file read back.

#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "core/open_file.h"
#include "document/audio_document.h"
#include "open_fixtures.h"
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
    void typedTitleIsWrittenThroughTheConfirmation();
    void closingWithEditsAsksAndKeepsTheFile();
    void entriesTheDocumentCannotServeAreHidden();

private:
    QObject* find(const char* name) const;
    QQuickItem* item(const char* name) const;
    void click(QQuickItem* target);
    void typeInto(QQuickItem* field, const QString& text);
    bool openInWindow(const QString& path);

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

void TestEditorWindow::typedTitleIsWrittenThroughTheConfirmation()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Write Me.mp3"));
    QFile::remove(path);
    QVERIFY(QFile::copy(mp3_, path));
    QVERIFY(openInWindow(path));
    AudioDocument* document = session_->document();
    QQuickWindow* window = session_->window();

    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — Write Me.mp3"));
    QTRY_COMPARE(item("titleField")->property("text").toString(), QStringLiteral("Before"));
    typeInto(item("titleField"), QStringLiteral("Harbour Lights"));
    QTRY_VERIFY(document->dirty());
    QCOMPARE(window->title(), QStringLiteral("Hesk Sablecrest — Write Me.mp3 •"));

    // A screenshot of the window with a file open, for people to look at.
    const QString screens = fixtures::screenshotFolder();
    QTest::qWait(100);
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

void TestEditorWindow::closingWithEditsAsksAndKeepsTheFile()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Keep Me.mp3"));
    QFile::remove(path);
    QVERIFY(QFile::copy(mp3_, path));
    const QByteArray before = fixtures::readAll(path);
    QVERIFY(openInWindow(path));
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

// Custom fields and the karaoke provider need members the document does not
// have yet; with a file open their menu entries are not offered at all.
void TestEditorWindow::entriesTheDocumentCannotServeAreHidden()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Menus.mp3"));
    QFile::remove(path);
    QVERIFY(QFile::copy(mp3_, path));
    QVERIFY(openInWindow(path));

    const struct { const char* button; const char* menu; const char* offered; const char* hidden; } menus[] = {
        {"metadataMoreButton", "metadataSectionsMenu", "metadataValuesTab", "metadataCustomTab"},
        {"metadataToolsButton", "metadataToolsMenu", "metadataFromFilename", "providerFromFilename"}};
    for (const auto& menu : menus) {
        click(item(menu.button));
        QObject* popup = find(menu.menu);
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        QVERIFY(item(menu.offered)->isVisible());
        QVERIFY2(!item(menu.hidden)->isVisible(), menu.hidden);
        QTest::keyClick(session_->window(), Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
    }
}

QTEST_MAIN(TestEditorWindow)
#include "tst_editor_window.moc"
