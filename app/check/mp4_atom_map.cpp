// The bounded MP4/QuickTime atom walk behind the container layout of the
// structure check, with the Nero chapter list and chapter track reference
// parsers.

#include "check/mp4_atom_map.h"

#include <QFile>
#include <QSet>
#include <QStringList>
#include <QtEndian>

#include <algorithm>

#include "core/admission.h"

namespace sablecrest {

namespace {

// Every node of any kind counts against this bound.
constexpr qsizetype kMaxAtomNodes = 1024;
// Atoms at depths 0 to this are recorded.
constexpr int kMaxAtomDepth = 12;
// The track IDs of one `tref`/`chap` payload, in bytes.
constexpr qint64 kMaxTrackReferenceBytes = 1024;
// Entries of one `dref` data reference list that are read.
constexpr quint32 kMaxDataReferences = 16;

// This text goes into every layout that mapMp4Atoms builds, whatever its status, so that a
// "passed" result is read together with its limits. Layouts from unmappedLayout do not carry it.
const QString kScope = QStringLiteral(
    "MP4/QuickTime atom extents and recognized chapter-list/reference payloads. Unknown atom payloads and "
    "chapter-track samples remain unverified.");

// The state of one walk, passed by reference through the recursion. A node's id is its index in
// `nodes`, so nodes may only be appended while the walk runs; removing or reordering them would
// break the `parent` links and setNodeValue. A failure through fail() ends the walk, whereas
// `payloadMalformed` and `externalData` only record a finding and let it go on.
struct Mp4AtomWalk {
    QFile& device;
    qint64 fileSize = 0;
    CancelToken cancel;
    QVariantList nodes;
    QVariantList chapterModels;
    QString message;
    // Separates a walk that was stopped by a limit or by cancellation ("unverified") from one that
    // met broken structure ("failed").
    bool boundReached = false;
    bool payloadMalformed = false;
    // A track's data reference that does not say its media data lie in
    // this file.
    bool externalData = false;

    // The range is checked against the file, not against the atom being parsed, so a read may run
    // into the next atom and still succeed. Callers must compare with the atom's end themselves
    // and treat a short result as the error signal.
    QByteArray read(qint64 offset, qint64 length) { return readFileBytes(device, fileSize, offset, length); }

    // Returns false so that a caller can write `return walk.fail(...)`. Each level of the
    // recursion passes that false straight up, which leaves the message of the innermost failure
    // in place.
    bool fail(const QString& text, bool atBound)
    {
        message = text;
        boundReached = atBound;
        return false;
    }

    // Must be asked before an append. A file that needs exactly 1,024 nodes still passes, because
    // the walk returns at the end of the range before it asks again.
    bool full() const { return nodes.size() >= kMaxAtomNodes; }

