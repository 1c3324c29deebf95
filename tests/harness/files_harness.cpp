// Test-only driver of the rename and batch engines.
//
//   files_harness MODE REQUEST.json
//
// MODE is rename-review, rename-apply, rename-undo, batch-review,
// batch-apply or open. The request holds `paths`, and `rules` with `pairCdg`
// (rename) or `operations` with `guards` (batch). open runs the open job on
// each path in turn, one after the other in this process, and prints
// {"phase": "open", "rows": [{"path", "ok", "message", "ns"}]}, `ns` being
// the job's wall-clock time. Every job's result is printed as
// one line of compact JSON: {"phase", "rows", "undo", "renamed", "error"}
// (rename) or {"phase", "rows", "error"} (batch). The apply modes review
// first; with `pause` true the harness prints the review, then waits for a
// line on standard input before the next job, so a test can change the
// folder in between. rename-undo reviews, applies, reviews the undo of that
// apply and applies it. With `cancelBefore` N the apply's token is set once
// N rows have been reached (through a watcher on the rows' source files).
// At the end a line "io rchar=N wchar=N hashed=N" on standard error gives
// the bytes this process (and the tools it reaped) read and wrote and the
// bytes it hashed, for the benchmark's count of passes per file. Each job's
// wall-clock time inside this process is printed on standard error before
// it, as a line "job PHASE ns=N" (PHASE as in the result line), and the
// same counts for that job alone as "io PHASE rchar=N wchar=N hashed=N".
// Exit code 0, or 2 for a usage problem.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/open_file.h"
#include "core/sha256.h"
#include "io_counters.h"
#include "rename/batch_engine.h"
#include "rename/rename_engine.h"

using namespace sablecrest;

