// The filename template of the metadata workspace: the format in use, the
// preview for the current draft, and filling artist and title from the name.

#include "document/audio_document.h"

#include <QFileInfo>

#include "core/filename_preview.h"

// Works out a proposed file name from the draft's fields and, the other way round, fills two
// fields from the open file's name. The preview and its error are two values of one map, built
// afresh on each read from the fields, the format and the extension, and both are empty while no
// file is loaded.
void AudioDocument::setFilenameFormat(const QString& format)
{
    if (format == m_filenameFormat)
        return;
    m_filenameFormat = format;
    emit filenameChanged();
}

QVariantMap AudioDocument::filenameReply() const
{
    if (!loaded())
        return {};
    const QVariantMap effective = sablecrest::withKaraokeProviderField(fields(), metadataDetails());
    return sablecrest::previewSmartFilename(effective, m_filenameFormat, fileExtension());
}

QString AudioDocument::filenamePreview() const
{
    return filenameReply().value(QStringLiteral("filename")).toString();
}

QString AudioDocument::filenameError() const
{
    return filenameReply().value(QStringLiteral("error")).toString();
}

void AudioDocument::useFilename()
{
    if (busy() || !loaded() || metadataFrozen())
        return;
    const QString name = fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot < 0 ? name : name.left(dot);
    if (!sablecrest::suggestKaraokeProvider(stem).isEmpty())
        stem = sablecrest::withoutFirstBracket(stem).trimmed();

    const QString separator = QStringLiteral(" - ");
    const qsizetype at = stem.indexOf(separator);
    // The split is at the first separator and needs text on both sides: "A - B - Live" gives
    // artist "A" and title "B - Live", while "A - " (at 1, 1 + 3 is not below 4) changes no field.
    if (at > 0 && at + separator.size() < stem.size()) {
        setField(QStringLiteral("artist"), stem.left(at).trimmed());
        setField(QStringLiteral("title"), stem.mid(at + separator.size()).trimmed());
        setStatus(QStringLiteral("Artist and title filled from the filename. Review before saving."), QString());
        return;
    }
    setStatus(QStringLiteral("Use a filename like Artist - Title to fill both fields."), QString());
}
