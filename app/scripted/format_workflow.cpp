// The format playback run (`format-report`): every fixture format opens,
// decodes and plays in the window, and the form shows its title.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QVariantList>

#include "core/admission.h"
#include "document/audio_document.h"
#include "scripted/decoded_buffers.h"
#include "scripted/scripted_modes.h"
#include "scripted/workflow.h"

// Each recorded file with the time it took; off unless enabled
// (QT_LOGGING_RULES="sablecrest.scripted.format.info=true").
Q_LOGGING_CATEGORY(lcFormatRun, "sablecrest.scripted.format", QtWarningMsg)

namespace sablecrest::scripted {

namespace {

constexpr int kMinimumFormatFixtures = 31;
constexpr int kStepMs = 50;
constexpr int kStartDelayMs = 250;
constexpr qint64 kFileLimitMs = 30000;
constexpr qint64 kFileMinimumMs = 400;
const QString kTimedOut = QStringLiteral("Format workflow timed out");

enum class FileState { NotPlaying, WaitingForAudio, Comparing };

struct FormatRun : WorkflowContext {
    using WorkflowContext::WorkflowContext;

    QStringList names;
    QVariantList urls;
    QJsonArray formats;
    int current = 0;
    FileState state = FileState::NotPlaying;
    DecodedBufferTally decoded;
    QElapsedTimer fileClock;
    QElapsedTimer runClock;
    // The files the document refused to list, with their reasons, as its
    // refusals named them ("name: reason").
    QHash<QString, QString> refusals;
    // The document still has to be moved to `names[current]`; it waits for
    // the document's job to end (the Next File action is off while busy).
    bool movePending = false;
    // The open of the current file failed: the document stays where it was,
    // and the file gets its entry at once instead of when its clock runs out.
    bool openFailed = false;

