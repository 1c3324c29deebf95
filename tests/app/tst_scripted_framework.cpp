// The machinery the scripted modes share, over a small scene of its own:
// control lookups, text entry and choices, the once-only finishers and their
// reports, the clipboard guard, scrolling, and the decoded-buffer count.

#include <QAudioBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonObject>
#include <QMimeData>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "audio_fixtures.h"
#include "document/audio_document.h"
#include "playback/media_player.h"
#include "scripted/clipboard_guard.h"
#include "scripted/decoded_buffers.h"
#include "scripted/ui_workflow.h"
#include "scripted/workflow.h"

using namespace sablecrest::scripted;

namespace {

// The root's counters go up in QML handlers and are read from C++ as window properties, which
// shows whether a handler ran and not just whether a value changed. Two items share the name
// "target" at different depths to expose the search order. The popup and the helper are named
// objects that are not visual items.
const QByteArray kScene = R"QML(
import QtQuick
import QtQuick.Controls

Window {
    id: root
    width: 480; height: 360; visible: true
    property int clicks: 0
    property int edits: 0
    property int activated: -1
    property int triggers: 0
    property int toggles: 0
    property int doubleClicks: 0

    Column {
        objectName: "column"
        Item {
            objectName: "first"
            width: 10; height: 10
            Item { objectName: "target"; property int order: 1 }
        }
        Item { objectName: "target"; property int order: 2; width: 10; height: 10 }
        Button { objectName: "button"; text: "Press"; onClicked: root.clicks++ }
        Button { objectName: "disabledButton"; enabled: false; onClicked: root.clicks++ }
        Button { objectName: "actionButton"; action: Action { onTriggered: root.triggers++ } }
        CheckBox {
            objectName: "checkBox"
            onClicked: root.clicks++
            onToggled: root.toggles++
            onDoubleClicked: root.doubleClicks++
        }
        Rectangle { objectName: "plainRectangle"; width: 10; height: 10 }
        TextField { objectName: "field"; onTextEdited: root.edits++ }
        TextEdit { objectName: "plainEdit"; width: 100; height: 20 }
        ComboBox { objectName: "combo"; model: ["a", "b", "c"]; onActivated: (index) => root.activated = index }
    }
    Popup { objectName: "popup" }
    QtObject { objectName: "helper"; property string text }

    Flickable {
        objectName: "flick"
        x: 200; width: 200; height: 100
        contentHeight: 1000
        clip: true
        Item { objectName: "nearTop"; y: 5; width: 10; height: 10 }
        Item { objectName: "middle"; y: 500; width: 10; height: 10 }
        Item { objectName: "nearEnd"; y: 980; width: 10; height: 10 }
    }
    Flickable {
        objectName: "shortFlick"
        x: 200; y: 120; width: 200; height: 100
        contentHeight: 50
        Item { objectName: "shortEnd"; y: 40; width: 10; height: 10 }
    }

    ScrollView {
        objectName: "scrollView"
        x: 200; y: 240; width: 200; height: 100
        Column {
            Item { width: 10; height: 600 }
            Item { objectName: "inScrollView"; width: 10; height: 10 }
            Item { width: 10; height: 400 }
        }
    }

    Shortcut { sequences: [StandardKey.Close]; onActivated: root.visible = false }
}
)QML";

// Short steps and a 20 ms watchdog keep the tests quick. The two bounds are limits on waiting, so
// they can be generous without slowing a run that ends in time.
WorkflowTiming shortTiming()
{
    WorkflowTiming timing;
    timing.stepMs = 5;
    timing.watchdogMs = 20;
    timing.closeBoundMs = 10000;
    timing.windDownBoundMs = 1000;
    return timing;
}

// A missing or malformed file gives an empty object, so a check that expects a true value fails
// instead of crashing.
QJsonObject readReport(const QString& path)
{
    return QJsonDocument::fromJson(readFileBytes(path)).object();
}

// The caller owns the result. Tests that put it on the clipboard release it, because
// QClipboard::setMimeData takes ownership.
std::unique_ptr<QMimeData> mimeWith(const QList<QPair<QString, QByteArray>>& formats)
{
    auto data = std::make_unique<QMimeData>();
    for (const auto& [format, bytes] : formats)
        data->setData(format, bytes);
    return data;
}

}  // namespace

