// The Settings dialog and the Inspector column in the real window with the
// real document: settings applied at once, kept across a restart and restored
// to their defaults, changes refused while a job runs, the font size slider
// at its ends, and the inspector's rows for generated MP3, FLAC and DSF files,
// without a file and without ffprobe.

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "core/open_file.h"
#include "desktop_fixtures.h"
#include "document/audio_document.h"
#include "open_fixtures.h"
#include "shell/identity_migration.h"
#include "shell/startup.h"
#include "window_fixtures.h"
#include "window_media_fixtures.h"

namespace {

// Each key serves twice: "setting_" + key is the object name of its check box, and the bare key
// looks up its value in the settings map. A key listed here therefore needs both. The five
// settings left out are the font size, volume, contrast, motion and spectrum, whose controls the
// tests find in other ways.
const char* const kNamedGuards[] = {"backupBeforeWrite", "confirmWrite",          "confirmBatchWrite",
                                    "verifyAfterWrite",  "preventEmptyWrite",     "warnCdg",
                                    "preserveModifiedTime", "confirmRename",      "renamePairedCdg"};

// Reads the title back from the disk through a separate open, so a check does not rest on what the
// window's document remembers. A file that cannot be opened gives a marker text, which makes a
// failed comparison tell it apart from a file with an empty title.
QString titleOf(const QString& path)
{
    const sablecrest::FileResult opened = sablecrest::openAudioFile(path, sablecrest::makeCancelToken());
    return opened.ok ? opened.snapshot.values.value(QStringLiteral("title")).toString() : QStringLiteral("<unreadable>");
}

// Milliseconds as the inspector writes them, worked out apart from it.
QString secondsText(qint64 milliseconds)
{
    // Whole seconds and the remainder are split by integer arithmetic, so nothing is rounded:
    // 1234567 gives "1234.567 s" and 7 gives "0.007 s".
    return QString::asprintf("%lld.%03lld s", milliseconds / 1000, milliseconds % 1000);
}

}  // namespace

// Runs the real window through its own controls. Qt Test calls the private slots in the order
// declared, with init() and cleanup() around each test, so each test starts with an empty settings
// store and a new session. The media files are written once and shared; a test that writes to a
// file works on a copy. A slot ending in _data supplies the rows for the slot of the same name.
class TestWindowPanels : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void settingsTakeEffectAtOnce();
    void settingsSurviveARestartUntilRestored();
    void refusedChangesSpringBackWhileAJobRuns();
    void fontSizeSliderStopsAtItsEnds();
    void fontHintNamesThisSystemsKeys();
    void settingsKeepTheKeyboardFocusInView();
    void inspectorShowsEachFile_data();
    void inspectorShowsEachFile();
    void inspectorFormatsItsNumbers_data();
    void inspectorFormatsItsNumbers();
    void inspectorWithoutAFile();
    void inspectorNeedsNoTools();
    void inspectorFollowsItsActionAndTheRoom();
    void inspectorRowsReplacedWhileHidden();
    void dialogsDrawAtEveryScale_data();
    void dialogsDrawAtEveryScale();
    void dialogsDrawAtTheScaleOfThisProcess();

private:
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }
    QQuickItem* item(const char* name) const;
    QObject* theme() const;
    QObject* windowAction(const QString& text) const;
    // A failed QVERIFY in this and the other void helpers marks the test as failed but returns
    // from the helper only, so the calling test goes on to its next line.
    void startSession();
    // A negative x stands for the middle of the item; any other value is a distance from its left
    // edge. Height is not a choice: the click lands halfway down.
    void click(QQuickItem* target, qreal x = -1);
    void reveal(QQuickItem* target);
    QQuickItem* openSettings();
    QQuickItem* settingsControl(const char* type, const QString& text) const;
    bool openInWindow(const QString& path);
    // The map gives the value for a label; the optional list keeps the order on screen, which a
    // QMap loses because it sorts by key.
    QMap<QString, QString> inspectorRows(QStringList* order = nullptr) const;
    QStringList inspectorTexts() const;
    QString shot(const QString& name);
    void checkDialogDrawn(QQuickItem* shown, const QString& name);

    QTemporaryDir dir_;
    QTemporaryDir xdg_;
    // The search path as it was at the start. Tests that put their own folder into PATH rely on
    // cleanup() to restore it from here.
    QByteArray path_;
    QString mp3_;
    QString flac_;
    QString dsf_;
    // Owns the window and the document. Pointers taken from window(), document() or item() are
    // dead after reset(), so they have to be looked up again after a restart.
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestWindowPanels::initTestCase()
{
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, so it is
    // set here and not in startSession().
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    QVERIFY(xdg_.isValid());
    path_ = qgetenv("PATH");

    // Settings go to a folder of this run only, under the program's names.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdg_.path()));
    // QSettings builds its path from these two names, so they must be set before the first
    // QSettings object is made, as the configuration folder above must be.
    QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
    QCoreApplication::setApplicationName(sablecrest::kApplicationName);
    // Stops the run if the store is not inside the temporary folder. init() clears the whole store
    // before each test, which would otherwise wipe the settings of the person running the tests.
    QVERIFY2(QSettings().fileName().startsWith(xdg_.path() + QLatin1Char('/')), qPrintable(QSettings().fileName()));

    const fixtures::WindowMedia media = fixtures::writeWindowMedia(dir_.path());
    mp3_ = media.mp3;
    flac_ = media.flac;
    dsf_ = media.dsf;
    QVERIFY(!mp3_.isEmpty() && !flac_.isEmpty() && !dsf_.isEmpty());
}

void TestWindowPanels::init()
{
    fixtures::qmlWarnings().clear();
    // The store has to be emptied before the session starts, because the new document reads its
    // settings from it.
    QSettings().clear();
    startSession();
}

