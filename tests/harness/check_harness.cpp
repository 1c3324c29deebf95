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
// Exit status: 0 when the check returned a report, 1 when it failed, 2 for a
// usage problem.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

#include "check/structure_check.h"
#include "core/file_records.h"
#include "core/sha256.h"

#include "io_counters.h"

using namespace sablecrest;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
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
    const harness::IoCounters after = harness::ioCounters();

    QJsonObject reply{
        {QStringLiteral("ok"), result.ok},
        {QStringLiteral("message"), result.message},
        {QStringLiteral("cancelled"), result.cancelled},
        {QStringLiteral("structureCheck"), QJsonObject::fromVariantMap(result.structureCheck)},
    };
    if (measure)
        reply.insert(QStringLiteral("measured"),
                     QJsonObject{{QStringLiteral("elapsedMs"), elapsed},
                                 {QStringLiteral("rchar"), after.rchar - before.rchar},
                                 {QStringLiteral("hashed"), Sha256::bytesHashed() - hashedBefore}});
    std::fputs(QJsonDocument(reply).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    return result.ok ? 0 : 1;
}
