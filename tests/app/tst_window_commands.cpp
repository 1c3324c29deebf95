// The main window's commands as a person meets them, with the real document
// and generated files: the menu bar and the more menu with every entry and its
// keys, each command's enabling in each state, the function keys across three
// files, full screen and Escape, the zoom keys at their limits, the keys a
// focused text field keeps, the save keys with a bundle open, the bundle
// folder and error dialogs, the order of the questions when leaving, the save
// copy question's proposed name, the files Open Audio… picks, the menu titles
// and the "•••" tip under a resting pointer, the keys of a focused workspace
// tab and of a focused control in Audio, Show Inspector in each state, and
// the About box, with screenshots of the File menu and the About box.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QFont>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QtMath>

#include "bundle_session/bundle_session.h"
#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "open_fixtures.h"
#include "rename/rename_session.h"
#include "shell/identity_migration.h"
#include "shell/startup.h"
#include "window_fixtures.h"
#include "window_media_fixtures.h"

namespace {

// Stands in for the vault window object: counts the windows it was asked to open.
class VaultRecorder : public QObject {
    Q_OBJECT
public:
    int opened = 0;
public slots:
    void openWindow() { ++opened; }
};

const QString kVersion = QStringLiteral("9.8.7");

}  // namespace

class TestWindowCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void menusListEveryCommandInOrder();
    void menusFoldWhenTheHeaderIsShort();
    void unfoldedMenusOpenUnderTheirTitles();
    void enablingFollowsTheState_data();
    void enablingFollowsTheState();
    void functionKeysWalkThreeFiles();
    void fullScreenAndEscape();
    void zoomKeysStopAtTheLimits_data();
    void zoomKeysStopAtTheLimits();
    void audioKeysLeaveAFocusedFieldAlone();
    void undoInFilesReviewsTheRenameOutsideFields();
    void editMenuActsOnTheFieldThatHadTheFocus();
    void saveKeysWithABundleSaveTheBundle();
    void openAudioPicksSeveralFiles_data();
    void openAudioPicksSeveralFiles();
    void menuTitlesLetGoAfterADialog_data();
    void menuTitlesLetGoAfterADialog();
    void moreButtonTipLeavesItsMenuClear();
    void bundleFolderDialogAndError();
    void leavingAsksAboutAudioBeforeMetadata();
    void saveCopyQuestionProposesAName_data();
    void saveCopyQuestionProposesAName();
    void encryptedSessionsOpensTheVaultWindow();
    void batchMetadataOpensTheEditor();
    void textNamedMp3IsRefused();
    void refusalInASelectionNamesTheFile_data();
    void refusalInASelectionNamesTheFile();
    void selectionKeepsTheFilesThatOpen_data();
    void selectionKeepsTheFilesThatOpen();
    void answersShowOverTheReminder_data();
    void answersShowOverTheReminder();
    void failedCommandsComeIntoSight_data();
    void failedCommandsComeIntoSight();
    void focusedTabBringsUpItsWorkspace_data();
    void focusedTabBringsUpItsWorkspace();
    void focusedMetaTabOpensItsPage_data();
    void focusedMetaTabOpensItsPage();
    void spaceActsOnTheFocusedControlInAudio();
    void showInspectorActsWhereItIsOffered_data();
    void showInspectorActsWhereItIsOffered();
    void aboutBoxAndFileMenuScreenshots();

private:
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }
    QObject* find(const char* name) const { return fixtures::findInWindow(window(), name); }
    QQuickItem* item(const char* name) const;
    QObject* menuBar() const;
    QList<QObject*> barMenus() const;
    QQuickItem* barTitle(int index) const;
    bool barSettled() const;
    void openMenu(int index);
    QList<QQuickItem*> entriesOf(QObject* menu) const;
    QStringList describe(QObject* menu) const;
    QQuickItem* entry(const QString& text) const;
    QQuickItem* button(const QString& text) const;
    QObject* moreMenu() const;
    QObject* dialogTitled(const char* type, const QString& title) const;
    QObject* theme() const;
    bool openFiles(const QStringList& paths);
    bool openBundle(const QString& path);
    void showWorkspace(int index);
    void restartWithHover();
    void click(QQuickItem* target);
    void typeInto(QQuickItem* field, const QString& text);
    QString copyInto(const QString& folder, const QString& source, const QString& name);
    QString saveShot(const QString& name);
    QString videoClip(const QString& folder);

    QTemporaryDir dir_;
    QString mp3_;
    QString flac_;
    QString dsf_;
    QString bundle_;
    std::unique_ptr<sablecrest::EditorSession> session_;
    bool hoverEffects_ = false;
};

void TestWindowCommands::initTestCase()
{
    hoverEffects_ = QGuiApplication::styleHints()->useHoverEffects();
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
    QCoreApplication::setApplicationName(sablecrest::kApplicationName);
    QCoreApplication::setApplicationVersion(kVersion);

    const fixtures::WindowMedia media = fixtures::writeWindowMedia(dir_.path());
    mp3_ = media.mp3;
    flac_ = media.flac;
    dsf_ = media.dsf;
    QVERIFY(!mp3_.isEmpty() && !flac_.isEmpty() && !dsf_.isEmpty());

    // A finished recording bundle: a one-lane capture and its manifest.
    bundle_ = QDir(dir_.path()).filePath(QStringLiteral("Take.hesk"));
    QVERIFY(QDir().mkpath(bundle_ + QStringLiteral("/capture")));
    QVERIFY(!fixtures::renderLavfi(bundle_ + QStringLiteral("/capture"), QStringLiteral("take.wav"),
                                   QStringLiteral("sine=frequency=440:duration=1:sample_rate=48000"),
                                   {"-c:a", "pcm_s16le"})
                 .isEmpty());
    QVERIFY(fixtures::writeAll(bundle_ + QStringLiteral("/manifest.json"), R"({
  "schema": "ca.calderwick.hesk.recording-bundle",
  "schemaVersion": 1,
  "status": "saved",
  "capture": {"path": "capture/take.wav", "channelCount": 1},
  "tracks": [{"id": "lane0", "name": "Lane 0", "captured": true, "ordinal": 0}]
})"));
}

void TestWindowCommands::init()
{
    fixtures::qmlWarnings().clear();
    QSettings().clear();
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    window()->resize(1280, 860);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
}

void TestWindowCommands::cleanup()
{
    session_.reset();
    QGuiApplication::styleHints()->setUseHoverEffects(hoverEffects_);
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QQuickItem* TestWindowCommands::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

// The window's menus live in its header row, not in the window's own menu
// bar slot.
QObject* TestWindowCommands::menuBar() const
{
    return find("windowMenuBar");
}

// The window's menus in their order, whether they stand in the header or
// are folded under its one "Menu" title.
QList<QObject*> TestWindowCommands::barMenus() const
{
    QList<QObject*> menus;
    QObject* bar = menuBar();
    if (!bar)
        return menus;
    QQmlListReference list(bar, "windowMenus");
    for (qsizetype i = 0; i < list.count(); ++i)
        menus.append(list.at(i));
    return menus;
}

// The title button at `index` of the menu bar as it stands.
QQuickItem* TestWindowCommands::barTitle(int index) const
{
    QObject* bar = menuBar();
    QQuickItem* title = nullptr;
    if (bar)
        QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, title), Q_ARG(int, index));
    return title;
}

// Whether the bar shows what its room calls for: it folds or unfolds in
// the events after a change of room.
bool TestWindowCommands::barSettled() const
{
    QObject* bar = menuBar();
    const qreal room = bar->property("room").toReal();
    const qreal spread = bar->property("spreadWidth").toReal();
    return bar->property("folded").toBool() ? room < spread + bar->property("unfoldMargin").toReal() : room >= spread;
}

// Opens the menu at `index` as a user does: by its title, or through the
// folded menu's title and its submenu entry.
void TestWindowCommands::openMenu(int index)
{
    QObject* menu = barMenus().value(index);
    QVERIFY(menu);
    QTRY_VERIFY(barSettled());
    if (!menuBar()->property("folded").toBool()) {
        click(barTitle(index));
    } else {
        QObject* fold = menuBar()->property("foldMenu").value<QObject*>();
        if (!fold->property("opened").toBool())
            click(barTitle(0));
        QTRY_VERIFY(fold->property("opened").toBool());
        // The entries move into the menu's list once it has shown a frame.
        QQuickItem* entry = entriesOf(fold).value(index);
        QVERIFY(entry);
        QVERIFY(fixtures::waitForFrame(window()));
        click(entry);
    }
    QTRY_VERIFY(menu->property("opened").toBool());
}

QList<QQuickItem*> TestWindowCommands::entriesOf(QObject* menu) const
{
    QList<QQuickItem*> entries;
    const int count = menu->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        entries.append(entry);
    }
    return entries;
}

// The menu as it reads: each entry's text and, after a tab, the keys shown
// beside it; "-" for a separator.
QStringList TestWindowCommands::describe(QObject* menu) const
{
    QStringList lines;
    for (QQuickItem* entry : entriesOf(menu)) {
        if (!entry) {
            lines.append(QStringLiteral("<missing>"));
        } else if (entry->inherits("QQuickMenuSeparator")) {
            lines.append(QStringLiteral("-"));
        } else {
            const QString keys = entry->property("keys").toString();
            lines.append(entry->property("text").toString() + (keys.isEmpty() ? QString() : QLatin1Char('\t') + keys));
        }
    }
    return lines;
}

// The menu bar's entry with that text.
QQuickItem* TestWindowCommands::entry(const QString& text) const
{
    for (QObject* menu : barMenus()) {
        for (QQuickItem* candidate : entriesOf(menu)) {
            if (candidate && !candidate->inherits("QQuickMenuSeparator")
                && candidate->property("text").toString() == text)
                return candidate;
        }
    }
    return nullptr;
}

