#pragma once

// The leading ID3v2 region of elementary-stream files (MP3, MP2, TTA, AC3,
// EAC3): read from the file and handed to the engine's ID3 entries, either to
// inspect it or to produce the new leading tag for a draft.

#include <QByteArray>
#include <QIODevice>
#include <QVariantMap>

#include <optional>

#include "core/engine_client.h"

namespace sablecrest {

// Reads the leading region of `device` (freshly opened, at offset 0) into
// `region`: the first 10 bytes and, when they announce an ID3v2 tag, the rest
// of it. Without a draft the reply inspects the tag; with one, the reply's
// output bytes are the new leading tag when the reply has `ok` true. The
// device is only read.
EngineReply inspectLeadingTag(QIODevice& device, QByteArray& region, const std::optional<QVariantMap>& draft);

}  // namespace sablecrest