    // Sets `key` of the node `id` (nodes are stored by value).
    void setNodeValue(qsizetype id, const QString& key, const QVariant& value)
    {
        // toMap() yields a copy, so the changed map has to be written back into the list.
        QVariantMap node = nodes.at(id).toMap();
        node.insert(key, value);
        nodes[id] = node;
    }
};

// The payload of a type listed here is walked as a sequence of atoms. Adding a type whose payload
// starts with other fields would make the whole walk fail on them, unless those bytes are skipped
// first as is done for `meta`.
bool isContainerType(const QString& type)
{
    static const QSet<QString> containers{QStringLiteral("moov"), QStringLiteral("trak"), QStringLiteral("mdia"),
                                          QStringLiteral("minf"), QStringLiteral("stbl"), QStringLiteral("udta"),
                                          QStringLiteral("edts"), QStringLiteral("tref"), QStringLiteral("dinf"),
                                          QStringLiteral("mvex"), QStringLiteral("moof"), QStringLiteral("traf"),
                                          QStringLiteral("meta"), QStringLiteral("ilst")};
    return containers.contains(type);
}

// An entry node (a `chpl` entry or a `chap` track ID) below the node `parentId`.
QVariantMap entryNode(const Mp4AtomWalk& walk, qsizetype parentId, const QString& type, qint64 offset, int size,
                      const QString& label)
{
    // The id is the current node count, so the result must be appended before any other node. The
    // depth comes from the parent's stored node and is not held to the depth bound: entries of an
    // atom at depth 12 get depth 13.
    return QVariantMap{
        {QStringLiteral("id"), qint64(walk.nodes.size())},
        {QStringLiteral("parent"), int(parentId)},
        {QStringLiteral("depth"), walk.nodes.at(parentId).toMap().value(QStringLiteral("depth")).toInt() + 1},
        {QStringLiteral("type"), type},
        {QStringLiteral("offset"), offset},
        {QStringLiteral("size"), size},
        {QStringLiteral("label"), label},
        {QStringLiteral("problem"), false}};
}

// Parses the payload [a, b) of a `chpl` atom by moving `a` forward: version and flags, a count
// byte, then for each entry an 8-byte start, a title length byte and the title. It returns false
// only when the node bound is hit; corrupt and unsupported lists return true, because the atom's
// extent is already proven and the atoms after it can still be walked.
bool inspectNeroChapterList(Mp4AtomWalk& walk, qint64 a, qint64 b, qsizetype nodeId, const QString& path)
{
    // Stays -1 in the corrupt model when the header is too short to hold a version.
    int version = -1;
    QVariantList chapters;

    // A corrupt list is recorded on its node and as a model; the walk goes on.
    const auto markChapterListCorrupt = [&](const QString& message) {
        // The captures are by reference, so the model shows the version and the chapters decoded
        // up to the point of failure. Entry nodes appended before that point stay in the map too.
        walk.payloadMalformed = true;
        walk.setNodeValue(nodeId, QStringLiteral("problem"), true);
        walk.setNodeValue(nodeId, QStringLiteral("detail"), message);
        const QVariantMap node = walk.nodes.at(nodeId).toMap();
        walk.chapterModels.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("nero-chpl")},
                                              {QStringLiteral("path"), path},
                                              {QStringLiteral("status"), QStringLiteral("corrupt")},
                                              {QStringLiteral("detail"), message},
                                              {QStringLiteral("version"), version},
                                              {QStringLiteral("chapters"), chapters},
                                              {QStringLiteral("count"), qint64(chapters.size())},
                                              {QStringLiteral("offset"), node.value(QStringLiteral("offset"))},
                                              {QStringLiteral("size"), node.value(QStringLiteral("size"))}});
        return true;
    };

    // Five bytes are the least a version-0 list can have: four of version and flags and one count
    // byte. The longer version-1 header is checked separately below.
    const QByteArray header = walk.read(a, qMin<qint64>(b - a, 9));
    if (header.size() < 5)
        return markChapterListCorrupt(QStringLiteral("Truncated MP4 chpl chapter-list header at byte %1").arg(a));
    version = quint8(header.at(0));
    // The node is not marked as a problem here. The "unverified" model alone makes mapMp4Atoms
    // report the whole layout as unverified.
    if (version >= 2) {
        walk.chapterModels.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("nero-chpl")},
                                              {QStringLiteral("path"), path},
                                              {QStringLiteral("status"), QStringLiteral("unverified")},
                                              {QStringLiteral("detail"), QStringLiteral("Unsupported chpl version")}});
        return true;
    }
    if (version == 1) {
        a += 8;
        if (a > b)
            return markChapterListCorrupt(QStringLiteral("Truncated MP4 chpl version-1 header"));
    } else {
        a += 4;
    }
    // A version-1 payload of exactly its eight header bytes has no count byte
    // inside the atom; the byte after it belongs to the next atom.
    const QByteArray countByte = a < b ? walk.read(a, 1) : QByteArray();
    if (countByte.size() != 1)
        return markChapterListCorrupt(QStringLiteral("Missing MP4 chpl chapter count"));
    // One byte limits the list to 255 entries. A count of 0 is accepted when nothing follows it
    // and gives a parsed model without chapters.
    const int count = quint8(countByte.at(0));
    a += 1;

    quint64 previousStart = 0;
    for (int n = 1; n <= count; ++n) {
        const qint64 entryOffset = a;
        // These nine bytes may reach past `b`. The title check below catches that, because `a` has
        // by then moved past them and the title length is at least 0.
        const QByteArray entry = walk.read(a, 9);
        if (entry.size() < 9)
            return markChapterListCorrupt(QStringLiteral("Truncated MP4 chpl chapter entry %1").arg(n));
        const quint64 start = readBigEndian64(entry, 0);
        const int titleLength = quint8(entry.at(8));
        // Equal starts are accepted; only a step backwards makes the list corrupt.
        if (n > 1 && start < previousStart)
            return markChapterListCorrupt(
                QStringLiteral("MP4 chpl chapter starts are out of order at entry %1").arg(n));
        previousStart = start;
        a += 9;
        // With an entry at byte 100 and a title of 5 bytes, `a` is 109 and the title ends at 114,
        // so an atom ending at 113 is refused.
        if (a + titleLength > b)
            return markChapterListCorrupt(QStringLiteral("MP4 chpl title exceeds its atom at entry %1").arg(n));
        const QByteArray titleBytes = walk.read(a, titleLength);
        if (titleBytes.size() != titleLength)
            return markChapterListCorrupt(QStringLiteral("Unreadable MP4 chpl title at entry %1").arg(n));
        QString title;
        if (!decodeStrictUtf8(titleBytes, title))
            return markChapterListCorrupt(QStringLiteral("Invalid MP4 chpl title text at entry %1").arg(n));
        chapters.append(QVariantMap{{QStringLiteral("start100ns"), start}, {QStringLiteral("title"), title}});
        // Stopping here adds no chapter model for this list, although the entry nodes appended so
        // far remain in the layout.
        if (walk.full())
            return walk.fail(QStringLiteral("MP4 chapter display exceeds the 1,024-node bound"), true);
        // Starts count units of 100 ns, so 12345678 is shown as 1.235 s. Seconds and title are
        // filled in by one arg() call, which keeps a title that itself contains "%3" from being
        // treated as a placeholder.
        const QString label = QStringLiteral("Chapter %1 · %2 s · %3")
                                  .arg(n)
                                  .arg(QString::number(double(start) / 10000000.0, 'f', 3), title);
        walk.nodes.append(entryNode(walk, nodeId, QStringLiteral("chpl-entry"), entryOffset, 9 + titleLength, label));
        a += titleLength;
    }
    // No title may pass `b`, so a difference here means bytes left over after the last counted
    // entry.
    if (a != b)
        return markChapterListCorrupt(QStringLiteral("MP4 chpl has unexpected trailing bytes"));

    walk.chapterModels.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("nero-chpl")},
                                          {QStringLiteral("path"), path},
                                          {QStringLiteral("status"), QStringLiteral("parsed")},
                                          {QStringLiteral("version"), version},
                                          {QStringLiteral("chapters"), chapters},
                                          {QStringLiteral("count"), qint64(chapters.size())}});
    walk.setNodeValue(nodeId, QStringLiteral("detail"),
                      chapters.size() == 1 ? QStringLiteral("Nero chapter list · 1 entry")
                                           : QStringLiteral("Nero chapter list · %1 entries").arg(chapters.size()));
    return true;
}

