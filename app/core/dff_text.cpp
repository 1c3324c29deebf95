/*
 * Tries a native DFF text policy on a temporary copy and returns what came of it for review. The
 * snapshot runs through the whole call: its size and hash tie the copy to the file that was
 * opened, and its audio digest and chapters are what the edited copy is measured against. The copy
 * must match before the engine edits it, and must be flushed before it is reopened by name. A
 * stage that fails returns at once, so the review is filled only after all checks have passed.
 */
#include "core/dff_text.h"

#include "core/sha256.h"
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "core/admission.h"
#include "core/chapter_state.h"
#include "core/engine_client.h"
#include "core/open_file.h"
#include "core/readback_verify.h"
#include "platform/owned_staging.h"

namespace sablecrest {

namespace {

// The match is exact and case-sensitive; the accepted text goes to the engine unchanged.
bool isNativePolicy(const QString& action)
{
    return action == QLatin1String("sync") || action == QLatin1String("preserve")
           || action == QLatin1String("remove");
}

}  // namespace

FileResult previewDffNativeText(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& action,
                                const CancelToken& token)
{
    if (isCancelled(token))
        return FileResult(QStringLiteral("Cancelled."), token);
    if (snapshot.format != QLatin1String("Dff") || snapshot.metadata.value(QStringLiteral("sourceReadOnly")).toBool()
        || !isNativePolicy(action))
        return FileResult(QStringLiteral("Choose a supported native DFF text policy."), token);
    // This function sets `__dff` itself, so a draft that already carries a DFF choice is turned
    // away instead of having it overwritten.
    if (draft.contains(QStringLiteral("__dff")) || draft.contains(QStringLiteral("__dffExpected")))
        return FileResult(QStringLiteral("Clear the staged DFF review before changing its choice."), token);

    // Without waiting, and only a regular file: a FIFO put at the name is refused.
    QFile source(snapshot.path);
    // The size comparison is a cheap early test; the hash of the copied bytes below settles
    // whether the content is the same.
    if (!openForReading(snapshot.path, source) || source.size() != snapshot.size)
        return FileResult(QStringLiteral("The source changed. Open it again."), token);

    // The trial copy lives only for this call; QTemporaryFile removes it.
    QString failure;
    const QString pattern = platform::ownedTemporaryTemplate(platform::StagingKind::DffReview, &failure);
    if (pattern.isEmpty())
        return FileResult(QStringLiteral("DFF source changed or review staging failed. Original preserved. ") + failure,
                          token);
    QTemporaryFile staging(pattern);
    Sha256 copied;
    // Hashing while copying checks the very bytes that landed in the copy, so a source altered
    // after it was opened cannot become the base of the review.
    if (!platform::openStaging(staging) || !copyAndHash(source, staging, copied, token)
        || copied.result() != snapshot.sha256)
        return FileResult(QStringLiteral("DFF source changed or review staging failed. Original preserved."),
                          token);
    source.close();

    // The policy goes only into this copy of the draft. The checks further down take the plain
    // draft, which holds the values the user asked for.
    QVariantMap request = draft;
    request.insert(QStringLiteral("__dff"), QVariantMap{{QStringLiteral("native"), action}});
    const QJsonObject reply = callMediaAdapter(staging, request, token);
    // Writes still buffered in `staging` would be missing when openAudioFile reads the file by
    // name. The flush is tried only after the engine reports success.
    if (!reply.value(QLatin1String("ok")).toBool() || !staging.flush()) {
        const QString error = reply.value(QLatin1String("error")).toString();
        return FileResult(error.isEmpty() ? QStringLiteral("DFF review staging failed.") : error, token);
    }

    const FileResult reopened = openAudioFile(staging.fileName(), token);
    if (!reopened.ok)
        return reopened;
    const FileSnapshot& target = reopened.snapshot;

    // The same checks a write makes before it publishes: audio and every
    // other chunk kept, requested values read back, chapters in place.
    QString message;
    // The checks stop at the first that fails. A differing audio digest sets no message, which is
    // why the general text below is needed.
    const bool verified = target.audioDigest == snapshot.audioDigest
                          && verifyReadback(draft, target.values, QStringLiteral("Dff"), message, target.metadata)
                          && verifyStagedChapters(snapshot, draft, target, token, message);
    if (!verified)
        return FileResult(message.isEmpty()
                              ? QStringLiteral("Complete DFF audio/chunk/index preservation failed during review.")
                              : message,
                          token);

    FileResult result;
    result.ok = true;
    // `approvedHash` covers the whole trial file, so it stands for this exact outcome of draft and
    // policy.
    result.review = QVariantMap{
        {QStringLiteral("ready"), true},
        {QStringLiteral("action"), action},
        {QStringLiteral("approvedHash"), target.sha256.toHex()},
        {QStringLiteral("target"), target.metadata},
        {QStringLiteral("sourceNative"), snapshot.metadata.value(QStringLiteral("nativeDff"))},
    };
    return result;
}

}  // namespace sablecrest