// All tests share one QML window, loaded in initTestCase and shown again by init if a test closed
// it. Since the scene keeps its state between tests and rows, each test resets the counters it
// reads. Tests of the finishers build a run context over that window, give it a report path in the
// temporary directory, and read back the JSON and the exit code.
class TestScriptedFramework : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void lookupsFollowTheirOrder();
    void textEntryAndChoices_data();
    void textEntryAndChoices();
    void itemLookupTreatsObjectsAsMissing_data();
    void itemLookupTreatsObjectsAsMissing();
    void invokeClickNeedsAClickableControl_data();
    void invokeClickNeedsAClickableControl();
    void consecutiveTestClicksStaySingleClicks();
    void finisherGatesOkOnEveryBoolean_data();
    void finisherGatesOkOnEveryBoolean();
    void gateCountsMissingKeysAsFalse();
    void finisherRunsOnceInsideANestedWait();
    void watchdogAfterTheFinishDoesNothing();
    void uiFinisherClosesTheWindowWhenPassed();
    void unwritableReportEndsWithTwo_data();
    void unwritableReportEndsWithTwo();
    void clipboardGuardKeepsItsLimits_data();
    void clipboardGuardKeepsItsLimits();
    void clipboardChangedAfterHandBackIsReported();
    void scrollItemIntoViewStaysInRange_data();
    void scrollItemIntoViewStaysInRange();
    void decodedBuffersCountOnlyLaterPlaybacks();
    void windDownEndsPlaybackAndJobsBeforeTheFixturesGo();

private:
    // Null both for a missing name and for an object that is not a visual item.
    QQuickItem* item(const char* name) const;

    QQmlApplicationEngine m_engine;
    // Owned by the engine, as the root object of the loaded scene.
    QQuickWindow* m_window = nullptr;
    QTemporaryDir m_dir;
};

void TestScriptedFramework::initTestCase()
{
    // Set before the tests create a document or a player.
    qputenv("SABLECREST_AUDIO_OUTPUT", "null");
    // The style must be chosen before QML that imports Qt Quick Controls is loaded; a later call
    // has no effect.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QVERIFY(m_dir.isValid());
    m_engine.loadData(kScene);
    // Loading reports no result of its own. A QML error shows as an empty list of root objects.
    QVERIFY(!m_engine.rootObjects().isEmpty());
    m_window = qobject_cast<QQuickWindow*>(m_engine.rootObjects().first());
    QVERIFY(m_window);
    m_window->requestActivate();
    // The text entry test checks active focus, which depends on the window being active.
    QVERIFY(QTest::qWaitForWindowActive(m_window));
}

void TestScriptedFramework::init()
{
    // Runs before each test function and each data row. The test of the UI finisher leaves the
    // window hidden, and the tests after it need it visible and active again.
    if (!m_window->isVisible()) {
        m_window->show();
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
    }
}

QQuickItem* TestScriptedFramework::item(const char* name) const
{
    return qobject_cast<QQuickItem*>(findRunControl(m_window, name));
}

void TestScriptedFramework::lookupsFollowTheirOrder()
{
    QQuickItem* column = item("column");
    QVERIFY(column);
    // The start item itself, then depth-first: the first child's whole
    // subtree comes before its later sibling.
    QCOMPARE(findItemByObjectName(column, "column"), column);
    QQuickItem* target = findItemByObjectName(m_window->contentItem(), "target");
    QVERIFY(target);
    // Order 1 lies inside "first", one level deeper than order 2. A breadth-first search would
    // return 2 here.
    QCOMPARE(target->property("order").toInt(), 1);
    QCOMPARE(findWorkspaceItemByObjectName(m_window->contentItem(), "target"), target);
    QCOMPARE(findItemByObjectName(m_window->contentItem(), "missing"), nullptr);
    // A popup and a plain object are not visual items: only the QObject
    // search of the run lookup finds them.
    QCOMPARE(findItemByObjectName(m_window->contentItem(), "popup"), nullptr);
    QObject* popup = findRunControl(m_window, "popup");
    QVERIFY(popup);
    // Shows that the popup was found as a plain QObject, which is why the item search above could
    // not see it.
    QVERIFY(!qobject_cast<QQuickItem*>(popup));
    QVERIFY(findRunControl(m_window, "helper"));
    QCOMPARE(findObjectByObjectName(m_window, QStringLiteral("popup")), popup);
    QCOMPARE(findObjectByObjectName(m_window->contentItem(), QStringLiteral("target")), target);
}

void TestScriptedFramework::textEntryAndChoices_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("nonItemMessage");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QString>("expectedEnding");
    // Whether the control holds the typed text afterwards, which is separate from the result of
    // the call.
    QTest::addColumn<bool>("textSet");
    QTest::addColumn<int>("edits");

    const QString missing = QStringLiteral("Missing lyric control nothing");
    const QString nonItem = QStringLiteral("Missing lyric text item");
    QTest::newRow("field with textEdited") << "field" << true << true << QString() << true << 1;
    // The text does arrive, but the control has no handler signal to run, so the entry counts as
    // failed without ending the run.
    QTest::newRow("field without textEdited") << "plainEdit" << true << false << QString() << true << 0;
    QTest::newRow("missing control") << "nothing" << true << false << missing << false << 0;
    // With a message set for non-items the run ends before the text is written. The next row
    // leaves that message out: the text is written, the result is still false and no ending is
    // reported.
    QTest::newRow("object ends the run") << "helper" << true << false << nonItem << false << 0;
    QTest::newRow("object still gets the text") << "helper" << false << false << QString() << true << 0;
}

