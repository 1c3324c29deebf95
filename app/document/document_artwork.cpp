// Pictures of the draft: the list the views show, the synchronous edits of
// the draft's "__artwork", the import and extraction jobs, and the staging of
// an imported picture under the draft's limits.

#include "document/audio_document.h"

#include <QSet>

namespace {

// Keeps the draft's pictures as a list of maps, with the image bytes held as base64 text. Listing
// and extraction read through fields(), so they show the target of a staged conversion, while
// edits copy the list out of m_draft, change the copy, put it back and emit fieldsChanged. An
// import takes two steps that share m_artworkReplaceIndex: importArtwork or replaceArtwork sets
// the index and starts a job, and mergeImportedArtwork later consumes it to append or replace. The
// limits cover the number of pictures, their total bytes and, per format, their types.
constexpr qsizetype kMaxPictures = 64;
// Limits the decoded bytes of all pictures together, not of one picture: 16 * 1024 * 1024 =
// 16777216.
constexpr qint64 kMaxPictureBytes = 16777216;
constexpr qsizetype kMaxDescriptionLength = 1024;
constexpr int kMaxPictureType = 20;
constexpr int kFrontCover = 3;
// One picture per type (0 to 20) fits an APE tag.
constexpr qsizetype kMaxApePictures = kMaxPictureType + 1;

const QString kArtworkKey = QStringLiteral("__artwork");

// A record without "data" decodes to an empty array and so counts as zero bytes in the totals.
QByteArray pictureBytes(const QVariantMap& record)
{
    return QByteArray::fromBase64(record.value(QStringLiteral("data")).toString().toLatin1());
}

}  // namespace

// Works on copies of the records, so the added "preview" and "size" entries do not enter the draft
// or count as a change there.
QVariantList AudioDocument::artwork() const
{
    QVariantList rows;
    for (const QVariant& item : fields().value(kArtworkKey).toList()) {
        QVariantMap row = item.toMap();
        const bool readOnly = row.value(QStringLiteral("readOnly")).toBool();
        // A preview is a data URL built from the stored base64 text, such as
        // "data:image/png;base64," followed by the data. Read-only records get an empty string
        // instead.
        row.insert(QStringLiteral("preview"),
                   readOnly ? QString()
                            : QStringLiteral("data:") + row.value(QStringLiteral("mime")).toString()
                                  + QStringLiteral(";base64,") + row.value(QStringLiteral("data")).toString());
        // The size is that of the decoded image: 4,000 base64 characters without padding make
        // 3,000 bytes.
        row.insert(QStringLiteral("size"), qint64(pictureBytes(row).size()));
        rows.append(row);
    }
    return rows;
}

bool AudioDocument::artworkWritable() const
{
    // A report that does not mention "artworkWritable" counts as writable, the opposite default to
    // chaptersWritable().
    return loaded() && !metadataFrozen()
           && m_snapshot.metadata.value(QStringLiteral("artworkWritable"), true).toBool();
}

void AudioDocument::importArtwork(const QUrl& path)
{
    if (busy() || !artworkWritable() || !path.isLocalFile())
        return;
    // The count is tested before the job starts, so no file is checked for a picture that has no
    // place. replaceArtwork needs no such test because a replacement keeps the count.
    if (m_draft.value(kArtworkKey).toList().size() >= kMaxPictures) {
        setStatus(QStringLiteral("At most 64 pictures are supported."), QString());
        return;
    }
    // -1 tells mergeImportedArtwork to append. It also clears an index that an earlier replacement
    // may have left behind.
    m_artworkReplaceIndex = -1;
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QString local = path.toLocalFile();
    // The job's closure holds its own copies of the services pointer, the path and the token and
    // does not capture this, so it reads no document members while it runs.
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("artwork-import"), QStringLiteral("Checking artwork…"),
           [services, local, token] { return services->importArtwork(local, token); });
}

void AudioDocument::replaceArtwork(int index, const QUrl& path)
{
    if (busy() || !artworkWritable() || index < 0 || index >= m_draft.value(kArtworkKey).toList().size()
        || !path.isLocalFile())
        return;
    // The job is given just the path and the token, so the position to replace waits here until
    // the merge, which checks its range again.
    m_artworkReplaceIndex = index;
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    const QString local = path.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("artwork-import"), QStringLiteral("Checking replacement artwork…"),
           [services, local, token] { return services->importArtwork(local, token); });
}

void AudioDocument::removeArtwork(int index)
{
    QVariantList pictures = m_draft.value(kArtworkKey).toList();
    if (busy() || !artworkWritable() || index < 0 || index >= pictures.size())
        return;
    // Later pictures move down by one: after removing index 1 of three, the former index 2 is
    // index 1. Callers must not reuse old indexes.
    pictures.removeAt(index);
    m_draft.insert(kArtworkKey, pictures);
    emit fieldsChanged();
}

