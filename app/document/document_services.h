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
    // The open's refusals that come before its hash (ok when there is none),
    // for each file of a selection before the selection is listed.
    virtual sablecrest::FileResult screen(const QString& path, const sablecrest::CancelToken& token) const;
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

    // Review previews of the draft: the ID3 version conversion, the trailing
    // ID3v1 plan and the native DFF text policy. None of them writes the file.
    virtual sablecrest::FileResult previewCompatibility(const sablecrest::FileSnapshot& snapshot,
                                                        const QVariantMap& draft, const QVariantMap& plan,
                                                        const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult previewSecondary(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                                    const QVariantMap& plan,
                                                    const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult previewDffNative(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                                    const QString& action,
                                                    const sablecrest::CancelToken& token) const;

    // The engine's chapter checks for the open file; synchronous, called on
    // the GUI thread.
    virtual QVariantMap chapterEditState(const sablecrest::FileSnapshot& snapshot, const QVariantList& records) const;
    virtual QVariantMap reviewChapterRepair(const sablecrest::FileSnapshot& snapshot, const QVariantList& removals,
                                            bool rebuildContents) const;

    // The read-only structure check of any local file, and the reviewed MP4
    // chapter copies built from its report. The source is never written.
    virtual sablecrest::FileResult structureCheck(const QString& path, const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult saveMp4ChapterListCopy(const QVariantMap& request, const QString& destination,
                                                          const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult saveMp4ChapterTrackCopy(const QVariantMap& request, const QString& destination,
                                                           const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult saveMp4ChapterTitleCopy(const QVariantMap& request, const QString& destination,
                                                           const sablecrest::CancelToken& token) const;
    virtual sablecrest::FileResult saveMp4ChapterEditCopy(const QVariantMap& request, const QString& destination,
                                                          const sablecrest::CancelToken& token) const;
};
