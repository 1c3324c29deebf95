#include "document/document_services.h"

#include "core/artwork_files.h"
#include "core/lyrics_lrc.h"
#include "core/open_file.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"

DocumentServices::~DocumentServices() = default;

sablecrest::FileResult DocumentServices::open(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::openAudioFile(path, token);
}

sablecrest::FileResult DocumentServices::write(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                               const sablecrest::WriteGuards& guards,
                                               const sablecrest::CancelToken& token) const
{
    return sablecrest::writeMetadataInPlace(snapshot, draft, guards, token);
}

sablecrest::FileResult DocumentServices::saveCopy(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                                  const QString& destination,
                                                  const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMetadataCopy(snapshot, draft, destination, token);
}

sablecrest::FileResult DocumentServices::importArtwork(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::importArtworkFile(path, token);
}

sablecrest::FileResult DocumentServices::extractArtwork(const QVariantMap& record, const QString& destination,
                                                        const sablecrest::CancelToken& token) const
{
    return sablecrest::extractArtworkFile(record, destination, token);
}

sablecrest::FileResult DocumentServices::importLrc(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::importLrcFile(path, token);
}

sablecrest::FileResult DocumentServices::exportLrc(const QVariantMap& record, const QString& destination,
                                                   const sablecrest::CancelToken& token) const
{
    return sablecrest::exportLrcFile(record, destination, token);
}

QVariantMap DocumentServices::lyricsEditState(const QVariantMap& metadata, const QVariantList& records) const
{
    return sablecrest::lyricsEditState(metadata, records);
}
