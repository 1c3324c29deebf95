// Chapter records of the draft, checked by the engine before they are staged,
// and the reviewed repair of damaged chapter structures: a repair is planned
// only against a passing structure check of the very same file and staged
// only when a fresh review equals the one the user acknowledged.

#include "document/audio_document.h"

namespace {

// Stages chapter lists and repairs of chapter structures in the draft. A plain edit goes through
// setChapters, which asks the services to check the list first. A repair takes two calls:
// reviewChapterRepair plans it and stamps the plan with file path, hash and draft, and
// stageChapterRepair takes the acknowledged plan back, runs the review again and stages the fresh
// result. Staging keeps a copy of the earlier draft in m_chapterRepair, from which
// clearChapterRepair restores it.
const QString kChaptersKey = QStringLiteral("__chapters");
const QString kRepairKey = QStringLiteral("__chapterRepair");

// Has the same "ok" and "error" entries that are read from the services' replies, so callers
// handle both kinds of refusal alike.
QVariantMap refusal(const QString& text)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// A missing check or status gives an empty string, which matches none of the expected words and so
// counts as not passed.
QString checkStatus(const QVariantMap& report, const char* check)
{
    return report.value(QLatin1String(check)).toMap().value(QStringLiteral("status")).toString();
}

}  // namespace

QVariantList AudioDocument::chapters() const
{
    return fields().value(kChaptersKey).toList();
}

bool AudioDocument::chaptersWritable() const
{
    const QVariantMap& metadata = m_snapshot.metadata;
    // A report without "chaptersWritable" means not writable. A staged repair also blocks edits,
    // because the draft's chapter list is then the repair's own result.
    return loaded() && !conversionLocked() && !chapterRepairStaged()
           && !metadata.value(QStringLiteral("sourceReadOnly")).toBool()
           && !metadata.value(QStringLiteral("requiresConversion")).toBool()
           && metadata.value(QStringLiteral("chaptersWritable")).toBool();
}

bool AudioDocument::setChapters(const QVariantList& records)
{
    if (busy() || !chaptersWritable())
        return false;
    // The list is checked even if it equals the draft's. On refusal the draft stays as it is and
    // the engine's error goes into the status.
    const QVariantMap reply = m_services->chapterEditState(m_snapshot, records);
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        setStatus(QStringLiteral("Chapters were not changed."), reply.value(QStringLiteral("error")).toString());
        return false;
    }
    // An unchanged list is a success, but emits no signal and leaves the status alone.
    if (records != m_draft.value(kChaptersKey).toList()) {
        m_draft.insert(kChaptersKey, records);
        emit fieldsChanged();
        setStatus(QStringLiteral("Chapters staged. Review before Write Metadata or Save Copy."), QString());
    }
    return true;
}

// Plans a repair without changing the document. The caller adds "acknowledged" to the returned map
// once the user agrees and hands it to stageChapterRepair.
QVariantMap AudioDocument::reviewChapterRepair(const QVariantList& removals, bool rebuildContents) const
{
    // The plan is made from the snapshot, while staging overwrites the draft's chapter list.
    // Chapter edits already in the draft would be lost, so the two lists must be equal here.
    if (!loaded() || busy() || conversionLocked() || chapterRepairStaged()
        || m_draft.value(kChaptersKey) != m_snapshot.values.value(kChaptersKey))
        return refusal(QStringLiteral("Finish or revert the current metadata or chapter review before preparing a repair."));
    if (removals.isEmpty() && !rebuildContents)
        return refusal(QStringLiteral("Select a record to remove or choose to rebuild contents."));

    // Only a complete, passing check of this very file content counts.
    const QString sourceSha256 = QString::fromLatin1(m_snapshot.sha256.toHex());
    // The path alone is not enough, since a file's content can change under the same name; the
    // hash ties the check to the loaded bytes. Note that the metadata check reports "admitted"
    // where the other two report "passed".
    if (m_structureCheck.value(QStringLiteral("path")).toString() != m_snapshot.path
        || m_structureCheck.value(QStringLiteral("sourceSha256")).toString() != sourceSha256
        || checkStatus(m_structureCheck, "container") != QLatin1String("passed")
        || checkStatus(m_structureCheck, "audioDecode") != QLatin1String("passed")
        || checkStatus(m_structureCheck, "metadata") != QLatin1String("admitted"))
        return refusal(QStringLiteral("Complete current-file metadata, container, stream and audio checks must pass before chapter repair."));

    QVariantMap review = m_services->reviewChapterRepair(m_snapshot, removals, rebuildContents);
    if (review.value(QStringLiteral("ok")).toBool()) {
        // These three entries let stageChapterRepair see whether the file or the draft has changed
        // since. A failed review is returned without them.
        review.insert(QStringLiteral("sourcePath"), m_snapshot.path);
        review.insert(QStringLiteral("sourceSha256"), sourceSha256);
        review.insert(QStringLiteral("draftFields"), m_draft);
    }
    return review;
}

