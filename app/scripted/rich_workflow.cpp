// The rich metadata run (`rich-report`): the entry, the step guard, the
// watchdog, the operation-failure slot and the procedures every stage uses.
// The phases live in the stage files named in rich_workflow.h.

#include "scripted/rich_workflow.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJSValue>
#include <QProcess>
#include <QStandardPaths>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <cstring>

#include "core/tool_runner.h"
#include "document/audio_document.h"
#include "scripted/scripted_modes.h"

namespace sablecrest::scripted {

namespace {

// The step timer asks for the next phase every 60 ms. The 120000 ms watchdog gives the whole run
// two minutes, because it is armed once, at the end of the entry.
constexpr int kStepMs = 60;
constexpr int kWatchdogMs = 120000;

// Writes a solid 128 x 128 image. QImage::save picks the format from the suffix, so the same
// helper gives a PNG for front.png and a JPEG for back.jpg. False means the file could not be
// written.
bool saveArtwork(const QString& path, const char* colour)
{
    QImage image(128, 128, QImage::Format_RGB32);
    image.fill(QColor(QLatin1String(colour)));
    return image.save(path);
}

// A list coming from QML can arrive wrapped in a QJSValue, which has to be unwrapped with its own
// toVariant() before toList() sees the elements. A value that is no list gives an empty one.
QVariantList listOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant().toList();
    return value.toList();
}

QVariantMap mapOf(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant().toMap();
    return value.toMap();
}


}  // namespace

RichWorkflowContext::RichWorkflowContext(const RunObjects& runObjects, const QString& report)
    : WorkflowContext(runObjects, report, WorkflowTiming{.stepMs = kStepMs, .watchdogMs = kWatchdogMs})
{
}

void RichWorkflowContext::richWorkflowTimedOut()
{
    // The document's last error is added when there is a document, since the watchdog can fire
    // while a phase is merely waiting and no error was set.
    finishRichWorkflow(QStringLiteral("Rich metadata workflow timed out: ") + (document ? document->error() : QString()));
}

// Connected to the document's operationFinished. Any failed operation ends the run, whatever its
// kind; a failure that arrives after the end is ignored, so it cannot replace the first outcome.
void RichWorkflowContext::failRichWorkflowOnOperationError(const QString&, bool succeeded)
{
    if (succeeded || finished)
        return;
    // Set before the finisher runs, so the step guard holds back further phases from here on.
    operationFailed = true;
    finishRichWorkflow(document->error().isEmpty() ? document->status() : document->error());
}

// One tick of the phase machine. It runs at most one block, and a tick that finds something not
// ready changes nothing, so the same phase is tried again on the next one.
void RichWorkflowContext::richMetadataWorkflowStep()
{
    // No phase starts while the document is busy, so a block that opens or writes a file can count
    // on the next block seeing the result. This also spares the blocks a null check on the
    // document.
    if (finished || operationFailed || !document || document->busy())
        return;
    const auto found = phases.constFind(phase);
    Q_ASSERT(found != phases.constEnd());
    // Where asserts are compiled out, an unregistered phase number does nothing on each tick until
    // the watchdog ends the run.
    if (found == phases.constEnd())
        return;
    if (found->ready && !found->ready())
        return;
    // The block may register nothing new, but copy it anyway: a block that
    // ends the run tears nothing down under its own feet.
    const RichPhase block = *found;
    block.body();
}

void RichWorkflowContext::continuePhase(int n)
{
    // The first half runs in the same tick and may have ended the run; the second half must not
    // record checks after that.
    if (finished)
        return;
    const auto found = secondHalves.constFind(n);
    Q_ASSERT(found != secondHalves.constEnd());
    if (found == secondHalves.constEnd())
        return;
    // Copied out of the hash for the same reason as the block in the step: the call must not
    // depend on the entry staying in place.
    const std::function<void()> half = *found;
    half();
}

QObject* RichWorkflowContext::findRichControl(const char* name) const
{
    return findRunControl(window, name);
}

