// The UI run's stage 1: the opened fixture's filename and provider controls,
// the save copy, the write confirmation and path, then the transport, display
// and metadata phases up to the first gate.

#include <QFileInfo>
#include <QFont>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/open_file.h"
#include "document/audio_document.h"
#include "scripted/ui_stages.h"

namespace sablecrest::scripted {

namespace {

// The title goes through the document in two steps: "Edited" reaches the saved copy, then
// "Written" replaces it in that same copy. Two different values let the read-back after each step
// tell a new result from an old one.
const QString kEditedTitle = QStringLiteral("Northern Lights \u2013 Edited");
const QString kWrittenTitle = QStringLiteral("Northern Lights \u2013 Written");
// This is what the template "%artist% - %title% [%provider%]" must give for the edited draft: the
// artist, then kEditedTitle with its en dash, then the chosen code SC. Changing the title
// constant, the template or the chosen provider means changing this too.
const QString kSuggestedName = QStringLiteral("Example Artist - Northern Lights \u2013 Edited [SC].mp3");

// The keys of phases 0 to 8 that must all hold before stage 2 starts.
const QStringList& stageOneGateKeys()
{
    // These strings must match the names passed to run.check() letter for letter, because the gate
    // looks them up in the evidence. A new check affects this gate when its key is added here; the
    // font checks of phase 7, for example, are recorded but not listed.
    static const QStringList keys{
        QStringLiteral("providerChooserModal"),
        QStringLiteral("providerSearchFilters"),
        QStringLiteral("providerChosen"),
        QStringLiteral("providerHelpEscapeKeepsDraft"),
        QStringLiteral("providerSavedAndReadBack"),
        QStringLiteral("providerUppercaseDraft"),
        QStringLiteral("providerWriteReview"),
        QStringLiteral("providerCurrentFileWritten"),
        QStringLiteral("missingTagsCheckDoesNotEdit"),
        QStringLiteral("missingTagsBlocksNavigation"),
        QStringLiteral("missingTagsWhitespaceDetected"),
        QStringLiteral("missingTagsEditFocusVisible"),
        QStringLiteral("missingTagsReadsDraft"),
        QStringLiteral("missingTagsCompleteIgnoresComment"),
        QStringLiteral("missingTagsEscapePreservesDraft"),
        QStringLiteral("missingTagsSourcePreserved"),
        QStringLiteral("filenameOptionsInitiallyCollapsed"),
        QStringLiteral("filenameOptionsDisclosure"),
        QStringLiteral("compactFilenameCollapsed"),
        QStringLiteral("threePrimaryMetadataPages"),
        QStringLiteral("specialistPageViaMenu"),
        QStringLiteral("specialistClearsPrimaryHighlight"),
        QStringLiteral("tagsReturnsFromSpecialist"),
        QStringLiteral("metadataPageArrowNavigation"),
        QStringLiteral("metadataPageResetsOuterScroll"),
        QStringLiteral("metadataActionsMenuReachable"),
        QStringLiteral("metadataControlEdited"),
        QStringLiteral("multilineCommentEdited"),
        QStringLiteral("invalidTemplateManualSaveAvailable"),
        QStringLiteral("manualSaveRouteSuggested"),
        QStringLiteral("tokenInsertedAtSelection"),
        QStringLiteral("templateControlEdited"),
        QStringLiteral("filenameSaveSuggested"),
        QStringLiteral("originalPreserved"),
        QStringLiteral("audioBytesPreserved"),
        QStringLiteral("unicodeMetadataSaved"),
        QStringLiteral("documentCleanAfterSave"),
        QStringLiteral("writeConfirmationVisible"),
        QStringLiteral("compactWriteConfirmation"),
        QStringLiteral("writeTargetSeparated"),
        QStringLiteral("fullWritePathAvailable"),
        QStringLiteral("escapePreservesDraft"),
        QStringLiteral("currentFileWritten"),
        QStringLiteral("completeBackupPreserved"),
        QStringLiteral("inputStillPreserved"),
        QStringLiteral("realSpectrum"),
        QStringLiteral("pausePreservesPosition"),
        QStringLiteral("resumeAdvances"),
        QStringLiteral("jogPointerSeek"),
        QStringLiteral("jogKeyboardSeek"),
        QStringLiteral("audioLengthAvailable"),
        QStringLiteral("stopResetsPosition"),
        QStringLiteral("spectrumIdle"),
        QStringLiteral("compactSaveVisible"),
    };
    return keys;
}

// What the save copy keeps for the write that follows it.
struct WriteStageState {
    // The save copy's bytes just before the in-place write: its backup must
    // hold exactly these.
    QByteArray preWriteBytes;
};

// Callers handle a null result as a missing control, so a renamed control ends in a failed check
// or an early finish instead of a null dereference.
QObject* control(UiWorkflowContext& run, const char* name)
{
    return findUiControl(run.window, name);
}

// The cast gives null both for a missing control and for an object that is no QQuickItem. Use
// control() where plain properties are enough, as the dialog checks do.
QQuickItem* item(UiWorkflowContext& run, const char* name)
{
    return qobject_cast<QQuickItem*>(control(run, name));
}

QVariant property(UiWorkflowContext& run, const char* name, const char* propertyName)
{
    QObject* found = control(run, name);
    // An absent control gives an invalid QVariant, which converts to false, 0 or an empty string.
    // The typed helpers below rely on this and need no null checks of their own.
    return found ? found->property(propertyName) : QVariant();
}

bool isVisible(UiWorkflowContext& run, const char* name)
{
    return property(run, name, "visible").toBool();
}

bool isEnabled(UiWorkflowContext& run, const char* name)
{
    return property(run, name, "enabled").toBool();
}

QString textOf(UiWorkflowContext& run, const char* name)
{
    return property(run, name, "text").toString();
}

// Invokes the control's QML `click` (no pointer event).
bool click(UiWorkflowContext& run, const char* name)
{
    // Callers take false as a missing control and, for the steps the run cannot go on without,
    // finish the workflow with a message.
    return invokeClick(control(run, name));
}

// The key goes to the window, so the item with active focus receives it. Steps that aim at one
// control, such as the jog slider or the fields tab, force focus onto it first.
void key(UiWorkflowContext& run, Qt::Key pressed)
{
    QTest::keyClick(run.window, pressed);
}

void invoke(UiWorkflowContext& run, const char* name, const char* method)
{
    // A missing control is skipped silently, so the check that follows has to reveal it. The
    // method is called without arguments; methods that need some are invoked directly with Q_ARG.
    if (QObject* found = control(run, name))
        QMetaObject::invokeMethod(found, method);
}

// The pixel size of the control's font; -1 when it has none.
int fontSize(UiWorkflowContext& run, const char* name)
{
    const QVariant font = property(run, name, "font");
    // An invalid variant cannot convert to QFont, so a missing control also gives -1.
    // QFont::pixelSize() itself returns -1 for a font sized in points.
    return font.canConvert<QFont>() ? font.value<QFont>().pixelSize() : -1;
}

// The item-local point (fx * width, fy * height) in the scene, rounded.
QPoint scenePoint(QQuickItem* target, double fx, double fy)
{
    // The factors pick a spot inside the item: (0.55, 0.5) is just right of the centre at
    // mid-height, and (0, 1) is the bottom left corner. Scene coordinates are what the window's
    // mouse events and the viewport comparisons use.
    return roundedPoint(target->mapToScene(QPointF(fx * target->width(), fy * target->height())));
}

QString fileNameOf(const QUrl& url)
{
    // Full decoding turns percent-encoded characters, such as the en dash of the title, back into
    // plain text, so the result can be compared with a literal name or a label.
    return url.fileName(QUrl::FullyDecoded);
}

QString field(UiWorkflowContext& run, const char* key)
{
    // Reads the document's current draft and not the file; an absent key gives an empty string.
    // Checks on what was saved reopen the file instead.
    return run.document->fields().value(QLatin1String(key)).toString();
}

int fontAdjustment(UiWorkflowContext& run)
{
    return run.document->settings().value(QStringLiteral("fontAdjustment")).toInt();
}

QObject* metaScrollContent(UiWorkflowContext& run)
{
    // The scroll offset contentY lives on this inner item and not on metaScroll itself. Callers
    // test for null.
    return property(run, "metaScroll", "contentItem").value<QObject*>();
}

// Opens the missing-tags check through the metadata tools menu, as a user
// does; true when the dialog shows.
bool openMissingTagsCheck(UiWorkflowContext& run)
{
    // The order matters: the menu button has to be clicked before its entry. A failed click
    // returns false at once, and callers fold that into the check that follows.
    if (!clickUiItem(run.window, "metadataToolsButton"))
        return false;
    if (!clickUiItem(run.window, "metadataCheckMissingTags"))
        return false;
    return isVisible(run, "missingTagsDialog");
}

bool summaryStartsWith(UiWorkflowContext& run, const QString& prefix)
{
    // The first number in the summary counts missing tags: six blank tags read "6 of 6", and
    // filling one makes it "5 of 6".
    return textOf(run, "missingTagsSummary").startsWith(prefix);
}

// The provider chosen, the draft dirty and the provider help closed.
bool providerDraftKept(UiWorkflowContext& run)
{
    // Used twice: right after SC is chosen, and again after the help has been reopened and
    // dismissed with Escape, which must change neither the provider nor the dirty state.
    return run.document->karaokeProvider() == QLatin1String("SC") && run.document->dirty()
           && !isVisible(run, "karaokeProviderHelp");
}

// The save copy (phase 1): both files read back, the provider retyped and
// the in-place write of the copy requested.
void checkSaveCopy(UiWorkflowContext& run, WriteStageState& state)
{
    const QString workingPath = run.workingPath;
    const QString copyPath = run.suggestedSaveUrl.toLocalFile();
    // Both files are parsed again from disk, so the checks below judge what was really stored and
    // not the document's memory. They need tags and the audio offset, so the technical probe is
    // skipped.
    const FileResult working = openAudioFile(workingPath, CancelToken(), TechnicalProbe::Skip);
    const FileResult copy = openAudioFile(copyPath, CancelToken(), TechnicalProbe::Skip);
    const QByteArray workingBytes = readFileBytes(workingPath);
    const QByteArray copyBytes = readFileBytes(copyPath);
    // Saving a copy must leave the opened file alone, so it is compared byte for byte with the
    // fixture.
    run.check("originalPreserved", workingBytes == readFileBytes(run.smokeFixturePath));
    // The copy's tags may differ in size, so the audio is compared from each file's own offset to
    // its end. The offsets are range-checked first because mid() past the end returns an empty
    // array, and two empty arrays would compare equal.
    run.check("audioBytesPreserved",
              working.ok && copy.ok && working.snapshot.audioOffset >= 0 && copy.snapshot.audioOffset >= 0
                  && copy.snapshot.audioOffset <= copyBytes.size()
                  && working.snapshot.audioOffset <= workingBytes.size()
                  && copyBytes.mid(copy.snapshot.audioOffset) == workingBytes.mid(working.snapshot.audioOffset));
    run.check("unicodeMetadataSaved", copy.snapshot.values.value(QStringLiteral("title")).toString() == kEditedTitle);
    run.check("documentCleanAfterSave", !run.document->dirty());
    run.check("providerSavedAndReadBack", run.document->karaokeProvider() == QLatin1String("SC"));
    // Typed in lower case on purpose: the draft must read "SF". Together with the title edit
    // below, this gives the two changes that the write confirmation has to list.
    editUiText(run.window, "karaokeProviderField", QStringLiteral("sf"));
    run.check("providerUppercaseDraft", run.document->karaokeProvider() == QLatin1String("SF"));
    // This has to be read before the write is confirmed, since the write replaces these bytes. It
    // takes the document's own path, which after the save is expected to be the copy; checkWrite
    // confirms that.
    state.preWriteBytes = readFileBytes(run.document->filePath());
    editUiText(run.window, "titleField", kWrittenTitle);
    // This click asks for the confirmation and does not write yet. The write follows from
    // checkWritePathDisclosure, after the dialog has been inspected and once dismissed.
    if (!click(run, "metaWriteButton")) {
        run.finishUiWorkflow(false, QStringLiteral("Write button missing."));
        return;
    }
    run.after(100, [&run] { checkWriteConfirmation(run); });
}

// The in-place write (phase 2), then the Audio workspace and playback.
void checkWrite(UiWorkflowContext& run, const WriteStageState& state)
{
    const QString writtenPath = run.document->filePath();
    const QString expectedPath = run.suggestedSaveUrl.toLocalFile();
    run.evidence.insert(QStringLiteral("writtenPath"), writtenPath);
    run.evidence.insert(QStringLiteral("expectedWrittenPath"), expectedPath);
    const FileResult written = openAudioFile(writtenPath, CancelToken(), TechnicalProbe::Skip);
    // The document's path is compared with the canonical form of the suggested one, so symbolic
    // links in the path do not cause a mismatch. canonicalFilePath() is empty when the file does
    // not exist, so a missing target does not match a real path.
    run.check("currentFileWritten",
              writtenPath == QFileInfo(expectedPath).canonicalFilePath() && !run.document->dirty() && written.ok
                  && written.snapshot.values.value(QStringLiteral("title")).toString() == kWrittenTitle);
    const QString backup = run.document->lastBackupPath();
    // The path is tested first, so a write that reports no backup fails here. The content must
    // equal the bytes that checkSaveCopy kept in the shared state.
    run.check("completeBackupPreserved",
              !backup.isEmpty() && readFileBytes(backup) == state.preWriteBytes);
    // The input is compared a second time because the earlier comparison ran before the in-place
    // write.
    run.check("inputStillPreserved", readFileBytes(run.workingPath) == readFileBytes(run.smokeFixturePath));
    run.check("providerCurrentFileWritten", run.document->karaokeProvider() == QLatin1String("SF"));
    // From here polling takes over from the operation callbacks: phase 3 waits until playback has
    // advanced and a spectrum is available, so nothing needs checking right after the clicks.
    run.enterPhase(3);
    click(run, "audioTab");
    click(run, "transportButton");
}

// What a finished document operation starts.
void afterUiOperation(UiWorkflowContext& run, WriteStageState& state, const QString& kind)
{
    if (kind == QLatin1String("open")) {
        // The same "open" kind starts stage 1 and, later in the run, the file rail checks; the
        // phase number tells them apart. Kinds not named here start nothing.
        if (run.phase >= 10)
            run.after(240, [&run] { checkFileRailNavigation(run); });
        else
            run.after(50, [&run] { checkFilenameAndProviderControls(run); });
    } else if (kind == QLatin1String("save")) {
        checkSaveCopy(run, state);
    } else if (kind == QLatin1String("write")) {
        checkWrite(run, state);
    }
}

// Phase 3: playing with a live spectrum.
void playingWithSpectrum(UiWorkflowContext& run)
{
    const QVariantList bands = run.document->bands();
    double loudest = 0;
    for (const QVariant& band : bands)
        loudest = std::max(loudest, band.toDouble());
    // With no bands, loudest stays 0 and the check fails. A pass needs decoded buffers, exactly 24
    // bands and at least one of them above zero.
    run.check("realSpectrum", run.decodedBufferCount() > 0 && loudest > 0 && bands.size() == 24);
    // Recorded as true without a test because the phase's condition already required playback past
    // position 300.
    run.check("playbackAdvanced", true);
    run.captureUiScreenshot(QStringLiteral("playing"));
    click(run, "transportButton");
    // Taken right after the pausing click, as the reference for the next two phases. With a mark
    // of 420, phase 4 accepts 390 to 450 and phase 5 begins once the position is above 570.
    run.phaseMark = run.document->position();
    run.enterPhase(4);
}

// Phase 4: the pause holds the position.
void pausedInPlace(UiWorkflowContext& run)
{
    // The phase starts some time after the pause, so a position that kept running would have left
    // the mark. The tolerance of 30 absorbs a small late update.
    run.check("pausePreservesPosition",
              run.document->paused() && std::llabs(run.document->position() - run.phaseMark) <= 30);
    run.captureUiScreenshot(QStringLiteral("paused"));
    click(run, "transportButton");
    run.enterPhase(5);
}

// Phase 5: playback resumed; a pointer seek on the jog slider.
void resumedThenJog(UiWorkflowContext& run)
{
    // The condition of phase 5 proves this: it required playing and a position more than 150
    // beyond the pause mark.
    run.check("resumeAdvances", true);
    QQuickItem* jog = item(run, "jogSlider");
    if (!jog) {
        run.finishUiWorkflow(false, QStringLiteral("Jog slider missing."));
        return;
    }
    // The press aims at 55% of the slider, while phase 6 asks for more than 40% of the duration.
    // On the eight-second fixture that is about 4.4 against 3.2 seconds, which leaves room for
    // handle width and rounding.
    const QPoint point = scenePoint(jog, 0.55, 0.5);
    // Real press and release events are sent, unlike click(), so the slider's own pointer handling
    // is tested.
    QTest::mousePress(run.window, Qt::LeftButton, Qt::NoModifier, point);
    QTest::mouseRelease(run.window, Qt::LeftButton, Qt::NoModifier, point);
    run.enterPhase(6);
}

// Phase 6: the pointer seek landed; a keyboard seek; the length label.
void jogSeeks(UiWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.check("jogPointerSeek", document->seekable() && document->position() > 0.4 * double(document->duration()));
    // Without focus on the slider, the Right key below would go to whichever item held it before.
    if (QQuickItem* jog = item(run, "jogSlider"))
        jog->forceActiveFocus();
    const qint64 before = document->position();
    key(run, Qt::Key_Right);
    // One key press must move at least 500 forward, and the new position must be readable at once:
    // from 4400, at least 4900.
    run.check("jogKeyboardSeek", document->position() >= before + 500);
    run.check("audioLengthAvailable", textOf(run, "audioLength") == QLatin1String("0:08"));
    click(run, "stopButton");
    run.enterPhase(7);
}

// Phase 7: stopped; the font-size setting, its shortcuts and contrast.
void fontsAndContrast(UiWorkflowContext& run)
{
    AudioDocument* document = run.document;
    run.check("stopResetsPosition", true);
    run.check("spectrumIdle", !document->spectrumAvailable());
    // In these checks the label's size is 12 pixels plus the adjustment: 4 gives 16, 6 gives 18,
    // 12 gives 24 and -4 gives 8. A changed base size or default breaks several of them together.
    run.check("fontDefaultFourPixelsHigher", fontAdjustment(run) == 4 && fontSize(run, "audioLength") == 16);

    invoke(run, "settingsPanel", "open");
    run.check("fontPreferenceRangeVisible", property(run, "fontAdjustmentSlider", "from").toDouble() == -4
                                                && property(run, "fontAdjustmentSlider", "to").toDouble() == 12
                                                && textOf(run, "fontAdjustmentValue") == QLatin1String("+4 px"));
    run.captureUiScreenshot(QStringLiteral("settings"));
    invoke(run, "settingsPanel", "close");

    // The platform's own zoom shortcut is used, and one press must change the setting by two. The
    // wait lets the interface apply the new size before the font is read.
    pressStandardKey(run.window, QKeySequence::ZoomIn);
    QTest::qWait(80);
    run.check("fontZoomInTwoPixels", fontAdjustment(run) == 6 && fontSize(run, "audioLength") == 18);
    pressStandardKey(run.window, QKeySequence::ZoomOut);
    QTest::qWait(80);
    run.check("fontZoomOutTwoPixels", fontAdjustment(run) == 4 && fontSize(run, "audioLength") == 16);

    // The ends of the range are set directly on the document, so this part tests how the interface
    // follows the setting and not how a user reaches it.
    document->setSetting(QStringLiteral("fontAdjustment"), 12);
    QTest::qWait(80);
    invoke(run, "settingsPanel", "open");
    QTest::qWait(80);
    run.check("fontMaximumAppliedAcrossUi",
              fontSize(run, "audioLength") == 24 && textOf(run, "fontAdjustmentValue") == QLatin1String("+12 px"));
    run.captureUiScreenshot(QStringLiteral("font-maximum"));
    invoke(run, "settingsPanel", "close");

    document->setSetting(QStringLiteral("fontAdjustment"), -4);
    QTest::qWait(80);
    run.check("fontMinimumAppliedAcrossUi", fontSize(run, "audioLength") == 8);
    // Back to the default, so that the later layout checks and screenshots run at the normal font
    // size.
    document->setSetting(QStringLiteral("fontAdjustment"), 4);
    QTest::qWait(80);

    // Contrast is captured as a screenshot without a check, then switched off again so that later
    // pictures are not affected.
    document->setSetting(QStringLiteral("increasedContrast"), true);
    run.captureUiScreenshot(QStringLiteral("high-contrast"));
    document->setSetting(QStringLiteral("increasedContrast"), false);

    click(run, "metaTab");
    // The window shrinks at the end of this phase so that the delay before phase 8 gives the
    // compact layout time to settle. compactLayout restores the larger size.
    run.window->setWidth(800);
    run.window->setHeight(640);
    run.enterPhase(8);
}

// Phase 8, first part: the filename options and the metadata pages.
void compactMetadataPages(UiWorkflowContext& run)
{
    // This click closes the options, because checkFilenameAndProviderControls opened them and left
    // them open. Another toggle in between would turn the result around.
    clickUiItem(run.window, "filenameOptionsButton");
    run.check("compactFilenameCollapsed",
              !property(run, "filenamePanel", "expanded").toBool() && !isVisible(run, "filenameFormat"));
    run.check("threePrimaryMetadataPages", property(run, "metadataPrimaryTabs", "count").toInt() == 3);

    clickUiItem(run.window, "metadataMoreButton");
    run.captureUiScreenshot(QStringLiteral("metadata-more-menu"));
    // Read before the entry is clicked, because choosing an entry may close the menu.
    const bool menuShown = isVisible(run, "metadataSectionsMenu");
    const bool rawClicked = clickUiItem(run.window, "metadataRawTab");
    // A function and not a stored value, because the section changes several times below and must
    // be read afresh.
    const auto section = [&run] { return property(run, "metadataPanel", "currentSection").toInt(); };
    run.check("specialistPageViaMenu", menuShown && rawClicked && section() == 5);
    const auto checked = [&run](const char* name) { return property(run, name, "checked").toBool(); };
    run.check("specialistClearsPrimaryHighlight",
              !checked("metadataFieldsTab") && !checked("metadataArtworkTab") && !checked("metadataLyricsTab"));

    clickUiItem(run.window, "metadataFieldsTab");
    run.check("tagsReturnsFromSpecialist", section() == 0 && checked("metadataFieldsTab"));

    if (QQuickItem* tags = item(run, "metadataFieldsTab"))
        tags->forceActiveFocus();
    key(run, Qt::Key_Right);
    QTest::qWait(80);
    const int afterRight = section();
    key(run, Qt::Key_Left);
    QTest::qWait(80);
    // Section numbers identify pages and do not follow the order of the tabs: Right from section 0
    // must land on 4, not 1, and Left must lead back to 0.
    run.check("metadataPageArrowNavigation", afterRight == 4 && section() == 0);

    clickUiItem(run.window, "metadataToolsButton");
    run.captureUiScreenshot(QStringLiteral("metadata-actions-menu"));
    run.check("metadataActionsMenuReachable", isVisible(run, "metadataToolsMenu")
                                                  && isEnabled(run, "metadataFromFilename")
                                                  && isEnabled(run, "metadataCleanSpacing"));
    // The open menu is dismissed and given time to close, so that it does not take the clicks of
    // the next part.
    key(run, Qt::Key_Escape);
    QTest::qWait(100);
    QObject* content = metaScrollContent(run);
    run.check("metadataPageResetsOuterScroll", content && content->property("contentY").toDouble() == 0.0);
}

// Phase 8, second part: the missing-tags check reads the draft and edits
// nothing.
void missingTagsChecks(UiWorkflowContext& run)
{
    AudioDocument* document = run.document;
    // Fields and file bytes are kept for two comparisons: right after the first dialog opens, and
    // after the final revert.
    const QVariantMap fieldsBefore = document->fields();
    const QString path = document->filePath();
    const QByteArray bytesBefore = readFileBytes(path);

    bool opened = openMissingTagsCheck(run);
    run.check("missingTagsCheckDoesNotEdit", opened && !document->dirty() && document->fields() == fieldsBefore
                                                 && readFileBytes(path) == bytesBefore);
    // This must be read while the dialog is open, before the Escape below.
    run.check("missingTagsBlocksNavigation", !run.window->property("navigationAllowed").toBool());
    key(run, Qt::Key_Escape);
    QTest::qWait(100);

    // Two tags receive just a space and a tab, and the other four are emptied. All six must count
    // as missing, so the expected summary is "6 of 6".
    editUiText(run.window, "titleField", QStringLiteral(" \t"));
    editUiText(run.window, "artistField", QStringLiteral(" \t"));
    for (const char* name : {"album", "year", "track", "genre"})
        document->setField(QLatin1String(name), QString());
    opened = openMissingTagsCheck(run);
    run.check("missingTagsWhitespaceDetected", opened && summaryStartsWith(run, QStringLiteral("6 of 6")));
    run.captureUiScreenshot(QStringLiteral("missing-tags"));

    clickUiItem(run.window, "missingTagEdit_genre");
    QQuickItem* genre = item(run, "genreField");
    QQuickItem* scroll = item(run, "metaScroll");
    bool genreInView = false;
    if (genre && scroll) {
        // The field must lie wholly inside the viewport. For a viewport from 200 to 500, a field
        // at 460 with height 32 ends at 492 and counts as in view; one starting at 480 does not.
        const int genreTop = scenePoint(genre, 0, 0).y();
        const int scrollTop = scenePoint(scroll, 0, 0).y();
        genreInView = genreTop >= scrollTop && genreTop + genre->height() <= scrollTop + scroll->height();
    }
    run.check("missingTagsEditFocusVisible",
              !isVisible(run, "missingTagsDialog") && genre && genre->hasActiveFocus() && genreInView);
    // The genre is typed and not saved, so a drop to "5 of 6" shows that the check reads the
    // draft.
    editUiText(run.window, "genreField", QStringLiteral("Ambient"));
    opened = openMissingTagsCheck(run);
    run.check("missingTagsReadsDraft", opened && summaryStartsWith(run, QStringLiteral("5 of 6")));
    clickUiItem(run.window, "missingTagsDone");

    // Five of the six tags are filled here; the sixth, genre, still holds "Ambient" from the step
    // above. The empty comment is set on purpose: it must not count as missing.
    const std::pair<const char*, const char*> filled[] = {{"title", "Review draft"}, {"artist", "Review draft"},
                                                          {"album", "Review draft"}, {"year", "2026"},
                                                          {"track", "1"},            {"comment", ""}};
    for (const auto& [name, value] : filled)
        document->setField(QLatin1String(name), QLatin1String(value));
    opened = openMissingTagsCheck(run);
    run.check("missingTagsCompleteIgnoresComment",
              opened && textOf(run, "missingTagsSummary") == QLatin1String("All 6 common tags are filled."));
    run.captureUiScreenshot(QStringLiteral("missing-tags-complete"));
    key(run, Qt::Key_Escape);
    QTest::qWait(100);
    run.check("missingTagsEscapePreservesDraft", !isVisible(run, "missingTagsDialog") && document->dirty());

    // Drops all the draft edits of this part, so the next phases start with a clean document. The
    // comparison below covers both the fields and the file.
    document->revert();
    run.check("missingTagsSourcePreserved",
              !document->dirty() && document->fields() == fieldsBefore && readFileBytes(path) == bytesBefore);
}

// Phase 8, last part: the compact layout keeps the save commands on screen.
void compactLayout(UiWorkflowContext& run)
{
    // The missing-tags step may have scrolled the page to the genre field, so it goes back to the
    // top before the screenshot.
    if (QObject* content = metaScrollContent(run))
        content->setProperty("contentY", 0.0);
    run.captureUiScreenshot(QStringLiteral("compact"));
    QQuickItem* footer = item(run, "statusFooter");
    // The lower edge of the footer, vertical factor 1, must not lie below the window's height of
    // 640.
    run.check("compactSaveVisible", footer && scenePoint(footer, 0, 1).y() <= run.window->height());
    run.window->setWidth(1120);
    run.window->setHeight(860);
    run.enterPhase(9);
}

// Phase 9: the window has its focus back; the stage gate.
void stageOneGate(UiWorkflowContext& run)
{
    // While the window is inactive, the step asks for focus and returns with phase 9 still
    // current, so it can be tried again. Once elapsed() reaches 4000 the run ends with a message,
    // since later keyboard checks need an active window.
    if (!run.window->isActive()) {
        if (run.elapsed() < 4000) {
            run.window->raise();
            run.window->requestActivate();
            return;
        }
        run.check("windowActiveAfterPopup", false);
        run.finishUiWorkflow(false, QStringLiteral("The smoke window did not regain focus after a native popup; "
                                                   "keyboard shortcuts could not be verified."));
        return;
    }
    run.check("windowActiveAfterPopup", true);
    const bool passed =
        run.window->isVisible() && run.window->isExposed() && gateHolds(run.evidence, stageOneGateKeys());
    if (!passed) {
        run.finishUiWorkflow(false, QStringLiteral("One or more UI/metadata/transport assertions failed."));
        return;
    }
    // Hands over to the second half of phase 9, which stage 2 adds. Entering a new phase here
    // would skip that half.
    run.continuePhase(9);
}

}  // namespace

void registerUiTransportStage(UiWorkflowContext& run)
{
    AudioDocument* document = run.document;
    // The state is shared by pointer because it must outlive this function and survive from the
    // "save" callback, which fills it, to the "write" callback, which reads it. The context is
    // held by reference and must outlive the callbacks.
    run.afterOperation = [&run, state = std::make_shared<WriteStageState>()](const QString& kind) {
        afterUiOperation(run, *state, kind);
    };
    // Each entry pairs a condition with the step to run once it holds. Phases 1 and 2 have no
    // entry here: finished operations and delayed calls move them on.
    run.phases.insert(3, UiPhase{[document] {
                                     return document->playing() && document->position() > 300
                                            && document->spectrumAvailable();
                                 },
                                 [&run] { playingWithSpectrum(run); }});
    run.phases.insert(4, UiPhase{[&run] { return run.elapsed() > 350; }, [&run] { pausedInPlace(run); }});
    run.phases.insert(5, UiPhase{[&run, document] {
                                     return document->playing() && document->position() > run.phaseMark + 150;
                                 },
                                 [&run] { resumedThenJog(run); }});
    run.phases.insert(6, UiPhase{[&run] { return run.elapsed() > 150; }, [&run] { jogSeeks(run); }});
    // All three parts are needed: a paused player is not playing either, and position 0 shows that
    // the stop also rewound.
    run.phases.insert(7, UiPhase{[document] {
                                     return !document->playing() && !document->paused() && document->position() == 0;
                                 },
                                 [&run] { fontsAndContrast(run); }});
    run.phases.insert(8, UiPhase{[&run] { return run.elapsed() > 150; },
                                 [&run] {
                                     // The order matters: the first part ends on the tags page
                                     // with its menu closed, which the second needs for its
                                     // fields. The last part restores the window size and enters
                                     // phase 9, so it must stay last.
                                     compactMetadataPages(run);
                                     missingTagsChecks(run);
                                     compactLayout(run);
                                 }});
    run.phases.insert(9, UiPhase{[&run] { return run.elapsed() > 100; }, [&run] { stageOneGate(run); }});
}

void checkFilenameAndProviderControls(UiWorkflowContext& run)
{
    // Delayed calls can still arrive after the run has finished, so the step functions that they
    // start check this first.
    if (run.finished)
        return;
    AudioDocument* document = run.document;
    QQuickWindow* window = run.window;
    const auto expanded = [&run] { return property(run, "filenamePanel", "expanded").toBool(); };

    click(run, "metaTab");
    run.check("filenameOptionsInitiallyCollapsed", !expanded());
    // The options stay open from here on, because the template field below is edited in them;
    // phase 8 closes them again.
    click(run, "filenameOptionsButton");
    run.check("filenameOptionsDisclosure", expanded());
    document->useFilename();

    click(run, "chooseKaraokeProvider");
    // The wait keeps the event loop running, so the dialog can appear. Other callbacks can run
    // meanwhile too, which is why finished is tested again further down.
    QTest::qWait(120);
    run.check("providerChooserModal",
              isVisible(run, "karaokeProviderHelp") && !window->property("navigationAllowed").toBool());
    // The search uses the provider's name, while the result is picked by its code, SC. Exactly one
    // match must remain.
    editUiText(window, "providerCodeSearch", QStringLiteral("Sound Choice"));
    QTest::qWait(120);
    run.check("providerSearchFilters", property(run, "providerCodeList", "count").toInt() == 1);
    click(run, "useProvider_SC");
    QTest::qWait(120);
    run.check("providerChosen", providerDraftKept(run));
    click(run, "karaokeProviderHelpButton");
    QTest::qWait(120);
    run.captureUiScreenshot(QStringLiteral("provider-help"));
    key(run, Qt::Key_Escape);
    QTest::qWait(120);
    run.check("providerHelpEscapeKeepsDraft", providerDraftKept(run));

    if (run.finished)
        return;
    if (!editUiText(window, "titleField", kEditedTitle)
        || !editUiText(window, "commentField", QStringLiteral("First line\nSecond line"))) {
        run.finishUiWorkflow(false, QStringLiteral("Metadata editor missing."));
        return;
    }
    run.check("metadataControlEdited", document->dirty() && field(run, "title") == kEditedTitle);
    run.check("multilineCommentEdited", field(run, "comment") == QLatin1String("First line\nSecond line"));
    run.captureUiScreenshot(QStringLiteral("dirty"));

    // An invalid template must report an error yet leave both save actions enabled. The click
    // below then has to offer a manual save suggestion in place of a formatted name.
    editUiText(window, "filenameFormat", QStringLiteral("%z"));
    run.check("invalidTemplateManualSaveAvailable", !document->filenameError().isEmpty()
                                                        && control(run, "saveCopyButton")
                                                        && isEnabled(run, "saveCopyButton")
                                                        && isEnabled(run, "manualSaveAction"));
    click(run, "saveCopyButton");
    run.check("manualSaveRouteSuggested", !window->property("manualSaveSuggestion").toUrl().isEmpty());
    run.captureUiScreenshot(QStringLiteral("invalid-template"));

    editUiText(window, "filenameFormat", QStringLiteral("%a - XX"));
    // In "%a - XX" the two X stand at positions 5 and 6, so select(5, 7) covers exactly them.
    // Inserting "%t" must replace that selection and give "%a - %t"; an insertion at the end would
    // give "%a - XX%t".
    if (QObject* format = control(run, "filenameFormat"))
        QMetaObject::invokeMethod(format, "select", Q_ARG(int, 5), Q_ARG(int, 7));
    if (QObject* panel = control(run, "filenamePanel"))
        QMetaObject::invokeMethod(panel, "insertField", Q_ARG(QVariant, QVariant(QStringLiteral("%t"))));
    run.check("tokenInsertedAtSelection", document->filenameFormat() == QLatin1String("%a - %t"));
    const QString providerTemplate = QStringLiteral("%artist% - %title% [%provider%]");
    editUiText(window, "filenameFormat", providerTemplate);
    run.check("templateControlEdited", document->filenameFormat() == providerTemplate);

    if (run.finished)
        return;
    // The click itself has to fill suggestedSaveUrl. Without it there is no target for the copy,
    // so the run stops here.
    if (!click(run, "saveCopyButton") || run.suggestedSaveUrl.isEmpty()) {
        run.finishUiWorkflow(false, QStringLiteral("Formatted copy action failed."));
        return;
    }
    run.check("filenameSaveSuggested", fileNameOf(run.suggestedSaveUrl) == kSuggestedName);
    run.evidence.insert(QStringLiteral("filenameTemplatePreview"), document->filenamePreview());
    // The phase is set before the save starts, so the run is already in phase 1 when the finished
    // "save" leads to checkSaveCopy.
    run.enterPhase(1);
    document->saveCopy(run.suggestedSaveUrl);
}

void checkWriteConfirmation(UiWorkflowContext& run)
{
    if (run.finished)
        return;
    QObject* dialog = control(run, "writeConfirmation");
    run.check("writeConfirmationVisible", dialog && dialog->property("visible").toBool());
    // A missing dialog counts as a failure here, and the height limit of 420 keeps the
    // confirmation compact while the full path is still folded away.
    run.check("compactWriteConfirmation", dialog && dialog->property("height").toDouble() < 420);
    run.check("writeTargetSeparated", textOf(run, "writeTargetFilename") == fileNameOf(run.suggestedSaveUrl)
                                          && !textOf(run, "writeTargetFolder").isEmpty());
    const QVariantMap review = dialog ? dialog->property("review").toMap() : QVariantMap();
    // The two expected changes are the title, from "Edited" to "Written", and the provider, from
    // SC to SF. Another draft edit in checkSaveCopy would change this count.
    run.check("providerWriteReview", review.value(QStringLiteral("changes")).toList().size() == 2);
    run.captureUiScreenshot(QStringLiteral("write-confirmation"));
    click(run, "writePathDisclosure");
    run.after(100, [&run] { checkWritePathDisclosure(run); });
}

void checkWritePathDisclosure(UiWorkflowContext& run)
{
    if (run.finished)
        return;
    AudioDocument* document = run.document;
    QObject* dialog = control(run, "writeConfirmation");
    run.check("fullWritePathAvailable", textOf(run, "writeFullPath") == document->filePath() && dialog
                                            && dialog->property("pathExpanded").toBool());
    run.captureUiScreenshot(QStringLiteral("write-path"));
    key(run, Qt::Key_Escape);
    // Escape must close the dialog without starting a write: the draft is still dirty and the
    // document is not busy.
    run.check("escapePreservesDraft",
              !(dialog && dialog->property("visible").toBool()) && document->dirty() && !document->busy());
    // Escape closed the confirmation, so the write is requested again before it can be confirmed.
    document->requestWriteMetadata();
    // Entered before the click, because the finished write moves the run to phase 3. Set
    // afterwards, it could put the run back to phase 2 if the write completed during the click.
    run.enterPhase(2);
    if (!click(run, "confirmMetaWriteButton"))
        run.finishUiWorkflow(false, QStringLiteral("Write confirmation control missing."));
}

void checkNavigationFocus(UiWorkflowContext& run)
{
    if (run.finished)
        return;
    QQuickWindow* window = run.window;
    window->raise();
    window->requestActivate();
    if (QQuickItem* rail = item(run, "fileRail"))
        rail->forceActiveFocus();
    // Activation is granted by the window system and takes effect through events, so the wait
    // comes before isActive() is read.
    QTest::qWait(80);
    run.check("navigationWindowActive", window->isActive());
    QQuickItem* focused = window->activeFocusItem();
    // Recorded as information without a check; the name is empty when no item has focus.
    run.evidence.insert(QStringLiteral("navigationFocus"), focused ? focused->objectName() : QString());
    // Sent last, so that the key arrives after the window has been activated and the file rail has
    // been given focus.
    key(run, Qt::Key_F2);
}

}  // namespace sablecrest::scripted