// Reads the payload [a, b) as 32-bit track IDs, at most 256 of them (1,024 bytes). Unlike a
// corrupt `chpl`, a bad extent or an unreadable ID ends the whole walk. The IDs are only listed;
// whether such tracks exist is not checked.
bool inspectChapterTrackReference(Mp4AtomWalk& walk, qint64 a, qint64 b, qsizetype nodeId, const QString& path)
{
    const qint64 length = b - a;
    if (length < 4 || length > kMaxTrackReferenceBytes || length % 4 != 0)
        return walk.fail(QStringLiteral("Invalid MP4 tref/chap track-reference extent"), false);
    QVariantList trackIds;
    for (qint64 offset = a; offset < b; offset += 4) {
        const QByteArray bytes = walk.read(offset, 4);
        if (bytes.size() != 4)
            return walk.fail(QStringLiteral("Unreadable MP4 chapter track reference"), false);
        const quint32 trackId = readBigEndian32(bytes, 0);
        if (walk.full())
            return walk.fail(QStringLiteral("MP4 chapter reference display exceeds the 1,024-node bound"), true);
        walk.nodes.append(entryNode(walk, nodeId, QStringLiteral("chap-ref"), offset, 4,
                                    QStringLiteral("Chapter track ID %1").arg(trackId)));
        trackIds.append(trackId);
    }
    walk.chapterModels.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("quicktime-track-reference")},
                                          {QStringLiteral("path"), path},
                                          {QStringLiteral("status"), QStringLiteral("references-only")},
                                          {QStringLiteral("trackIds"), trackIds},
                                          {QStringLiteral("count"), qint64(trackIds.size())}});
    walk.setNodeValue(nodeId, QStringLiteral("detail"),
                      QStringLiteral("Chapter track reference · IDs %1").arg(joinVariantTexts(trackIds)));
    return true;
}