// Imitates typing. The steps run in the order a user would cause them: focus, then the new text,
// then the edit signal.
bool RichWorkflowContext::editRichText(const char* name, const QString& text)
{
    QObject* control = findRichControl(name);
    if (!control) {
        finishRichWorkflow(QStringLiteral("Missing control %1").arg(QLatin1String(name)));
        return false;
    }
    if (auto* item = qobject_cast<QQuickItem*>(control))
        item->forceActiveFocus();
    control->setProperty("text", text);
    // Setting `text` from code does not emit textEdited(), which Qt keeps for user edits, so
    // handlers bound to it would miss the change. The index test skips controls that have no such
    // signal.
    if (control->metaObject()->indexOfSignal("textEdited()") >= 0)
        QMetaObject::invokeMethod(control, "textEdited", Qt::DirectConnection);
    // The handlers ran synchronously and may have ended the run, so the state is read again here
    // instead of returning true.
    return !finished;
}

bool RichWorkflowContext::click(const char* name)
{
    if (QObject* control = findRichControl(name))
        invokeClick(control);
    // Reports only whether the run goes on. A missing control also gives true, so a caller cannot
    // use the result to learn that the click happened.
    return !finished;
}

// Unlike click(), the result tells whether the control was found, not whether the run goes on.
bool RichWorkflowContext::choose(const char* name, int index)
{
    QObject* control = findRichControl(name);
    if (!control)
        return false;
    control->setProperty("currentIndex", index);
    // Assigning currentIndex does not emit activated(int), which stands for a choice made by the
    // user, so it is raised by hand after the index is in place.
    if (control->metaObject()->indexOfSignal("activated(int)") >= 0)
        QMetaObject::invokeMethod(control, "activated", Qt::DirectConnection, Q_ARG(int, index));
    return true;
}

bool RichWorkflowContext::call(const char* name, const char* method, const QVariant& argument)
{
    QObject* control = findRichControl(name);
    // QML functions with untyped parameters take them as QVariant, so the argument is passed as
    // one. The direct connection means the method has finished on return; false covers both a
    // missing control and a method that cannot be invoked.
    return control && QMetaObject::invokeMethod(control, method, Qt::DirectConnection, Q_ARG(QVariant, argument));
}

bool RichWorkflowContext::call(const char* name, const char* method)
{
    QObject* control = findRichControl(name);
    return control && QMetaObject::invokeMethod(control, method, Qt::DirectConnection);
}

void RichWorkflowContext::press(Qt::Key key)
{
    // The key goes to the window, so the item with active focus receives it. Set the focus first.
    QTest::keyClick(window, key);
}

// The Flickable a scroll view scrolls with (the control itself when it is
// one); null when the control is missing.
static QObject* scrolledContent(QObject* control)
{
    if (!control)
        return nullptr;
    auto* content = control->property("contentItem").value<QObject*>();
    // A Flickable has a contentItem too, but that is a plain item without contentY. The property
    // test rejects it and falls back to the control itself.
    return content && content->metaObject()->indexOfProperty("contentY") >= 0 ? content : control;
}

void RichWorkflowContext::scrollToBottom(const char* name)
{
    if (QObject* content = scrolledContent(findRichControl(name))) {
        // Content 1500 high in a view of 600 gives a bottom of 900. Content of 400 gives -200,
        // which is clamped to 0 so that a short page stays at its top.
        const double bottom = content->property("contentHeight").toDouble() - content->property("height").toDouble();
        content->setProperty("contentY", bottom > 0 ? bottom : 0.0);
    }
}

void RichWorkflowContext::scrollToTop(const char* name)
{
    if (QObject* content = scrolledContent(findRichControl(name)))
        content->setProperty("contentY", 0.0);
}

// Meant for ready conditions, yet it has side effects: it may scroll and restart the phase timer.
// All names are visited even after one has failed, so several views are corrected in the same
// tick.
bool RichWorkflowContext::settledAtBottom(std::initializer_list<const char*> names)
{
    bool settled = true;
    for (const char* name : names) {
        QObject* content = scrolledContent(findRichControl(name));
        // A missing view counts as settled; otherwise the wait could not end before the watchdog.
        if (!content)
            continue;
        const double bottom = content->property("contentHeight").toDouble() - content->property("height").toDouble();
        // Half a pixel of tolerance absorbs rounding. With a bottom of 900, a contentY of 899.6
        // counts as settled, while 899 is scrolled again.
        if (content->property("contentY").toDouble() + 0.5 < (bottom > 0 ? bottom : 0.0)) {
            scrollToBottom(name);
            settled = false;
        }
    }
    if (!settled)
        restart();
    return settled;
}