// The visible button (not a menu entry) with that text.
QQuickItem* TestWindowCommands::button(const QString& text) const
{
    QList<QQuickItem*> pending{window()->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->inherits("QQuickAbstractButton") && !candidate->inherits("QQuickMenuItem")
            && candidate->property("text").toString() == text && candidate->isVisible())
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// The header's more menu, which belongs to its "•••" button.
QObject* TestWindowCommands::moreMenu() const
{
    QQuickItem* more = button(QStringLiteral("•••"));
    if (!more)
        return nullptr;
    for (QObject* child : more->children()) {
        if (child->inherits("QQuickMenu"))
            return child;
    }
    return nullptr;
}

QObject* TestWindowCommands::dialogTitled(const char* type, const QString& title) const
{
    for (QObject* candidate : window()->findChildren<QObject*>()) {
        if (candidate->inherits(type) && candidate->property("title").toString() == title)
            return candidate;
    }
    return nullptr;
}

QObject* TestWindowCommands::theme() const
{
    QQmlExpression expression(qmlContext(window()), window(), QStringLiteral("Theme"));
    return expression.evaluate().value<QObject*>();
}

bool TestWindowCommands::openFiles(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    session_->openFiles(urls);
    AudioDocument* opened = document();
    const qsizetype count = paths.size();
    return QTest::qWaitFor([opened, count] { return opened->loaded() && !opened->busy()
                                                    && opened->files().size() == count; }, 60000);
}

bool TestWindowCommands::openBundle(const QString& path)
{
    session_->openFiles({QUrl::fromLocalFile(path)});
    BundleSession* bundle = session_->bundle();
    return QTest::qWaitFor([bundle] { return bundle->loaded() && !bundle->busy(); }, 60000);
}

// Chooses the workspace by its tab, as a person does.
void TestWindowCommands::showWorkspace(int index)
{
    const char* const tabs[] = {"audioTab", "metaTab", "filesTab"};
    click(item(tabs[index]));
    QTRY_COMPARE(window()->property("workspaceIndex").toInt(), index);
}

// A new window whose controls follow the pointer as on a desktop (the
// headless platform turns hover effects off).
void TestWindowCommands::restartWithHover()
{
    session_.reset();
    QGuiApplication::styleHints()->setUseHoverEffects(true);
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    window()->resize(1280, 860);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
}

void TestWindowCommands::click(QQuickItem* target)
{
    QVERIFY(target);
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    fixtures::clickItem(window(), target);
}

void TestWindowCommands::typeInto(QQuickItem* field, const QString& text)
{
    click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    fixtures::typeText(window(), text);
}

QString TestWindowCommands::copyInto(const QString& folder, const QString& source, const QString& name)
{
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(name);
    QFile::remove(target);
    return QFile::copy(source, target) ? target : QString();
}

// folder/clip.mp4, a tone with a picture stream beside it, made once; empty
// when it cannot be made.
QString TestWindowCommands::videoClip(const QString& folder)
{
    const QString clip = QDir(folder).filePath(QStringLiteral("clip.mp4"));
    if (QFileInfo::exists(clip))
        return clip;
    const bool made = QDir().mkpath(folder)
                      && fixtures::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                                              "color=c=red:s=16x16:d=1", "-map", "0:a", "-map", "1:v", "-c:v",
                                              "mpeg4", "-c:a", "aac", clip});
    return made ? clip : QString();
}

QString TestWindowCommands::saveShot(const QString& name)
{
    return fixtures::saveScreenshot(window(), name);
}

// Every command is in the menus, in order, with the keys that trigger it at
// that moment; the menu titles show their Alt keys' letters plainly.
void TestWindowCommands::menusListEveryCommandInOrder()
{
    const QList<QObject*> menus = barMenus();
    QStringList titles;
    for (QObject* menu : menus)
        titles.append(menu->property("title").toString());
    QCOMPARE(titles, (QStringList{"&File", "&Edit", "&Audio", "&View", "&Navigate", "&Tools", "&Help"}));

    // The platform decides these two: Redo has several bindings (the first is
    // shown), and some platforms bind no Quit key.
    const QString redo = QKeySequence(QKeySequence::Redo).toString(QKeySequence::NativeText);
    const QString quit = QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText);
    const QList<QStringList> expected = {
        {"Open Audio…\tCtrl+O", "Open Hesk Bundle…\tCtrl+Alt+O", "Save Bundle Copy…", "Save Copy…\tCtrl+S",
         "Save Copy with Different Name…", "Write Metadata", "-", quit.isEmpty() ? "Quit" : "Quit\t" + quit},
        {"Undo\tCtrl+Z", "Redo\t" + redo, "-", "Cut\tCtrl+X", "Copy\tCtrl+C", "Paste\tCtrl+V", "Select All\tCtrl+A",
         "-", "Trim to Selection\tCtrl+T", "Delete Selection", "Deselect\tCtrl+Shift+A"},
        {"Preview Selection", "Export Audio…\tCtrl+Shift+E"},
        {"Show Inspector", "-", "Enter Full Screen\tF11"},
        {"Previous File\tF1", "Next File\tF2"},
        {"Encrypted Sessions…", "Smart Filenames…\tCtrl+Shift+R", "Preview Filename Changes",
         "Batch Metadata…\tCtrl+Shift+M", "Settings…\tCtrl+,", "From Filename", "Clean Spacing"},
        {"About Hesk Sablecrest"},
    };
    QCOMPARE(menus.size(), expected.size());
    for (int i = 0; i < menus.size(); ++i)
        QCOMPARE(describe(menus[i]), expected[i]);
    // The inspector entry carries the toggle's state.
    QQuickItem* inspector = entry(QStringLiteral("Show Inspector"));
    QVERIFY(inspector->property("checkable").toBool());
    QVERIFY(inspector->property("checked").toBool());

    // Alt and a title's letter open its menu.
    QTRY_VERIFY(barSettled());
    QTest::keyClick(window(), Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(menus[0]->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menus[0]->property("visible").toBool());

    // The header's "•••" button pops up the more menu.
    QQuickItem* more = button(QStringLiteral("•••"));
    QVERIFY(more);
    QCOMPARE(more->property("description").toString(), QStringLiteral("More options and Settings"));
    click(more);
    QObject* menu = moreMenu();
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QCOMPARE(describe(menu), (QStringList{"Settings…\tCtrl+,", "Enter Full Screen\tF11", "About Sablecrest"}));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    // No bundle, no bundle button in the header.
    QVERIFY(!button(QStringLiteral("Open Hesk Bundle…")));
}

