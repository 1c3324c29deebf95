#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "data_command.h"
#include "platform/app_identity.h"
#include "scripted/scripted_modes.h"
#include "shell/startup.h"

namespace {

const QString kToolName = QStringLiteral("HeskSablecrest");
const QString kVersion = QStringLiteral("1.49.5");

// Identity used by settings and standard locations in every mode.
void setApplicationIdentity() {
    QCoreApplication::setApplicationName(sablecrest::kApplicationName);
    QCoreApplication::setOrganizationName(sablecrest::kOrganizationName);
    QCoreApplication::setOrganizationDomain(sablecrest::kOrganizationDomain);
    QCoreApplication::setApplicationVersion(kVersion);
}

// `data` and `capabilities` run before any GUI object exists.
int runCommandLineTool(int argc, char** argv) {
    setApplicationIdentity();
    const DataCommandResult result = runDataCommand(argc, argv, kToolName, kVersion);
    return result.handled ? result.exitCode : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Compared as raw bytes: "Data" or "DATA" is not the command.
    const QByteArray mode = argc > 1 && argv[1] != nullptr ? QByteArray(argv[1]) : QByteArray();
    if (mode == "data" || mode == "capabilities") return runCommandLineTool(argc, argv);
    return sablecrest::runEditor(argc, argv, sablecrest::scripted::runScriptedMode);
}