// A track's data references (`dref` in `dinf`): each entry (`url `, `urn `,
// `alis`, ...) says with its flag 0x000001 that the track's media data lie
// in this very file; without it the entry names another file that holds
// them, which nothing here reads. A list that cannot be read whole, or holds
// more than 16 entries, proves nothing and counts as naming another file.
void inspectDataReferences(Mp4AtomWalk& walk, qint64 a, qint64 b, qsizetype nodeId)
{
    // The header is four bytes of version and flags, then the entry count. A short header leaves
    // the count at 0, which fails the test below.
    const QByteArray header = walk.read(a, qMin<qint64>(b - a, 8));
    const quint32 count = header.size() == 8 ? readBigEndian32(header, 4) : 0;
    // The loop can only clear this flag, so a single entry that fails its test decides for the
    // whole list.
    bool inThisFile = header.size() == 8 && count >= 1 && count <= kMaxDataReferences;
    qint64 offset = a + 8;
    for (quint32 n = 0; inThisFile && n < count; ++n) {
        const QByteArray entry = walk.read(offset, 12);
        const quint32 size = readBigEndian32(entry, 0);
        // The length test comes first because a short read makes `size` 0 or leaves the flags
        // unread. As each size is held to the bytes remaining, `offset` never passes `b` and the
        // difference cannot go negative before the unsigned cast. One 12-byte entry in a 20-byte
        // payload just fits: 20 - 8 = 12.
        inThisFile = entry.size() == 12 && size >= 12 && size <= quint64(b - offset)
                     && (readBigEndian32(entry, 8) & 0x000001) != 0;
        offset += size;
    }
    if (inThisFile)
        return;
    // This does not lower the layout's status: a file can be "passed" and still have
    // `externalData` set, so callers must look at both.
    walk.externalData = true;
    walk.setNodeValue(nodeId, QStringLiteral("problem"), true);
    walk.setNodeValue(nodeId, QStringLiteral("detail"), QStringLiteral("Media data in another file"));
}

// Walks the sibling atoms that fill [rangeStart, rangeEnd) and recurses into containers. The range
// must not be empty, since a header is read before the end is tested. Atoms have to cover the
// range exactly: one to seven leftover bytes fail, either as a truncated header or because no atom
// fits in them.
bool walkMp4Atoms(Mp4AtomWalk& walk, qint64 rangeStart, qint64 rangeEnd, qsizetype parentId, int depth,
                  const QString& parentPath, bool fileLevel)
{
    if (depth > kMaxAtomDepth)
        return walk.fail(QStringLiteral("MP4 atom nesting exceeds the 12-level inspection bound"), true);
    qint64 offset = rangeStart;
    while (true) {
        if (isCancelled(walk.cancel))
            return walk.fail(QStringLiteral("Cancelled MP4 atom inspection"), true);
        if (walk.full())
            return walk.fail(QStringLiteral("MP4 atom display exceeds the 1,024-node bound"), true);
        const QByteArray header = walk.read(offset, 8);
        if (header.size() < 8)
            return walk.fail(QStringLiteral("Truncated MP4 atom header at byte %1").arg(offset), false);
        const quint32 sizeField = readBigEndian32(header, 0);
        const QByteArray typeBytes = header.mid(4, 4);
        const QString type = atomTypeText(typeBytes);

        quint64 size = sizeField;
        qint64 headerLength = 8;
        QString sizeEncoding = QStringLiteral("standard");
        // A size field of 1 means that the real size follows as 64 bits, which makes the header 16
        // bytes long.
        if (sizeField == 1) {
            const QByteArray extended = walk.read(offset + 8, 8);
            if (extended.size() < 8)
                return walk.fail(QStringLiteral("Truncated MP4 extended atom size"), false);
            size = readBigEndian64(extended, 0);
            headerLength = 16;
            sizeEncoding = QStringLiteral("extended");
        } else if (sizeField == 0) {
            // Size 0 means "up to the end of the file", which has no meaning inside a parent.
            if (!fileLevel)
                return walk.fail(QStringLiteral("MP4 zero-size atom is not at file level"), false);
            size = quint64(rangeEnd - offset);
            sizeEncoding = QStringLiteral("to-end");
        }
        // A `uuid` atom carries a 16-byte extended type after its size fields, so its header is 24
        // bytes, or 32 with an extended size.
        if (typeBytes == "uuid")
            headerLength += 16;
        // The lower limit guarantees progress: each atom moves `offset` by at least 8 bytes, so
        // the loop ends. The upper limit keeps the atom inside its parent and makes the cast to
        // qint64 below lossless.
        if (size < quint64(headerLength) || size > quint64(rangeEnd - offset))
            return walk.fail(
                QStringLiteral("MP4 atom %1 exceeds its parent at byte %2").arg(type, QString::number(offset)), false);

        const qint64 atomEnd = offset + qint64(size);
        const QString path = parentPath.isEmpty() ? type : parentPath + QLatin1Char('/') + type;
        const qsizetype nodeId = walk.nodes.size();
        // The node is appended before its payload is parsed, because the parsers look it up by
        // `nodeId` and a parent must come before its children.
        walk.nodes.append(
            QVariantMap{{QStringLiteral("id"), qint64(nodeId)},
                        {QStringLiteral("parent"), int(parentId)},
                        {QStringLiteral("depth"), depth},
                        {QStringLiteral("type"), type},
                        {QStringLiteral("offset"), offset},
                        {QStringLiteral("size"), qint64(size)},
                        {QStringLiteral("sizeEncoding"), sizeEncoding},
                        {QStringLiteral("label"), QStringLiteral("%1 · %2 bytes").arg(type, QString::number(size))},
                        {QStringLiteral("problem"), false}});

        if (type == QLatin1String("chpl")
            && !inspectNeroChapterList(walk, offset + headerLength, atomEnd, nodeId, path))
            return false;
        // Paths have no leading slash, for example "moov/trak/tref/chap", so this suffix matches
        // only a `tref` that itself has a parent. `chpl` above is accepted under any parent.
        if (type == QLatin1String("chap") && parentPath.endsWith(QLatin1String("/tref"))
            && !inspectChapterTrackReference(walk, offset + headerLength, atomEnd, nodeId, path))
            return false;
        if (type == QLatin1String("dref") && parentPath.endsWith(QLatin1String("/minf/dinf")))
            inspectDataReferences(walk, offset + headerLength, atomEnd, nodeId);

        // The direct children of `ilst` are metadata items with open-ended type names, so they are
        // recognised by their parent's path and not by the fixed set. Their own children are
        // recorded but not entered.
        if (isContainerType(type) || parentPath.endsWith(QLatin1String("/ilst"))) {
            qint64 children = offset + headerLength;
            if (type == QLatin1String("meta")) {
                if (walk.read(children, 4).size() < 4)
                    return walk.fail(QStringLiteral("Truncated MP4 meta version/flags"), false);
                children += 4;
            }
            // The guard lets an empty container pass; without it the walk would read the bytes
            // after the atom as a child header.
            if (children < atomEnd && !walkMp4Atoms(walk, children, atomEnd, nodeId, depth + 1, path, false))
                return false;
        }

        offset = atomEnd;
        if (offset >= rangeEnd)
            return true;
    }
}

