// Helpers for the tests that drive the main window: a recorder that turns QML
// warnings into failures, lookup of named items (popups included), clicks and
// typing, ffprobe's reading of what the window wrote, the folder
// screenshots go to, and the controls that Qt's style draws.
#pragma once

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QTextLayout>

#include <algorithm>

namespace fixtures {

// Warnings naming a file of the module (binding errors, undefined references,
// type errors) since the last clear; the test that caused them fails.
inline QStringList& qmlWarnings()
{
    static QStringList warnings;
    return warnings;
}

inline QtMessageHandler& previousMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void recordQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:")))
        qmlWarnings().append(message);
    if (previousMessageHandler())
        previousMessageHandler()(type, context, message);
}

inline void installQmlWarningRecorder()
{
    previousMessageHandler() = qInstallMessageHandler(recordQmlWarnings);
}

// The named object of the window; popups keep their content under the
// window's content item rather than under the root.
inline QObject* findInWindow(QQuickWindow* window, const char* name)
{
    if (QObject* found = window->findChild<QObject*>(QLatin1String(name)))
        return found;
    return window->contentItem()->findChild<QObject*>(QLatin1String(name));
}

inline QQuickItem* itemInWindow(QQuickWindow* window, const char* name)
{
    return qobject_cast<QQuickItem*>(findInWindow(window, name));
}

// The delegate a list or grid view shows for `index` now; null where it has
// made none. A view keeps delegates it let go of among its content's
// children for a while (hidden from drawing, not from `isVisible`, and at
// their old places), so rows are looked up here, never among those children.
inline QQuickItem* viewRow(QQuickItem* view, int index)
{
    QQuickItem* row = nullptr;
    if (view)
        QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
    return row;
}

// The delegates the view shows now, in the order of its rows.
inline QList<QQuickItem*> viewRows(QQuickItem* view)
{
    QList<QQuickItem*> rows;
    const int count = view ? view->property("count").toInt() : 0;
    for (int index = 0; index < count; ++index)
        if (QQuickItem* row = viewRow(view, index))
            rows.append(row);
    return rows;
}

// The named item under `parent` in the visual tree (breadth first), `parent`
// excluded; null when none is.
inline QQuickItem* itemUnder(QQuickItem* parent, const char* name)
{
    QList<QQuickItem*> pending = parent ? parent->childItems() : QList<QQuickItem*>();
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->objectName() == QLatin1String(name))
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// The named item anywhere in the window's visual tree, delegates of views
// included (they have a visual parent only, no object parent).
inline QQuickItem* itemInScene(QQuickWindow* window, const char* name)
{
    QQuickItem* root = window->contentItem();
    return root->objectName() == QLatin1String(name) ? root : itemUnder(root, name);
}

// The first visible item of the window showing exactly `text` (labels,
// buttons, fields), in the order of the visual tree; null when none does.
inline QQuickItem* itemShowingText(QQuickWindow* window, const QString& text)
{
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (!candidate->isVisible())
            continue;
        if (candidate->property("text").toString() == text)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// Items of the open popup (dialog, menu) that holds `inside` and satisfy
// `accept`, in the order of the visual tree.
template <typename Accept>
QList<QQuickItem*> itemsInPopupOf(QQuickItem* inside, Accept accept)
{
    QQuickItem* popup = inside;
    while (popup && !popup->inherits("QQuickPopupItem"))
        popup = popup->parentItem();
    QList<QQuickItem*> found;
    QList<QQuickItem*> pending;
    if (popup)
        pending.append(popup);
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (accept(candidate))
            found.append(candidate);
        pending.append(candidate->childItems());
    }
    return found;
}

// The button labelled `text` in the popup that holds `inside`.
inline QQuickItem* buttonInPopupOf(QQuickItem* inside, const QString& text)
{
    const QList<QQuickItem*> buttons = itemsInPopupOf(inside, [&text](QQuickItem* candidate) {
        return candidate->inherits("QQuickAbstractButton") && candidate->property("text").toString() == text;
    });
    return buttons.value(0);
}

// Waits for the window's next frame, before which every pending layout is
// done; false when none comes.
inline bool waitForFrame(QQuickWindow* window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    return swapped.wait(10000);
}

