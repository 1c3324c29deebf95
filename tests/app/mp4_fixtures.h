// MP4 fixtures for the atom map and chapter track tests: a small byte builder
// for atoms, Nero chapter lists and whole files with a QuickTime chapter text
// track, and ffmpeg-made chaptered files with their peers' readings (mutagen
// for the Nero list, ffprobe for the demuxed chapters).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "open_fixtures.h"

namespace mp4fixtures {

using fixtures::bigEndian32;
using fixtures::bigEndian64;

inline QByteArray bigEndian16(quint16 value) { return bigEndian32(value).right(2); }

// An atom with a standard 32-bit size; `type` is four bytes as stored.
inline QByteArray atom(const QByteArray& type, const QByteArray& payload = {})
{
    return bigEndian32(quint32(8 + payload.size())) + type + payload;
}

// An atom with size field 1 and a 64-bit size (header of 16 bytes).
inline QByteArray extendedAtom(const QByteArray& type, const QByteArray& payload = {})
{
    return bigEndian32(1) + type + bigEndian64(quint64(16 + payload.size())) + payload;
}

// An atom with size field 0: it runs to the end of its range.
inline QByteArray toEndAtom(const QByteArray& type, const QByteArray& payload = {})
{
    return bigEndian32(0) + type + payload;
}

// `count` empty `free` atoms.
inline QByteArray freeAtoms(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += atom("free");
    return bytes;
}

struct NeroChapter {
    quint64 start100ns;
    QByteArray title;
};

// The payload entries of a Nero chapter list: start, title length, title.
inline QByteArray chplEntries(const QList<NeroChapter>& chapters)
{
    QByteArray bytes;
    for (const NeroChapter& chapter : chapters)
        bytes += bigEndian64(chapter.start100ns) + char(chapter.title.size()) + chapter.title;
    return bytes;
}

// A `chpl` atom of `version` 0 or 1 with its count byte and entries.
inline QByteArray chpl(int version, const QList<NeroChapter>& chapters)
{
    const QByteArray header = version == 1 ? QByteArray("\x01\0\0\0\0\0\0\0", 8) : QByteArray(4, '\0');
    return atom("chpl", header + char(chapters.size()) + chplEntries(chapters));
}

// A text sample: 16-bit length, the text, then whatever trails it.
inline QByteArray textSample(const QByteArray& text, const QByteArray& trailing = {})
{
    return bigEndian16(quint16(text.size())) + text + trailing;
}

// The `encd` atom ffmpeg appends to each text sample (UTF-8 encoding).
inline QByteArray encdAtom() { return atom("encd", bigEndian32(0x100)); }

// A whole file: `ftyp`, an `mdat` holding the chapter samples back to back,
// then a `moov` with an audio-less first track that references track 2
// through `tref`/`chap`, and the chapter track 2. Every payload is the bytes
// after the 8-byte atom header and may be replaced before `build`.
struct ChapterTrackFile {
    QList<QByteArray> samples;
    QByteArray mdatPrefix;  // bytes in `mdat` before the samples
    quint32 firstTrackId = 1;
    QByteArray chapReference = bigEndian32(2);  // empty: no `tref`
    int chapAtoms = 1;                          // `chap` atoms in the `tref`
    QByteArray tkhd = QByteArray(12, '\0') + bigEndian32(2) + QByteArray(68, '\0');
    QList<QByteArray> edts;  // contents of each `edts` atom
    QByteArray mdhd = QByteArray(12, '\0') + bigEndian32(1000) + QByteArray(8, '\0');
    QList<QPair<QByteArray, QByteArray>> stbl;  // children of `stbl` in order
    // Atoms appended to the chapter track's `trak`, `mdia` and `minf`.
    QByteArray trackExtra;
    QByteArray mediaExtra;
    QByteArray minfExtra;

    static constexpr int kMdatOffset = 16;  // after the 16-byte `ftyp`

    // The file offset of the first byte of sample `index`.
    quint32 sampleOffset(int index) const
    {
        quint32 offset = kMdatOffset + 8 + quint32(mdatPrefix.size());
        for (int i = 0; i < index; ++i)
            offset += quint32(samples.at(i).size());
        return offset;
    }

    void setTable(const QByteArray& type, const QByteArray& payload)
    {
        for (auto& child : stbl) {
            if (child.first == type) {
                child.second = payload;
                return;
            }
        }
        stbl.append({type, payload});
    }

    void removeTable(const QByteArray& type)
    {
        stbl.removeIf([&](const QPair<QByteArray, QByteArray>& child) { return child.first == type; });
    }

