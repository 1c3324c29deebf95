#pragma once

// Picture files of the metadata draft: reading a PNG or JPEG into a picture
// record the engine has accepted, and saving the bytes of an embedded picture
// as a new file. Both run on a pool thread and never touch the open file.

#include <QString>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/side_output.h"

namespace sablecrest {

// Largest picture file admitted by the import (inclusive).
inline constexpr qint64 kArtworkImportLimit = 8388608;

// Reads the image at `path` into `artwork` (mime, type 3, empty description,
// base64 data, readOnly false) once the engine accepted the record and the
// bytes decode as an image. Nothing is written.
FileResult importArtworkFile(const QString& path, const CancelToken& token, const SideFileHooks& hooks = {});

// Writes the decoded `data` of the picture entry `record` to the new file
// `destination`; `outputPath` is its absolute path. Never replaces a file.
FileResult extractArtworkFile(const QVariantMap& record, const QString& destination, const CancelToken& token,
                              const SideFileHooks& hooks = {});

}  // namespace sablecrest
