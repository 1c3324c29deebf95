#include "core/lyrics_lrc.h"

// Placeholder until the LRC services land.

namespace sablecrest {

QVariantMap lyricsEditState(const QVariantMap&, const QVariantList&) { return {{"ok", false}}; }
QVariantMap requestLrcParse(const QString&) { return {}; }
FileResult importLrcFile(const QString&, const CancelToken& token, const SideFileHooks&) {
    return FileResult(QStringLiteral("Not built."), token);
}
FileResult exportLrcFile(const QVariantMap&, const QString&, const CancelToken& token, const SideFileHooks&) {
    return FileResult(QStringLiteral("Not built."), token);
}

}  // namespace sablecrest
