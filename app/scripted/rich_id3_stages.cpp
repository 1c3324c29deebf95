// The rich metadata run's ID3 stages (phases 9-35 and the check that opens
// phase 36):
//   - conversion: an MP3 whose tag carries a TMOO frame, which ID3v2.3 cannot
//     hold, is reviewed for ID3v2.3 with UTF-16 text, the frame archived,
//     staged, cleared, reviewed again and written through the forced review;
//   - trailing ID3v1: an ID3v1.1 tail that differs from the leading tag is
//     shown, fills the empty title, is synchronised with an explicit Latin-1
//     artist, written, and finally removed;
//   - legacy ID3v2.2: an unsynchronised ID3v2.2 tag with an opaque frame is
//     admitted read-only, acknowledged, archived whole and written as
//     ordinary ID3v2.4;
// with compact 800 x 640 checks that the actions of each panel stay above the
// status footer. The conversion fixture is made in the tick that ends phase 8
// (the MP3 stage hands over with continuePhase(8)); the MP4 stage goes on in
// the tick that opens phase 36.

#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/file_records.h"
#include "document/audio_document.h"
#include "scripted/rich_id3_fixtures.h"
#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

// ---------------------------------------------------------------------------
// Fixture bytes

QByteArray id3SyncsafeSize(quint32 size)
{
    // Each byte keeps 7 bits, so its top bit stays 0. Size 300 gives 00 00 02 2C: 300 >> 7 is 2
    // and the low 7 bits are 44. The masks silently drop bits 28 and above, which is why
    // buildConversionFixture checks the body size before it calls this.
    QByteArray bytes(4, '\0');
    bytes[0] = char((size >> 21) & 0x7f);
    bytes[1] = char((size >> 14) & 0x7f);
    bytes[2] = char((size >> 7) & 0x7f);
    bytes[3] = char(size & 0x7f);
    return bytes;
}

namespace {

// The largest size four 7-bit bytes can say.
constexpr qint64 kMaxTagBody = (qint64(1) << 28) - 1;

// `text` written at `offset` of a 128-byte ID3v1 tail.
void place(QByteArray& tail, int offset, const QByteArray& text)
{
    // Overwrites as many bytes as `text` has, so the tail keeps its 128 bytes as long as `offset`
    // plus the text length stays within them. No terminator is written; the zero fill behind the
    // text ends it.
    tail.replace(offset, text.size(), text);
}

QByteArray id3v1Tail()
{
    // The zero fill is what leaves the fields that no caller sets empty.
    QByteArray tail(128, '\0');
    place(tail, 0, "TAG");
    return tail;
}

}  // namespace

ConversionFixture buildConversionFixture(const QByteArray& file, qint64 audioOffset)
{
    // 10 is the length of an ID3v2 header, so a smaller offset would lie inside the header and
    // make the length passed to mid() below negative. An offset equal to the file size is accepted
    // and gives a fixture without audio.
    if (!file.startsWith("ID3") || audioOffset < 10 || audioOffset > file.size())
        return {};
    // "TMOO", size 6, no flags, UTF-8 "Happy".
    const QByteArray mood = QByteArray("TMOO") + QByteArray::fromHex("000000060000") + '\x03' + QByteArray("Happy");
    // The body leaves out the 10 header bytes, as the size field of an ID3v2 tag does. The added
    // frame is 16 bytes long: a 10-byte frame header, the encoding byte and five letters.
    const QByteArray body = file.mid(10, audioOffset - 10) + mood;
    if (body.size() > kMaxTagBody)
        return {};
    // With `audioOffset` 1034 the old body is 1024 bytes and the new one 1040, so the size is
    // written as 00 00 08 10 and the audio starts at 1050.
    ConversionFixture fixture;
    // The six bytes kept are "ID3", the two version bytes and the flags, so the new tag has the
    // version and flags of the source. Only the size is replaced; leaving the old one would make a
    // reader look for audio 16 bytes too early.
    fixture.bytes = file.left(6) + id3SyncsafeSize(quint32(body.size())) + body + file.mid(audioOffset);
    fixture.audioOffset = body.size() + 10;
    return fixture;
}

QByteArray buildSecondaryId3v1Tail()
{
    QByteArray tail = id3v1Tail();
    // The title starts behind the 3 bytes of "TAG". Title, artist and album take 30 bytes each,
    // which puts the year at 3 + 90 = 93. The artist stays blank, and the fill check of phase 18
    // relies on that.
    place(tail, 3, "Legacy title");
    place(tail, 93, "1998");
    // Byte 125 stays 0: the ID3v1.1 track form.
    tail[126] = char(7);
    tail[127] = char(17);
    return tail;
}

