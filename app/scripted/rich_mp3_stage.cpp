// The rich metadata run's MP3 stage (phases 0-8): the extended Credits
// fields, individual artist values, custom fields, the raw view, artwork
// (import, type and description, replace, extract, write, remove, the close
// guard, revert, two pictures), the write in place and the saved copy with
// their read-backs, and the compact 800 x 640 layout. Its last phase hands
// over to the ID3 stages, which make the conversion fixture from the saved copy.

#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "core/file_records.h"
#include "core/open_file.h"
#include "document/audio_document.h"
#include "scripted/rich_workflow.h"

namespace sablecrest::scripted {

namespace {

// More than this since the restart: the dwell of the compact phases.
constexpr qint64 kCompactDwellMs = 200;
// The lowest scene y the top of the artwork description may have in the
// compact window (the header and the workspace tabs lie above it).
constexpr double kCompactTopMin = 70.0;

// Typed in phase 0 and compared again after the write (phase 4), so the entry and its read-backs
// share one spelling. The catalogue number below is read back from the saved copy in phase 6.
const QString kComposer = QStringLiteral("Composer Name");
const QString kCatalog = QStringLiteral("CAT-123");
// Two values, one of them outside ASCII: phase 0 compares the whole list, order and Unicode text
// included, while phases 4 and 6 check just that two values remain.
const QStringList kArtists = {QStringLiteral("First Artist"), QStringLiteral("Second Artist 日本語")};
const QString kSessionNote = QStringLiteral("SESSION-NOTE");
// A list because customFieldHasValues compares a field's values as a list; phase 0 types its first
// entry into the dialog.
const QStringList kSessionValues = {QStringLiteral("Reviewed custom value")};
const QString kBackDescription = QStringLiteral("Back cover reviewed");
// The picture type number that phases 1 and 2 expect, one above the 3 of the imported front cover.
constexpr int kBackCover = 4;

// A null object counts as hidden, so a failed control lookup turns the check false instead of
// being dereferenced.
bool visible(QObject* object)
{
    return object && object->property("visible").toBool();
}

// Stages edits tab by tab without writing any of them, then starts the artwork import. The import
// is not awaited here: phase 1 has its own condition for the picture.
void phase0(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    run.click("metaTab");
    run.click("metadataMoreTab");
    // Control name and the text to type into it. The check after the loop expects exactly six
    // modified fields, so a row added or dropped here must change that number too.
    const std::pair<const char*, QString> extended[] = {
        {"albumArtistField", QStringLiteral("Album Artist")}, {"composerField", kComposer},
        {"discField", QStringLiteral("2/9")},                 {"bpmField", QStringLiteral("123")},
        {"keyField", QStringLiteral("Cm")},                   {"catalogField", kCatalog},
    };
    // A false result means the run has already ended over a missing control, so the phase leaves
    // without naming a successor.
    for (const auto& [name, value] : extended)
        if (!run.editRichText(name, value))
            return;
    const QVariantMap fields = document.fields();
    // Two fields are compared by value and the count covers the rest. The disc entry must come
    // back as the single text "2/9", number and total together.
    run.check("extendedControlsStageDraft", fields.value(QStringLiteral("composer")).toString() == kComposer
                                                && fields.value(QStringLiteral("disc")).toString() == QLatin1String("2/9")
                                                && document.modifiedFields().size() == 6);
    run.shot(QStringLiteral("more"));

    run.click("metadataValuesTab");
    run.click("addMetadataValueButton");
    // An open dialog must do two things at once: show itself and take navigationAllowed away from
    // the window.
    run.check("valueDialogBlocksNavigation", visible(run.findRichControl("addMetadataValueDialog"))
                                                 && !run.window->property("navigationAllowed").toBool());
    // The click above has already opened the dialog for the first artist, so the button is pressed
    // again from the second one on: i = 0 skips it, i = 1 clicks it.
    for (qsizetype i = 0; i < kArtists.size(); ++i) {
        if (i > 0)
            run.click("addMetadataValueButton");
        if (!run.editRichText("newMetadataValue", kArtists.at(i)))
            return;
        run.click("confirmMetadataValueButton");
    }
    run.check("individualValuesStageDraft", run.fieldValueTexts("artist") == kArtists);
    run.shot(QStringLiteral("values"));

    run.click("metadataCustomTab");
    run.click("newCustomFieldButton");
    // The name is typed before the value, and a failure on the name skips the value through the
    // short circuit.
    if (!run.editRichText("newCustomFieldName", kSessionNote)
        || !run.editRichText("newCustomFieldValue", kSessionValues.first()))
        return;
    run.click("confirmCustomValueButton");
    run.check("customControlsStageDraft", run.customFieldHasValues(kSessionNote, kSessionValues));
    run.shot(QStringLiteral("custom"));

    // A second custom field gives the selector something to confuse: the edit that follows must
    // land in this field and leave the first one alone.
    run.click("newCustomFieldButton");
    if (!run.editRichText("newCustomFieldName", QStringLiteral("PROCESS-NOTE"))
        || !run.editRichText("newCustomFieldValue", QStringLiteral("Second field")))
        return;
    run.click("confirmCustomValueButton");
    if (!run.editRichText("customValue0", QStringLiteral("Second field edited")))
        return;
    // Three facts together: the edit reached the second field, the session note kept its value,
    // and the selector still shows the field being edited.
    run.check("customSelectionStableDuringEditing",
              run.customFieldHasValues(QStringLiteral("PROCESS-NOTE"), {QStringLiteral("Second field edited")})
                  && run.customFieldHasValues(kSessionNote, kSessionValues)
                  && run.read("customFieldSelector", "displayText").toString() == QLatin1String("PROCESS-NOTE"));
    run.shot(QStringLiteral("custom-second-field"));

    run.click("metadataRawTab");
    // Nothing has been written yet, so the staged composer must be absent from the raw text. Phase
    // 4 makes the opposite check after the write.
    run.check("rawShowsOriginal", !run.read("rawMetadataText", "text").toString().contains(kComposer));
    run.shot(QStringLiteral("raw-original"));

    run.click("metadataArtworkTab");
    run.check("artworkImportAvailable", run.read("addArtworkButton", "enabled").toBool());
    // Calls the document directly with a path, so no file dialog has to be driven. Phase 1 starts
    // once one picture is present and its preview is ready.
    document.importArtwork(QUrl::fromLocalFile(run.frontArtworkPath));
    run.next(1);
    run.restart();
}

void phase1(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    // Recorded as plain true because the condition of this phase already required
    // artworkPreviewReady().
    run.check("artworkPreviewReady", true);
    // The imported picture is a front cover (3): one step down the type list
    // is the back cover, which the view stages.
    if (auto* type = qobject_cast<QQuickItem*>(run.findRichControl("artworkType")))
        type->forceActiveFocus();
    // The key press depends on the focus set just before; without it the type would stay at 3 and
    // the check below would fail.
    run.press(Qt::Key_Down);
    if (!run.editRichText("artworkDescription", kBackDescription))
        return;
    // Taken after both edits, so the map holds the new type and the new description.
    const QVariantMap picture = run.firstPicture();
    run.check("artworkInfoControls", picture.value(QStringLiteral("type")).toInt() == kBackCover
                                         && picture.value(QStringLiteral("description")).toString() == kBackDescription);
    run.shot(QStringLiteral("artwork"));
    // Swaps the image data of picture 0 while its edited type and description are still in the
    // draft; phase 2 checks that both survive.
    document.replaceArtwork(0, QUrl::fromLocalFile(run.backArtworkPath));
    run.next(2);
}

// Starts when the first picture reports image/jpeg, the signal used for the finished replacement.
void phase2(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    const QVariantMap picture = run.firstPicture();
    run.check("replaceKeepsPictureInfo", picture.value(QStringLiteral("type")).toInt() == kBackCover
                                             && picture.value(QStringLiteral("description")).toString() == kBackDescription);
    // Phase 3 waits for this target file to exist before it compares the bytes.
    document.extractArtwork(0, QUrl::fromLocalFile(run.extractedArtworkPath));
    run.next(3);
}

// The extracted file must match the back artwork, since that replaced the front one in phase 1.
// The draft must still be dirty, because extracting is not a write.
void phase3(RichWorkflowContext& run)
{
    run.check("extractExactAndDraftRetained",
              readFileBytes(run.backArtworkPath) == readFileBytes(run.extractedArtworkPath) && run.dirty());
    // Takes the name of its check and of its screenshot. Phase 4 then waits for the document to
    // become clean.
    run.writeThroughReview(QStringLiteral("writeReviewIncludesArtwork"), QStringLiteral("write-review"));
    run.next(4);
}

// Compares the written file with the original, then tries remove, close guard and revert on the
// draft, and ends by importing a second picture.
void phase4(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    const QByteArray written = readFileBytes(run.richPath);
    // Only the original's audio offset is needed: no technical probe.
    const FileResult original = openAudioFile(run.smokeFixturePath, CancelToken(), TechnicalProbe::Skip);
    // Supplies the audio offset of the file as it is now, which can differ from the original's
    // because the tag has changed size.
    const FileSnapshot& current = run.snapshot();

    run.check("richWriteReadback", document.fields().value(QStringLiteral("composer")).toString() == kComposer
                                       && document.artwork().size() == 1
                                       && run.firstPicture().value(QStringLiteral("mime")).toString()
                                              == QLatin1String("image/jpeg")
                                       && document.fieldValues(QStringLiteral("artist")).size() == 2
                                       && run.customFieldHasValues(kSessionNote, kSessionValues));
    // Audio is compared from each file's own offset to its end: if the original's audio began at
    // 1000 and the written file's at 5000, mid(1000) of the one must equal mid(5000) of the other.
    // The ok test comes first so that a failed open never supplies an offset.
    run.check("writeAudioAndBackupPreserved",
              original.ok && written.mid(current.audioOffset) == run.originalBytes.mid(original.snapshot.audioOffset)
                  && readFileBytes(document.lastBackupPath()) == run.originalBytes);

    run.click("metadataRawTab");
    const QString raw = run.read("rawMetadataText", "text").toString();
    // APIC is the ID3v2 frame name for an attached picture, so its presence shows that the artwork
    // reached the tag as well as the composer.
    run.check("rawRefreshAfterWrite", raw.contains(kComposer) && raw.contains(QLatin1String("APIC")));
    run.shot(QStringLiteral("raw-written"));

    run.click("metadataArtworkTab");
    run.click("removeArtworkButton");
    run.check("removeStagesDraft", document.artwork().isEmpty() && run.dirty());
    // Must follow the removal: the guard is expected because the draft is dirty. Escape then has
    // to dismiss it without discarding the removal.
    document.requestClose();
    run.check("artworkCloseGuard", visible(run.findRichControl("unsavedDialog")));
    run.press(Qt::Key_Escape);
    run.check("artworkEscapeKeepsDraft", run.dirty() && document.artwork().isEmpty());
    document.revert();
    run.check("artworkRevertRestores", document.artwork().size() == 1 && run.clean());
    // After the revert the written back cover is there again, so this import makes two pictures,
    // the count phase 5 waits for.
    document.importArtwork(QUrl::fromLocalFile(run.frontArtworkPath));
    run.next(5);
}

void phase5(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    if (QObject* panel = run.findRichControl("artworkPanel"))
        panel->setProperty("selectedIndex", 1);
    // The draft must hold the written picture and the new one. Index 1, set above, selects the
    // second for the screenshot.
    run.check("multiplePictures", document.artwork().size() == 2 && run.dirty());
    run.shot(QStringLiteral("multiple-pictures"));
    document.saveCopy(QUrl::fromLocalFile(run.taggedCopyPath));
    run.next(6);
}

// Runs with the saved copy as the current document, so these read-backs come from the copy and not
// from the file written in phase 4.
void phase6(RichWorkflowContext& run)
{
    AudioDocument& document = *run.document;
    run.check("richCopyReadback", document.artwork().size() == 2
                                      && document.fields().value(QStringLiteral("catalog")).toString() == kCatalog
                                      && document.fieldValues(QStringLiteral("artist")).size() == 2
                                      && run.customFieldHasValues(kSessionNote, kSessionValues) && run.clean());
    // The resize and the tab change come before restart(), so the dwell that phase 7 waits for
    // covers both.
    run.window->resize(800, 640);
    run.click("metadataMoreTab");
    run.next(7);
    run.restart();
}

void phase7(RichWorkflowContext& run)
{
    run.check("compactMoreAvailable", visible(run.findRichControl("composerField")));
    run.shot(QStringLiteral("compact-more"));
    run.click("metadataArtworkTab");
    // Scrolls the page and then the artwork panel. Phase 8 waits until both have settled at the
    // bottom, since positions measured earlier could still change.
    run.scrollToBottom("metaScroll");
    run.scrollToBottom("artworkPanel");
    run.next(8);
    run.restart();
}

void phase8(RichWorkflowContext& run)
{
    auto* description = qobject_cast<QQuickItem*>(run.findRichControl("artworkDescription"));
    const double bottom = run.bottomOf("artworkDescription");
    // The description must lie wholly between the header area and the footer. With a bottom of
    // 590, a height of 40 and a footer top of 600, its top is 550, which is above the minimum of
    // 70, so it passes. A null item fails before height() is called.
    run.check("compactArtworkControlsReachable", description && bottom <= run.topOf("statusFooter")
                                                     && bottom - description->height() >= kCompactTopMin);
    run.shot(QStringLiteral("compact-artwork"));
    // Leaves the compact layout before the last screenshot and the hand-over.
    run.window->resize(1440, 900);
    run.shot(QStringLiteral("complete"));

    // The conversion fixture, from the current file (the saved copy), is
    // the ID3 stages' to make and open.
    run.continuePhase(8);
}

}  // namespace

// Fills slots 0 to 8, each with a condition and the body to run once it holds. The lambdas keep
// pointers to the context and to the document as set now, so run.document must be assigned before
// this call and both objects must outlive the phases.
void registerRichMp3Stage(RichWorkflowContext& run)
{
    RichWorkflowContext* r = &run;
    AudioDocument* document = run.document;

    run.phases[0] = {[document] { return !document->filePath().isEmpty(); }, [r] { phase0(*r); }};
    run.phases[1] = {[r] { return r->pictureCount() == 1 && r->artworkPreviewReady(); }, [r] { phase1(*r); }};
    run.phases[2] = {[r] {
                         return r->firstPicture().value(QStringLiteral("mime")).toString() == QLatin1String("image/jpeg");
                     },
                     [r] { phase2(*r); }};
    run.phases[3] = {[r] { return QFileInfo::exists(r->extractedArtworkPath); }, [r] { phase3(*r); }};
    run.phases[4] = {[r] { return r->clean(); }, [r] { phase4(*r); }};
    run.phases[5] = {[r] { return r->pictureCount() == 2; }, [r] { phase5(*r); }};
    // canonicalFilePath() is empty while the copy does not exist, and the first test keeps that
    // from matching a document without a path. The phase then starts once the copy is the current
    // file.
    run.phases[6] = {[r, document] {
                         const QString copy = QFileInfo(r->taggedCopyPath).canonicalFilePath();
                         return !copy.isEmpty() && copy == document->filePath();
                     },
                     [r] { phase6(*r); }};
    run.phases[7] = {[r] { return r->waited(kCompactDwellMs); }, [r] { phase7(*r); }};
    run.phases[8] = {[r] { return r->waited(kCompactDwellMs) && r->settledAtBottom({"metaScroll", "artworkPanel"}); },
                     [r] { phase8(*r); }};
}

}  // namespace sablecrest::scripted
