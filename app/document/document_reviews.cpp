// The staged conversion reviews of the draft: the ID3 version and encoding
// conversion of the leading tag, the trailing ID3v1 (secondary) tag, and the
// native text policy of a DFF file. Each is previewed by a background job
// against a copy of the draft, acknowledged, and staged into the draft with
// the hash that the write path must reproduce; any draft edit discards a
// review that was not staged.

#include "document/audio_document.h"

#include "core/metadata_base.h"
#include "core/previews.h"
#include "core/sha256.h"

namespace {

// Each staged review takes two draft entries, the choice itself and the hash its result must have.
// They are inserted and removed as a pair, since one without the other would leave a choice with
// nothing to check it against.
const QString kId3Key = QStringLiteral("__id3");
const QString kId3ExpectedKey = QStringLiteral("__id3Expected");
const QString kId3v1Key = QStringLiteral("__id3v1");
const QString kId3v1ExpectedKey = QStringLiteral("__id3v1Expected");
const QString kDffKey = QStringLiteral("__dff");
const QString kDffExpectedKey = QStringLiteral("__dffExpected");
// Recorded as the last change kind by both staging and clearing, before the signals go out, so
// that a slot called directly already sees it.
const QString kDraftChangeKind = QStringLiteral("compatibility-draft");

// Decisions of a compatibility report are shown this many to a page.
constexpr int kDecisionsPerPage = 512;

bool reportReady(const QVariantMap& report)
{
    // An empty report has no "ready" entry and reads as false, so a review without a result cannot
    // pass.
    return report.value(QStringLiteral("ready")).toBool();
}

// An approval hash is 64 hexadecimal characters.
bool approvalHashPresent(const QVariantMap& report)
{
    // A missing hash becomes an empty string of size 0 and fails here.
    return report.value(QStringLiteral("approvedHash")).toString().toUtf8().size() == 64;
}

}  // namespace

// Takes the result of a finished preview job. A kind other than "compatibility" or "secondary" is
// stored as the DFF review, so a new kind needs its own branch before the last one.
void AudioDocument::applyReviewResult(const QString& kind, const sablecrest::FileResult& result)
{
    if (kind == QLatin1String("compatibility")) {
        m_compatibility.report = result.review;
        // Only this review keeps the converted bytes, because stageCompatibility() hashes them
        // itself. The other two take the hash from their report.
        m_compatibility.convertedBytes = result.stagedBytes;
        // The new report now belongs to the new plan, so the state kept for
        // restoreShownCompatibility() is no longer wanted.
        m_compatibilityShown = {};
        emit compatibilityChanged();
        setStatus(reportReady(result.review)
                      ? QStringLiteral("Conversion ready for page review. Apply to draft when reviewed.")
                      : QStringLiteral("Choose how to handle each conversion issue."),
                  QString());
    } else if (kind == QLatin1String("secondary")) {
        m_secondary.report = result.review;
        emit secondaryChanged();
        setStatus(reportReady(result.review)
                      ? QStringLiteral("Review the resulting trailing values, then apply to draft.")
                      : QStringLiteral("Resolve each ID3v1 limit explicitly, then review again."),
                  QString());
    } else {
        m_dffNative.report = result.review;
        emit dffNativeChanged();
        setStatus(QStringLiteral("Review native title and artist, then apply the choice to your draft."), QString());
    }
}

// ---------------------------------------------------------------------------
// ID3 compatibility review

bool AudioDocument::legacyConversionRequired() const
{
    return m_snapshot.metadata.value(QStringLiteral("requiresConversion")).toBool();
}

bool AudioDocument::compatibilityAvailable() const
{
    // The version conversion and the trailing tag change exclude each other: secondaryAvailable()
    // makes the matching test on compatibilityStaged().
    return loaded() && sablecrest::isElementaryStreamFormat(m_snapshot.format) && !secondaryStaged();
}

int AudioDocument::compatibilityPageCount() const
{
    const int frames = m_compatibility.report.value(QStringLiteral("frameCount")).toInt();
    // Rounds up and yields at least one page: 0 and 512 frames give 1, 513 give 2. A report
    // without frames therefore still needs one acknowledgement.
    return qMax(1, (frames + kDecisionsPerPage - 1) / kDecisionsPerPage);
}

