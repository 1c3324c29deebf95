#pragma once

// The one way application workers talk to the tag engine: request bytes from
// JSON, reply capture through the engine's callback, and the media adapter run
// over an open file through a caller stream served from a QIODevice.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QIODevice>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "core/file_records.h"
#include "fernlock.h"

namespace sablecrest {

// What a worker keeps of one engine answer; every member is a copy, since the
// engine frees its buffers when the callback returns.
struct EngineReply {
    QJsonObject object;  // empty when the reply text is not a JSON object
    QByteArray bytes;    // output bytes, empty when none were delivered
};

// Caller-stream limits: bytes moved per read or write, and the highest
// position, seek target, transfer end or length (inclusive).
inline constexpr qint64 kStreamBlockLimit = 1048576;
inline constexpr qint64 kStreamPositionLimit = 4294967296LL;

// Reply callbacks. The context is an EngineReply, a QJsonObject or a
// QVariantMap of the caller respectively.
void receiveEngineReply(const char* json, uint64_t jsonLength, const uint8_t* bytes, uint64_t bytesLength,
                        void* context);
void receiveEngineReplyObject(const char* json, uint64_t jsonLength, const uint8_t* bytes,
                              uint64_t bytesLength, void* context);
void receiveEngineReplyMap(const char* json, uint64_t jsonLength, const uint8_t* bytes, uint64_t bytesLength,
                           void* context);

// Compact JSON of `document` passed through the engine's transcoder; empty
// when the transcoder refuses it. Callers pass FERNLOCK_FORMAT_AUTO.
QByteArray engineRequestFromJson(const QJsonDocument& document, StructuredFormat format = FERNLOCK_FORMAT_AUTO);

// The pointer under which request bytes go to an entry: never null, even for
// an empty (failed) conversion, so the entry refuses it as undecodable rather
// than treating a write as an inspection.
const char* engineRequestData(const QByteArray& request);

struct MediaAdapterContext {
    QIODevice* device = nullptr;  // a file device, not owned
    CancelToken token;            // kept alive for the duration of the call
};

// CallerStreamCallback over a MediaAdapterContext.
int64_t mediaAdapterIo(void* userData, uint32_t op, int64_t offset, uint8_t* buffer, int64_t countOrOrigin);

// Runs fernlock_media_adapter over `device` (open; writable when `edits` is
// given). Without edits the engine only inspects. Returns the reply object,
// or {"error": device error} when the device cannot be positioned at 0.
QJsonObject callMediaAdapter(QIODevice& device, const std::optional<QVariantMap>& edits, const CancelToken& token);

// The engine entries that take one JSON-or-GCF request and answer a map.
using EngineRequestEntry = void (*)(const char* request, uint64_t requestLength, EngineReplyCallback callback,
                                    void* context);

// Converts `request` with engineRequestFromJson, calls `entry` with it and
// returns the reply map (empty when the engine never answered).
QVariantMap callEngineRequest(EngineRequestEntry entry, const QVariantMap& request);

// The ID3 entries that take tag bytes and an optional plan; each fills
// `reply` with the engine's answer.
void callId3v1Request(const QByteArray& tail, const QByteArray* plan, EngineReply& reply);
void callLegacyReview(const QByteArray& tag, const QByteArray* plan, EngineReply& reply);
void callCompatibilityPlan(const QByteArray& tag, const QByteArray& plan, EngineReply& reply);

}  // namespace sablecrest
