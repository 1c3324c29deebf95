// The editor's real window through rounds of a batch review and apply and of
// a rename review and apply of a library: the driver of
// bench/window_memory_bench.py.
//
//   window_memory_driver batch|rename|both ROUNDS LATER_SECONDS FILE...
//
// Each round loads the files as the command line hands them over, goes to
// Meta, and once the window has settled reads the process's resident memory
// ("before"). The batch job, through the window's own controls, opens the
// batch editor from the rail, sets the year and the genre of all loaded
// files, previews the changes and reads them from the first row to the last
// ("reviewed"), applies them through the confirmation and reads the results
// ("applied"), closes the editor and reads again once the window has settled
// ("closed"). The rename job, in the Files workspace,
// gives every loaded file a suffix, previews and reads the review
// ("namesreviewed"), renames through the confirmation and reads the results
// ("renamed"). Then another list is loaded (the first file alone: the rows
// the jobs held go), and the memory is read once the window has settled
// ("after") and LATER_SECONDS later ("later"). Each reading is one line on
// standard output:
//
//   memory ROUND PHASE rss=BYTES heap=BYTES free=BYTES
//
// (heap: bytes malloc hands out; free: bytes free inside its arenas.) A step
// that does not come within its bound ends the run with exit status 1.
//
// For a closer look at one moment: WM_EXIT_AT=PHASEROUND (after1, say) ends
// the process right after that reading, so that a heap profiler lists what
// is still allocated then; WM_PAUSE_AT=PHASEROUND holds the window there
// (running its event loop) until the file WM_GO names exists.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <malloc.h>
#include <unistd.h>

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "platform/app_identity.h"
#include "rename/batch_session.h"
#include "rename/rename_session.h"
#include "shell/startup.h"

namespace {

constexpr int kStepBoundMs = 600000;

qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

void report(int round, const char* phase)
{
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("memory %d %s rss=%lld heap=%zu free=%zu\n", round, phase, static_cast<long long>(residentBytes()),
                heap.uordblks + heap.hblkhd, heap.fordblks);
    std::fflush(stdout);
    if (qgetenv("WM_EXIT_AT") == QByteArray(phase) + QByteArray::number(round))
        std::_Exit(0);
    if (qgetenv("WM_PAUSE_AT") == QByteArray(phase) + QByteArray::number(round)) {
        std::fprintf(stderr, "paused pid %d\n", int(getpid()));
        while (!QFile::exists(QString::fromLocal8Bit(qgetenv("WM_GO"))))
            QTest::qWait(200);
    }
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "window_memory_driver: %s\n", what);
    std::exit(1);
}

void waitFor(const std::function<bool()>& done, const char* what)
{
    if (!QTest::qWaitFor(done, kStepBoundMs))
        fail(what);
}

// Lets the window run for `ms` milliseconds: deferred deletions, timers and
// frames go on meanwhile.
void settle(int ms)
{
    QTest::qWait(ms);
}

QObject* named(QQuickWindow* window, const char* name)
{
    if (QObject* found = window->findChild<QObject*>(QLatin1String(name)))
        return found;
    return window->contentItem()->findChild<QObject*>(QLatin1String(name));
}

// Reads a review from its first row to its last a page at a time, as a user
// checks each file, each page drawn.
void readReview(QQuickWindow* window, const char* listName)
{
    auto* list = qobject_cast<QQuickItem*>(named(window, listName));
    if (!list)
        fail(listName);
    list->setProperty("contentY", 0);
    for (;;) {
        const qreal page = list->height();
        const qreal end = list->property("contentHeight").toReal() - page;
        const qreal at = list->property("contentY").toReal();
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        if (!drawn.wait(kStepBoundMs))
            fail("review frame");
        if (at >= end - 0.5)
            return;
        list->setProperty("contentY", std::min(end, at + page));
    }
}

// A click on the named control as the window's own button emits it.
void press(QQuickWindow* window, const char* name)
{
    QObject* control = named(window, name);
    if (!control || !control->property("enabled").toBool() || !QMetaObject::invokeMethod(control, "clicked"))
        fail(name);
}