// The menus stand in the header row after the tabs while it has room for
// their titles, with nothing above the header; in a short row they fold
// under one "Menu" title, keeping the tabs and buttons inside the window, and
// unfold only once the row has the titles' width and a margin to spare. Alt
// and a title's letter, and the actions' keys, work in both states.
void TestWindowCommands::menusFoldWhenTheHeaderIsShort()
{
    QVERIFY(openFiles({mp3_}));
    QObject* bar = menuBar();
    QVERIFY(bar);
    QVERIFY(!window()->property("menuBar").value<QObject*>());
    const QList<QObject*> menus = barMenus();
    QCOMPARE(menus.size(), 7);
    const auto shownMenus = [bar] {
        QList<QObject*> shown;
        QQmlListReference list(bar, "menus");
        for (qsizetype i = 0; i < list.count(); ++i)
            shown.append(list.at(i));
        return shown;
    };
    const auto right = [](QQuickItem* control) { return control->mapToScene(QPointF(control->width(), 0)).x(); };
    const auto left = [](QQuickItem* control) { return control->mapToScene(QPointF(0, 0)).x(); };
    const auto within = [](QQuickItem* inner, QQuickItem* outer) {
        return outer->mapRectToScene(outer->boundingRect()).contains(inner->mapRectToScene(inner->boundingRect()));
    };
    auto* barItem = qobject_cast<QQuickItem*>(bar);
    QQuickItem* tabs = item("workspaceTabs");
    QQuickItem* open = item("openButton");
    QQuickItem* more = button(QStringLiteral("•••"));
    QVERIFY(tabs && open && more);

    // Wide: the titles follow the tabs, the buttons keep the right end.
    window()->resize(1440, 900);
    QTRY_VERIFY(!bar->property("folded").toBool());
    QCOMPARE(shownMenus(), menus);
    // The titles show their Alt keys' letters plainly.
    QCOMPARE(barTitle(0)->property("contentItem").value<QQuickItem*>()->property("text").toString(),
             QStringLiteral("File"));
    QTRY_VERIFY(left(barItem) >= right(tabs));
    QTRY_VERIFY(right(barItem) < left(open));
    QVERIFY(within(barTitle(0), barItem) && within(barTitle(6), barItem));
    QVERIFY(!saveShot(QStringLiteral("window-menus-in-header.png")).isEmpty());
    QTRY_COMPARE(qRound(right(more)), window()->width() - 16);
    QVERIFY(barItem->mapToScene(QPointF(0, 0)).y() >= 16);
    QVERIFY(barItem->mapToScene(QPointF(0, barItem->height())).y()
            <= tabs->mapToScene(QPointF(0, tabs->height())).y());

    // Small: one title holds the seven menus as its submenus, in order.
    window()->resize(800, 640);
    QTRY_VERIFY(bar->property("folded").toBool());
    QObject* fold = bar->property("foldMenu").value<QObject*>();
    QCOMPARE(shownMenus(), QList<QObject*>{fold});
    QCOMPARE(fold->property("title").toString(), QStringLiteral("Menu"));
    QList<QObject*> submenus;
    for (QQuickItem* entry : entriesOf(fold))
        submenus.append(entry->property("subMenu").value<QObject*>());
    QCOMPARE(submenus, menus);
    QQuickItem* fileEntryRow = entriesOf(fold).value(0)->property("contentItem").value<QQuickItem*>();
    QCOMPARE(fileEntryRow->childItems().value(0)->property("text").toString(), QStringLiteral("File"));
    QTRY_VERIFY(right(more) <= window()->width() - 16);
    QVERIFY(left(barTitle(0)) >= right(tabs) && right(barItem) < left(open));
    QTRY_VERIFY(within(barTitle(0), barItem));
    for (QQuickItem* tab : {item("audioTab"), item("metaTab"), item("filesTab")})
        QVERIFY(right(tab) <= right(tabs));

    // Alt and a letter open the folded menu at that submenu; the entries act.
    QTest::keyClick(window(), Qt::Key_E, Qt::AltModifier);
    QTRY_VERIFY(fold->property("opened").toBool());
    QTRY_VERIFY(menus[1]->property("opened").toBool());
    QVERIFY(!saveShot(QStringLiteral("window-folded-edit-menu.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menus[1]->property("visible").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!fold->property("visible").toBool());
    openMenu(6);
    click(entry(QStringLiteral("About Hesk Sablecrest")));
    QObject* box = dialogTitled("QQuickDialog", QStringLiteral("Hesk Sablecrest"));
    QTRY_VERIFY(box && box->property("opened").toBool());
    QTRY_VERIFY(!fold->property("visible").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!box->property("visible").toBool());
    // An action's keys do not depend on where its entry stands.
    QObject* settings = find("settingsPanel");
    QTest::keyClick(window(), Qt::Key_Comma, Qt::ControlModifier);
    QTRY_VERIFY(settings->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!settings->property("visible").toBool());

    // Near the edge the bar keeps its state: it folds below the titles'
    // width and unfolds only with the margin to spare.
    window()->resize(1440, 900);
    QTRY_VERIFY(!bar->property("folded").toBool());
    const qreal spread = bar->property("spreadWidth").toReal();
    const qreal margin = bar->property("unfoldMargin").toReal();
    QVERIFY(spread > 300 && margin > 0);
    const int snug = 1440 - qCeil(bar->property("room").toReal() - spread);
    QVERIFY(snug > 1000);
    window()->resize(snug - 2, 900);
    QTRY_VERIFY(bar->property("folded").toBool());
    window()->resize(snug + qFloor(margin / 2), 900);
    QTRY_COMPARE(bar->property("room").toReal() >= spread, true);
    // The bar settles in the events after a change of room.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(bar->property("folded").toBool());
    window()->resize(snug + qCeil(margin) + 2, 900);
    QTRY_VERIFY(!bar->property("folded").toBool());
    QCOMPARE(shownMenus(), menus);
    QTest::keyClick(window(), Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(menus[0]->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menus[0]->property("visible").toBool());
}

// A menu opened as a submenu of the folded bar, once the bar unfolds (here
// at a smaller text in a wider window), opens under its own title again, as
// a menu never folded does.
void TestWindowCommands::unfoldedMenusOpenUnderTheirTitles()
{
    QObject* bar = menuBar();
    QVERIFY(bar);
    QObject* style = theme();
    document()->setSetting(QStringLiteral("fontAdjustment"), 12);
    QTRY_COMPARE(style->property("fontAdjustment").toInt(), 12);
    window()->resize(1120, 860);
    QTRY_VERIFY(bar->property("folded").toBool());
    const QList<QObject*> menus = barMenus();
    QObject* tools = menus.value(5);
    QVERIFY(tools);
    openMenu(5);
    QObject* fold = bar->property("foldMenu").value<QObject*>();
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!tools->property("visible").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!fold->property("visible").toBool());

    // The zoom-out key, as a user makes the text smaller.
    for (int size = 12; size > -4; size -= 2)
        QTest::keySequence(window(), QKeySequence(QKeySequence::ZoomOut));
    QTRY_COMPARE(style->property("fontAdjustment").toInt(), -4);
    window()->resize(1440, 900);
    QTRY_VERIFY(!bar->property("folded").toBool());
    // Where a menu's list stands against the left end of its title.
    const auto offset = [this](int index) {
        const QQuickItem* list = barMenus().value(index)->property("contentItem").value<QQuickItem*>();
        return list->mapToScene(QPointF(0, 0)).x() - barTitle(index)->mapToScene(QPointF(0, 0)).x();
    };
    openMenu(6);
    const qreal unfolded = offset(6);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menus.value(6)->property("visible").toBool());
    openMenu(5);
    QVERIFY(!saveShot(QStringLiteral("window-tools-menu-small-text.png")).isEmpty());
    QCOMPARE(offset(5), unfolded);
    QVERIFY(qAbs(unfolded) < 8);
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!tools->property("visible").toBool());
}

// Each row: how many of the three files are open, which one is current, the
// workspace, whether a title was typed and whether the About box is open;
// then entry texts with the enabling expected, or "keys:" and an entry text
// with the keys it shows.
void TestWindowCommands::enablingFollowsTheState_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("workspace");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<bool>("about");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("nothing open") << 0 << 0 << 0 << false << false
                                  << QVariantMap{{"Open Audio…", true},
                                                 {"Open Hesk Bundle…", true},
                                                 {"Save Bundle Copy…", false},
                                                 {"Save Copy…", false},
                                                 {"Save Copy with Different Name…", false},
                                                 {"Write Metadata", false},
                                                 {"Quit", true},
                                                 {"Previous File", false},
                                                 {"Next File", false},
                                                 {"Encrypted Sessions…", true},
                                                 {"Smart Filenames…", true},
                                                 {"Preview Filename Changes", false},
                                                 {"Batch Metadata…", false},
                                                 {"Settings…", true},
                                                 {"From Filename", false},
                                                 {"Clean Spacing", false},
                                                 {"Enter Full Screen", true},
                                                 {"Show Inspector", true},
                                                 {"Trim to Selection", false},
                                                 {"Export Audio…", false},
                                                 {"About Hesk Sablecrest", true}};
    QTest::newRow("first of three in Meta") << 3 << 0 << 1 << false << false
                                            << QVariantMap{{"Previous File", false},
                                                           {"Next File", true},
                                                           {"Batch Metadata…", true},
                                                           {"From Filename", true},
                                                           {"Clean Spacing", true},
                                                           {"Save Copy…", true},
                                                           {"Save Copy with Different Name…", true},
                                                           {"Write Metadata", false},
                                                           {"Preview Filename Changes", false},
                                                           {"keys:Preview Filename Changes", ""},
                                                           {"keys:Trim to Selection", ""},
                                                           {"Export Audio…", false}};
    QTest::newRow("middle of three in Meta") << 3 << 1 << 1 << false << false
                                             << QVariantMap{{"Previous File", true}, {"Next File", true}};
    QTest::newRow("last of three in Meta") << 3 << 2 << 1 << false << false
                                           << QVariantMap{{"Previous File", true}, {"Next File", false}};
    QTest::newRow("three in Audio") << 3 << 0 << 0 << false << false
                                    << QVariantMap{{"Batch Metadata…", false},
                                                   {"From Filename", false},
                                                   {"Clean Spacing", false},
                                                   {"Next File", true},
                                                   {"keys:Trim to Selection", "Ctrl+T"},
                                                   {"keys:Export Audio…", "Ctrl+Shift+E"}};
    QTest::newRow("three in Files") << 3 << 0 << 2 << false << false
                                    << QVariantMap{{"Preview Filename Changes", true},
                                                   {"keys:Preview Filename Changes", "Ctrl+R"},
                                                   {"Undo Last Rename…", false},
                                                   {"Batch Metadata…", false},
                                                   {"From Filename", false},
                                                   {"Smart Filenames…", true}};
    QTest::newRow("one edited in Meta") << 1 << 0 << 1 << true << false
                                        << QVariantMap{{"Write Metadata", true},
                                                       {"Save Copy…", true},
                                                       {"Batch Metadata…", false},
                                                       {"Previous File", false},
                                                       {"Next File", false},
                                                       {"From Filename", true},
                                                       {"keys:Deselect", ""}};
    QTest::newRow("About box open") << 3 << 0 << 1 << true << true
                                    << QVariantMap{{"Open Audio…", false},
                                                   {"Open Hesk Bundle…", false},
                                                   {"Save Copy…", false},
                                                   {"Write Metadata", false},
                                                   {"Next File", false},
                                                   {"Smart Filenames…", false},
                                                   {"Batch Metadata…", false},
                                                   {"Settings…", false},
                                                   {"From Filename", false},
                                                   {"Encrypted Sessions…", false},
                                                   {"Enter Full Screen", false},
                                                   {"Show Inspector", true},
                                                   {"Quit", true},
                                                   {"About Hesk Sablecrest", true}};
}

void TestWindowCommands::enablingFollowsTheState()
{
    QFETCH(int, files);
    QFETCH(int, current);
    QFETCH(int, workspace);
    QFETCH(bool, typed);
    QFETCH(bool, about);
    QFETCH(QVariantMap, expected);

    const QStringList all{mp3_, flac_, dsf_};
    if (files > 0) {
        QVERIFY(openFiles(all.mid(0, files)));
        QCOMPARE(document()->currentFileIndex(), 0);
    }
    if (current > 0) {
        document()->navigateFiles(current);
        AudioDocument* opened = document();
        QTRY_VERIFY_WITH_TIMEOUT(opened->currentFileIndex() == current && !opened->busy(), 60000);
    }
    showWorkspace(workspace);
    if (typed) {
        typeInto(item("titleField"), QStringLiteral(" Again"));
        QTRY_VERIFY(document()->dirty());
    }
    if (about) {
        QObject* box = dialogTitled("QQuickDialog", QStringLiteral("Hesk Sablecrest"));
        QVERIFY(box);
        QVERIFY(QMetaObject::invokeMethod(box, "open"));
        QTRY_VERIFY(box->property("opened").toBool());
        QVERIFY(!window()->property("navigationAllowed").toBool());
    }

    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const bool keys = it.key().startsWith(QLatin1String("keys:"));
        const QString text = keys ? it.key().mid(5) : it.key();
        QQuickItem* found = entry(text);
        QVERIFY2(found, qPrintable(text));
        if (keys)
            QVERIFY2(found->property("keys").toString() == it.value().toString(),
                     qPrintable(text + QLatin1String(": ") + found->property("keys").toString()));
        else
            QVERIFY2(found->isEnabled() == it.value().toBool(), qPrintable(text));
    }
}

// F2 walks forward and F1 back through three files; at either end the key
// does nothing, and the scripted runs' Next File action says so.
void TestWindowCommands::functionKeysWalkThreeFiles()
{
    QVERIFY(openFiles({mp3_, flac_, dsf_}));
    showWorkspace(1);
    AudioDocument* opened = document();
    QObject* next = find("nextFileAction");
    QVERIFY(next);
    struct Step {
        Qt::Key key;
        int index;
        const char* name;
        bool nextEnabled;
        bool previousEnabled;
    };
    const Step steps[] = {
        {Qt::Key_F2, 1, "Tide.flac", true, true},    {Qt::Key_F2, 2, "Delta.dsf", false, true},
        {Qt::Key_F2, 2, "Delta.dsf", false, true},   {Qt::Key_F1, 1, "Tide.flac", true, true},
        {Qt::Key_F1, 0, "Lantern.mp3", true, false}, {Qt::Key_F1, 0, "Lantern.mp3", true, false},
    };
    for (const Step& step : steps) {
        QTest::keyClick(window(), step.key);
        QTRY_VERIFY_WITH_TIMEOUT(opened->currentFileIndex() == step.index && !opened->busy()
                                     && opened->fileName() == QLatin1String(step.name), 60000);
        QTRY_COMPARE(next->property("enabled").toBool(), step.nextEnabled);
        QCOMPARE(entry(QStringLiteral("Previous File"))->isEnabled(), step.previousEnabled);
    }
}

