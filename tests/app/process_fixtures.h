// What the tests see of other processes through /proc: whether one still
// runs, and which ones name a path in their command line.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

namespace fixtures {

// The state letter of /proc/PID/stat (field 3), 0 when there is none.
inline char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
}

// True while `pid` runs: it exists and is not a zombie waiting to be reaped.
inline bool processRunning(qint64 pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// The running processes whose command line holds `text` (a path), with the
// command line, as "PID: ARGUMENTS".
inline QStringList processesNaming(const QString& text)
{
    const QByteArray needle = QFile::encodeName(text);
    QStringList found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid())
            continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!commandLine.open(QIODevice::ReadOnly))
            continue;
        QByteArray arguments = commandLine.readAll();
        if (arguments.contains(needle) && processRunning(pid))
            found << QStringLiteral("%1: %2").arg(pid).arg(QString::fromLocal8Bit(arguments.replace('\0', ' ')));
    }
    return found;
}

}  // namespace fixtures