void TestScriptedFramework::textEntryAndChoices()
{
    QFETCH(QString, control);
    QFETCH(bool, nonItemMessage);
    QFETCH(bool, expectedResult);
    QFETCH(QString, expectedEnding);
    QFETCH(bool, textSet);
    QFETCH(int, edits);

    m_window->setProperty("edits", 0);
    QStringList endings;
    ControlMessages messages;
    messages.missingControl = QStringLiteral("Missing lyric control %1");
    if (nonItemMessage)
        messages.textOnNonItem = QStringLiteral("Missing lyric text item");
    // The callback collects the messages instead of ending a run, so the test can compare exactly
    // what was reported and how often.
    const RunControls controls(m_window, messages, [&endings](const QString& message) { endings.append(message); });

    // Outer spaces, non-Latin letters and a newline must all come through unchanged. The row's tag
    // makes each text different, so text left by an earlier row cannot pass for this one.
    const QString text = QStringLiteral("  Typed 日本語 %1\n").arg(QTest::currentDataTag());
    QCOMPARE(controls.editText(control.toLatin1().constData(), text), expectedResult);
    QCOMPARE(endings, expectedEnding.isEmpty() ? QStringList() : QStringList{expectedEnding});
    // Skipped for the missing control, which has no text to look at.
    if (QObject* target = findRunControl(m_window, control.toLatin1().constData()))
        QCOMPARE(target->property("text").toString() == text, textSet);
    QCOMPARE(m_window->property("edits").toInt(), edits);
    // The cast gives null for the helper and for a missing control, so focus is expected of visual
    // items alone.
    if (auto* field = qobject_cast<QQuickItem*>(findRunControl(m_window, control.toLatin1().constData())))
        QVERIFY(field->hasActiveFocus());

    // A choice runs the handlers of a user's choice, not only the value.
    m_window->setProperty("activated", -1);
    // From the second row on the box already stands at index 2. Resetting "activated" to -1 is
    // what shows that the handler ran again for this choice.
    QVERIFY(controls.choose("combo", 2));
    QCOMPARE(item("combo")->property("currentIndex").toInt(), 2);
    QCOMPARE(m_window->property("activated").toInt(), 2);
}

void TestScriptedFramework::itemLookupTreatsObjectsAsMissing_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("found");

    QTest::newRow("visual item") << "field" << true;
    QTest::newRow("popup") << "popup" << false;
    QTest::newRow("plain object") << "helper" << false;
    QTest::newRow("missing") << "nothing" << false;
}

// A run that uses a control as a visual item never gets an object that is
// not one: the lookup ends the run with the missing-control message.
void TestScriptedFramework::itemLookupTreatsObjectsAsMissing()
{
    QFETCH(QString, control);
    QFETCH(bool, found);

    QStringList endings;
    ControlMessages messages;
    messages.missingControl = QStringLiteral("Missing rename control: %1");
    const RunControls controls(m_window, messages, [&endings](const QString& message) { endings.append(message); });
    const QByteArray name = control.toLatin1();
    // The popup and the helper do exist under their names, yet the result must be null, so that a
    // caller cannot mistake them for items.
    QQuickItem* result = controls.findItem(name.constData());
    QCOMPARE(result != nullptr, found);
    if (found)
        QCOMPARE(result, item(name.constData()));
    // A found item leaves the list empty. Otherwise there is exactly one message, such as "Missing
    // rename control: popup".
    QCOMPARE(endings, found ? QStringList() : QStringList{messages.missingControl.arg(control)});
}

void TestScriptedFramework::invokeClickNeedsAClickableControl_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<int>("triggers");
    QTest::addColumn<int>("toggles");

    QTest::newRow("button") << "button" << true << 1 << 0 << 0;
    // The call itself succeeds on a disabled button, but its handler does not run. A true result
    // therefore does not prove that the click had an effect.
    QTest::newRow("disabled button") << "disabledButton" << true << 0 << 0 << 0;
    // The click goes through to the button's action. This button has no click handler in the
    // scene, so the click counter stays at 0.
    QTest::newRow("button with an action") << "actionButton" << true << 0 << 1 << 0;
    // One click both reports itself and toggles the box, as a user's click would.
    QTest::newRow("check box") << "checkBox" << true << 1 << 0 << 1;
    QTest::newRow("not a button") << "plainRectangle" << false << 0 << 0 << 0;
    QTest::newRow("missing") << "nothing" << false << 0 << 0 << 0;
}