    void start();
    void step();
    void noteFinishedJob(const QString& kind, bool succeeded);
    // Where the current file stands in the document's list, -1 when it is
    // not listed.
    int listedIndex() const;
    // AudioDocument::error, or the run's timeout text when there is none.
    QString failureReason() const;
    // The entry of the current file, with what the document shows now.
    QJsonObject formatResult(bool ok, const QString& error) const;
    void recordFormatResult(bool ok, const QString& error);
    void moveToCurrentFile();
    void timeOutRemainingFiles();
    void writeFormatReport();
};

// Copies the "Sablecrest Test - " files of a supported suffix; false when the
// folder cannot be made, a copy fails or too few files match.
bool prepareFormatFixtures(FormatRun& run, const QString& fixtureFolder)
{
    if (!run.fixtureDir.isValid())
        return false;
    const QStringList extensions = supportedAudioExtensions();
    const QStringList entries = QDir(fixtureFolder).entryList(QDir::Files);
    for (const QString& name : entries) {
        if (!name.startsWith(QLatin1String("Sablecrest Test - ")) || !extensions.contains(QFileInfo(name).suffix()))
            continue;
        const QString copy = run.fixturePath(name);
        if (!QFile::copy(QDir(fixtureFolder).filePath(name), copy))
            return false;
        run.names.append(name);
        run.urls.append(QUrl::fromLocalFile(copy));
    }
    return run.names.size() >= kMinimumFormatFixtures;
}

void FormatRun::start()
{
    // The Meta form is made the first time its workspace is shown.
    invokeClick(findRunControl(window, "metaTab"));
    document->requestFiles(urls, false);
    fileClock.start();
    startSteps([this] { step(); }, {});
}

void FormatRun::step()
{
    // Comes before the busy test: an open or decode that never ends still
    // gets its entry.
    if (fileClock.elapsed() > kFileLimitMs) {
        // The job in the way is cancelled, so the document can move on once
        // it has ended.
        if (document->busy())
            document->cancelOperation();
        recordFormatResult(false, failureReason());
        return;
    }
    if (document->busy())
        return;
    if (movePending) {
        moveToCurrentFile();
        return;
    }
    if (openFailed) {
        recordFormatResult(false, failureReason());
        return;
    }
    const int listed = listedIndex();
    if (listed < 0 && refusals.contains(names.at(current))) {
        recordFormatResult(false, refusals.value(names.at(current)));
        return;
    }
    if (listed < 0 || document->currentFileIndex() != listed)
        return;
    if (state == FileState::NotPlaying) {
        state = FileState::WaitingForAudio;
        document->togglePlayback();
    }
    if (state == FileState::WaitingForAudio && decoded.count() > 0 && document->duration() > 0) {
        state = FileState::Comparing;
        document->stopPlayback();
    }
    if (state == FileState::Comparing) {
        const auto* editor = window->findChild<QQuickItem*>(QStringLiteral("titleField"));
        const QString title = document->fields().value(QStringLiteral("title")).toString();
        const bool match = editor && editor->property("text").toString() == title;
        if (fileClock.elapsed() < kFileMinimumMs)
            return;
        recordFormatResult(match,
                           match ? QString() : QStringLiteral("Metadata projection did not match current file"));
        return;
    }
    if (state == FileState::WaitingForAudio && !document->playbackError().isEmpty())
        recordFormatResult(false, document->playbackError());
}

void FormatRun::noteFinishedJob(const QString& kind, bool succeeded)
{
    // While a move is pending the last open was that of a file already
    // recorded (a cancelled one, say).
    if (!finished && !succeeded && !movePending && kind == QLatin1String("open"))
        openFailed = true;
    const QStringList lines = document->error().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        if (colon > 0 && names.contains(line.left(colon)))
            refusals.insert(line.left(colon), line.mid(colon + 2));
    }
}

int FormatRun::listedIndex() const
{
    const QVariantList files = document->files();
    for (qsizetype index = 0; index < files.size(); ++index) {
        if (files.at(index).toMap().value(QStringLiteral("name")).toString() == names.at(current))
            return int(index);
    }
    return -1;
}

QString FormatRun::failureReason() const
{
    return document->error().isEmpty() ? kTimedOut : document->error();
}

QJsonObject FormatRun::formatResult(bool ok, const QString& error) const
{
    return QJsonObject{
        {QStringLiteral("file"), names.at(current)},
        {QStringLiteral("format"), document->formatLabel()},
        {QStringLiteral("tagType"), document->tagVersionLabel()},
        {QStringLiteral("decodedBuffers"), decoded.count()},
        {QStringLiteral("duration"), double(document->duration())},
        {QStringLiteral("ok"), ok},
        {QStringLiteral("error"), error},
    };
}

void FormatRun::recordFormatResult(bool ok, const QString& error)
{
    document->stopPlayback();
    openFailed = false;
    formats.append(formatResult(ok, error));
    qCInfo(lcFormatRun).noquote()
        << QStringLiteral("%1 %2 (document on \"%3\", title \"%4\") after %5 ms, run at %6 ms%7")
               .arg(ok ? QStringLiteral("passed") : QStringLiteral("FAILED"), names.at(current), document->fileName(),
                    document->fields().value(QStringLiteral("title")).toString())
               .arg(fileClock.elapsed())
               .arg(runClock.elapsed())
               .arg(error.isEmpty() ? QString() : QStringLiteral(": ") + error);
    ++current;
    if (current >= names.size()) {
        writeFormatReport();
        return;
    }
    state = FileState::NotPlaying;
    decoded.restart();
    fileClock.restart();
    movePending = true;
    moveToCurrentFile();
}

void FormatRun::moveToCurrentFile()
{
    if (document->busy())
        return;
    movePending = false;
    const int target = listedIndex();
    if (target < 0) {
        // A file refused when the selection was given gets its entry in the
        // next step. A selection none of whose files opened leaves the
        // document without the run's list: list the files from here on.
        if (!refusals.contains(names.at(current)))
            document->requestFiles(urls.mid(current), false);
        return;
    }
    // The Next File key, when the document stands on the file just
    // recorded. After a failed open it still stands on an earlier file, and
    // the key would open the failed one again.
    if (document->currentFileIndex() == target - 1)
        QTest::keyClick(window, Qt::Key_F2);
    else
        document->selectFile(target);
}

void FormatRun::timeOutRemainingFiles()
{
    if (document->busy())
        document->cancelOperation();
    document->stopPlayback();
    while (current < names.size()) {
        formats.append(formatResult(false, kTimedOut));
        decoded.restart();
        ++current;
    }
    writeFormatReport();
}

void FormatRun::writeFormatReport()
{
    if (finished)
        return;
    finished = true;
    stepTimer().stop();
    document->stopPlayback();
    bool passed = names.size() == formats.size() && window->isVisible() && window->isExposed();
    for (const QJsonValue& entry : std::as_const(formats))
        passed = passed && entry.toObject().value(QStringLiteral("ok")).toBool();
    const QString shot = reportPath + QStringLiteral(".png");
    const bool saved = saveWindowImage(window, shot);
    const QJsonObject report{
        {QStringLiteral("appVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("renderPlatform"), QGuiApplication::platformName()},
        {QStringLiteral("dockIconApplied"), qApp->property("dockIconApplied").toBool()},
        {QStringLiteral("ok"), passed && saved},
        {QStringLiteral("windowVisible"), window->isVisible()},
        {QStringLiteral("screenshot"), shot},
        {QStringLiteral("formats"), formats},
    };
    endRun(writeEvidenceFile(reportPath, report) ? (passed && saved ? 0 : 1) : 2);
}

}  // namespace

int runFormatWorkflow(QGuiApplication*, AudioDocument* document, QQuickWindow* window, const QString& fixtureFolder,
                      const QString& reportPath)
{
    FormatRun run(RunObjects::of(window, document), reportPath, WorkflowTiming{.stepMs = kStepMs, .watchdogMs = 0});
    if (!prepareFormatFixtures(run, fixtureFolder))
        return 2;
    // Each file is bounded by its own clock; the run as a whole by one
    // file's bound more than all of them, after which every file not yet
    // recorded fails.
    run.timing.watchdogMs = int(kFileLimitMs) * int(run.names.size() + 1);
    run.document->setVolume(0);
    run.decoded.attach(&run.document->player(), &run);
    QObject::connect(run.document, &AudioDocument::operationFinished, &run,
                     [&run](const QString& kind, bool succeeded) { run.noteFinishedJob(kind, succeeded); });
    run.runClock.start();
    run.after(kStartDelayMs, [&run] { run.start(); });
    run.armWatchdog([&run] { run.timeOutRemainingFiles(); });
    return QGuiApplication::exec();
}

}  // namespace sablecrest::scripted
