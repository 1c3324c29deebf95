#pragma once

// The verified new copy of an MP4 file whose chapter text track is rebuilt
// from a reviewed plan: recovery of damaged samples, a title edit or a
// chapter edit. The old movie atom becomes zero-filled `free` space, a new
// media atom with the rebuilt samples and a new movie atom pointing into it
// are appended, and the staged copy is checked completely before it is
// published under a name nothing else holds. The source is never written.

#include <QString>
#include <QVariantMap>

#include "core/file_records.h"
#include "core/side_output.h"

namespace sablecrest {

// Writes a reviewed plan of any of the three modes. `hooks` lets tests act
// before each zero-fill block and just before publication.
FileResult saveMp4ChapterTrackCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                   const SideFileHooks& hooks = {});

// Only a "chapter-edit" plan.
FileResult saveMp4ChapterEditCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                  const SideFileHooks& hooks = {});

// Only a "title-edit" plan.
FileResult saveMp4ChapterTitleCopy(const QVariantMap& plan, const QString& destination, const CancelToken& token,
                                   const SideFileHooks& hooks = {});

}  // namespace sablecrest