// Scrolls the ScrollView `scroll` so that `target`, somewhere in its
// content, stands near the top of the view (as far as the content allows).
inline bool scrollIntoView(QQuickWindow* window, QQuickItem* scroll, QQuickItem* target)
{
    auto* flickable = scroll ? scroll->property("contentItem").value<QQuickItem*>() : nullptr;
    auto* content = flickable ? flickable->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!content || !target)
        return false;
    // Positions are read once the scene has laid itself out (a frame is
    // drawn only after every pending polish).
    if (!waitForFrame(window))
        return false;
    const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
    const qreal maxY = std::max(0.0, flickable->property("contentHeight").toReal() - scroll->height());
    flickable->setProperty("contentY", std::min(maxY, std::max(0.0, y - 40)));
    return waitForFrame(window);
}

// Scrolls every view that holds `target`, the innermost first, just far
// enough for it to stand inside the view's viewport, as a user scrolls each
// until it is in sight; a list's own rows are placed by the list.
inline bool revealInViews(QQuickWindow* window, QQuickItem* target)
{
    if (!target || !waitForFrame(window))
        return false;
    for (QQuickItem* view = target->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable") || view->inherits("QQuickItemView"))
            continue;
        const QRectF at = target->mapRectToItem(view, QRectF(0, 0, target->width(), target->height()));
        const qreal contentY = view->property("contentY").toReal();
        const qreal top = view->property("originY").toReal();
        const qreal bottom = top + std::max(0.0, view->property("contentHeight").toReal() - view->height());
        qreal wanted = contentY;
        if (at.bottom() > view->height())
            wanted = contentY + at.bottom() - view->height();
        if (at.top() < 0 || at.height() > view->height())
            wanted = contentY + at.top();
        wanted = std::clamp(wanted, top, std::max(top, bottom));
        if (wanted != contentY) {
            view->setProperty("contentY", wanted);
            if (!waitForFrame(window))
                return false;
        }
    }
    return true;
}

// The rows of a layout check, in the column "size": the smallest window the
// layout allows and a `large` one.
inline void addWindowSizeRows(const QSize& large)
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("smallest window") << QSize(800, 640);
    QTest::newRow("large window") << large;
}

// Whether a user reads `item` without scrolling or switching: shown and not
// transparent, with a size, wholly inside its window and inside every item
// on its way up that clips (the viewport of each scrolled view holding it).
inline bool inSight(QQuickItem* item)
{
    if (!item || !item->window() || !item->isVisible() || item->width() <= 0 || item->height() <= 0)
        return false;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const auto holds = [&rect](const QRectF& outer) { return outer.adjusted(-0.5, -0.5, 0.5, 0.5).contains(rect); };
    if (!holds(QRectF(0, 0, item->window()->width(), item->window()->height())))
        return false;
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (at->opacity() <= 0)
            return false;
        if (at != item && at->clip() && !holds(at->mapRectToScene(at->clipRect())))
            return false;
    }
    return true;
}

