// The editor's real window, offscreen, through rounds of a batch review and
// apply of a library: the driver of bench/window_memory_bench.py.
//
//   window_memory_driver ROUNDS LATER_SECONDS FILE...
//
// Each round loads the files as the command line hands them over, goes to
// Meta, and once the window has settled reads the process's resident memory
// ("before"); then, through the window's own controls, opens the batch editor
// from the rail, sets the year and the genre of all loaded files, previews
// the changes and reads them from the first row to the last ("reviewed"),
// applies them through the confirmation and reads the results ("applied"),
// closes the editor and loads another list (the first file alone: the rows
// the batch held go), reading the memory once the window has settled
// ("after") and LATER_SECONDS later ("later"). Each reading is one line on
// standard output:
//
//   memory ROUND PHASE rss=BYTES heap=BYTES free=BYTES
//
// (heap: bytes malloc hands out; free: bytes free inside its arenas.) A step
// that does not come within its bound ends the run with exit status 1.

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

#include "document/audio_document.h"
#include "editor/audio_editor.h"
#include "platform/app_identity.h"
#include "rename/batch_session.h"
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

// Reads the review from its first row to its last a page at a time, as a
// user checks each file, each page drawn.
void readReview(QQuickWindow* window)
{
    auto* list = qobject_cast<QQuickItem*>(named(window, "batchReviewList"));
    if (!list)
        fail("batchReviewList");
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
    if (arguments.size() < 4)
        fail("usage: window_memory_driver ROUNDS LATER_SECONDS FILE...");
    const int rounds = arguments.at(1).toInt();
    const int laterMs = arguments.at(2).toInt() * 1000;
    QList<QUrl> library;
    for (const QString& path : arguments.mid(3))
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
    BatchSession* batch = session.batch();
    AudioEditor* editor = session.audioEditor();

    for (int round = 1; round <= rounds; ++round) {
        session.openFiles(library);
        waitFor([&] { return !document->busy() && document->files().size() == library.size(); }, "library list");
        window->setProperty("workspaceIndex", 1);
        // The Audio workspace prepares the open file's waveform meanwhile.
        (void)QTest::qWaitFor([&] { return editor->ready(); }, 60000);
        settle(2000);
        report(round, "before");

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
        // A new year each round, so that every round writes every file.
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
        if (batch->readyCount() != library.size())
            fail(qPrintable(QStringLiteral("review: %1 of %2 ready: %3")
                                .arg(batch->readyCount())
                                .arg(library.size())
                                .arg(batch->statusSummary())));
        readReview(window);
        settle(500);
        report(round, "reviewed");
        press(window, "applyBatchButton");
        waitFor([&] { return named(window, "batchConfirmation")->property("opened").toBool(); }, "confirmation");
        press(window, "confirmBatchButton");
        waitFor([&] { return batch->busy(); }, "apply started");
        waitFor([&] { return !batch->busy(); }, "apply");
        readReview(window);
        settle(500);
        report(round, "applied");

        // The rows go: the editor is closed and another list is loaded.
        QMetaObject::invokeMethod(batchEditor, "close");
        waitFor([&] { return !batchEditor->property("visible").toBool(); }, "editor closed");
        session.openFiles(library.mid(0, 1));
        waitFor([&] { return !document->busy() && document->files().size() == 1; }, "another list");
        settle(2000);
        report(round, "after");
        settle(laterMs);
        report(round, "later");
    }
    return 0;
}
