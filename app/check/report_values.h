#pragma once

// Reading a structure check report as the MP4 chapter reviews and copies do:
// a missing member reads as empty, 0 or false, and the stream rows and
// chapter models are tallied the same way by every review.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace sablecrest::reportvalues {

inline QString text(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toString(); }
inline qint64 number(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toLongLong(); }
inline QVariantMap child(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toMap(); }
inline QVariantList list(const QVariantMap& map, const char* key) { return map.value(QLatin1String(key)).toList(); }
// The `status` of the check map `key`.
inline QString status(const QVariantMap& map, const char* key) { return text(child(map, key), "status"); }

// The stream rows of a report: audio streams, referenced chapter tracks (the
// last one's `trackId` remembered) and whether any other stream came first.
struct StreamTally {
    int audio = 0;
    int chapterTracks = 0;
    QVariant trackId;
    bool unrelated = false;
};

inline StreamTally tallyStreams(const QVariantList& streams)
{
    StreamTally tally;
    for (const QVariant& value : streams) {
        const QVariantMap row = value.toMap();
        if (text(row, "type") == u"audio") {
            ++tally.audio;
        } else if (row.value(QStringLiteral("chapterTrack")).toBool()) {
            ++tally.chapterTracks;
            tally.trackId = row.value(QStringLiteral("trackId"));
        } else {
            tally.unrelated = true;
            break;
        }
    }
    return tally;
}

// The Nero list and track reference models of a container layout, each the
// last of its kind, with their counts.
struct ChapterModelTally {
    QVariantMap list;
    QVariantMap reference;
    int lists = 0;
    int references = 0;
};

inline ChapterModelTally tallyChapterModels(const QVariantList& models)
{
    ChapterModelTally tally;
    for (const QVariant& value : models) {
        const QVariantMap model = value.toMap();
        if (text(model, "kind") == u"nero-chpl") {
            ++tally.lists;
            tally.list = model;
        } else if (text(model, "kind") == u"quicktime-track-reference") {
            ++tally.references;
            tally.reference = model;
        }
    }
    return tally;
}

}  // namespace sablecrest::reportvalues
