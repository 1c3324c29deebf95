// Lyric records of the draft, checked by the engine before they are staged;
// LRC files imported into a timing review and staged as a synchronized
// record; one synchronized record exported as a new LRC file.

#include "document/audio_document.h"

#include <QDir>
#include <QFileInfo>

namespace {

// setLyrics() compares against and writes m_draft under this key, while lyrics() reads it through
// fields(). The entry holds the whole list of records, so a change to one record replaces the
// list.
const QString kLyricsKey = QStringLiteral("__lyrics");
// Cue times are unsigned 32-bit milliseconds in the tag.
constexpr qint64 kLastCueTime = 4294967295LL;
constexpr int kMillisecondTimestamps = 2;
constexpr int kLyricsContent = 1;

}  // namespace

QVariantList AudioDocument::lyrics() const
{
    return fields().value(kLyricsKey).toList();
}

bool AudioDocument::lyricsWritable() const
{
    return loaded() && !conversionLocked() && !chapterRepairStaged()
           && m_snapshot.metadata.value(QStringLiteral("lyricsWritable")).toBool();
}

// Returns true when the list was accepted, which includes a list equal to the one already staged.
// False means that nothing was staged.
bool AudioDocument::setLyrics(const QVariantList& records)
{
    if (busy() || !lyricsWritable())
        return false;
    // The list is judged as a whole against the file's metadata, so a refusal leaves the entire
    // draft as it was and shows the reply's "error" text.
    const QVariantMap reply = m_services->lyricsEditState(m_snapshot.metadata, records);
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        setStatus(QStringLiteral("Lyrics were not changed."), reply.value(QStringLiteral("error")).toString());
        return false;
    }
    // An equal list emits no signal and leaves the status alone.
    if (records != m_draft.value(kLyricsKey).toList()) {
        m_draft.insert(kLyricsKey, records);
        emit fieldsChanged();
        setStatus(QStringLiteral("Lyrics staged. Review before Write Metadata or Save Copy."), QString());
    }
    return true;
}

void AudioDocument::importLrc(const QUrl& path)
{
    if (busy() || !lyricsWritable() || !path.isLocalFile())
        return;
    // The earlier import goes before the job starts, so its cues cannot be mistaken for those of
    // the new file.
    clearLyricImport();
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QString local = path.toLocalFile();
    // The job holds copies and a shared pointer to the services, and does not capture this.
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("lyrics-import"), QStringLiteral("Reading lyrics for timing review…"),
           [services, local, token] { return services->importLrc(local, token); });
}

bool AudioDocument::stageLrc(const QString& language, const QString& description, bool applyOffset,
                             bool headersReviewed)
{
    if (busy() || !lyricsWritable() || !m_lyricImport.value(QStringLiteral("ok")).toBool() || !headersReviewed)
        return false;

    // A positive offset moves cues earlier: with 500, a cue at 5000 ms lands on 4500, and with
    // -500 on 5500.
    const qint64 offset = applyOffset ? m_lyricImport.value(QStringLiteral("offsetMs")).toLongLong() : 0;
    QVariantList cues;
    for (const QVariant& item : m_lyricImport.value(QStringLiteral("cues")).toList()) {
        const QVariantMap cue = item.toMap();
        // Signed 64-bit arithmetic keeps a result below zero visible: a cue at 200 with offset 500
        // gives -300 and is refused instead of wrapping.
        const qint64 time = cue.value(QStringLiteral("time")).toLongLong() - offset;
        // Cues are never clipped onto the timeline: the whole import waits.
        if (time < 0 || time > kLastCueTime) {
            setStatus(QStringLiteral("Import was not applied."),
                      QStringLiteral("The offset puts a cue outside the supported timeline. Review it instead of clipping cues."));
            return false;
        }
        // Every LRC line after the first starts a new line of the lyric.
        const QString text = cue.value(QStringLiteral("text")).toString();
        // isEmpty() is read before this append, so lines A and B become "A" and "\nB".
        cues.append(QVariantMap{{QStringLiteral("time"), time},
                                {QStringLiteral("text"), cues.isEmpty() ? text : QStringLiteral("\n") + text}});
    }

    const QVariantMap record{
        {QStringLiteral("kind"), QStringLiteral("synchronized")},
        {QStringLiteral("language"), language},
        {QStringLiteral("description"), description},
        {QStringLiteral("timestampFormat"), kMillisecondTimestamps},
        {QStringLiteral("contentType"), kLyricsContent},
        {QStringLiteral("cues"), cues},
    };
    QVariantList records = lyrics();
    records.append(record);
    if (!setLyrics(records))
        return false;
    // Reached only after setLyrics() accepted the list. A refusal keeps the import for another
    // try, while success clears it so the same cues cannot be appended twice.
    clearLyricImport();
    return true;
}

void AudioDocument::clearLyricImport()
{
    // Without an import there is nothing to announce, so no signal is sent.
    if (m_lyricImport.isEmpty())
        return;
    m_lyricImport.clear();
    emit lyricImportChanged();
}

void AudioDocument::exportLrc(int index, const QUrl& destination)
{
    const QVariantList records = lyrics();
    // The index counts positions in lyrics(), and the list is read once so that the range check
    // and the lookup use the same records.
    if (busy() || index < 0 || index >= records.size() || !destination.isLocalFile())
        return;
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QVariantMap record = records.at(index).toMap();
    const QString local = destination.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("lyrics-export"), QStringLiteral("Staging a new lyric file…"),
           [services, record, local, token] { return services->exportLrc(record, local, token); });
}

QUrl AudioDocument::suggestedLrcUrl() const
{
    if (!loaded())
        return {};
    const QFileInfo info(m_snapshot.path);
    // Only the last suffix is replaced: "live.set.mp3" suggests "live.set.lrc" in the same folder.
    return QUrl::fromLocalFile(QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral(".lrc")));
}