// The batch editor's round: year and genre of all loaded files, a new
// value each round so that every round writes every file.
void batchJob(QQuickWindow* window, BatchSession* batch, int round, qsizetype files)
{
    window->setProperty("workspaceIndex", 1);
    QObject* rail = named(window, "fileRail");
    if (!rail || !QMetaObject::invokeMethod(rail, "batchRequested"))
        fail("fileRail");
    QObject* batchEditor = nullptr;
    waitFor([&] { return (batchEditor = named(window, "batchEditor")) && batchEditor->property("opened").toBool(); },
            "batch editor");
    QObject* scope = named(window, "batchScope");
    if (!scope)
        fail("batchScope");
    scope->setProperty("currentIndex", 1);
    const QVariantMap operations{
        {QStringLiteral("year"),
         QVariantMap{{QStringLiteral("action"), QStringLiteral("set")},
                     {QStringLiteral("value"), QString::number(2000 + round)}}},
        {QStringLiteral("genre"),
         QVariantMap{{QStringLiteral("action"), QStringLiteral("set")},
                     {QStringLiteral("value"), QStringLiteral("Round %1").arg(round)}}}};
    batchEditor->setProperty("operations", operations);
    press(window, "reviewBatchButton");
    waitFor([&] { return !batch->busy() && batch->reviewed(); }, "review");
    if (batch->readyCount() != files) {
        QStringList blocked;
        for (const QVariant& row : batch->rows()) {
            const QVariantMap fields = row.toMap();
            if (fields.value(QStringLiteral("status")) != QStringLiteral("Ready") && blocked.size() < 4)
                blocked.append(fields.value(QStringLiteral("path")).toString() + QStringLiteral(": ")
                               + fields.value(QStringLiteral("message")).toString());
        }
        fail(qPrintable(QStringLiteral("review: %1 of %2 ready: %3\n%4")
                            .arg(batch->readyCount())
                            .arg(files)
                            .arg(batch->statusSummary(), blocked.join(QLatin1Char('\n')))));
    }
    readReview(window, "batchReviewList");
    settle(500);
    report(round, "reviewed");
    press(window, "applyBatchButton");
    waitFor([&] { return named(window, "batchConfirmation")->property("opened").toBool(); }, "confirmation");
    press(window, "confirmBatchButton");
    waitFor([&] { return batch->busy(); }, "apply started");
    waitFor([&] { return !batch->busy(); }, "apply");
    readReview(window, "batchReviewList");
    settle(500);
    report(round, "applied");
    QMetaObject::invokeMethod(batchEditor, "close");
    waitFor([&] { return !batchEditor->property("visible").toBool(); }, "editor closed");
    settle(2000);
    report(round, "closed");
}

// The Files workspace's round: every loaded file gets a suffix naming the
// round; the paths the files now have are returned.
QList<QUrl> renameJob(QQuickWindow* window, AudioDocument* document, RenameSession* renamer, int round,
                      qsizetype files)
{
    window->setProperty("workspaceIndex", 2);
    QObject* panel = nullptr;
    waitFor([&] { return (panel = named(window, "filesPanel")) && panel->property("visible").toBool(); },
            "files panel");
    panel->setProperty("rules", QVariantMap{{QStringLiteral("suffix"), QStringLiteral(" r%1").arg(round)}});
    if (!QMetaObject::invokeMethod(panel, "selectScope", Q_ARG(QVariant, 2)))
        fail("selectScope");
    press(window, "previewNamesButton");
    waitFor([&] { return !renamer->busy() && renamer->reviewed(); }, "rename review");
    if (renamer->readyCount() != files)
        fail(qPrintable(QStringLiteral("rename review: %1 of %2 ready: %3")
                            .arg(renamer->readyCount())
                            .arg(files)
                            .arg(renamer->statusSummary())));
    readReview(window, "renameReviewList");
    settle(500);
    report(round, "namesreviewed");
    press(window, "applyNamesButton");
    waitFor([&] { return renamer->busy() || named(window, "renameConfirmation")->property("opened").toBool(); },
            "rename confirmation");
    if (!renamer->busy())
        press(window, "confirmNamesButton");
    waitFor([&] { return !renamer->busy() && !renamer->confirmationPending(); }, "rename");
    readReview(window, "renameReviewList");
    settle(500);
    report(round, "renamed");
    QList<QUrl> renamed;
    for (const QVariant& row : document->files())
        renamed.append(QUrl::fromLocalFile(row.toMap().value(QStringLiteral("path")).toString()));
    return renamed;
}

}  // namespace

int main(int argc, char** argv)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);
    QApplication::setApplicationName(sablecrest::kApplicationName);
    QApplication::setOrganizationName(sablecrest::kOrganizationName);
    QApplication::setOrganizationDomain(sablecrest::kOrganizationDomain);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));

    const QStringList arguments = QCoreApplication::arguments();
    const QStringList jobs{QStringLiteral("batch"), QStringLiteral("rename"), QStringLiteral("both")};
    if (arguments.size() < 5 || !jobs.contains(arguments.at(1)))
        fail("usage: window_memory_driver batch|rename|both ROUNDS LATER_SECONDS FILE...");
    const QString job = arguments.at(1);
    const int rounds = arguments.at(2).toInt();
    const int laterMs = arguments.at(3).toInt() * 1000;
    QList<QUrl> library;
    for (const QString& path : arguments.mid(4))
        library.append(QUrl::fromLocalFile(QDir::cleanPath(QDir::current().absoluteFilePath(path))));

    sablecrest::EditorSession session(false);
    if (!session.load())
        fail("no window");
    QQuickWindow* window = session.window();
    window->resize(1920, 1080);
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        fail("window not shown");
    AudioDocument* document = session.document();
    AudioEditor* editor = session.audioEditor();

    for (int round = 1; round <= rounds; ++round) {
        session.openFiles(library);
        waitFor([&] { return !document->busy() && document->files().size() == library.size(); }, "library list");
        window->setProperty("workspaceIndex", 1);
        // The Audio workspace prepares the open file's waveform meanwhile.
        (void)QTest::qWaitFor([&] { return editor->ready(); }, 60000);
        settle(2000);
        report(round, "before");

        if (job != QStringLiteral("rename"))
            batchJob(window, session.batch(), round, library.size());
        if (job != QStringLiteral("batch"))
            library = renameJob(window, document, session.renamer(), round, library.size());

        // The rows go: another list is loaded.
        window->setProperty("workspaceIndex", 1);
        session.openFiles(library.mid(0, 1));
        waitFor([&] { return !document->busy() && document->files().size() == 1; }, "another list");
        settle(2000);
        report(round, "after");
        settle(laterMs);
        report(round, "later");
    }
    return 0;
}
