// Shared checks of the services that publish a new side file (an extracted
// picture, an exported lyric file): what may be at the destination before,
// and what must be there, and nowhere else in the folder, afterwards.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

#include "core/file_records.h"
#include "core/side_output.h"
#include "open_fixtures.h"
#include "platform/file_publish.h"

namespace fixtures {

// Staging files named "<prefix>*" left in `folder`.
inline QStringList stagingLeftovers(const QString& folder, const QString& prefix)
{
    return QDir(folder).entryList({prefix + '*'}, QDir::Files | QDir::Hidden | QDir::System);
}

inline mode_t permissionsOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What was at `destination` before the service ran: "file" (holding
// `existing`), "dangling" (a link to a missing "nowhere" beside it), "late"
// (the file appears just before publication, through `hooks`), or nothing.
inline void occupySideDestination(const QString& destination, const QString& occupant, const QByteArray& existing,
                                  sablecrest::SideFileHooks& hooks)
{
    const QString nowhere = QFileInfo(destination).absoluteDir().filePath("nowhere");
    if (occupant == "file")
        QVERIFY(writeAll(destination, existing));
    if (occupant == "dangling")
        QVERIFY(QFile::link(nowhere, destination));
    if (occupant == "late")
        hooks.beforePublish = [destination, existing] { QVERIFY(writeAll(destination, existing)); };
}

// A published file holds `written` with a new file's mode; a refusal left the
// occupant as it was. Either way no staging file "<stagingPrefix>*" is left.
inline void checkSideOutput(const sablecrest::FileResult& result, const QString& destination,
                            const QString& occupant, const QByteArray& written, const QByteArray& existing,
                            const QString& stagingPrefix)
{
    const QDir folder = QFileInfo(destination).absoluteDir();
    QVERIFY(!result.cancelled);
    if (folder.exists())
        QVERIFY(stagingLeftovers(folder.path(), stagingPrefix).isEmpty());
    if (result.ok) {
        QCOMPARE(result.outputPath, QFileInfo(destination).absoluteFilePath());
        QCOMPARE(readAll(destination), written);
        QCOMPARE(permissionsOf(destination), mode_t(0666 & ~sablecrest::platform::currentUmask()));
    } else if (occupant == "file" || occupant == "late") {
        QCOMPARE(readAll(destination), existing);
    } else if (occupant == "dangling") {
        QVERIFY(QFileInfo(destination).isSymLink());
        QVERIFY(!QFileInfo::exists(folder.filePath("nowhere")));
    } else {
        QVERIFY(!sablecrest::platform::pathOccupied(destination));
    }
}

}  // namespace fixtures
