// Fixture helper shared by the write tests: a fresh copy of a fixture file,
// opened the way the document opens it.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "core/file_records.h"
#include "core/open_file.h"

namespace fixtures {

// Copies `fixture` to `work` (replacing an earlier copy), gives it
// `permissions` and opens it; an empty snapshot when any step fails.
inline sablecrest::FileSnapshot openFreshCopy(const QString& fixture, const QString& work,
                                  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QDir().mkpath(QFileInfo(work).path());
    QFile::remove(work);
    if (!QFile::copy(fixture, work))
        return {};
    QFile::setPermissions(work, permissions);
    const sablecrest::FileResult opened = sablecrest::openAudioFile(work, sablecrest::makeCancelToken());
    if (!opened.ok)
        qWarning("open failed: %s", qPrintable(opened.message));
    return opened.snapshot;
}

}  // namespace fixtures