void TestScriptedFramework::invokeClickNeedsAClickableControl()
{
    QFETCH(QString, control);
    QFETCH(bool, result);
    QFETCH(int, clicks);
    QFETCH(int, triggers);
    QFETCH(int, toggles);

    for (const char* counter : {"clicks", "triggers", "toggles"})
        m_window->setProperty(counter, 0);
    QObject* target = findRunControl(m_window, control.toLatin1().constData());
    // Controls without a "checked" property give an invalid variant, which reads as false, so the
    // comparison below works for them too.
    const bool checkedBefore = target && target->property("checked").toBool();
    // Qt warns when the invoked method does not exist. Registering the warning also makes it
    // required: the test fails if it does not come.
    if (target && !result)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No such method")));
    QCOMPARE(invokeClick(target), result);
    QCOMPARE(m_window->property("clicks").toInt(), clicks);
    QCOMPARE(m_window->property("triggers").toInt(), triggers);
    QCOMPARE(m_window->property("toggles").toInt(), toggles);
    // The state must flip exactly when a toggle is expected. For an unchecked box with one toggle
    // that is false != true, so checked; for a plain button it is false != false, so unchanged.
    if (target)
        QCOMPARE(target->property("checked").toBool(), checkedBefore != (toggles > 0));

    // A run whose click fails says which control it was; a missing one is
    // reported by the lookup.
    QStringList endings;
    ControlMessages messages;
    messages.missingControl = QStringLiteral("Missing rename control: %1");
    messages.clickFailed = QStringLiteral("Cannot click %1");
    const RunControls controls(m_window, messages, [&endings](const QString& message) { endings.append(message); });
    // One registration covers one warning, and the click below causes a second.
    if (target && !result)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No such method")));
    QCOMPARE(controls.click(control.toLatin1().constData()), result);
    const QString ending = !target ? QStringLiteral("Missing rename control: ") + control
                                   : QStringLiteral("Cannot click ") + control;
    // A failed click leaves a single message. The rectangle gives "Cannot click plainRectangle"
    // and the absent name gives "Missing rename control: nothing", without a second message about
    // the click.
    QCOMPARE(endings, result ? QStringList() : QStringList{ending});
}

// A run toggles a check box off and on with two test clicks at one point,
// at once: they must reach it as two single clicks, not as a double click.
void TestScriptedFramework::consecutiveTestClicksStaySingleClicks()
{
    // The initial state is not assumed, because an earlier test may have clicked this box; the
    // checks compare with the state read here.
    QQuickItem* box = item("checkBox");
    QVERIFY(box);
    for (const char* counter : {"clicks", "toggles", "doubleClicks"})
        m_window->setProperty(counter, 0);
    const bool checkedBefore = box->property("checked").toBool();
    const QPoint centre = sceneCentre(box);

    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
    // Checked between the clicks, since two toggles that cancel out would look the same at the end
    // as no toggle at all.
    QCOMPARE(box->property("checked").toBool(), !checkedBefore);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre);
    QCOMPARE(box->property("checked").toBool(), checkedBefore);
    QCOMPARE(m_window->property("clicks").toInt(), 2);
    QCOMPARE(m_window->property("toggles").toInt(), 2);
    QCOMPARE(m_window->property("doubleClicks").toInt(), 0);
}

