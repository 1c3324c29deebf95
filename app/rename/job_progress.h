#pragma once

// Where a session's running job stands: the count its workers report,
// carried to the GUI thread and kept there, worded for the job ("Reviewing
// 37 of 128 files…"). Reports of an earlier job arriving late are dropped.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

#include "core/file_workers.h"

namespace sablecrest {

class JobProgress {
public:
    // A new job whose count reads `wording` with %1 done and %2 of all; no
    // count until its first report.
    void begin(const QString& wording);

    // The job's reporter: each report is queued to `context` (dropped once
    // it is gone), kept, and then `changed` runs there.
    FileProgress reporter(QObject* context, const std::function<void()>& changed);

    // 0 to 1.
    double share() const { return m_total > 0 ? double(m_done) / m_total : 0.0; }
    // Empty until the first report.
    QString text() const;

private:
    quint64 m_job = 0;
    int m_done = 0;
    int m_total = 0;
    QString m_wording;
};

// How many of the row maps have each `status`, in the order the statuses
// first appear, in lower case: "126 ready, 2 blocked". Empty without rows.
QString statusCounts(const QVariantList& rows);

}  // namespace sablecrest