bool AudioDocument::compatibilityPageReviewed() const
{
    return m_compatibility.reviewedPages.contains(m_compatibility.report.value(QStringLiteral("page")).toInt());
}

bool AudioDocument::compatibilityCanStage() const
{
    const QVariantMap& report = m_compatibility.report;
    // The comparison of drafts ties the converted bytes to the fields they were made from, so an
    // edit after the preview blocks staging. Comparing sizes is enough for the pages because
    // acknowledgeCompatibilityPage() inserts only numbers within the page count.
    return !busy() && !compatibilityStaged() && m_compatibility.draft == m_draft && reportReady(report)
           && report.value(QStringLiteral("limitedConversions")).toInt() == 0
           && !m_compatibility.convertedBytes.isEmpty()
           && m_compatibility.reviewedPages.size() == compatibilityPageCount();
}

void AudioDocument::previewCompatibility(const QVariantMap& plan)
{
    if (busy() || !loaded() || !sablecrest::isElementaryStreamFormat(m_snapshot.format) || secondaryStaged()
        || compatibilityStaged())
        return;
    // The page number only selects what is shown, so it is left out of the stored plan that is
    // compared and later staged. The job still receives the full plan, page included.
    QVariantMap stored = plan;
    stored.remove(QStringLiteral("page"));
    // Moving between pages of an unchanged plan keeps the acknowledgements.
    m_compatibilityShown = m_compatibility;
    // Requests for page 0 and page 1 of one plan are equal once the page is removed, so the
    // acknowledgements survive. A different choice or an edited draft makes them void.
    if (stored != m_compatibility.plan || m_compatibility.draft != m_draft)
        m_compatibility.reviewedPages.clear();
    // The previous page stays visible until the new report arrives.
    m_compatibility.plan = stored;
    m_compatibility.draft = m_draft;

    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const std::shared_ptr<const DocumentServices> services = m_services;
    // The job works on copies of the snapshot and the draft, so later changes to the members do
    // not reach it.
    const sablecrest::FileSnapshot snapshot = m_snapshot;
    const QVariantMap draft = m_draft;
    runJob(QStringLiteral("compatibility"), QStringLiteral("Reviewing version and encoding compatibility…"),
           [services, snapshot, draft, plan, token] {
               return services->previewCompatibility(snapshot, draft, plan, token);
           });
}

// Undoes what previewCompatibility() recorded in advance, for a preview whose report does not
// replace the one shown.
void AudioDocument::restoreShownCompatibility()
{
    // The report and bytes still shown came from the plan and draft kept when
    // the preview started; staging must never pair them with the new plan.
    m_compatibility.plan = m_compatibilityShown.plan;
    m_compatibility.draft = m_compatibilityShown.draft;
    m_compatibility.reviewedPages = m_compatibilityShown.reviewedPages;
    // If the report or the bytes changed since the preview started, the plan kept then no longer
    // describes them, and the whole review is dropped.
    if (m_compatibilityShown.report != m_compatibility.report
        || m_compatibilityShown.convertedBytes != m_compatibility.convertedBytes)
        m_compatibility = {};
    m_compatibilityShown = {};
    emit compatibilityChanged();
}

void AudioDocument::acknowledgeCompatibilityPage()
{
    if (busy() || compatibilityStaged() || !reportReady(m_compatibility.report) || m_compatibility.draft != m_draft)
        return;
    // The page is taken from the report on show, not from the caller, so a page that has not been
    // displayed cannot be acknowledged.
    const int page = m_compatibility.report.value(QStringLiteral("page")).toInt();
    if (page < 0 || page >= compatibilityPageCount())
        return;
    m_compatibility.reviewedPages.insert(page);
    emit compatibilityChanged();
}

