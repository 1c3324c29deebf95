#include "core/side_output.h"

#include <QDir>
#include <QFileInfo>

#include "platform/file_publish.h"

namespace sablecrest {

bool admitNewSideFile(const QString& destination)
{
    if (destination.isEmpty())
        return false;
    const QFileInfo info(destination);
    return !platform::pathOccupied(info.absoluteFilePath()) && info.absoluteDir().exists();
}

QString sideStagingTemplate(const QString& destination, const QString& pattern)
{
    return QFileInfo(destination).absoluteDir().filePath(pattern);
}

bool publishNewSideFile(QTemporaryFile& staging, const QString& destination, QString* error)
{
    // A temporary file is private; the published file gets a new file's mode.
    if (!platform::applyPublishedMode(staging)) {
        if (error)
            *error = staging.errorString();
        return false;
    }
    if (!platform::publishWithoutReplace(staging, QFileInfo(destination).absoluteFilePath(), error))
        return false;
    staging.close();
    return true;
}

}  // namespace sablecrest
