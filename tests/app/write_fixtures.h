// Fixture helper shared by the write tests: a fresh copy of a fixture file,
// opened the way the document opens it.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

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

// Staging files and writer locks in `dir`: what a finished write must not
// leave behind.
inline QStringList leftovers(const QString& dir)
{
    return QDir(dir).entryList({".sablecrest-*", "*.sablecrest.lock"}, QDir::Files | QDir::Hidden | QDir::System);
}

// The published backups of `path`, by name.
inline QStringList backupsOf(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().entryList({info.fileName() + ".sablecrest-backup-*"}, QDir::Files | QDir::Hidden);
}

// True for sourceName.sablecrest-backup-yyyyMMdd-HHmmss-zzz-<8 lowercase hex>.bak.
inline bool isBackupName(const QString& name, const QString& sourceName)
{
    const QString prefix = sourceName + ".sablecrest-backup-";
    if (!name.startsWith(prefix) || !name.endsWith(".bak"))
        return false;
    const QStringList parts = name.mid(prefix.size(), name.size() - prefix.size() - 4).split('-');
    if (parts.size() != 4 || parts[3].size() != 8)
        return false;
    for (const QChar c : parts[3])
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return false;
    return QDateTime::fromString(parts[0] + parts[1] + parts[2], "yyyyMMddHHmmsszzz").isValid();
}

}  // namespace fixtures