// F11 and the action toggle full screen; Escape leaves it, but only once no
// dialog or menu is open, and the window returns to the state it had.
void TestWindowCommands::fullScreenAndEscape()
{
    QObject* action = find("fullScreenAction");
    QVERIFY(action);
    QCOMPARE(action->property("text").toString(), QStringLiteral("Enter Full Screen"));
    QCOMPARE(window()->visibility(), QWindow::Windowed);

    QTest::keyClick(window(), Qt::Key_F11);
    QTRY_COMPARE(window()->visibility(), QWindow::FullScreen);
    QCOMPARE(action->property("text").toString(), QStringLiteral("Exit Full Screen"));
    QVERIFY(entry(QStringLiteral("Exit Full Screen")));
    QVERIFY(!window()->property("restoreMaximized").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_COMPARE(window()->visibility(), QWindow::Windowed);

    window()->showMaximized();
    QTRY_COMPARE(window()->visibility(), QWindow::Maximized);
    QVERIFY(QMetaObject::invokeMethod(action, "trigger"));
    QTRY_COMPARE(window()->visibility(), QWindow::FullScreen);
    QVERIFY(window()->property("restoreMaximized").toBool());

    // A dialog takes the first Escape.
    QObject* box = dialogTitled("QQuickDialog", QStringLiteral("Hesk Sablecrest"));
    QVERIFY(QMetaObject::invokeMethod(box, "open"));
    QTRY_VERIFY(box->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!box->property("visible").toBool());
    QCOMPARE(window()->visibility(), QWindow::FullScreen);
    // So does an open menu.
    click(button(QStringLiteral("•••")));
    QObject* menu = moreMenu();
    QTRY_VERIFY(menu->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    QCOMPARE(window()->visibility(), QWindow::FullScreen);

    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_COMPARE(window()->visibility(), QWindow::Maximized);
    QCOMPARE(action->property("text").toString(), QStringLiteral("Enter Full Screen"));
    // Escape outside full screen changes nothing.
    QTest::keyClick(window(), Qt::Key_Escape);
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(window()->visibility(), QWindow::Maximized);
}

void TestWindowCommands::zoomKeysStopAtTheLimits_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");  // QKeySequence::StandardKey
    QTest::addColumn<bool>("about");
    QTest::addColumn<int>("expected");
    QTest::newRow("in from the default") << 4 << int(QKeySequence::ZoomIn) << false << 6;
    QTest::newRow("in near the top") << 11 << int(QKeySequence::ZoomIn) << false << 12;
    QTest::newRow("in at the top") << 12 << int(QKeySequence::ZoomIn) << false << 12;
    QTest::newRow("out near the bottom") << -3 << int(QKeySequence::ZoomOut) << false << -4;
    QTest::newRow("out at the bottom") << -4 << int(QKeySequence::ZoomOut) << false << -4;
    QTest::newRow("out with a dialog open") << 4 << int(QKeySequence::ZoomOut) << true << 2;
}

void TestWindowCommands::zoomKeysStopAtTheLimits()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(bool, about);
    QFETCH(int, expected);
    document()->setSetting(QStringLiteral("fontAdjustment"), start);
    QObject* style = theme();
    QVERIFY(style);
    QTRY_COMPARE(style->property("fontAdjustment").toInt(), start);
    if (about) {
        QObject* box = dialogTitled("QQuickDialog", QStringLiteral("Hesk Sablecrest"));
        QVERIFY(QMetaObject::invokeMethod(box, "open"));
        QTRY_VERIFY(box->property("opened").toBool());
    }
    QTest::keySequence(window(), QKeySequence(QKeySequence::StandardKey(key)));
    QTRY_COMPARE(document()->settings().value(QStringLiteral("fontAdjustment")).toInt(), expected);
    QTRY_COMPARE(style->property("fontAdjustment").toInt(), expected);
    // Every text follows: the header's Open button is 14 pixels plus the adjustment.
    QTRY_COMPARE(item("openButton")->property("font").value<QFont>().pixelSize(), 14 + expected);
}