// Expects the map from reviewChapterRepair with "acknowledged" set to true. Without that flag, or
// for a failed review, it returns false and sets no status.
bool AudioDocument::stageChapterRepair(const QVariantMap& review)
{
    if (!review.value(QStringLiteral("acknowledged")).toBool() || !review.value(QStringLiteral("ok")).toBool())
        return false;
    // The whole draft is compared, so an edit of an unrelated field, such as the title, also
    // expires the review.
    if (review.value(QStringLiteral("sourcePath")).toString() != m_snapshot.path
        || review.value(QStringLiteral("sourceSha256")).toString() != QString::fromLatin1(m_snapshot.sha256.toHex())
        || review.value(QStringLiteral("draftFields")).toMap() != m_draft) {
        setStatus(QStringLiteral("Chapter repair review expired."),
                  QStringLiteral("Reopen the repair review for the current file and draft."));
        return false;
    }

    // The whole review runs again; only an unchanged plan is staged.
    const QVariantMap request = review.value(QStringLiteral("request")).toMap();
    const QVariantMap fresh = reviewChapterRepair(request.value(QStringLiteral("remove")).toList(),
                                                  request.value(QStringLiteral("rebuildContents")).toBool());
    // The request, the resulting records and the removed records must all match what the user saw.
    // A fresh review that succeeds with other records has no error text to show, hence the general
    // message below.
    const bool unchanged = fresh.value(QStringLiteral("ok")).toBool()
                           && fresh.value(QStringLiteral("request")) == review.value(QStringLiteral("request"))
                           && fresh.value(QStringLiteral("records")) == review.value(QStringLiteral("records"))
                           && fresh.value(QStringLiteral("removed")) == review.value(QStringLiteral("removed"));
    if (!unchanged) {
        const QString error = fresh.value(QStringLiteral("error")).toString();
        setStatus(QStringLiteral("Chapter repair was not staged."),
                  error.isEmpty() ? QStringLiteral("The reviewed plan changed. Review again.") : error);
        return false;
    }

    // Must be copied before the inserts below, or clearing the repair would bring back a draft
    // that already contains it.
    m_chapterRepair.draftBefore = m_draft;
    m_chapterRepair.review = fresh;
    QVariantMap staged = request;
    staged.insert(QStringLiteral("reviewed"), true);
    // The draft carries the request with a "reviewed" mark, and next to it the repaired chapter
    // list from the fresh review.
    m_draft.insert(kRepairKey, staged);
    m_draft.insert(kChaptersKey, fresh.value(QStringLiteral("records")).toList());
    // A DFF native review that has not been staged is dropped with this change of the draft; a
    // staged one is kept.
    if (!dffNativeStaged())
        clearDffNativeReview();
    emit fieldsChanged();
    setStatus(QStringLiteral("Chapter repair staged. Review the complete target before saving or writing."), QString());
    return true;
}

void AudioDocument::clearChapterRepair()
{
    if (busy() || !chapterRepairStaged())
        return;
    // Steps are undone in reverse order: a staged DFF native change has to go before the repair
    // beneath it.
    if (dffNativeStaged()) {
        setStatus(QStringLiteral("Clear DFF native review first."), QString());
        return;
    }
    // Restores the whole draft as it was before staging, including metadata edits made earlier. It
    // must be read before the next line resets the structure that holds it.
    m_draft = m_chapterRepair.draftBefore;
    m_chapterRepair = {};
    clearDffNativeReview();
    emit fieldsChanged();
    setStatus(QStringLiteral("Chapter repair cleared; earlier metadata edits retained."), QString());
}