namespace {

void stepsJson(const QList<RenameStep>& steps, QJsonArray& out)
{
    for (const RenameStep& step : steps)
        out.append(QJsonObject{{"source", step.source},
                               {"target", step.target},
                               {"sha256", QString::fromLatin1(step.sha256.toHex())},
                               {"size", step.size}});
}

void print(const QString& phase, const RenameResult& result)
{
    QJsonArray rows;
    for (const RenameRow& row : result.rows) {
        QJsonObject object = QJsonObject::fromVariantMap(row.row);
        object.insert("ready", row.ready);
        QJsonArray steps;
        stepsJson(row.steps, steps);
        object.insert("steps", steps);
        rows.append(object);
    }
    QJsonArray undo;
    for (const RenameUndoEntry& entry : result.undo) {
        QJsonArray steps;
        stepsJson(entry, steps);
        undo.append(steps);
    }
    const QJsonObject line{{"phase", phase},
                           {"rows", rows},
                           {"undo", undo},
                           {"renamed", QJsonObject::fromVariantMap(result.renamed)},
                           {"error", result.error}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

void print(const QString& phase, const BatchResult& result)
{
    QJsonArray rows;
    for (const BatchItem& item : result.items) {
        QJsonObject object = QJsonObject::fromVariantMap(item.row);
        object.insert("ready", item.ready);
        rows.append(object);
    }
    const QJsonObject line{{"phase", phase}, {"rows", rows}, {"error", result.error}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

void waitIfPaused(bool pause)
{
    if (!pause)
        return;
    std::string ignored;
    std::getline(std::cin, ignored);
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long statusBytes(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Runs `job`, prints its wall-clock time and the process's resident memory
// (before, after and at its peak during the job) on standard error and
// returns its result.
template <typename Job>
auto timed(const char* phase, Job&& job)
{
    const long long before = statusBytes("VmRSS");
    const harness::IoCounters ioBefore = harness::ioCounters();
    const qint64 hashedBefore = Sha256::bytesHashed();
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");  // the peak starts again from here
    refs.close();
    QElapsedTimer clock;
    clock.start();
    auto result = job();
    const qint64 ns = clock.nsecsElapsed();
    const harness::IoCounters ioAfter = harness::ioCounters();
    std::fprintf(stderr, "job %s ns=%lld\n", phase, static_cast<long long>(ns));
    std::fprintf(stderr, "io %s rchar=%lld wchar=%lld hashed=%lld\n", phase,
                 static_cast<long long>(ioAfter.rchar - ioBefore.rchar),
                 static_cast<long long>(ioAfter.wchar - ioBefore.wchar),
                 static_cast<long long>(Sha256::bytesHashed() - hashedBefore));
    std::fprintf(stderr, "memory %s before=%lld after=%lld peak=%lld\n", phase, before, statusBytes("VmRSS"),
                 statusBytes("VmHWM"));
    return result;
}

CancelToken tokenFor(const QJsonObject& request)
{
    CancelToken token = makeCancelToken();
    if (request.value("cancelled").toBool())
        token->store(true);
    return token;
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv)
{
    const int code = run(argc, argv);
    const harness::IoCounters io = harness::ioCounters();
    std::fprintf(stderr, "io rchar=%lld wchar=%lld hashed=%lld\n", static_cast<long long>(io.rchar),
                 static_cast<long long>(io.wchar), static_cast<long long>(Sha256::bytesHashed()));
    return code;
}

int run(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fputs("usage: files_harness MODE REQUEST.json\n", stderr);
        return 2;
    }
    const QString mode = arguments.at(1);
    QFile file(arguments.at(2));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fputs("files_harness: cannot read the request\n", stderr);
        return 2;
    }
    const QJsonObject request = QJsonDocument::fromJson(file.readAll()).object();
    QStringList paths;
    for (const QJsonValue& value : request.value("paths").toArray())
        paths.append(value.toString());
    const bool pause = request.value("pause").toBool();

    if (mode.startsWith(QLatin1String("rename-"))) {
        const QVariantMap rules = request.value("rules").toObject().toVariantMap();
        const bool pairCdg = request.value("pairCdg").toBool(true);
        const RenameResult reviewed = timed("review", [&] {
            return previewRenames(paths, rules, pairCdg,
                                  mode == QLatin1String("rename-review") ? tokenFor(request) : nullptr);
        });
        print(QStringLiteral("review"), reviewed);
        if (mode == QLatin1String("rename-review"))
            return 0;
        waitIfPaused(pause);
        const RenameResult applied = timed("apply", [&] {
            return applyRenames(reviewed, mode == QLatin1String("rename-apply") ? tokenFor(request) : nullptr);
        });
        print(QStringLiteral("apply"), applied);
        if (mode == QLatin1String("rename-apply"))
            return 0;
        if (mode != QLatin1String("rename-undo"))
            return 2;
        waitIfPaused(pause);
        const RenameResult undoReview = reviewRenameUndo(applied.undo, nullptr);
        print(QStringLiteral("undo-review"), undoReview);
        waitIfPaused(pause);
        print(QStringLiteral("undo-apply"), applyRenames(undoReview, nullptr));
        return 0;
    }
    if (mode.startsWith(QLatin1String("batch-"))) {
        const QVariantMap operations = request.value("operations").toObject().toVariantMap();
        const QJsonObject guardsJson = request.value("guards").toObject();
        WriteGuards guards;
        guards.backupBeforeWrite = guardsJson.value("backupBeforeWrite").toBool(true);
        guards.preserveModifiedTime = guardsJson.value("preserveModifiedTime").toBool(false);
        guards.verifyAfterWrite = guardsJson.value("verifyAfterWrite").toBool(true);
        guards.preventEmptyWrite = guardsJson.value("preventEmptyWrite").toBool(true);
        const BatchResult reviewed = timed("review", [&] {
            return reviewBatch(paths, operations, guards,
                               mode == QLatin1String("batch-review") ? tokenFor(request) : nullptr);
        });
        print(QStringLiteral("review"), reviewed);
        if (mode == QLatin1String("batch-review"))
            return 0;
        if (mode != QLatin1String("batch-apply"))
            return 2;
        waitIfPaused(pause);
        print(QStringLiteral("apply"),
              timed("apply", [&] { return applyBatch(reviewed.items, guards, tokenFor(request)); }));
        return 0;
    }
    if (mode == QLatin1String("open")) {
        const CancelToken token = tokenFor(request);
        const QJsonArray rows = timed("open", [&] {
            QJsonArray opens;
            for (const QString& path : std::as_const(paths)) {
                QElapsedTimer clock;
                clock.start();
                const FileResult opened = openAudioFile(path, token);
                const qint64 ns = clock.nsecsElapsed();
                opens.append(QJsonObject{{"path", path}, {"ok", opened.ok}, {"message", opened.message}, {"ns", ns}});
            }
            return opens;
        });
        const QJsonObject line{{"phase", QStringLiteral("open")}, {"rows", rows}};
        std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
        return 0;
    }
    std::fputs("files_harness: unknown mode\n", stderr);
    return 2;
}