// The item's rectangle in the scene.
inline QRectF sceneRect(const QQuickItem* item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// The first two of the shown `items` drawn over each other (their scene
// rectangles share more than half a pixel each way), named by object name
// or text; empty when none are.
inline QString overlap(const QList<QQuickItem*>& items)
{
    const auto name = [](const QQuickItem* item) {
        return item->objectName().isEmpty() ? item->property("text").toString() : item->objectName();
    };
    for (int first = 0; first < items.size(); ++first) {
        for (int second = first + 1; second < items.size(); ++second) {
            const QQuickItem* one = items[first];
            const QQuickItem* other = items[second];
            if (!one->isVisible() || !other->isVisible())
                continue;
            const QRectF shared = sceneRect(one).intersected(sceneRect(other));
            if (shared.width() > 0.5 && shared.height() > 0.5)
                return QStringLiteral("%1 over %2").arg(name(one), name(other));
        }
    }
    return {};
}

// Whether the text `label` shows is `full` whole, or `full` without a run
// from its middle (marked "…") that keeps its start and at least its last
// two characters; drawn without an elision of its own.
inline bool keepsItsEnds(const QQuickItem* label, const QString& full)
{
    // The marks where a line may break between a name's parts (zero-width
    // spaces) aside.
    const QString shown = label->property("text").toString().remove(QChar(0x200B));
    const qsizetype cut = shown.indexOf(QChar(0x2026));
    const bool kept = cut < 0 ? shown == full
                              : cut > 0 && shown.size() - cut - 1 >= 2 && full.startsWith(shown.left(cut))
                                    && full.endsWith(shown.mid(cut + 1));
    return kept && !label->property("truncated").toBool();
}

// Whether the row the keys of the list `list` stand on is in sight with
// its ring shown around it (the ring a list's row draws, `ringName`).
inline bool keyboardRowInSight(QQuickItem* list, const char* ringName)
{
    auto* row = list ? list->property("currentItem").value<QQuickItem*>() : nullptr;
    QQuickItem* ring = itemUnder(row, ringName);
    return list->hasActiveFocus() && inSight(row) && ring && inSight(ring);
}

// The frame the window last put on its screen (the offscreen platform keeps
// it), read without drawing one: QQuickWindow::grabWindow draws the scene
// first, and so shows what a frame would show rather than what is shown.
inline QImage shownFrame(QQuickWindow* window)
{
    return window->screen()->grabWindow(window->winId()).toImage();
}

// Whether `frame` shows the ring `ring` where it stands: its border's colour
// inside the middle of its left and right edges.
inline bool ringShownIn(const QImage& frame, QQuickItem* ring)
{
    QObject* border = ring ? ring->property("border").value<QObject*>() : nullptr;
    if (!border)
        return false;
    const QColor colour = border->property("color").value<QColor>();
    const qreal width = border->property("width").toReal();
    const QRectF rect = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
    const qreal ratio = frame.devicePixelRatio();
    const auto shows = [&](qreal x) {
        const QPoint at = QPointF(x * ratio, rect.center().y() * ratio).toPoint();
        if (!frame.rect().contains(at))
            return false;
        const QColor shown = frame.pixelColor(at);
        return qAbs(shown.red() - colour.red()) <= 24 && qAbs(shown.green() - colour.green()) <= 24
               && qAbs(shown.blue() - colour.blue()) <= 24;
    };
    return shows(rect.left() + width / 2) && shows(rect.right() - width / 2);
}

// Presses `key` where the keys of the list `list` move its ring (`ringName`)
// and waits, drawing nothing itself, until the window has put on its screen
// a new frame that shows the row moved to with its ring. False when the keys
// stay on the row they stood on, or no such frame comes within `timeoutMs`.
inline bool keyRedrawsList(QQuickWindow* window, QQuickItem* list, const char* ringName, Qt::Key key,
                           int timeoutMs = 10000)
{
    const QImage before = shownFrame(window);
    const int from = list->property("currentIndex").toInt();
    QTest::keyClick(window, key);
    return QTest::qWaitFor(
        [&] {
            if (list->property("currentIndex").toInt() == from || !keyboardRowInSight(list, ringName))
                return false;
            const QImage shown = shownFrame(window);
            auto* row = list->property("currentItem").value<QQuickItem*>();
            return shown != before && ringShownIn(shown, itemUnder(row, ringName));
        },
        timeoutMs);
}

// The vertical scroll bar of the scrolling view `view` (the nearest one
// below it, breadth first); null when it has none.
inline QQuickItem* verticalScrollBar(QQuickItem* view)
{
    QList<QQuickItem*> pending = view ? view->childItems() : QList<QQuickItem*>();
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (candidate->inherits("QQuickScrollBar") && candidate->property("orientation").toInt() == Qt::Vertical)
            return candidate;
        pending.append(candidate->childItems());
    }
    return nullptr;
}

// What a run of this test program in a process of its own gave: whether it
// ended within its time with exit code 0, and all it wrote.
struct ChildRun {
    bool passed = false;
    QByteArray output;
};

// Runs this test program again with `arguments` on the offscreen screens
// that the file `config` describes, at the scale `scale` (QT_SCALE_FACTOR,
// which a process reads once at its start).
inline ChildRun runAtScale(const QString& config, const QByteArray& scale, const QStringList& arguments,
                           int timeoutMs)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    const bool finished = child.waitForFinished(timeoutMs);
    ChildRun run;
    run.output = child.readAll();
    run.passed = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    return run;
}

