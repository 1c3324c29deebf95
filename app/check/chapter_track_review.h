#pragma once

// The review of an MP4 chapter text-track copy: from a finished structure
// check report (and the user's entries) it plans a new copy whose chapter
// text samples are rebuilt, for recovery of damaged samples, a title edit or
// a chapter edit that keeps the track end. It reads nothing but its inputs, so
// the same report, entries and mode always give an equal result.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace sablecrest {

// The refusal map {ok: false, error: text}.
QVariantMap planRefusal(const QString& text);

// Element `index` of `list` as a map; empty when the index is outside it.
QVariantMap nodeMapAt(const QVariantList& list, int index);

// The planner behind the three reviews. `mode` is empty for recovery,
// "title-edit" or "chapter-edit" (any other text plans a recovery).
QVariantMap planMp4ChapterTrackCopy(const QVariantMap& report, const QVariantList& entries, const QString& mode);

// Recovery of damaged chapter text samples from the intact chapter list.
QVariantMap previewMp4ChapterTrackRepairPlan(const QVariantMap& report);

// One new title per checked chapter, times unchanged.
QVariantMap previewMp4ChapterTitleEditPlan(const QVariantMap& report, const QVariantList& titles);

// 1 to 255 entries {title, startTime}; the track end stays.
QVariantMap previewMp4ChapterEditPlan(const QVariantMap& report, const QVariantList& entries);

}  // namespace sablecrest
