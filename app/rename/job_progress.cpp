/*
 * Keeps the done and total counts of a session's current job, tying each report to a job number so
 * that late ones can be told apart, and tallies row statuses into one line of text.
 */
#include "rename/job_progress.h"

#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

namespace sablecrest {

void JobProgress::begin(const QString& wording)
{
    ++m_job;
    m_done = 0;
    m_total = 0;
    m_wording = wording;
}

FileProgress JobProgress::reporter(QObject* context, const std::function<void()>& changed)
{
    // Captured by value: if a report of job 1 is delivered after begin has moved m_job to 2, the
    // numbers differ and it is dropped.
    const quint64 job = m_job;
    return [this, context, job, changed](int done, int total) {
        // Queued to the context: dropped if it is gone, delivered in order.
        QMetaObject::invokeMethod(
            context,
            [this, job, done, total, changed] {
                if (job != m_job || total <= 0)
                    return;
                m_done = done;
                m_total = total;
                changed();
            },
            Qt::QueuedConnection);
    };
}

QString JobProgress::text() const
{
    return m_total > 0 ? m_wording.arg(m_done).arg(m_total) : QString();
}

QString statusCounts(const QVariantList& rows)
{
    QList<QPair<QString, int>> counts;
    for (const QVariant& row : rows) {
        const QString status = row.toMap().value(QStringLiteral("status")).toString();
        // A list searched from the front keeps the order of first appearance: Ready, Blocked,
        // Ready gives "2 ready, 1 blocked".
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const QPair<QString, int>& entry) { return entry.first == status; });
        if (found == counts.end())
            counts.append({status, 1});
        else
            ++found->second;
    }
    QStringList parts;
    for (const auto& [status, count] : std::as_const(counts))
        parts.append(QStringLiteral("%1 %2").arg(count).arg(status.toLower()));
    return parts.join(QStringLiteral(", "));
}

}  // namespace sablecrest