void TestWindowPanels::cleanup()
{
    // The session goes first so that QML warnings raised while the window is torn down still count
    // in the check at the end. PATH is restored before that check, since a failing QVERIFY2
    // returns at once and would leave the changed path to the next test.
    session_.reset();
    qputenv("PATH", path_);
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

void TestWindowPanels::cleanupTestCase()
{
    // Covers the case where inspectorWithoutAFile stops at a failed check before it reaches its
    // own call to remove the handler.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// A window whose document keeps its settings in the store, as the program's.
void TestWindowPanels::startSession()
{
    // The assignment builds the new session before it destroys an old one. A test that restarts
    // therefore calls session_.reset() first, so that the old document is gone before the new one
    // reads the store.
    session_ = std::make_unique<sablecrest::EditorSession>(false);
    QVERIFY(session_->load());
    // At this width the inspector fits beside the editors; at 1000 it does not, as
    // inspectorFollowsItsActionAndTheRoom shows. Tests that read the inspector depend on this
    // size.
    window()->resize(1280, 860);
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    window()->setProperty("workspaceIndex", 1);
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
}

QQuickItem* TestWindowPanels::item(const char* name) const
{
    // The second lookup runs only when the first finds nothing. The result may still be null, so a
    // test checks it where the item might not exist.
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

// The theme singleton the views take their sizes and colours from.
QObject* TestWindowPanels::theme() const
{
    // The name is evaluated in the window's own QML context at each call, so after a restart the
    // result belongs to the new session and not to the one that was destroyed.
    QQmlExpression expression(qmlContext(window()), window(), QStringLiteral("Theme"));
    return expression.evaluate().value<QObject*>();
}

// The window's action with that text.
QObject* TestWindowPanels::windowAction(const QString& text) const
{
    // Searches below both the window and its content item. An action reached both ways appears
    // twice in the list, which does no harm because the first match is returned.
    QList<QObject*> candidates = window()->findChildren<QObject*>();
    candidates += window()->contentItem()->findChildren<QObject*>();
    for (QObject* candidate : std::as_const(candidates)) {
        // The class is matched by name because QQuickAction is a private Qt type. inherits() also
        // accepts types derived from it, such as those that QML creates.
        if (candidate->inherits("QQuickAction") && candidate->property("text").toString() == text)
            return candidate;
    }
    return nullptr;
}

void TestWindowPanels::click(QQuickItem* target, qreal x)
{
    QVERIFY(target);
    // Waits for the item to be laid out. While its width is still zero, the middle would fall on
    // the left edge and the click could miss.
    QTRY_VERIFY(target->isVisible() && target->width() > 0);
    // Dialogs are drawn in the same scene as the rest of the window, so scene coordinates serve as
    // window coordinates for both. The item must already be scrolled into view: the mouse event
    // goes to whatever is at that point.
    const QPointF point = target->mapToScene(QPointF(x < 0 ? target->width() / 2 : x, target->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, point.toPoint());
}

// Scrolls the view that holds `target` until the item is in sight.
void TestWindowPanels::reveal(QQuickItem* target)
{
    QVERIFY(target);
    // Climbs to the nearest enclosing Flickable, which is the view that scrolls the target. An
    // item outside any such view fails the check below the loop.
    QQuickItem* flickable = target->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable"))
        flickable = flickable->parentItem();
    QVERIFY(flickable);
    // The position is taken relative to the moving content, not to the view, so it does not depend
    // on how far the view is scrolled now.
    QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
    const qreal top = target->mapToItem(content, QPointF(0, 0)).y();
    // Content shorter than the view would give a negative limit, and std::clamp needs its lower
    // bound not to exceed its upper one; max() keeps the limit at zero.
    const qreal limit = std::max(0.0, flickable->property("contentHeight").toReal() - flickable->height());
    // Leaves 24 pixels above the target where there is room, without scrolling past either end.
    // With content 900 high in a view of 600 the limit is 300: a target at 500 asks for 476 and
    // gets 300, and one at 10 asks for -14 and gets 0.
    flickable->setProperty("contentY", std::clamp(top - 24, 0.0, limit));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
}

// Opens the Settings dialog with its shortcut, as a keyboard user does.
QQuickItem* TestWindowPanels::openSettings()
{
    QTest::keyClick(window(), Qt::Key_Comma, Qt::ControlModifier);
    QObject* panel = fixtures::findInWindow(window(), "settingsPanel");
    // A popup reports "opened" only once its opening transition has ended, so its controls are in
    // their final places when a test clicks them.
    if (!panel || !QTest::qWaitFor([panel] { return panel->property("opened").toBool(); }, 20000))
        return nullptr;
    if (!QQuickTest::qWaitForPolish(window(), 60000))
        return nullptr;
    // The first guard's check box stands for the open dialog. Every way to fail gives null, so
    // callers wrap the call in QVERIFY.
    return item("setting_backupBeforeWrite");
}

// The control of the open Settings dialog of that type and text.
QQuickItem* TestWindowPanels::settingsControl(const char* type, const QString& text) const
{
    QQuickItem* inside = item("setting_backupBeforeWrite");
    if (!inside)
        return nullptr;
    // The known check box only identifies the popup to search. value(0) gives null when no control
    // matches, where first() on an empty list would be invalid.
    return fixtures::itemsInPopupOf(inside, [type, &text](QQuickItem* candidate) {
               return candidate->inherits(type) && candidate->property("text").toString() == text;
           })
        .value(0);
}

bool TestWindowPanels::openInWindow(const QString& path)
{
    session_->openFiles({QUrl::fromLocalFile(path)});
    AudioDocument* opened = document();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // All three conditions are needed: after an earlier open the document is already loaded, so
    // only the path shows that the new file has taken its place, and only an idle document shows
    // that the job is over. The path is compared in canonical form because that is what the
    // document reports.
    return QTest::qWaitFor([opened, canonical] { return opened->loaded() && !opened->busy()
                                                        && opened->filePath() == canonical; }, 30000);
}

// Every visible text of the inspector, in the order it shows them.
QStringList TestWindowPanels::inspectorTexts() const
{
    QStringList texts;
    QQuickItem* panel = item("inspectorPanel");
    if (!panel)
        return texts;
    QList<QQuickItem*> pending{panel};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        // Skipping a hidden item drops everything below it too, so a hidden inspector gives an
        // empty list.
        if (!candidate->isVisible())
            continue;
        // Only Text items count. The file path is the text of an editable-style field and is not
        // collected, though its placeholder is, as inspectorWithoutAFile expects.
        if (candidate->inherits("QQuickText"))
            texts.append(candidate->property("text").toString());
        // Depth first, keeping the order of the children.
        const QList<QQuickItem*> children = candidate->childItems();
        // Putting the children in front from last to first leaves the first one at the head: with
        // children A and B, B goes in and then A before it, so A and all it contains are read
        // before B.
        for (qsizetype i = children.size(); i > 0; --i)
            pending.prepend(children.at(i - 1));
    }
    return texts;
}

// The property rows the inspector shows: label to value, and their order.
QMap<QString, QString> TestWindowPanels::inspectorRows(QStringList* order) const
{
    // Only these labels start a row; other texts, such as the "File" heading, are passed over. A
    // new kind of row has to be added here, or the tests that compare the order will not see it.
    static const QStringList labels{"Codec",   "Sample rate", "DSD rate",  "Channels", "Bit depth",
                                    "Bitrate", "Duration",    "Compression", "File size", "Metadata"};
    const QStringList texts = inspectorTexts();
    QMap<QString, QString> rows;
    // A value is the text directly after its label, so the loop stops one short of the end.
    // "Codec", "MP3", "Channels", "2 · stereo" gives two rows.
    for (qsizetype i = 0; i + 1 < texts.size(); ++i) {
        if (labels.contains(texts.at(i))) {
            rows.insert(texts.at(i), texts.at(i + 1));
            if (order)
                order->append(texts.at(i));
            // Steps over the value so that it is not itself tested as a label.
            ++i;
        }
    }
    return rows;
}

QString TestWindowPanels::shot(const QString& name)
{
    const QString path = fixtures::screenshotFolder() + QLatin1Char('/') + name;
    // An empty result means the picture could not be saved. Callers that need the picture check
    // for it.
    if (!window()->grabWindow().save(path))
        return {};
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

void TestWindowPanels::settingsTakeEffectAtOnce()
{
    const QString path = QDir(dir_.path()).filePath(QStringLiteral("Direct Write.mp3"));
    // QFile::copy does not overwrite, so a copy left by an earlier run of the test has to go
    // first. A copy is used because this test writes a new title, and the shared MP3 must stay as
    // it was generated.
    QFile::remove(path);
    QVERIFY(QFile::copy(mp3_, path));
    QVERIFY(openInWindow(path));

    QVERIFY(openSettings());
    // While the dialog is open, the commands of the window behind it are held back.
    QVERIFY(!window()->property("baseCommandsAllowed").toBool());
    // Every guard shows its stored default.
    const QVariantMap defaults = AudioDocument::defaultSettings();
    for (const char* key : kNamedGuards) {
        const QByteArray name = QByteArray("setting_") + key;
        QQuickItem* box = item(name.constData());
        QVERIFY2(box, name.constData());
        QCOMPARE(box->property("checked"), defaults.value(QLatin1String(key)));
        QVERIFY(box->isEnabled());
    }
    QCOMPARE(item("fontAdjustmentValue")->property("text").toString(), QStringLiteral("+4 px"));
    // The dialog's look, for people to judge.
    QVERIFY(!shot(QStringLiteral("settings-dialog.png")).isEmpty());

    // A click is stored at once.
    click(item("setting_confirmWrite"));
    QTRY_COMPARE(document()->settings().value("confirmWrite"), QVariant(false));
    QCOMPARE(item("setting_confirmWrite")->property("checked"), QVariant(false));
    QCOMPARE(QSettings().value("guards/confirmWrite").toBool(), false);

    // Appearance follows at once through the theme.
    QQuickItem* contrast = settingsControl("QQuickCheckBox", QStringLiteral("Increase interface contrast"));
    // The control may lie below the visible part of the dialog, where a mouse click would not
    // reach it.
    reveal(contrast);
    click(contrast);
    QTRY_COMPARE(document()->settings().value("increasedContrast"), QVariant(true));
    QCOMPARE(theme()->property("highContrast"), QVariant(true));

    QQuickItem* fontSlider = item("fontAdjustmentSlider");
    reveal(fontSlider);
    fontSlider->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(fontSlider->hasActiveFocus());
    // Each key press moves the slider by one pixel: from the default of 4, two presses give 6. The
    // window's font then has 13 + 6 = 19 pixels, as checked below.
    QTest::keyClick(window(), Qt::Key_Right);
    QTest::keyClick(window(), Qt::Key_Right);
    QTRY_COMPARE(document()->settings().value("fontAdjustment"), QVariant(6));
    QCOMPARE(theme()->property("fontAdjustment"), QVariant(6));
    QCOMPARE(item("fontAdjustmentValue")->property("text").toString(), QStringLiteral("+6 px"));
    QCOMPARE(window()->property("font").value<QFont>().pixelSize(), 13 + 6);

    // The volume slider is the one without a name.
    QQuickItem* volume = fixtures::itemsInPopupOf(fontSlider, [](QQuickItem* candidate) {
                             // The font slider is in the same dialog and has an object name, so
                             // the empty name picks out the other one.
                             return candidate->inherits("QQuickSlider") && candidate->objectName().isEmpty();
                         }).value(0);
    QVERIFY(volume);
    volume->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(volume->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Left);
    QTRY_COMPARE(document()->settings().value("defaultVolume"), QVariant(24));
    // The document holds the volume as a fraction and the setting as a percentage. Rounding is
    // needed because a fraction such as 0.24 has no exact binary form.
    QCOMPARE(qRound(document()->volume() * 100), 24);

    // Escape closes the dialog; the window's commands come back.
    QTest::keyClick(window(), Qt::Key_Escape);
    QObject* panel = fixtures::findInWindow(window(), "settingsPanel");
    QTRY_VERIFY(!panel->property("visible").toBool());
    // The window has to accept input again before the title field below is clicked.
    QTRY_VERIFY(window()->property("navigationAllowed").toBool());

    // Without the confirmation the write starts from the button.
    QQuickItem* titleField = item("titleField");
    click(titleField);
    QTRY_VERIFY(titleField->hasActiveFocus());
    // Selects the old title, so the typed text replaces it instead of being added to it.
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    fixtures::typeText(window(), QStringLiteral("Straight In"));
    QTRY_VERIFY(document()->dirty());
    click(item("metaWriteButton"));
    QObject* confirmation = fixtures::findInWindow(window(), "writeConfirmation");
    // The document turns clean and idle only when the write is done. If the confirmation had
    // opened instead, the changes would stay unsaved and this wait would run out.
    QVERIFY(QTest::qWaitFor([this] { return !document()->dirty() && !document()->busy(); }, 60000));
    QVERIFY(!confirmation->property("visible").toBool());
    QCOMPARE(titleOf(path), QStringLiteral("Straight In"));
}

// The zoom keys the font hint names are the ones this system uses.
void TestWindowPanels::fontHintNamesThisSystemsKeys()
{
    window()->resize(window()->minimumWidth(), window()->minimumHeight());
    QVERIFY(openSettings());
    QQuickItem* hint = fixtures::itemsInPopupOf(item("fontAdjustmentSlider"), [](QQuickItem* candidate) {
                           // The minus sign here is U+2212, not the hyphen used in the value label
                           // ("-4 px"). A search with the hyphen would not find the hint.
                           return candidate->property("text").toString().startsWith(QStringLiteral("Range −4 px"));
                       }).value(0);
    QVERIFY(hint);
#ifdef Q_OS_MACOS
    const QString keys = QStringLiteral("⌘− and ⌘+");
#else
    const QString keys = QStringLiteral("Ctrl+− and Ctrl++");
#endif
    QCOMPARE(hint->property("text").toString(),
             QStringLiteral("Range −4 px to +12 px. %1 adjust the entire interface by 2 px.").arg(keys));
    reveal(hint);
    QVERIFY(!shot(QStringLiteral("dialogs-settings-font-hint.png")).isEmpty());
}

// Tab and Shift+Tab scroll the Settings dialog to the control they reach,
// from wherever the user left the view; a click or Space on a control that
// is only partly in view toggles it where it stands.
void TestWindowPanels::settingsKeepTheKeyboardFocusInView()
{
    // At the smallest window the dialog cannot show all its controls at once, and this test needs
    // that: it starts from one end with the control at the other end out of sight.
    window()->resize(window()->minimumWidth(), window()->minimumHeight());
    QVERIFY(openSettings());
    QQuickItem* scroll = item("settingsScroll");
    QVERIFY(scroll);
    // Two levels share one property name: the contentItem of the scroll view is the Flickable that
    // scrolls, and the contentItem of that Flickable, used further down, is the content it moves.
    auto* view = scroll->property("contentItem").value<QQuickItem*>();
    QVERIFY(view);
    const auto contentY = [view] { return view->property("contentY").toReal(); };
    const auto inView = [view](QQuickItem* control) {
        // Mapping to the view takes the scroll position into account, so a control above the
        // visible part has a negative top. Half a pixel is allowed at both edges because scrolling
        // can stop at fractions.
        const QRectF area = control->mapRectToItem(view, QRectF(0, 0, control->width(), control->height()));
        return area.top() >= -0.5 && area.bottom() <= view->height() + 0.5;
    };
    QQuickItem* first = item("setting_backupBeforeWrite");
    QQuickItem* restore = settingsControl("QQuickButton", QStringLiteral("Restore Good Defaults"));
    QVERIFY(first && restore);

    // From the bottom of the view, Tab leaves Close for the first guard.
    reveal(restore);
    // Makes sure the first guard really is out of view; otherwise the checks after Tab would hold
    // even if nothing scrolled.
    QVERIFY(!inView(first));
    QTest::keyClick(window(), Qt::Key_Tab);
    QTRY_VERIFY(first->hasActiveFocus());
    QTRY_VERIFY2(inView(first), qPrintable(QString::number(contentY())));

    // Every control Tab reaches on its way round comes into view.
    QStringList reached;
    // The limit only keeps the loop finite in case the focus does not come round to Close.
    for (int presses = 0; presses < 40; ++presses) {
        QTest::keyClick(window(), Qt::Key_Tab);
        QTRY_VERIFY(window()->activeFocusItem());
        QQuickItem* focused = window()->activeFocusItem();
        if (focused->property("text").toString() == QStringLiteral("Close"))
            break;
        // Being a descendant of the view comes first: an item elsewhere in the window could lie
        // within the same area without being part of the scrolled dialog.
        QVERIFY2(view->isAncestorOf(focused), qPrintable(focused->property("text").toString()));
        QTRY_VERIFY2(inView(focused), qPrintable(focused->property("text").toString()));
        // Sliders have no text, so the object name is added to make them recognisable in the
        // message of a failure.
        reached.append(focused->property("text").toString() + focused->objectName());
    }
    // The first guard had the focus before the loop and is not counted. That leaves eight guards,
    // five other settings and the restore button: 8 + 5 + 1 = 14.
    QVERIFY2(reached.size() >= 14, qPrintable(reached.join(QStringLiteral(", "))));
    QVERIFY(reached.contains(QStringLiteral("Restore Good Defaults")));

    // Shift+Tab from Close goes back to Restore Good Defaults, from the top.
    reveal(first);
    QVERIFY(!inView(restore));
    QTest::keyClick(window(), Qt::Key_Tab, Qt::ShiftModifier);
    QTRY_VERIFY(restore->hasActiveFocus());
    QTRY_VERIFY2(inView(restore), qPrintable(QString::number(contentY())));

    // A check box cut by the lower edge toggles by a click on its visible
    // half and by Space, and the view holds still.
    QQuickItem* box = item("setting_preserveModifiedTime");
    QQuickItem* content = view->property("contentItem").value<QQuickItem*>();
    // Puts the middle of the check box on the lower edge of the view. If the middle is at 500 in
    // the content and the view is 300 high, contentY becomes 200 and the view ends at 500.
    view->setProperty("contentY", box->mapToItem(content, QPointF(0, box->height() / 2)).y() - view->height());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(!inView(box));
    const qreal held = contentY();
    // A quarter of the way down lies in the visible upper half. click() would aim at the middle,
    // which is exactly on the edge.
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      box->mapToScene(QPointF(9, box->height() / 4)).toPoint());
    QTRY_COMPARE(document()->settings().value("preserveModifiedTime"), QVariant(true));
    QVERIFY(box->hasActiveFocus());
    // Two frames give a scroll set off by the new focus time to happen; comparing at once could
    // miss it.
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(contentY(), held);
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_COMPARE(document()->settings().value("preserveModifiedTime"), QVariant(false));
    QVERIFY(fixtures::waitForFrame(window()));
    QVERIFY(fixtures::waitForFrame(window()));
    QCOMPARE(contentY(), held);
}

void TestWindowPanels::settingsSurviveARestartUntilRestored()
{
    {
        // The inner block ends the life of this object before the restart, which writes its values
        // out. init() has already started a document, so only a new session can pick these values
        // up.
        QSettings store;
        store.setValue("filename/format", "%t - %a");
        store.setValue("filename/customFormats", QStringList{"%y - %t"});
    }
    session_.reset();
    startSession();
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%t - %a"));

    QVERIFY(openSettings());
    // Clicks toggle, so the outcome depends on the defaults: the time guard starts off and turns
    // on, and the other three start on and turn off.
    for (const char* name : {"setting_backupBeforeWrite", "setting_preserveModifiedTime", "setting_confirmRename",
                             "setting_renamePairedCdg"}) {
        reveal(item(name));
        click(item(name));
    }
    QQuickItem* fontSlider = item("fontAdjustmentSlider");
    reveal(fontSlider);
    // A press at the slider's left end asks for its lowest value.
    click(fontSlider, 1);
    // The click is one pixel from the left edge of the slider, so the value falls from 4 to the
    // minimum of -4.
    QTRY_COMPARE(document()->settings().value("fontAdjustment"), QVariant(-4));
    QQuickItem* motion = settingsControl("QQuickCheckBox", QStringLiteral("Reduce motion (disable animated spectrum)"));
    reveal(motion);
    click(motion);
    QTRY_COMPARE(document()->settings().value("reducedMotion"), QVariant(true));

    QVariantMap changed = AudioDocument::defaultSettings();
    // Inserting into the defaults overwrites just these six entries. Comparing the whole map then
    // also shows that the other eight settings were left alone.
    changed.insert({{"backupBeforeWrite", false}, {"confirmRename", false}, {"renamePairedCdg", false},
                    {"preserveModifiedTime", true}, {"fontAdjustment", -4}, {"reducedMotion", true}});
    QCOMPARE(document()->settings(), changed);

    // A new document reads them back, and the dialog shows them.
    session_.reset();
    startSession();
    QCOMPARE(document()->settings(), changed);
    QCOMPARE(theme()->property("fontAdjustment"), QVariant(-4));
    QCOMPARE(theme()->property("reducedMotion"), QVariant(true));
    QVERIFY(openSettings());
    for (const char* key : kNamedGuards) {
        const QByteArray name = QByteArray("setting_") + key;
        QCOMPARE(item(name.constData())->property("checked"), changed.value(QLatin1String(key)));
    }
    QCOMPARE(item("fontAdjustmentSlider")->property("value").toInt(), -4);
    QCOMPARE(item("fontAdjustmentValue")->property("text").toString(), QStringLiteral("-4 px"));

    // Restore Good Defaults puts back all fourteen and keeps the filename formats.
    QQuickItem* restore = settingsControl("QQuickButton", QStringLiteral("Restore Good Defaults"));
    // The button was looked up after the restart, because the controls of the first window were
    // destroyed with it.
    reveal(restore);
    QCOMPARE(restore->property("description").toString(),
             QStringLiteral("Reset these guards and appearance options; keep filename templates."));
    click(restore);
    QTRY_COMPARE(document()->settings(), AudioDocument::defaultSettings());
    QCOMPARE(item("setting_backupBeforeWrite")->property("checked"), QVariant(true));
    QCOMPARE(item("fontAdjustmentValue")->property("text").toString(), QStringLiteral("+4 px"));
    QCOMPARE(theme()->property("fontAdjustment"), QVariant(4));
    QSettings store;
    // Reading true and 4 here shows that the defaults are written into the store: a missing key
    // would read as false and 0.
    QCOMPARE(store.value("guards/backupBeforeWrite").toBool(), true);
    QCOMPARE(store.value("guards/fontAdjustment").toInt(), 4);
    QCOMPARE(store.value("filename/format").toString(), QStringLiteral("%t - %a"));
    QCOMPARE(store.value("filename/customFormats").toStringList(), QStringList{"%y - %t"});
    QCOMPARE(document()->filenameFormat(), QStringLiteral("%t - %a"));
}

void TestWindowPanels::refusedChangesSpringBackWhileAJobRuns()
{
    QVERIFY(openSettings());
    QVERIFY(!window()->property("baseCommandsAllowed").toBool());

    // An ffprobe that says when it starts and then holds a structure check,
    // a job that still runs the tools (an open reads its audio in-process).
    const QString tools = QDir(dir_.path()).filePath(QStringLiteral("slow-tools"));
    QVERIFY(QDir().mkpath(tools));
    const QString marker = QDir(dir_.path()).filePath(QStringLiteral("slow-ffprobe.started"));
    // A marker from an earlier run would end the wait below before the new process had started.
    QFile::remove(marker);
    // The script first notes its process number and then lets exec replace the shell with sleep.
    // The number in the marker is thus that of the sleeping process, and cancelling the job has no
    // extra child of the shell to deal with.
    QVERIFY(fixtures::writeAll(tools + QStringLiteral("/ffprobe"),
                               "#!/bin/sh\necho $$ >> '" + QFile::encodeName(marker) + "'\nexec sleep 60\n"));
    // The search path skips files that are not executable.
    QVERIFY(QFile::setPermissions(tools + QStringLiteral("/ffprobe"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The slow tool stands in front so that it is found before a real ffprobe. The old path stays
    // behind it, because the script still needs sleep from there.
    qputenv("PATH", QFile::encodeName(tools) + ':' + path_);
    document()->checkFileStructure(QUrl::fromLocalFile(mp3_));
    // The line in the marker shows that the tool is running, so the job will last through the
    // checks that follow.
    QVERIFY(!fixtures::waitForLine(marker).isEmpty());
    QVERIFY(document()->busy());

    // The guards and Restore Good Defaults wait for the job.
    for (const char* key : kNamedGuards) {
        const QByteArray name = QByteArray("setting_") + key;
        // The controls follow the job's state with a delay, so each is waited for. Once these have
        // changed, the restore button is checked directly.
        QTRY_VERIFY2(!item(name.constData())->isEnabled(), name.constData());
    }
    QQuickItem* restore = settingsControl("QQuickButton", QStringLiteral("Restore Good Defaults"));
    QVERIFY(!restore->isEnabled());

    // The appearance controls stay live, and a refused change springs back.
    QQuickItem* spectrum = settingsControl("QQuickCheckBox", QStringLiteral("Show the live audio spectrum"));
    reveal(spectrum);
    QVERIFY(spectrum->isEnabled());
    click(spectrum);
    QVERIFY(fixtures::waitForFrame(window()));
    // The box starts checked, and the click would have cleared it. Still being checked after a
    // frame means the refusal has reached the control and not only the document.
    QCOMPARE(spectrum->property("checked"), QVariant(true));
    QQuickItem* fontSlider = item("fontAdjustmentSlider");
    fontSlider->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(fontSlider->hasActiveFocus());
    QTest::keyClick(window(), Qt::Key_Right);
    QVERIFY(fixtures::waitForFrame(window()));
    // One press to the right would have given 5; the slider is back at the default of 4.
    QCOMPARE(fontSlider->property("value").toInt(), 4);
    QCOMPARE(item("fontAdjustmentValue")->property("text").toString(), QStringLiteral("+4 px"));
    // Had the job ended early, the changes would have been accepted and the results above would
    // mean something else, so this says plainly which case it was.
    QVERIFY2(document()->busy(), "the job ended before the refusals were seen");
    QCOMPARE(document()->settings(), AudioDocument::defaultSettings());

    document()->cancelOperation();
    // Cancelling only asks the job to stop, so the test waits until the document is idle before it
    // expects the controls to work again.
    QTRY_VERIFY_WITH_TIMEOUT(!document()->busy(), 30000);
    QTRY_VERIFY(item("setting_confirmWrite")->isEnabled());
    QVERIFY(restore->isEnabled());
    // Once idle, the same change is taken.
    click(spectrum);
    QTRY_COMPARE(document()->settings().value("showSpectrum"), QVariant(false));
    QCOMPARE(spectrum->property("checked"), QVariant(false));
}

void TestWindowPanels::fontSizeSliderStopsAtItsEnds()
{
    struct Step {
        int start;
        Qt::Key key;
        int expected;
        const char* shown;
    };
    // The first four rows step onto an end and then press against it: -3 goes to -4, and -4 stays.
    // The last two cross around zero, where 0 is written with a plus sign and negative values with
    // a hyphen.
    const Step steps[] = {
        {-3, Qt::Key_Left, -4, "-4 px"}, {-4, Qt::Key_Left, -4, "-4 px"}, {11, Qt::Key_Right, 12, "+12 px"},
        {12, Qt::Key_Right, 12, "+12 px"}, {1, Qt::Key_Left, 0, "+0 px"}, {-1, Qt::Key_Left, -2, "-2 px"},
    };
    QVERIFY(openSettings());
    QQuickItem* slider = item("fontAdjustmentSlider");
    QQuickItem* label = item("fontAdjustmentValue");
    QCOMPARE(slider->property("from").toInt(), -4);
    QCOMPARE(slider->property("to").toInt(), 12);
    for (const Step& step : steps) {
        document()->setSetting("fontAdjustment", step.start);
        // The slider is read without waiting: a change made in the document has to reach it at
        // once. The user's key press below is the other direction and is waited for.
        QCOMPARE(slider->property("value").toInt(), step.start);
        slider->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(slider->hasActiveFocus());
        QTest::keyClick(window(), step.key);
        QTRY_COMPARE(document()->settings().value("fontAdjustment").toInt(), step.expected);
        QCOMPARE(slider->property("value").toInt(), step.expected);
        QCOMPARE(label->property("text").toString(), QString::fromUtf8(step.shown));
        QCOMPARE(theme()->property("fontAdjustment").toInt(), step.expected);
    }
    // The window's own document change moves the slider too.
    document()->setSetting("fontAdjustment", 7);
    // This comes after the key presses on purpose: it shows that moving the slider by hand has not
    // cut its link to the document's value.
    QCOMPARE(slider->property("value").toInt(), 7);
    QCOMPARE(label->property("text").toString(), QStringLiteral("+7 px"));
}

void TestWindowPanels::inspectorShowsEachFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");  // label=value, in their order
    QTest::addColumn<QString>("bitrateSource");
    // An entry without "=" states only that the row exists and where it stands. Its value depends
    // on the generated file and is compared with the document's data in the test itself.
    QTest::newRow("mp3 with id3v2.3 and id3v1.1")
        << "mp3"
        << QStringList{"Codec=MP3", "Sample rate=44.1 kHz", "Channels=2 · stereo", "Bitrate=320 kbps", "Duration",
                       "Compression=Lossy", "File size", "Metadata=ID3v2.3 + v1.1"}
        << "Audio stream";
    QTest::newRow("flac at 96 kHz")
        << "flac"
        << QStringList{"Codec=FLAC", "Sample rate=96 kHz", "Channels=1 · mono", "Bit depth=16 bit", "Bitrate",
                       "Duration=1.000 s", "Compression=Lossless", "File size", "Metadata=Vorbis comments"}
        << "Container average";
    QTest::newRow("dsf")
        << "dsf"
        << QStringList{"Codec", "DSD rate=2.8224 MHz", "Channels=2 · stereo", "Bit depth=1 bit", "Bitrate",
                       "Duration", "Compression=Uncompressed", "File size", "Metadata=ID3v2"}
        << "Audio stream";
}

void TestWindowPanels::inspectorShowsEachFile()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    QFETCH(QString, bitrateSource);
    const QString source = file == "mp3" ? mp3_ : file == "flac" ? flac_ : dsf_;
    QVERIFY(openInWindow(source));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));

    const QVariantMap technical = document()->technical();
    QStringList order;
    const QMap<QString, QString> rows = inspectorRows(&order);
    QStringList labels;
    for (const QString& entry : std::as_const(expected)) {
        // Splits at the first "=" only, so a value that contained another one would stay whole.
        const QString label = entry.section(QLatin1Char('='), 0, 0);
        labels.append(label);
        QVERIFY2(rows.contains(label), qPrintable(label + " missing from " + order.join(", ")));
        if (entry.contains(QLatin1Char('=')))
            QCOMPARE(rows.value(label), entry.section(QLatin1Char('='), 1));
    }
    // Equal lists mean that no known row is missing, repeated, out of place or added, such as a
    // bit depth for the MP3.
    QCOMPARE(order, labels);
    QCOMPARE(rows.value("File size"), document()->sizeDescription());
    QVERIFY(rows.value("File size").endsWith(QStringLiteral(" KiB")));
    QCOMPARE(rows.value("Duration"), secondsText(technical.value("durationMs").toLongLong()));
    // The document gives bits per second and the inspector whole kilobits: 320000 becomes "320
    // kbps".
    QCOMPARE(rows.value("Bitrate"),
             QString::number(qRound64(technical.value("bitrate").toDouble() / 1000)) + QStringLiteral(" kbps"));
    // The codec name of the DSF file is the document's own, in capitals, so it is compared with
    // that instead of a fixed text.
    if (file == "dsf")
        QCOMPARE(rows.value("Codec"), technical.value("codec").toString().toUpper());

    // The bitrate's source is its tooltip, where there is one.
    const QVariantList model = item("inspectorPanel")->property("rows").toList();
    // Reads the panel's row model, since a tooltip is not among the visible texts. A row without a
    // "detail" entry gives an empty string, which is what every row but the bitrate must have.
    for (const QVariant& row : model) {
        const QVariantMap entry = row.toMap();
        QCOMPARE(entry.value("detail").toString(),
                 entry.value("label") == QLatin1String("Bitrate") ? bitrateSource : QString());
    }
    QCOMPARE(technical.value("bitrateSource").toString(), bitrateSource);

    QQuickItem* path = item("inspectorPath");
    QCOMPARE(path->property("text").toString(), QFileInfo(source).canonicalFilePath());
    QCOMPARE(path->property("readOnly"), QVariant(true));
    QVERIFY(!inspectorTexts().contains(QStringLiteral("FFprobe is needed to inspect technical audio properties.")));
    if (file == "flac") {
        QVERIFY(!shot(QStringLiteral("meta-inspector.png")).isEmpty());
    }
}

void TestWindowPanels::inspectorFormatsItsNumbers_data()
{
    QTest::addColumn<QVariantMap>("technical");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("cd rate, stereo, bitrate")
        << QVariantMap{{"codec", "aac"}, {"profile", "LC"}, {"sampleRate", 44100}, {"channels", 2},
                       {"channelLayout", "stereo"}, {"bitrate", 320000}, {"bitrateSource", "Audio stream"},
                       {"durationMs", 1234567}, {"compression", "Lossy"}}
        << true
        << QStringList{"Codec=AAC · LC", "Sample rate=44.1 kHz", "Channels=2 · stereo", "Bitrate=320 kbps",
                       "Duration=1234.567 s", "Compression=Lossy", "File size=1.50 MiB", "Metadata=MP4 tags"};
    // A rate of 95500 is 95.5 kbps and is shown as 96. There is no channel layout, so the count
    // stands alone, and the missing compression leaves its row out.
    QTest::newRow("48 kHz, half a second, rounded bitrate")
        << QVariantMap{{"codec", "opus"}, {"sampleRate", 48000}, {"channels", 1}, {"bitrate", 95500},
                       {"durationMs", 500}}
        << true
        << QStringList{"Codec=OPUS", "Sample rate=48 kHz", "Channels=1", "Bitrate=96 kbps", "Duration=0.500 s",
                       "File size=1.50 MiB", "Metadata=MP4 tags"};
    // When a DSD rate is present it takes the place of the sample rate: 2822400 is shown as 2.8224
    // MHz and 352800 is not shown at all.
    QTest::newRow("dsd rate replaces the sample rate")
        << QVariantMap{{"codec", "dsd_lsbf_planar"}, {"sampleRate", 352800}, {"dsdSampleRate", 2822400},
                       {"bitDepth", 1}, {"durationMs", 7}}
        << true
        << QStringList{"Codec=DSD_LSBF_PLANAR", "DSD rate=2.8224 MHz", "Bit depth=1 bit", "Duration=0.007 s",
                       "File size=1.50 MiB", "Metadata=MP4 tags"};
    // Zero and empty text count as unknown. The profile has no row of its own, so "Main"
    // disappears together with the empty codec.
    QTest::newRow("zeros and gaps leave rows out")
        << QVariantMap{{"codec", ""}, {"profile", "Main"}, {"sampleRate", 0}, {"channels", 0}, {"bitDepth", 0},
                       {"bitrate", 0}, {"durationMs", 0}, {"compression", ""}}
        << true << QStringList{"File size=1.50 MiB", "Metadata=MP4 tags"};
    // The size text is passed in for every row of this table, so leaving it out here depends on
    // the loaded flag alone.
    QTest::newRow("no file, no size")
        << QVariantMap{{"sampleRate", 22050}} << false << QStringList{"Sample rate=22.05 kHz", "Metadata=MP4 tags"};
}

void TestWindowPanels::inspectorFormatsItsNumbers()
{
    QFETCH(QVariantMap, technical);
    QFETCH(bool, loaded);
    QFETCH(QStringList, expected);
    QQuickItem* panel = item("inspectorPanel");
    QVERIFY(panel);
    QVariant result;
    // Calls the panel's QML function directly, so values that no generated file has can be tried.
    // Untyped parameters of a QML function are QVariants to C++, so each argument is passed as
    // one; with other types the call would not find the function, and QVERIFY would fail.
    QVERIFY(QMetaObject::invokeMethod(panel, "rowsFor", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, technical),
                                      Q_ARG(QVariant, loaded), Q_ARG(QVariant, QStringLiteral("1.50 MiB")),
                                      Q_ARG(QVariant, QStringLiteral("MP4 tags"))));
    QStringList shown;
    for (const QVariant& row : result.toList()) {
        const QVariantMap entry = row.toMap();
        shown.append(entry.value("label").toString() + QLatin1Char('=') + entry.value("value").toString());
    }
    QCOMPARE(shown, expected);
}

void TestWindowPanels::inspectorWithoutAFile()
{
    QQuickItem* path = item("inspectorPath");
    QVERIFY(path);
    QCOMPARE(path->property("text").toString(), QString());
    QCOMPARE(path->property("placeholderText").toString(), QStringLiteral("Open a file to inspect it"));
    QCOMPARE(inspectorRows(), (QMap<QString, QString>()));
    const QStringList texts = inspectorTexts();
    QCOMPARE(texts, (QStringList{"File", "Open a file to inspect it", "Open Folder"}));
    QList<QQuickItem*> buttons;
    QList<QQuickItem*> pending{item("inspectorPanel")};
    // Unlike inspectorTexts(), this walk also enters hidden items, so the count of one covers the
    // whole panel. The button is kept for the rest of the test, which is possible because opening
    // a file does not replace the window.
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->inherits("QQuickAbstractButton") && candidate->property("text") == "Open Folder")
            buttons.append(candidate);
        pending.append(candidate->childItems());
    }
    QCOMPARE(buttons.size(), 1);
    QQuickItem* openFolder = buttons.first();
    QVERIFY(!openFolder->isEnabled());

    // With a file the button hands its folder to the desktop.
    fixtures::UrlRecorder recorder;
    // Must be in place before the click, so that the request is recorded and no real file manager
    // opens.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    QVERIFY(openInWindow(mp3_));
    QTRY_VERIFY(openFolder->isEnabled());
    click(openFolder);
    QTRY_COMPARE(recorder.urls.size(), 1);
    QCOMPARE(recorder.urls.first(), QUrl::fromLocalFile(QFileInfo(QFileInfo(mp3_).canonicalFilePath()).absolutePath()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // Without a file manager the window says so and where the file is.
    click(openFolder);
    // With the handler removed the request goes to the desktop itself. This step expects that to
    // fail, so it holds only where nothing can open a folder.
    QTRY_COMPARE(document()->status(), "No file manager is available to open the folder. The file is at: " +
                                           QFileInfo(mp3_).canonicalFilePath());
}

void TestWindowPanels::inspectorNeedsNoTools()
{
    // No ffmpeg or ffprobe on the search path: the properties are read
    // in-process all the same.
    const QString tools = QDir(dir_.path()).filePath(QStringLiteral("no-tools"));
    QVERIFY(QDir().mkpath(tools));
    // Replaces the path completely, unlike the slow tool's test, which puts its folder in front.
    // cleanup() puts the old path back.
    qputenv("PATH", QFile::encodeName(tools));
    // Confirms the premise: with a tool still in reach, the rest would not show that the
    // properties are read without one.
    QVERIFY(QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty());

    QVERIFY(openInWindow(mp3_));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QStringList order;
    const QMap<QString, QString> rows = inspectorRows(&order);
    QCOMPARE(order.first(), QStringLiteral("Codec"));
    QCOMPARE(rows.value("Codec"), QStringLiteral("MP3"));
    QCOMPARE(rows.value("Metadata"), QStringLiteral("ID3v2.3 + v1.1"));
    QVERIFY(!inspectorTexts().contains(QStringLiteral("FFprobe is needed to inspect technical audio properties.")));
}

void TestWindowPanels::inspectorFollowsItsActionAndTheRoom()
{
    QQuickItem* rail = item("inspectorRail");
    QQuickItem* row = item("workspace");
    QQuickItem* editors = item("metaScroll");
    QVERIFY(rail && row && editors);
    // The editors and the shown inspector share the row's width.
    const auto laidOut = [rail, row, editors] {
        // The 12 is the gap between the editors and the inspector. In a row 1200 wide with an
        // inspector of 320, the editors get 1200 - 332 = 868; with the inspector hidden they get
        // the full width. The second condition keeps a shown inspector at the right edge.
        const qreal inspector = rail->isVisible() ? rail->width() + 12 : 0;
        return qAbs(editors->width() + inspector - row->width()) < 0.5
               && (!rail->isVisible() || qAbs(rail->x() + rail->width() - row->width()) < 0.5);
    };
    QVERIFY(rail->isVisible());
    QVERIFY(laidOut());
    QVERIFY(rail->width() >= 280 && rail->width() <= 350);

    QObject* action = windowAction(QStringLiteral("Show Inspector"));
    QVERIFY(action);
    QCOMPARE(action->property("checkable"), QVariant(true));
    QCOMPARE(action->property("checked"), QVariant(true));
    QVERIFY(QMetaObject::invokeMethod(action, "trigger"));
    // The property and the check mark change within the call and are compared directly. The layout
    // follows later, so it is waited for.
    QCOMPARE(window()->property("inspectorVisible"), QVariant(false));
    QCOMPARE(action->property("checked"), QVariant(false));
    QTRY_VERIFY(!rail->isVisible());
    QTRY_VERIFY(laidOut());
    QVERIFY(QMetaObject::invokeMethod(action, "trigger"));
    QCOMPARE(window()->property("inspectorVisible"), QVariant(true));
    QCOMPARE(action->property("checked"), QVariant(true));
    QTRY_VERIFY(rail->isVisible());
    QTRY_VERIFY(laidOut());

    // The window decides, the action follows, and it is always enabled.
    window()->setProperty("inspectorVisible", false);
    // The action has already been triggered twice here, so this also shows that triggering has not
    // cut its check mark loose from the window's property.
    QCOMPARE(action->property("checked"), QVariant(false));
    window()->setProperty("inspectorVisible", true);
    QCOMPARE(action->property("checked"), QVariant(true));

    // A narrow Meta row leaves the inspector out without switching it off.
    window()->resize(1000, 860);
    QTRY_VERIFY(!rail->isVisible());
    QTRY_VERIFY(laidOut());
    // Too little room hides the inspector but leaves the user's choice alone, which is why it
    // returns by itself at the larger width.
    QCOMPARE(action->property("checked"), QVariant(true));
    window()->resize(1280, 860);
    QTRY_VERIFY(rail->isVisible());
    QTRY_VERIFY(laidOut());

    // Settings… waits for the gates; Show Inspector does not.
    QObject* settings = windowAction(QStringLiteral("Settings…"));
    QVERIFY(settings);
    QCOMPARE(settings->property("shortcut").toString(), QStringLiteral("Ctrl+,"));
    QVERIFY(settings->property("enabled").toBool());
    QVERIFY(openSettings());
    QVERIFY(!settings->property("enabled").toBool());
    QVERIFY(action->property("enabled").toBool());
    // The lower half of the dialog, for people to judge.
    reveal(settingsControl("QQuickButton", QStringLiteral("Restore Good Defaults")));
    QVERIFY(!shot(QStringLiteral("settings-dialog-appearance.png")).isEmpty());
    // Closes with the button, since settingsTakeEffectAtOnce already covers Escape.
    click(fixtures::buttonInPopupOf(item("setting_backupBeforeWrite"), QStringLiteral("Close")));
    QObject* panel = fixtures::findInWindow(window(), "settingsPanel");
    QTRY_VERIFY(!panel->property("visible").toBool());
    QTRY_VERIFY(settings->property("enabled").toBool());
}

// The rows of one file, replaced by another file's while the inspector is
// out of the row (switched off, then too narrow): the window lays the rail
// out again at each size and it shows the second file's rows.
void TestWindowPanels::inspectorRowsReplacedWhileHidden()
{
    QQuickItem* rail = item("inspectorRail");
    QVERIFY(rail);
    QVERIFY(openInWindow(mp3_));
    QTRY_COMPARE(inspectorRows().value("Codec"), QStringLiteral("MP3"));

    // The first way out of the row: switched off. The window is also resized while the second file
    // is open and the inspector is hidden, so the inspector returns to both new rows and a new
    // size.
    window()->setProperty("inspectorVisible", false);
    QTRY_VERIFY(!rail->isVisible());
    QVERIFY(openInWindow(flac_));
    window()->resize(1100, 760);
    QVERIFY(fixtures::waitForFrame(window()));
    window()->setProperty("inspectorVisible", true);
    window()->resize(1280, 860);
    QTRY_VERIFY(rail->isVisible());
    QVERIFY(fixtures::waitForFrame(window()));
    QTRY_COMPARE(inspectorRows().value("Codec"), QStringLiteral("FLAC"));

    // The second way out: the row is too narrow while the inspector stays switched on, so the
    // wider window alone brings it back.
    window()->resize(1000, 860);
    QTRY_VERIFY(!rail->isVisible());
    QVERIFY(openInWindow(dsf_));
    window()->resize(1280, 900);
    QTRY_VERIFY(rail->isVisible());
    QVERIFY(fixtures::waitForFrame(window()));
    // The DSF file is recognised by its tags: "ID3v2" differs from the "Vorbis comments" of the
    // FLAC file shown before it.
    QTRY_COMPARE(inspectorRows().value("Metadata"), QStringLiteral("ID3v2"));
    window()->resize(1280, 860);
    // Draws the last size before the test ends, so that a warning from this layout is still
    // counted by cleanup().
    QVERIFY(fixtures::waitForFrame(window()));
}

// Provides main() for this class. The moc output is included after the class because Q_OBJECT is
// used in a source file and the generated code needs the full definition. The members defined
// further down are unaffected by that order.
QTEST_MAIN(TestWindowPanels)
#include "tst_window_panels.moc"


// The scale of the screen (QT_SCALE_FACTOR) is set once for a process: each
// row runs the check below in a process of its own at that scale.
void TestWindowPanels::dialogsDrawAtEveryScale_data()
{
    QTest::addColumn<QByteArray>("scale");
    for (const char* scale : {"1", "1.25", "1.5", "2"})
        QTest::newRow(scale) << QByteArray(scale);
}

void TestWindowPanels::dialogsDrawAtEveryScale()
{
    QFETCH(QByteArray, scale);
    // A screen that holds the window whole at that scale: where the screen
    // is short, the dialogs scroll, which the layout tests check.
    const QString config = dir_.filePath(QStringLiteral("screen-%1.json").arg(QString::fromLatin1(scale)));
    // The largest case sets the size: at scale 2, a window of 1280 by 860 needs 2560 by 1720
    // device pixels, which this screen just holds in width.
    QVERIFY(fixtures::writeAll(config, R"({"windowFrameMargins": false, "screens": [{"name": "wide", "x": 0, "y": 0,
        "width": 2560, "height": 1920, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})"));
    const fixtures::ChildRun run =
        fixtures::runAtScale(config, scale, {QStringLiteral("dialogsDrawAtTheScaleOfThisProcess")}, 300000);
    const QByteArray& output = run.output;
    QVERIFY2(run.passed, output.constData());
    // A skipped test also ends its process without an error. Looking for the PASS line shows that
    // the check really ran at this scale.
    QVERIFY2(output.contains("PASS   : TestWindowPanels::dialogsDrawAtTheScaleOfThisProcess()"), output.constData());
}

// The open dialog that holds `control` is drawn: the control is in sight,
// and neither the dialog's body nor the control is left black, as a body
// the renderer failed to draw is.
void TestWindowPanels::checkDialogDrawn(QQuickItem* shown, const QString& name)
{
    QVERIFY2(shown, qPrintable(name));
    QTRY_VERIFY2(fixtures::inSight(shown), qPrintable(name));
    QQuickItem* popup = shown;
    // Climbs from the control to the item that holds the whole dialog, whose contentItem is the
    // body measured below.
    while (popup && !popup->inherits("QQuickPopupItem"))
        popup = popup->parentItem();
    QVERIFY(popup);
    QVERIFY(fixtures::waitForFrame(window()));
    const QImage frame = window()->grabWindow();
    // The picture is in device pixels.
    const qreal ratio = qreal(frame.width()) / window()->width();
    const auto blackShare = [&frame, ratio](const QRectF& area) {
        // A QRect made from two corners includes both, hence the -1. An area from 10 to 20 at a
        // ratio of 1.5 covers pixels 15 to 29, which are 15 pixels, or 10 times 1.5. Parts outside
        // the picture are cut off.
        const QRect pixels = QRect(QPoint(qRound(area.left() * ratio), qRound(area.top() * ratio)),
                                   QPoint(qRound(area.right() * ratio) - 1, qRound(area.bottom() * ratio) - 1))
                                 .intersected(frame.rect());
        qint64 black = 0;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                black += (frame.pixel(x, y) & 0xFFFFFF) == 0 ? 1 : 0;
        }
        // An area with no pixels in the picture counts as fully black, so an item outside it fails
        // the check and there is no division by zero.
        return pixels.isEmpty() ? 1.0 : double(black) / (pixels.width() * pixels.height());
    };
    QQuickItem* body = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(body);
    const double bodyBlack = blackShare(fixtures::sceneRect(body));
    const double controlBlack = blackShare(fixtures::sceneRect(shown));
    // The body may contain a little black, so it has a limit of 5 percent, while the control may
    // have none. The picture is saved before the checks because a failing one returns at once.
    if (bodyBlack >= 0.05 || controlBlack > 0)
        shot(QStringLiteral("dialog-%1-at-%2.png").arg(name, qEnvironmentVariable("QT_SCALE_FACTOR")));
    QVERIFY2(bodyBlack < 0.05, qPrintable(QStringLiteral("%1: %2 of the body black").arg(name).arg(bodyBlack)));
    QVERIFY2(controlBlack == 0, qPrintable(QStringLiteral("%1: %2 black").arg(name).arg(controlBlack)));
}

