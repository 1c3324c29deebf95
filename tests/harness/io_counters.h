// Bytes this process has moved through read and write system calls, its
// reaped children included (the kernel adds a child's counts to its parent's
// when the child is reaped). Shared by the test drivers that report the
// passes a job makes over a file.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace harness {

struct IoCounters {
    qint64 rchar = 0;
    qint64 wchar = 0;
};

inline IoCounters ioCounters()
{
    IoCounters counters;
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return counters;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            counters.rchar = line.mid(6).trimmed().toLongLong();
        else if (line.startsWith("wchar:"))
            counters.wchar = line.mid(6).trimmed().toLongLong();
    }
    return counters;
}

}  // namespace harness
