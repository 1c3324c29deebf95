/*
 * Converts between positions in an edited output and its source, and cuts, splices and resizes
 * ranges of that output. Each walk goes through the clips in list order and keeps a running output
 * offset, so no output positions are stored. Slicing and replacing first validate the list through
 * the duration sum; the two position mappings don't, and rely on well-formed clips. Replacement is
 * built from two slices around the inserted clips.
 */
#include "audio/edit_list.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace sablecrest {

qint64 clipListDuration(const EditList& clips)
{
    qint64 total = 0;
    for (const ClipRange& clip : clips) {
        if (clip.sourceStart < 0 || clip.sourceEnd <= clip.sourceStart)
            return -1;
        const qint64 length = clip.sourceEnd - clip.sourceStart;
        // Compared by subtraction because the addition itself could overflow; length is positive
        // here.
        if (total > std::numeric_limits<qint64>::max() - length)
            return -1;
        total += length;
    }
    return total;
}

qint64 outputToSourcePosition(const EditList& clips, qint64 position)
{
    if (clips.isEmpty())
        return 0;
    qint64 p = std::max<qint64>(position, 0);
    for (const ClipRange& clip : clips) {
        const qint64 length = clip.sourceEnd - clip.sourceStart;
        // With clips [0,100) and [500,600), output 100 fails this test, leaves p = 0 and maps to
        // 500.
        if (p < length)
            return clip.sourceStart + p;
        p -= length;
    }
    return clips.last().sourceEnd;
}

qint64 sourceToOutputPosition(const EditList& clips, qint64 position)
{
    qint64 sum = 0;
    for (const ClipRange& clip : clips) {
        // With the same clips, source 300 lies in the gap: the difference is negative, clamps to 0
        // and gives output 100.
        if (position < clip.sourceEnd)
            return sum + std::max<qint64>(position - clip.sourceStart, 0);
        sum += clip.sourceEnd - clip.sourceStart;
    }
    return sum;
}

EditList sliceClipRange(const EditList& clips, qint64 start, qint64 end)
{
    EditList slice;
    if (clipListDuration(clips) < 0 || start < 0 || start >= end)
        return slice;
    qint64 c = 0;
    for (const ClipRange& clip : clips) {
        const qint64 e = c + (clip.sourceEnd - clip.sourceStart);
        const qint64 s = std::max(start, c);
        const qint64 m = std::min(e, end);
        // Clips outside the range give s >= m and add nothing; an end past the output is cut by
        // the min above.
        if (s < m)
            slice.append({clip.sourceStart + (s - c), clip.sourceStart + (m - c)});
        c = e;
    }
    return slice;
}

EditList replaceClipRange(const EditList& clips, qint64 start, qint64 end, const EditList& inserted)
{
    const qint64 duration = clipListDuration(clips);
    // An invalid list has duration -1, which is below any end that gets this far, so it is refused
    // too.
    if (start < 0 || end < start || duration < end)
        return clips;
    EditList joined = sliceClipRange(clips, 0, start);
    joined.append(inserted);
    joined.append(sliceClipRange(clips, end, duration));

    EditList merged;
    for (const ClipRange& clip : joined) {
        // Rejoins a clip split at the cut, so replacing an empty range with nothing adds no seam.
        if (!merged.isEmpty() && clip.sourceStart == merged.last().sourceEnd)
            merged.last().sourceEnd = clip.sourceEnd;
        else
            merged.append(clip);
    }
    return merged;
}

bool parseSelectionLength(qint64 start, qint64 end, qint64 timeline, const QString& text,
                          qint64& newStart, qint64& newEnd, QString& message)
{
    if (start < 0 || end < start || timeline < end || timeline < 1 || timeline > kMaxEditDurationMs) {
        message = QStringLiteral("Open a timeline first.");
        return false;
    }
    static const QRegularExpression pattern(
        QStringLiteral("^(?:[0-9]{1,28}(?:[.,][0-9]{1,3})?|[.,][0-9]{1,3})$"));
    QString trimmed = text.trimmed();
    if (trimmed.size() > 32 || !pattern.match(trimmed).hasMatch()) {
        message = QStringLiteral("Use seconds with up to three decimal places, such as 2.6.");
        return false;
    }
    trimmed.replace(QLatin1Char(','), QLatin1Char('.'));
    const QStringList parts = trimmed.split(QLatin1Char('.'), Qt::KeepEmptyParts);

    // Stands when the whole seconds overflow 64 bits, so a huge number selects the full timeline.
    qint64 length = timeline;
    bool fits = true;
    const quint64 whole = parts.first().isEmpty() ? 0 : parts.first().toULongLong(&fits);
    if (fits) {
        qint64 millis = 0;
        // Padding makes the digits milliseconds: "2.6" gives "600", hence 2600 ms.
        if (parts.size() > 1)
            millis = parts.at(1).leftJustified(3, QLatin1Char('0')).toLongLong();
        // Capped before multiplying to avoid overflow, yet still longer than the timeline.
        const quint64 seconds = std::min<quint64>(whole, quint64(timeline / 1000 + 1));
        length = std::min<qint64>(qint64(seconds) * 1000 + millis, timeline);
    }
    if (length <= 0) {
        message = QStringLiteral("Selection length must be greater than zero.");
        return false;
    }
    // A selection touching the end stays anchored there: [8000,10000) of 10000 resized to 3 s
    // becomes [7000,10000).
    if (end == timeline && start > 0) {
        newStart = timeline - length;
        newEnd = timeline;
    } else {
        newStart = std::min(start, timeline - length);
        newEnd = newStart + length;
    }
    message.clear();
    return true;
}

}  // namespace sablecrest
