/*
 * Forwards each request of the document to one engine function and returns its answer unchanged.
 * AudioDocument holds the object through a shared pointer to const, which its job lambdas copy, so
 * a running job keeps the services alive. Work on files takes a cancel token and returns a
 * FileResult, whereas the edit state and repair plan queries take no token and return a map. The
 * methods here store nothing between calls, so whatever a request needs must come in through its
 * arguments.
 */
#include "document/document_services.h"

#include "check/chapter_copy.h"
#include "check/chapter_list_repair.h"
#include "check/structure_check.h"
#include "core/artwork_files.h"
#include "core/chapter_state.h"
#include "core/dff_text.h"
#include "core/lyrics_lrc.h"
#include "core/open_file.h"
#include "core/previews.h"
#include "core/save_copy.h"
#include "core/write_in_place.h"

// Defined out of line, so the destructor is compiled in this unit and not in each file that
// includes the header.
DocumentServices::~DocumentServices() = default;

sablecrest::FileResult DocumentServices::open(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::openAudioFile(path, token);
}

sablecrest::FileResult DocumentServices::screen(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::screenAudioFile(path, token);
}

// Receives the guards that saveCopy() does without. The snapshot supplies the target, so there is
// no destination argument.
sablecrest::FileResult DocumentServices::write(const sablecrest::FileSnapshot& snapshot, const QVariantMap& draft,
                                               const sablecrest::WriteGuards& guards,
                                               const sablecrest::CancelToken& token) const
{
    return sablecrest::writeMetadataInPlace(snapshot, draft, guards, token);
}

// Takes the same snapshot and draft as write(), but the result goes to a destination named by the
// caller.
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

// Called from the job started by AudioDocument::importLrc(), which passes a local path and the
// token made for that job.
sablecrest::FileResult DocumentServices::importLrc(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::importLrcFile(path, token);
}

// The record is a copy of one entry of the lyrics list, taken before the job began, so edits to
// the draft do not alter a running export.
sablecrest::FileResult DocumentServices::exportLrc(const QVariantMap& record, const QString& destination,
                                                   const sablecrest::CancelToken& token) const
{
    return sablecrest::exportLrcFile(record, destination, token);
}

// setLyrics() calls this directly, outside a job, and reads "ok" and "error" from the reply. A
// slow check here would hold up the caller.
QVariantMap DocumentServices::lyricsEditState(const QVariantMap& metadata, const QVariantList& records) const
{
    // The qualifier is needed: inside the class the bare name finds this method first, which would
    // then call itself without end. The same holds for the other methods here that share a name
    // with their engine function.
    return sablecrest::lyricsEditState(metadata, records);
}

// The plan arrives with its page number, unlike the plan kept for staging. From the result the
// document takes the review map as its report and the staged bytes as the input for its hash.
sablecrest::FileResult DocumentServices::previewCompatibility(const sablecrest::FileSnapshot& snapshot,
                                                              const QVariantMap& draft, const QVariantMap& plan,
                                                              const sablecrest::CancelToken& token) const
{
    return sablecrest::previewCompatibilityConversion(snapshot, draft, plan, token);
}

// The document can stage the outcome only if the review map has "ready" set and an "approvedHash"
// of 64 characters.
sablecrest::FileResult DocumentServices::previewSecondary(const sablecrest::FileSnapshot& snapshot,
                                                          const QVariantMap& draft, const QVariantMap& plan,
                                                          const sablecrest::CancelToken& token) const
{
    return sablecrest::previewSecondaryTag(snapshot, draft, plan, token);
}

// The action is passed on as given, since the document does not check it before starting the job.
// Staging needs the same two report entries as the secondary tag.
sablecrest::FileResult DocumentServices::previewDffNative(const sablecrest::FileSnapshot& snapshot,
                                                          const QVariantMap& draft, const QString& action,
                                                          const sablecrest::CancelToken& token) const
{
    return sablecrest::previewDffNativeText(snapshot, draft, action, token);
}

QVariantMap DocumentServices::chapterEditState(const sablecrest::FileSnapshot& snapshot,
                                               const QVariantList& records) const
{
    return sablecrest::chapterEditState(snapshot, records);
}

// Returns a plan as a map and takes neither a destination nor a token, unlike the copy methods
// below.
QVariantMap DocumentServices::reviewChapterRepair(const sablecrest::FileSnapshot& snapshot,
                                                  const QVariantList& removals, bool rebuildContents) const
{
    return sablecrest::reviewChapterRepairPlan(snapshot, removals, rebuildContents);
}

// Works from the path alone, so neither the snapshot nor the draft has a part in the check.
sablecrest::FileResult DocumentServices::structureCheck(const QString& path, const sablecrest::CancelToken& token) const
{
    return sablecrest::runStructureCheck(path, token);
}

// This and the three methods after it share one shape: a request map, a destination and a token.
// They differ only in the engine function they reach, so a mix-up between them would still
// compile.
sablecrest::FileResult DocumentServices::saveMp4ChapterListCopy(const QVariantMap& request, const QString& destination,
                                                                const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMp4ChapterListCopy(request, destination, token);
}

sablecrest::FileResult DocumentServices::saveMp4ChapterTrackCopy(const QVariantMap& request,
                                                                 const QString& destination,
                                                                 const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMp4ChapterTrackCopy(request, destination, token);
}

sablecrest::FileResult DocumentServices::saveMp4ChapterTitleCopy(const QVariantMap& request,
                                                                 const QString& destination,
                                                                 const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMp4ChapterTitleCopy(request, destination, token);
}

sablecrest::FileResult DocumentServices::saveMp4ChapterEditCopy(const QVariantMap& request, const QString& destination,
                                                                const sablecrest::CancelToken& token) const
{
    return sablecrest::saveMp4ChapterEditCopy(request, destination, token);
}
