#pragma once

// The audio preservation digest: a text that changes when, and only when,
// something a metadata edit must keep has changed (encoded audio, the audio
// stream's properties and, where the container allows reading them directly,
// the raw audio payload and the non-metadata structure around it). Opening a
// file stores it; every staged write recomputes it and publishes only when
// both texts are byte for byte equal.

#include <QByteArray>
#include <QString>

#include "core/file_records.h"

namespace sablecrest {

// `formatName` is the snapshot's format (the media report's `format` or the
// elementary-stream name). Returns the digest, or an empty array with the
// reason written into `message`.
QByteArray audioPreservationDigest(const QString& path, const CancelToken& token, QString& message,
                                   const QString& formatName);

}  // namespace sablecrest