QByteArray unsynchroniseId3(const QByteArray& data)
{
    QByteArray out;
    // Room for about one inserted byte in 64, to save reallocations. It is no limit: append()
    // grows the array when more are needed.
    out.reserve(data.size() + data.size() / 64 + 1);
    for (qsizetype i = 0; i < data.size(); ++i) {
        out.append(data[i]);
        if (quint8(data[i]) != 0xff)
            continue;
        // The test looks at the next input byte, not at `out`, so an inserted 00 never causes
        // another. FF E0 becomes FF 00 E0, FF 00 becomes FF 00 00, FF 41 stays as it is, and a
        // final FF FF becomes FF 00 FF 00. The end is tested first, so data[i + 1] is not read
        // past the last byte.
        if (i + 1 == data.size() || quint8(data[i + 1]) == 0x00 || quint8(data[i + 1]) >= 0xe0)
            out.append('\0');
    }
    return out;
}

QByteArray buildLegacyId3v22Tag(const QByteArray& picture)
{
    // The leading 00 of the text frames marks Latin-1. In PIC the six bytes are the encoding,
    // "PNG", picture type 3 (front cover) and the end of an empty description. ZZZ ends in FF E0
    // so that at least one byte has to be inserted whatever the picture holds.
    const QByteArray frames = buildId3v22Frame("TT2", QByteArray(1, '\0') + "Legacy title")
                              + buildId3v22Frame("TP1", QByteArray(1, '\0') + "Legacy artist")
                              + buildId3v22Frame("PIC", QByteArray::fromHex("00504e470300") + picture)
                              + buildId3v22Frame("ZZZ", QByteArray("opaque") + QByteArray::fromHex("ffe0"));
    // The frames are joined first and unsynchronised as one block, so an FF at the end of one
    // frame is judged by the first byte of the next.
    const QByteArray data = unsynchroniseId3(frames);
    // The header bytes are major version 2, revision 0 and flags 80, the unsynchronisation bit.
    // The size is taken after the insertion, so it counts the added zeros but not the 10 header
    // bytes.
    return QByteArray("ID3") + QByteArray::fromHex("020080") + id3SyncsafeSize(quint32(data.size())) + data;
}

QByteArray buildOlderId3v1Tail()
{
    QByteArray tail = id3v1Tail();
    place(tail, 3, "Older");
    return tail;
}

// ---------------------------------------------------------------------------
// The stages

