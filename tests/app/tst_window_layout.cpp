// The window at the smallest size its screen allows, at every text size it
// offers: on the usual screen (800 x 640 points) and on a screen of 1600 x
// 1000 pixels at twice the scale (800 x 500 points, run in a process of its
// own). In each workspace every text and control is in sight once the views
// that hold it are scrolled to it, none is drawn over another, texts read
// whole, and each view that continues beyond its edge shows its scroll bar.
// The window's least size fits the screen, and every dialog keeps its
// buttons in sight (the batch editor's while its body scrolls). On screens
// at 2 and 1.5 times the scale, the window maximised and at its least size
// lies within the screen, and what its controls need beyond it scrolls.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "document/audio_document.h"
#include "open_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// Whether this process runs the checks on the short screen at twice the
// scale (started by onAShortScreenAtTwiceTheScale).
bool onShortScreen()
{
    return qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2");
}

QString nameOf(const QQuickItem* item)
{
    if (!item->objectName().isEmpty())
        return item->objectName();
    const QString text = item->property("text").toString();
    return text.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : text;
}

// The part of `item` a user sees: its rectangle in the scene within the
// window and every item on its way up that clips.
QRectF shownRect(const QQuickItem* item)
{
    QRectF rect = fixtures::sceneRect(item).intersected(QRectF(0, 0, item->window()->width(), item->window()->height()));
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        if (at->clip())
            rect = rect.intersected(at->mapRectToScene(at->clipRect()));
    }
    return rect;
}

// Whether the part of `item` a user sees starts at its top and spans its
// whole width: how an item taller than the views that hold it reads.
bool shownFromItsTop(const QQuickItem* item)
{
    const QRectF seen = shownRect(item);
    const QRectF whole = fixtures::sceneRect(item);
    return seen.top() <= whole.top() + 0.5 && seen.left() <= whole.left() + 0.5 && seen.right() >= whole.right() - 0.5;
}

// Where `item` stands in the scene, for a message.
QString placeText(const QQuickItem* item)
{
    const QRectF whole = fixtures::sceneRect(item);
    return QStringLiteral("%1, %2, %3 x %4").arg(whole.x()).arg(whole.y()).arg(whole.width()).arg(whole.height());
}

bool isText(const QQuickItem* item)
{
    return (item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"))
           && !item->inherits("QQuickPlaceholderText");
}

// What a user reads or works: each shown text, and each control that takes
// input (a button, a selector, a box, a slider), taken whole, under `root`.
QList<QQuickItem*> shownParts(QQuickItem* root)
{
    QList<QQuickItem*> parts;
    QList<QQuickItem*> pending{root};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (!candidate->isVisible() || candidate->opacity() <= 0 || candidate->inherits("QQuickPlaceholderText")
            || candidate->inherits("QQuickScrollBar") || (candidate != root && candidate->inherits("QQuickPopupItem")))
            continue;
        const bool control = candidate->inherits("QQuickAbstractButton") || candidate->inherits("QQuickComboBox")
                             || candidate->inherits("QQuickSpinBox") || candidate->inherits("QQuickSlider")
                             || candidate->inherits("QQuickTabBar");
        if (control || (isText(candidate) && !candidate->property("text").toString().isEmpty())) {
            if (candidate->width() > 0 && candidate->height() > 0)
                parts.append(candidate);
            continue;
        }
        pending.append(candidate->childItems());
    }
    return parts;
}

// The flickable views that hold `item`, the innermost first.
QList<QQuickItem*> viewsHolding(const QQuickItem* item)
{
    QList<QQuickItem*> views;
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        if (at->inherits("QQuickFlickable"))
            views.append(at);
    }
    return views;
}

// The views named with what holds each and its height, for a message.
QString viewsText(const QList<QQuickItem*>& views)
{
    QStringList named;
    for (const QQuickItem* view : views)
        named.append(QStringLiteral("%1 in %2 (%3 of %4 high)")
                         .arg(nameOf(view), nameOf(view->parentItem()))
                         .arg(view->height())
                         .arg(view->property("contentHeight").toReal()));
    return named.join(QStringLiteral(", "));
}

