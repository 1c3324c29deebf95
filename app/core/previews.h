#pragma once

// Reviews of an ID3 change on an elementary-stream file before any write:
// the conversion of the leading ID3v2 tag, and the plan for the trailing
// ID3v1 ("secondary") tag. Both work on the tag bytes kept in the snapshot
// and touch no file.

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include "core/engine_client.h"
#include "core/file_records.h"

namespace sablecrest {

// The seven field keys a secondary tag carries, in their fixed order.
QStringList secondaryTagFieldKeys();

// The engine's secondary-tag review of `draft` (which carries the plan as
// `__id3v1`); approval values never reach the engine. The output bytes are the
// planned trailing tag.
EngineReply buildSecondaryTag(const QByteArray& leadingTag, const QByteArray& trailingTag, const QVariantMap& draft);

// On success `review` is the engine's conversion review and `stagedBytes` the
// converted leading tag.
FileResult previewCompatibilityConversion(const FileSnapshot& snapshot, const QVariantMap& draft,
                                          const QVariantMap& plan, const CancelToken& token);

// On success `review` is the engine's secondary review plus `approvedHash`,
// and `stagedBytes` the planned trailing tag.
FileResult previewSecondaryTag(const FileSnapshot& snapshot, const QVariantMap& draft, const QVariantMap& plan,
                               const CancelToken& token);

}  // namespace sablecrest