// Whether the scrolling view `view` shows its vertical bar as it stands,
// not only while it moves: the bar and its handle drawn and in sight.
inline bool scrollBarShown(QQuickItem* view)
{
    QQuickItem* bar = verticalScrollBar(view);
    auto* handle = bar ? bar->property("contentItem").value<QQuickItem*>() : nullptr;
    return handle && inSight(bar) && inSight(handle) && handle->opacity() > 0.5;
}

// What keeps a user from seeing or taking the vertical bar of the scrolling
// view `view` in the window's picture as drawn now; empty when nothing
// does. The bar draws a track whose outline stands clearly out of what lies
// beside the bar, and a thumb at least 24 px long and 6 px wide that stands
// clearly out of the track.
inline QString barHardToUse(QQuickWindow* window, QQuickItem* view)
{
    QQuickItem* bar = verticalScrollBar(view);
    auto* thumb = bar ? bar->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!thumb || !bar->isVisible() || !thumb->isVisible() || thumb->opacity() < 0.5)
        return QStringLiteral("no bar shown");
    const QRectF track = sceneRect(bar);
    const QRectF handle = sceneRect(thumb);
    if (handle.height() < 24 || handle.width() < 6)
        return QStringLiteral("a thumb of %1 x %2 px").arg(handle.width()).arg(handle.height());
    const QImage shot = window->grabWindow();
    const qreal ratio = qreal(shot.width()) / window->width();
    const auto colour = [&](qreal x, qreal y) { return shot.pixelColor((QPointF(x, y) * ratio).toPoint()); };
    const auto distance = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    // Across the bar where the thumb is not: above or below it, where the
    // track is longer.
    const bool above = handle.top() - track.top() > track.bottom() - handle.bottom();
    const qreal y = above ? (track.top() + handle.top()) / 2 : (handle.bottom() + track.bottom()) / 2;
    const QColor beside = colour(track.left() - 3, y);
    int outline = 0;
    for (qreal x = track.left(); x < track.right(); x += 1)
        outline = std::max(outline, distance(colour(x, y), beside));
    if (outline <= 60)
        return QStringLiteral("no track drawn beside %1").arg(beside.name());
    const int thumbOnTrack = distance(colour(handle.center().x(), handle.center().y()), colour(handle.center().x(), y));
    if (thumbOnTrack <= 90)
        return QStringLiteral("a thumb %1 from its track").arg(thumbOnTrack);
    return {};
}

// The lines of the text edit `edit` (a TextArea, a TextEdit) as it lays
// them out at its width.
inline QStringList editLines(QQuickItem* edit)
{
    const QString text = edit->property("text").toString();
    QStringList lines;
    qreal top = 0;
    for (int at = 0; at < text.size(); ++at) {
        QRectF cursor;
        QMetaObject::invokeMethod(edit, "positionToRectangle", Q_RETURN_ARG(QRectF, cursor), Q_ARG(int, at));
        if (lines.isEmpty() || cursor.y() > top + 0.5) {
            lines.append(QString());
            top = cursor.y();
        }
        lines.last().append(text.at(at));
    }
    return lines;
}

// The lines of the label `label` (a Text) as it lays them out at its
// width: its text laid out again with its font and its wrapping. Each of
// its own line breaks ends a line, which keeps it.
inline QStringList laidOutLines(QQuickItem* label)
{
    const QFont font = label->property("font").value<QFont>();
    QTextOption option;
    option.setWrapMode(QTextOption::WrapMode(label->property("wrapMode").toInt()));
    QStringList lines;
    const QStringList paragraphs = label->property("text").toString().split(QLatin1Char('\n'));
    for (const QString& paragraph : paragraphs) {
        if (!lines.isEmpty())
            lines.last().append(QLatin1Char('\n'));
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->width());
            lines.append(paragraph.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
    }
    return lines;
}

// The first two of `lines` between which a word breaks (a letter or digit
// ends the one and starts the other), joined by "|"; empty when every
// break falls between words.
inline QString breakInsideAWord(const QStringList& lines)
{
    for (qsizetype at = 1; at < lines.size(); ++at) {
        const QString& before = lines.at(at - 1);
        const QString& after = lines.at(at);
        if (!before.isEmpty() && !after.isEmpty() && before.back().isLetterOrNumber() && after.front().isLetterOrNumber())
            return before + QLatin1Char('|') + after;
    }
    return {};
}