// Scrolls each view that holds `item`, the innermost first, just enough to
// show it (its start, where it is larger than the view), as the keyboard's
// reach does, sideways too; whether any view moved.
bool scrollTo(QQuickItem* item)
{
    bool moved = false;
    for (QQuickItem* view : viewsHolding(item)) {
        auto* content = view->property("contentItem").value<QQuickItem*>();
        const QPointF place = item->mapToItem(content, QPointF(0, 0));
        // Along one axis: the view's position that shows the span from
        // `start` of `length`, within its bounds.
        const auto reach = [view](const char* position, const char* origin, const char* size, qreal viewSize,
                                  qreal start, qreal length) {
            const qreal first = view->property(origin).toReal();
            const qreal last = first + std::max(0.0, view->property(size).toReal() - viewSize);
            qreal at = view->property(position).toReal();
            if (start + length > at + viewSize)
                at = start + length - viewSize;
            if (start < at)
                at = start;
            at = std::clamp(at, first, std::max(first, last));
            if (qAbs(at - view->property(position).toReal()) < 0.5)
                return false;
            view->setProperty(position, at);
            return true;
        };
        moved = reach("contentY", "originY", "contentHeight", view->height(), place.y(), item->height()) || moved;
        moved = reach("contentX", "originX", "contentWidth", view->width(), place.x(), item->width()) || moved;
    }
    return moved;
}

// The vertical scroll bar of the flickable `view`: attached to it, or that
// of the scroll view around it.
QQuickItem* scrollBarOf(QQuickItem* view)
{
    for (QQuickItem* holder : {view, view->parentItem()}) {
        for (QQuickItem* child : holder ? holder->childItems() : QList<QQuickItem*>()) {
            if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == Qt::Vertical)
                return child;
        }
    }
    return nullptr;
}

}  // namespace

class TestWindowLayout : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void workspacesUsable_data();
    void workspacesUsable();
    void dialogsWithinTheScreen_data();
    void dialogsWithinTheScreen();
    void batchButtonsStayInSight_data();
    void batchButtonsStayInSight();
    void onAShortScreenAtTwiceTheScale();
    void windowWithinTheScreen_data();
    void windowWithinTheScreen();

private:
    QQuickWindow* window() const { return session_->window(); }
    AudioDocument* document() const { return session_->document(); }
    QQuickItem* item(const char* name) const;
    void start(int files);
    void toSmallestWindow();
    void startSmallest(int adjustment);
    QObject* openBatchEditor();
    void checkUsable(QQuickItem* root, const QString& where);
    void checkWithinTheScreen(const QString& where);
    QString shot(const QString& name);

    QTemporaryDir dir_;
    QString mp3_;
    std::unique_ptr<sablecrest::EditorSession> session_;
};

void TestWindowLayout::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    fixtures::installQmlWarningRecorder();
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    QVERIFY(dir_.isValid());
    mp3_ = fixtures::renderTone(dir_.path(), QStringLiteral("Night Drive.mp3"),
                                {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-metadata",
                                 "title=Night Drive", "-metadata", "artist=Mara Quell"});
    QVERIFY(!mp3_.isEmpty());
}

void TestWindowLayout::init()
{
    fixtures::qmlWarnings().clear();
}

void TestWindowLayout::cleanup()
{
    session_.reset();
    QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
}

QQuickItem* TestWindowLayout::item(const char* name) const
{
    if (QQuickItem* found = fixtures::itemInWindow(window(), name))
        return found;
    return fixtures::itemInScene(window(), name);
}

QString TestWindowLayout::shot(const QString& name)
{
    return fixtures::saveScreenshot(window(), name);
}