void TestScriptedFramework::finisherGatesOkOnEveryBoolean_data()
{
    QTest::addColumn<QJsonObject>("writes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("ok");

    QTest::newRow("all checks hold") << QJsonObject{{"checkA", true}, {"checkB", true}} << QString() << true;
    QTest::newRow("one check fails") << QJsonObject{{"checkA", true}, {"checkB", false}} << QString() << false;
    // The number 0, the text "false" and a list holding false all look negative, but only JSON
    // booleans take part in the gate.
    QTest::newRow("facts of other types do not count")
        << QJsonObject{{"count", 0}, {"label", "false"}, {"list", QJsonArray{false}}, {"checkA", true}} << QString()
        << true;
    QTest::newRow("a boolean fact gates like a check") << QJsonObject{{"factFlag", false}} << QString() << false;
    // An error decides on its own, even when each recorded check is true.
    QTest::newRow("an error fails passing checks") << QJsonObject{{"checkA", true}} << QStringLiteral("Broken")
                                                    << false;
}

void TestScriptedFramework::finisherGatesOkOnEveryBoolean()
{
    QFETCH(QJsonObject, writes);
    QFETCH(QString, error);
    QFETCH(bool, ok);

    const QString report = m_dir.filePath(QStringLiteral("gate-%1.json").arg(QTest::currentDataTag()));
    WorkflowContext run(RunObjects::of(m_window), report, shortTiming());
    run.startEvidence();
    // Every check is first written the other way: the last write stands.
    for (auto it = writes.constBegin(); it != writes.constEnd(); ++it) {
        // A check that is to hold is thus false for a moment. If an earlier failure stuck, the
        // first row would not pass.
        if (it.value().isBool())
            run.evidence.insert(it.key(), !it.value().toBool());
        run.evidence.insert(it.key(), it.value());
    }
    // The number has no meaning here; it is read back from the report below.
    run.enterPhase(7);
    run.finishWorkflow(error);

    // The exit code is 0 for a passed run and 1 for a failed one. A report that cannot be written
    // gives 2, which has its own test.
    QCOMPARE(run.exitCode, ok ? 0 : 1);
    const QJsonObject written = readReport(report);
    // The fallback is the opposite of the expected value, so a missing or non-boolean "ok" fails
    // the comparison.
    QCOMPARE(written.value("ok").toBool(!ok), ok);
    QCOMPARE(written.value("error").toString(), error);
    QCOMPARE(written.value("phase").toInt(), 7);
    QCOMPARE(written.value("screenshot_final").toString(), report + QStringLiteral(".final.png"));
    // Decoding the file shows that a real image was saved, not just a name in the report.
    QVERIFY(!QImage(report + QStringLiteral(".final.png")).isNull());
    // The facts must reach the report with their values and types unchanged, including a check
    // that failed.
    for (auto it = writes.constBegin(); it != writes.constEnd(); ++it)
        QCOMPARE(written.value(it.key()), it.value());
}

void TestScriptedFramework::gateCountsMissingKeysAsFalse()
{
    const QJsonObject evidence{{"checkA", true}, {"checkB", true}, {"count", 3}, {"checkC", false}};
    // The false "checkC" does no harm because it is not asked for. The gate looks at the named
    // keys, unlike the finisher, which weighs each boolean.
    QVERIFY(gateHolds(evidence, {QStringLiteral("checkA"), QStringLiteral("checkB")}));
    QVERIFY(!gateHolds(evidence, {QStringLiteral("checkA"), QStringLiteral("neverWritten")}));
    QVERIFY(!gateHolds(evidence, {QStringLiteral("checkA"), QStringLiteral("checkC")}));
    // The count is 3, but a number is not a true boolean and so does not satisfy the gate.
    QVERIFY(!gateHolds(evidence, {QStringLiteral("count")}));
}

void TestScriptedFramework::finisherRunsOnceInsideANestedWait()
{
    const QString report = m_dir.filePath(QStringLiteral("nested.json"));
    WorkflowContext run(RunObjects::of(m_window), report, shortTiming());
    run.startEvidence();
    int steps = 0;
    // The first step waits in a nested event loop, where timers go on firing. That lets the
    // watchdog finish the run while the step is still on the stack, and could also start the step
    // a second time.
    run.startSteps(
        [&] {
            // Keeps an unexpected second entry from nesting another wait. The count is still
            // raised, so the check after the loop would show it.
            if (++steps > 1)
                return;
            run.evidence.insert(QStringLiteral("checkA"), true);
            // The watchdog ends the run while this step still waits.
            QVERIFY(QTest::qWaitFor([&] { return run.finished; }, 10000));
            // By now the run is finished. Neither this late entry nor the second finish may change
            // the report that was already written.
            run.evidence.insert(QStringLiteral("lateCheck"), false);
            run.finishWorkflow(QString());
        },
        {});
    // Due after 20 ms, well within the 10 seconds for which the step is ready to wait.
    run.armWatchdog([&] { run.finishWorkflow(QStringLiteral("Lyrics workflow timed out: ")); });

    // The code of 1 comes from the watchdog's error. The step's own finish passes no error and
    // must not replace it.
    QCOMPARE(QGuiApplication::exec(), 1);
    QCOMPARE(steps, 1);
    const QJsonObject written = readReport(report);
    QCOMPARE(written.value("error").toString(), QStringLiteral("Lyrics workflow timed out: "));
    QVERIFY(written.value("checkA").toBool());
    // The key is looked up by name because a false value alone would not tell a late entry from an
    // absent one.
    QVERIFY(!written.contains("lateCheck"));
}

void TestScriptedFramework::watchdogAfterTheFinishDoesNothing()
{
    const QString report = m_dir.filePath(QStringLiteral("watchdog.json"));
    WorkflowContext run(RunObjects::of(m_window), report, shortTiming());
    run.startEvidence();
    bool watchdogRan = false;
    run.armWatchdog([&] {
        watchdogRan = true;
        run.finishWorkflow(QStringLiteral("Batch workflow timed out: "));
    });
    // Finishes at once, before the event loop has run, so the watchdog is still pending at this
    // point.
    run.finishWorkflow(QString());
    QCOMPARE(run.exitCode, 0);
    const QByteArray before = readFileBytes(report);

    // A timer due after the watchdog: once it has fired, so has the watchdog.
    bool later = false;
    // Three times the watchdog's 20 ms, so 60 ms.
    run.after(shortTiming().watchdogMs * 3, [&] { later = true; });
    QVERIFY(QTest::qWaitFor([&] { return later; }, 10000));
    QVERIFY(!watchdogRan);
    // Comparing the raw bytes would also catch a second write that leaves "ok" as it was.
    QCOMPARE(readFileBytes(report), before);
    QCOMPARE(run.exitCode, 0);
}

void TestScriptedFramework::uiFinisherClosesTheWindowWhenPassed()
{
    const QString report = m_dir.filePath(QStringLiteral("ui.json"));
    UiWorkflowContext run(RunObjects::of(m_window), report, shortTiming());
    run.evidence.insert(QStringLiteral("schemaVersion"), 2);
    run.enterPhase(20);
    // Taken before the finish, because the finisher hands this snapshot back and reports the
    // outcome as "clipboardRestored".
    QVERIFY(snapshotClipboard(run.clipboardSnapshot));
    run.after(0, [&] { run.finishUiWorkflow(true, QString()); });
    // A second finish with the opposite outcome. The exit code of 0 and the empty error show that
    // the first one stands.
    run.after(0, [&] { run.finishUiWorkflow(false, QStringLiteral("Second finish")); });
    QCOMPARE(QGuiApplication::exec(), 0);

    // The scene hides its window in the handler of the standard Close shortcut, so a hidden window
    // goes together with "closeShortcutWorks" in the report.
    QVERIFY(!m_window->isVisible());
    const QJsonObject written = readReport(report);
    QVERIFY(written.value("ok").toBool());
    QVERIFY(written.value("closeShortcutWorks").toBool());
    QVERIFY(written.value("clipboardRestored").toBool());
    QCOMPARE(written.value("error").toString(), QString());
    QCOMPARE(written.value("phase").toInt(), 20);
    // Nothing is played in this test, so the tally must stay at zero.
    QCOMPARE(written.value("decodedAudioBuffers").toInt(), 0);
    QVERIFY(written.value("screenshotSaved").toBool());
    QCOMPARE(written.value("screenshot").toString(), report + QStringLiteral(".png"));
    QVERIFY(QFileInfo::exists(report + QStringLiteral(".png")));
}

void TestScriptedFramework::unwritableReportEndsWithTwo_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<bool>("uiFinisher");

    const QString folder = m_dir.filePath(QStringLiteral("unwritable"));
    // A folder under the report's own name blocks the write there. The "absent" folder is
    // deliberately not created, so the other case has no parent folder to write into.
    QDir().mkpath(folder + QStringLiteral("/taken.json"));
    for (bool ui : {false, true}) {
        const char* finisher = ui ? "ui" : "common";
        QTest::addRow("%s, missing folder", finisher) << folder + QStringLiteral("/absent/report.json") << ui;
        QTest::addRow("%s, path is a folder", finisher) << folder + QStringLiteral("/taken.json") << ui;
    }
}