bool AudioDocument::stageCompatibility()
{
    if (!compatibilityCanStage())
        return false;
    m_draft.insert(kId3Key, m_compatibility.plan);
    // The SHA-256 digest of 32 bytes becomes 64 hexadecimal characters, computed from the very
    // bytes that were previewed.
    m_draft.insert(kId3ExpectedKey,
                   QString::fromLatin1(sablecrest::Sha256::hash(m_compatibility.convertedBytes).toHex()));
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    emit compatibilityChanged();
    setStatus(QStringLiteral("Conversion staged. Review target metadata, then Save Copy or Write Metadata."), QString());
    return true;
}

// Takes a staged conversion out of the draft, leaving other edits in place.
// resetCompatibilityReview() is its counterpart for a review not yet staged and does not touch the
// draft.
void AudioDocument::clearCompatibility()
{
    if (busy() || !compatibilityStaged())
        return;
    m_draft.remove(kId3Key);
    m_draft.remove(kId3ExpectedKey);
    clearCompatibilityReview();
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    // A file that needed conversion when opened is still unconverted, so the message differs from
    // that for an optional conversion.
    setStatus(legacyConversionRequired() ? QStringLiteral("Conversion cleared. Original tag remains read only.")
                                         : QStringLiteral("Conversion cleared. Earlier metadata edits retained."),
              QString());
}

void AudioDocument::resetCompatibilityReview()
{
    if (busy() || compatibilityStaged())
        return;
    clearCompatibilityReview();
}

// ---------------------------------------------------------------------------
// Secondary tag review

bool AudioDocument::secondaryAvailable() const
{
    // A leading tag that still requires conversion rules this review out, as does a staged
    // conversion.
    return loaded() && sablecrest::isElementaryStreamFormat(m_snapshot.format) && !compatibilityStaged()
           && !legacyConversionRequired();
}

bool AudioDocument::secondaryCanStage() const
{
    // Staging adds two entries to m_draft that the reviewed copy lacks, so the comparison also
    // turns false once the review has been staged.
    return !busy() && !conversionLocked() && !chapterRepairStaged() && m_secondary.draft == m_draft
           && reportReady(m_secondary.report) && approvalHashPresent(m_secondary.report);
}

void AudioDocument::previewSecondary(const QVariantMap& plan)
{
    if (busy() || !secondaryAvailable() || secondaryStaged())
        return;
    // Unlike the compatibility preview, this drops the old report at once. secondaryCanStage()
    // stays false until a new one arrives, because an empty report is not ready.
    m_secondary = {};
    m_secondary.plan = plan;
    m_secondary.draft = m_draft;
    emit secondaryChanged();

    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const std::shared_ptr<const DocumentServices> services = m_services;
    const sablecrest::FileSnapshot snapshot = m_snapshot;
    const QVariantMap draft = m_draft;
    runJob(QStringLiteral("secondary"), QStringLiteral("Reviewing trailing ID3v1…"),
           [services, snapshot, draft, plan, token] {
               return services->previewSecondary(snapshot, draft, plan, token);
           });
}

bool AudioDocument::stageSecondary()
{
    if (!secondaryCanStage())
        return false;
    // The stored plan and the report's hash come from the same preview; secondaryCanStage() has
    // just confirmed that the draft has not changed since.
    m_draft.insert(kId3v1Key, m_secondary.plan);
    m_draft.insert(kId3v1ExpectedKey, m_secondary.report.value(QStringLiteral("approvedHash")));
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    emit secondaryChanged();
    setStatus(QStringLiteral("Secondary tag staged. Save Copy or Write Metadata applies it."), QString());
    return true;
}

// Both entries leave the draft together and the review is dropped with them, so staging again
// needs a new preview.
void AudioDocument::clearSecondary()
{
    if (busy() || !secondaryStaged())
        return;
    m_draft.remove(kId3v1Key);
    m_draft.remove(kId3v1ExpectedKey);
    clearSecondaryReview();
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    setStatus(QStringLiteral("Secondary change cleared; earlier metadata edits retained."), QString());
}

void AudioDocument::resetSecondaryReview()
{
    if (busy() || secondaryStaged())
        return;
    clearSecondaryReview();
}