// Opens the window on `files` copies of the song, one with a long name.
void TestWindowLayout::start(int files)
{
    session_ = std::make_unique<sablecrest::EditorSession>(true);
    QVERIFY(session_->load());
    window()->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    static int round = 0;
    const QString folder = dir_.filePath(QString::number(++round));
    QVERIFY(QDir().mkpath(folder));
    const QStringList names{QStringLiteral("Night Drive.mp3"),
                            QStringLiteral("A Rather Long Second Song Title (Extended Karaoke Mix).mp3"),
                            QStringLiteral("Third Song.mp3")};
    QList<QUrl> urls;
    for (int i = 0; i < files; ++i) {
        const QString copy = folder + QLatin1Char('/') + names.at(i);
        QVERIFY(QFile::copy(mp3_, copy));
        urls.append(QUrl::fromLocalFile(copy));
    }
    session_->openFiles(urls);
    AudioDocument* opened = document();
    QVERIFY(QTest::qWaitFor([opened, files] { return opened->files().size() == files && opened->loaded()
                                                     && !opened->busy(); },
                            30000));
}

// Sizes the window to the least its screen allows, once that fits the
// screen with the window's frame, and checks it is there.
void TestWindowLayout::toSmallestWindow()
{
    QScreen* screen = window()->screen();
    const QMargins frame = window()->frameMargins();
    const QSize least = window()->minimumSize();
    const QRect room = screen->availableGeometry();
    QVERIFY2(least.width() + frame.left() + frame.right() <= room.width()
                 && least.height() + frame.top() + frame.bottom() <= room.height(),
             qPrintable(QStringLiteral("least %1 x %2 on a screen of %3 x %4")
                            .arg(least.width()).arg(least.height()).arg(room.width()).arg(room.height())));
    // Where the screen has the room, the least size stays 800 x 640.
    if (room.width() >= 800 + frame.left() + frame.right())
        QCOMPARE(least.width(), 800);
    if (room.height() >= 640 + frame.top() + frame.bottom())
        QCOMPARE(least.height(), 640);
    window()->resize(least);
    window()->setPosition(room.topLeft() + QPoint(frame.left(), frame.top()));
    QTRY_COMPARE(window()->size(), least);
    QVERIFY(room.contains(window()->frameGeometry()));
}

// Opens the window on three files at the text size `adjustment`, at the
// least size its screen allows.
void TestWindowLayout::startSmallest(int adjustment)
{
    start(3);
    document()->setSetting(QStringLiteral("fontAdjustment"), adjustment);
    toSmallestWindow();
}

// Opens the batch editor as the window's command does; null when it does
// not open.
QObject* TestWindowLayout::openBatchEditor()
{
    QQmlExpression open(qmlContext(window()), window(), QStringLiteral("dialogs.openBatchEditor()"));
    open.evaluate();
    QObject* editor = nullptr;
    const bool opened = QTest::qWaitFor([&] {
        return (editor = fixtures::findInWindow(window(), "batchEditor")) && editor->property("opened").toBool();
    });
    return opened ? editor : nullptr;
}