// Types `text` into the window's focus item, key by key.
inline void typeText(QQuickWindow* window, const QString& text)
{
    for (const QChar character : text)
        QTest::keyClick(window, character.toLatin1());
}

// A left click at the item's centre; fails the test when there is no item.
inline void clickItem(QQuickWindow* window, QQuickItem* target)
{
    QVERIFY(target);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Clicks the text field once it is shown and laid out, and types `text`
// over all it holds.
inline void typeOver(QQuickWindow* window, QQuickItem* field, const QString& text)
{
    QVERIFY(field);
    QTRY_VERIFY(field->isVisible() && field->width() > 0);
    QVERIFY(waitForFrame(window));
    clickItem(window, field);
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    typeText(window, text);
}

// Picks the entry of a combo box with the arrow keys, as a keyboard user does.
inline void chooseComboIndex(QQuickWindow* window, QQuickItem* combo, int index)
{
    QVERIFY(combo);
    combo->forceActiveFocus(Qt::TabFocusReason);
    QTRY_VERIFY(combo->hasActiveFocus());
    const int current = combo->property("currentIndex").toInt();
    for (int step = current; step < index; ++step)
        QTest::keyClick(window, Qt::Key_Down);
    for (int step = current; step > index; --step)
        QTest::keyClick(window, Qt::Key_Up);
    QTRY_COMPARE(combo->property("currentIndex").toInt(), index);
}

inline void doubleClickItem(QQuickWindow* window, QQuickItem* target)
{
    QVERIFY(target);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// ffprobe's reading of a file the window wrote: the codec of its first audio
// stream and the container's duration in milliseconds; an empty codec when
// ffprobe fails.
struct ProbedAudio {
    QString codec;
    qint64 durationMs = -1;
};

inline ProbedAudio ffprobeAudio(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "stream=codec_name:format=duration", "-of", "json", path});
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitStatus() != QProcess::NormalExit || ffprobe.exitCode() != 0)
        return {};
    const QJsonObject report = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    ProbedAudio probed;
    probed.codec = report.value("streams").toArray().first().toObject().value("codec_name").toString();
    probed.durationMs = qRound64(report.value("format").toObject().value("duration").toString().toDouble() * 1000);
    return probed;
}

// Beside the test's scratch home, so screenshots outlive the test's folders.
inline QString screenshotFolder()
{
    const QString folder = QDir(QDir::homePath()).absoluteFilePath(QStringLiteral("../screens"));
    QDir().mkpath(folder);
    return QDir(folder).canonicalPath();
}

