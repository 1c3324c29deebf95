/*
 * Gates chapter edits and repairs before they are written, and checks the chapters of a staged
 * copy afterwards. Edit and repair requests are built from the snapshot's metadata and handed to
 * the fernlock engine, but only when that metadata permits them. Verification takes the requested
 * chapters, or the source's own when the draft has none, moves their byte pointers to the staged
 * layout and compares the result with the staged list as canonical text. Failures come back as an
 * ok/error map or as false with a message.
 */
#include "core/chapter_state.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "core/dff_identity.h"
#include "core/engine_client.h"
#include "core/metadata_base.h"
#include "fernlock.h"

namespace sablecrest {

namespace {

// Chapter frames reserve this value for an absent byte offset.
constexpr quint64 kAbsentChapterOffset = 4294967295ULL;

// Uses the same "ok" key that is read from engine replies, so a caller can test both alike.
QVariantMap refusal(const QString& message)
{
    return QVariantMap{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

bool flag(const QVariantMap& metadata, const char* key) { return metadata.value(QLatin1String(key)).toBool(); }

// A missing key and a null value both mean no offset. The reserved number itself does not count as
// absent here; relocatePointer refuses it.
bool isAbsentOffset(const QVariantMap& record, const QString& key)
{
    return !record.contains(key) || record.value(key).isNull();
}

// Moves one byte pointer of a requested chapter to where the same audio byte
// lies in the staged copy.
bool relocatePointer(const FileSnapshot& source, const FileSnapshot& staged, const QVariant& stored,
                     quint64& relocated, const CancelToken& token, QString& message)
{
    bool converted = false;
    const quint64 value = stored.toULongLong(&converted);
    // The reserved value and anything above it are refused, so it is never moved as if it were a
    // real offset. The bound also keeps the later cast to qint64 exact.
    if (!converted || value >= kAbsentChapterOffset) {
        message = QStringLiteral("Invalid chapter byte pointer.");
        return false;
    }
    if (isElementaryStreamFormat(source.format)) {
        // The pointer moves by as much as the audio start did: with audio at 1000 in the source
        // and 1500 in the staged copy, 4000 becomes 4500. A pointer below 1000 does not point at
        // audio, so the shift would be meaningless; it is accepted only when the audio start stays
        // put.
        const qint64 delta = staged.audioOffset - source.audioOffset;
        if (delta != 0 && value < quint64(source.audioOffset)) {
            message = QStringLiteral("Chapter byte pointer lies inside original metadata.");
            return false;
        }
        // Signed arithmetic, because delta is negative when the audio starts earlier in the staged
        // copy. The upper bound is exclusive so that a result cannot turn into the reserved value:
        // 4294967000 + 500 is refused.
        const qint64 moved = qint64(value) + delta;
        if (moved < 0 || quint64(moved) >= kAbsentChapterOffset) {
            message = QStringLiteral("Relocated chapter byte pointer exceeds bounds.");
            return false;
        }
        relocated = quint64(moved);
        return true;
    }
    if (source.format == QLatin1String("Dff"))
        return verifyDffChapterPointers(source.path, staged.path, value, relocated, token, message);
    if (source.format == QLatin1String("Dsf")) {
        // The sound data keeps its place relative to the pointer.
        relocated = value;
        return true;
    }
    message = QStringLiteral("Chapter pointer verification is unavailable for this format.");
    return false;
}

}  // namespace

QVariantMap chapterEditState(const FileSnapshot& snapshot, const QVariantList& records)
{
    const QVariantMap& metadata = snapshot.metadata;
    if (!flag(metadata, "chaptersWritable") || flag(metadata, "sourceReadOnly")
        || flag(metadata, "requiresConversion"))
        return refusal(QStringLiteral("Chapter metadata is read only for this source."));

    // The engine gets the current chapters beside the requested records, and its reply is returned
    // unchanged.
    const QVariantMap request{{QStringLiteral("version"), metadata.value(QStringLiteral("chaptersVersion"))},
                              {QStringLiteral("source"), metadata.value(QStringLiteral("chapters"))},
                              {QStringLiteral("writable"), true},
                              {QStringLiteral("records"), records}};
    return callEngineRequest(&fernlock_chapter_validate, request);
}

QVariantMap reviewChapterRepairPlan(const FileSnapshot& snapshot, const QVariantList& removals,
                                    bool rebuildContents)
{
    const QVariantMap& metadata = snapshot.metadata;
    const QVariantList source = metadata.value(QStringLiteral("chapters")).toList();
    const int version = metadata.value(QStringLiteral("chaptersVersion")).toInt();
    bool countKnown = false;
    const qlonglong recordCount = metadata.value(QStringLiteral("chapterRecordCount")).toLongLong(&countKnown);

    // Only a complete strict ID3v2 chapter inspection says which records a
    // repair may drop; the formats named here keep chapters in such a tag.
    const bool id3Format = isElementaryStreamFormat(snapshot.format) || snapshot.format == QLatin1String("Dsf")
                           || snapshot.format == QLatin1String("Dff");
    // The record count must be present and equal the number of listed chapters. With 12 counted
    // and 10 listed, a repair would be planned without knowing two records, so it is refused.
    const bool complete = (version == 3 || version == 4) && !flag(metadata, "sourceReadOnly")
                          && !flag(metadata, "requiresConversion") && !flag(metadata, "chaptersLimited")
                          && countKnown && recordCount == source.size() && id3Format;
    if (!complete)
        return refusal(
            QStringLiteral("Repair requires complete ordinary strict-ID3 chapter inspection for this source."));

    QVariantMap request{{QStringLiteral("source"), source},
                        {QStringLiteral("remove"), removals},
                        {QStringLiteral("rebuildContents"), rebuildContents}};
    QVariantMap reply = callEngineRequest(&fernlock_chapter_repair_review, request);
    if (reply.value(QStringLiteral("ok")).toBool()) {
        // A successful reply carries the very request it answers, still marked as not reviewed. A
        // failed reply carries none.
        request.insert(QStringLiteral("reviewed"), false);
        reply.insert(QStringLiteral("request"), request);
    }
    return reply;
}

// Turns each record into compact JSON and sorts the texts, so list order does not matter but
// duplicates still count. Records that differ only in sourceIndex compare equal, and a false
// readOnly equals a missing one.
QList<QByteArray> canonicalChapterList(const QVariantList& records)
{
    QList<QByteArray> texts;
    texts.reserve(records.size());
    for (const QVariant& item : records) {
        QVariantMap record = item.toMap();
        record.remove(QStringLiteral("sourceIndex"));
        if (!record.value(QStringLiteral("readOnly")).toBool())
            record.remove(QStringLiteral("readOnly"));
        texts.append(QJsonDocument(QJsonObject::fromVariantMap(record)).toJson(QJsonDocument::Compact));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

bool verifyStagedChapters(const FileSnapshot& source, const QVariantMap& draft, const FileSnapshot& staged,
                          const CancelToken& token, QString& message)
{
    if (isCancelled(token)) {
        message = QStringLiteral("Cancelled before chapter verification.");
        return false;
    }
    // A staged ID3 conversion is proven by its own approved review.
    if (draft.contains(QStringLiteral("__id3")))
        return true;

    const QString chaptersKey = QStringLiteral("chapters");
    const QString draftKey = QStringLiteral("__chapters");
    // An empty requested list is still a request: it passes this test, and the staged list must
    // then be empty too.
    if (!source.metadata.contains(chaptersKey) && !draft.contains(draftKey))
        return true;
    if (!staged.metadata.contains(chaptersKey)) {
        message = QStringLiteral("Chapter metadata disappeared during staging. Original preserved.");
        return false;
    }

    QVariantList requested =
        draft.contains(draftKey) ? draft.value(draftKey).toList() : source.metadata.value(chaptersKey).toList();
    const QVariantList stagedList = staged.metadata.value(chaptersKey).toList();

    // A limited list may not show every record, so comparing lists alone could miss a lost one;
    // the total must match as well.
    if (flag(source.metadata, "chaptersLimited")) {
        const QString countKey = QStringLiteral("chapterRecordCount");
        if (source.metadata.value(countKey) != staged.metadata.value(countKey)) {
            message = QStringLiteral("Complete chapter count changed during staging.");
            return false;
        }
    }

    const QString offsetKeys[] = {QStringLiteral("startOffset"), QStringLiteral("endOffset")};
    for (QVariant& item : requested) {
        // toMap gives a copy, so the changed record is written back at the end of the loop.
        // Read-only records and other kinds skip relocation and must match with their offsets as
        // they stand.
        QVariantMap record = item.toMap();
        if (record.value(QStringLiteral("kind")).toString() != QLatin1String("chapter")
            || record.value(QStringLiteral("readOnly")).toBool())
            continue;
        for (const QString& key : offsetKeys) {
            if (isAbsentOffset(record, key))
                continue;
            quint64 relocated = 0;
            if (!relocatePointer(source, staged, record.value(key), relocated, token, message))
                return false;
            record.insert(key, QVariant::fromValue(relocated));
        }
        item = record;
    }

    if (canonicalChapterList(requested) != canonicalChapterList(stagedList)) {
        message = QStringLiteral("Complete chapter titles, timing, TOC or byte pointers differ from the requested "
                                 "metadata. Original preserved.");
        return false;
    }
    return true;
}

}  // namespace sablecrest