// Every text and control under `root` is in sight once the views that hold
// it are scrolled to it, texts whole; at the views' first place no two are
// drawn over each other; a view that holds one beyond its edge shows its
// scroll bar.
void TestWindowLayout::checkUsable(QQuickItem* root, const QString& where)
{
    QVERIFY2(root && root->isVisible(), qPrintable(where));
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    const QList<QQuickItem*> parts = shownParts(root);
    QVERIFY2(!parts.isEmpty(), qPrintable(where));
    // Drawn over each other where they stand.
    for (int first = 0; first < parts.size(); ++first) {
        const QRectF one = shownRect(parts[first]);
        for (int second = first + 1; second < parts.size(); ++second) {
            const QRectF shared = one.intersected(shownRect(parts[second]));
            QVERIFY2(shared.width() <= 0.5 || shared.height() <= 0.5,
                     qPrintable(QStringLiteral("%1: %2 over %3")
                                    .arg(where, nameOf(parts[first]), nameOf(parts[second]))));
        }
    }
    for (QQuickItem* part : parts) {
        const QString name = where + QStringLiteral(": ") + nameOf(part);
        // A view that continues beyond its edge says so.
        for (QQuickItem* view : viewsHolding(part)) {
            if ((!view->clip() && !view->parentItem()->clip())
                || view->property("contentHeight").toReal() <= view->height() + 1)
                continue;
            QQuickItem* bar = scrollBarOf(view);
            auto* handle = bar ? bar->property("contentItem").value<QQuickItem*>() : nullptr;
            QVERIFY2(bar && bar->isVisible() && handle && handle->opacity() > 0,
                     qPrintable(name + QStringLiteral(" in a view without its scroll bar: ") + viewsText({view})));
        }
        // A list lays out the rows it scrolled to before it is drawn.
        if (scrollTo(part))
            QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        // A text taller than the view that holds it is read by scrolling
        // through it: from its top, as much of it as the view shows.
        const QList<QQuickItem*> views = viewsHolding(part);
        const bool read = isText(part) && !views.isEmpty() && part->height() > views.first()->height()
                              ? shownFromItsTop(part) && shownRect(part).height() >= views.first()->height() - 0.5
                              : fixtures::inSight(part);
        QVERIFY2(read, qPrintable(QStringLiteral("%1 at %2, out of sight in %3")
                                      .arg(name, placeText(part), viewsText(views))));
        // Texts whole: not cut, nor wider than their place; a text elided in
        // its middle (a path, a file's name) keeps a readable share. A line
        // of input scrolls within itself.
        if (!part->inherits("QQuickText"))
            continue;
        const int elide = part->property("elide").toInt();
        if (elide == Qt::ElideNone || elide == Qt::ElideRight)
            QVERIFY2(!part->property("truncated").toBool(), qPrintable(name + QStringLiteral(" cut")));
        else
            QVERIFY2(part->width() >= 120, qPrintable(name + QStringLiteral(" elided to a sliver")));
        if (elide == Qt::ElideNone)
            QVERIFY2(part->property("contentWidth").toReal() <= part->width() + 0.5,
                     qPrintable(name + QStringLiteral(" wider than its place")));
    }
}

void TestWindowLayout::workspacesUsable_data()
{
    QTest::addColumn<int>("workspace");
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("adjustment");
    const char* const names[] = {"Audio", "Meta", "Files"};
    for (const int workspace : {0, 1, 2}) {
        for (const int adjustment : {12, 4, -4}) {
            const char* text = adjustment == 12 ? "largest text" : adjustment == 4 ? "default text" : "smallest text";
            QTest::addRow("%s, %s", names[workspace], text) << workspace << 0 << adjustment;
        }
    }
    // The other pages of Meta, at the largest text.
    const QList<QPair<int, const char*>> sections{{1, "Credits"}, {2, "Values"},   {3, "Custom"},  {4, "Artwork"},
                                                  {5, "Raw"},     {9, "Lyrics"},   {10, "Chapters"}};
    for (const auto& [section, name] : sections)
        QTest::addRow("Meta %s, largest text", name) << 1 << section << 12;
}

// Each workspace beside the rail of three files, in the smallest window.
void TestWindowLayout::workspacesUsable()
{
    QFETCH(int, workspace);
    QFETCH(int, section);
    QFETCH(int, adjustment);
    start(3);
    window()->setProperty("workspaceIndex", workspace);
    if (workspace == 1) {
        QTRY_VERIFY(item("metadataPanel"));
        item("metadataPanel")->setProperty("currentSection", section);
    }
    document()->setSetting(QStringLiteral("fontAdjustment"), adjustment);
    toSmallestWindow();
    QQuickItem* rail = item("fileRail");
    QTRY_VERIFY(rail->width() >= 208 && rail->width() == rail->property("openWidth").toReal());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    shot(QStringLiteral("layout-%1%2.png")
             .arg(QString::fromLatin1(QTest::currentDataTag()), onShortScreen() ? "-2x" : "")
             .replace(QLatin1Char(' '), QLatin1Char('-'))
             .remove(QLatin1Char(',')));
    QList<QPair<QQuickItem*, QString>> areas{{rail, QStringLiteral("rail")}};
    const char* panel = workspace == 0 ? "audioPanel" : workspace == 1 ? "workspace" : "filesPanel";
    areas.append({item(panel), QString::fromLatin1(panel)});
    if (workspace == 0)
        areas.append({item("playbackPanel"), QStringLiteral("playback")});
    if (workspace == 1)
        areas.append({item("statusFooter"), QStringLiteral("footer")});
    for (const auto& [area, name] : areas) {
        checkUsable(area, name);
        if (QTest::currentTestFailed())
            return;
    }
    // The footer's message, short here, reads on one line rather than a
    // word to a line beside the commands.
    if (workspace == 1) {
        QQuickItem* message = item("footerStatusLabel");
        QCOMPARE(message->property("text").toString(), document()->status());
        QCOMPARE(message->property("lineCount").toInt(), 1);
    }
    // The timeline a user edits on is seen whole.
    if (workspace == 0) {
        QQuickItem* timeline = item("waveformTimeline");
        QVERIFY(timeline);
        scrollTo(timeline);
        QVERIFY(fixtures::waitForFrame(window()));
        QVERIFY(fixtures::inSight(timeline));
    }
}