void RichWorkflowContext::writeThroughReview(const QString& reviewKey, const QString& reviewShot)
{
    click("metaWriteButton");
    QObject* review = findRichControl("writeConfirmation");
    // Recorded after the write click and before the confirming click, while the review should be
    // showing. A missing review is recorded as false and does not end the run here.
    evidence.insert(reviewKey, review && review->property("visible").toBool());
    shot(reviewShot);
    click("confirmMetaWriteButton");
}

// Mapped to the scene, so controls with different parents can be compared. The 0 for a missing
// control looks like a real position, so callers that need the difference must test for the
// control themselves.
double RichWorkflowContext::bottomOf(const char* name) const
{
    auto* item = qobject_cast<QQuickItem*>(findRichControl(name));
    return item ? item->mapToScene(QPointF(0, item->height())).y() : 0.0;
}

double RichWorkflowContext::topOf(const char* name) const
{
    auto* item = qobject_cast<QQuickItem*>(findRichControl(name));
    return item ? item->mapToScene(QPointF(0, 0)).y() : 0.0;
}

bool RichWorkflowContext::aboveFooter(const char* name) const
{
    // Both items are checked first because a missing control has a bottom of 0, which would pass
    // as above the footer. A bottom of 640 with the footer's top at 660 passes.
    return qobject_cast<QQuickItem*>(findRichControl(name)) && qobject_cast<QQuickItem*>(findRichControl("statusFooter"))
           && bottomOf(name) <= topOf("statusFooter");
}

bool RichWorkflowContext::reachableInCompactWindow(const char* name) const
{
    auto* item = qobject_cast<QQuickItem*>(findRichControl(name));
    // Bottom minus height is the top of an unscaled control. A bottom of 130 and a height of 40
    // give 90, which passes; a height of 60 gives exactly 70, which does not.
    return item && aboveFooter(name) && bottomOf(name) - item->height() > 70;
}

QVariant RichWorkflowContext::read(const char* name, const char* property) const
{
    QObject* control = findRichControl(name);
    return control ? control->property(property) : QVariant();
}

const FileSnapshot& RichWorkflowContext::snapshot() const
{
    return document->snapshot();
}

bool RichWorkflowContext::dirty() const
{
    return document->dirty();
}

bool RichWorkflowContext::opened(const QString& path) const
{
    // The document keeps the canonical path of the file it shows.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist. Without the first test, such a
    // path would match a document that has no file path.
    return !canonical.isEmpty() && canonical == document->filePath();
}

void RichWorkflowContext::open(const QString& path)
{
    document->requestOpen(QUrl::fromLocalFile(path));
}

QString RichWorkflowContext::field(const char* key) const
{
    return document->fields().value(QLatin1String(key)).toString();
}

QStringList RichWorkflowContext::fieldValueTexts(const char* key) const
{
    QStringList texts;
    for (const QVariant& value : document->fieldValues(QLatin1String(key)))
        texts.append(value.toString());
    return texts;
}

qsizetype RichWorkflowContext::pictureCount() const
{
    return document->artwork().size();
}

QVariantMap RichWorkflowContext::firstPicture() const
{
    const QVariantList pictures = document->artwork();
    // first() must not be called on an empty list, hence the test.
    return pictures.isEmpty() ? QVariantMap() : pictures.first().toMap();
}

bool RichWorkflowContext::artworkPreviewReady() const
{
    // Image.Ready
    return read("artworkPreview", "status").toInt() == 1;
}

// Goes through the entries in order and stops at the first full match. The key comparison is
// case-sensitive, and the values must agree in number and order: A, B does not match B, A.
bool RichWorkflowContext::customFieldHasValues(const QString& key, const QStringList& expected) const
{
    for (const QVariant& entry : listOf(document->property("customFields"))) {
        const QVariantMap field = mapOf(entry);
        if (field.value(QStringLiteral("key")).toString() != key)
            continue;
        const QVariantList values = listOf(field.value(QStringLiteral("values")));
        // Moves on instead of returning false, since a later entry may carry the same key with the
        // expected values.
        if (values.size() != expected.size())
            continue;
        bool same = true;
        for (qsizetype i = 0; i < values.size() && same; ++i)
            same = values.at(i).toString() == expected.at(i);
        if (same)
            return true;
    }
    return false;
}