namespace {

// More than this since the restart: the dwell of the compact layouts and of
// the decision lists.
constexpr qint64 kDwellMs = 200;
constexpr qint64 kListDwellMs = 150;

QVariantMap compatibilityReport(const RichWorkflowContext& run)
{
    // Fetched again at each call, so a check made after a click reads the report as it is then,
    // not a copy from the start of the phase.
    return run.document->compatibilityReport();
}

QVariantMap secondaryReport(const RichWorkflowContext& run)
{
    return run.document->secondaryReport();
}

bool reportFlag(const QVariantMap& report, const char* key)
{
    // A missing key reads as false. An empty report is therefore neither "ok" nor "ready", and a
    // phase that waits for one of these flags also waits for the report itself.
    return report.value(QLatin1String(key)).toBool();
}

// The `index` of the first issue of a review; false when it lists none.
bool firstIssueIndex(const QVariantMap& report, int& index)
{
    // A report without an "issues" entry is handled like one with an empty list: the result is
    // false and `index` keeps its value.
    const QVariantList issues = report.value(QStringLiteral("issues")).toList();
    if (issues.isEmpty())
        return false;
    index = issues.first().toMap().value(QStringLiteral("index")).toInt();
    return true;
}

// Shows the decision of issue `index` in the list, records the index under
// `key` and gives the list time to settle from the restart.
void showIssue(RichWorkflowContext& run, const char* key, int index, int next)
{
    run.call("compatibilityDecisions", "showFrame", QVariant(index));
    // The next phase is a separate callback and cannot see this local index, so it is passed on
    // through the evidence, where archiveRecordedIssue reads it back.
    run.evidence.insert(QLatin1String(key), index);
    run.restart();
    run.next(next);
}

// The phase that chooses "Archive original" for the issue recorded under
// `key`; without its decision control the run ends with `missing`.
RichPhase archiveRecordedIssue(RichWorkflowContext& run, const char* key, const char* missing, int next)
{
    // The callbacks run after this function has returned. They copy the pointers `key` and
    // `missing`, so both must outlive the run, as the string literals given by the callers do;
    // `run` itself is held by reference.
    return {[&run] { return run.waited(kListDwellMs); },
            [&run, key, missing, next] {
                const int index = run.evidence.value(QLatin1String(key)).toInt(0);
                // The index is part of the control name: issue 2 is decided by
                // "compatibilityAction2". The array is kept in a local because its constData()
                // pointer is used twice below.
                const QByteArray name = QStringLiteral("compatibilityAction%1").arg(index).toLatin1();
                // Looked up before choosing, so that an absent control ends the run with a reason
                // of its own instead of leaving the next phase to wait for a report that cannot
                // become ready.
                if (!run.findRichControl(name.constData())) {
                    run.finishRichWorkflow(QLatin1String(missing));
                    return;
                }
                run.choose(name.constData(), 1);
                run.next(next);
            }};
}

// The bytes of `bytes` from `from` to `to` (exclusive); empty when the range
// does not lie inside them.
QByteArray slice(const QByteArray& bytes, qint64 from, qint64 to)
{
    // mid() would clip a bad range to what is there. Returning nothing instead keeps an offset
    // beyond the file from yielding a partial piece that is then compared as if it were the audio.
    if (from < 0 || to < from || to > bytes.size())
        return {};
    return bytes.mid(from, to - from);
}

// Writes a fixture and opens it; false (nothing opened) when not every byte
// reached the file.
bool writeAndOpen(RichWorkflowContext& run, const QString& path, const QByteArray& bytes)
{
    // The file is opened only after the whole write succeeded, so no phase goes on to examine a
    // truncated fixture.
    if (!writeFixtureBytes(path, bytes))
        return false;
    run.open(path);
    return true;
}

// --- Conversion -----------------------------------------------------------

void prepareConversionFixture(RichWorkflowContext& run)
{
    const FileSnapshot& snapshot = run.snapshot();
    // The snapshot describes the file that is open now, so its audio offset fits these bytes only.
    // Both must be used before writeAndOpen moves on to another file.
    const QByteArray current = readFileBytes(run.document->filePath());
    const ConversionFixture fixture = buildConversionFixture(current, snapshot.audioOffset);
    // Bytes and offset are kept in the run because phase 15 compares the written audio and the
    // backup with them, long after this local fixture is gone.
    run.conversionBytes = fixture.bytes;
    run.conversionAudioOffset = fixture.audioOffset;
    // A current file without a leading tag gives no fixture either.
    if (fixture.bytes.isEmpty() || !writeAndOpen(run, run.conversionReviewPath, run.conversionBytes)) {
        run.finishRichWorkflow(QStringLiteral("Cannot prepare isolated conversion fixture"));
        return;
    }
    run.next(9);
}

// Only stores callbacks; no phase runs here. Each phase pairs a condition with a body, and the
// body names the next phase or ends the run with a message. The lambdas hold `run` by reference,
// so it must outlive them.
void registerConversionStage(RichWorkflowContext& run)
{
    run.secondHalves[8] = [&run] { prepareConversionFixture(run); };

    run.phases[9] = {[&run] { return run.opened(run.conversionReviewPath); },
                     [&run] {
                         run.scrollToTop("metaScroll");
                         run.click("metadataCompatibilityTab");
                         // Entry 0 is ID3v2.3: phase 13 asks for version 3 directly and phase 15
                         // expects it in the written file. Entry 1, used in phase 28, leads to
                         // ID3v2.4.
                         run.choose("compatibilityVersion", 0);
                         run.click("previewCompatibilityButton");
                         run.next(10);
                     }};

    // Waits for a report of any kind, not for a ready one: the TMOO frame still needs a decision
    // here, so waiting for "ready" would never end.
    run.phases[10] = {[&run] { return !compatibilityReport(run).isEmpty(); },
                      [&run] {
                          const QVariantMap report = compatibilityReport(run);
                          // The report and the document must agree: the review is not ready, and
                          // the document itself refuses to stage it.
                          run.check("conversionRequiresExplicitChoice",
                                    !reportFlag(report, "ready") && !run.document->compatibilityCanStage());
                          run.shot(QStringLiteral("compatibility-issue"));
                          int index = 0;
                          if (!firstIssueIndex(report, index)) {
                              run.finishRichWorkflow(QStringLiteral("Conversion review lists no issue"));
                              return;
                          }
                          showIssue(run, "conversionIssueIndex", index, 11);
                      }};

    run.phases[11] = archiveRecordedIssue(run, "conversionIssueIndex", "Missing conversion issue control", 12);

    // Decides the recorded issue with "Archive original"; phase 12 then waits for the report to
    // turn ready.
    run.phases[12] = {[&run] { return reportFlag(compatibilityReport(run), "ready"); },
                      [&run] {
                          run.check("normalConversionActionsReachable", run.aboveFooter("stageCompatibilityButton"));
                          run.click("reviewCompatibilityPageButton");
                          run.click("stageCompatibilityButton");
                          AudioDocument* document = run.document;
                          // The one archive is the TMOO frame. Read-only is checked twice, at the
                          // title control and in the document's own answer for the artist, since
                          // either could be wrong alone.
                          run.check("conversionReviewStagesReadonlyDraft",
                                    document->compatibilityStaged()
                                        && compatibilityReport(run).value(QStringLiteral("archives")).toInt() == 1
                                        && run.read("titleField", "readOnly").toBool()
                                        && !document->fieldWritable(QStringLiteral("artist")));
                          run.shot(QStringLiteral("compatibility-staged"));
                          run.click("clearCompatibilityButton");
                          // Clearing has to leave no trace: the document counts as unchanged and
                          // the artist again has both of its values. It differs from the
                          // trailing-tag stage, where edits made before staging survive and the
                          // document stays dirty.
                          run.check("conversionClearRestoresDraft",
                                    !document->compatibilityStaged() && run.clean()
                                        && document->fieldValues(QStringLiteral("artist")).size() == 2);
                          // Clearing ended the first review, so a second one is asked for; phase
                          // 13 takes its issue index from that report and not from the evidence.
                          run.click("previewCompatibilityButton");
                          run.next(13);
                      }};

    run.phases[13] = {[&run] { return !compatibilityReport(run).isEmpty(); },
                      [&run] {
                          int index = 0;
                          if (!firstIssueIndex(compatibilityReport(run), index)) {
                              run.finishRichWorkflow(QStringLiteral("Conversion review lists no issue"));
                              return;
                          }
                          // This time the document is called directly instead of through the
                          // controls, which also sets the UTF-16 encoding. Resolutions are keyed
                          // by the issue index as text, so issue 0 is passed as "0" with the value
                          // "archive".
                          run.document->previewCompatibility(QVariantMap{
                              {QStringLiteral("version"), 3},
                              {QStringLiteral("encoding"), QStringLiteral("utf16")},
                              {QStringLiteral("resolutions"),
                               QVariantMap{{QString::number(index), QStringLiteral("archive")}}}});
                          run.next(14);
                      }};

    run.phases[14] = {[&run] { return reportFlag(compatibilityReport(run), "ready"); },
                      [&run] {
                          run.click("reviewCompatibilityPageButton");
                          run.click("stageCompatibilityButton");
                          // Must come before the write. With ordinary confirmation switched off, a
                          // review that still appears is due to the staged conversion and not to
                          // the user's setting. The trailing-tag stage relies on the same setting
                          // without making it again.
                          run.document->setSetting(QStringLiteral("confirmWrite"), false);
                          run.writeThroughReview(QStringLiteral("conversionForcesFinalWriteReview"),
                                             QStringLiteral("compatibility-write-review"));
                          run.next(15);
                      }};

    // The staged draft counts as a change, so a clean document is the sign that the write has
    // finished and the file can be read back.
    run.phases[15] = {[&run] { return run.clean(); },
                      [&run] {
                          const FileSnapshot& snapshot = run.snapshot();
                          const QByteArray written = readFileBytes(run.conversionReviewPath);
                          // The two tags differ in length, so each audio part is cut at its own
                          // file's offset before the comparison. The size test comes first because
                          // mid() beyond the end would just give nothing. The backup is compared
                          // whole, tag included, with the fixture as it was before the write.
                          run.check("conversionWrittenWithAudioAndBackupPreserved",
                                    snapshot.id3Version == 3 && !run.document->compatibilityStaged()
                                        && readFileBytes(run.document->lastBackupPath()) == run.conversionBytes
                                        && snapshot.audioOffset <= written.size()
                                        && written.mid(snapshot.audioOffset)
                                               == run.conversionBytes.mid(run.conversionAudioOffset)
                                        && run.pictureCount() == 2);
                          run.check("conversionReadbackKeepsCustomValues",
                                    run.customFieldHasValues(QStringLiteral("SESSION-NOTE"),
                                                             {QStringLiteral("Reviewed custom value")}));
                          run.shot(QStringLiteral("compatibility-written"));
                          // The compact check takes two waits. Phase 16 lets the new size settle
                          // before it scrolls, and phase 17 lets the scroll settle before it
                          // measures; scrolling at once could aim at the bottom of the old layout.
                          run.window->resize(800, 640);
                          run.restart();
                          run.next(16);
                      }};

    run.phases[16] = {[&run] { return run.waited(kDwellMs); },
                      [&run] {
                          run.scrollToBottom("metaScroll");
                          run.restart();
                          run.next(17);
                      }};
}

// --- Trailing ID3v1 -------------------------------------------------------

void registerSecondaryStage(RichWorkflowContext& run)
{
    run.phases[17] = {[&run] { return run.waited(kDwellMs) && run.settledAtBottom({"metaScroll"}); },
                      [&run] {
                          // This first check still belongs to the conversion panel. The stages
                          // overlap here because the fixture of the next one is built from the
                          // converted file while that file is still open.
                          run.check("compactConversionActionsReachable",
                                    run.reachableInCompactWindow("stageCompatibilityButton"));
                          run.shot(QStringLiteral("compact-compatibility"));
                          const QByteArray current = readFileBytes(run.document->filePath());
                          const FileSnapshot& snapshot = run.snapshot();
                          // Cut before the tail is added, so these bytes are the bare audio.
                          // Phases 23 and 25 both compare with them, once with a tail behind the
                          // audio and once without.
                          run.secondaryAudioBytes = slice(current, snapshot.audioOffset, current.size());
                          // Appending at the end leaves the leading tag and its audio offset as
                          // they were; only the 128 bytes behind the audio are new.
                          run.secondaryBytes = current + buildSecondaryId3v1Tail();
                          if (!writeFixtureBytes(run.secondaryReviewPath, run.secondaryBytes)) {
                              run.finishRichWorkflow(QStringLiteral("Cannot prepare secondary fixture"));
                              return;
                          }
                          // Back to the large window, since phases 18 to 25 take the normal shots
                          // and check the actions in the normal layout.
                          run.window->resize(1440, 900);
                          run.open(run.secondaryReviewPath);
                          run.next(18);
                      }};

    run.phases[18] = {[&run] { return run.opened(run.secondaryReviewPath); },
                      [&run] {
                          run.scrollToTop("metaScroll");
                          run.click("metadataRawTab");
                          run.check("rawShowsTrailingDifferences",
                                    run.read("rawMetadataText", "text")
                                        .toString()
                                        .contains(QStringLiteral("differs from leading tag")));
                          run.shot(QStringLiteral("secondary-original"));
                          run.click("metadataID3v1Tab");
                          run.click("fillSecondaryButton");
                          // Filling may only supply what the leading tag lacks. The empty title
                          // takes "Legacy title" from the tail, while the artist keeps its
                          // Japanese text, the tail's artist being blank.
                          run.check("secondaryFillKeepsPrimaryArtist",
                                    run.field("title") == QStringLiteral("Legacy title")
                                        && run.field("artist").contains(QStringLiteral("日本語")));
                          run.click("reviewSecondaryButton");
                          run.next(19);
                      }};

    run.phases[19] = {[&run] { return !secondaryReport(run).isEmpty(); },
                      [&run] {
                          // The artist holds Japanese characters, which the Latin-1 text of ID3v1
                          // cannot express, so the review must stay unready until a replacement is
                          // given. That is also why the phase waits for any report and not for a
                          // ready one.
                          run.check("secondaryRequiresUnicodeChoice",
                                    !reportFlag(secondaryReport(run), "ready") && !run.document->secondaryCanStage());
                          run.shot(QStringLiteral("secondary-issue"));
                          // Works like showIssue but records nothing, because the next phase knows
                          // the field by its fixed name.
                          run.call("secondaryValues", "showField", QVariant(QStringLiteral("artist")));
                          run.restart();
                          run.next(20);
                      }};

    run.phases[20] = {[&run] { return run.waited(kListDwellMs); },
                      [&run] {
                          // The control names end in the field name, here "artist". Replacement is
                          // selected first, then the text is entered, and the review is run again
                          // so that its report takes the new text into account.
                          if (!invokeClick(run.findRichControl("secondaryReplaceartist"))) {
                              run.finishRichWorkflow(QStringLiteral("Missing secondary replacement control"));
                              return;
                          }
                          if (!run.editRichText("secondaryOverrideartist", QStringLiteral("Legacy Artist")))
                              return;
                          run.click("reviewSecondaryButton");
                          run.next(21);
                      }};

    run.phases[21] = {[&run] { return reportFlag(secondaryReport(run), "ready"); },
                      [&run] {
                          // Despite its name it reads any numeric property, the implicit heights
                          // included.
                          const auto height = [&run](const char* name, const char* property) {
                              return run.read(name, property).toDouble();
                          };
                          // The measurements go into the evidence before the check below, so that
                          // a failure of that check can be traced to the sizes that caused it.
                          run.evidence.insert(
                              QStringLiteral("secondaryLayout"),
                              QJsonObject{{QStringLiteral("stackImplicit"), height("metadataStack", "implicitHeight")},
                                          {QStringLiteral("stackHeight"), height("metadataStack", "height")},
                                          {QStringLiteral("stageBottom"), run.bottomOf("stageSecondaryButton")},
                                          {QStringLiteral("footerTop"), run.topOf("statusFooter")},
                                          {QStringLiteral("metaHeight"), height("metadataPanel", "height")},
                                          {QStringLiteral("metaImplicit"), height("metadataPanel", "implicitHeight")},
                                          {QStringLiteral("secondaryHeight"), height("secondaryPanel", "height")},
                                          {QStringLiteral("secondaryImplicit"),
                                           height("secondaryPanel", "implicitHeight")}});
                          run.check("normalSecondaryActionsReachable", run.aboveFooter("stageSecondaryButton"));
                          // The artist lies three maps deep: target, fields, artist. A level that
                          // is absent reads as an empty map and in the end as empty text, so the
                          // check fails instead of the lookup.
                          const QVariantMap target = secondaryReport(run).value(QStringLiteral("target")).toMap();
                          const QVariantMap targetFields = target.value(QStringLiteral("fields")).toMap();
                          const QString targetArtist = targetFields.value(QStringLiteral("artist")).toString();
                          run.check("secondaryTargetChoiceReviewed", targetArtist == QStringLiteral("Legacy Artist"));
                          run.shot(QStringLiteral("secondary-ready"));
                          AudioDocument* document = run.document;
                          run.click("stageSecondaryButton");
                          run.check("secondaryStagesReadonlyDraft",
                                    document->secondaryStaged() && document->metadataFrozen()
                                        && !document->fieldWritable(QStringLiteral("title")));
                          run.click("clearSecondaryButton");
                          // Clearing drops the staged ID3v1 action but not the title filled in
                          // phase 18, so the document must still be dirty.
                          run.check("secondaryClearKeepsEarlierEdits",
                                    !document->secondaryStaged()
                                        && run.field("title") == QStringLiteral("Legacy title") && run.dirty());
                          // The same synchronisation and artist as chosen by hand in phase 20, now
                          // requested from the document directly, because clearing ended the
                          // earlier review.
                          document->previewSecondary(
                              QVariantMap{{QStringLiteral("action"), QStringLiteral("sync")},
                                          {QStringLiteral("overrides"),
                                           QVariantMap{{QStringLiteral("artist"), QStringLiteral("Legacy Artist")}}}});
                          run.next(22);
                      }};

    run.phases[22] = {[&run] { return reportFlag(secondaryReport(run), "ready"); },
                      [&run] {
                          run.click("stageSecondaryButton");
                          // Ordinary confirmation is still off from phase 14, so a review that
                          // appears here is again forced by the staged change.
                          run.writeThroughReview(QStringLiteral("secondaryForcesWriteConfirmation"),
                                             QStringLiteral("secondary-write-review"));
                          run.next(23);
                      }};

    run.phases[23] = {[&run] { return run.clean(); },
                      [&run] {
                          const FileSnapshot& snapshot = run.snapshot();
                          const QByteArray written = readFileBytes(run.secondaryReviewPath);
                          const QVariantMap trailer =
                              run.document->originalMetadata().value(QStringLiteral("id3v1")).toMap();
                          // The audio now ends 128 bytes before the end of the file. In a file of
                          // 5000 bytes with audio from 1050 the part compared is 1050 to 4872. The
                          // size is tested first so that this end cannot be negative. The leading
                          // artist keeps its Japanese text while the tail holds the Latin-1
                          // replacement.
                          run.check("secondaryWritePreservesAudioBackupAndPrimary",
                                    written.size() >= 128
                                        && slice(written, snapshot.audioOffset, written.size() - 128)
                                               == run.secondaryAudioBytes
                                        && readFileBytes(run.document->lastBackupPath()) == run.secondaryBytes
                                        && run.field("artist").contains(QStringLiteral("日本語"))
                                        && trailer.value(QStringLiteral("fields")).toMap()
                                                   .value(QStringLiteral("artist"))
                                                   .toString()
                                               == QStringLiteral("Legacy Artist")
                                        && run.pictureCount() == 2);
                          run.shot(QStringLiteral("secondary-written"));
                          // Entry 2 is the removal of the trailing tag, which phase 25 confirms by
                          // finding no ID3v1 data in the file.
                          run.choose("secondaryAction", 2);
                          run.click("reviewSecondaryButton");
                          run.next(24);
                      }};

    run.phases[24] = {[&run] { return reportFlag(secondaryReport(run), "ready"); },
                      [&run] {
                          run.click("stageSecondaryButton");
                          run.writeThroughReview(QStringLiteral("secondaryRemovalConfirmed"),
                                             QStringLiteral("secondary-removal-review"));
                          run.next(25);
                      }};

    run.phases[25] = {[&run] { return run.clean(); },
                      [&run] {
                          const FileSnapshot& snapshot = run.snapshot();
                          const QByteArray written = readFileBytes(run.secondaryReviewPath);
                          const QVariantMap trailer =
                              run.document->originalMetadata().value(QStringLiteral("id3v1")).toMap();
                          // The slice runs to the very end of the file this time. If any part of
                          // the tail were left, it would be longer than the recorded audio and the
                          // comparison would fail.
                          run.check("secondaryRemovalPreservesAudioAndRichMetadata",
                                    !trailer.value(QStringLiteral("present")).toBool()
                                        && slice(written, snapshot.audioOffset, written.size())
                                               == run.secondaryAudioBytes
                                        && run.pictureCount() == 2
                                        && run.customFieldHasValues(QStringLiteral("SESSION-NOTE"),
                                                                    {QStringLiteral("Reviewed custom value")}));
                          run.window->resize(800, 640);
                          run.restart();
                          run.next(26);
                      }};

    run.phases[26] = {[&run] { return run.waited(kDwellMs); },
                      [&run] {
                          // Scrolls only after the compact size has had its dwell, then restarts
                          // the clock so that phase 27 measures a settled position.
                          run.scrollToBottom("metaScroll");
                          run.restart();
                          run.next(27);
                      }};
}

// --- Legacy ID3v2.2 -------------------------------------------------------

// The rest of phase 27: the legacy fixture, built from the audio of the
// current file (the trailing-tag fixture after its ID3v1 removal).
void prepareLegacyFixture(RichWorkflowContext& run)
{
    // The tag is kept apart from the whole fixture because phase 32 compares it with the snapshot
    // and phase 33 searches for it inside the new tag.
    run.olderTagBytes = buildLegacyId3v22Tag(readFileBytes(run.frontArtworkPath));
    const QByteArray current = readFileBytes(run.secondaryReviewPath);
    // The open file is still the trailing-tag fixture, so the snapshot's offset belongs to
    // `current`. This has to happen before writeAndOpen below.
    const QByteArray audio = slice(current, run.snapshot().audioOffset, current.size());
    // The ID3v1 tail is counted as part of the audio here: the conversion may replace the leading
    // tag only, and phase 33 expects everything behind it unchanged, tail included.
    run.olderAudioBytes = audio + buildOlderId3v1Tail();
    run.olderBytes = run.olderTagBytes + run.olderAudioBytes;
    if (!writeAndOpen(run, run.olderId3ReviewPath, run.olderBytes)) {
        run.finishRichWorkflow(QStringLiteral("Cannot prepare older ID3 fixture"));
        return;
    }
    run.next(28);
}

void registerLegacyStage(RichWorkflowContext& run)
{
    run.phases[27] = {[&run] { return run.waited(kDwellMs) && run.settledAtBottom({"metaScroll"}); },
                      [&run] {
                          run.check("compactSecondaryActionsReachable",
                                    run.reachableInCompactWindow("stageSecondaryButton"));
                          run.shot(QStringLiteral("compact-secondary"));
                          run.window->resize(1440, 900);
                          prepareLegacyFixture(run);
                      }};

    run.phases[28] = {[&run] { return run.opened(run.olderId3ReviewPath); },
                      [&run] {
                          AudioDocument* document = run.document;
                          // Opening such a file must change nothing, so it is clean although
                          // frozen, and saving is barred until a conversion is staged. The ID3v1
                          // actions are unavailable even though the file has a tail. The single
                          // picture is the PIC frame.
                          run.check("legacyReadonlyAdmission",
                                    document->legacyConversionRequired() && document->metadataFrozen() && run.clean()
                                        && !document->metadataSaveAllowed() && !document->secondaryAvailable()
                                        && !document->fieldWritable(QStringLiteral("title"))
                                        && !document->artworkWritable() && run.pictureCount() == 1
                                        && run.read("titleField", "readOnly").toBool());
                          // No tab is clicked after opening, and the last one clicked was the
                          // ID3v1 tab in phase 18, so index 6 must come from opening the legacy
                          // file.
                          run.check("legacyCompatibilitySelected",
                                    run.read("metadataTabs", "currentIndex").toInt() == 6);
                          run.choose("compatibilityVersion", 1);
                          run.click("previewCompatibilityButton");
                          run.next(29);
                      }};

    // Waits for "ok" and not for "ready": the structure is not acknowledged and the opaque frame
    // not decided yet, so a ready report cannot be expected here.
    run.phases[29] = {[&run] { return reportFlag(compatibilityReport(run), "ok"); },
                      [&run] {
                          // The control is looked up as well as read, so that the disabled state
                          // is that of a button that exists.
                          run.check("legacyStructureNeedsAcknowledgement",
                                    compatibilityReport(run).value(QStringLiteral("structuralUnresolved")).toInt() >= 1
                                        && !run.document->compatibilityCanStage()
                                        && run.findRichControl("stageCompatibilityButton")
                                        && !run.read("stageCompatibilityButton", "enabled").toBool());
                          run.shot(QStringLiteral("legacy-structure-review"));
                          if (!invokeClick(run.findRichControl("legacyNormalizeAcknowledgement"))) {
                              run.finishRichWorkflow(QStringLiteral("Missing normalization acknowledgement"));
                              return;
                          }
                          run.next(30);
                      }};

    // The acknowledgement settles only the structure. The opaque ZZZ frame remains as an issue of
    // its own, so this phase again waits for "ok" and passes the issue on.
    run.phases[30] = {[&run] { return reportFlag(compatibilityReport(run), "ok"); },
                      [&run] {
                          int index = 0;
                          if (!firstIssueIndex(compatibilityReport(run), index)) {
                              run.finishRichWorkflow(QStringLiteral("Legacy opaque-frame review missing"));
                              return;
                          }
                          showIssue(run, "legacyIssueIndex", index, 31);
                      }};

    run.phases[31] = archiveRecordedIssue(run, "legacyIssueIndex", "Legacy archive control missing", 32);

    run.phases[32] = {[&run] { return reportFlag(compatibilityReport(run), "ready"); },
                      [&run] {
                          AudioDocument* document = run.document;
                          // No phase ticks the source archive box, so finding it checked shows
                          // that archiving the whole old tag is the default.
                          run.check("legacySourceArchiveReviewed",
                                    reportFlag(compatibilityReport(run), "sourceArchived")
                                        && run.read("legacyArchiveSource", "checked").toBool());
                          run.click("reviewCompatibilityPageButton");
                          run.click("stageCompatibilityButton");
                          // Staging opens the way to saving but not to editing: the metadata stays
                          // frozen, and the snapshot still holds the ID3v2.2 tag byte for byte
                          // because nothing has been written.
                          run.check("legacyDraftRetainsSourceReadonly",
                                    document->compatibilityStaged() && document->metadataFrozen()
                                        && document->metadataSaveAllowed()
                                        && run.snapshot().leadingTag == run.olderTagBytes);
                          run.shot(QStringLiteral("legacy-staged"));
                          // Set again so that this stage does not depend on the conversion stage
                          // having switched it off; it must precede the write, as there.
                          document->setSetting(QStringLiteral("confirmWrite"), false);
                          run.writeThroughReview(QStringLiteral("legacyForcesWriteReview"), QStringLiteral("legacy-write-review"));
                          run.next(33);
                      }};

    run.phases[33] = {[&run] { return run.clean(); },
                      [&run] {
                          AudioDocument* document = run.document;
                          const FileSnapshot& snapshot = run.snapshot();
                          const QByteArray written = readFileBytes(run.olderId3ReviewPath);
                          // The search is limited to the bytes before the audio, so the old tag
                          // must lie unaltered inside the new ID3v2.4 tag. With the audio, tail
                          // and backup also equal, nothing of the source is lost, and the title
                          // can be edited at last.
                          run.check("legacyWriteArchiveAudioAndBackup",
                                    !document->legacyConversionRequired() && snapshot.id3Version == 4
                                        && slice(written, 0, snapshot.audioOffset).contains(run.olderTagBytes)
                                        && slice(written, snapshot.audioOffset, written.size()) == run.olderAudioBytes
                                        && readFileBytes(document->lastBackupPath()) == run.olderBytes
                                        && document->fieldWritable(QStringLiteral("title")) && run.pictureCount() == 1);
                          run.shot(QStringLiteral("legacy-written"));
                          // Opened again so that phase 34 judges what a fresh read of the file
                          // gives and not the state left by the write.
                          run.open(run.olderId3ReviewPath);
                          run.next(34);
                      }};

    run.phases[34] = {[&run] { return run.clean() && !run.document->legacyConversionRequired(); },
                      [&run] {
                          run.check("legacyReopenIsOrdinary",
                                    run.snapshot().id3Version == 4
                                        && run.document->fieldWritable(QStringLiteral("title"))
                                        && run.snapshot().values.value(QStringLiteral("title")).toString()
                                               == QStringLiteral("Legacy title"));
                          // The converted file no longer needs a conversion, so the compact check
                          // gets a new file made from the untouched legacy bytes.
                          const QString compactPath = run.fixturePath(QStringLiteral("Older compact.mp3"));
                          if (!writeFixtureBytes(compactPath, run.olderBytes)) {
                              run.finishRichWorkflow(QStringLiteral("Cannot create compact legacy fixture"));
                              return;
                          }
                          run.window->resize(800, 640);
                          run.open(compactPath);
                          run.next(35);
                      }};

    // Phase 34 began with this flag false, so it can only turn true once the compact fixture has
    // been opened.
    run.phases[35] = {[&run] { return run.document->legacyConversionRequired(); },
                      [&run] {
                          run.scrollToBottom("metaScroll");
                          run.restart();
                          run.next(36);
                      }};

    // The MP4 stage goes on in the same tick (its second half of phase 36).
    run.phases[36] = {[&run] { return run.waited(kDwellMs) && run.settledAtBottom({"metaScroll"}); },
                      [&run] {
                          run.check("compactLegacyActionsReachable",
                                    run.reachableInCompactWindow("stageCompatibilityButton"));
                          run.shot(QStringLiteral("compact-legacy-review"));
                          // Hands over with continuePhase instead of next, so this phase's second
                          // half runs without another wait and the MP4 stage starts from the
                          // compact window left here.
                          run.continuePhase(36);
                      }};
}

}  // namespace

void registerRichId3Stages(RichWorkflowContext& run)
{
    // The stages fill different phase numbers, so the order of these calls does not matter. The
    // order of running comes from the next() calls, and it does matter: each stage builds its
    // fixture from the file that the one before it wrote.
    registerConversionStage(run);
    registerSecondaryStage(run);
    registerLegacyStage(run);
}

}  // namespace sablecrest::scripted