void TestWindowLayout::dialogsWithinTheScreen_data()
{
    QTest::addColumn<int>("adjustment");
    QTest::newRow("largest text") << 12;
    QTest::newRow("default text") << 4;
}

// Every dialog of the window (and the batch editor, a modal panel), made by
// showing every workspace and page once, opened in the smallest window: it
// lies inside the window, and its texts and controls, its buttons among
// them, are in sight once its views are scrolled to them.
void TestWindowLayout::dialogsWithinTheScreen()
{
    QFETCH(int, adjustment);
    startSmallest(adjustment);
    // Every workspace and page makes its dialogs.
    for (const int workspace : {2, 1}) {
        window()->setProperty("workspaceIndex", workspace);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    }
    for (const int section : {2, 3, 9, 10}) {
        item("metadataPanel")->setProperty("currentSection", section);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    }
    item("metadataPanel")->setProperty("currentSection", 0);
    QObject* batch = openBatchEditor();
    QVERIFY(batch);
    QMetaObject::invokeMethod(batch, "close");
    QTRY_VERIFY(!batch->property("visible").toBool());

    QList<QObject*> popups;
    for (QObject* root : {static_cast<QObject*>(window()), static_cast<QObject*>(window()->contentItem())}) {
        for (QObject* candidate : root->findChildren<QObject*>()) {
            const bool dialog = candidate->inherits("QQuickDialog")
                                || (candidate->inherits("QQuickPopup") && candidate->property("modal").toBool()
                                    && !candidate->inherits("QQuickMenu"));
            if (dialog && !popups.contains(candidate))
                popups.append(candidate);
        }
    }
    QVERIFY(popups.size() >= 15);
    QStringList names;
    for (QObject* popup : std::as_const(popups)) {
        const QString name = popup->objectName().isEmpty() ? popup->property("title").toString() : popup->objectName();
        names.append(name);
        QMetaObject::invokeMethod(popup, "open");
        QTRY_VERIFY2(popup->property("opened").toBool(), qPrintable(name));
        auto* content = popup->property("contentItem").value<QQuickItem*>();
        QVERIFY2(content && content->parentItem(), qPrintable(name));
        QQuickItem* frame = content->parentItem();
        QVERIFY2(QRectF(0, 0, window()->width(), window()->height())
                     .adjusted(-0.5, -0.5, 0.5, 0.5)
                     .contains(fixtures::sceneRect(frame)),
                 qPrintable(name + QStringLiteral(" runs out of the window")));
        shot(QStringLiteral("dialog-%1-%2%3.png")
                 .arg(name, QString::fromLatin1(QTest::currentDataTag()), onShortScreen() ? "-2x" : "")
                 .replace(QLatin1Char(' '), QLatin1Char('-')));
        checkUsable(frame, name);
        if (QTest::currentTestFailed())
            return;
        QMetaObject::invokeMethod(popup, "close");
        QTRY_VERIFY2(!popup->property("visible").toBool(), qPrintable(name));
    }
    qInfo("dialogs: %s", qPrintable(names.join(QStringLiteral(", "))));
}