// In the Audio workspace the trim, deselect, export and undo keys act on the
// audio editor, except while a text field has the focus: then the field gets
// them (and Ctrl+R, which only Files binds) and the editor's state stays as
// it was.
void TestWindowCommands::audioKeysLeaveAFocusedFieldAlone()
{
    QVERIFY(openFiles({flac_}));
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !document()->busy(), 60000);
    QCOMPARE(window()->property("workspaceIndex").toInt(), 0);
    editor->select(200, 600);
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    QTRY_COMPARE(editor->outputDuration(), 400);
    QVERIFY(editor->edited() && editor->canUndo());
    editor->select(100, 300);

    QQuickItem* field = item("selectionStart");
    click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    QVERIFY(window()->property("textTarget").value<QObject*>() == field);
    QCOMPARE(entry(QStringLiteral("Trim to Selection"))->property("keys").toString(), QString());
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(window(), Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(window(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);  // bound in Files only
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(!session_->renamer()->reviewed() && !session_->renamer()->busy());
    QCOMPARE(editor->outputDuration(), 400);
    QCOMPARE(editor->selectionStart(), 100);
    QCOMPARE(editor->selectionEnd(), 300);
    QVERIFY(editor->canUndo());
    QVERIFY(!find("exportDialog")->property("visible").toBool());

    // Once the field lets the focus go, Undo reaches the editor again.
    click(item("audioTab"));
    QTRY_VERIFY(window()->property("textTarget").value<QObject*>() == nullptr);
    QTest::keyClick(window(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(editor->outputDuration(), 1000);
}

// In Files, Undo with no field focused reviews undoing the last rename; in a
// focused field it undoes the typing and never reaches the rename session.
void TestWindowCommands::undoInFilesReviewsTheRenameOutsideFields()
{
    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("renames"));
    const QString path = copyInto(folder, mp3_, QStringLiteral("Harbour.mp3"));
    QVERIFY(!path.isEmpty());
    QVERIFY(openFiles({path}));
    RenameSession* renamer = session_->renamer();
    showWorkspace(2);
    QQuickItem* panel = item("filesPanel");
    QTRY_VERIFY(panel && panel->isVisible());
    panel->setProperty("rules", QVariantMap{{QStringLiteral("prefix"), QStringLiteral("01 ")}});
    // Ctrl+R previews the names in Files.
    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed() && renamer->readyCount() == 1, 30000);
    click(item("applyNamesButton"));
    QQuickItem* confirm = item("confirmNamesButton");
    QTRY_VERIFY(confirm && confirm->isVisible());
    click(confirm);
    QTRY_VERIFY_WITH_TIMEOUT(!renamer->busy() && renamer->canUndo(), 30000);
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("01 Harbour.mp3"))));

    QQuickItem* field = item("nameRule_find");
    typeInto(field, QStringLiteral("q"));
    QTRY_COMPARE(field->property("text").toString(), QStringLiteral("q"));
    QVERIFY(entry(QStringLiteral("Undo")));
    QTest::keyClick(window(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(field->property("text").toString(), QString());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(!renamer->undoing());
    QVERIFY(!renamer->reviewed());
    QVERIFY(renamer->canUndo());

    click(item("filesTab"));
    QTRY_VERIFY(window()->property("textTarget").value<QObject*>() == nullptr);
    QVERIFY(entry(QStringLiteral("Undo Last Rename…")));
    QTest::keyClick(window(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(renamer->reviewed() && renamer->undoing(), 30000);
}

// The Edit menu takes the keyboard while it is open; its commands still act
// on the text field that had the focus.
void TestWindowCommands::editMenuActsOnTheFieldThatHadTheFocus()
{
    QVERIFY(openFiles({mp3_}));
    showWorkspace(1);
    QQuickItem* title = item("titleField");
    click(title);
    QTRY_VERIFY(title->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QTRY_COMPARE(title->property("selectedText").toString(), QStringLiteral("Lantern"));
    QGuiApplication::clipboard()->clear();

    openMenu(1);
    QObject* edit = barMenus().value(1);
    QTRY_VERIFY(edit->property("opened").toBool());
    QVERIFY(window()->property("textTarget").value<QObject*>() == title);
    QVERIFY(entry(QStringLiteral("Copy"))->isEnabled());
    QVERIFY(entry(QStringLiteral("Cut"))->isEnabled());
    QVERIFY(!entry(QStringLiteral("Trim to Selection"))->isEnabled());
    click(entry(QStringLiteral("Copy")));
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Lantern"));
    QTRY_VERIFY(!edit->property("visible").toBool());
    QTRY_VERIFY(title->hasActiveFocus());

    // Paste from the menu replaces the selection with the copied text twice over.
    QTest::keyClick(window(), Qt::Key_End);
    openMenu(1);
    QTRY_VERIFY(edit->property("opened").toBool());
    click(entry(QStringLiteral("Paste")));
    QTRY_COMPARE(title->property("text").toString(), QStringLiteral("LanternLantern"));
    QTRY_COMPARE(document()->fields().value(QStringLiteral("title")).toString(), QStringLiteral("LanternLantern"));
}

// With a bundle open, Save Copy… (and Ctrl+S) opens the bundle save dialog,
// the single-file commands are off, and the header offers another bundle.
// A bundle copy abandoned from the bundle question drops the step that
// waited: a later File ▸ Save Bundle Copy… only saves.
void TestWindowCommands::saveKeysWithABundleSaveTheBundle()
{
    QVERIFY(openBundle(bundle_));
    BundleSession* bundle = session_->bundle();
    QVERIFY(button(QStringLiteral("Open Hesk Bundle…")));
    const QVariantMap expected{{"Save Bundle Copy…", true},
                               {"Save Copy…", true},
                               {"Save Copy with Different Name…", false},
                               {"Write Metadata", false},
                               {"Previous File", false},
                               {"Next File", false},
                               {"Smart Filenames…", false},
                               {"Batch Metadata…", false},
                               {"From Filename", false},
                               {"Open Hesk Bundle…", true}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(entry(it.key())->isEnabled() == it.value().toBool(), qPrintable(it.key()));
    QVERIFY(!item("filesTab")->isEnabled());

    QTest::keyClick(window(), Qt::Key_S, Qt::ControlModifier);
    QObject* dialog = find("bundleSaveDialog");
    QVERIFY(dialog);
    QFileDialog* files = fixtures::waitForFileDialog();
    QVERIFY(files);
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Save a New Hesk Bundle Copy"));
    QCOMPARE(files->windowTitle(), QStringLiteral("Save a New Hesk Bundle Copy"));
    QVERIFY(dialog->property("visible").toBool());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    fixtures::pressEscape(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());

    // Ctrl+T trims the bundle's selection; leaving now asks about the bundle.
    QTRY_VERIFY(bundle->property("ready").toBool());
    bundle->select(200, 600);
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    QTRY_VERIFY(bundle->edited());
    session_->openFiles({QUrl::fromLocalFile(mp3_)});
    QObject* question = find("bundleUnsavedDialog");
    QTRY_VERIFY(question->property("opened").toBool());
    click(fixtures::buttonInPopupOf(item("discardBundleButton"), QStringLiteral("Save Bundle Copy…")));
    QVERIFY((files = fixtures::waitForFileDialog()) != nullptr);
    fixtures::pressEscape(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(bundle->loaded() && bundle->edited());
    QVERIFY(window()->property("bundlePending").isNull());

    openMenu(0);
    QTRY_VERIFY(barMenus().value(0)->property("opened").toBool());
    click(entry(QStringLiteral("Save Bundle Copy…")));
    QVERIFY((files = fixtures::waitForFileDialog()) != nullptr);
    fixtures::typeName(files, QStringLiteral("Kept"));
    fixtures::pressEnter(files);
    const QString copy = QDir(dir_.path()).filePath(QStringLiteral("Kept.hesk"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(copy + QStringLiteral("/manifest.json")) && !bundle->busy(), 60000);
    QVERIFY(!dialog->property("visible").toBool());
    QVERIFY(bundle->loaded());
    QVERIFY(!document()->loaded());
    QVERIFY(QDir(copy).removeRecursively());
}

// Open Audio… picks files in the dialog's list as file lists do: a click
// picks one, Ctrl+click adds or drops one, Shift+click and Shift+arrow take
// the run from the last picked one, Ctrl+A takes all; Open or Enter loads
// every picked file, in the list's order. The list shows Delta.dsf,
// Lantern.mp3 and Tide.flac, rows 0 to 2.
void TestWindowCommands::openAudioPicksSeveralFiles_data()
{
    QTest::addColumn<QStringList>("steps");  // "click N", "ctrl N", "shift N" (row N), or keys
    QTest::addColumn<bool>("enter");         // Enter accepts, else a click on Open
    QTest::addColumn<QStringList>("loaded");

    QTest::newRow("one click") << QStringList{"click 1"} << false << QStringList{"Lantern.mp3"};
    QTest::newRow("Ctrl+click adds") << QStringList{"click 0", "ctrl 2"} << false
                                     << QStringList{"Delta.dsf", "Tide.flac"};
    QTest::newRow("Shift+click takes the run") << QStringList{"click 2", "shift 0"} << false
                                               << QStringList{"Delta.dsf", "Lantern.mp3", "Tide.flac"};
    QTest::newRow("Ctrl+click drops one") << QStringList{"click 0", "shift 2", "ctrl 1"} << true
                                          << QStringList{"Delta.dsf", "Tide.flac"};
    QTest::newRow("a click starts over") << QStringList{"click 0", "ctrl 2", "click 1"} << true
                                         << QStringList{"Lantern.mp3"};
    QTest::newRow("Shift+Down") << QStringList{"click 1", "Shift+Down"} << true
                                << QStringList{"Lantern.mp3", "Tide.flac"};
    QTest::newRow("Ctrl+A") << QStringList{"click 1", "Ctrl+A"} << true
                            << QStringList{"Delta.dsf", "Lantern.mp3", "Tide.flac"};
    QTest::newRow("keys only") << QStringList{"click 0", "Ctrl+Down", "Ctrl+Down", "Ctrl+Space"}
                               << true << QStringList{"Delta.dsf", "Tide.flac"};
}

void TestWindowCommands::openAudioPicksSeveralFiles()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, enter);
    QFETCH(QStringList, loaded);
    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("picks"));
    QStringList paths;
    for (const QString& source : {dsf_, mp3_, flac_})
        paths.append(copyInto(folder, source, QFileInfo(source).fileName()));
    QVERIFY(!paths.contains(QString()));

    QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier);
    QObject* dialog = find("openDialog");
    QVERIFY(dialog);
    QFileDialog* files = fixtures::waitForFileDialog();
    QVERIFY(files);
    QVERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Open Audio files"));
    QCOMPARE(files->windowTitle(), QStringLiteral("Open Audio files"));
    QCOMPARE(files->fileMode(), QFileDialog::ExistingFiles);
    fixtures::typeName(files, folder);
    fixtures::pressEnter(files);  // into the folder
    QTRY_COMPARE(fixtures::shownFolder(files), QDir::cleanPath(folder));
    const QStringList names{"Delta.dsf", "Lantern.mp3", "Tide.flac"};
    QVERIFY(fixtures::listedRow(files, names.last()).isValid());
    QCOMPARE(fixtures::fileList(files)->model()->rowCount(fixtures::fileList(files)->rootIndex()), 3);

    for (const QString& step : steps) {
        const QString how = step.section(' ', 0, 0);
        if (step.contains(' ')) {
            const Qt::KeyboardModifiers modifiers = how == QLatin1String("ctrl")    ? Qt::ControlModifier
                                                    : how == QLatin1String("shift") ? Qt::ShiftModifier
                                                                                    : Qt::NoModifier;
            fixtures::clickRow(files, names.value(step.section(' ', 1).toInt()), modifiers);
        } else {
            QTest::keySequence(fixtures::fileList(files), QKeySequence(step));
        }
    }
    // The list shows the picks as chosen.
    QCOMPARE(fixtures::selectedRows(files), loaded);
    if (enter)
        fixtures::answering(files, [files] { QTest::keyClick(fixtures::fileList(files), Qt::Key_Return); });
    else
        fixtures::clickAccept(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());

    QStringList expected;
    for (const QString& name : loaded)
        expected.append(QFileInfo(QDir(folder).filePath(name)).canonicalFilePath());
    AudioDocument* opened = document();
    QTRY_VERIFY_WITH_TIMEOUT(opened->loaded() && !opened->busy(), 60000);
    QStringList listed;
    for (const QVariant& entry : opened->files())
        listed.append(entry.toMap().value(QStringLiteral("path")).toString());
    QCOMPARE(listed, expected);
    QCOMPARE(opened->filePath(), expected.first());
}

// A menu entry that opens a dialog leaves no title of the bar highlighted
// once the dialog has closed and the pointer has left the bar, and the bar
// opens no menu for a pointer that merely passes over it: whether the menu
// was opened and its entry chosen by clicks, by keys, or by a click on the
// title and then keys (the pointer resting on the title as its menu closes).
void TestWindowCommands::menuTitlesLetGoAfterADialog_data()
{
    QTest::addColumn<int>("menu");
    QTest::addColumn<QString>("entryText");
    QTest::addColumn<QString>("how");  // "clicks", "keys" (Alt+letter), "title click, keys"
    QTest::addColumn<bool>("folded");  // the window too narrow for the titles side by side
    QTest::newRow("clicks") << 6 << "About Hesk Sablecrest" << "clicks" << false;
    QTest::newRow("keys") << 6 << "About Hesk Sablecrest" << "keys" << false;
    QTest::newRow("title click, keys") << 6 << "About Hesk Sablecrest" << "title click, keys" << false;
    QTest::newRow("title click, keys, Settings") << 5 << "Settings…" << "title click, keys" << false;
    QTest::newRow("folded, title click, keys") << 6 << "About Hesk Sablecrest" << "title click, keys" << true;
}

void TestWindowCommands::menuTitlesLetGoAfterADialog()
{
    QFETCH(int, menu);
    QFETCH(QString, entryText);
    QFETCH(QString, how);
    QFETCH(bool, folded);
    restartWithHover();
    window()->resize(folded ? 1000 : 1800, 860);
    QObject* opened = barMenus().value(menu);
    QVERIFY(opened);
    QTRY_VERIFY(barSettled() && menuBar()->property("folded").toBool() == folded);
    const auto centreOf = [](QQuickItem* item) {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    };
    const QString title = opened->property("title").toString();
    if (how == QLatin1String("keys")) {
        QTest::keySequence(window(), QKeySequence(QStringLiteral("Alt+") + title.at(title.indexOf('&') + 1)));
    } else {
        QTest::mouseMove(window(), centreOf(barTitle(folded ? 0 : menu)));
        openMenu(menu);
    }
    QTRY_VERIFY(opened->property("opened").toBool());
    QQuickItem* chosen = entry(entryText);
    QVERIFY(chosen);
    if (how == QLatin1String("clicks")) {
        QTest::mouseMove(window(), centreOf(chosen));
        click(chosen);
    } else {
        // Down to the entry from the top of the menu.
        QTest::keyClick(window(), Qt::Key_Down);
        for (int presses = 0; presses < 12 && !chosen->property("highlighted").toBool(); ++presses)
            QTest::keyClick(window(), Qt::Key_Down);
        QVERIFY(chosen->property("highlighted").toBool());
        QTest::keyClick(window(), Qt::Key_Return);
    }
    QTRY_VERIFY(!opened->property("visible").toBool());
    QTRY_VERIFY(!window()->property("navigationAllowed").toBool());  // the dialog is open
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());
    QTest::mouseMove(window(), QPoint(window()->width() / 2, window()->height() / 2));
    QVERIFY(fixtures::waitForFrame(window()));
    const int titles = menuBar()->property("count").toInt();
    for (int index = 0; index < titles; ++index)
        QVERIFY2(!barTitle(index)->property("lit").toBool(), qPrintable(QString::number(index)));

    // Passing over another title lights it and opens nothing.
    QQuickItem* other = barTitle(folded ? 0 : (menu + titles - 1) % titles);
    QTest::mouseMove(window(), centreOf(other));
    QTRY_VERIFY(other->property("lit").toBool());
    QVERIFY(fixtures::waitForFrame(window()));
    const QList<QObject*> menus = barMenus() << menuBar()->property("foldMenu").value<QObject*>();
    for (QObject* candidate : menus)
        QVERIFY2(!candidate->property("visible").toBool(), qPrintable(candidate->property("title").toString()));
    if (folded)
        return;
    // With a menu open, the pointer reaching the next title opens its menu instead.
    click(other);
    QObject* otherMenu = barMenus().value((menu + titles - 1) % titles);
    QTRY_VERIFY(otherMenu->property("opened").toBool());
    QTest::mouseMove(window(), centreOf(barTitle(menu)));
    QTRY_VERIFY(opened->property("opened").toBool());
    QTRY_VERIFY(!otherMenu->property("visible").toBool());
    QVERIFY(barTitle(menu)->property("lit").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!opened->property("visible").toBool());
}

// The "•••" button's tip shows while the pointer rests on it, and goes once
// the button is pressed: the menu it pops up below shows its first entry,
// Settings…, uncovered.
void TestWindowCommands::moreButtonTipLeavesItsMenuClear()
{
    restartWithHover();
    QQuickItem* more = button(QStringLiteral("•••"));
    QVERIFY(more);
    const QPoint centre = more->mapToScene(QPointF(more->width() / 2, more->height() / 2)).toPoint();
    // The one tool tip the buttons share, shown.
    const auto shownTip = [more] {
        QQmlExpression expression(qmlContext(more), more, QStringLiteral("ToolTip.toolTip"));
        QObject* shared = expression.evaluate().value<QObject*>();
        return shared && shared->property("visible").toBool() ? shared : nullptr;
    };
    QTest::mouseMove(window(), centre);
    QObject* tip = nullptr;
    QTRY_VERIFY((tip = shownTip()) != nullptr);
    QCOMPARE(tip->property("text").toString(), QStringLiteral("More options and Settings"));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre);
    QObject* menu = moreMenu();
    QTRY_VERIFY(menu->property("opened").toBool());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(!shownTip());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
    QVERIFY(!shownTip());
}

// Ctrl+Alt+O opens the folder dialog, which opens the chosen bundle; a
// folder that is no bundle raises the bundle error with the session's words.
void TestWindowCommands::bundleFolderDialogAndError()
{
    QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier | Qt::AltModifier);
    QObject* dialog = find("bundleFolderDialog");
    QVERIFY(dialog);
    QFileDialog* files = fixtures::waitForFileDialog();
    QVERIFY(files);
    QCOMPARE(files->windowTitle(), QStringLiteral("Open a Hesk .hesk Bundle"));
    QCOMPARE(files->fileMode(), QFileDialog::Directory);
    QVERIFY(dialog->property("visible").toBool());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    // Escape dismisses it and opens nothing.
    fixtures::pressEscape(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(window()->property("navigationAllowed").toBool());
    QVERIFY(!session_->bundle()->loaded());
    QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY((files = fixtures::waitForFileDialog()) != nullptr);
    fixtures::answerWith(files, bundle_);
    BundleSession* bundle = session_->bundle();
    QTRY_VERIFY_WITH_TIMEOUT(bundle->loaded() && !bundle->busy(), 60000);
    QCOMPARE(QFileInfo(bundle->filePath()).fileName(), QStringLiteral("Take.hesk"));

    const QString broken = QDir(dir_.path()).filePath(QStringLiteral("Broken.hesk"));
    QVERIFY(QDir().mkpath(broken));
    session_->openFiles({QUrl::fromLocalFile(broken)});
    QObject* error = find("bundleOpenError");
    QVERIFY(error);
    QTRY_VERIFY_WITH_TIMEOUT(error->property("opened").toBool(), 60000);
    QCOMPARE(error->property("title").toString(), QStringLiteral("Unable to Open Bundle"));
    QVERIFY(!bundle->status().isEmpty());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QVERIFY(!saveShot(QStringLiteral("bundle-open-error.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(!error->property("visible").toBool());
}

// File ▸ Quit with audio and metadata edits asks about the audio first; after
// Discard Audio Edits the metadata question follows; after its Discard the
// window closes.
void TestWindowCommands::leavingAsksAboutAudioBeforeMetadata()
{
    const QString path = copyInto(QDir(dir_.path()).filePath(QStringLiteral("leaving")), flac_,
                                  QStringLiteral("Tide.flac"));
    QVERIFY(openFiles({path}));
    AudioEditor* editor = session_->audioEditor();
    QTRY_VERIFY_WITH_TIMEOUT(editor->ready() && !document()->busy(), 60000);
    editor->select(200, 600);
    QTest::keyClick(window(), Qt::Key_T, Qt::ControlModifier);
    QTRY_VERIFY(editor->edited());
    showWorkspace(1);
    typeInto(item("titleField"), QStringLiteral(" Edited"));
    QTRY_VERIFY(document()->dirty());

    openMenu(0);
    QTRY_VERIFY(barMenus().value(0)->property("opened").toBool());
    click(entry(QStringLiteral("Quit")));
    QObject* audioQuestion = find("audioUnsavedDialog");
    QObject* metadataQuestion = find("unsavedDialog");
    QTRY_VERIFY(audioQuestion->property("opened").toBool());
    QVERIFY(!metadataQuestion->property("visible").toBool());
    QVERIFY(window()->isVisible());
    click(item("discardAudioButton"));
    QTRY_VERIFY(metadataQuestion->property("opened").toBool());
    QVERIFY(!audioQuestion->property("visible").toBool());
    QVERIFY(!editor->edited());
    QVERIFY(window()->isVisible());
    click(item("discardChangesButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!window()->isVisible(), 30000);
    QVERIFY(window()->property("allowClose").toBool());
}

void TestWindowCommands::saveCopyQuestionProposesAName_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("expected");
    QTest::newRow("filename template") << "%a - %t" << "" << "Mara Quell - Lantern Typed.mp3";
    QTest::newRow("suggested copy") << "" << "" << "Lantern - edited.mp3";
    QTest::newRow("suggested copy taken") << "" << "Lantern - edited.mp3" << "Lantern - edited 2.mp3";
}

// Save Copy… in the metadata question opens the save dialog with the
// template's name, or the suggested copy name; dismissing it keeps the window,
// the current file and its edits, and drops the navigation that asked.
void TestWindowCommands::saveCopyQuestionProposesAName()
{
    QFETCH(QString, format);
    QFETCH(QString, existing);
    QFETCH(QString, expected);
    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("proposal-%1").arg(QTest::currentDataTag()));
    const QString first = copyInto(folder, mp3_, QStringLiteral("Lantern.mp3"));
    const QString second = copyInto(folder, flac_, QStringLiteral("Tide.flac"));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    if (!existing.isEmpty())
        QVERIFY(QFile::copy(mp3_, QDir(folder).filePath(existing)));
    QVERIFY(openFiles({first, second}));
    showWorkspace(1);
    document()->setFilenameFormat(format);
    QQuickItem* title = item("titleField");
    click(title);
    QTRY_VERIFY(title->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_End);
    fixtures::typeText(window(), QStringLiteral(" Typed"));
    QTRY_VERIFY(document()->dirty());

    QTest::keyClick(window(), Qt::Key_F2);
    QObject* question = find("unsavedDialog");
    QTRY_VERIFY(question->property("opened").toBool());
    QQuickItem* saveCopy = fixtures::buttonInPopupOf(item("discardChangesButton"), QStringLiteral("Save Copy…"));
    click(saveCopy);
    QFileDialog* files = fixtures::waitForFileDialog();
    QVERIFY(files);
    QCOMPARE(fixtures::nameField(files)->text(), expected);
    QCOMPARE(fixtures::shownFolder(files), QDir::cleanPath(folder));
    QObject* dialog = find("saveDialog");
    QVERIFY(dialog->property("visible").toBool());

    fixtures::pressEscape(files);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_VERIFY(document()->pendingAction() == AudioDocument::PendingAction::None);
    QVERIFY(window()->isVisible());
    QCOMPARE(document()->currentFileIndex(), 0);
    QCOMPARE(document()->fileName(), QStringLiteral("Lantern.mp3"));
    QVERIFY(document()->dirty());
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(expected)));
    QVERIFY(window()->property("navigationAllowed").toBool());
}

// Tools ▸ Encrypted Sessions… asks the vault window object to open its window.
void TestWindowCommands::encryptedSessionsOpensTheVaultWindow()
{
    VaultRecorder vault;
    window()->setProperty("vaultAccess", QVariant::fromValue<QObject*>(&vault));
    openMenu(5);
    QObject* tools = barMenus().value(5);
    QTRY_VERIFY(tools->property("opened").toBool());
    click(entry(QStringLiteral("Encrypted Sessions…")));
    QTRY_COMPARE(vault.opened, 1);
    QTRY_VERIFY(!tools->property("visible").toBool());
}

// Tools ▸ Batch Metadata… opens the batch editor in Meta, also before
// anything else has asked for it; after Escape, Ctrl+Shift+M opens it again.
void TestWindowCommands::batchMetadataOpensTheEditor()
{
    QVERIFY(openFiles({mp3_, flac_, dsf_}));
    showWorkspace(1);
    openMenu(5);
    QObject* tools = barMenus().value(5);
    QTRY_VERIFY(tools->property("opened").toBool());
    click(entry(QStringLiteral("Batch Metadata…")));
    QObject* editor = nullptr;
    QTRY_VERIFY((editor = find("batchEditor")) != nullptr && editor->property("opened").toBool());
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!editor->property("visible").toBool());
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());
    QTest::keyClick(window(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(editor->property("opened").toBool());
    QCOMPARE(find("batchEditor"), editor);
}

// A text file named .mp3 is refused whichever way it comes in, the command
// line or dropped on the window: the footer names the refusal and nothing is
// loaded.
void TestWindowCommands::textNamedMp3IsRefused()
{
    const QString text = QDir(dir_.path()).filePath(QStringLiteral("text.mp3"));
    QVERIFY(fixtures::writeAll(text, QByteArray("Forty bytes of plain text, not audio.\n").leftJustified(40, '.')));
    const QString refusal = QStringLiteral("Choose a file with one supported audio stream.");
    showWorkspace(1);
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(footer);

    session_->openFiles({QUrl::fromLocalFile(text)});
    QTRY_COMPARE_WITH_TIMEOUT(footer->property("text").toString(), refusal, 60000);
    QVERIFY(!document()->loaded());
    QVERIFY(!saveShot(QStringLiteral("open-text-named-mp3.png")).isEmpty());

    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(text)});
    const QPoint middle(window()->width() / 2, window()->height() / 2);
    QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
    QCoreApplication::sendEvent(window(), &drop);
    QVERIFY(drop.isAccepted());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(footer->property("text").toString(), refusal);
    QVERIFY(!document()->loaded());
    QCOMPARE(fixtures::readAll(text).size(), 40);
}

