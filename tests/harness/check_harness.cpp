// Test-only driver of the file structure check, for the script tests and the
// structure check benchmark.
//
//   check_harness FILE [--measure]
//       Runs the structure check of FILE and prints one JSON object on one
//       line: `ok`, `message`, `cancelled` and `structureCheck` (the report,
//       an empty object when the check failed). With --measure it also holds
//       `measured`: `elapsedMs` of the check, `rchar` (bytes read by this
//       process and the tools it started during the check) and `hashed`
//       (bytes this process added to SHA-256 hashes).
//
//   check_harness --preview KIND FILE [ENTRIES]
//       Checks FILE and prints the MP4 chapter review of KIND ("list",
//       "track", "title" or "edit") as one JSON object. ENTRIES is a JSON
//       array: titles for "title", {title, startTime} objects for "edit".
//
//   check_harness --save KIND FILE DESTINATION [ENTRIES] [--measure]
//       Checks FILE, reviews it as above, marks the plan reviewed and saves
//       the copy to DESTINATION; prints `ok`, `message`, `cancelled`,
//       `outputPath`, `review` and `structureCheck` (the staged report).
//       With --measure also `measured` of the save alone.
//
// Exit status: 0 when the check (or review and save) succeeded, 1 when it
// failed, 2 for a usage problem.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

#include "check/chapter_copy.h"
#include "check/chapter_list_repair.h"
#include "check/chapter_track_review.h"
#include "check/structure_check.h"
#include "core/file_records.h"
#include "core/sha256.h"

#include "io_counters.h"

using namespace sablecrest;

namespace {

void printJson(const QJsonObject& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
}

QJsonObject measuredSince(const harness::IoCounters& before, qint64 hashedBefore, qint64 elapsed)
{
    const harness::IoCounters after = harness::ioCounters();
    return QJsonObject{{QStringLiteral("elapsedMs"), elapsed},
                       {QStringLiteral("rchar"), after.rchar - before.rchar},
                       {QStringLiteral("hashed"), Sha256::bytesHashed() - hashedBefore}};
}

// The review of `kind` of the report of a fresh check of `file`.
QVariantMap review(const QString& kind, const QString& file, const QVariantList& entries)
{
    const FileResult checked = runStructureCheck(file, makeCancelToken());
    if (!checked.ok)
        return planRefusal(checked.message);
    const QVariantMap& report = checked.structureCheck;
    if (kind == QLatin1String("list"))
        return previewMp4ChapterListRepairPlan(report);
    if (kind == QLatin1String("track"))
        return previewMp4ChapterTrackRepairPlan(report);
    if (kind == QLatin1String("title"))
        return previewMp4ChapterTitleEditPlan(report, entries);
    return previewMp4ChapterEditPlan(report, entries);
}

FileResult save(const QString& kind, const QVariantMap& plan, const QString& destination)
{
    const CancelToken token = makeCancelToken();
    if (kind == QLatin1String("list"))
        return saveMp4ChapterListCopy(plan, destination, token);
    if (kind == QLatin1String("title"))
        return saveMp4ChapterTitleCopy(plan, destination, token);
    if (kind == QLatin1String("edit"))
        return saveMp4ChapterEditCopy(plan, destination, token);
    return saveMp4ChapterTrackCopy(plan, destination, token);
}

// --preview KIND FILE [ENTRIES] and --save KIND FILE DESTINATION [ENTRIES] [--measure].
int reviewAndSave(QStringList args)
{
    const bool measure = args.last() == QLatin1String("--measure");
    if (measure)
        args.removeLast();
    const bool saving = args.first() == QLatin1String("--save");
    const int fixed = saving ? 4 : 3;
    static const QStringList kinds{"list", "track", "title", "edit"};
    if (args.size() < fixed || args.size() > fixed + 1 || !kinds.contains(args.at(1)) || (measure && !saving)) {
        std::fputs("usage: check_harness --preview|--save KIND FILE [DESTINATION] [ENTRIES] [--measure]\n", stderr);
        return 2;
    }
    const QVariantList entries =
        args.size() > fixed ? QJsonDocument::fromJson(args.at(fixed).toUtf8()).array().toVariantList() : QVariantList();
    const QVariantMap result = review(args.at(1), args.at(2), entries);
    if (!saving || !result.value(QStringLiteral("ok")).toBool()) {
        printJson(QJsonObject::fromVariantMap(result));
        return result.value(QStringLiteral("ok")).toBool() ? 0 : 1;
    }
    QVariantMap plan = result.value(QStringLiteral("request")).toMap();
    plan.insert(QStringLiteral("reviewed"), true);
    const harness::IoCounters before = harness::ioCounters();
    const qint64 hashedBefore = Sha256::bytesHashed();
    QElapsedTimer timer;
    timer.start();
    const FileResult saved = save(args.at(1), plan, args.at(3));
    const qint64 elapsed = timer.elapsed();
    QJsonObject reply{{QStringLiteral("ok"), saved.ok},
                      {QStringLiteral("message"), saved.message},
                      {QStringLiteral("cancelled"), saved.cancelled},
                      {QStringLiteral("outputPath"), saved.outputPath},
                      {QStringLiteral("review"), QJsonObject::fromVariantMap(result)},
                      {QStringLiteral("structureCheck"), QJsonObject::fromVariantMap(saved.structureCheck)}};
    if (measure)
        reply.insert(QStringLiteral("measured"), measuredSince(before, hashedBefore, elapsed));
    printJson(reply);
    return saved.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && (args.first() == QLatin1String("--preview") || args.first() == QLatin1String("--save")))
        return reviewAndSave(args);
    const bool measure = args.size() == 2 && args[1] == QLatin1String("--measure");
    if (args.size() != 1 && !measure) {
        std::fputs("usage: check_harness FILE [--measure]\n", stderr);
        return 2;
    }

    const harness::IoCounters before = harness::ioCounters();
    const qint64 hashedBefore = Sha256::bytesHashed();
    QElapsedTimer timer;
    timer.start();
    const FileResult result = runStructureCheck(args[0], makeCancelToken());
    const qint64 elapsed = timer.elapsed();

    QJsonObject reply{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("message"), result.message},
        {QStringLiteral("cancelled"), result.cancelled},
        {QStringLiteral("structureCheck"), QJsonObject::fromVariantMap(result.structureCheck)},
    };
    if (measure)
        reply.insert(QStringLiteral("measured"), measuredSince(before, hashedBefore, elapsed));
    printJson(reply);
    return result.ok ? 0 : 1;
}
