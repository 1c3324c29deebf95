// Records the durable steps of publication through the platform seam while
// it lives (the real calls still happen), and makes a chosen step fail.
#pragma once

#include <QDir>
#include <QMutex>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "platform/file_publish.h"

namespace fixtures {

class DurableRecorder {
public:
    using Step = sablecrest::platform::DurableStep;

    // Names are written relative to `base` ("." for `base` itself), a
    // published backup's stamp and random part as "*", and so the owner and
    // random part of a replacement's staging name.
    explicit DurableRecorder(const QString& base) : m_base(base)
    {
        m_previous = sablecrest::platform::setDurableObserver(
            [this](const sablecrest::platform::DurableEvent& event) { return record(event); });
    }
    ~DurableRecorder() { sablecrest::platform::setDurableObserver(m_previous); }
    DurableRecorder(const DurableRecorder&) = delete;
    DurableRecorder& operator=(const DurableRecorder&) = delete;

    // The steps so far, as "data-sync a.flac", "link a.flac", "folder-sync .".
    QStringList steps() const
    {
        QMutexLocker hold(&m_guard);
        return m_steps;
    }

    // The first step written as `step` fails with the system's `code`
    // instead of running.
    void failAt(const QString& step, int code)
    {
        QMutexLocker hold(&m_guard);
        m_failing = step;
        m_code = code;
    }

private:
    static QString kindName(Step step)
    {
        switch (step) {
        case Step::DataSync: return QStringLiteral("data-sync");
        case Step::FolderSync: return QStringLiteral("folder-sync");
        case Step::Link: return QStringLiteral("link");
        case Step::Rename: return QStringLiteral("rename");
        case Step::Replace: return QStringLiteral("replace");
        case Step::Unlink: return QStringLiteral("unlink");
        // The moments around an exchange or a rename make nothing durable.
        case Step::Look:
        case Step::Instant:
        case Step::Flags: return {};
        }
        return {};
    }

    QString name(const QString& path) const
    {
        static const QRegularExpression stamp(QStringLiteral("\\.sablecrest-backup-[0-9-]+-[0-9a-f]{8}\\.bak$"));
        static const QRegularExpression owned(QStringLiteral("^\\.sablecrest-replace-[0-9]+-[0-9]+-[A-Za-z0-9]{6}\\."));
        return QDir(m_base)
            .relativeFilePath(path)
            .replace(stamp, QStringLiteral(".sablecrest-backup-*.bak"))
            .replace(owned, QStringLiteral(".sablecrest-replace-*."));
    }

    int record(const sablecrest::platform::DurableEvent& event)
    {
        const QString kind = kindName(event.step);
        if (kind.isEmpty())
            return 0;
        QString text = kind + QLatin1Char(' ') + name(event.path);
        if (!event.from.isEmpty())
            text += QStringLiteral(" from ") + name(event.from);
        QMutexLocker hold(&m_guard);
        m_steps.append(text);
        if (m_code == 0 || text != m_failing)
            return 0;
        const int code = m_code;
        m_code = 0;
        return code;
    }

    const QString m_base;
    mutable QMutex m_guard;
    QStringList m_steps;
    QString m_failing;
    int m_code = 0;
    sablecrest::platform::DurableObserver m_previous;
};

}  // namespace fixtures