// The refusal of one file of a selection of several names the file before
// its reason, word for word, in sight in the footer of the smallest window
// beside the rail; a long name gives way in its middle, never the reason.
// The refusal of a single file stays its reason alone. The list stays as it
// was.
void TestWindowCommands::refusalInASelectionNamesTheFile_data()
{
    QTest::addColumn<QStringList>("picks");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("listed");  // files in the list afterwards

    const QString video = QStringLiteral("Choose audio-only files; video and additional streams are protected.");
    const QString unreadable = QStringLiteral("The selection includes an unsupported, missing or symbolic-link file.");
    const QString missing = QStringLiteral("Choose a regular audio file, not a shortcut or symbolic link.");
    const QString longName = QStringLiteral("Harbour session, second evening, take 14 with the room microphones.mp4");
    // A selection keeps the files after a first one that cannot be opened.
    QTest::newRow("several, video first") << QStringList{"clip.mp4", "Lantern.mp3"} << "clip.mp4" << video << 1;
    QTest::newRow("several, long name first") << QStringList{longName, "Lantern.mp3", "Tide.flac"} << longName
                                              << video << 2;
    QTest::newRow("one, video") << QStringList{"clip.mp4"} << QString() << video << 2;
    // Of several, a missing file is left out and named, the rest listed.
    QTest::newRow("several, one missing") << QStringList{"Lantern.mp3", "gone.mp3", "Tide.flac"} << "gone.mp3"
                                          << missing << 2;
    QTest::newRow("one, missing") << QStringList{"gone.mp3"} << QString() << unreadable << 2;
}

