// The file structure check of the open file or of any other local file, and
// the four reviewed MP4 chapter copies planned from its report. The previews
// only plan; each save is a job that checks the source again, publishes a new
// file beside nothing it replaces and reports the check of that copy. The
// open file and the draft are never touched here.

#include "document/audio_document.h"

#include "check/chapter_list_repair.h"
#include "check/chapter_track_review.h"

namespace {

// A plan is made from a finished report only.
QVariantMap waitForCheck()
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("Wait for the current file check to finish.")}};
}

}  // namespace

void AudioDocument::checkFileStructure(const QUrl& path)
{
    if (busy() || !path.isLocalFile())
        return;
    m_structureCheck.clear();
    emit structureCheckChanged();

    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QString local = path.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("structure-check"), QStringLiteral("Checking file structure and complete audio decode…"),
           [services, local, token] { return services->structureCheck(local, token); });
}

void AudioDocument::checkCurrentFileStructure()
{
    // Without an open file the URL is empty, which is no local file.
    checkFileStructure(loaded() ? QUrl::fromLocalFile(m_snapshot.path) : QUrl());
}

QVariantMap AudioDocument::previewMp4ChapterListRepair() const
{
    return busy() ? waitForCheck() : sablecrest::previewMp4ChapterListRepairPlan(m_structureCheck);
}

QVariantMap AudioDocument::previewMp4ChapterTrackRepair() const
{
    return busy() ? waitForCheck() : sablecrest::previewMp4ChapterTrackRepairPlan(m_structureCheck);
}

QVariantMap AudioDocument::previewMp4ChapterTitleEdit(const QVariantList& titles) const
{
    return busy() ? waitForCheck() : sablecrest::previewMp4ChapterTitleEditPlan(m_structureCheck, titles);
}

QVariantMap AudioDocument::previewMp4ChapterEdit(const QVariantList& entries) const
{
    return busy() ? waitForCheck() : sablecrest::previewMp4ChapterEditPlan(m_structureCheck, entries);
}

void AudioDocument::startMp4ChapterCopy(const QString& kind, const QString& startStatus, const QVariantMap& request,
                                        const QUrl& destination,
                                        sablecrest::FileResult (DocumentServices::*save)(
                                            const QVariantMap&, const QString&, const sablecrest::CancelToken&) const)
{
    if (busy())
        return;
    if (!destination.isLocalFile()) {
        setStatus(QStringLiteral("Choose a local MP4 copy destination."), QString());
        return;
    }
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QString local = destination.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(kind, startStatus,
           [services, save, request, local, token] { return ((*services).*save)(request, local, token); });
}

void AudioDocument::saveReviewedMp4ChapterListCopy(const QVariantMap& request, const QUrl& destination)
{
    startMp4ChapterCopy(QStringLiteral("mp4-chapter-repair-copy"),
                        QStringLiteral("Rechecking the reviewed MP4 chapter list and staging a new copy…"), request,
                        destination, &DocumentServices::saveMp4ChapterListCopy);
}

void AudioDocument::saveReviewedMp4ChapterTrackCopy(const QVariantMap& request, const QUrl& destination)
{
    startMp4ChapterCopy(QStringLiteral("mp4-chapter-track-copy"),
                        QStringLiteral("Rechecking the reviewed MP4 chapter text track and staging a new copy…"),
                        request, destination, &DocumentServices::saveMp4ChapterTrackCopy);
}

void AudioDocument::saveReviewedMp4ChapterTitleCopy(const QVariantMap& request, const QUrl& destination)
{
    startMp4ChapterCopy(QStringLiteral("mp4-chapter-title-copy"),
                        QStringLiteral("Rechecking both reviewed MP4 chapter representations and staging a new copy…"),
                        request, destination, &DocumentServices::saveMp4ChapterTitleCopy);
}

void AudioDocument::saveReviewedMp4ChapterEditCopy(const QVariantMap& request, const QUrl& destination)
{
    startMp4ChapterCopy(QStringLiteral("mp4-chapter-edit-copy"),
                        QStringLiteral("Rechecking the reviewed MP4 chapter titles and timing, then staging a new copy…"),
                        request, destination, &DocumentServices::saveMp4ChapterEditCopy);
}
