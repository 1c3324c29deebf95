// What the tests see of other processes through /proc: whether one still
// runs, and which ones name a path in their command line; and stand-ins for
// the tools the program starts: shell scripts put first on the search path.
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

// Writes an executable shell script dir/name with `body`; its path.
inline QString shellScript(const QString& dir, const QString& name, const QByteArray& body)
{
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("#!/bin/sh\n" + body + "\n") < 0)
        return {};
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Puts `folder` first on the search path for the lifetime of the guard
// (an empty folder alone: no tool is found).
class SearchPath {
public:
    explicit SearchPath(const QString& folder, bool alone = false) : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", alone ? QFile::encodeName(folder) : QFile::encodeName(folder) + ":" + m_old);
    }
    ~SearchPath() { qputenv("PATH", m_old); }
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    QByteArray m_old;
};

// Makes `folder` the temporary folder (TMPDIR) for the lifetime of the guard.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const QString& folder) : m_had(qEnvironmentVariableIsSet("TMPDIR")), m_old(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~TemporaryFolder()
    {
        if (m_had)
            qputenv("TMPDIR", m_old);
        else
            qunsetenv("TMPDIR");
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

}  // namespace fixtures