void TestWindowLayout::batchButtonsStayInSight_data()
{
    dialogsWithinTheScreen_data();
}

// The batch editor in the smallest window: Close and Apply are in sight as
// it opens and stay there while its views are scrolled to each field row in
// turn; the field rows scroll in a box of their own only where the body
// around it does not scroll too.
void TestWindowLayout::batchButtonsStayInSight()
{
    QFETCH(int, adjustment);
    startSmallest(adjustment);
    QVERIFY(openBatchEditor());
    QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
    QVERIFY(fixtures::waitForFrame(window()));
    shot(QStringLiteral("batch-smallest-%1%2.png")
             .arg(QString::fromLatin1(QTest::currentDataTag()), onShortScreen() ? "-2x" : "")
             .replace(QLatin1Char(' '), QLatin1Char('-')));

    QQuickItem* apply = item("applyBatchButton");
    QVERIFY(apply);
    QQuickItem* close = fixtures::buttonInPopupOf(apply, QStringLiteral("Close"));
    QVERIFY(close);
    const auto buttonsInSight = [&] { return fixtures::inSight(close) && fixtures::inSight(apply); };
    QVERIFY2(buttonsInSight(), qPrintable(QStringLiteral("Close at %1, Apply at %2 in a window %3 high")
                                              .arg(fixtures::sceneRect(close).bottom())
                                              .arg(fixtures::sceneRect(apply).bottom())
                                              .arg(window()->height())));

    QList<QQuickItem*> rows;
    for (const char* key : {"title", "artist", "album", "year", "track", "genre", "comment"})
        rows.append(item(qPrintable(QStringLiteral("batchAction_") + QLatin1String(key)))->parentItem());
    const QList<QQuickItem*> views = viewsHolding(rows.first());
    QCOMPARE(views.size(), 2);
    const auto scrolls = [](const QQuickItem* view) {
        return view->property("contentHeight").toReal() > view->height() + 0.5;
    };
    QVERIFY2(!scrolls(views.first()) || !scrolls(views.last()), qPrintable(viewsText(views)));
    for (QQuickItem* row : std::as_const(rows)) {
        scrollTo(row);
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));
        QVERIFY2(fixtures::inSight(row), qPrintable(nameOf(row->childItems().value(0))));
        QVERIFY2(buttonsInSight(), qPrintable(nameOf(row->childItems().value(0))));
    }
}

// The checks above on a screen of 1600 x 1000 pixels at twice the scale: a
// process of their own, as the scale is set once for a process.
void TestWindowLayout::onAShortScreenAtTwiceTheScale()
{
    if (onShortScreen())
        QSKIP("This process is the one it starts.");
    const QString config = dir_.filePath(QStringLiteral("short-screen.json"));
    QVERIFY(fixtures::writeAll(config, R"({"screens": [{"name": "short", "x": 0, "y": 0, "width": 1600,
        "height": 1000, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})"));
    const fixtures::ChildRun run = fixtures::runAtScale(
        config, "2",
        {QStringLiteral("workspacesUsable"), QStringLiteral("dialogsWithinTheScreen"),
         QStringLiteral("batchButtonsStayInSight")},
        600000);
    const QByteArray& output = run.output;
    QVERIFY2(run.passed, output.constData());
    QVERIFY2(output.contains("PASS   : TestWindowLayout::workspacesUsable(Files, largest text)")
                 && output.contains("PASS   : TestWindowLayout::dialogsWithinTheScreen(largest text)")
                 && output.contains("PASS   : TestWindowLayout::batchButtonsStayInSight(largest text)"),
             output.constData());
}

void TestWindowLayout::windowWithinTheScreen_data()
{
    QTest::addColumn<QSize>("screen");  // in pixels
    QTest::addColumn<QByteArray>("scale");
    QTest::newRow("1920 x 1080 at 2") << QSize(1920, 1080) << QByteArray("2");
    QTest::newRow("800 x 640 at 1.5") << QSize(800, 640) << QByteArray("1.5");
}

