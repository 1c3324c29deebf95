/*
 * Copies each clipboard format as raw bytes into a QMimeData that the caller holds through one
 * unique_ptr, passed to all three functions. Taking a snapshot fills it, restoring gives it to the
 * clipboard and leaves the pointer null, and releasing goes through the restore, so a release
 * after an earlier restore changes nothing.
 */
#include "scripted/clipboard_guard.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMap>

namespace sablecrest::scripted {

bool snapshotClipboard(std::unique_ptr<QMimeData>& snapshot)
{
    // Made before the clipboard is read, so an empty clipboard gives an empty snapshot, not a null
    // one.
    snapshot = std::make_unique<QMimeData>();
    const QMimeData* current = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!current)
        return true;
    const QStringList formats = current->formats();
    if (formats.size() > kClipboardFormatLimit) {
        snapshot.reset();
        return false;
    }
    qint64 total = 0;
    for (const QString& format : formats) {
        const QByteArray bytes = current->data(format);
        total += bytes.size();
        if (total > kClipboardByteLimit) {
            snapshot.reset();
            return false;
        }
        snapshot->setData(format, bytes);
    }
    return true;
}

bool restoreClipboardSnapshot(std::unique_ptr<QMimeData>& snapshot)
{
    if (!snapshot)
        return true;
    // Hashed before the hand-over, since the clipboard owns the data afterwards.
    QMap<QString, QByteArray> digests;
    const QStringList formats = snapshot->formats();
    for (const QString& format : formats)
        digests.insert(format, QCryptographicHash::hash(snapshot->data(format), QCryptographicHash::Sha256));
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(snapshot.release(), QClipboard::Clipboard);
    const QMimeData* back = clipboard->mimeData(QClipboard::Clipboard);
    if (!back)
        return digests.isEmpty();
    // Only the snapshot's own formats are compared; extra ones the clipboard reports are ignored.
    for (auto it = digests.constBegin(); it != digests.constEnd(); ++it) {
        if (!back->hasFormat(it.key()))
            return false;
        if (QCryptographicHash::hash(back->data(it.key()), QCryptographicHash::Sha256) != it.value())
            return false;
    }
    return true;
}

void releaseClipboardSnapshot(std::unique_ptr<QMimeData>& snapshot)
{
    restoreClipboardSnapshot(snapshot);
    snapshot.reset();
}

}  // namespace sablecrest::scripted
