#pragma once

// Saving a reviewed draft into a new file beside or away from the source,
// which is only ever read. Takes no lock, makes no backup and ignores the
// write guards.

#include <QString>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/media_write.h"

namespace sablecrest {

// `destination` must not exist yet; it is published by a rename that never
// replaces. The hooks' Publication stage fails that rename in tests.
FileResult saveMetadataCopy(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& destination,
                            const CancelToken& token, const MediaWriteHooks& hooks = {});

}  // namespace sablecrest
