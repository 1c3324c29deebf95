// The bundle views in the real main window over a real bundle session: a
// bundle folder opening from a URL, one from the command line showing that
// it opens, the header row and panel, the header
// card's text inside it at every text size, the EQ dialog's curve tools,
// card and band labels, the EQ dialog opening laid out as it stays and
// whole where the window holds it, the track row's enabling, the EQ plot and the
// CD+G preview with its placeholder,
// only the shown workspace drawn around a bundle, the bundle's answers in
// sight at the window's sizes and in the type of Meta's footer, the smallest
// window's dialog and preview, the
// panel's controls coming into view as Tab reaches them, and the focus of a
// greyed Undo button, ending with a screenshot of the Audio workspace with a
// bundle open.

#include <QDir>
#include <QFile>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "bundle_fixtures.h"
#include "bundle_session/bundle_session.h"
#include "dialog_fixtures.h"
#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "process_fixtures.h"
#include "shell/startup.h"
#include "window_fixtures.h"

namespace {

// The two searches by which a scripted run finds a named control from the
// window: objects before visual children at every level, and the window's
// object tree first, then the visual tree depth first.
QObject* objectsThenItems(QObject* start, const QString& name)
{
    if (start->objectName() == name)
        return start;
    for (QObject* child : start->children()) {
        if (QObject* found = objectsThenItems(child, name))
            return found;
    }
    if (auto* item = qobject_cast<QQuickItem*>(start)) {
        for (QQuickItem* child : item->childItems()) {
            if (child->parent() == start)
                continue;
            if (QObject* found = objectsThenItems(child, name))
                return found;
        }
    }
    return nullptr;
}

QQuickItem* depthFirst(QQuickItem* start, const QString& name)
{
    if (start->objectName() == name)
        return start;
    for (QQuickItem* child : start->childItems()) {
        if (QQuickItem* found = depthFirst(child, name))
            return found;
    }
    return nullptr;
}

QObject* windowThenScene(QQuickWindow* window, const QString& name)
{
    if (QObject* found = window->findChild<QObject*>(name))
        return found;
    return depthFirst(window->contentItem(), name);
}

bool inside(QQuickItem* item, QQuickItem* ancestor)
{
    return item && ancestor && (item == ancestor || ancestor->isAncestorOf(item));
}

// An ffmpeg first on the search path that waits, while `gate` is missing,
// before it runs the real one: a job of the window stays running (its
// progress in view) until the test creates the gate.
class GatedFfmpeg {
public:
    explicit GatedFfmpeg(const QString& folder)
        : m_gate(QDir(folder).filePath(QStringLiteral("gate")))
    {
        const QByteArray real = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
        fixtures::shellScript(folder, QStringLiteral("ffmpeg"),
                              "while [ ! -e '" + QFile::encodeName(m_gate) + "' ]; do sleep 0.05; done\nexec '" + real
                                  + "' \"$@\"");
        m_path = std::make_unique<fixtures::SearchPath>(folder);
    }
    ~GatedFfmpeg() { open(); }
    GatedFfmpeg(const GatedFfmpeg&) = delete;
    GatedFfmpeg& operator=(const GatedFfmpeg&) = delete;

    void open()
    {
        QFile gate(m_gate);
        if (!gate.exists())
            gate.open(QIODevice::WriteOnly);
    }

private:
    QString m_gate;
    std::unique_ptr<fixtures::SearchPath> m_path;
};

}  // namespace

class TestBundleViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        fixtures::installQmlWarningRecorder();
        qputenv("SABLECREST_AUDIO_OUTPUT", "null");
        QVERIFY(m_dir.isValid());
        m_bundle = m_dir.filePath(QStringLiteral("Take.HESK"));
        QVERIFY(fixtures::writeSessionBundle(m_bundle));
        m_plain = m_dir.filePath(QStringLiteral("Plain.hesk"));
        QVERIFY(fixtures::writeCaptureWav(m_plain + QStringLiteral("/capture/take.wav"), {440}, 1.0));
        QVERIFY(fixtures::writeJson(m_plain + QStringLiteral("/manifest.json"), fixtures::bundleManifest(1)));
        m_audio = m_dir.filePath(QStringLiteral("tone.wav"));
        QVERIFY(fixtures::writeCaptureWav(m_audio, {440}, 1.0));
    }

    void init()
    {
        fixtures::qmlWarnings().clear();
        m_session = std::make_unique<sablecrest::EditorSession>(false);
        QVERIFY(m_session->load());
        QQuickWindow* window = m_session->window();
        window->resize(1280, 1100);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanup()
    {
        // The settings outlast the window.
        if (m_textSize != 4)
            m_session->document()->setSetting(QStringLiteral("fontAdjustment"), 4);
        m_textSize = 4;
        m_session.reset();
        QVERIFY2(fixtures::qmlWarnings().isEmpty(), qPrintable(fixtures::qmlWarnings().join('\n')));
    }

    // A bundle given with an audio file, or two bundles, open nothing,
    // whichever way they come in; with no bundle loaded the refusal comes
    // into sight in the footer from the Audio workspace, in the smallest
    // window as in a large one.
    void mixedDropOpensNothing_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("twoBundles");
        QTest::addColumn<QSize>("size");

        QTest::newRow("command line, bundle and audio") << "command line" << false << QSize(1280, 1100);
        QTest::newRow("command line, two bundles, 800 x 640") << "command line" << true << QSize(800, 640);
        QTest::newRow("drop, two bundles") << "drop" << true << QSize(1280, 1100);
        QTest::newRow("drop, bundle and audio, 800 x 640") << "drop" << false << QSize(800, 640);
        QTest::newRow("open dialog, bundle and audio, 800 x 640") << "open dialog" << false << QSize(800, 640);
    }

    void mixedDropOpensNothing()
    {
        QFETCH(QString, way);
        QFETCH(bool, twoBundles);
        QFETCH(QSize, size);

        QQuickWindow* window = m_session->window();
        window->resize(size);
        QTRY_COMPARE(window->size(), size);
        QTRY_VERIFY(window->property("navigationAllowed").toBool());
        QCOMPARE(window->property("workspaceIndex").toInt(), 0);
        const QList<QUrl> urls{QUrl::fromLocalFile(m_bundle + QStringLiteral("/")),
                               QUrl::fromLocalFile(twoBundles ? m_plain : m_audio)};
        if (way == QLatin1String("command line")) {
            m_session->openFiles(urls);
        } else if (way == QLatin1String("drop")) {
            QMimeData data;
            data.setUrls(urls);
            const QPoint middle(window->width() / 2, window->height() / 2);
            QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &enter);
            QVERIFY(enter.isAccepted());
            QDropEvent drop(QPointF(middle), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier, QEvent::Drop);
            QCoreApplication::sendEvent(window, &drop);
            QVERIFY(drop.isAccepted());
        } else {
            // What a desktop's own dialog hands back for a folder and a file
            // picked together.
            QVariantList files;
            for (const QUrl& url : urls)
                files.append(url);
            QVERIFY(QMetaObject::invokeMethod(object("openDialog"), "chosen", Q_ARG(QUrl, urls.first()),
                                              Q_ARG(QVariant, QVariant(files))));
        }

        const QString refusal = QStringLiteral("Open one Hesk bundle at a time.");
        QTRY_COMPARE_WITH_TIMEOUT(bundle()->status(), refusal, 60000);
        QQuickItem* footer = nullptr;
        QTRY_VERIFY((footer = item("footerStatusLabel")) != nullptr);
        QTRY_COMPARE(footer->property("text").toString(), refusal);
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(footer));
        QVERIFY(!bundle()->busy());
        QVERIFY(!bundle()->loaded());
        QVERIFY(!m_session->document()->busy());
        QVERIFY(!m_session->document()->loaded());
    }

    // A bundle that fails to open leaves the loaded one as it was, lanes,
    // timeline and edits, also when the question before leaving was answered
    // with Discard; the error stands in sight over it, and its words stay in
    // the bundle's status once it is dismissed.
    void failedOpenKeepsTheLoadedBundle_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::newRow("unedited") << false;
        QTest::newRow("edited, discarded") << true;
    }

    void failedOpenKeepsTheLoadedBundle()
    {
        QFETCH(bool, edited);
        QVERIFY(openBundle(m_bundle));
        QQuickWindow* window = m_session->window();
        window->resize(800, 640);
        QTRY_COMPARE(window->size(), QSize(800, 640));
        BundleSession* session = bundle();
        if (edited) {
            session->select(1000, 2000);
            session->removeSelection();
            session->setTrackMix(laneIndex(QStringLiteral("lane1")), false, false, -3.0);
        }
        QCOMPARE(session->edited(), edited);
        QCOMPARE(session->canUndo(), edited);
        const QVariantList tracks = session->tracks();
        const qlonglong duration = session->outputDuration();

        const QString broken = m_dir.filePath(QStringLiteral("Unfinished.hesk"));
        fixtures::BundleJson manifest = fixtures::bundleManifest(1);
        manifest["status"] = "recording";
        QVERIFY(fixtures::writeJson(broken + QStringLiteral("/manifest.json"), manifest));
        m_session->openFiles({QUrl::fromLocalFile(broken)});
        if (edited) {
            QTRY_VERIFY(object("bundleUnsavedDialog")->property("opened").toBool());
            click("discardBundleButton");
        }
        QObject* error = object("bundleOpenError");
        QTRY_VERIFY_WITH_TIMEOUT(error->property("opened").toBool(), 60000);
        const QString reason = QStringLiteral("Finish or repair this recording in Hesk before editing it.");
        QCOMPARE(session->status(), reason);
        QVERIFY(fixtures::waitForFrame(window));
        const QList<QQuickItem*> shown = fixtures::itemsInPopupOf(
            error->property("contentItem").value<QQuickItem*>(),
            [&reason](QQuickItem* candidate) { return candidate->property("text").toString() == reason; });
        QCOMPARE(shown.size(), 1);
        QVERIFY(fixtures::inSight(shown.first()));

        QVERIFY(session->loaded());
        QCOMPARE(session->fileName(), QStringLiteral("Take.HESK"));
        QCOMPARE(session->tracks(), tracks);
        QCOMPARE(session->outputDuration(), duration);
        QCOMPARE(session->canUndo(), edited);
        QCOMPARE(session->edited(), edited);
        QVERIFY(window->title().contains(QStringLiteral("Take.HESK")));

        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!error->property("visible").toBool());
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(item("bundleTransportButton")));
        QQuickItem* status = item("bundleStatus");
        QVERIFY(fixtures::inSight(status));
        QCOMPARE(status->property("text").toString(), reason);
    }

    // The root's open route for one bundle folder has started the open when
    // it returns, so a caller may wait for "not busy" right away; with unsaved
    // edits it asks first and leaves the bundle as it is.
    void requestPathsStartsTheOpen()
    {
        QQuickWindow* window = m_session->window();
        const auto request = [window](const QString& path) {
            return QMetaObject::invokeMethod(window, "requestPaths", Qt::AutoConnection,
                                             Q_ARG(QVariant, QVariant(QVariantList{QUrl::fromLocalFile(path)})),
                                             Q_ARG(QVariant, QVariant(false)));
        };
        QVERIFY(request(m_bundle + QStringLiteral("/")));
        QVERIFY(bundle()->busy());
        QTRY_VERIFY_WITH_TIMEOUT(bundle()->loaded() && !bundle()->busy(), 60000);
        bundle()->setTrackMix(laneIndex(QStringLiteral("lane1")), false, false, -3.0);
        QVERIFY(bundle()->edited());
        QVERIFY(request(m_plain));
        QVERIFY(!bundle()->busy());
        QVERIFY(object("bundleUnsavedDialog")->property("visible").toBool());
        QVERIFY(QMetaObject::invokeMethod(object("bundleUnsavedDialog"), "reject"));
        QVERIFY(bundle()->edited());
        QCOMPARE(bundle()->fileName(), QStringLiteral("Take.HESK"));
    }

    void eqDialogTools()
    {
        QVERIFY(openBundle(m_bundle + QStringLiteral("/")));
        QVERIFY(item("bundleTransportButton") && item("bundleTransportButton")->isVisible());
        QVERIFY(item("bundlePanel") && item("bundleScroll")->isVisible());
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane1")));
        bundle()->scrubOutput(2500);
        QObject* dialog = object("bundleEqDialog");
        QVERIFY(dialog);
        // Lock: one band moved to +4.3 sets every band to +4.5.
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("visible").toBool());
        // Framed as the window's other dialogs, over the dimmed window, on
        // their flat card colour: its margins and its body alike.
        QCOMPARE(fixtures::dialogFramesInQtsLook(m_session->window()), QStringList());
        QQuickItem* body = item("bundleEqScroll");
        QVERIFY(fixtures::waitForFrame(m_session->window()));
        const QRectF frame = fixtures::sceneRect(dialog->property("background").value<QQuickItem*>());
        const QRectF inside = fixtures::sceneRect(body);
        const QStringList drawn = fixtures::coloursAt(
            m_session->window(),
            {QPointF(frame.left() + 8, frame.center().y()), QPointF(frame.right() - 8, frame.top() + 8),
             QPointF(frame.center().x(), frame.bottom() - 8), QPointF(inside.right() - 30, inside.top() + 3)});
        QCOMPARE(drawn, QStringList(4, QStringLiteral("#21282d")));
        QCOMPARE(gains(dialog), QList<double>(15, 3.0));
        dialog->setProperty("locked", true);
        QMetaObject::invokeMethod(dialog, "bandGain", Q_ARG(QVariant, 3), Q_ARG(QVariant, 4.3));
        QCOMPARE(gains(dialog), QList<double>(15, 4.5));
        // Smooth on a single raised band at the left end.
        dialog->setProperty("locked", false);
        dialog->setProperty("gains", toVariant(withFirst(4.0)));
        click("bundleEqSmooth");
        QList<double> smoothed(15, 0.0);
        smoothed[0] = 3.0;
        smoothed[1] = 1.0;
        QCOMPARE(gains(dialog), smoothed);
        // Swap A/B: the first press stores, the second exchanges.
        click("bundleEqSwap");
        QCOMPARE(gains(dialog), smoothed);
        dialog->setProperty("gains", toVariant(QList<double>(15, 11.5)));
        click("bundleEqSwap");
        QCOMPARE(gains(dialog), smoothed);
        QCOMPARE(dialog->property("compareGains").toList().size(), 15);
        // Mid + raises bands 5 to 9 and stops at +12.
        click("bundleEqSwap");
        click("bundleEqMidUp");
        const QList<double> raised = gains(dialog);
        QCOMPARE(raised.mid(5, 5), QList<double>(5, 12.0));
        QCOMPARE(raised.mid(0, 5), QList<double>(5, 11.5));
        // Cancel stages nothing; Apply stages one point.
        click("bundleEqCancel");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(!bundle()->canUndo());
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("visible").toBool());
        click("bundleApplyEq");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(bundle()->status(), QStringLiteral("EQ point staged at the original source time."));
        QCOMPARE(bundle()->eqPoints().size(), 2);
    }

    void trackRowAndPlot()
    {
        QVERIFY(openBundle(m_bundle));
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("spare")));
        QTRY_VERIFY(!item("bundleTrackMute")->isEnabled());
        QVERIFY(!item("bundleTrackSolo")->isEnabled());
        QVERIFY(!item("bundleTrackGain")->isEnabled());
        QVERIFY(!item("bundleAddEq")->isEnabled());
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane0")));
        QTRY_VERIFY(item("bundleTrackMute")->isEnabled());
        QVERIFY(item("bundleAddEq")->isEnabled());
        // A point at output 0 sits on the plot's left edge.
        bundle()->scrubOutput(0);
        QVariantList flat;
        for (int i = 0; i < 15; ++i)
            flat.append(6.0);
        bundle()->setEqPoint(flat);
        bundle()->scrubOutput(bundle()->outputDuration());
        QQuickItem* plot = item("bundleEqPlot");
        // The plot paints on its next frame: the test waits until the picture shows the point.
        QColor leftEdge;
        const auto pointShown = [&] {
            const QImage picture = m_session->window()->grabWindow();
            const QPointF origin = plot->mapToScene(QPointF(0, plot->height() / 2));
            leftEdge = picture.pixelColor(int(origin.x()) + 1, int(origin.y()));
            return leftEdge.green() > 150 && leftEdge.red() < 180;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(pointShown(), qPrintable(leftEdge.name()), 60000);
    }

    // The bundle view and its EQ dialog draw every control in the window's
    // own look, none in Qt's style.
    void controlsAreTheWindowsOwn()
    {
        QVERIFY(openBundle(m_bundle));
        QQuickWindow* window = m_session->window();
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane0")));
        QTRY_VERIFY(item("bundleTrackMute")->isEnabled());
        QVERIFY(fixtures::waitForFrame(window));
        QSet<QString> reached;
        QStringList foreign = fixtures::controlsInQtsLook(window, &reached);
        QObject* dialog = object("bundleEqDialog");
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(fixtures::waitForFrame(window));
        foreign += fixtures::controlsInQtsLook(window, &reached);
        foreign.removeDuplicates();
        QVERIFY2(foreign.isEmpty(), qPrintable("Drawn in Qt's style:\n" + foreign.join('\n')));
        for (const char* name : {"bundleZoom", "bundleTrackSelector", "bundleTrackMute", "bundleTrackGain",
                                 "bundlePositionSlider", "bundleEqFactory", "bundleEqLock", "bundleEqBand0"})
            QVERIFY2(reached.contains(QString::fromLatin1(name)), name);
    }

    void cdgPlaceholderWithoutGraphics_data() { fixtures::addWindowSizeRows(QSize(1280, 1100)); }

    // The placeholder stands whole inside the black area, wrapped where the
    // preview is narrow.
    void cdgPlaceholderWithoutGraphics()
    {
        QFETCH(QSize, size);
        QQuickWindow* window = openBundleAt(m_plain, size);
        QVERIFY(window);
        QQuickItem* preview = item("bundleCdgPreview");
        QVERIFY(preview && preview->isVisible());
        QCOMPARE(item("cdgPreviewTime")->property("text").toString(), QStringLiteral("No CDG"));
        QQuickItem* placeholder = item("cdgPlaceholder");
        QVERIFY(placeholder->isVisible());
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(placeholder));
        QQuickItem* area = placeholder->parentItem();
        const QRectF areaRect = fixtures::sceneRect(area);
        const QRectF textRect = fixtures::sceneRect(placeholder);
        QVERIFY2(areaRect.contains(textRect), qPrintable(QStringLiteral("%1 wide text in a %2 wide area")
                                                             .arg(textRect.width()).arg(areaRect.width())));
        QVERIFY(placeholder->property("contentWidth").toReal() <= placeholder->width() + 0.5);
        QVERIFY(!placeholder->property("truncated").toBool());
    }

    void headerTextInsideItsCard_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("textSize");  // the text size setting
        QTest::newRow("smallest window") << QSize(800, 640) << 4;
        QTest::newRow("smallest window, largest text") << QSize(800, 640) << 12;
        QTest::newRow("1280 x 1100, largest text") << QSize(1280, 1100) << 12;
    }

    // The bundle's header card holds all it shows, each line whole, at every
    // text size: none runs past the card's edge or below it over the panel.
    void headerTextInsideItsCard()
    {
        QFETCH(QSize, size);
        QFETCH(int, textSize);
        QQuickWindow* window = openBundleAt(m_bundle, size, textSize);
        QVERIFY(window);
        QVERIFY(fixtures::waitForFrame(window));
        QQuickItem* card = item("bundleTransportButton");
        while (card && !card->inherits("QQuickFrame"))
            card = card->parentItem();
        QVERIFY(card);
        const QRectF edge = fixtures::sceneRect(card);
        QVERIFY(edge.bottom() <= fixtures::sceneRect(item("bundleScroll")).top());
        QStringList shown;
        QList<QQuickItem*> pending = card->childItems();
        while (!pending.isEmpty()) {
            QQuickItem* part = pending.takeFirst();
            if (!part->isVisible() || part == card->property("background").value<QQuickItem*>())
                continue;
            pending.append(part->childItems());
            const bool text = part->inherits("QQuickText");
            if (!text && !part->inherits("QQuickControl"))
                continue;
            const QString name = part->objectName().isEmpty() ? part->property("text").toString() : part->objectName();
            shown.append(name);
            // A text draws what it lays out, wherever its box ends.
            const QSizeF drawn(std::max(part->width(), text ? part->property("contentWidth").toReal() : 0.0),
                               std::max(part->height(), text ? part->property("contentHeight").toReal() : 0.0));
            const QRectF at = part->mapRectToScene(QRectF(QPointF(0, 0), drawn));
            QVERIFY2(edge.contains(at), qPrintable(QStringLiteral("%1 at %2,%3 %4 x %5 out of the card at %6,%7 %8 x %9")
                                                      .arg(name).arg(at.x()).arg(at.y()).arg(at.width())
                                                      .arg(at.height()).arg(edge.x()).arg(edge.y())
                                                      .arg(edge.width()).arg(edge.height())));
            if (text)
                QVERIFY2(!part->property("truncated").toBool() || part->property("elide").toInt() == Qt::ElideMiddle,
                         qPrintable(name));
        }
        for (const QString& line : {QString::number(bundle()->tracks().size())
                                        + QStringLiteral(" audio tracks · Original assets preserved"),
                                    QStringLiteral("EQ and mix edits are reversible. Originals and dry capture remain intact.")})
            QVERIFY2(shown.contains(line), qPrintable(shown.join(QStringLiteral(", "))));
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-header-%1x%2-text%3.png")
                                                      .arg(size.width()).arg(size.height()).arg(textSize)).isEmpty());
    }

    void eqBandLabelsStandApart_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("textSize");  // the text size setting
        QTest::newRow("smallest window") << QSize(800, 640) << 4;
        QTest::newRow("large window") << QSize(1280, 1100) << 4;
        QTest::newRow("smallest window, largest text") << QSize(800, 640) << 12;
    }

    // Every band's gain and frequency are read on their own: in sight once
    // the dialog's body is scrolled to them, whole, and at least 6 px clear
    // of every other band's label beside them.
    void eqBandLabelsStandApart()
    {
        QFETCH(QSize, size);
        QFETCH(int, textSize);
        QQuickWindow* window = openBundleAt(m_bundle, size, textSize);
        QVERIFY(window);
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane1")));
        QObject* dialog = object("bundleEqDialog");
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVariantList gains;
        for (int band = 0; band < 15; ++band)
            gains.append(band % 2 ? -12.0 : 11.5);
        dialog->setProperty("gains", gains);
        QVERIFY(fixtures::waitForFrame(window));
        QList<QPair<QString, QRectF>> drawn;
        for (const char* prefix : {"bundleEqGain", "bundleEqFrequency"}) {
            for (int band = 0; band < 15; ++band) {
                const QByteArray name = prefix + QByteArray::number(band);
                QQuickItem* label = item(name.constData());
                QVERIFY2(label, name.constData());
                QVERIFY(QMetaObject::invokeMethod(item("bundleEqScroll"), "reveal",
                                                  Q_ARG(QVariant, QVariant::fromValue(label))));
                QTRY_VERIFY2(fixtures::inSight(label), name.constData());
                QVERIFY2(label->implicitWidth() <= label->width() + 0.5, name.constData());
                // Where the label stands in the body, whatever its scrolling.
                const QRectF place(0, 0, label->width(), label->height());
                drawn.append({QString::fromLatin1(name), label->mapRectToItem(item("bundleEqBands"), place)});
            }
        }
        for (int one = 0; one < drawn.size(); ++one) {
            for (int other = one + 1; other < drawn.size(); ++other) {
                const QRectF& a = drawn[one].second;
                const QRectF& b = drawn[other].second;
                if (a.bottom() <= b.top() || b.bottom() <= a.top())
                    continue;
                const qreal gap = std::max(b.left() - a.right(), a.left() - b.right());
                QVERIFY2(gap >= 6, qPrintable(QStringLiteral("%1 %2 px from %3")
                                                  .arg(drawn[one].first).arg(gap).arg(drawn[other].first)));
            }
        }
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-eq-bands-%1x%2-text%3.png")
                                                      .arg(size.width()).arg(size.height()).arg(textSize)).isEmpty());
    }

    // Names typed into the real bundle dialogs, which open beside the bundle:
    // the bundle copy saves on the first click on Save, the mix export on
    // Enter or Save, in the format its suffix or the first filter names.
    void bundleDialogsTakeTypedNames_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enter");  // Enter in the name field, else a click on Save
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("codec");  // empty for a bundle copy

        QTest::newRow("bundle copy, Save") << QByteArray("bundleSaveButton") << "Copy One" << false << "Copy One.hesk"
                                           << QString();
        QTest::newRow("flac mix, Enter") << QByteArray("bundleExportButton") << "mix1.flac" << true << "mix1.flac"
                                         << "flac";
        QTest::newRow("bare mix name, Save") << QByteArray("bundleExportButton") << "mix2" << false << "mix2.wav"
                                             << "pcm_s24le";
    }

    void bundleDialogsTakeTypedNames()
    {
        QFETCH(QByteArray, button);
        QFETCH(QString, typed);
        QFETCH(bool, enter);
        QFETCH(QString, expected);
        QFETCH(QString, codec);

        QVERIFY(openBundle(m_bundle));
        BundleSession* session = bundle();
        session->select(1000, 2000);
        session->cut();
        QTRY_VERIFY(session->edited() && !session->busy());
        // The row of edit buttons may sit below the fold; its signal opens the dialog.
        QVERIFY(QMetaObject::invokeMethod(item(button.constData()), "clicked"));
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        const char* dialogName = codec.isEmpty() ? "bundleSaveDialog" : "exportDialog";
        QVERIFY(object(dialogName)->property("visible").toBool());
        QCOMPARE(object(dialogName)->property("folder").toUrl(), QUrl::fromLocalFile(m_dir.path()));
        QCOMPARE(fixtures::shownFolder(files), QDir::cleanPath(m_dir.path()));
        fixtures::typeName(files, typed);
        if (enter)
            fixtures::pressEnter(files);
        else
            fixtures::clickAccept(files);
        QTRY_VERIFY(!object(dialogName)->property("visible").toBool());

        const QString path = m_dir.filePath(expected);
        const QString done = (codec.isEmpty() ? QStringLiteral("Saved bundle copy · ") : QStringLiteral("Mix exported · "))
                             + path;
        QTRY_COMPARE_WITH_TIMEOUT(session->status(), done, 60000);
        QTRY_VERIFY(!session->busy());
        if (codec.isEmpty()) {
            QVERIFY(QFileInfo::exists(path + QStringLiteral("/manifest.json")));
            return;
        }
        const fixtures::ProbedAudio probed = fixtures::ffprobeAudio(path);
        QCOMPARE(probed.codec, codec);
        QVERIFY2(qAbs(probed.durationMs - session->outputDuration()) <= 10, qPrintable(QString::number(probed.durationMs)));
    }

    // Ctrl+S with a bundle open, in the Audio or the Meta workspace, then the
    // name of a file that exists and Enter: the refusal shows in the bundle
    // panel of the Audio workspace, which comes up.
    void refusedBundleCopyShowsItsReason_data()
    {
        QTest::addColumn<QByteArray>("tab");
        QTest::newRow("Audio") << QByteArray("audioTab");
        QTest::newRow("Meta") << QByteArray("metaTab");
    }

    void refusedBundleCopyShowsItsReason()
    {
        QFETCH(QByteArray, tab);

        QVERIFY(openBundle(m_bundle));
        BundleSession* session = bundle();
        QQuickWindow* window = m_session->window();
        QVERIFY(fixtures::waitForFrame(window));
        click(tab.constData());
        QTRY_VERIFY(item(tab.constData())->property("checked").toBool());
        QTRY_VERIFY(window->property("navigationAllowed").toBool());

        QTest::keySequence(window, QKeySequence::Save);
        QFileDialog* files = fixtures::waitForFileDialog();
        QVERIFY(files);
        const QString taken = m_dir.filePath(QStringLiteral("Taken.hesk"));
        QFile takenFile(taken);
        QVERIFY(takenFile.open(QIODevice::WriteOnly) && takenFile.write("not a bundle") == 12);
        takenFile.close();
        fixtures::typeName(files, QFileInfo(taken).fileName());
        fixtures::pressEnter(files);
        QTRY_VERIFY(!object("bundleSaveDialog")->property("visible").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(session->status(),
                                  QStringLiteral("Choose a new .hesk folder outside this bundle."), 60000);
        QTRY_VERIFY(!session->busy());
        QCOMPARE(window->property("workspaceIndex").toInt(), 0);
        QVERIFY(fixtures::waitForFrame(window));
        QQuickItem* shown = item("bundleStatus");
        QVERIFY(fixtures::inSight(shown));
        QCOMPARE(shown->property("text").toString(), session->status());
        QVERIFY(takenFile.open(QIODevice::ReadOnly));
        QCOMPARE(takenFile.readAll(), QByteArray("not a bundle"));
    }

    // The named scroll areas are the Flickables whose contentY a run writes:
    // in the smallest window, writing it brings the last control of the page
    // into view, moving the page by exactly that much.
    void namedScrollAreasScroll_data()
    {
        QTest::addColumn<bool>("bundleOpen");
        QTest::addColumn<QString>("scrollName");
        QTest::addColumn<QByteArray>("lastControl");
        QTest::newRow("audio") << false << "audioScroll" << QByteArray("exportAudioButton");
        QTest::newRow("bundle") << true << "bundleScroll" << QByteArray("bundleSaveButton");
    }
    void namedScrollAreasScroll()
    {
        QFETCH(bool, bundleOpen);
        QFETCH(QString, scrollName);
        QFETCH(QByteArray, lastControl);
        QQuickWindow* window = m_session->window();
        if (bundleOpen) {
            QVERIFY(openBundle(m_bundle));
        } else {
            m_session->openFiles({QUrl::fromLocalFile(m_audio)});
            QTRY_VERIFY_WITH_TIMEOUT(m_session->audioEditor()->ready() && !m_session->document()->busy(), 60000);
        }
        window->resize(800, 640);
        QTRY_COMPARE(window->height(), 640);
        QVERIFY(fixtures::waitForFrame(window));

        auto* scroll = qobject_cast<QQuickItem*>(windowThenScene(window, scrollName));
        QVERIFY(scroll && scroll->isVisible());
        QCOMPARE(objectsThenItems(window, scrollName), scroll);
        QQuickItem* last = item(lastControl.constData());
        QVERIFY(last && inside(last, scroll));
        const qreal bottom = scroll->property("contentHeight").toReal() - scroll->property("height").toReal();
        QVERIFY2(bottom > 40, qPrintable(QString::number(bottom)));
        const qreal before = last->mapToScene(QPointF(0, 0)).y();

        QVERIFY(scroll->setProperty("contentY", bottom));
        QVERIFY(fixtures::waitForFrame(window));
        QCOMPARE(scroll->property("contentY").toReal(), bottom);
        QVERIFY(qAbs(before - last->mapToScene(QPointF(0, 0)).y() - bottom) < 1);
        const qreal y = last->mapToItem(scroll, QPointF(0, 0)).y();
        QVERIFY(y >= 0 && scroll->height() + 1 >= last->height() + y);

        QVERIFY(scroll->setProperty("contentY", 0));
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(qAbs(last->mapToScene(QPointF(0, 0)).y() - before) < 1);
    }

    // With a file open and then a bundle, the window's searches find the
    // bundle's timeline strip, shown; once the bundle is closed, the file's.
    void timelineFoundFromTheWindow()
    {
        m_session->openFiles({QUrl::fromLocalFile(m_audio)});
        QTRY_VERIFY_WITH_TIMEOUT(m_session->audioEditor()->ready() && !m_session->document()->busy(), 60000);
        QQuickWindow* window = m_session->window();
        const QString name = QStringLiteral("timelineContent");
        auto* fileStrip = qobject_cast<QQuickItem*>(windowThenScene(window, name));
        QVERIFY(fileStrip && fileStrip->isVisible() && inside(fileStrip, item("audioPanel")));

        QVERIFY(openBundle(m_bundle));
        QVERIFY(fixtures::waitForFrame(window));
        auto* strip = qobject_cast<QQuickItem*>(windowThenScene(window, name));
        QVERIFY(strip && strip->isVisible());
        QVERIFY(inside(strip, item("bundlePanel")));
        QCOMPARE(objectsThenItems(window, name), strip);
        strip->forceActiveFocus();
        QVERIFY(strip->hasActiveFocus());

        bundle()->close();
        QTRY_VERIFY(!bundle()->loaded() && item("bundlePanel") == nullptr);
        QTRY_VERIFY(windowThenScene(window, name) == fileStrip && fileStrip->isVisible());
        QCOMPARE(objectsThenItems(window, name), fileStrip);
    }

    // A file, then a bundle, then the file again, as a user goes, with the
    // Files panel made on the way: only the workspace shown is drawn, before
    // the bundle opens, while it is open and once it gave way to the file.
    void onlyTheShownWorkspaceIsDrawn_data()
    {
        QTest::addColumn<int>("before");   // the workspace shown when the bundle opens
        QTest::addColumn<int>("leaving");  // the one shown when the file opens again
        QTest::newRow("Audio, then Audio") << 0 << 0;
        QTest::newRow("Meta, then Meta") << 1 << 1;
        QTest::newRow("Files, then Audio") << 2 << 0;
        QTest::newRow("Files, then Meta") << 2 << 1;
    }

    void onlyTheShownWorkspaceIsDrawn()
    {
        QFETCH(int, before);
        QFETCH(int, leaving);
        const char* const tabs[] = {"audioTab", "metaTab", "filesTab"};

        m_session->openFiles({QUrl::fromLocalFile(m_audio)});
        QTRY_VERIFY_WITH_TIMEOUT(m_session->audioEditor()->ready() && !m_session->document()->busy(), 60000);
        click("filesTab");
        QTRY_VERIFY(item("filesPanel") && item("filesPanel")->isVisible());
        click(tabs[before]);
        QTRY_VERIFY(drawnAlone(before, false));

        QVERIFY(openBundle(m_bundle));
        QTRY_VERIFY(drawnAlone(0, true));
        click(tabs[leaving]);
        QTRY_VERIFY(drawnAlone(leaving, true));

        m_session->openFiles({QUrl::fromLocalFile(m_audio)});
        QTRY_VERIFY_WITH_TIMEOUT(!bundle()->loaded() && m_session->document()->loaded()
                                     && !m_session->document()->busy(), 60000);
        QCOMPARE(m_session->window()->property("workspaceIndex").toInt(), leaving);
        QVERIFY(fixtures::waitForFrame(m_session->window()));
        QVERIFY2(drawnAlone(leaving, false), qPrintable(drawn()));
    }

    // The answer to each bundle command, and a long job's progress with its
    // Cancel, stand in sight where the command was given, at the window
    // sizes a user has; a bundle copy saved from Meta is told in Meta.
    void bundleAnswersAreInSight_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("workspace");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answer");  // the status's start

        QTest::newRow("copy from Audio, 1440 x 900") << QSize(1440, 900) << 0 << "copy" << "Saved bundle copy · ";
        QTest::newRow("copy from Meta, 1600 x 1000") << QSize(1600, 1000) << 1 << "copy" << "Saved bundle copy · ";
        QTest::newRow("copy from Meta, 800 x 640") << QSize(800, 640) << 1 << "copy" << "Saved bundle copy · ";
        QTest::newRow("delete everything, 1440 x 900")
            << QSize(1440, 900) << 0 << "delete" << "Keep 10 ms to 12 hours in at most 64 clips.";
        QTest::newRow("delete everything, 800 x 640")
            << QSize(800, 640) << 0 << "delete" << "Keep 10 ms to 12 hours in at most 64 clips.";
        QTest::newRow("trim to everything, 1600 x 1000")
            << QSize(1600, 1000) << 0 << "trim" << "Nothing to trim: the selection holds the whole timeline.";
        QTest::newRow("export, 1440 x 900") << QSize(1440, 900) << 0 << "export" << "Mix exported · ";
        QTest::newRow("export, 800 x 640") << QSize(800, 640) << 0 << "export" << "Mix exported · ";
    }

    void bundleAnswersAreInSight()
    {
        QFETCH(QSize, size);
        QFETCH(int, workspace);
        QFETCH(QString, command);
        QFETCH(QString, answer);

        QVERIFY(openBundle(m_bundle));
        BundleSession* session = bundle();
        QQuickWindow* window = m_session->window();
        window->resize(size);
        QTRY_COMPARE(window->size(), size);
        if (workspace == 1)
            click("metaTab");
        QTRY_COMPARE(window->property("workspaceIndex").toInt(), workspace);
        QTRY_VERIFY(window->property("navigationAllowed").toBool());
        QVERIFY(fixtures::waitForFrame(window));

        const QString name = QString::fromLatin1(QTest::currentDataTag()).section(',', 0, 0).replace(' ', '-');
        if (command == "copy" || command == "export") {
            QTest::keySequence(window, command == "copy" ? QKeySequence(QKeySequence::Save)
                                                         : QKeySequence(QStringLiteral("Ctrl+Shift+E")));
            QFileDialog* files = fixtures::waitForFileDialog();
            QVERIFY(files);
            fixtures::typeName(files, name + QString::number(size.width()) + (command == "copy" ? ".hesk" : ".wav"));
            std::unique_ptr<GatedFfmpeg> gate;
            if (command == "export")
                gate = std::make_unique<GatedFfmpeg>(m_dir.filePath(QStringLiteral("gated-") + name));
            fixtures::pressEnter(files);
            QTRY_VERIFY(!object(command == "copy" ? "bundleSaveDialog" : "exportDialog")->property("visible").toBool());
            if (gate) {
                // The mix waits for its ffmpeg: its progress and Cancel are in sight.
                QVERIFY(session->busy());
                QVERIFY(fixtures::waitForFrame(window));
                QVERIFY(fixtures::inSight(item("bundleStatus")));
                QCOMPARE(item("bundleStatus")->property("text").toString(), session->status());
                QVERIFY(fixtures::inSight(item("bundleCancelButton")));
                gate->open();
            }
        } else {
            // The whole timeline selected, then the command from the keyboard
            // or the Edit menu.
            QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
            QTRY_COMPARE(session->selectionEnd(), session->outputDuration());
            if (command == "trim") {
                QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
            } else {
                QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
                QQuickItem* entry = nullptr;
                QTRY_VERIFY((entry = fixtures::itemShowingText(window, QStringLiteral("Delete Selection"))) != nullptr
                            && entry->isEnabled());
                QVERIFY(fixtures::waitForFrame(window));
                fixtures::clickItem(window, entry);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(!session->busy() && session->status().startsWith(answer), 60000);
        QCOMPARE(window->property("workspaceIndex").toInt(), workspace);
        QVERIFY(fixtures::waitForFrame(window));
        QQuickItem* shown = item("bundleStatus");
        QVERIFY2(fixtures::inSight(shown), qPrintable(session->status()));
        QCOMPARE(shown->property("text").toString(), session->status());
        QVERIFY(!shown->property("truncated").toBool());
        QVERIFY(!item("bundleCancelButton")->isVisible());
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-answer-%1.png").arg(name + QString::number(size.width()))).isEmpty());
    }

    // In the smallest window the EQ dialog's answers stay in sight below its
    // controls, which scroll under a scroll bar that shows; the CD+G
    // preview's title and time stand clear of each other.
    void smallestWindowKeepsTheBundleControlsClear()
    {
        QVERIFY(openBundle(m_bundle));
        QQuickWindow* window = m_session->window();
        window->resize(800, 640);
        QTRY_COMPARE(window->size(), QSize(800, 640));
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane1")));
        bundle()->scrubOutput(1500);
        QVERIFY(fixtures::waitForFrame(window));

        QQuickItem* title = fixtures::itemShowingText(window, QStringLiteral("CDG Preview"));
        QQuickItem* time = item("cdgPreviewTime");
        QTRY_COMPARE(time->property("text").toString(), QStringLiteral("1.50 s source"));
        QVERIFY(fixtures::waitForFrame(window));
        for (QQuickItem* label : {title, time}) {
            QVERIFY(fixtures::inSight(label));
            QVERIFY(!label->property("truncated").toBool());
            QVERIFY(label->property("contentWidth").toReal() <= label->width() + 0.5);
        }
        const auto drawnRect = [](QQuickItem* label) {
            return label->mapRectToScene(QRectF(0, 0, label->property("contentWidth").toReal(),
                                                label->property("contentHeight").toReal()));
        };
        QVERIFY(!drawnRect(title).intersects(drawnRect(time)));

        // The button stands in the scrolled panel: the page is scrolled to it.
        auto* scroll = qobject_cast<QQuickItem*>(windowThenScene(window, QStringLiteral("bundleScroll")));
        QQuickItem* add = item("bundleAddEq");
        scroll->setProperty("contentY", add->mapToItem(scroll->property("contentItem").value<QQuickItem*>(),
                                                       QPointF(0, 0)).y() - 20);
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(add));
        click("bundleAddEq");
        QObject* dialog = object("bundleEqDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(item("bundleEqCancel")));
        QVERIFY(fixtures::inSight(item("bundleApplyEq")));
        QQuickItem* eqScroll = item("bundleEqScroll");
        QVERIFY(eqScroll->property("overflows").toBool());
        QQuickItem* bar = fixtures::verticalScrollBar(eqScroll);
        QVERIFY(bar && fixtures::inSight(bar));
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-eq-800x640.png")).isEmpty());
        click("bundleApplyEq");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(bundle()->status(), QStringLiteral("EQ point staged at the original source time."));
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::inSight(item("bundleStatus")));
    }

    // A bundle given on the command line, as the start-up gives it, its
    // tracks' decoding held: while it opens the window shows that it is
    // opening, the transport's title and the bundle's status with its
    // progress and Cancel in sight, not the invitation to open a track; then
    // the bundle's views.
    void bundleFromTheCommandLineShowsItOpens()
    {
        GatedFfmpeg gate(m_dir.filePath(QStringLiteral("gated-open")));
        QQuickWindow* window = m_session->window();
        m_session->openFilesOnceShown({QUrl::fromLocalFile(m_bundle)});
        QTRY_VERIFY(bundle()->busy());
        QVERIFY(fixtures::waitForFrame(window));
        QQuickItem* title = item("playbackTitle");
        QVERIFY(fixtures::inSight(title));
        QCOMPARE(title->property("text").toString(), bundle()->status());
        QQuickItem* status = item("bundleStatus");
        QVERIFY(fixtures::inSight(status));
        QCOMPARE(status->property("text").toString(), bundle()->status());
        QVERIFY(fixtures::inSight(item("bundleCancelButton")));
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-opening.png")).isEmpty());
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(bundle()->loaded() && !bundle()->busy(), 60000);
        QTRY_VERIFY(item("bundlePanel") && item("bundlePanel")->isVisible());
    }

    // The EQ dialog opens laid out as it stays: in every frame from the
    // first it shows, its fifteen bands stand in one row where the dialog
    // is wide enough for them, and the curve buttons below them where they
    // stay. Where all it shows fits (at 1.5 times the scale on a 1920 x
    // 1080 screen), it shows no scroll bar and no empty band above its
    // buttons.
    void eqDialogOpensLaidOutAsItStays_data()
    {
        QTest::addColumn<QByteArray>("scale");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1920 x 1080 at 1.5") << QByteArray("1.5") << QSize(1280, 700);
        QTest::newRow("1280 x 1100") << QByteArray("1") << QSize(1280, 1100);
    }

    void eqDialogOpensLaidOutAsItStays()
    {
        QFETCH(QByteArray, scale);
        QFETCH(QSize, size);
        if (!atThisScale(scale)) {
            runRowAtScale(scale, "eqDialogOpensLaidOutAsItStays");
            return;
        }
        QQuickWindow* window = openBundleAt(m_bundle, size);
        QVERIFY(window);
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane1")));
        QQuickItem* add = item("bundleAddEq");
        QTRY_VERIFY(add->isEnabled());
        add->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(fixtures::waitForFrame(window));
        QObject* dialog = object("bundleEqDialog");
        // Where the first and last band and Smooth stood in each frame drawn
        // while the dialog showed.
        QList<QList<qreal>> frames;
        const QMetaObject::Connection drawn = connect(window, &QQuickWindow::frameSwapped, this, [&] {
            QQuickItem* first = item("bundleEqBand0");
            QQuickItem* last = item("bundleEqBand14");
            QQuickItem* smooth = item("bundleEqSmooth");
            if (dialog->property("visible").toBool() && first && last && smooth)
                frames.append({first->mapToScene(QPointF(0, 0)).y(), last->mapToScene(QPointF(0, 0)).y(),
                               smooth->mapToScene(QPointF(0, 0)).y()});
        });
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY(fixtures::waitForFrame(window));
        disconnect(drawn);
        QVERIFY(!frames.isEmpty());
        const QList<qreal> settled = frames.last();
        QVERIFY2(settled.at(0) == settled.at(1), "the bands stand in more than one row");
        for (const QList<qreal>& frame : std::as_const(frames))
            QVERIFY2(frame == settled, qPrintable(QStringLiteral("bands at %1 and %2, Smooth at %3 before %4, %5, %6")
                                                      .arg(frame.at(0)).arg(frame.at(1)).arg(frame.at(2))
                                                      .arg(settled.at(0)).arg(settled.at(1)).arg(settled.at(2))));
        // The body reaches down to the buttons, with no empty band above
        // them: what it shows in sight without scrolling where it fits,
        // otherwise its bar shown.
        QQuickItem* body = item("bundleEqScroll");
        QQuickItem* cancel = item("bundleEqCancel");
        QVERIFY(fixtures::inSight(cancel));
        if (body->property("overflows").toBool()) {
            QVERIFY(fixtures::scrollBarShown(body));
            const qreal gap = fixtures::sceneRect(cancel).top() - fixtures::sceneRect(body).bottom();
            QVERIFY2(gap <= 40, qPrintable(QStringLiteral("%1 px above the buttons").arg(gap)));
        } else {
            QVERIFY(!fixtures::scrollBarShown(body));
            QQuickItem* note = fixtures::itemShowingText(
                window, QStringLiteral("Double-click a band to reset. Store A keeps a comparison curve for this edit. "
                                       "Apply adds one undoable point; Preview Mix auditions the saved track curves."));
            QVERIFY(fixtures::inSight(note));
            const qreal gap = fixtures::sceneRect(cancel).top() - fixtures::sceneRect(note).bottom();
            QVERIFY2(gap <= 40, qPrintable(QStringLiteral("%1 px above the buttons").arg(gap)));
        }
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-eq-%1-opened.png")
                                                      .arg(QString::fromLatin1(QTest::currentDataTag()))
                                                      .replace(QLatin1Char(' '), QLatin1Char('-'))).isEmpty());
    }

    // Tab from the transport on through the bundle panel, at the window and
    // text sizes where the panel runs past its view: each control the focus
    // reaches there comes into view, down to the panel's last button. The
    // scale of the screen (QT_SCALE_FACTOR) is set once for a process: a row
    // at another scale than this process's runs in a process of its own.
    void tabbedStopsInSight_data()
    {
        QTest::addColumn<QByteArray>("scale");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("textSize");  // the text size setting
        QTest::newRow("1920 x 1080 at 1.5") << QByteArray("1.5") << QSize(1280, 700) << 4;
        QTest::newRow("800 x 640, largest text") << QByteArray("1") << QSize(800, 640) << 12;
    }

    void tabbedStopsInSight()
    {
        QFETCH(QByteArray, scale);
        QFETCH(QSize, size);
        QFETCH(int, textSize);
        if (!atThisScale(scale)) {
            runRowAtScale(scale, "tabbedStopsInSight");
            return;
        }
        QQuickWindow* window = openBundleAt(m_bundle, size, textSize);
        QVERIFY(window);
        bundle()->setSelectedTrack(laneIndex(QStringLiteral("lane0")));
        QTRY_VERIFY(item("bundleTrackMute")->isEnabled());
        QQuickItem* panel = item("bundlePanel");
        auto* scroll = qobject_cast<QQuickItem*>(windowThenScene(window, QStringLiteral("bundleScroll")));
        QVERIFY(panel && scroll);
        QVERIFY(fixtures::waitForFrame(window));
        QVERIFY2(scroll->property("contentHeight").toReal() > scroll->height() + 100, "the panel fits its view");

        QQuickItem* start = item("bundleTransportButton");
        start->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(start->hasActiveFocus());
        QStringList reached;
        for (int presses = 0; presses < 60 && !reached.contains(QStringLiteral("bundleExportButton")); ++presses) {
            QQuickItem* before = window->activeFocusItem();
            QTest::keyClick(window, Qt::Key_Tab);
            QTRY_VERIFY(window->activeFocusItem() != before);
            QQuickItem* focused = window->activeFocusItem();
            if (!panel->isAncestorOf(focused))
                continue;
            // The control that holds the focus (a spin box's field is the spin box's).
            QQuickItem* stop = focused;
            while (stop->objectName().isEmpty() && stop->parentItem() != panel
                   && stop->parentItem()->inherits("QQuickControl"))
                stop = stop->parentItem();
            const QString name = stop->objectName().isEmpty() ? stop->property("text").toString() : stop->objectName();
            reached.append(name);
            // A stop taller than the view (the timeline) fills it instead.
            if (stop->height() > scroll->height()) {
                const auto fills = [stop, scroll] {
                    const QRectF shown = fixtures::sceneRect(stop);
                    const QRectF view = fixtures::sceneRect(scroll);
                    return shown.top() <= view.top() + 0.5 && shown.bottom() >= view.bottom() - 0.5;
                };
                QTRY_VERIFY2(fills(), qPrintable(name));
                continue;
            }
            QTRY_VERIFY2(fixtures::inSight(stop), qPrintable(name + QStringLiteral(" out of sight after ")
                                                             + reached.join(QStringLiteral(", "))));
        }
        for (const char* name : {"fitTimelineButton", "bundleTrackMute", "bundleTrackSolo", "bundleTrackGain",
                                 "bundleAddEq", "bundleSaveButton", "bundleExportButton"})
            QVERIFY2(reached.contains(QLatin1String(name)), qPrintable(name + QStringLiteral(" not among ")
                                                                         + reached.join(QStringLiteral(", "))));
    }

    // In the smallest window with the largest text, where the bundle's page
    // has the least room, the bundle's status reads in the type of Meta's
    // footer: its lines are no taller than the footer's, and it is read
    // whole.
    void bundleStatusReadsAsTheFooter()
    {
        QQuickWindow* window = openBundleAt(m_bundle, QSize(800, 640), 12);
        QVERIFY(window);
        // Meta's footer is made with its workspace.
        click("metaTab");
        QQuickItem* footer = nullptr;
        QTRY_VERIFY((footer = item("footerStatusLabel")) != nullptr);
        const QFontMetricsF footerType(footer->property("font").value<QFont>());
        click("audioTab");
        QTRY_COMPARE(window->property("workspaceIndex").toInt(), 0);
        QVERIFY(fixtures::waitForFrame(window));
        QQuickItem* status = item("bundleStatus");
        QCOMPARE(status->property("text").toString(), bundle()->status());
        QVERIFY(fixtures::inSight(status));
        QVERIFY(!status->property("truncated").toBool());
        const qreal line = status->property("contentHeight").toReal() / status->property("lineCount").toInt();
        QVERIFY2(line <= footerType.lineSpacing() + 0.5,
                 qPrintable(QStringLiteral("lines of %1 px under the footer's %2").arg(line).arg(footerType.lineSpacing())));
        QVERIFY(!fixtures::saveScreenshot(window, QStringLiteral("bundle-status-800x640-largest.png")).isEmpty());
    }

    // The panel's Undo button, pressed from the keyboard, greys as the undo
    // empties the stack; the focus moves on without a binding loop of the
    // edit action, and never rests on the greyed button.
    void greyedUndoButtonHandsOnItsFocus()
    {
        QVERIFY(openBundle(m_bundle));
        BundleSession* session = bundle();
        session->select(1000, 2000);
        session->removeSelection();
        QTRY_VERIFY(session->canUndo());
        QQuickWindow* window = m_session->window();
        QList<QQuickItem*> pending{item("bundlePanel")};
        QQuickItem* undo = nullptr;
        while (!pending.isEmpty() && !undo) {
            QQuickItem* candidate = pending.takeFirst();
            if (candidate->inherits("QQuickButton") && candidate->property("text").toString() == QStringLiteral("Undo"))
                undo = candidate;
            pending.append(candidate->childItems());
        }
        QVERIFY(undo && undo->isEnabled());
        undo->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(undo->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!session->canUndo() && !undo->isEnabled());
        QVERIFY(window->activeFocusItem() != undo);
        QVERIFY(!window->activeFocusItem() || window->activeFocusItem()->isEnabled());
    }

    void bundleWorkspaceScreenshot()
    {
        QVERIFY(openBundle(m_bundle));
        BundleSession* session = bundle();
        session->select(1000, 3000);
        session->setSelectedTrack(laneIndex(QStringLiteral("lane1")));
        session->setTrackMix(laneIndex(QStringLiteral("lane0")), false, false, -4.0);
        session->scrubOutput(2200);
        QTRY_VERIFY(item("cdgPreviewImage")->property("status").toInt() == 1);
        // Grabbing lays out and renders the scene as it stands.
        const QImage shot = m_session->window()->grabWindow();
        QVERIFY(!shot.isNull());
        const QString folder = qEnvironmentVariableIsSet("SABLECREST_SHOTS") ? qEnvironmentVariable("SABLECREST_SHOTS")
                                                                            : fixtures::screenshotFolder();
        QDir().mkpath(folder);
        QVERIFY(shot.save(QDir(folder).filePath(QStringLiteral("bundle-workspace.png"))));
    }