    QByteArray build() const
    {
        QByteArray media = mdatPrefix;
        for (const QByteArray& sample : samples)
            media += sample;
        QByteArray tables;
        for (const auto& child : stbl)
            tables += atom(child.first, child.second);
        QByteArray firstTrack = atom("tkhd", QByteArray(12, '\0') + bigEndian32(firstTrackId) + QByteArray(68, '\0'));
        if (!chapReference.isEmpty())
            firstTrack += atom("tref", atom("chap", chapReference).repeated(chapAtoms));
        QByteArray chapterTrack = atom("tkhd", tkhd);
        for (const QByteArray& edits : edts)
            chapterTrack += atom("edts", edits);
        chapterTrack +=
            atom("mdia", atom("mdhd", mdhd) + atom("minf", atom("stbl", tables) + minfExtra) + mediaExtra) + trackExtra;
        return atom("ftyp", "M4A " + bigEndian32(0)) + atom("mdat", media)
               + atom("moov", atom("trak", firstTrack) + atom("trak", chapterTrack));
    }
};

// The payload of a one-entry `elst`.
inline QByteArray elstPayload(quint32 mediaTime, quint32 rate)
{
    return bigEndian32(0) + bigEndian32(1) + bigEndian32(6000) + bigEndian32(mediaTime) + bigEndian32(rate);
}

// The `stsd` payload of one QuickTime text sample description.
inline QByteArray textDescription()
{
    return bigEndian32(0) + bigEndian32(1) + atom("text", QByteArray(6, '\0') + bigEndian16(1) + QByteArray(8, '\0'));
}

// A chapter track file whose samples are `samples`, each lasting 1000 ticks
// of a 1000 Hz timescale, all in one chunk with listed sizes.
inline ChapterTrackFile chapterTrackFile(const QList<QByteArray>& samples)
{
    ChapterTrackFile file;
    file.samples = samples;
    const quint32 count = quint32(samples.size());
    QByteArray sizes;
    for (const QByteArray& sample : samples)
        sizes += bigEndian32(quint32(sample.size()));
    file.stbl = {{"stsd", textDescription()},
                 {"stts", bigEndian32(0) + bigEndian32(1) + bigEndian32(count) + bigEndian32(1000)},
                 {"stsc", bigEndian32(0) + bigEndian32(1) + bigEndian32(1) + bigEndian32(count) + bigEndian32(1)},
                 {"stsz", bigEndian32(0) + bigEndian32(0) + bigEndian32(count) + sizes},
                 {"stco", bigEndian32(0) + bigEndian32(1) + bigEndian32(file.sampleOffset(0))}};
    return file;
}

// A data reference entry (`url `, `alis`, ...) of a `dref` list with its
// version and flags (0x000001: the media data lie in this file).
inline QByteArray dataReference(const QByteArray& type, quint32 flags, const QByteArray& data = {})
{
    return atom(type, bigEndian32(flags) + data);
}

// A QuickTime alias record naming the file at the absolute `path`, laid out
// as ffmpeg's reader takes it (volume, file name, then typed fields, type 2
// the absolute path).
inline QByteArray aliasRecord(const QByteArray& path)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    QByteArray record(10, '\0');
    record += char(4) + QByteArray("Disk").leftJustified(27, '\0') + QByteArray(12, '\0');
    record += char(name.size()) + name.leftJustified(63, '\0') + QByteArray(16, '\0');
    record += bigEndian16(0xFFFF) + bigEndian16(0xFFFF) + QByteArray(16, '\0');
    const QByteArray even = path.size() % 2 ? path + '\0' : path;
    return record + bigEndian16(2) + bigEndian16(quint16(path.size())) + even + bigEndian16(0xFFFF)
           + bigEndian16(0);
}