void TestScriptedFramework::unwritableReportEndsWithTwo()
{
    QFETCH(QString, report);
    QFETCH(bool, uiFinisher);

    const QDir folder(m_dir.filePath(QStringLiteral("unwritable")));
    const auto listing = [&folder] {
        QStringList names = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // Screenshots are left out of the comparison, because a finisher may save them beside a
        // report that it cannot write.
        names.removeIf([](const QString& name) { return name.endsWith(QLatin1String(".png")); });
        return names;
    };
    const QStringList before = listing();
    if (uiFinisher) {
        UiWorkflowContext run(RunObjects::of(m_window), report, shortTiming());
        // This run has failed anyway and would end with 1, so the 2 shows that a lost report takes
        // precedence.
        run.finishUiWorkflow(false, QStringLiteral("Failed"));
        QCOMPARE(run.exitCode, 2);
    } else {
        WorkflowContext run(RunObjects::of(m_window), report, shortTiming());
        // A passing check and no error would give 0. The exit code must still tell that there is
        // no report.
        run.evidence.insert(QStringLiteral("checkA"), true);
        run.finishWorkflow(QString());
        QCOMPARE(run.exitCode, 2);
    }
    // No report, no half-written or temporary file beside it; screenshots of
    // a folder that exists are kept.
    QCOMPARE(listing(), before);
    // Either the path is still the blocking folder, or nothing exists there at all.
    QVERIFY(QFileInfo(report).isDir() || !QFileInfo::exists(report));
}

void TestScriptedFramework::clipboardGuardKeepsItsLimits_data()
{
    QTest::addColumn<int>("formats");
    QTest::addColumn<qint64>("totalBytes");
    QTest::addColumn<bool>("taken");

    QTest::newRow("empty clipboard") << 0 << qint64(0) << true;
    // Three bytes for each format, so the number of formats decides these two rows and not the
    // size.
    QTest::newRow("64 formats") << 64 << qint64(64 * 3) << true;
    QTest::newRow("65 formats") << 65 << qint64(65 * 3) << false;
    // The limit applies to the sum: each of the two formats holds about half of it and would be
    // well below the limit alone.
    QTest::newRow("exactly 16 MiB") << 2 << kClipboardByteLimit << true;
    QTest::newRow("16 MiB and one byte") << 2 << kClipboardByteLimit + 1 << false;
}

