// The rich metadata run's DSD stages: DSF and DFF (phases 53-69, and the
// waits and checks of phase 70 before the elementary streams take over).
//
// The DSF fixture is built here byte by byte; the DFF fixture is the kit's,
// from the formats folder beside the smoke fixture. Each stage ends with a
// read-only variant of the file the app has just written (a reserved DSF
// byte, an unknown DFF format version), opened and saved as an exact copy.

#include "scripted/rich_dsd_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QtEndian>

#include "document/audio_document.h"
#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

namespace {

// The DSF fixture's layout.
constexpr qsizetype kDsfFileSize = 286812;
constexpr qsizetype kDsfFmtOffset = 28;
constexpr quint64 kDsfFmtSize = 52;
constexpr quint32 kDsdRate = 2822400;
constexpr quint32 kDsfBlockSize = 4096;
constexpr qsizetype kDsfBlocks = 70;
constexpr quint64 kDsfSamples = quint64(kDsfBlockSize) * kDsfBlocks * 8;
constexpr char kDsfSampleByte = 0x69;
// The first byte of the fmt chunk's reserved field, and what the seed sets.
constexpr qsizetype kDsfReservedOffset = 76;
constexpr char kDsfReservedSeed = 1;

// DSDIFF: the FVER chunk follows the 16-byte FRM8 header; its version is the
// four bytes after the chunk's id and 8-byte size.
constexpr qsizetype kDffVersionChunkOffset = 16;
constexpr qsizetype kDffVersionSeedOffset = 29;
constexpr char kDffVersionSeed = 6;

const QString kDffFixtureName = QStringLiteral("Sablecrest Test - DFF Native.dff");

// What the stages type and find again.
const QString kComposer = QStringLiteral("DSF Composer 日本語");
const QStringList kDsfArtists = {QStringLiteral("First DSD Artist"), QStringLiteral("Second Artist 日本語")};
const QString kSessionNote = QStringLiteral("SESSION-NOTE");
const QStringList kSessionNoteValues = {QStringLiteral("DSD Unicode 日本語")};
const QString kPictureDescription = QStringLiteral("DSD Front 日本語");
const QString kDffUnicodeTitle = QStringLiteral("DFF Unicode 日本語");
const QString kNativeTitle = QStringLiteral("Sablecrest Test");
const QString kAsciiTitle = QStringLiteral("DFF ASCII title");
const QString kAsciiArtist = QStringLiteral("DFF ASCII artist");

void appendLe32(QByteArray& bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

void appendLe64(QByteArray& bytes, quint64 value)
{
    char raw[8];
    qToLittleEndian(value, raw);
    bytes.append(raw, 8);
}

// `source` with `value` at `offset`, when `marker` stands at `markerOffset`
// and the byte lies inside the source; empty otherwise.
QByteArray seeded(const QByteArray& source, qsizetype markerOffset, const QByteArray& marker, qsizetype offset,
                  char value)
{
    if (offset >= source.size() || source.mid(markerOffset, marker.size()) != marker)
        return {};
    QByteArray bytes = source;
    bytes[offset] = value;
    return bytes;
}

// The `text` of a control (empty when it is missing).
QString textOf(const RichWorkflowContext& run, const char* name)
{
    return run.read(name, "text").toString();
}

// The native DIIN fields of the loaded file (an empty map when absent), and
// the native title among them.
QVariantMap nativeDffFields(const RichWorkflowContext& run)
{
    return run.document->originalMetadata()
        .value(QStringLiteral("nativeDff"))
        .toMap()
        .value(QStringLiteral("fields"))
        .toMap();
}

QString nativeDffTitle(const RichWorkflowContext& run)
{
    return nativeDffFields(run).value(QStringLiteral("title")).toString();
}

qsizetype writableFieldCount(const RichWorkflowContext& run)
{
    return run.document->metadataDetails().value(QStringLiteral("writableFields")).toStringList().size();
}

// The artwork page's preview has loaded its image.
bool dffReviewReady(const RichWorkflowContext& run)
{
    return run.document->dffNativeReport().value(QStringLiteral("ready")).toBool();
}

// The bytes of `path` hold those of `source` from offset 28 on, at the same
// offsets: only the DSD chunk and what follows the source's end may differ.
bool keepsDsfBody(const QString& path, const QByteArray& source)
{
    const QByteArray bytes = readFileBytes(path);
    return source.size() > kDsfFmtOffset
           && bytes.mid(kDsfFmtOffset, source.size() - kDsfFmtOffset) == source.mid(kDsfFmtOffset);
}

bool enabled(const RichWorkflowContext& run, const char* name)
{
    return run.read(name, "enabled").toBool();
}

// Ticks the review box and applies the reviewed native choice.
void acknowledgeAndApplyDffReview(RichWorkflowContext& run)
{
    run.click("dffNativeReviewed");
    run.click("dffNativeApply");
}

// --- DSF ---------------------------------------------------------------------

// Phase 53, second half: the DSF fixture, built, written and opened.
void isolateDsfFixture(RichWorkflowContext& run)
{
    const QByteArray bytes = buildIsolatedDsfFixture();
    if (!writeFixtureBytes(run.dsfReviewPath, bytes)) {
        run.finishRichWorkflow(QStringLiteral("Cannot prepare isolated DSF"));
        return;
    }
    run.dsfReviewBytes = bytes;
    run.open(run.dsfReviewPath);
    run.next(54);
}

// Phase 54: what the DSF reports, then composer, disc, artists, a custom
// field and a picture.
void editDsfDraft(RichWorkflowContext& run)
{
    AudioDocument* document = run.document;
    const QVariantMap technical = document->technical();
    run.check("dsfNativeInspection",
              technical.value(QStringLiteral("dsdSampleRate")).toLongLong() == kDsdRate
                  && technical.value(QStringLiteral("sampleRate")).toLongLong() == 352800
                  && technical.value(QStringLiteral("bitDepth")).toInt() == 1
                  && technical.value(QStringLiteral("compression")).toString() == QLatin1String("Uncompressed"));
    const QVariantMap details = document->metadataDetails();
    run.check("dsfRichCapabilities", details.value(QStringLiteral("customNameStyle")).toString() == QLatin1String("id3")
                                         && writableFieldCount(run) == 22 && document->artworkWritable()
                                         && details.value(QStringLiteral("customWritable")).toBool());

    run.click("metadataMoreTab");
    if (!run.editRichText("composerField", kComposer) || !run.editRichText("discField", QStringLiteral("2/9")))
        return;
    enterArtistValues(run, kDsfArtists);
    if (run.finished)
        return;
    run.check("dsfValuesControls", run.fieldValueTexts("artist") == kDsfArtists);
    run.shot(QStringLiteral("dsf-values"));

    enterCustomFields(run, {{kSessionNote, kSessionNoteValues.first()}});
    if (run.finished)
        return;
    run.check("dsfCustomControls", run.customFieldHasValues(kSessionNote, kSessionNoteValues));
    run.shot(QStringLiteral("dsf-custom"));
    document->importArtwork(QUrl::fromLocalFile(run.frontArtworkPath));
    run.next(55);
}

// Phase 55: type and description of the picture, again on every tick until
// the artwork page shows its preview; then the copy.
void describeDsfPicture(RichWorkflowContext& run)
{
    run.check("dsfArtworkDraft", run.document->setArtworkInfo(0, 3, kPictureDescription));
    run.click("metadataArtworkTab");
    if (!run.artworkPreviewReady())
        return;
    run.check("dsfArtworkPreview", true);
    run.shot(QStringLiteral("dsf-artwork"));
    run.document->saveCopy(QUrl::fromLocalFile(run.dsfEditedPath));
    run.next(56);
}

// Phase 56: the copy read back; a title, written in place after the review.
void writeDsfCopy(RichWorkflowContext& run)
{
    run.dsfEditedBytes = readFileBytes(run.dsfEditedPath);
    run.check("dsfCopyReadbackAndOriginal",
              readFileBytes(run.dsfReviewPath) == run.dsfReviewBytes
                  && keepsDsfBody(run.dsfEditedPath, run.dsfReviewBytes) && run.field("composer") == kComposer
                  && run.fieldValueTexts("artist").size() == 2
                  && run.customFieldHasValues(kSessionNote, kSessionNoteValues)
                  && run.document->artwork().value(0).toMap().value(QStringLiteral("description")).toString()
                         == kPictureDescription);
    run.document->setField(QStringLiteral("title"), QStringLiteral("DSF edited title"));
    run.writeThroughReview(QStringLiteral("dsfWriteReview"), QStringLiteral("dsf-write-review"));
    run.next(57);
}

// Phase 57: the write read back with its backup; the reserved variant of the
// written file, opened.
void openDsfReservedVariant(RichWorkflowContext& run)
{
    run.check("dsfWriteReadbackAndBackup",
              readFileBytes(run.document->lastBackupPath()) == run.dsfEditedBytes
                  && readFileBytes(run.dsfReviewPath) == run.dsfReviewBytes
                  && keepsDsfBody(run.dsfEditedPath, run.dsfReviewBytes)
                  && run.field("title") == QStringLiteral("DSF edited title")
                  && run.fieldValueTexts("artist").size() == 2
                  && run.customFieldHasValues(kSessionNote, kSessionNoteValues) && run.pictureCount() == 1);
    run.dsfReservedBytes = seedDsfReservedFixture(readFileBytes(run.dsfEditedPath));
    if (run.dsfReservedBytes.isEmpty() || !writeFixtureBytes(run.dsfReservedPath, run.dsfReservedBytes)) {
        run.finishRichWorkflow(QStringLiteral("Cannot prepare DSF reserved fixture"));
        return;
    }
    run.open(run.dsfReservedPath);
    run.next(58);
}

// Phase 58: the reserved variant is read only; its exact copy.
void copyDsfReservedVariant(RichWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.click("metadataFieldsTab");
    run.check("dsfReadonlyControls", document->metadataFrozen() && document->metadataSaveAllowed()
                                         && !document->artworkWritable()
                                         && run.read("titleField", "readOnly").toBool());
    run.shot(QStringLiteral("dsf-readonly"));
    document->saveCopy(QUrl::fromLocalFile(run.dsfExactCopyPath));
    run.next(59);
}

// --- DFF ---------------------------------------------------------------------

// Phase 59: the DSF stage's last check, then the kit's DFF, copied and
// opened in the same tick.
void isolateDffFixture(RichWorkflowContext& run)
{
    run.check("dsfReadonlyExactCopy", readFileBytes(run.dsfExactCopyPath) == run.dsfReservedBytes
                                          && readFileBytes(run.dsfReservedPath) == run.dsfReservedBytes
                                          && run.document->metadataFrozen());
    run.shot(QStringLiteral("dsf-exact-copy"));

    if (!QFile::copy(dffFormatFixturePath(run.smokeFixturePath), run.dffReviewPath)) {
        run.finishRichWorkflow(QStringLiteral("Cannot isolate playable DFF fixture"));
        return;
    }
    run.dffReviewBytes = readFileBytes(run.dffReviewPath);
    run.open(run.dffReviewPath);
    run.next(60);
}

// Phase 60: a Unicode title cannot be saved unreviewed; a picture.
void editDffDraft(RichWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.check("dffNativeAndRichCapabilities",
              document->dffNativeAvailable() && writableFieldCount(run) == 22 && document->artworkWritable()
                  && document->technical().value(QStringLiteral("dsdSampleRate")).toLongLong() == kDsdRate);
    run.click("metadataFieldsTab");
    if (!run.editRichText("titleField", kDffUnicodeTitle))
        return;
    run.check("dffUnreviewedSaveBlocked", !document->metadataSaveAllowed() && !enabled(run, "metaWriteButton"));
    document->importArtwork(QUrl::fromLocalFile(run.frontArtworkPath));
    run.next(61);
}

// Phase 61: the native page, reviewed with the policy still at "keep".
void reviewDffKeep(RichWorkflowContext& run)
{
    run.click("metadataDFFTab");
    run.shot(QStringLiteral("dff-native-before"));
    run.click("dffNativePreview");
    run.next(62);
}

// Phase 62: the review applied, cleared, and asked for again.
void applyAndClearDffKeep(RichWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.check("dffReviewShowsExactValues", textOf(run, "dffNativeBeforetitle") == kNativeTitle
                                               && textOf(run, "dffNativeAftertitle") == kNativeTitle
                                               && !enabled(run, "dffNativeApply"));
    acknowledgeAndApplyDffReview(run);
    run.check("dffReviewedDraftFrozen",
              document->dffNativeStaged() && document->metadataFrozen() && document->metadataSaveAllowed());
    run.shot(QStringLiteral("dff-native-staged"));
    run.click("dffNativeClear");
    run.check("dffClearRetainsDraft", !document->metadataFrozen() && !document->metadataSaveAllowed()
                                          && run.field("title") == kDffUnicodeTitle);
    run.click("dffNativePreview");
    run.next(63);
}

// Phase 63: the reviewed draft saved as a copy.
void saveDffCopy(RichWorkflowContext& run)
{
    acknowledgeAndApplyDffReview(run);
    run.document->saveCopy(QUrl::fromLocalFile(run.dffEditedPath));
    run.next(64);
}

// Phase 64: the copy read back, again on every tick until the artwork page
// shows its picture; then ASCII title and artist, reviewed for "sync".
void reviewDffSync(RichWorkflowContext& run)
{
    run.dffEditedBytes = readFileBytes(run.dffEditedPath);
    run.check("dffCopyReadbackAndOriginal", readFileBytes(run.dffReviewPath) == run.dffReviewBytes
                                                && run.field("title") == kDffUnicodeTitle && run.pictureCount() == 1
                                                && nativeDffTitle(run) == kNativeTitle);
    run.click("metadataArtworkTab");
    if (!run.artworkPreviewReady())
        return;
    run.check("dffLoadedArtworkPreview", true);
    run.shot(QStringLiteral("dff-artwork"));
    run.click("metadataFieldsTab");
    if (!run.editRichText("titleField", kAsciiTitle) || !run.editRichText("artistField", kAsciiArtist))
        return;
    run.click("metadataDFFTab");
    run.choose("dffNativePolicy", 1);
    run.click("dffNativePreview");
    run.next(65);
}

// Phase 65: the "sync" result, applied and written through the review that
// a staged native choice asks for even with "confirmWrite" off.
void writeDffSync(RichWorkflowContext& run)
{
    run.check("dffSyncReview", textOf(run, "dffNativeAftertitle") == kAsciiTitle
                                   && textOf(run, "dffNativeAfterartist") == kAsciiArtist);
    acknowledgeAndApplyDffReview(run);
    run.document->setSetting(QStringLiteral("confirmWrite"), false);
    run.writeThroughReview(QStringLiteral("dffForcedWriteReview"), QStringLiteral("dff-write-review"));
    run.next(66);
}

// Phase 66: the write read back with its backup; "remove" reviewed.
void reviewDffRemoval(RichWorkflowContext& run)
{
    run.check("dffWriteReadbackAndBackup", readFileBytes(run.document->lastBackupPath()) == run.dffEditedBytes
                                               && readFileBytes(run.dffReviewPath) == run.dffReviewBytes
                                               && nativeDffTitle(run) == kAsciiTitle
                                               && run.pictureCount() == 1);
    run.dffEditedBytes = readFileBytes(run.dffEditedPath);
    run.choose("dffNativePolicy", 2);
    run.click("dffNativePreview");
    run.next(67);
}

// Phase 67: the removal applied and written.
void writeDffRemoval(RichWorkflowContext& run)
{
    run.check("dffRemovalReview", textOf(run, "dffNativeAftertitle") == QLatin1String("(Absent)"));
    acknowledgeAndApplyDffReview(run);
    run.click("metaWriteButton");
    run.click("confirmMetaWriteButton");
    run.next(68);
}

// Phase 68: the removal read back; the variant of an unknown format version,
// opened.
void openDffFutureVariant(RichWorkflowContext& run)
{
    run.check("dffRemovalPreservesPrimaryAndBackup",
              readFileBytes(run.document->lastBackupPath()) == run.dffEditedBytes && nativeDffFields(run).isEmpty()
                  && run.field("title") == kAsciiTitle && run.pictureCount() == 1);
    run.dffFutureBytes = seedDffFutureFixture(readFileBytes(run.dffEditedPath));
    if (run.dffFutureBytes.isEmpty() || !writeFixtureBytes(run.dffFuturePath, run.dffFutureBytes)) {
        run.finishRichWorkflow(QStringLiteral("Cannot prepare readonly DFF fixture"));
        return;
    }
    run.open(run.dffFuturePath);
    run.next(69);
}

// Phase 69: the variant is read only; its exact copy.
void copyDffFutureVariant(RichWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.check("dffReadonlyControls", document->metadataFrozen() && !document->dffNativeAvailable()
                                         && document->metadataSaveAllowed() && !enabled(run, "dffNativePreview"));
    run.shot(QStringLiteral("dff-readonly"));
    document->saveCopy(QUrl::fromLocalFile(run.dffExactPath));
    run.next(70);
}

// Phase 70, first half: the exact copy; the elementary streams go on in
// this tick.
void checkDffExactCopy(RichWorkflowContext& run)
{
    run.check("dffReadonlyExactCopy", readFileBytes(run.dffExactPath) == run.dffFutureBytes
                                          && readFileBytes(run.dffFuturePath) == run.dffFutureBytes
                                          && run.document->metadataFrozen());
    run.shot(QStringLiteral("dff-exact-copy"));
    run.continuePhase(70);
}

using Wait = bool (*)(const RichWorkflowContext&);
using Block = void (*)(RichWorkflowContext&);

void add(RichWorkflowContext& run, int number, Wait wait, Block block)
{
    run.phases.insert(number, {[&run, wait] { return wait(run); }, [&run, block] { block(run); }});
}

}  // namespace

QByteArray buildIsolatedDsfFixture()
{
    constexpr qsizetype dataBytes = kDsfBlockSize * kDsfBlocks;
    QByteArray bytes;
    bytes.reserve(kDsfFileSize);
    bytes.append("DSD ", 4);
    appendLe64(bytes, 28);
    appendLe64(bytes, kDsfFileSize);
    appendLe64(bytes, 0);
    bytes.append("fmt ", 4);
    appendLe64(bytes, kDsfFmtSize);
    appendLe32(bytes, 1);  // format version
    appendLe32(bytes, 0);  // DSD raw
    appendLe32(bytes, 1);  // channel type: mono
    appendLe32(bytes, 1);  // channel count
    appendLe32(bytes, kDsdRate);
    appendLe32(bytes, 1);  // bits per sample
    appendLe64(bytes, kDsfSamples);
    appendLe32(bytes, kDsfBlockSize);
    appendLe32(bytes, 0);  // reserved
    bytes.append("data", 4);
    appendLe64(bytes, 12 + dataBytes);
    bytes.append(dataBytes, kDsfSampleByte);
    return bytes;
}

QByteArray seedDsfReservedFixture(const QByteArray& written)
{
    QByteArray header;
    header.append("fmt ", 4);
    appendLe64(header, kDsfFmtSize);
    return seeded(written, kDsfFmtOffset, header, kDsfReservedOffset, kDsfReservedSeed);
}

QByteArray seedDffFutureFixture(const QByteArray& written)
{
    if (!written.startsWith("FRM8") || written.mid(12, 4) != "DSD ")
        return {};
    return seeded(written, kDffVersionChunkOffset, QByteArrayLiteral("FVER"), kDffVersionSeedOffset, kDffVersionSeed);
}

QString dffFormatFixturePath(const QString& smokeFixturePath)
{
    return QFileInfo(smokeFixturePath).dir().filePath(QStringLiteral("../formats/") + kDffFixtureName);
}

void registerRichDsdStages(RichWorkflowContext& run)
{
    run.secondHalves.insert(53, [&run] { isolateDsfFixture(run); });
    add(run, 54, [](const RichWorkflowContext& r) { return r.opened(r.dsfReviewPath); }, editDsfDraft);
    add(run, 55, [](const RichWorkflowContext& r) { return r.pictureCount() == 1; }, describeDsfPicture);
    add(run, 56, [](const RichWorkflowContext& r) { return r.clean() && r.opened(r.dsfEditedPath); }, writeDsfCopy);
    add(run, 57, [](const RichWorkflowContext& r) { return r.clean(); }, openDsfReservedVariant);
    add(run, 58, [](const RichWorkflowContext& r) { return r.opened(r.dsfReservedPath); }, copyDsfReservedVariant);
    add(run, 59, [](const RichWorkflowContext& r) { return r.clean() && r.opened(r.dsfExactCopyPath); },
        isolateDffFixture);
    add(run, 60, [](const RichWorkflowContext& r) { return r.opened(r.dffReviewPath); }, editDffDraft);
    add(run, 61, [](const RichWorkflowContext& r) { return r.pictureCount() == 1; }, reviewDffKeep);
    add(run, 62, dffReviewReady, applyAndClearDffKeep);
    add(run, 63, dffReviewReady, saveDffCopy);
    add(run, 64, [](const RichWorkflowContext& r) { return r.clean() && r.opened(r.dffEditedPath); }, reviewDffSync);
    add(run, 65, dffReviewReady, writeDffSync);
    add(run, 66, [](const RichWorkflowContext& r) { return r.clean(); }, reviewDffRemoval);
    add(run, 67, dffReviewReady, writeDffRemoval);
    add(run, 68, [](const RichWorkflowContext& r) { return r.clean(); }, openDffFutureVariant);
    add(run, 69, [](const RichWorkflowContext& r) { return r.opened(r.dffFuturePath); }, copyDffFutureVariant);
    add(run, 70, [](const RichWorkflowContext& r) { return r.clean() && r.opened(r.dffExactPath); },
        checkDffExactCopy);
}

}  // namespace sablecrest::scripted