// The 32-bit size field of the box at `at` of `bytes`.
inline qsizetype sizeAt(const QByteArray& bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return qsizetype(quint8(bytes.at(at + i))); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// `file` (an MP4 whose media data come before its movie box, as ffmpeg
// writes it) with the data references of its first track replaced by
// `entries`, the sizes of the boxes around them made to match. Empty when
// the first track has no moov/trak/mdia/minf/dinf/dref.
inline QByteArray withDataReferences(QByteArray file, const QList<QByteArray>& entries)
{
    QByteArray list = bigEndian32(0) + bigEndian32(quint32(entries.size()));
    for (const QByteArray& entry : entries)
        list += entry;
    // The box of each type of the path in turn, below the one before.
    QList<qsizetype> path;
    qsizetype from = 0;
    qsizetype to = file.size();
    for (const QByteArray& type : QByteArrayList{"moov", "trak", "mdia", "minf", "dinf", "dref"}) {
        qsizetype at = from;
        while (at + 8 <= to && file.mid(at + 4, 4) != type && sizeAt(file, at) >= 8)
            at += sizeAt(file, at);
        if (at + 8 > to || file.mid(at + 4, 4) != type)
            return {};
        path.append(at);
        from = at + 8;
        to = at + sizeAt(file, at);
    }
    const qsizetype dref = path.last();
    const qsizetype oldSize = sizeAt(file, dref);
    file.replace(dref + 8, oldSize - 8, list);
    const qsizetype delta = 8 + list.size() - oldSize;
    for (const qsizetype box : path)
        file.replace(box, 4, bigEndian32(quint32(sizeAt(file, box) + delta)));
    return file;
}

// Writes `bytes` to dir/name; the path, or an empty text on failure.
inline QString writeBytes(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Overwrites the bytes at `offset` of the file at `path`.
inline bool patchBytes(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size();
}

// Renders six seconds of AAC into dir/name with one chapter per title, two
// seconds each, plus `extraArguments` (such as -movflags +faststart); empty
// when ffmpeg fails. ffmpeg writes a version-1 `chpl` and a text track.
inline QString chapteredMp4(const QString& dir, const QString& name, const QStringList& titles,
                            const QStringList& extraArguments = {})
{
    QByteArray metadata = ";FFMETADATA1\n";
    for (int i = 0; i < titles.size(); ++i)
        metadata += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + QByteArray::number(i * 2000)
                    + "\nEND=" + QByteArray::number((i + 1) * 2000) + "\ntitle=" + titles.at(i).toUtf8() + "\n";
    const QString chapters = writeBytes(dir, name + ".ffmeta", metadata);
    const QString path = QDir(dir).filePath(name);
    QStringList arguments{"-f", "lavfi",         "-i", "sine=d=6", "-i", chapters, "-map_metadata",
                          "1",  "-map_chapters", "1",  "-c:a",     "aac"};
    arguments << extraArguments << path;
    return !chapters.isEmpty() && fixtures::runFfmpeg(arguments) ? path : QString();
}

// Renders one second of MP3 into dir/name with an ID3v2.4 tag whose CHAP
// frames, one per title, last 300 ms each under a CTOC (ffmpeg
// -map_chapters), plus `extraArguments`; empty when ffmpeg fails.
inline QString chapteredMp3(const QString& dir, const QString& name, const QStringList& titles,
                            const QStringList& extraArguments = {})
{
    QByteArray metadata = ";FFMETADATA1\n";
    for (int i = 0; i < titles.size(); ++i)
        metadata += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + QByteArray::number(i * 300) + "\nEND="
                    + QByteArray::number((i + 1) * 300) + "\ntitle=" + titles.at(i).toUtf8() + "\n";
    const QString chapters = writeBytes(dir, name + ".ffmeta", metadata);
    const QString path = QDir(dir).filePath(name);
    QStringList arguments{"-f", "lavfi", "-i", "sine=d=1", "-i", chapters, "-map_metadata", "1", "-map_chapters", "1",
                          "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "4"};
    arguments << extraArguments << path;
    return !chapters.isEmpty() && fixtures::runFfmpeg(arguments) ? path : QString();
}

// A structure check report of an MP4 at the check's bounds: 1,024 atoms
// (chains eight deep, each ending in an `stsz` atom, the first of them the
// chapter sample table) and 255 passed chapter samples, over `records`.
inline QVariantMap boundedStructureReport(const QString& path, const QVariantList& records)
{
    QVariantList atoms;
    for (int i = 0; i < 1024; ++i)
        atoms.append(QVariantMap{{"id", i}, {"parent", i % 8 == 0 ? -1 : i - 1}, {"depth", i % 8},
                                 {"type", i % 8 == 7 ? "stsz" : "free"}, {"offset", i * 8}});
    QVariantList samples;
    for (int i = 0; i < 255; ++i)
        samples.append(QVariantMap{{"index", i}, {"title", QString("Chapter %1").arg(i)}, {"startTime", i},
                                   {"offset", 1000 + i}, {"size", 12}, {"status", "passed"}});
    return {{"path", path},
            {"status", "attention"},
            {"chapters", records},
            {"container", QVariantMap{{"format", "mp4"}, {"status", "passed"}}},
            {"containerLayout", QVariantMap{{"status", "passed"}, {"scope", "all"}, {"nodes", atoms}}},
            {"chapterTimeline", QVariantMap{{"status", "passed"}}},
            {"chapterSamples", QVariantMap{{"status", "passed"}, {"samples", samples},
                                           {"sampleTable", QVariantMap{{"stszOffset", 7 * 8}}}}},
            {"audioDecode", QVariantMap{{"status", "passed"}}}};
}

// Output of a peer tool; empty when it fails.
inline QByteArray peerOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

// mutagen's reading of the Nero chapter list: [start seconds, title] pairs.
inline QJsonArray mutagenChapters(const QString& path)
{
    const QByteArray output =
        peerOutput("/usr/bin/python3", {"-c",
                                        "import json, sys\nfrom mutagen.mp4 import MP4\n"
                                        "print(json.dumps([[c.start, c.title] for c in MP4(sys.argv[1]).chapters]))",
                                        path});
    return QJsonDocument::fromJson(output).array();
}

// ffprobe's demuxed chapters (objects with start_time and tags.title).
inline QJsonArray ffprobeChapters(const QString& path)
{
    const QByteArray output = peerOutput("ffprobe", {"-v", "error", "-show_chapters", "-of", "json", path});
    return QJsonDocument::fromJson(output).object().value("chapters").toArray();
}

}  // namespace mp4fixtures
