#pragma once

// The trial of a native DFF text policy: the open file is copied to a private
// temporary file, the engine applies the draft with the chosen policy there,
// and the result is reopened and verified exactly as a write would be. The
// source is never modified.

#include <QString>
#include <QVariantMap>

#include "core/file_records.h"

namespace sablecrest {

// Runs on a pool thread. On success `review` holds `ready`, `action`,
// `approvedHash` (SHA-256 of the whole trial copy, lowercase hexadecimal),
// `target` (the engine's report on it) and `sourceNative`.
FileResult previewDffNativeText(const FileSnapshot& snapshot, const QVariantMap& draft, const QString& action,
                                const CancelToken& token);

}  // namespace sablecrest
