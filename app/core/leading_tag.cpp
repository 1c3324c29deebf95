/*
 * Fills `region` with the start of the device, in two reads: the header bytes, then whatever
 * extent a header probe reports. The engine first inspects the region through its rich entry, and
 * the legacy entry takes over when the strict probe or that reply declines. With a draft, the
 * inspection then decides which engine call gets the request: a plain edit, a legacy conversion or
 * a compatibility plan. Every engine call works on the same `region`, so both reads come before
 * the first of them.
 */
#include "core/leading_tag.h"

#include "core/sha256.h"
#include <QFileDevice>
#include <QJsonDocument>

#include "core/admission.h"
#include "core/metadata_base.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

constexpr qint64 kHeaderBytes = 10;

QJsonObject errorOnly(const QString& message) { return QJsonObject{{QStringLiteral("error"), message}}; }

// A device that is not a QFileDevice has no error code to ask for, so it never counts as failed
// here.
bool deviceFailed(QIODevice& device)
{
    auto* file = qobject_cast<QFileDevice*>(&device);
    return file && file->error() != QFileDevice::NoError;
}

// Appends up to `count` bytes in bounded blocks; false on a device error.
bool appendBytes(QIODevice& device, QByteArray& region, qint64 count)
{
    while (count > 0) {
        const QByteArray block = device.read(qMin(count, kFileBlockSize));
        if (deviceFailed(device))
            return false;
        if (block.isEmpty())
            return true;  // a short file: the engine names the truncation
        region.append(block);
        count -= block.size();
    }
    return !deviceFailed(device);
}

// A null `request` goes to the engine as a null pointer of length 0, which makes the call an
// inspection instead of an edit.
EngineReply richMetadata(const QByteArray& region, const QByteArray* request)
{
    EngineReply reply;
    fernlock_rich_metadata(reinterpret_cast<const uint8_t*>(engineRequestData(region)), uint64_t(region.size()),
                           request ? engineRequestData(*request) : nullptr,
                           request ? uint64_t(request->size()) : 0, receiveEngineReply, &reply);
    return reply;
}

// A reply without a boolean `ok` counts as failed, which covers the replies made by errorOnly.
bool replyOk(const EngineReply& reply) { return reply.object.value(QLatin1String("ok")).toBool(false); }

// Works on its own copy of the map, so the draft keeps the removed keys for the later lookups.
QVariantMap withoutKeys(QVariantMap map, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        map.remove(QLatin1String(key));
    return map;
}

}  // namespace

EngineReply inspectLeadingTag(QIODevice& device, QByteArray& region, const std::optional<QVariantMap>& draft)
{
    region.clear();
    if (!device.seek(0) || !appendBytes(device, region, kHeaderBytes))
        return EngineReply{errorOnly(device.errorString()), {}};

    const auto* header = reinterpret_cast<const uint8_t*>(engineRequestData(region));
    const int64_t strictExtent = fernlock_id3_header_probe(header, uint64_t(region.size()));
    // A negative strict extent means that probe found no tag it accepts; only then is the legacy
    // probe asked.
    const int64_t extent =
        strictExtent >= 0 ? strictExtent : fernlock_legacy_header_probe(header, uint64_t(region.size()));
    // The extent counts from offset 0 and includes the bytes already read: for 2058 with 10 read,
    // 2048 more are appended. A negative or smaller extent reads nothing.
    if (extent > region.size() && !appendBytes(device, region, extent - region.size()))
        return EngineReply{errorOnly(device.errorString()), {}};

    EngineReply source;
    if (strictExtent >= 0)
        source = richMetadata(region, nullptr);
    if (strictExtent < 0 || !replyOk(source))
        callLegacyReview(region, nullptr, source);
    if (!draft || !replyOk(source))
        return source;

    const bool requiresConversion = source.object.value(QLatin1String("requiresConversion")).toBool(false);
    // `__id3` stays among the edits, so a compatibility plan receives the conversion choices
    // together with the field values.
    const QVariantMap edits = withoutKeys(*draft, {"__id3Expected", "__id3v1", "__id3v1Expected"});
    const bool hasConversion = draft->contains(QStringLiteral("__id3"));

    QVariantMap requestMap;
    if (requiresConversion) {
        // A tag that must be converted is edited only after its unchanged
        // source went through a reviewed conversion.
        const QVariantMap unchanged = withoutKeys(*draft, {"__id3", "__id3Expected"});
        // A draft that holds `__id3` and also a changed title is refused here, since its values
        // differ from the source's.
        if (!hasConversion || unchanged != draftValuesFromReply(source.object))
            return EngineReply{errorOnly(QStringLiteral("This tag needs reviewed conversion before metadata editing "
                                                        "or saving. Convert the unchanged source first.")),
                               {}};
        requestMap = draft->value(QStringLiteral("__id3")).toMap();
    } else {
        requestMap = edits;
    }
    const QByteArray request = engineRequestFromJson(QJsonDocument(QJsonObject::fromVariantMap(requestMap)));

    // Sources that require conversion never get here, as they were refused above when `__id3` was
    // absent.
    if (!hasConversion)
        return richMetadata(region, &request);

    EngineReply converted;
    if (requiresConversion)
        callLegacyReview(region, &request, converted);
    else
        callCompatibilityPlan(region, request, converted);
    if (!replyOk(converted))
        return converted;

    // Publish only the exact bytes the user approved, from a complete review.
    const QJsonValue limited = converted.object.value(QLatin1String("limitedConversions"));
    const QString expected = draft->value(QStringLiteral("__id3Expected")).toString();
    const QString actual =
        QString::fromLatin1(Sha256::hash(converted.bytes).toHex());
    const bool approved = converted.object.value(QLatin1String("ready")).toBool(false) && limited.isDouble()
                          && limited.toDouble() == 0 && expected.size() == 64 && expected == actual;
    if (!approved) {
        converted.object =
            errorOnly(QStringLiteral("Conversion no longer matches a complete approved review. Review it again."));
        return converted;
    }
    QJsonObject target = converted.object.value(QLatin1String("target")).toObject();
    // This is the extent of the tag found in the source, not the size of the new one; -1 and 0
    // both give 0.
    target.insert(QStringLiteral("audioOffset"), extent < 1 ? 0 : qint64(extent));
    converted.object = target;
    return converted;
}

}  // namespace sablecrest
