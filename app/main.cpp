#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <cstdio>

#include "data_command.h"

namespace {

const QString kToolName = QStringLiteral("HeskSablecrest");
const QString kVersion = QStringLiteral("1.49.5");

// Identity used by settings and standard locations in every mode.
void setApplicationIdentity() {
    QCoreApplication::setApplicationName(QStringLiteral("Hesk Sablecrest"));
    QCoreApplication::setOrganizationName(QStringLiteral("Calderwick"));
    QCoreApplication::setApplicationVersion(kVersion);
}

// `data` and `capabilities` run before any GUI object exists.
int runCommandLineTool(int argc, char** argv) {
    setApplicationIdentity();
    const DataCommandResult result = runDataCommand(argc, argv, kToolName, kVersion);
    return result.handled ? result.exitCode : 2;
}

int runEditor(int argc, char** argv) {
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    std::fputs("HeskSablecrest: the editor window is not available in this build; "
               "the 'data' and 'capabilities' commands are.\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Compared as raw bytes: "Data" or "DATA" is not the command.
    const QByteArray mode = argc > 1 && argv[1] != nullptr ? QByteArray(argv[1]) : QByteArray();
    if (mode == "data" || mode == "capabilities") return runCommandLineTool(argc, argv);
    return runEditor(argc, argv);
}