// Runs the walk and turns its outcome into the layout map. Nodes and chapter models gathered
// before a failure are returned as well, so `nodes` may be partial whenever `topologyStatus` is
// "failed", which is also its value when only a bound or cancellation stopped the walk.
QVariantMap mapMp4Atoms(Mp4AtomWalk& walk)
{
    QVariantMap layout;
    if (!walkMp4Atoms(walk, 0, walk.fileSize, -1, 0, QString(), true)) {
        layout.insert(QStringLiteral("status"),
                      walk.boundReached ? QStringLiteral("unverified") : QStringLiteral("failed"));
        layout.insert(QStringLiteral("topologyStatus"), QStringLiteral("failed"));
        layout.insert(QStringLiteral("detail"), walk.message);
    } else {
        // Tested before `payloadMalformed`, so a file holding both an unsupported and a corrupt
        // chapter list is reported as "unverified".
        const bool unsupported =
            std::any_of(walk.chapterModels.cbegin(), walk.chapterModels.cend(), [](const QVariant& m) {
                return m.toMap().value(QStringLiteral("status")).toString() == QLatin1String("unverified");
            });
        layout.insert(QStringLiteral("topologyStatus"), QStringLiteral("passed"));
        if (unsupported) {
            layout.insert(QStringLiteral("status"), QStringLiteral("unverified"));
            layout.insert(QStringLiteral("detail"),
                          QStringLiteral("A recognized chapter representation uses an unsupported version."));
        } else if (walk.payloadMalformed) {
            layout.insert(QStringLiteral("status"), QStringLiteral("failed"));
            layout.insert(QStringLiteral("detail"),
                          QStringLiteral("MP4 atom extents are bounded, but a chapter-list payload is malformed."));
        } else {
            layout.insert(QStringLiteral("status"), QStringLiteral("passed"));
            layout.insert(QStringLiteral("detail"),
                          QStringLiteral("%1 bounded atoms inspected; payloads are not universally validated.")
                              .arg(walk.nodes.size()));
        }
    }
    // After a walk that stopped early, false only means that no such reference had been met by
    // then.
    layout.insert(QStringLiteral("externalData"), walk.externalData);
    layout.insert(QStringLiteral("nodes"), walk.nodes);
    layout.insert(QStringLiteral("chapterModels"), walk.chapterModels);
    layout.insert(QStringLiteral("scope"), kScope);
    return layout;
}

