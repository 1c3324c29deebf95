#pragma once

// The file jobs the document runs on the thread pool, behind one narrow
// interface so the document's rules can be exercised with scripted results.
// Every method is called on a pool thread with value copies and must not
// touch shared state; the default implementation calls the metadata services.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "core/file_records.h"

class DocumentServices {
public:
    virtual ~DocumentServices();

    virtual sablecrest::FileResult open(const QString& path, const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult write(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                         const sablecrest::WriteGuards& guards,
                                         const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult saveCopy(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                            const QString& destination,
                                            const sablecrest::CancelToken& token) const;

    // Side files of the draft: picture import and extraction, LRC import and
    // export. None of them touches the open audio file.
    virtual sablecrest::FileResult importArtwork(const QString& path, const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult extractArtwork(const QVariantMap& record, const QString& destination,
                                                  const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult importLrc(const QString& path, const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult exportLrc(const QVariantMap& record, const QString& destination,
                                             const sablecrest::CancelToken& token) const;

    // The engine's check of lyric records for the file described by
    // `metadata`; synchronous, called on the GUI thread.
    virtual QVariantMap lyricsEditState(const QVariantMap& metadata, const QVariantList& records) const;
};