// Settings, the structure check and About drawn whole at the scale of this
// process (run by dialogsDrawAtEveryScale, one process for each scale).
void TestWindowPanels::dialogsDrawAtTheScaleOfThisProcess()
{
    // In an ordinary run without a scale set, the test is skipped here. The processes that
    // dialogsDrawAtEveryScale starts have the variable set and go on.
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        QSKIP("Runs in the processes dialogsDrawAtEveryScale starts, one for each scale.");
    QVERIFY(openInWindow(mp3_));

    QVERIFY(openSettings());
    checkDialogDrawn(item("setting_backupBeforeWrite"), QStringLiteral("settings"));
    QTest::keyClick(window(), Qt::Key_Escape);
    QObject* settings = fixtures::findInWindow(window(), "settingsPanel");
    QTRY_VERIFY(!settings->property("visible").toBool());

    // Brings up the section that holds the button clicked next; click() waits until that button is
    // visible and laid out.
    item("metadataPanel")->setProperty("currentSection", 10);
    click(item("chapterCheckStructureButton"));
    QObject* structure = fixtures::findInWindow(window(), "structureCheckDialog");
    QVERIFY(structure);
    QTRY_VERIFY(structure->property("opened").toBool());
    checkDialogDrawn(item("checkCurrentStructureButton"), QStringLiteral("structure-check"));
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!structure->property("visible").toBool());

    // The About dialog is reached through the window's QML context and opened by its own method,
    // so this check does not depend on a menu.
    QQmlExpression aboutDialog(qmlContext(window()), window(), QStringLiteral("dialogs.aboutDialog"));
    QObject* about = aboutDialog.evaluate().value<QObject*>();
    QVERIFY(about);
    QMetaObject::invokeMethod(about, "open");
    QTRY_VERIFY(about->property("opened").toBool());
    auto* footer = about->property("footer").value<QQuickItem*>();
    QVERIFY(footer);
    // The footer serves only to name the dialog in which the OK button is searched. The dialog is
    // left open, and cleanup() destroys it with the session.
    checkDialogDrawn(fixtures::buttonInPopupOf(footer, QStringLiteral("OK")), QStringLiteral("about"));
}