void generateIsolatedFixture(RichWorkflowContext& run, const QString& codec, const QString& outputPath,
                             QByteArray& outputBytes, const QString& messagePrefix, bool resizeWindow, int next)
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // The fallback serves runs whose PATH lacks the Homebrew folder. If neither place has ffmpeg,
    // `program` stays empty, the start fails and the error branch below ends the run.
    if (program.isEmpty() && QFileInfo::exists(QStringLiteral("/opt/homebrew/bin/ffmpeg")))
        program = QStringLiteral("/opt/homebrew/bin/ffmpeg");
    // The fixture named on the command line, whose links are the user's own.
    ToolInputs inputs;
    platform::UserFileRequest reading;
    reading.followLinks = true;
    platform::UserFile opened;
    const QString input = inputs.add(run.smokeFixturePath, reading, &opened);
    // The input was refused or could not be opened. The errno text goes into the message, and no
    // process is started.
    if (input.isEmpty()) {
        run.finishRichWorkflow(messagePrefix + inputs.refusal(QString::fromLocal8Bit(std::strerror(opened.error))));
        return;
    }
    QProcess ffmpeg;
    inputs.prepare(ffmpeg);
    // `-map 0:a:0` takes the first audio stream only, and `-map_metadata -1` drops the source's
    // tags so that the stage starts from an untagged file. The whitelist stands before `-i` and so
    // limits the input to the file protocol. No overwrite flag is given, so outputPath must not
    // exist yet.
    ffmpeg.start(program,
                 QStringList{QStringLiteral("-v"), QStringLiteral("error")} + inputs.formatArguments(input)
                     + QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-i"),
                                   input, QStringLiteral("-map"), QStringLiteral("0:a:0"),
                                   QStringLiteral("-map_metadata"), QStringLiteral("-1"), QStringLiteral("-c:a"),
                                   codec, outputPath},
                 QIODevice::ReadWrite);
    // Covers a failed start, a timeout, a crash and a non-zero exit code. For a process that has
    // already ended, kill() does nothing and the branch only reports.
    if (!ffmpeg.waitForFinished(15000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(3000);
        run.finishRichWorkflow(messagePrefix + QString::fromUtf8(inputs.shownAsGiven(ffmpeg.readAllStandardError())));
        return;
    }
    // Read before the document opens the file, so later phases can compare against what ffmpeg
    // wrote.
    outputBytes = readFileBytes(outputPath);
    if (resizeWindow)
        run.window->resize(1440, 900);
    run.open(outputPath);
    run.next(next);
}

void enterArtistValues(RichWorkflowContext& run, const QStringList& values)
{
    run.click("metadataValuesTab");
    run.choose("valuesFieldSelector", 0);
    for (const QString& value : values) {
        run.click("addMetadataValueButton");
        // False means the run is over, so neither the confirm click nor the remaining values
        // follow.
        if (!run.editRichText("newMetadataValue", value))
            return;
        run.click("confirmMetadataValueButton");
    }
}

void enterCustomFields(RichWorkflowContext& run, const QList<std::pair<QString, QString>>& pairs)
{
    run.click("metadataCustomTab");
    for (const auto& [name, value] : pairs) {
        run.click("newCustomFieldButton");
        // The name is entered first; if that ends the run, the short circuit leaves the value
        // untouched and nothing is confirmed.
        if (!run.editRichText("newCustomFieldName", name) || !run.editRichText("newCustomFieldValue", value))
            return;
        run.click("confirmCustomValueButton");
    }
}

// The size counts the payload without the six header bytes, in plain 8-bit bytes. A payload of 300
// gives 00 01 2C and a frame of 306 bytes. The id needs at least three characters, and the payload
// must stay below 16777216 bytes to fit the field.
QByteArray buildId3v22Frame(const QByteArray& id, const QByteArray& payload)
{
    QByteArray frame = id.left(3);
    const auto size = static_cast<quint32>(payload.size());
    frame.append(char((size >> 16) & 0xff));
    frame.append(char((size >> 8) & 0xff));
    frame.append(char(size & 0xff));
    frame.append(payload);
    return frame;
}

int runRichMetadataWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window,
                            const QString& fixturePath, const QString& reportPath)
{
    RichWorkflowContext run(RunObjects::of(window, document), reportPath);
    run.smokeFixturePath = fixturePath;
    run.richPath = run.fixturePath(QStringLiteral("Artist - Rich Metadata.mp3"));
    run.frontArtworkPath = run.fixturePath(QStringLiteral("front.png"));
    run.backArtworkPath = run.fixturePath(QStringLiteral("back.jpg"));
    run.extractedArtworkPath = run.fixturePath(QStringLiteral("extracted.jpg"));
    run.taggedCopyPath = run.fixturePath(QStringLiteral("Artist - Tagged Copy.mp3"));
    run.startEvidence();

    // Pairs each path member with its file name. Only paths are set here; the files themselves are
    // not created by this table.
    const std::pair<QString*, const char*> targets[] = {
        {&run.secondaryReviewPath, "Secondary review.mp3"}, {&run.conversionReviewPath, "Conversion review.mp3"},
        {&run.olderId3ReviewPath, "Older ID3 review.mp3"},  {&run.mp4ReviewPath, "MP4 review.m4a"},
        {&run.mp4EditedPath, "MP4 edited.m4a"},             {&run.mp4LocalizedPath, "MP4 localized.m4a"},
        {&run.mp4ExactCopyPath, "MP4 exact copy.m4a"},      {&run.wmaReviewPath, "WMA review.wma"},
        {&run.wmaEditedPath, "WMA edited.wma"},             {&run.cafReviewPath, "CAF review.caf"},
        {&run.cafEditedPath, "CAF edited.caf"},             {&run.cafFlagsPath, "CAF flags.caf"},
        {&run.cafExactCopyPath, "CAF exact copy.caf"},      {&run.dsfReviewPath, "DSF review.dsf"},
        {&run.dsfEditedPath, "DSF edited.dsf"},             {&run.dsfReservedPath, "DSF reserved.dsf"},
        {&run.dsfExactCopyPath, "DSF exact copy.dsf"},      {&run.dffReviewPath, "DFF review.dff"},
        {&run.dffEditedPath, "DFF edited.dff"},             {&run.dffFuturePath, "DFF future.dff"},
        {&run.dffExactPath, "DFF exact.dff"},
    };
    for (const auto& [member, name] : targets)
        *member = run.fixturePath(QLatin1String(name));

    run.rawFixtureNames = {QStringLiteral("Sablecrest Test - MP2.mp2"),       QStringLiteral("Sablecrest Test - MP2 MPEG2.mp2"),
                           QStringLiteral("Sablecrest Test - AC3.ac3"),       QStringLiteral("Sablecrest Test - AC3 48k.ac3"),
                           QStringLiteral("Sablecrest Test - EAC3.eac3"),     QStringLiteral("Sablecrest Test - TTA PCM16.tta"),
                           QStringLiteral("Sablecrest Test - TTA PCM24.tta")};
    run.decodedBuffers.attach(&document->player(), &run);
    run.takFixtureNames = {QStringLiteral("Sablecrest Test - TAK 2_2_0.tak"),
                           QStringLiteral("Sablecrest Test - TAK No Last Frame.tak")};
    // Started before any phase can run, because waited() reads this timer.
    run.phaseTimer.start();

    // The run works on a copy, so the fixture named by the caller keeps its bytes. QFile::copy
    // does not overwrite, so it also fails if the target exists.
    if (!run.fixtureDir.isValid() || !QFile::copy(fixturePath, run.richPath)) {
        run.finishRichWorkflow(QStringLiteral("Cannot isolate fixture"));
        // 1, or 2 when not even the report could be written.
        return run.exitCode == 2 ? 2 : 1;
    }
    if (!saveArtwork(run.frontArtworkPath, "#6FE7BC") || !saveArtwork(run.backArtworkPath, "#477CE8"))
        return 1;
    // Taken before the document opens the copy, as the state to compare later writes with.
    run.originalBytes = readFileBytes(run.richPath);

    // All stages must have registered before the steps start, since a tick looks its phase up in
    // the hash. Second halves are looked up just as late.
    registerRichMp3Stage(run);
    registerRichId3Stages(run);
    registerRichContainerStages(run);
    registerRichDsdStages(run);
    registerRichStreamStages(run);

    // Connected before the first open, so a failure there ends the run too. With `run` as the
    // context object, the connection goes away when the run is destroyed.
    QObject::connect(document, &AudioDocument::operationFinished, &run,
                     [&run](const QString& kind, bool succeeded) { run.failRichWorkflowOnOperationError(kind, succeeded); });
    window->resize(1440, 900);
    window->requestActivate();
    document->setVolume(0);
    run.open(run.richPath);
    run.startSteps([&run] { run.richMetadataWorkflowStep(); }, {});
    run.armWatchdog([&run] { run.richWorkflowTimedOut(); });
    // `run` lives on this stack frame, and the lambdas above hold references to it. They stay
    // valid because exec() returns only when the event loop ends; its exit code becomes the
    // result.
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
