/*
 * Carries requests to the tag engine and brings its answers back as Qt values. A request becomes
 * compact JSON, passes through the engine's transcoder and goes to an entry as pointer and length;
 * the entry answers through a callback that copies the reply into an object on the caller's stack.
 * For work on a file, the engine calls mediaAdapterIo for each stream operation, and that serves
 * it from the caller's QIODevice. Whether a request pointer is null carries meaning, so empty byte
 * arrays are passed through engineRequestData.
 */
#include "core/engine_client.h"

#include <QFileDevice>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>

#include "core/admission.h"

namespace sablecrest {

namespace {

// The entries that take (tag or tail bytes, length, plan or request bytes,
// length, reply, context).
using TagPlanEntry = void (*)(const uint8_t* tag, uint64_t tagLength, const char* plan, uint64_t planLength,
                              EngineReplyCallback callback, void* context);

QJsonObject parseReplyObject(const char* json, uint64_t jsonLength)
{
    if (!json || jsonLength == 0)
        return {};
    // Wraps the engine's buffer without copying. That is enough because the parsed object owns its
    // data and outlives the buffer. Text that is not a JSON object gives an empty one.
    const QByteArray text = QByteArray::fromRawData(json, qsizetype(jsonLength));
    return QJsonDocument::fromJson(text).object();
}

void collectTranscoded(const char* data, uint64_t length, void* context)
{
    auto* out = static_cast<QByteArray*>(context);
    *out = (data && length > 0) ? QByteArray(data, qsizetype(length)) : QByteArray();
}

void callTagPlanEntry(TagPlanEntry entry, const QByteArray& tag, const QByteArray* plan, EngineReply& reply)
{
    // Clears what an earlier call left, so an entry that never answers leaves an empty reply and
    // not a stale one.
    reply = EngineReply{};
    // No plan is sent as a null pointer, while an empty plan gets a non-null pointer with length
    // 0, so the entry can tell them apart.
    const char* planData = plan ? engineRequestData(*plan) : nullptr;
    const uint64_t planLength = plan ? uint64_t(plan->size()) : 0;
    entry(reinterpret_cast<const uint8_t*>(engineRequestData(tag)), uint64_t(tag.size()), planData, planLength,
          receiveEngineReply, &reply);
}

// A file system that cannot lengthen a file past its end by truncation (a
// FUSE driver for FAT refuses it with EPERM) still appends: `file` gets its
// new `length` by zeros written after its end, as the truncation would have
// given it. Its position stays where it was.
bool lengthenByWriting(QFileDevice& file, qint64 length)
{
    // Has to be read first, as the calls below may overwrite the errno left by the failed resize.
    const int refusal = errno;
    const qint64 size = file.size();
    const qint64 position = file.pos();
    // Only refusals that mean the operation is not supported or permitted lead to writing; a full
    // disk, for instance, stays a failure. A length at or below the current size is also refused,
    // since writing cannot shorten a file.
    if ((refusal != EPERM && refusal != EOPNOTSUPP && refusal != ENOSYS) || size >= length || !file.seek(size))
        return false;
    const QByteArray zeros(qsizetype(qMin<qint64>(kFileBlockSize, length - size)), '\0');
    for (qint64 at = size; at < length;) {
        // A write may take fewer bytes than offered, so the loop advances by what was written and
        // the last piece is cut to the bytes still needed.
        const qint64 written = file.write(zeros.constData(), qMin<qint64>(zeros.size(), length - at));
        if (written <= 0)
            return false;
        at += written;
    }
    // Flushing here lets an error in buffered zeros show up as a failed lengthening.
    return file.flush() && file.seek(position);
}

}  // namespace

void receiveEngineReply(const char* json, uint64_t jsonLength, const uint8_t* bytes, uint64_t bytesLength,
                        void* context)
{
    auto* reply = static_cast<EngineReply*>(context);
    if (!reply)
        return;
    reply->object = parseReplyObject(json, jsonLength);
    // A deep copy, because the engine's buffer is gone once the callback returns.
    reply->bytes = (bytes && bytesLength > 0)
                       ? QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(bytesLength))
                       : QByteArray();
}

void receiveEngineReplyObject(const char* json, uint64_t jsonLength, const uint8_t*, uint64_t, void* context)
{
    if (auto* object = static_cast<QJsonObject*>(context))
        *object = parseReplyObject(json, jsonLength);
}

void receiveEngineReplyMap(const char* json, uint64_t jsonLength, const uint8_t*, uint64_t, void* context)
{
    if (auto* map = static_cast<QVariantMap*>(context))
        *map = parseReplyObject(json, jsonLength).toVariantMap();
}

QByteArray engineRequestFromJson(const QJsonDocument& document, StructuredFormat format)
{
    const QByteArray json = document.toJson(QJsonDocument::Compact);
    QByteArray converted;
    // A refusal discards whatever the callback may have collected, so callers see either the full
    // conversion or an empty array.
    if (!fernlock_structured_transcode(json.constData(), uint64_t(json.size()), format, collectTranscoded,
                                       &converted))
        return {};
    return converted;
}

