// The artwork, raw metadata and lyrics pages of the Meta workspace in the
// real window with the real document on generated files: pictures added,
// retyped, described, written and read back by mutagen, extracted again;
// preserved pictures, MP4 rules and the selection after removals.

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

#include "document/audio_document.h"
#include "document_fixtures.h"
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
    void preservedPictureCanOnlyBeExtracted();
    void mp4PicturesCarryNoTypeOrDescription();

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
    QString scratch(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }

    QTemporaryDir dir_;
    QString mp3_;
    QString m4a_;
    QString png_;
    QString jpeg_;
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

// Answers a file dialog of the pages as the user would: the chosen file,
// then its accepted signal.
void TestMetaPages::acceptDialog(const char* name, const QString& file)
{
    QObject* dialog = find(name);
    QVERIFY2(dialog, name);
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(file));
    QVERIFY(QMetaObject::invokeMethod(dialog, "accepted"));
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
    QVERIFY(QMetaObject::invokeMethod(dialog, "close"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    acceptDialog("importArtworkDialog", image);
    QCOMPARE(fixtures::waitFinished(finished, 60000), (QList<QVariant>{"artwork-import", true}));
}

QString TestMetaPages::shot(const QString& name)
{
    if (!fixtures::waitForFrame(window()))
        return {};
    const QString path = fixtures::screenshotFolder() + QLatin1Char('/') + name;
    if (!window()->grabWindow().save(path))
        return {};
    qInfo("screenshot: %s", qPrintable(path));
    return path;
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
    QVERIFY(QMetaObject::invokeMethod(extract, "close"));
    QTRY_VERIFY(!extract->property("visible").toBool());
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

    page->setProperty("selectedIndex", 2);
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
    const QString path = scratch(QStringLiteral("Preserved.mp3"));
    QVERIFY(QFile::copy(mp3_, path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    QVERIFY(fixtures::mutagenJson(QStringLiteral("from mutagen.id3 import APIC\n"
                                                 "t = ID3(sys.argv[1]); t.add(APIC(encoding=3, mime='image/gif', type=3,"
                                                 " desc='Animated', data=base64.b64decode('%1')));"
                                                 " t.save(); print('[true]')")
                                      .arg(QString::fromLatin1(gif.toBase64())),
                                  path)
                .toList()
                .size() == 1);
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

QTEST_MAIN(TestMetaPages)
#include "tst_meta_pages.moc"