// Saves the window's next frame as `name` in the screenshot folder; its path,
// or empty when no frame came or the picture could not be saved.
inline QString saveScreenshot(QQuickWindow* window, const QString& name)
{
    if (!waitForFrame(window))
        return {};
    const QString path = screenshotFolder() + QLatin1Char('/') + name;
    if (!window->grabWindow().save(path))
        return {};
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

// The colours the window draws now at the scene points `points`, as "#rrggbb"
// names; "none" for a point outside the window.
inline QStringList coloursAt(QQuickWindow* window, const QList<QPointF>& points)
{
    const QImage shot = window->grabWindow();
    const qreal ratio = qreal(shot.width()) / window->width();
    QStringList colours;
    for (const QPointF& point : points) {
        const QPoint at = (point * ratio).toPoint();
        colours.append(shot.rect().contains(at) ? shot.pixelColor(at).name() : QStringLiteral("none"));
    }
    return colours;
}

// The window as drawn now around `item`, 4 px beyond its edges each way;
// null where that does not lie inside the window.
inline QImage pictureAround(QQuickWindow* window, QQuickItem* item)
{
    const QImage shot = window->grabWindow();
    const qreal ratio = qreal(shot.width()) / window->width();
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(-4, -4, 4, 4);
    const QRect area = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
    return shot.rect().contains(area) ? shot.copy(area) : QImage();
}

// Whether a ring stands round an item in `on` that `off` lacks, both drawn
// by pictureAround: along each side of the item (rounded corners left out)
// at least four points in five have, within 3 px of the edge, a pixel that
// differs clearly from the same pixel in `off` and from the item's inside,
// 8 px in from that edge, in `on`.
inline bool ringAround(const QImage& on, const QImage& off)
{
    if (on.isNull() || on.size() != off.size())
        return false;
    const QRect rect(4, 4, on.width() - 8, on.height() - 8);
    const auto distance = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    for (int side = 0; side < 4; ++side) {
        const bool horizontal = side < 2;
        const int corner = std::min(12, (horizontal ? rect.width() : rect.height()) / 4);
        const int from = (horizontal ? rect.left() : rect.top()) + corner;
        const int to = (horizontal ? rect.right() : rect.bottom()) - corner;
        const int edge = side == 0 ? rect.top() : side == 1 ? rect.bottom() : side == 2 ? rect.left() : rect.right();
        const int inward = side % 2 == 0 ? 1 : -1;
        const int inset = std::min(8, (horizontal ? rect.height() : rect.width()) / 2);
        int ringed = 0;
        for (int along = from; along <= to; ++along) {
            const QPoint inside = horizontal ? QPoint(along, edge + inward * inset) : QPoint(edge + inward * inset, along);
            bool found = false;
            for (int depth = -3; depth <= 3 && !found; ++depth) {
                const QPoint point = horizontal ? QPoint(along, edge + depth) : QPoint(edge + depth, along);
                found = on.rect().contains(point)
                        && distance(on.pixelColor(point), off.pixelColor(point)) > 90
                        && distance(on.pixelColor(point), on.pixelColor(inside)) > 90;
            }
            ringed += found ? 1 : 0;
        }
        if (to < from || ringed * 5 < (to - from + 1) * 4)
            return false;
    }
    return true;
}

// The QML type names an object's class descends from, most derived first:
// "ChromeButton" for "ChromeButton_QMLTYPE_12", "QQuickButton" for
// "QQuickButton_QML_40".
inline QStringList qmlTypeChain(const QObject* object)
{
    static const QRegularExpression suffix(QStringLiteral("_QML(TYPE)?_\\d+$"));
    QStringList chain;
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass())
        chain.append(QString::fromLatin1(meta->className()).remove(suffix));
    return chain;
}

// The file the object was declared in; empty for one made in C++.
inline QString declaredIn(const QObject* object)
{
    const QQmlContext* context = qmlContext(object);
    return context ? context->baseUrl().toString() : QString();
}

// The shown parts a control draws: its background, content, indicators,
// handle; of a bar of tabs or menus, which lists its entries, its
// background only.
inline QList<QQuickItem*> drawnParts(QQuickItem* control)
{
    QList<QQuickItem*> parts;
    const bool bar = control->inherits("QQuickContainer");
    for (const char* name : {"background", "contentItem", "indicator", "handle", "arrow"}) {
        if (bar && qstrcmp(name, "background") != 0)
            continue;
        if (auto* part = control->property(name).value<QQuickItem*>(); part && part != control && part->isVisible())
            parts.append(part);
    }
    for (const char* name : {"up", "down"}) {
        if (auto* button = control->property(name).value<QObject*>()) {
            if (auto* indicator = button->property("indicator").value<QQuickItem*>(); indicator && indicator->isVisible())
                parts.append(indicator);
        }
    }
    return parts;
}

