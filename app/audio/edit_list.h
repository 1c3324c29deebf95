#pragma once

// Edit lists: the output of an audio edit described as an ordered list of
// source spans in milliseconds, concatenated in list order. The operations
// are pure functions on values, safe on any thread.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace sablecrest {

struct ClipRange {
    qint64 sourceStart = 0;  // first millisecond of the span in the source
    qint64 sourceEnd = 0;    // end of the span, exclusive

    friend bool operator==(const ClipRange&, const ClipRange&) = default;
};

using EditList = QList<ClipRange>;

// Limits of an edit list that its owners check before staging it.
inline constexpr int kMaxEditClips = 64;
inline constexpr qint64 kMinEditDurationMs = 10;
inline constexpr qint64 kMaxEditDurationMs = 43200000;  // 12 hours

// Output duration in ms; 0 for an empty list; -1 when a clip is not
// well-formed (0 <= start < end) or the sum would overflow.
qint64 clipListDuration(const EditList& clips);

// Source position of an output position. A position on a join belongs to the
// following clip; at or past the output end it maps to the last clip's end.
qint64 outputToSourcePosition(const EditList& clips, qint64 position);

// Output position of a source position: the first clip in list order whose
// end lies after it decides; a removed gap maps to that clip's output start.
qint64 sourceToOutputPosition(const EditList& clips, qint64 position);

// The source pieces that cover the output range [start, end), not merged.
// Empty for an invalid list, a negative start or start >= end.
EditList sliceClipRange(const EditList& clips, qint64 start, qint64 end);

// The list with the output range [start, end) replaced by `inserted`, clips
// that meet exactly merged; the list unchanged when the range is invalid.
EditList replaceClipRange(const EditList& clips, qint64 start, qint64 end, const EditList& inserted);

// Places a typed selection length (seconds with up to three decimals) on a
// timeline of `timeline` ms, given the current range [start, end). On success
// writes the new range, clears `message` and returns true; otherwise leaves
// the range alone and sets `message`.
bool parseSelectionLength(qint64 start, qint64 end, qint64 timeline, const QString& text,
                          qint64& newStart, qint64& newEnd, QString& message);

}  // namespace sablecrest
