/*
 * Turns a draft and a plan into engine requests over the tag bytes held in a snapshot, and turns
 * the replies into results for review. Both previews take the same path: check for cancellation,
 * refuse an unsuitable format or state, build a request map, call the engine, check for
 * cancellation again, then read the reply's verdict. The conversion preview picks one of two
 * engine calls, depending on whether the tag is a legacy one. The secondary preview makes two
 * calls in turn and ties both outputs together in one hash.
 */
#include "core/previews.h"

#include "core/sha256.h"
#include <QJsonDocument>
#include <QJsonObject>

#include "core/metadata_base.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

QByteArray requestBytes(const QVariantMap& map)
{
    return engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(map)));
}

// A reply without "ok", or with one that is not a boolean, counts as a failure.
bool replyOk(const EngineReply& reply) { return reply.object.value(QLatin1String("ok")).toBool(false); }

QString replyError(const EngineReply& reply) { return reply.object.value(QLatin1String("error")).toString(); }

// The true flag sets a cancelled job apart from refusals and engine errors, which pass false.
FileResult cancelledResult() { return FileResult(QStringLiteral("Cancelled."), true); }

FileResult success(const EngineReply& reply)
{
    FileResult result;
    result.ok = true;
    result.review = reply.object.toVariantMap();
    result.stagedBytes = reply.bytes;
    return result;
}

EngineReply richMetadata(const QByteArray& tag, const QByteArray& request)
{
    // The callback fills this local through its address, so the reply must be delivered before the
    // engine call returns.
    EngineReply reply;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(engineRequestData(tag)), uint64_t(tag.size()),
                           engineRequestData(request), uint64_t(request.size()), receiveEngineReply, &reply);
    return reply;
}

}  // namespace

QStringList secondaryTagFieldKeys()
{
    return {QStringLiteral("title"), QStringLiteral("artist"), QStringLiteral("album"), QStringLiteral("year"),
            QStringLiteral("track"), QStringLiteral("genre"),  QStringLiteral("comment")};
}

EngineReply buildSecondaryTag(const QByteArray& leadingTag, const QByteArray& trailingTag, const QVariantMap& draft)
{
    // Keys are removed from a copy, so the caller's draft keeps its approval values.
    QVariantMap request = draft;
    request.remove(QStringLiteral("__id3v1Expected"));
    request.remove(QStringLiteral("__id3Expected"));
    // Held in a local because the engine gets only a pointer and a length, which must stay valid
    // through the call.
    const QByteArray bytes = requestBytes(request);

    EngineReply reply;
    fernlock_secondary_tag_review(reinterpret_cast<const uint8_t*>(engineRequestData(leadingTag)),
                                  uint64_t(leadingTag.size()),
                                  reinterpret_cast<const uint8_t*>(engineRequestData(trailingTag)),
                                  uint64_t(trailingTag.size()), engineRequestData(bytes), uint64_t(bytes.size()),
                                  receiveEngineReply, &reply);
    return reply;
}

FileResult previewCompatibilityConversion(const FileSnapshot& snapshot, const QVariantMap& draft,
                                          const QVariantMap& plan, const CancelToken& token)
{
    if (isCancelled(token))
        return cancelledResult();
    if (!isElementaryStreamFormat(snapshot.format))
        return FileResult(QStringLiteral("Version conversion requires a leading ID3 audio file."), false);

    // A legacy tag is converted as it is, before any edit.
    const bool legacy = snapshot.metadata.value(QStringLiteral("requiresConversion")).toBool();
    // The whole maps are compared, so even one extra key in the draft counts as an edit.
    if (legacy && draft != snapshot.values)
        return FileResult(QStringLiteral("Convert the unchanged source before editing its metadata."), false);

    QVariantMap request = draft;
    request.remove(QStringLiteral("__id3Expected"));
    // Replaces a plan the draft may already carry under this key.
    request.insert(QStringLiteral("__id3"), plan);
    // A legacy conversion sends the plan alone: the check above has proved that the draft holds no
    // edits.
    const QByteArray body = requestBytes(legacy ? plan : request);

    EngineReply reply;
    if (legacy)
        callLegacyReview(snapshot.leadingTag, &body, reply);
    else
        callCompatibilityPlan(snapshot.leadingTag, body, reply);

    // Cancellation during the engine call wins over its reply, even over an error.
    if (isCancelled(token))
        return cancelledResult();
    if (!replyOk(reply))
        return FileResult(replyError(reply), false);
    return success(reply);
}

FileResult previewSecondaryTag(const FileSnapshot& snapshot, const QVariantMap& draft, const QVariantMap& plan,
                               const CancelToken& token)
{
    if (isCancelled(token))
        return cancelledResult();
    // The test is for the key itself, so an empty `__id3` entry blocks the secondary review too.
    if (!isElementaryStreamFormat(snapshot.format)
        || snapshot.metadata.value(QStringLiteral("requiresConversion")).toBool()
        || draft.contains(QStringLiteral("__id3")))
        return FileResult(QStringLiteral("Save or clear ID3v2 conversion first; secondary review is for leading ID3 "
                                         "audio files."),
                          false);

    QVariantMap request = draft;
    request.remove(QStringLiteral("__id3v1Expected"));
    request.insert(QStringLiteral("__id3v1"), plan);
    const EngineReply secondary = buildSecondaryTag(snapshot.leadingTag, snapshot.trailingTag, request);

    if (isCancelled(token))
        return cancelledResult();
    if (!replyOk(secondary))
        return FileResult(replyError(secondary), false);

    // The approval covers both tags: the leading tag the draft's edits leave
    // and the planned trailing tag, so a changed edit changes the hash.
    request.remove(QStringLiteral("__id3v1"));
    // Runs after the plan is taken out of `request`, whereas the secondary call above needed it
    // there.
    const EngineReply leading = richMetadata(snapshot.leadingTag, requestBytes(request));
    if (!replyOk(leading))
        return FileResult(replyError(leading), false);

    // The reviewer sees the secondary reply only; the leading tag's bytes go into the hash and are
    // then dropped.
    FileResult result = success(secondary);
    // Leading bytes come first. Whoever recomputes this hash must join the two tags in the same
    // order.
    const QByteArray approved =
        Sha256::hash(leading.bytes + secondary.bytes).toHex();
    result.review.insert(QStringLiteral("approvedHash"), approved);
    return result;
}

}  // namespace sablecrest