const char* engineRequestData(const QByteArray& request)
{
    static const char empty[1] = {0};
    // For a non-empty request the pointer belongs to the array, so callers keep that array alive
    // and unchanged through the engine call.
    return request.isEmpty() ? empty : request.constData();
}

QVariantMap callEngineRequest(EngineRequestEntry entry, const QVariantMap& request)
{
    const QByteArray bytes = engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(request)));
    QVariantMap reply;
    entry(engineRequestData(bytes), uint64_t(bytes.size()), receiveEngineReplyMap, &reply);
    return reply;
}

int64_t mediaAdapterIo(void* userData, uint32_t op, int64_t offset, uint8_t* buffer, int64_t countOrOrigin)
{
    auto* context = static_cast<MediaAdapterContext*>(userData);
    // Tested on each operation, so cancelling makes the engine's next stream call fail, even one
    // that only asks for the length.
    if (!context || !context->device || isCancelled(context->token))
        return -1;
    QIODevice& device = *context->device;

    switch (op) {
    case FERNLOCK_STREAM_READ:
    case FERNLOCK_STREAM_WRITE: {
        // A negative count is a caller fault, not a request for a full block.
        if (countOrOrigin < 0)
            return -1;
        // Larger requests are served in part; the returned count tells the engine how much was
        // moved.
        qint64 count = qMin<qint64>(countOrOrigin, kStreamBlockLimit);
        if (count > 0 && !buffer)
            return -1;
        const qint64 position = device.pos();
        if (position < 0 || position > kStreamPositionLimit)
            return -1;
        if (op == FERNLOCK_STREAM_READ) {
            // A read is cut at the position limit, where a write is refused: at 4294967290, a read
            // of 10 becomes 6 and a write of 10 returns -1. A read at the limit itself returns 0,
            // like the end of the file.
            count = qMin(count, kStreamPositionLimit - position);
            if (count == 0)
                return 0;
            const qint64 read = device.read(reinterpret_cast<char*>(buffer), count);
            return read < 0 ? -1 : read;
        }
        if (count > kStreamPositionLimit - position)
            return -1;
        if (count == 0)
            return 0;
        const qint64 written = device.write(reinterpret_cast<const char*>(buffer), count);
        return written < 0 ? -1 : written;
    }
    case FERNLOCK_STREAM_SEEK: {
        qint64 base = 0;
        switch (countOrOrigin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = device.size();
            break;
        case 2:
            base = device.pos();
            break;
        default:
            return -1;
        }
        if (base < 0)
            return -1;
        qint64 target = 0;
        // The engine chooses the offset, so the sum is checked for overflow before its range is
        // tested.
        if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kStreamPositionLimit)
            return -1;
        if (!device.seek(target))
            return -1;
        return device.pos();
    }
    case FERNLOCK_STREAM_LENGTH:
        return device.size();
    case FERNLOCK_STREAM_SET_LENGTH: {
        // The cast turns a negative length into a huge one, -1 into 18446744073709551615, so one
        // comparison refuses both ends.
        if (uint64_t(offset) > uint64_t(kStreamPositionLimit))
            return -1;
        auto* file = qobject_cast<QFileDevice*>(&device);
        // Writing zeros is tried only after resize has failed, and straight away, because
        // lengthenByWriting depends on the errno it left. A device that is not a file cannot
        // change its length.
        return (file && (file->resize(offset) || lengthenByWriting(*file, offset))) ? 0 : -1;
    }
    case FERNLOCK_STREAM_FLUSH: {
        auto* file = qobject_cast<QFileDevice*>(&device);
        return (file && file->flush()) ? 0 : -1;
    }
    default:
        return -1;
    }
}

QJsonObject callMediaAdapter(QIODevice& device, const std::optional<QVariantMap>& edits, const CancelToken& token)
{
    MediaAdapterContext context{&device, token};
    // A copy that has just been written stands at its end, and the engine should start at the
    // beginning.
    if (!device.seek(0))
        return QJsonObject{{QStringLiteral("error"), device.errorString()}};

    // Declared outside the block because `requestData` points into it until the adapter returns.
    QByteArray request;
    const char* requestData = nullptr;
    if (edits) {
        request = engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(*edits)));
        // Null means inspect only. If the conversion failed, the pointer is still non-null with
        // length 0, so a failed edit is not taken for an inspection.
        requestData = engineRequestData(request);
    }
    QJsonObject result;
    fernlock_media_adapter(mediaAdapterIo, &context, requestData, uint64_t(request.size()),
                           receiveEngineReplyObject, &result);
    return result;
}

void callId3v1Request(const QByteArray& tail, const QByteArray* plan, EngineReply& reply)
{
    callTagPlanEntry(&fernlock_id3v1_request, tail, plan, reply);
}

void callLegacyReview(const QByteArray& tag, const QByteArray* plan, EngineReply& reply)
{
    callTagPlanEntry(&fernlock_legacy_review, tag, plan, reply);
}

void callCompatibilityPlan(const QByteArray& tag, const QByteArray& plan, EngineReply& reply)
{
    // The plan is required here, so the entry never gets a null plan pointer.
    callTagPlanEntry(&fernlock_compatibility_plan, tag, &plan, reply);
}

}  // namespace sablecrest
