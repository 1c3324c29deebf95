#pragma once

// A private copy of the system clipboard, taken before a run copies and
// pastes and handed back before it ends, so the user's clipboard is never
// left holding the run's data.

#include <QMimeData>

#include <memory>

namespace sablecrest::scripted {

// At most this many formats and this many bytes in all are copied.
constexpr int kClipboardFormatLimit = 64;
constexpr qint64 kClipboardByteLimit = 16 * 1024 * 1024;

// Replaces `snapshot` with a copy of the clipboard; false (and no snapshot)
// when the clipboard exceeds the limits.
bool snapshotClipboard(std::unique_ptr<QMimeData>& snapshot);
// Hands the snapshot back to the clipboard (which takes it over) and reads
// it back: true when every format came back with the same bytes (SHA-256),
// or when no snapshot was held.
bool restoreClipboardSnapshot(std::unique_ptr<QMimeData>& snapshot);
// Restores a snapshot that is still held and drops it; for leaving a run by
// any road.
void releaseClipboardSnapshot(std::unique_ptr<QMimeData>& snapshot);

}  // namespace sablecrest::scripted