void TestWindowCommands::refusalInASelectionNamesTheFile()
{
    QFETCH(QStringList, picks);
    QFETCH(QString, named);
    QFETCH(QString, reason);
    QFETCH(int, listed);

    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("selection"));
    const QString clip = videoClip(folder);
    QVERIFY(!clip.isEmpty());
    QList<QUrl> urls;
    for (const QString& name : picks) {
        const QString path = QDir(folder).filePath(name);
        if (name.endsWith(QLatin1String(".mp4")) && !QFileInfo::exists(path))
            QVERIFY(QFile::copy(clip, path));
        urls.append(QUrl::fromLocalFile(name == QLatin1String("Lantern.mp3") ? mp3_
                                        : name == QLatin1String("Tide.flac") ? flac_ : path));
    }

    // Two files open, so Meta shows the rail beside the footer.
    QVERIFY(openFiles({mp3_, flac_}));
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    QSignalSpy answered(document(), &AudioDocument::statusChanged);
    session_->openFiles(urls);
    QTRY_VERIFY_WITH_TIMEOUT(!answered.isEmpty() && !document()->busy() && !document()->error().isEmpty(), 60000);
    const QString expected = named.isEmpty() ? reason : named + QStringLiteral(": ") + reason;
    QCOMPARE(document()->error(), expected);
    QCOMPARE(document()->files().size(), listed);
    QCOMPARE(QFileInfo(document()->filePath()).fileName(), QFileInfo(mp3_).fileName());

    QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 1);
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(footer);
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::inSight(footer));
    QVERIFY(!footer->property("truncated").toBool());
    const QString shown = footer->property("text").toString();
    if (shown != expected) {
        // Fitted: the name gives way in its middle, the reason stays whole.
        QVERIFY2(!named.isEmpty(), qPrintable(shown));
        QVERIFY2(shown.startsWith(named.left(12)), qPrintable(shown));
        QVERIFY2(shown.endsWith(named.right(12) + QStringLiteral(": ") + reason), qPrintable(shown));
    }
}

void TestWindowCommands::selectionKeepsTheFilesThatOpen_data()
{
    QTest::addColumn<QStringList>("picks");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("answer");  // the footer's error once the selection is open

    const QString video = QStringLiteral("Choose audio-only files; video and additional streams are protected.");
    QTest::newRow("video first") << QStringList{"clip.mp4", "Lantern.mp3", "Tide.flac"}
                                 << QStringList{"Lantern.mp3", "Tide.flac"} << "clip.mp4: " + video;
    QTest::newRow("two videos first") << QStringList{"clip.mp4", "Harbour take.mp4", "Lantern.mp3", "Tide.flac"}
                                      << QStringList{"Lantern.mp3", "Tide.flac"}
                                      << "2 files could not be opened.\nclip.mp4, Harbour take.mp4: " + video;
    QTest::newRow("video in the middle") << QStringList{"Lantern.mp3", "clip.mp4", "Tide.flac"}
                                         << QStringList{"Lantern.mp3", "Tide.flac"} << "clip.mp4: " + video;
    QTest::newRow("videos first and in the middle")
        << QStringList{"clip.mp4", "Lantern.mp3", "Harbour take.mp4", "Tide.flac"}
        << QStringList{"Lantern.mp3", "Tide.flac"}
        << "2 files could not be opened.\nclip.mp4, Harbour take.mp4: " + video;
    QTest::newRow("MP3s with a video first and one in the middle")
        << QStringList{"clip.mp4", "Lantern.mp3", "Ember.mp3", "Harbour take.mp4", "Drift.mp3", "Quay.mp3"}
        << QStringList{"Lantern.mp3", "Ember.mp3", "Drift.mp3", "Quay.mp3"}
        << "2 files could not be opened.\nclip.mp4, Harbour take.mp4: " + video;
}

// A selection whose files include videos: the files that open are listed,
// in their order, and the first of them opens; each video, wherever it
// stands, is left out and named with its reason (with their count when there
// are several), and F2 walks the list to its end opening every file.
void TestWindowCommands::selectionKeepsTheFilesThatOpen()
{
    QFETCH(QStringList, picks);
    QFETCH(QStringList, listed);
    QFETCH(QString, answer);

    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("mixed"));
    if (!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Tide.flac")))) {
        const QString clip = videoClip(folder);
        QVERIFY(!clip.isEmpty());
        QVERIFY(QFile::copy(clip, QDir(folder).filePath(QStringLiteral("Harbour take.mp4"))));
        for (const char* name : {"Lantern.mp3", "Ember.mp3", "Drift.mp3", "Quay.mp3"})
            QVERIFY(QFile::copy(mp3_, QDir(folder).filePath(QString::fromLatin1(name))));
        QVERIFY(QFile::copy(flac_, QDir(folder).filePath(QStringLiteral("Tide.flac"))));
    }
    QList<QUrl> urls;
    for (const QString& name : std::as_const(picks))
        urls.append(QUrl::fromLocalFile(QDir(folder).filePath(name)));

    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    QSignalSpy finished(document(), &AudioDocument::operationFinished);
    session_->openFiles(urls);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && !document()->busy(), 60000);
    QStringList names;
    for (const QVariant& row : document()->files())
        names.append(row.toMap().value(QStringLiteral("name")).toString());
    QCOMPARE(names, listed);
    QCOMPARE(QFileInfo(document()->filePath()).fileName(), listed.first());
    QCOMPARE(document()->error(), answer);
    QQuickItem* footer = item("footerStatusLabel");
    if (!answer.isEmpty()) {
        // The refusal is brought into sight, whole.
        QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 1);
        footer = item("footerStatusLabel");
        QVERIFY(footer);
        QVERIFY(fixtures::waitForFrame(window()));
        QVERIFY(fixtures::inSight(footer));
        QVERIFY(!footer->property("truncated").toBool());
        QCOMPARE(footer->property("text").toString(), answer);
    }

    // F2 to the end of the list, opening each file: no refused file is met.
    for (int row = 1; row < listed.size(); ++row) {
        QTRY_VERIFY(window()->property("navigationAllowed").toBool());
        finished.clear();
        QTest::keyClick(window(), Qt::Key_F2);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && !document()->busy(), 60000);
        QCOMPARE(document()->listIndex(), row);
        QCOMPARE(QFileInfo(document()->filePath()).fileName(), listed.at(row));
        QCOMPARE(document()->error(), QString());
    }
    QCOMPARE(QFileInfo(document()->filePath()).fileName(), listed.last());
}

// With unsaved edits, a command whose only answer is a status: the footer
// shows the answer in place of the reminder of unsaved changes (the Audio
// workspace gives way to Meta, whose footer it is), and the reminder comes
// back with the next edit.
void TestWindowCommands::answersShowOverTheReminder_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");

    const QString noFileManager = QStringLiteral("No file manager is available to open the folder. The file is at: %1");
    QTest::newRow("Inspector, Open Folder") << 1 << "inspectorOpenFolder" << noFileManager;
    QTest::newRow("Audio, Open Folder") << 0 << "playbackFolderButton" << noFileManager;
    QTest::newRow("Tools, From Filename") << 1 << "From Filename"
                                          << "Use a filename like Artist - Title to fill both fields.";
}

void TestWindowCommands::answersShowOverTheReminder()
{
    QFETCH(int, workspace);
    QFETCH(QString, command);
    QFETCH(QString, answer);

    const QString path = copyInto(QDir(dir_.path()).filePath(QStringLiteral("answers")), mp3_, QStringLiteral("Lantern.mp3"));
    QVERIFY(openFiles({path}));
    answer = answer.arg(QFileInfo(path).canonicalFilePath());
    showWorkspace(1);
    QQuickItem* footer = item("footerStatusLabel");
    QVERIFY(footer);
    QVERIFY(document()->setField(QStringLiteral("album"), QStringLiteral("Unsaved Album")));
    QTRY_COMPARE(footer->property("text").toString(), QStringLiteral("Unsaved changes"));
    showWorkspace(workspace);

    if (command == QLatin1String("inspectorOpenFolder")) {
        QQuickItem* button = nullptr;
        QList<QQuickItem*> pending{item("inspectorPanel")};
        while (!button && !pending.isEmpty()) {
            QQuickItem* candidate = pending.takeFirst();
            if (candidate->inherits("QQuickAbstractButton") && candidate->property("text") == "Open Folder")
                button = candidate;
            pending.append(candidate->childItems());
        }
        click(button);
    } else if (command == QLatin1String("playbackFolderButton")) {
        click(item("playbackFolderButton"));
    } else {
        openMenu(5);
        click(entry(command));
    }
    QTRY_COMPARE(document()->status(), answer);
    QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 1);
    QVERIFY(footer->isVisible());
    QTRY_COMPARE(footer->property("text").toString(), answer);
    QVERIFY(document()->dirty());

    // The next edit brings the reminder back.
    typeInto(item("titleField"), QStringLiteral("!"));
    QTRY_COMPARE(footer->property("text").toString(), QStringLiteral("Unsaved changes"));
}

// A command given from the Audio or the Files workspace whose job fails:
// Write Metadata from the File menu on a file another program changed, and
// Next File (F2) onto a listed .mp3 another program made a text file. The
// Meta workspace comes up with the failure in its footer.
void TestWindowCommands::failedCommandsComeIntoSight_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QString>("command");

    QTest::newRow("Audio, Write Metadata") << 0 << "write";
    QTest::newRow("Files, Write Metadata") << 2 << "write";
    QTest::newRow("Audio, Next File") << 0 << "next";
    QTest::newRow("Files, Next File") << 2 << "next";
}