// Changes type and description together or not at all. A refusal returns false without setting a
// status, so the caller has to tell the user.
bool AudioDocument::setArtworkInfo(int index, int type, const QString& description)
{
    QVariantList pictures = m_draft.value(kArtworkKey).toList();
    if (busy() || !artworkWritable() || index < 0 || index >= pictures.size() || type < 0
        || type > kMaxPictureType || description.size() > kMaxDescriptionLength
        || description.contains(QChar(u'\0')))
        return false;
    // MP4 cover atoms carry neither a type nor a description.
    if (m_snapshot.format == QLatin1String("Mp4") && (type != 0 || !description.isEmpty()))
        return false;
    // An APE tag holds one picture per type, so a type used by another picture is refused. The
    // picture's own index is skipped, which lets its description change while its type stays.
    if (m_snapshot.tagType == QLatin1String("Ape")) {
        for (qsizetype i = 0; i < pictures.size(); ++i) {
            if (i != index && pictures.at(i).toMap().value(QStringLiteral("type")).toInt() == type)
                return false;
        }
    }
    QVariantMap record = pictures.at(index).toMap();
    if (record.value(QStringLiteral("readOnly")).toBool())
        return false;
    record.insert(QStringLiteral("type"), type);
    record.insert(QStringLiteral("description"), description);
    // The record and the list are both copies, so each has to be written back for the edit to
    // reach the draft.
    pictures[index] = record;
    m_draft.insert(kArtworkKey, pictures);
    emit fieldsChanged();
    return true;
}

void AudioDocument::extractArtwork(int index, const QUrl& destination)
{
    // Extraction reads only the draft: read-only files and staged
    // conversions may still give their pictures away.
    const QVariantList pictures = fields().value(kArtworkKey).toList();
    if (busy() || index < 0 || index >= pictures.size() || !destination.isLocalFile())
        return;
    m_cancelToken = sablecrest::makeCancelToken();
    const sablecrest::CancelToken token = m_cancelToken;
    // The job gets a copy of the record, so a later edit of the draft cannot change what is
    // written out.
    const QVariantMap record = pictures.at(index).toMap();
    const QString local = destination.toLocalFile();
    const std::shared_ptr<const DocumentServices> services = m_services;
    runJob(QStringLiteral("artwork-extract"), QStringLiteral("Extracting artwork…"),
           [services, record, local, token] { return services->extractArtwork(record, local, token); });
}

// Puts a picture into the draft, either in place of the one remembered by replaceArtwork or at the
// end. Each refusal leaves the draft as it was, sets a status and returns false.
bool AudioDocument::mergeImportedArtwork(const QVariantMap& picture)
{
    QVariantList pictures = m_draft.value(kArtworkKey).toList();
    QVariantMap added = picture;
    const int replace = m_artworkReplaceIndex;
    // Reset before the first return, so that a refused picture does not leave its index to the
    // next merge.
    m_artworkReplaceIndex = -1;
    // An index past the end of the list falls back to appending.
    const bool replacing = replace >= 0 && replace < pictures.size();

    // The picture to be replaced is left out of the sum. With pictures of 6 and 5 MiB, replacing
    // the second by one of 10 MiB gives 10 + 6 = 16 MiB, which still passes because the limit
    // itself is allowed.
    qint64 total = pictureBytes(added).size();
    for (qsizetype i = 0; i < pictures.size(); ++i) {
        if (i != replace)
            total += pictureBytes(pictures.at(i).toMap()).size();
    }
    if (total > kMaxPictureBytes) {
        setStatus(QStringLiteral("Artwork draft exceeds 16 MiB; the added image was refused."), QString());
        return false;
    }

    // Matches setArtworkInfo, which accepts no type but 0 for this format.
    if (m_snapshot.format == QLatin1String("Mp4"))
        added.insert(QStringLiteral("type"), 0);

    if (replacing) {
        // The new image takes over the old type and description, so replacing a picture in an APE
        // tag cannot create a duplicate type.
        const QVariantMap old = pictures.at(replace).toMap();
        added.insert(QStringLiteral("type"), old.value(QStringLiteral("type")));
        added.insert(QStringLiteral("description"), old.value(QStringLiteral("description")));
        pictures[replace] = added;
    } else {
        if (m_snapshot.tagType == QLatin1String("Ape")) {
            // With 21 pictures the types 0 to 20 may all be in use. Below that count at least one
            // is free, so the search further down ends at 20 or earlier.
            if (pictures.size() >= kMaxApePictures) {
                setStatus(QStringLiteral("APE permits one image per type; replace an existing picture."), QString());
                return false;
            }
            QSet<int> taken;
            for (const QVariant& item : std::as_const(pictures))
                taken.insert(item.toMap().value(QStringLiteral("type")).toInt());
            // Front cover is preferred, then the lowest free type: with 3, 0 and 1 taken, the new
            // picture gets type 2. The type that came with the picture is overwritten.
            int type = kFrontCover;
            if (taken.contains(type)) {
                type = 0;
                while (taken.contains(type))
                    ++type;
            }
            added.insert(QStringLiteral("type"), type);
        }
        pictures.append(added);
    }

    m_draft.insert(kArtworkKey, pictures);
    emit fieldsChanged();
    setStatus(replacing ? QStringLiteral("Artwork replaced in the draft. Review before writing or saving.")
                        : QStringLiteral("Artwork added to the draft. Review before writing or saving."),
              QString());
    return true;
}