void TestScriptedFramework::clipboardGuardKeepsItsLimits()
{
    QFETCH(int, formats);
    QFETCH(qint64, totalBytes);
    QFETCH(bool, taken);

    QList<QPair<QString, QByteArray>> contents;
    qint64 left = totalBytes;
    for (int index = 0; index < formats; ++index) {
        // The last format takes the remainder, so the sizes add up exactly. For 16 MiB and one
        // byte over two formats that is 8388608 and then 8388609. With no formats the loop does
        // not run, so nothing is divided by zero.
        const qint64 size = index + 1 == formats ? left : totalBytes / formats;
        left -= size;
        // Neighbouring formats get different fill letters, so contents handed back under the wrong
        // name would show.
        contents.append(
            {QStringLiteral("application/x-sablecrest-%1").arg(index), QByteArray(size, char('a' + index % 26))});
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(mimeWith(contents).release());

    std::unique_ptr<QMimeData> snapshot;
    QCOMPARE(snapshotClipboard(snapshot), taken);
    // A refusal must leave no partial snapshot behind, since the callers take a held pointer as
    // something to restore.
    QCOMPARE(bool(snapshot), taken);
    if (!taken)
        return;
    // The run replaces the clipboard; the hand-back brings every format back.
    clipboard->setText(QStringLiteral("run data"));
    QVERIFY(restoreClipboardSnapshot(snapshot));
    // A successful hand-back gives up the snapshot, so it cannot be restored twice.
    QVERIFY(!snapshot);
    const QMimeData* back = clipboard->mimeData();
    QVERIFY(back);
    // Checked format by format, because text alone could survive while the custom formats are
    // lost.
    for (const auto& [format, bytes] : contents)
        QVERIFY2(back->data(format) == bytes, qPrintable(format));
}

void TestScriptedFramework::clipboardChangedAfterHandBackIsReported()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(mimeWith({{QStringLiteral("text/plain"), "user text"},
                                     {QStringLiteral("application/x-sablecrest-a"), "user bytes"}})
                               .release());
    std::unique_ptr<QMimeData> snapshot;
    QVERIFY(snapshotClipboard(snapshot));

    // Someone changes one format between the hand-back and the read-back.
    QMetaObject::Connection changer;
    // Connected after the snapshot is taken, so the first change it sees is the hand-back itself.
    changer = connect(clipboard, &QClipboard::dataChanged, this, [&] {
        // Has to come first: setting new data emits the same signal again, and the handler would
        // otherwise call itself.
        disconnect(changer);
        // The text stays the same and just the bytes of the custom format differ, so a read-back
        // that compared the text alone would miss the change.
        clipboard->setMimeData(mimeWith({{QStringLiteral("text/plain"), "user text"},
                                         {QStringLiteral("application/x-sablecrest-a"), "other bytes"}})
                                   .release());
    });
    // The result is false because the clipboard no longer holds what was handed back.
    QVERIFY(!restoreClipboardSnapshot(snapshot));
    // Covers the case where the signal did not come. Disconnecting a second time does no harm.
    disconnect(changer);

    // With nothing held, there is nothing to hand back.
    std::unique_ptr<QMimeData> none;
    // An empty snapshot counts as success, so a run that took none is not reported as failing to
    // restore.
    QVERIFY(restoreClipboardSnapshot(none));
    releaseClipboardSnapshot(none);
}

void TestScriptedFramework::scrollItemIntoViewStaysInRange_data()
{
    QTest::addColumn<QString>("flickable");
    QTest::addColumn<QString>("target");
    QTest::addColumn<double>("startY");
    QTest::addColumn<double>("expectedY");

    // The item lies at 5, and 5 - 16 = -11 is held at 0.
    QTest::newRow("near the top stops at 0") << "flick" << "nearTop" << 300.0 << 0.0;
    // The item lies at 500, so 500 - 16 = 484. The next row starts from 700 and must end at the
    // same place, whichever way the view has to move.
    QTest::newRow("middle shows 16 px below the top") << "flick" << "middle" << 0.0 << 484.0;
    QTest::newRow("middle from elsewhere") << "flick" << "middle" << 700.0 << 484.0;
    // The goal would be 980 - 16 = 964, but the content of 1000 in a view of 100 scrolls to 900 at
    // most.
    QTest::newRow("near the end stops at the last page") << "flick" << "nearEnd" << 0.0 << 900.0;
    // The content of 50 is shorter than the view of 100, so there is no range to scroll, although
    // 40 - 16 = 24 would be above zero.
    QTest::newRow("short content stays at 0") << "shortFlick" << "shortEnd" << 0.0 << 0.0;
    // The item comes after a spacer of 600, so 600 - 16 = 584. The content is 1010 high and the
    // view 100, so the end is not reached.
    QTest::newRow("scroll view scrolls its flickable") << "scrollView" << "inScrollView" << 0.0 << 584.0;
}

void TestScriptedFramework::scrollItemIntoViewStaysInRange()
{
    QFETCH(QString, flickable);
    QFETCH(QString, target);
    QFETCH(double, startY);
    QFETCH(double, expectedY);

    QQuickItem* view = item(flickable.toLatin1().constData());
    QQuickItem* inside = item(target.toLatin1().constData());
    QVERIFY(view && inside);
    // What actually scrolls: the Flickable itself, or a ScrollView's.
    auto* scrolled = view->inherits("QQuickFlickable") ? view : view->property("contentItem").value<QQuickItem*>();
    QVERIFY(scrolled && scrolled->inherits("QQuickFlickable"));
    // Set for each row, since the view keeps its position from the row before.
    scrolled->setProperty("contentY", startY);
    scrollItemIntoView(view, inside);
    QCOMPARE(scrolled->property("contentY").toDouble(), expectedY);
    // The item's top now shows 16 pixels below the view's top (or the
    // content's end keeps it lower).
    const double shown = inside->mapToItem(scrolled, QPointF(0, 0)).y();
    // The middle item shows at 500 - 484 = 16 and the one near the end at 980 - 900 = 80. Rows
    // that stop at 0 are let through, because there the item may lie closer to the top, such as at
    // 5.
    QVERIFY2(shown >= 16 || expectedY == 0, qPrintable(QString::number(shown)));
}