void TestWindowCommands::failedCommandsComeIntoSight()
{
    QFETCH(int, workspace);
    QFETCH(QString, command);

    const QString folder = QDir(dir_.path()).filePath(QStringLiteral("failures"));
    const QString path = copyInto(folder, mp3_, QStringLiteral("Lantern.mp3"));
    const QString text = copyInto(folder, mp3_, QStringLiteral("Notes.mp3"));
    QVERIFY(openFiles({path, text}));
    QVERIFY(fixtures::writeAll(text, QByteArray("Forty bytes of plain text, not audio.\n").leftJustified(40, '.')));
    showWorkspace(workspace);
    QSignalSpy finished(document(), &AudioDocument::operationFinished);

    if (command == QLatin1String("write")) {
        QVERIFY(document()->setField(QStringLiteral("title"), QStringLiteral("Changed Elsewhere")));
        // Another program adds to the file after it was opened.
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write(QByteArray(16, '\0')) == 16);
        file.close();
        openMenu(0);
        click(entry(QStringLiteral("Write Metadata")));
        QObject* confirmation = find("writeConfirmation");
        QTRY_VERIFY(confirmation->property("opened").toBool());
        click(item("confirmMetaWriteButton"));
    } else {
        QTRY_VERIFY(window()->property("navigationAllowed").toBool());
        QTest::keyClick(window(), Qt::Key_F2);
    }
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1 && !document()->busy(), 60000);
    QCOMPARE(finished.first().at(0).toString(), command == QLatin1String("write") ? "write" : "open");
    QCOMPARE(finished.first().at(1).toBool(), false);
    QVERIFY(!document()->error().isEmpty());
    QTRY_COMPARE(window()->property("workspaceIndex").toInt(), 1);
    QQuickItem* footer = item("footerStatusLabel");
    QTRY_VERIFY(footer && footer->isVisible());
    QTRY_COMPARE(footer->property("text").toString(), document()->error());
}


// Help ▸ About and the more menu's About open the same box with the version,
// the toolkit and the tag engine; screenshots of the File menu, the box and
// the more menu.
// In the smallest window, a workspace tab reached with Tab (its ring in
// sight) brings up its workspace with Space, Return or the keypad's Enter, as
// a button does, from Audio (where Space is also the timeline's hand) as from
// the others.
void TestWindowCommands::focusedTabBringsUpItsWorkspace_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Space, Audio to Meta") << 0 << 1 << int(Qt::Key_Space) << int(Qt::NoModifier);
    QTest::newRow("Return, Audio to Files") << 0 << 2 << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter, Meta to Audio") << 1 << 0 << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Return, Files to Meta") << 2 << 1 << int(Qt::Key_Return) << int(Qt::NoModifier);
}

void TestWindowCommands::focusedTabBringsUpItsWorkspace()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    const char* const tabs[] = {"audioTab", "metaTab", "filesTab"};
    QVERIFY(openFiles({mp3_}));
    QTRY_VERIFY_WITH_TIMEOUT(session_->audioEditor()->ready(), 60000);
    // The smallest window, where the tab bar has the least room.
    window()->resize(800, 640);
    QTRY_COMPARE(window()->size(), QSize(800, 640));
    showWorkspace(from);
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());

    // Tab walks from the first tab to the one wanted.
    item(tabs[0])->forceActiveFocus(Qt::TabFocusReason);
    QQuickItem* target = item(tabs[to]);
    for (int step = 0; step < 3 && !target->hasActiveFocus(); ++step)
        QTest::keyClick(window(), Qt::Key_Tab);
    QVERIFY(target->hasActiveFocus());
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::inSight(target));
    QCOMPARE(window()->property("workspaceIndex").toInt(), from);

    QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE(window()->property("workspaceIndex").toInt(), to);
    QVERIFY(target->property("checked").toBool());
    QVERIFY(!window()->property("timelinePanHeld").toBool());
}

// In Meta, a page tab the keyboard reached takes Return and the keypad's
// Enter as the workspace tabs do: Artwork and Lyrics show their pages, and
// More ▾ opens its menu of the other pages, as Space opens it.
void TestWindowCommands::focusedMetaTabOpensItsPage_data()
{
    QTest::addColumn<QByteArray>("tab");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("More, Return") << QByteArray("metadataMoreButton") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("More, keypad Enter") << QByteArray("metadataMoreButton") << int(Qt::Key_Enter)
                                        << int(Qt::KeypadModifier);
    QTest::newRow("Artwork, Return") << QByteArray("metadataArtworkTab") << int(Qt::Key_Return)
                                     << int(Qt::NoModifier);
    QTest::newRow("Lyrics, keypad Enter") << QByteArray("metadataLyricsTab") << int(Qt::Key_Enter)
                                          << int(Qt::KeypadModifier);
}

void TestWindowCommands::focusedMetaTabOpensItsPage()
{
    QFETCH(QByteArray, tab);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QVERIFY(openFiles({mp3_}));
    showWorkspace(1);
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());
    QObject* panel = find("metadataPanel");
    QVERIFY(panel);
    QCOMPARE(panel->property("currentSection").toInt(), 0);
    QQuickItem* target = item(tab.constData());
    QTRY_VERIFY(target->isVisible() && target->isEnabled());
    target->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(target->hasActiveFocus());

    QTest::keyClick(window(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (tab == "metadataMoreButton") {
        QObject* menu = find("metadataSectionsMenu");
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        QTest::keyClick(window(), Qt::Key_Escape);
        QTRY_VERIFY(!menu->property("visible").toBool());
        QCOMPARE(panel->property("currentSection").toInt(), 0);
    } else {
        QTRY_COMPARE(panel->property("currentSection").toInt(),
                     target->property("modelData").toMap().value("section").toInt());
        QVERIFY(target->property("checked").toBool());
    }
}

// In Audio, Space on a focused control acts on it (Play plays) and never
// holds the hand tool; on the timeline it is still the hand that pans.
void TestWindowCommands::spaceActsOnTheFocusedControlInAudio()
{
    QVERIFY(openFiles({mp3_}));
    QTRY_VERIFY_WITH_TIMEOUT(session_->audioEditor()->ready(), 60000);
    showWorkspace(0);
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());
    QQuickItem* play = item("transportButton");
    play->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(play->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(document()->playing(), 30000);
    QVERIFY(!window()->property("timelinePanHeld").toBool());
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_VERIFY(!document()->playing());

    QQuickItem* strip = item("timelineContent");
    strip->forceActiveFocus(Qt::TabFocusReason);
    QVERIFY(strip->hasActiveFocus());
    QTest::keyPress(window(), Qt::Key_Space);
    QVERIFY(window()->property("timelinePanHeld").toBool());
    QTest::keyRelease(window(), Qt::Key_Space);
    QVERIFY(!window()->property("timelinePanHeld").toBool());
    QVERIFY(!document()->playing());
}

// View → Show Inspector does something in sight wherever it is enabled: from
// Audio or Files it brings up Meta, where the inspector comes or goes; it is
// greyed while a bundle is loaded and where Meta has no room for it.
void TestWindowCommands::showInspectorActsWhereItIsOffered_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("bundle");
    QTest::addColumn<bool>("offered");
    QTest::newRow("from Audio") << 0 << QSize(1280, 860) << false << true;
    QTest::newRow("from Files") << 2 << QSize(1280, 860) << false << true;
    QTest::newRow("in Meta") << 1 << QSize(1280, 860) << false << true;
    QTest::newRow("Meta too narrow") << 1 << QSize(900, 640) << false << false;
    QTest::newRow("with a bundle, in Audio") << 0 << QSize(1280, 860) << true << false;
    QTest::newRow("with a bundle, in Meta") << 1 << QSize(1280, 860) << true << false;
}

void TestWindowCommands::showInspectorActsWhereItIsOffered()
{
    QFETCH(int, workspace);
    QFETCH(QSize, size);
    QFETCH(bool, bundle);
    QFETCH(bool, offered);
    QVERIFY(openFiles({mp3_}));
    if (bundle)
        QVERIFY(openBundle(bundle_));
    window()->resize(size);
    QTRY_COMPARE(window()->size(), size);
    showWorkspace(workspace);
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());

    for (const bool shown : {false, true}) {
        openMenu(3);
        QQuickItem* inspector = entry(QStringLiteral("Show Inspector"));
        QVERIFY(inspector);
        QCOMPARE(inspector->isEnabled(), offered);
        if (!offered) {
            QTest::keyClick(window(), Qt::Key_Escape);
            QTRY_VERIFY(!barMenus().value(3)->property("visible").toBool());
            QVERIFY(window()->property("inspectorVisible").toBool());
            QCOMPARE(window()->property("workspaceIndex").toInt(), workspace);
            return;
        }
        QVERIFY(fixtures::waitForFrame(window()));
        click(inspector);
        // From Files the Meta workspace and its Inspector are made the first
        // time they are shown, which on loaded cores takes a while.
        QTRY_COMPARE_WITH_TIMEOUT(window()->property("workspaceIndex").toInt(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(window()->property("inspectorVisible").toBool(), shown, 30000);
        QVERIFY(fixtures::waitForFrame(window()));
        QTRY_COMPARE_WITH_TIMEOUT(fixtures::inSight(item("inspectorPanel")), shown, 30000);
    }
}

void TestWindowCommands::aboutBoxAndFileMenuScreenshots()
{
    QVERIFY(openFiles({mp3_, flac_, dsf_}));
    showWorkspace(1);
    openMenu(0);
    QObject* file = barMenus().value(0);
    QTRY_VERIFY(file->property("opened").toBool());
    QVERIFY(!saveShot(QStringLiteral("window-file-menu.png")).isEmpty());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!file->property("visible").toBool());

    openMenu(6);
    QObject* help = barMenus().value(6);
    QTRY_VERIFY(help->property("opened").toBool());
    click(entry(QStringLiteral("About Hesk Sablecrest")));
    QObject* box = dialogTitled("QQuickDialog", QStringLiteral("Hesk Sablecrest"));
    QVERIFY(box);
    QTRY_VERIFY(box->property("opened").toBool());
    QCOMPARE(box->property("width").toReal(), 460.0);
    QQuickItem* content = box->property("contentItem").value<QQuickItem*>();
    QStringList texts;
    for (QQuickItem* child : content->childItems())
        texts.append(child->property("text").toString());
    QCOMPARE(texts, QStringList{QStringLiteral("Version %1\nQt Quick interface · Hesk Fernlock tag engine\n"
                                               "Audio metadata preparation and preview")
                                    .arg(kVersion)});
    QVERIFY(!window()->property("navigationAllowed").toBool());
    QVERIFY(!saveShot(QStringLiteral("about-dialog.png")).isEmpty());
    // Enter presses OK, which has the focus.
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(!box->property("visible").toBool());

    click(button(QStringLiteral("•••")));
    QObject* more = moreMenu();
    QTRY_VERIFY(more->property("opened").toBool());
    QVERIFY(!saveShot(QStringLiteral("window-more-menu.png")).isEmpty());
    QQuickItem* about = nullptr;
    for (QQuickItem* candidate : entriesOf(more))
        if (candidate->property("text").toString() == QLatin1String("About Sablecrest"))
            about = candidate;
    click(about);
    QTRY_VERIFY(box->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!box->property("visible").toBool());
    QVERIFY(window()->property("navigationAllowed").toBool());
}

QTEST_MAIN(TestWindowCommands)
#include "tst_window_commands.moc"