private:
    BundleSession* bundle() const { return m_session->bundle(); }

    // Whether this process runs at the screen scale `scale`.
    static bool atThisScale(const QByteArray& scale)
    {
        const QByteArray own = qgetenv("QT_SCALE_FACTOR");
        return scale == own || (scale == "1" && own.isEmpty());
    }

    // Runs the current row of the test `function` in a process of its own
    // at the scale `scale`, on a screen large enough for any window size
    // the row sets; fails when it does not pass there.
    void runRowAtScale(const QByteArray& scale, const char* function)
    {
        const QString config = m_dir.filePath(QStringLiteral("large-screen.json"));
        QVERIFY(fixtures::writeAll(config, R"({"windowFrameMargins": false, "screens": [{"name": "large", "x": 0,
            "y": 0, "width": 2560, "height": 1920, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})"));
        const QByteArray row = QTest::currentDataTag();
        const fixtures::ChildRun run = fixtures::runAtScale(
            config, scale, {QLatin1String(function) + QLatin1Char(':') + QString::fromUtf8(row)}, 300000);
        QVERIFY2(run.passed, run.output.constData());
        QVERIFY2(run.output.contains("PASS   : TestBundleViews::" + QByteArray(function) + "(" + row + ")"),
                 run.output.constData());
    }

    bool openBundle(const QString& path)
    {
        m_session->openFiles({QUrl::fromLocalFile(path)});
        return QTest::qWaitFor([this] { return bundle()->loaded() && !bundle()->busy(); }, 60000)
               && QTest::qWaitFor([this] { return item("bundlePanel") != nullptr; }, 5000);
    }

    // The window at `size` with the bundle at `path` open, its text at the
    // size setting `textSize` (the default 4 unless given; the test's end
    // sets the default again); null when it does not open or the window
    // keeps another size.
    QQuickWindow* openBundleAt(const QString& path, const QSize& size, int textSize = 4)
    {
        m_textSize = textSize;
        m_session->document()->setSetting(QStringLiteral("fontAdjustment"), textSize);
        if (!openBundle(path))
            return nullptr;
        QQuickWindow* window = m_session->window();
        window->resize(size);
        return QTest::qWaitFor([window, size] { return window->size() == size; }, 10000) ? window : nullptr;
    }

    int laneIndex(const QString& id) const
    {
        const QVariantList rows = bundle()->tracks();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].toMap().value(QStringLiteral("id")).toString() == id)
                return i;
        return -1;
    }

    // Repeater delegates and popups are searched through the visual tree too.
    QQuickItem* item(const char* name) const
    {
        if (QQuickItem* found = fixtures::itemInWindow(m_session->window(), name))
            return found;
        return fixtures::itemInScene(m_session->window(), name);
    }

    QObject* object(const char* name) const { return fixtures::findInWindow(m_session->window(), name); }

    // The main views drawn now, by name.
    QString drawn() const
    {
        QStringList shown;
        for (const char* name : {"playbackPanel", "audioPanel", "metadataPanel", "filesPanel", "bundlePanel",
                                 "bundleCdgPreview"}) {
            if (QQuickItem* view = item(name); view && view->isVisible())
                shown.append(QLatin1String(name));
        }
        return shown.join(' ');
    }

    // Whether the views of `workspace` are drawn, and no other workspace's.
    bool drawnAlone(int workspace, bool bundleOpen) const
    {
        const QString expected = bundleOpen ? (workspace == 0 ? "bundlePanel bundleCdgPreview" : "")
                                 : workspace == 0 ? "playbackPanel audioPanel"
                                 : workspace == 1 ? "metadataPanel"
                                                  : "filesPanel";
        const bool originals = fixtures::itemShowingText(m_session->window(), QStringLiteral("Bundle originals"));
        if (originals != (bundleOpen && workspace == 1))
            return false;
        return drawn() == expected && m_session->window()->property("workspaceIndex").toInt() == workspace;
    }

    void click(const char* name)
    {
        QQuickItem* target = item(name);
        QVERIFY2(target, name);
        fixtures::clickItem(m_session->window(), target);
    }

    static QList<double> gains(QObject* dialog)
    {
        QList<double> values;
        for (const QVariant& value : dialog->property("gains").toList())
            values.append(value.toDouble());
        return values;
    }

    static QList<double> withFirst(double value)
    {
        QList<double> values(15, 0.0);
        values[0] = value;
        return values;
    }

    static QVariant toVariant(const QList<double>& values)
    {
        QVariantList list;
        for (double value : values)
            list.append(value);
        return list;
    }

    QTemporaryDir m_dir;
    QString m_bundle;
    QString m_plain;
    QString m_audio;
    std::unique_ptr<sablecrest::EditorSession> m_session;
    int m_textSize = 4;
};

QTEST_MAIN(TestBundleViews)
#include "tst_bundle_views.moc"