void TestScriptedFramework::decodedBuffersCountOnlyLaterPlaybacks()
{
    const QString path = m_dir.filePath(QStringLiteral("tone.wav"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Two channels at 44100 samples a second for four seconds make 352800 samples. The tone must
    // be long enough for buffers to keep coming after the tally is restarted.
    file.write(fixtures::floatWav(2, 44100, fixtures::levelSamples(2 * 44100 * 4, 0.25f)));
    file.close();

    sablecrest::MediaPlayer player;
    // The null output lets the test run without a sound device.
    player.setOutput(sablecrest::MediaPlayer::Output::NullSink);
    // A second count, taken straight from the player's signal, against which the tally is checked.
    int delivered = 0;
    connect(&player, &sablecrest::MediaPlayer::audioBufferReceived, this,
            [&delivered](const QAudioBuffer& buffer) { delivered += buffer.isValid() ? 1 : 0; });
    QObject context;
    DecodedBufferTally tally;
    tally.attach(&player, &context);
    tally.restart();

    player.setSource(QUrl::fromLocalFile(path));
    player.play();
    QVERIFY(QTest::qWaitFor([&] { return tally.count() >= 2; }, 30000));
    // No events are processed between the wait and this line, so both counts have seen the same
    // buffers.
    QCOMPARE(tally.count(), delivered);

    // Counting again while that playback goes on: its later buffers are not
    // buffers of a new playback.
    tally.restart();
    // The direct count goes on rising while the tally stands still. Waiting for three more buffers
    // shows that the old playback is still delivering, so the zero below is not just silence.
    const int mark = delivered;
    QVERIFY(QTest::qWaitFor([&] { return delivered >= mark + 3; }, 30000));
    QCOMPARE(tally.count(), 0);

    // A playback started afterwards counts.
    player.stop();
    // The stop ends the old playback, so this one begins after the restart and its buffers count
    // again.
    player.play();
    QVERIFY(QTest::qWaitFor([&] { return tally.count() >= 2; }, 30000));
    player.stop();
}

void TestScriptedFramework::windDownEndsPlaybackAndJobsBeforeTheFixturesGo()
{
    // Declared outside the block so that it outlives the run context, whose destruction has to
    // stop the document's work.
    AudioDocument document(nullptr, false);
    // Keeps the path after the context is gone, for the check that the folder was removed.
    QString folder;
    {
        RunObjects objects = RunObjects::of(m_window);
        objects.document = &document;
        WorkflowTiming timing = shortTiming();
        // Opening a file and stopping playback may take longer than the usual one second on a busy
        // machine, so the bound is raised to 60 seconds.
        timing.windDownBoundMs = 60000;
        WorkflowContext run(objects, m_dir.filePath(QStringLiteral("wind-down.json")), timing);
        folder = run.fixtureDir.path();
        const QByteArray wav = fixtures::floatWav(2, 44100, fixtures::levelSamples(2 * 44100 * 4, 0.25f));
        for (const char* name : {"first.wav", "second.wav"})
            QVERIFY(writeFixtureBytes(run.fixturePath(QLatin1String(name)), wav));
        document.requestOpen(QUrl::fromLocalFile(run.fixturePath(QStringLiteral("first.wav"))));
        // Not being busy is not enough, since that also holds when an open has failed. The path
        // shows that the file was taken in.
        QVERIFY(QTest::qWaitFor([&] { return !document.busy() && !document.filePath().isEmpty(); }, 30000));
        document.togglePlayback();
        QVERIFY(QTest::qWaitFor([&] { return document.playing(); }, 30000));
        // The run ends while the document plays one fixture and opens another.
        document.requestOpen(QUrl::fromLocalFile(run.fixturePath(QStringLiteral("second.wav"))));
        // Checked without waiting, so the block ends while the second open is still under way and
        // the first file has been playing.
        QVERIFY(document.busy());
    }
    // Checked directly after the block, with no event loop in between: playback and jobs must have
    // ended by the time the context is destroyed.
    QVERIFY(!document.busy());
    QVERIFY(!document.playing());
    // The fixtures may go only after the work on them has ended, because the document would
    // otherwise be reading files that are being deleted.
    QVERIFY(!QFileInfo::exists(folder));
}

// The window and the clipboard need a GUI application, so the variant without one would not do
// here.
QTEST_MAIN(TestScriptedFramework)
#include "tst_scripted_framework.moc"