// The shown controls of `window` a user acts on (buttons, boxes, fields,
// selectors, sliders, tab and menu bars) that are not wholly the window's
// own: with a shown part (background, indicator…) that Qt's style declares
// rather than one of the program's views, or a field taking typing drawn
// without a frame, as Qt's plain text area is. Each is named by its type,
// its object name (else its text) and the file that declares it. `reached`
// gets the object names of every control met.
inline QStringList controlsInQtsLook(QQuickWindow* window, QSet<QString>* reached = nullptr)
{
    static const QString module = QStringLiteral("qrc:/qt/qml/HeskSablecrest/");
    static const QString qtStyles = QStringLiteral("qrc:/qt-project.org/");
    static const char* const controlClasses[] = {"QQuickAbstractButton", "QQuickComboBox", "QQuickSpinBox",
                                                 "QQuickTextField",      "QQuickTextArea", "QQuickSlider",
                                                 "QQuickRangeSlider",    "QQuickDial",     "QQuickTumbler",
                                                 "QQuickTabBar",         "QQuickMenuBar"};
    QStringList foreign;
    // The parts of the controls met so far: a field inside a selector is
    // the selector's.
    QSet<QQuickItem*> parts;
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* candidate = pending.takeFirst();
        if (!candidate->isVisible())
            continue;
        pending.append(candidate->childItems());
        const bool control = std::any_of(std::begin(controlClasses), std::end(controlClasses),
                                         [candidate](const char* type) { return candidate->inherits(type); });
        if (!control || parts.contains(candidate))
            continue;
        if (reached && !candidate->objectName().isEmpty())
            reached->insert(candidate->objectName());
        const QList<QQuickItem*> drawn = drawnParts(candidate);
        for (QQuickItem* part : drawn)
            parts.insert(part);
        // A field that takes typing shows where it stands: Qt's plain text
        // area draws no frame at all.
        const bool unframedEntry = (candidate->inherits("QQuickTextArea") || candidate->inherits("QQuickTextField"))
                                   && !candidate->property("readOnly").toBool()
                                   && !candidate->property("background").value<QQuickItem*>();
        if (!unframedEntry && std::none_of(drawn.begin(), drawn.end(), [](QQuickItem* part) {
                const QString file = declaredIn(part);
                return file.isEmpty() || file.startsWith(qtStyles);
            }))
            continue;
        QString name = candidate->objectName();
        if (name.isEmpty())
            name = candidate->property("text").toString();
        foreign.append(QStringLiteral("%1 \"%2\" in %3")
                           .arg(qmlTypeChain(candidate).value(0), name, declaredIn(candidate).remove(module)));
    }
    return foreign;
}

// The shown dialogs of `window` (a dialog, or any modal popup but a menu)
// framed in Qt's style rather than the window's own: a background, a title
// or button bar, or what one of those draws behind it, that Qt's style
// declares, or the shade it lays over the window behind a modal dialog. Each
// is named by the dialog's object name (else its title) and the part.
inline QStringList dialogFramesInQtsLook(QQuickWindow* window)
{
    static const QString qtStyles = QStringLiteral("qrc:/qt-project.org/");
    const auto qtsOwn = [](const QQuickItem* part) {
        return part && part->isVisible() && declaredIn(part).startsWith(qtStyles);
    };
    QStringList foreign;
    QSet<QObject*> met;
    QSet<QQuickItem*> overlays;
    for (QObject* root : {static_cast<QObject*>(window), static_cast<QObject*>(window->contentItem())}) {
        for (QObject* popup : root->findChildren<QObject*>()) {
            const bool dialog = popup->inherits("QQuickDialog")
                                || (popup->inherits("QQuickPopup") && popup->property("modal").toBool()
                                    && !popup->inherits("QQuickMenu"));
            if (!dialog || met.contains(popup) || !popup->property("visible").toBool())
                continue;
            met.insert(popup);
            QString name = popup->objectName();
            if (name.isEmpty())
                name = popup->property("title").toString();
            auto* background = popup->property("background").value<QQuickItem*>();
            if (qtsOwn(background))
                foreign.append(name + QStringLiteral(" background"));
            for (const char* bar : {"header", "footer"}) {
                auto* item = popup->property(bar).value<QQuickItem*>();
                if (!item || !item->isVisible())
                    continue;
                if (qtsOwn(item) || qtsOwn(item->property("background").value<QQuickItem*>()))
                    foreign.append(name + QLatin1Char(' ') + QLatin1String(bar));
            }
            // The dialog's frame lies in the window's overlay, with the shade
            // of a modal dialog.
            if (auto* content = popup->property("contentItem").value<QQuickItem*>();
                content && content->parentItem() && content->parentItem()->parentItem())
                overlays.insert(content->parentItem()->parentItem());
        }
    }
    for (QQuickItem* overlay : std::as_const(overlays)) {
        for (QQuickItem* shade : overlay->childItems()) {
            if (!shade->inherits("QQuickPopupItem") && shade->opacity() > 0 && qtsOwn(shade))
                foreign.append(QStringLiteral("modal shade in %1").arg(declaredIn(shade).remove(qtStyles)));
        }
    }
    return foreign;
}

}  // namespace fixtures