// Copies values from the file's trailing tag into the draft without staging a review. The values
// come from the snapshot, as read from the file.
void AudioDocument::fillFromSecondary()
{
    if (busy() || !secondaryAvailable() || conversionLocked() || chapterRepairStaged())
        return;
    const QVariantMap trailer = m_snapshot.metadata.value(QStringLiteral("id3v1"))
                                    .toMap()
                                    .value(QStringLiteral("fields"))
                                    .toMap();
    for (const QString& key : sablecrest::secondaryTagFieldKeys()) {
        const QString value = trailer.value(key).toString();
        // Only an empty draft field is filled, and an empty trailing value is skipped, so an
        // existing title is never replaced. Going through setField() treats each value as an
        // ordinary edit.
        if (m_draft.value(key).toString().isEmpty() && !value.isEmpty())
            setField(key, value);
    }
    setStatus(QStringLiteral("Empty fields filled from the Latin-1 interpretation of ID3v1. Review before saving."),
              QString());
}

// ---------------------------------------------------------------------------
// Native DFF text review

bool AudioDocument::dffNativeAvailable() const
{
    return loaded() && m_snapshot.format == QLatin1String("Dff") && !sourceReadOnly();
}

bool AudioDocument::dffNativeCanStage() const
{
    // Here the user's acknowledgement is a single flag, not a set of pages, and it is required
    // along with a ready report, a hash and an unchanged draft.
    return !busy() && !conversionLocked() && dffNativeAvailable() && m_dffNative.draft == m_draft
           && m_dffNative.reviewed && reportReady(m_dffNative.report) && approvalHashPresent(m_dffNative.report);
}

void AudioDocument::previewDffNative(const QString& action)
{
    if (busy() || !dffNativeAvailable() || conversionLocked())
        return;
    // The clear comes first so that it cannot wipe the action and draft recorded below, which the
    // result will be matched with.
    clearDffNativeReview();
    // The policy text is checked by the review job.
    m_dffNative.action = action;
    m_dffNative.draft = m_draft;

    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const std::shared_ptr<const DocumentServices> services = m_services;
    const sablecrest::FileSnapshot snapshot = m_snapshot;
    const QVariantMap draft = m_draft;
    runJob(QStringLiteral("dff-native"), QStringLiteral("Preparing native DFF metadata review…"),
           [services, snapshot, draft, action, token] {
               return services->previewDffNative(snapshot, draft, action, token);
           });
}

void AudioDocument::acknowledgeDffNativeReview(bool reviewed)
{
    if (busy() || dffNativeStaged() || m_dffNative.draft != m_draft || !reportReady(m_dffNative.report))
        return;
    // The acknowledgement can be withdrawn by passing false, which makes dffNativeCanStage() false
    // again.
    m_dffNative.reviewed = reviewed;
    emit dffNativeChanged();
}

bool AudioDocument::stageDffNative()
{
    if (!dffNativeCanStage())
        return false;
    // The draft receives the chosen action, not the resulting text; the hash beside it pins down
    // the result that was reviewed.
    m_draft.insert(kDffKey, QVariantMap{{QStringLiteral("native"), m_dffNative.action}});
    m_draft.insert(kDffExpectedKey, m_dffNative.report.value(QStringLiteral("approvedHash")));
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    emit dffNativeChanged();
    setStatus(QStringLiteral("DFF choices staged. Save Copy or Write Metadata applies the reviewed result."),
              QString());
    return true;
}

// Removes the choice and its hash, then the review. The signals follow last, so listeners find all
// three already gone.
void AudioDocument::clearDffNative()
{
    if (busy() || !dffNativeStaged())
        return;
    m_draft.remove(kDffKey);
    m_draft.remove(kDffExpectedKey);
    clearDffNativeReview();
    m_lastChangeKind = kDraftChangeKind;
    emit fieldsChanged();
    emit documentChanged();
    setStatus(QStringLiteral("DFF review cleared; earlier metadata edits retained."), QString());
}

void AudioDocument::resetDffNativeReview()
{
    if (busy() || dffNativeStaged())
        return;
    clearDffNativeReview();
}