// The window on a screen at a large scale, with three files, at the default
// and the largest text, as the program shows it (maximised), then at the
// least size it takes: in each workspace its frame lies within the screen's
// available area, Meta's footer with its buttons is in the window, and the
// header's Open and menu buttons and every panel are in sight or come into
// sight by scrolling, each as wide as it is laid out. The scale is set once
// for a process: each row runs in a process of its own on a screen of its
// size, with the platform's frame around the window.
void TestWindowLayout::windowWithinTheScreen()
{
    QFETCH(QSize, screen);
    QFETCH(QByteArray, scale);
    const QSize logical(qRound(screen.width() / scale.toDouble()), qRound(screen.height() / scale.toDouble()));
    if (qgetenv("QT_SCALE_FACTOR") != scale || QGuiApplication::primaryScreen()->size() != logical) {
        const QString config = dir_.filePath(QStringLiteral("screen-%1x%2.json").arg(screen.width()).arg(screen.height()));
        QVERIFY(fixtures::writeAll(config, QStringLiteral(R"({"screens": [{"name": "scaled", "x": 0, "y": 0,
            "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                                               .arg(screen.width())
                                               .arg(screen.height())
                                               .toUtf8()));
        const QByteArray row = QTest::currentDataTag();
        const fixtures::ChildRun run =
            fixtures::runAtScale(config, scale, {QStringLiteral("windowWithinTheScreen:") + QString::fromUtf8(row)}, 300000);
        QVERIFY2(run.passed, run.output.constData());
        QVERIFY2(run.output.contains("PASS   : TestWindowLayout::windowWithinTheScreen(" + row + ")"),
                 run.output.constData());
        return;
    }
    start(3);
    for (const int adjustment : {4, 12}) {
        const QString text = adjustment == 12 ? QStringLiteral("largest text") : QStringLiteral("default text");
        document()->setSetting(QStringLiteral("fontAdjustment"), adjustment);
        window()->showMaximized();
        QTRY_COMPARE(window()->visibility(), QWindow::Maximized);
        checkWithinTheScreen(text + QStringLiteral(", maximised"));
        if (QTest::currentTestFailed())
            return;
        window()->showNormal();
        QTRY_COMPARE(window()->visibility(), QWindow::Windowed);
        const QSize least = window()->minimumSize();
        window()->resize(least);
        QTRY_COMPARE(window()->size(), least);
        checkWithinTheScreen(text + QStringLiteral(", least size"));
        if (QTest::currentTestFailed())
            return;
    }
    // A window that a window manager placed partly below the screen (one
    // that declined to maximise it while its frame was not yet known) comes
    // within the screen once its frame changes: here, as it leaves full
    // screen, where it had none.
    const QRect room = window()->screen()->availableGeometry();
    window()->setFramePosition(room.topLeft() + QPoint(0, 60));
    QTRY_COMPARE(window()->framePosition(), room.topLeft() + QPoint(0, 60));
    QVERIFY(!room.contains(window()->frameGeometry()));
    window()->showFullScreen();
    QTRY_COMPARE(window()->visibility(), QWindow::FullScreen);
    window()->showNormal();
    QTRY_COMPARE(window()->visibility(), QWindow::Windowed);
    QTRY_VERIFY2(room.contains(window()->frameGeometry()),
                 qPrintable(QStringLiteral("frame at %1, %2, %3 x %4")
                                .arg(window()->frameGeometry().x())
                                .arg(window()->frameGeometry().y())
                                .arg(window()->frameGeometry().width())
                                .arg(window()->frameGeometry().height())));
}

// The checks of windowWithinTheScreen in each workspace, as the window stands.
void TestWindowLayout::checkWithinTheScreen(const QString& where)
{
    const QRect room = window()->screen()->availableGeometry();
    const QRect frame = window()->frameGeometry();
    QVERIFY2(room.contains(frame), qPrintable(QStringLiteral("%1: the window's frame %2, %3, %4 x %5 on %6 x %7")
                                                 .arg(where)
                                                 .arg(frame.x())
                                                 .arg(frame.y())
                                                 .arg(frame.width())
                                                 .arg(frame.height())
                                                 .arg(room.width())
                                                 .arg(room.height())));
    const QList<QPair<int, QList<const char*>>> workspaces{
        {1, {"fileRail", "filenamePanel", "metadataPanel", "statusFooter", "metaWriteButton", "saveCopyButton"}},
        {0, {"fileRail", "playbackPanel", "audioPanel"}},
        {2, {"fileRail", "filesPanel"}},
    };
    for (const auto& [workspace, names] : workspaces) {
        window()->setProperty("workspaceIndex", workspace);
        // The rail has come to its width.
        QQuickItem* rail = item("fileRail");
        QTRY_VERIFY(rail->width() >= 208 && rail->width() == rail->property("openWidth").toReal());
        QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
        QVERIFY(fixtures::waitForFrame(window()));
        QList<QQuickItem*> parts{item("openButton"), fixtures::itemShowingText(window(), QStringLiteral("•••"))};
        for (const char* name : names)
            parts.append(item(name));
        // Content laid out beyond the window's edge shows the bar that
        // scrolls to it.
        QQuickItem* scroll = item("windowScroll");
        if (scroll && scroll->property("contentWidth").toReal() > scroll->width() + 0.5) {
            QQuickItem* bar = item("windowHorizontalBar");
            auto* handle = bar ? bar->property("contentItem").value<QQuickItem*>() : nullptr;
            QVERIFY2(handle && fixtures::inSight(bar) && handle->opacity() > 0.5, qPrintable(where));
            // Its handle dragged to the end brings the content's end into view.
            const QPoint from = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
            const QPoint to(window()->width() - 1, from.y());
            QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, from);
            QTest::mouseMove(window(), (from + to) / 2);
            QTest::mouseMove(window(), to);
            QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, to);
            const qreal end = scroll->property("contentWidth").toReal() - scroll->width();
            QTRY_VERIFY2(qAbs(scroll->property("contentX").toReal() - end) < 0.5, qPrintable(where));
            // From the window's start, Shift+Tab's reach to Open (from the
            // menu button after it) brings it into view.
            scroll->setProperty("contentX", 0);
            QQuickItem* open = parts.at(0);
            QQuickItem* more = parts.at(1);
            QVERIFY(open && more);
            QVERIFY(fixtures::waitForFrame(window()));
            QVERIFY2(!fixtures::inSight(open), qPrintable(where));
            more->forceActiveFocus();
            QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
            QTRY_VERIFY(open->hasActiveFocus());
            QTRY_VERIFY2(fixtures::inSight(open), qPrintable(where));
            scroll->setProperty("contentX", 0);
        }
        for (QQuickItem* part : std::as_const(parts)) {
            QVERIFY2(part && part->isVisible(), qPrintable(where));
            const QString name = QStringLiteral("%1, workspace %2: %3").arg(where).arg(workspace).arg(nameOf(part));
            if (scrollTo(part))
                QVERIFY(QQuickTest::qWaitForPolish(window(), 60000));
            // A panel taller than the views that hold it shows its top and
            // its whole width.
            const bool tall = part->height() > shownRect(part).height() + 0.5;
            QVERIFY2(tall ? shownFromItsTop(part) : fixtures::inSight(part),
                     qPrintable(QStringLiteral("%1 at %2 out of sight in a window of %3 x %4")
                                    .arg(name, placeText(part))
                                    .arg(window()->width())
                                    .arg(window()->height())));
        }
        shot(QStringLiteral("screen-%1-%2-%3.png")
                 .arg(QString::fromLatin1(QTest::currentDataTag()), where)
                 .arg(workspace)
                 .replace(QLatin1Char(' '), QLatin1Char('-'))
                 .remove(QLatin1Char(',')));
    }
}

QTEST_MAIN(TestWindowLayout)
#include "tst_window_layout.moc"
