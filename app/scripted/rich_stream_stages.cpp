// The rich metadata run's stream stages: the elementary streams, TAK and the
// end of the run (phases 70-86).
//
// Both stages loop over fixtures read from "../formats/" beside the smoke
// fixture. Each pass isolates one fixture, edits it, makes a Save Copy and
// writes that copy in place, checking every backup against the bytes the
// copy had just before the write.
//   71-80  the seven elementary streams (MP2, AC-3, E-AC-3, TTA): rich
//          fields, native playback, ID3v2.3 conversion, ID3v1.1 trailer
//          sync and removal.
//   81-86  the two TAK files: rich fields, a Save Copy that keeps the whole
//          source as its prefix, native playback, a title write and an
//          artwork removal; then the run ends.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include "core/file_records.h"
#include "document/audio_document.h"
#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

namespace {

// The capability checks in phases 71 and 81 compare the size of the document's writable field list
// with this number, so both loops expect the same set size.
constexpr int kWritableFieldCount = 22;
// Entries of the compatibility and trailing-tag choices.
constexpr int kId3v23Version = 0;
// Phase 76 picks this entry and phase 78 the removal entry, both in the secondaryAction control.
// The numbers are positions, so reordering the choices would break them.
constexpr int kSynchronizeId3v11 = 0;
constexpr int kRemoveId3v1 = 2;

// Non-ASCII text, so the read-backs after the copy and the conversion also check that Unicode
// survives.
const QString kRawComposer = QStringLiteral("Raw Composer 日本語");
const QString kRawNoteKey = QStringLiteral("RAW-NOTE");
const QStringList kRawNoteValues{QStringLiteral("Raw Unicode 日本語")};
// Nine characters, well inside the 30 bytes of an ID3v1 title, so phase 78 can compare the
// trailer's title with it unshortened.
const QString kRawTitle = QStringLiteral("Raw title");

const QString kTakComposer = QStringLiteral("TAK Composer 日本語");
const QString kTakNoteKey = QStringLiteral("TAK-NOTE");
const QStringList kTakNoteValues{QStringLiteral("TAK Unicode 日本語")};
// Typed in phase 84, after the copy exists, so that the TAK loop has an edit to write in place.
const QString kTakTitle = QStringLiteral("TAK edited title");

// A shared format fixture: "../formats/" beside the smoke fixture's folder.
QString formatFixture(const RichWorkflowContext& run, const QString& name)
{
    // Joined as text, without resolving the "..": a smoke fixture in /data/smoke gives
    // /data/smoke/../formats/ followed by the name.
    return QFileInfo(run.smokeFixturePath).dir().filePath(QStringLiteral("../formats/") + name);
}

// Copies the shared fixture `name` to `path`, keeps its bytes and opens the
// copy; false when the copy fails.
bool openFormatFixture(RichWorkflowContext& run, const QString& name, const QString& path, QByteArray& bytes)
{
    // QFile::copy does not overwrite, so an existing file at `path` also gives false. The fixture
    // index in the target names keeps the passes apart.
    if (!QFile::copy(formatFixture(run, name), path))
        return false;
    // Read before the document opens the copy, so the baseline cannot include anything the
    // document does to it.
    bytes = readFileBytes(path);
    run.open(path);
    // True means that the copy was made and the open requested. Phases 71 and 81 wait for opened()
    // before they use the document.
    return true;
}

// Stores a false result just like a true one and returns nothing, so the phase carries on after a
// fact that does not hold.
void record(RichWorkflowContext& run, const QString& key, bool holds)
{
    run.evidence.insert(key, holds);
}

// A missing entry reads as an empty list and so gives false.
bool writesTwentyTwoFields(const RichWorkflowContext& run)
{
    const QStringList writable = run.document->metadataDetails().value(QStringLiteral("writableFields")).toStringList();
    return writable.size() == kWritableFieldCount;
}

// An empty report reads as not ready, so the phases that poll this simply keep waiting.
bool reportReady(const QVariantMap& report)
{
    return report.value(QStringLiteral("ready")).toBool();
}

// The last write's backup holds exactly `before`.
bool backupEquals(const RichWorkflowContext& run, const QByteArray& before)
{
    // Callers must have read `before` from disk ahead of the write; afterwards the file itself no
    // longer holds those bytes.
    return readFileBytes(run.document->lastBackupPath()) == before;
}

bool confirmationVisible(const RichWorkflowContext& run)
{
    return run.read("writeConfirmation", "visible").toBool();
}

// The playback facts of the fixture that has just played.
QJsonObject playbackRecord(const RichWorkflowContext& run, const QString& file, bool withFormat)
{
    // Called after a fixture has played and before the next count starts, because the buffer count
    // belongs to the latest playback.
    QJsonObject entry{{QStringLiteral("file"), file}};
    // The elementary loop asks for the label because its formats differ; the TAK loop has already
    // checked its label in phase 81.
    if (withFormat)
        entry.insert(QStringLiteral("format"), run.document->formatLabel());
    entry.insert(QStringLiteral("decodedBuffers"), run.decodedBufferCount());
    entry.insert(QStringLiteral("duration"), qint64(run.document->duration()));
    return entry;
}

// Starts playback of the current file, counting its decoded buffers from 0.
void startCountedPlayback(RichWorkflowContext& run)
{
    // Reset before playback starts; otherwise buffers from the previous fixture would satisfy
    // playedSomething() at once.
    run.decodedBuffers.restart();
    run.document->togglePlayback();
}

// Needs a decoded buffer as well as a known duration, so a duration taken from the file alone does
// not count as playback.
bool playedSomething(const RichWorkflowContext& run)
{
    return run.decodedBufferCount() > 0 && run.document->duration() > 0;
}

// The extended field, the custom field and the picture both loops add
// before their Save Copy; false once the run has ended (a missing text
// control).
bool enterComposerNoteAndArtwork(RichWorkflowContext& run, const QString& composer, const QString& noteKey,
                                 const QString& noteValue)
{
    run.click("metadataMoreTab");
    if (!run.editRichText("composerField", composer))
        return false;
    enterCustomFields(run, {{noteKey, noteValue}});
    // The result of the custom field entry is not returned here, so the finished flag tells
    // whether a missing control ended the run in the meantime.
    if (run.finished)
        return false;
    // Does not wait for the picture; saveCopyOnceArtworkShows() does that in the next phase.
    run.document->importArtwork(QUrl::fromLocalFile(run.frontArtworkPath));
    return true;
}

// Once the imported picture is in the draft: Save Copy to `target` (the
// path is read when the phase runs), then phase `nextPhase`.
RichPhase saveCopyOnceArtworkShows(RichWorkflowContext& run, const QString& target, int nextPhase)
{
    // The lambda holds `target` by reference, because the path is still unset at registration and
    // changes with each fixture. Pass a member of the context, not a temporary; `nextPhase` is
    // captured by value.
    return {[&run] { return run.pictureCount() == 1; },
            [&run, &target, nextPhase] {
                run.document->saveCopy(QUrl::fromLocalFile(target));
                run.next(nextPhase);
            }};
}

// --- Elementary streams --------------------------------------------------

bool isolateRawFormatFixture(RichWorkflowContext& run)
{
    // Gives the current fixture its own pair of paths, keeping its suffix: index 2 with a name
    // ending in .ac3 yields raw-source-2.ac3 and raw-edited-2.ac3. The source stays untouched for
    // later comparison, and the edited path receives the Save Copy.
    const QString name = run.rawFixtureNames.at(run.rawFixtureIndex);
    const QString suffix = QFileInfo(name).suffix();
    run.rawSourcePath = run.fixturePath(QStringLiteral("raw-source-%1.%2").arg(run.rawFixtureIndex).arg(suffix));
    run.rawEditedPath = run.fixturePath(QStringLiteral("raw-edited-%1.%2").arg(run.rawFixtureIndex).arg(suffix));
    return openFormatFixture(run, name, run.rawSourcePath, run.rawSourceBytes);
}

// Puts the fixture index into the evidence key so that passes do not overwrite one another: index
// 3 with "loadedArtwork" gives elementary_3_loadedArtwork.
QString rawKey(const RichWorkflowContext& run, const char* suffix)
{
    return QStringLiteral("elementary_%1_").arg(run.rawFixtureIndex) + QLatin1String(suffix);
}

QString rawShot(const RichWorkflowContext& run, const char* name)
{
    return QLatin1String(name) + QString::number(run.rawFixtureIndex);
}

bool rawNoteKept(const RichWorkflowContext& run)
{
    return run.customFieldHasValues(kRawNoteKey, kRawNoteValues);
}

// A missing key gives an empty map, so chained lookups end in an empty value instead of failing.
QVariantMap nestedMap(const QVariantMap& map, const char* key)
{
    return map.value(QLatin1String(key)).toMap();
}

// Declared ahead because the end of the elementary loop starts the TAK loop, whose functions are
// defined further down.
bool isolateTakFixture(RichWorkflowContext& run);

// End of phase 80: the next elementary fixture, or the TAK loop.
void advanceElementary(RichWorkflowContext& run)
{
    // Moves on before testing: with seven names, index 5 becomes 6 and loops back to phase 71,
    // while index 6 becomes 7 and falls through to TAK.
    ++run.rawFixtureIndex;
    if (run.rawFixtureIndex < run.rawFixtureNames.size()) {
        if (isolateRawFormatFixture(run))
            run.next(71);
        else
            run.finishRichWorkflow(QStringLiteral("Cannot isolate next elementary fixture"));
        return;
    }
    // Inserted once the loop is over, when the array has gained its entry from phase 74 of each
    // pass.
    run.evidence.insert(QStringLiteral("elementaryNativePlayback"), run.rawFormatResults);
    record(run, QStringLiteral("allElementaryVariantsVerified"),
           run.rawFormatResults.size() == run.rawFixtureNames.size());
    // The TAK index is not set here, so the second loop relies on it still being at the first
    // fixture.
    if (isolateTakFixture(run))
        run.next(81);
    else
        run.finishRichWorkflow(QStringLiteral("Cannot isolate TAK fixture"));
}

// Registers one set of phases that serves each elementary fixture in turn. The lambdas read paths,
// bytes and index from the context when they run, so isolating another fixture and returning to
// phase 71 is enough to repeat the loop.
void registerElementaryLoop(RichWorkflowContext& run)
{
    // Entry to the loop, hung on the second half of phase 70. It resets the index and isolates the
    // first fixture; if the copy fails, the run ends with a message.
    run.secondHalves[70] = [&run] {
        run.rawFixtureIndex = 0;
        if (isolateRawFormatFixture(run))
            run.next(71);
        else
            run.finishRichWorkflow(QStringLiteral("Cannot isolate elementary fixture"));
    };

    // Waits for the isolated source itself to be open, so edits cannot go into the previously open
    // file.
    run.phases[71] = {[&run] { return run.opened(run.rawSourcePath); },
                      [&run] {
                          record(run, rawKey(run, "richCapabilities"),
                                 run.document->secondaryAvailable() && run.document->compatibilityAvailable()
                                     && run.document->artworkWritable() && writesTwentyTwoFields(run));
                          run.click("metadataFieldsTab");
                          // Fills the basic fields first; a false result means that the run has
                          // ended, so no next phase is set. The title typed here is what the ID3v1
                          // sync must later reproduce.
                          if (!run.editRichText("titleField", kRawTitle)
                              || !run.editRichText("artistField", QStringLiteral("Raw artist"))
                              || !run.editRichText("genreField", QStringLiteral("Rock")))
                              return;
                          if (enterComposerNoteAndArtwork(run, kRawComposer, kRawNoteKey, kRawNoteValues.first()))
                              run.next(72);
                      }};

    run.phases[72] = saveCopyOnceArtworkShows(run, run.rawEditedPath, 73);

    // Needs both tests: opened() shows that the copy is now the current file, and clean() that no
    // draft is left over.
    run.phases[73]
        = {[&run] { return run.clean() && run.opened(run.rawEditedPath); },
           [&run] {
               // Save Copy must leave the source byte for byte as it was, while the copy carries
               // the draft's fields and its picture.
               record(run, rawKey(run, "copyOriginalAndRichReadback"),
                      readFileBytes(run.rawSourcePath) == run.rawSourceBytes
                          && run.field("composer") == kRawComposer && rawNoteKept(run) && run.pictureCount() == 1);
               // The baseline for the first write in place: phase 76 expects the backup to hold
               // these bytes. A repeated tick reads the same file again, as nothing is written
               // before phase 75.
               run.rawEditedBytes = readFileBytes(run.rawEditedPath);
               run.click("metadataArtworkTab");
               // Until the preview has loaded the picture, the whole phase
               // runs again on the next tick.
               if (!run.artworkPreviewReady())
                   return;
               // Reached after the preview test above has passed, so true is the observed result.
               record(run, rawKey(run, "loadedArtwork"), true);
               run.shot(rawShot(run, "elementary-artwork-"));
               startCountedPlayback(run);
               run.next(74);
           }};

    run.phases[74]
        = {[&run] { return playedSomething(run); },
           [&run] {
               // Stops before the facts are noted and before the conversion is set up, so playback
               // does not run on into the write.
               run.document->stopPlayback();
               run.rawFormatResults.append(playbackRecord(run, run.rawFixtureNames.at(run.rawFixtureIndex), true));
               run.click("metadataCompatibilityTab");
               // The version must be chosen before the preview is requested, because phase 75
               // waits for the report and stages from it.
               run.choose("compatibilityVersion", kId3v23Version);
               run.click("previewCompatibilityButton");
               run.next(75);
           }};

    run.phases[75] = {[&run] { return reportReady(run.document->compatibilityReport()); },
                      [&run] {
                          run.click("reviewCompatibilityPageButton");
                          run.click("stageCompatibilityButton");
                          // A staged conversion must also freeze the metadata, so both flags are
                          // checked together.
                          record(run, rawKey(run, "conversionDraftFrozen"),
                                 run.document->metadataFrozen() && run.document->compatibilityStaged());
                          // Switches the ordinary write confirmation off on purpose: if the dialog
                          // still appears, the conversion itself forced it. The setting stays off
                          // for the trailer writes in phases 77 and 79.
                          run.document->setSetting(QStringLiteral("confirmWrite"), false);
                          run.click("metaWriteButton");
                          record(run, rawKey(run, "conversionForcedReview"), confirmationVisible(run));
                          run.shot(rawShot(run, "elementary-conversion-"));
                          run.click("confirmMetaWriteButton");
                          run.next(76);
                      }};

    // Clean means that the conversion has been written. Version 3 in the snapshot stands for
    // ID3v2.3, and the composer, note and picture must have come through the change of version.
    run.phases[76]
        = {[&run] { return run.clean(); },
           [&run] {
               record(run, rawKey(run, "conversionBackupAndRichReadback"),
                      run.snapshot().id3Version == 3 && backupEquals(run, run.rawEditedBytes)
                          && run.field("composer") == kRawComposer && rawNoteKept(run) && run.pictureCount() == 1);
               // Moves the baseline forward to the converted file, since the next backup is made
               // from that and not from the Save Copy.
               run.rawEditedBytes = readFileBytes(run.rawEditedPath);
               run.click("metadataID3v1Tab");
               run.choose("secondaryAction", kSynchronizeId3v11);
               // Requests the trailer report that phase 77 waits for; staging follows once it is
               // ready.
               run.click("reviewSecondaryButton");
               run.next(77);
           }};

    run.phases[77] = {[&run] { return reportReady(run.document->secondaryReport()); },
                      [&run] {
                          run.click("stageSecondaryButton");
                          run.click("metaWriteButton");
                          // The confirmation setting is still off from phase 75, so a visible
                          // dialog shows that trailer changes force a review too.
                          record(run, rawKey(run, "secondaryForcedReview"), confirmationVisible(run));
                          run.shot(rawShot(run, "elementary-id3v1-"));
                          run.click("confirmMetaWriteButton");
                          run.next(78);
                      }};

    run.phases[78]
        = {[&run] { return run.clean(); },
           [&run] {
               // Reads the trailer as a nested map: id3v1, then fields, then title. If a level is
               // missing, the title comes out empty and the check fails.
               const QVariantMap trailer = nestedMap(run.document->originalMetadata(), "id3v1");
               record(run, rawKey(run, "secondarySyncReadbackAndBackup"),
                      backupEquals(run, run.rawEditedBytes)
                          && nestedMap(trailer, "fields").value(QStringLiteral("title")).toString() == kRawTitle
                          && run.pictureCount() == 1);
               // Baseline for the removal: phase 80 expects its backup to hold the file with the
               // trailer still in place.
               run.rawEditedBytes = readFileBytes(run.rawEditedPath);
               run.choose("secondaryAction", kRemoveId3v1);
               run.click("reviewSecondaryButton");
               run.next(79);
           }};

    // The same steps as phase 77 for the removal, without recording the dialog again. The confirm
    // click is still needed to let the write go ahead.
    run.phases[79] = {[&run] { return reportReady(run.document->secondaryReport()); },
                      [&run] {
                          run.click("stageSecondaryButton");
                          run.click("metaWriteButton");
                          run.click("confirmMetaWriteButton");
                          run.next(80);
                      }};

    // Closes the pass: the trailer is gone, the rich note and picture are kept, and the source
    // still equals the bytes read at isolation after the copy and three writes in place.
    run.phases[80]
        = {[&run] { return run.clean(); },
           [&run] {
               const QVariantMap trailer = nestedMap(run.document->originalMetadata(), "id3v1");
               record(run, rawKey(run, "secondaryRemovalAndOriginal"),
                      backupEquals(run, run.rawEditedBytes) && !trailer.value(QStringLiteral("present")).toBool()
                          && readFileBytes(run.rawSourcePath) == run.rawSourceBytes && rawNoteKept(run)
                          && run.pictureCount() == 1);
               // Must come last, because it changes the fixture index and the paths that the
               // checks above depend on.
               advanceElementary(run);
           }};
}

// --- TAK ---------------------------------------------------------------

bool isolateTakFixture(RichWorkflowContext& run)
{
    // Like the elementary version but with a fixed .tak suffix: index 1 gives tak-source-1.tak and
    // tak-copy-1.tak.
    const QString name = run.takFixtureNames.at(run.takFixtureIndex);
    run.takSourcePath = run.fixturePath(QStringLiteral("tak-source-%1.tak").arg(run.takFixtureIndex));
    run.takCopyPath = run.fixturePath(QStringLiteral("tak-copy-%1.tak").arg(run.takFixtureIndex));
    return openFormatFixture(run, name, run.takSourcePath, run.takSourceBytes);
}

QString takKey(const RichWorkflowContext& run, const char* suffix)
{
    return QStringLiteral("tak_%1_").arg(run.takFixtureIndex) + QLatin1String(suffix);
}

QString takShot(const RichWorkflowContext& run, const char* name)
{
    return QLatin1String(name) + QString::number(run.takFixtureIndex);
}

bool takNoteKept(const RichWorkflowContext& run)
{
    return run.customFieldHasValues(kTakNoteKey, kTakNoteValues);
}

// Reads the file from disk on each call, so it also notices a change made after an earlier check.
bool takSourceUnchanged(const RichWorkflowContext& run)
{
    return readFileBytes(run.takSourcePath) == run.takSourceBytes;
}

// End of phase 86: the second TAK fixture, or the end of the run.
void advanceTak(RichWorkflowContext& run)
{
    // With two names, index 0 becomes 1 and returns to phase 81; index 1 becomes 2 and ends the
    // run.
    ++run.takFixtureIndex;
    if (run.takFixtureIndex < run.takFixtureNames.size()) {
        if (isolateTakFixture(run))
            run.next(81);
        else
            run.finishRichWorkflow(QStringLiteral("Cannot isolate next TAK variant"));
        return;
    }
    // The results go into the evidence before finishRichWorkflow(), which ends the run.
    run.evidence.insert(QStringLiteral("takNativePlayback"), run.takResults);
    record(run, QStringLiteral("allTakVariantsVerified"), run.takResults.size() == run.takFixtureNames.size());
    run.finishRichWorkflow(QString());
}

// Shorter than the elementary loop: phase 81 expects no secondary tag here, so there are no
// conversion or trailer phases. The context is held by reference and must outlive the registered
// lambdas.
void registerTakLoop(RichWorkflowContext& run)
{
    run.phases[81] = {[&run] { return run.opened(run.takSourcePath); },
                      [&run] {
                          record(run, takKey(run, "richCapabilities"),
                                 run.document->formatLabel() == QLatin1String("TAK") && run.document->artworkWritable()
                                     && writesTwentyTwoFields(run) && !run.document->secondaryAvailable());
                          if (enterComposerNoteAndArtwork(run, kTakComposer, kTakNoteKey, kTakNoteValues.first()))
                              run.next(82);
                      }};

    // Hands over the path member itself, which isolateTakFixture() fills in before this phase can
    // run.
    run.phases[82] = saveCopyOnceArtworkShows(run, run.takCopyPath, 83);

    run.phases[83]
        = {[&run] { return run.clean() && run.opened(run.takCopyPath); },
           [&run] {
               // The copy must begin with the entire source, so new metadata may only follow it:
               // for a source of 1000 bytes, the first 1000 bytes of the copy must be identical to
               // it.
               record(run, takKey(run, "copyAndNativeBytes"),
                      takSourceUnchanged(run) && readFileBytes(run.takCopyPath).startsWith(run.takSourceBytes)
                          && run.field("composer") == kTakComposer && takNoteKept(run));
               // The bytes that the backup of the title write must hold, compared in phase 85.
               run.takCopyBytes = readFileBytes(run.takCopyPath);
               run.click("metadataArtworkTab");
               // As in phase 73: again next tick until the picture has loaded.
               if (!run.artworkPreviewReady())
                   return;
               run.shot(takShot(run, "tak-artwork-"));
               startCountedPlayback(run);
               run.next(84);
           }};

    run.phases[84]
        = {[&run] { return playedSomething(run); },
           [&run] {
               run.document->stopPlayback();
               run.takResults.append(playbackRecord(run, run.takFixtureNames.at(run.takFixtureIndex), false));
               // The title is edited after playback, so the write that follows changes the saved
               // copy and not the source.
               run.click("metadataFieldsTab");
               if (!run.editRichText("titleField", kTakTitle))
                   return;
               // Turned back on because the elementary loop left it off, and this ordinary title
               // write is expected to show the dialog.
               run.document->setSetting(QStringLiteral("confirmWrite"), true);
               run.click("metaWriteButton");
               record(run, QStringLiteral("tak_%1_writeReview").arg(run.takFixtureIndex), confirmationVisible(run));
               run.shot(takShot(run, "tak-write-"));
               run.click("confirmMetaWriteButton");
               run.next(85);
           }};

    run.phases[85] = {[&run] { return run.clean(); },
                      [&run] {
                          // Besides the new title, the picture and the note must survive, so a
                          // write that dropped the other metadata would show up here.
                          record(run, QStringLiteral("tak_%1_writeBackupAndRich").arg(run.takFixtureIndex),
                                 backupEquals(run, run.takCopyBytes) && takSourceUnchanged(run) && takNoteKept(run)
                                     && run.pictureCount() == 1 && run.field("title") == kTakTitle);
                          // Renewed after the title write and before the removal, because the next
                          // backup must include the new title.
                          run.takCopyBytes = readFileBytes(run.takCopyPath);
                          // Index 0 is the one picture present, as the record above checks, so
                          // phase 86 expects a count of zero.
                          run.document->removeArtwork(0);
                          run.click("metaWriteButton");
                          // The confirmation setting is still on from phase 84, so the write has
                          // to be confirmed again.
                          run.click("confirmMetaWriteButton");
                          run.next(86);
                      }};

    // Checks that removing the picture took nothing else along: the note remains and the source is
    // untouched. The backup must still equal the copy as it was with its picture.
    run.phases[86] = {[&run] { return run.clean(); },
                      [&run] {
                          record(run, QStringLiteral("tak_%1_removeArtworkBackup").arg(run.takFixtureIndex),
                                 backupEquals(run, run.takCopyBytes) && run.pictureCount() == 0
                                     && takSourceUnchanged(run) && takNoteKept(run));
                          advanceTak(run);
                      }};
}

}  // namespace

// Fills the second half of phase 70 and slots 71 to 86; nothing runs yet. The two loops use
// separate slots, so the order of these calls does not matter, and control passes between them in
// advanceElementary().
void registerRichStreamStages(RichWorkflowContext& run)
{
    registerElementaryLoop(run);
    registerTakLoop(run);
}

}  // namespace sablecrest::scripted