// These layouts have no `topologyStatus` or `externalData` member, so readers must cope with their
// absence.
QVariantMap unmappedLayout(const QString& detail)
{
    return QVariantMap{{QStringLiteral("status"), QStringLiteral("unverified")},
                       {QStringLiteral("detail"), detail},
                       {QStringLiteral("nodes"), QVariantList()},
                       {QStringLiteral("chapterModels"), QVariantList()}};
}

template <typename T>
T readBigEndian(const QByteArray& bytes, qsizetype index)
{
    // The size is cast to a signed type so that short input gives a negative limit: for 3 bytes
    // and a 4-byte type the limit is -1, and index 0 is refused. A result of 0 can also be a real
    // value, so callers that care must check the length first.
    if (index < 0 || index > bytes.size() - qsizetype(sizeof(T)))
        return 0;
    return qFromBigEndian<T>(bytes.constData() + index);
}

}  // namespace

QString atomTypeText(const QByteArray& type)
{
    // The bytes A9 6E 61 6D fail this test and become "0xa96e616d".
    const bool printable = std::all_of(type.cbegin(), type.cend(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (printable)
        return QString::fromLatin1(type);
    return QStringLiteral("0x") + QString::fromLatin1(type.toHex());
}

QString joinVariantTexts(const QVariantList& values)
{
    QStringList texts;
    texts.reserve(values.size());
    for (const QVariant& value : values)
        texts.append(value.toString());
    return texts.join(QStringLiteral(", "));
}

quint16 readBigEndian16(const QByteArray& bytes, qsizetype index) { return readBigEndian<quint16>(bytes, index); }
quint32 readBigEndian32(const QByteArray& bytes, qsizetype index) { return readBigEndian<quint32>(bytes, index); }
quint64 readBigEndian64(const QByteArray& bytes, qsizetype index) { return readBigEndian<quint64>(bytes, index); }

QByteArray readFileBytes(QFileDevice& device, qint64 fileSize, qint64 offset, qint64 length)
{
    // Subtracting the length avoids overflow in `offset + length`. With a file of 100 bytes and a
    // length of 8, offset 92 is read and offset 93 gives nothing, not a shorter piece.
    if (offset < 0 || length < 0 || offset > fileSize - length || !device.seek(offset))
        return {};
    return device.read(length);
}

bool decodeStrictUtf8(const QByteArray& bytes, QString& text)
{
    // fromUtf8 puts U+FFFD in place of invalid sequences, so encoding them again gives different
    // bytes. `text` is overwritten even when the result is false.
    text = QString::fromUtf8(bytes);
    return text.toUtf8() == bytes && !text.contains(QChar(0));
}

QVariantMap inspectContainerLayout(const QString& path, const QString& formatHint, const CancelToken& cancel,
                                   const platform::ExpectedFile* expected, platform::UserFile* opened)
{
    // Decided before the open, so a file of another format is not touched and `opened` stays as it
    // was.
    if (formatHint != QLatin1String("Mp4")) {
        QVariantMap layout = unmappedLayout(QStringLiteral("No byte-level atom map for this format."));
        layout.insert(QStringLiteral("scope"), QStringLiteral("MP4/QuickTime atom map only"));
        return layout;
    }
    QFile file;
    // The size is asked only after a successful open. An empty file is refused here because the
    // walk needs at least one atom to read.
    if (!openExpectedForReading(QFile::encodeName(path), expected, file, opened) || file.size() <= 0
        || file.size() > kMaxAudioFileSize)
        return unmappedLayout(QStringLiteral("MP4 file is unreadable or outside the 4 GiB limit."));
    // The initialisers follow the member order of Mp4AtomWalk, so a new member belongs at its end
    // with a default, as `externalData` has. The walk keeps a reference to `file`, which must
    // outlive it.
    Mp4AtomWalk walk{file, file.size(), cancel, {}, {}, {}, false, false};
    return mapMp4Atoms(walk);
}

}  // namespace sablecrest
