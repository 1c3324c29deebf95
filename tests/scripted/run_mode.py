#!/usr/bin/python3
"""Runs one scripted mode of the executable against the kit's inputs and
checks what it ends with.

    run_mode.py MODE EXECUTABLE [--monospace FAMILY]
                                     (MODE: analysis, rename, batch, bundle,
                                      chapter, lyrics, rich, format or smoke)

The run is headless and private (scripted_common.Sandbox): the offscreen
platform with its own screen (800 x 800, windows in a 2-pixel frame, no
screen file), where the window still takes the sizes the mode gives it;
software scene graph, the null audio output, its own HOME, XDG
folders and TMPDIR, C.UTF-8, no Qt scale variables; with --monospace, a font
configuration of its own in which "monospace" (the program's fixed font) is
FAMILY, checked to resolve to it before the run. The smoke MP3 and the
formats folder are copies of the kit's (the formats folder beside the smoke
MP3's folder) and chapters.m4a lies beside the report. The process runs in
its own process group, which is killed when the mode's limit and a margin
have passed.

Checked: the exit code; the report's exact key set; every screenshot beside
the report is a PNG, of the window's size where the mode fixes it; TMPDIR is
empty afterwards; every input is byte-identical to the kit's. The wall time
is printed against the limit.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_common import (FORMAT_REPORT_KEYS, MODES, PLAIN_SCREEN, Checks, Sandbox, bound_for,  # noqa: E402
                             check_format_entries, kit_folder, mode_options, png_size, read_report,
                             run, screenshots)

# What each mode ends with on the kit's inputs:
#   exit     the exit code
#   keys     the report's exact key set
#   window   (width, height) of every screenshot, or None where the run's
#            window changes size or keeps the size the start-up gave it
#   phase    (optional) the phase the report ends in
#   images   (optional) the exact screenshots: what follows the report's
#            path in each name, with its (width, height) or None
EXPECTED = {}
EXPECTED["analysis"] = {
    "exit": 0, "window": None,
    "keys": {"renderPlatform", "zoomPreservesSelection", "fitPreservesSelection", "metricsFrozen",
             "pressureUnavailableInitially", "calibratedPressure", "spectrumAvailable", "spectrogramAvailable",
             "spectrogramScrubsSharedTimeline", "screenshot", "screenshotSaved", "compactScreenshot",
             "selectionInvalidates", "processingInvalidates", "borderlessDetailsBeforeClock", "footerScaled",
             "sourceAndDraftPreserved", "ok", "error"},
    "images": {".png": None, ".navigation.png": None, ".compact.png": (760, 600)},
}
# The lyrics run: 17 checks, 8 screenshots; the window goes compact on the way
# (1440 x 900, then 760 x 620 from the backup's read-back on).
LYRICS_IMAGES = {"plain-dialog": (1440, 900), "timed-dialog": (1440, 900), "lrc-review": (1440, 900),
                 "lyric-write-review": (1440, 900), "compact-lyrics": (760, 620),
                 "compact-lyrics-scrolled": (760, 620), "compact-plain-dialog": (760, 620), "final": (760, 620)}
EXPECTED["lyrics"] = {
    "exit": 0, "window": None, "phase": 15,
    "keys": ["appVersion", "renderPlatform", "phase", "error", "ok",
             "windowVisible", "lyricsAvailable", "lyricDialogGuardsNavigation", "lyricTextOwnsSpace",
             "lyricTextOwnsTrimShortcut", "plainControlsStageExactDraft", "unsortedCueRefusalKeepsDraft",
             "timedControlsStageCues", "importRequiresHeaderAndOffsetReview", "importStagesReviewedOffset",
             "writeReviewIncludesCompleteLyrics", "copyReadsBackAllLyrics", "exportReadsBackReviewedTiming",
             "writeBackupAndLyricReadback", "compactLyricControlsReachable", "compactLyricDialogFits",
             "escapeDiscardsDialogDraft"]
            + ["screenshot_" + name for name in LYRICS_IMAGES],
    "images": {f".{name}.png": size for name, size in LYRICS_IMAGES.items()},
}

# The chapter run: 49 checks, 3 strings and 26 screenshots. The window is
# compact from the written copy's read-back to the repair's write review.
CHAPTER_IMAGES = ["chapter-dialog", "contents-dialog", "hierarchy", "write-review", "compact-chapters",
                  "compact-dialog", "structure-review", "malformed-structure", "repair-source", "repair-review",
                  "repair-write-review", "mp4-hierarchy", "mp4-text-samples", "mp4-timeline", "mp4-disagreement",
                  "mp4-disagreement-list", "mp4-rebuild-review", "mp4-rebuilt-copy", "mp4-malformed-review",
                  "mp4-malformed-recovered", "mp4-damaged-text-samples", "mp4-track-rebuild-review",
                  "mp4-rebuilt-text-track", "mp4-title-edit-review", "mp4-edited-titles-copy", "final"]
CHAPTER_COMPACT = {"compact-chapters", "compact-dialog", "structure-review", "malformed-structure", "repair-source",
                   "repair-review", "repair-write-review"}
EXPECTED["chapter"] = {
    "exit": 0, "window": None, "phase": 25,
    "keys": ["appVersion", "renderPlatform", "phase", "error", "ok",
             "windowVisible", "windowFocusAtStart", "chaptersAvailable", "chapterDialogGuardsNavigation",
             "invalidTimesKeepDraft", "chapterControlsStageExactDraft", "danglingContentsKeepDraft",
             "contentsControlsStageLinks", "hierarchyPresent", "writeReviewVisible",
             "copyReadbackAndOriginalPreserved", "writeBackupAndChapterReadback", "referencedRemovalRefuses",
             "compactDialogFits", "escapePreservesDraft", "structureCheckPreservesDocumentAndBackup",
             "completeDecodeAndContainerCheck", "structureReviewGuardsNavigation", "structureReviewClosesCleanly",
             "malformedFileReviewIsNotHealthy", "separateMalformedCheckPreservesCurrentDocument",
             "duplicateIdBlocksOrdinaryEditing", "repairChecksWholeFile", "repairPlanError", "repairPlanKeys",
             "repairReviewListsCompleteRemovals", "repairStagesReviewedDraft", "repairForcesFinalWriteReview",
             "repairBackupAndCleanReadback",
             "mp4ChapterModelsDistinguished", "mp4ChapterTimelineAgrees", "mp4TextSamplesReadFromMedia",
             "mp4SamplesNestedInAtomTree", "mp4WholeFileChecksAndWriteGuard", "mp4InspectPreservesAllFiles",
             "mp4DisagreementDetectedWithoutMutation", "mp4ReviewListsRemovalAndRebuild",
             "mp4ReviewAcknowledgementEnablesSave", "mp4ReviewedCopyReadbackAndSourcePreservation",
             "mp4MalformedListIsolatedFromTrack", "mp4MalformedReviewShowsWholeAtomRemoval",
             "mp4MalformedCopyRecoveredAndSourcePreserved", "mp4DamagedTextSampleIsolated",
             "mp4DamagedSampleMarkedInAtomTree", "mp4TrackReviewShowsRetirementAndRebuild",
             "mp4TrackReviewAcknowledgementEnablesSave", "mp4TrackCopyRecoveredAndSourcePreserved",
             "mp4HealthyTitleEditOffered", "mp4ChapterAddDeleteControls", "mp4TitleReviewShowsBothRepresentations",
             "mp4TitleAcknowledgementEnablesCopy", "mp4TitleCopyReadbackAndSourcePreservation"]
            + ["screenshot_" + name for name in CHAPTER_IMAGES],
    "images": {f".{name}.png": (760, 620) if name in CHAPTER_COMPACT else (1440, 900) for name in CHAPTER_IMAGES},
}

# The batch run resizes its window to the compact size before its last shots
# (1440 x 900, then 800 x 640).
BATCH_IMAGES = {"rail-selection": (1440, 900), "selected-review": (1440, 900), "confirmation": (1440, 900),
                "results": (1440, 900), "settings": (1440, 900), "all-review": (1440, 900), "compact": (800, 640),
                "final": (800, 640)}
EXPECTED["batch"] = {
    "exit": 0,
    "keys": ["appVersion", "renderPlatform",
             "shiftClickSelectsRange", "commandClickTogglesSelection", "railSelectAllShortcut",
             "railSelectsExactSubset", "selectedReviewOnlyIncludesChosenFiles", "batchModalGuardsNavigation",
             "confirmationDefaultsOn", "cancelConfirmationKeepsReviewAndOriginals",
             "selectedWriteBackupsAndCurrentProjection", "settingsCanDisableBatchConfirmation",
             "allLoadedReviewIncludesThreeFiles", "disabledConfirmationAppliesWithoutDialog",
             "allLoadedWriteReadbackAndBackups", "compactBatchFitsAndActionsReachable", "escapeClosesCompletedBatch",
             *("screenshot_" + name for name in BATCH_IMAGES), "phase", "error", "ok"],
    "window": None,
    "images": {f".{name}.png": size for name, size in BATCH_IMAGES.items()},
}

# The bundle run: its 27 checks, the CD+G corner, six screenshots (the last
# two, after the compact resize, at 800 x 640, the others at 1440 x 1000) and
# the finisher's four; no final image.
BUNDLE_CHECKS = [
    "bundleLaneMetrics", "bundleScopeInvalidates", "bundleMixMetrics", "bundleDurationCreatesSelection",
    "bundleDurationCapsToTimeline", "bundleDurationLeftAnchor", "bundleDurationRightAnchor", "bundleSelectionMove",
    "bundleRailPreservesSelectionAndTrack", "bundleTrackOnlySelects", "threeRealTracks", "cdgLoaded",
    "cdgUpperRight", "eqDialogVisible", "factoryCurveExact", "lockSetsAllBands", "compareRestoresA", "eqPointDraft",
    "synchronizedTrim", "mixVerified", "mixPlaybackAdvanced", "bundleCopySaved", "eqRoundTrip",
    "originalMediaExact", "compactSaveReachable", "bundleNavigationGuard", "cancelKeepsDraft"]
BUNDLE_IMAGES = ["analysis", "tracks-cdg", "eq", "trim", "compact", "unsaved"]
EXPECTED["bundle"] = {
    "exit": 0, "window": None, "phase": 8,
    "keys": ["appVersion", "renderPlatform", *BUNDLE_CHECKS, "cdgX", "cdgY",
             *("screenshot_" + name for name in BUNDLE_IMAGES), "ok", "error", "phase", "status"],
    "images": {f".{name}.png": (800, 640) if name in ("compact", "unsaved") else (1440, 1000)
               for name in BUNDLE_IMAGES},
}
EXPECTED["format"] = {"exit": 0, "keys": FORMAT_REPORT_KEYS, "window": None}
# The rename run: 28 checks and 6 screenshots; its window goes compact before
# its last three images.
EXPECTED["rename"] = {
    "exit": 0, "window": None, "phase": 13,
    "keys": ["appVersion", "renderPlatform", "phase", "error", "ok",
             "filesTabShortcut", "filesTabOpens", "filesRailSelectAll", "filesRailSelectSubset",
             "renameRulesTextSelectAllOwnership", "previewNamesShortcut", "selectedPreviewOnly",
             "regexAndPrefixPreview", "renameConfirmationDefault", "renameCancelPreservesSources",
             "selectedRenameKeepsBytesAndCurrentPath", "pairedCdgRenamed", "railSelectionFollowsRename",
             "renameUndoShortcut", "undoReviewReady", "undoRestoresAudioAndCdg", "renameSettingsToggle",
             "allLoadedRenamePreview", "disabledCdgPairingWarning", "renameConfirmationCanBeDisabled",
             "allLoadedRenameVerified", "compactRenameActionsReachable", "metaStillAvailable",
             "singleFileRailVisibleInFiles", "filesShowsCurrentDocument", "filesDropTargetAboveWorkspace",
             "filesDropAccepted", "filesDropAppendsAndSelects"]
            + ["screenshot_" + name for name in ["rules", "preview", "confirmation", "results", "compact",
                                                 "files-drop", "final"]],
    "images": {".rules.png": (1440, 900), ".preview.png": (1440, 900), ".confirmation.png": (1440, 900),
               ".results.png": (1440, 900), ".compact.png": (800, 640), ".files-drop.png": (800, 640),
               ".final.png": (800, 640)},
}

# The UI run's checks and facts, stage by stage (phases 0, 1-2, 3-9, 9-16,
# 17, 17-28, 26-20), then its screenshots in the order they are taken.
SMOKE_GROUPS = [
    ["filenameOptionsInitiallyCollapsed", "filenameOptionsDisclosure", "providerChooserModal",
     "providerSearchFilters", "providerChosen", "providerHelpEscapeKeepsDraft", "metadataControlEdited",
     "multilineCommentEdited", "invalidTemplateManualSaveAvailable", "manualSaveRouteSuggested",
     "tokenInsertedAtSelection", "templateControlEdited", "filenameSaveSuggested", "filenameTemplatePreview"],
    ["originalPreserved", "audioBytesPreserved", "unicodeMetadataSaved", "documentCleanAfterSave",
     "providerSavedAndReadBack", "providerUppercaseDraft", "writeConfirmationVisible",
     "compactWriteConfirmation", "writeTargetSeparated", "providerWriteReview", "fullWritePathAvailable",
     "escapePreservesDraft", "writtenPath", "expectedWrittenPath", "currentFileWritten",
     "completeBackupPreserved", "inputStillPreserved", "providerCurrentFileWritten"],
    ["realSpectrum", "playbackAdvanced", "pausePreservesPosition", "resumeAdvances", "jogPointerSeek",
     "jogKeyboardSeek", "audioLengthAvailable", "stopResetsPosition", "spectrumIdle",
     "fontDefaultFourPixelsHigher", "fontPreferenceRangeVisible", "fontZoomInTwoPixels", "fontZoomOutTwoPixels",
     "fontMaximumAppliedAcrossUi", "fontMinimumAppliedAcrossUi", "compactFilenameCollapsed",
     "threePrimaryMetadataPages", "specialistPageViaMenu", "specialistClearsPrimaryHighlight",
     "tagsReturnsFromSpecialist", "metadataPageArrowNavigation", "metadataActionsMenuReachable",
     "metadataPageResetsOuterScroll", "missingTagsCheckDoesNotEdit", "missingTagsBlocksNavigation",
     "missingTagsWhitespaceDetected", "missingTagsEditFocusVisible", "missingTagsReadsDraft",
     "missingTagsCompleteIgnoresComment", "missingTagsEscapePreservesDraft", "missingTagsSourcePreserved",
     "compactSaveVisible", "windowActiveAfterPopup"],
    ["navigationAllowedAfterDrop", "nextEnabledAfterDrop", "nextIndexAfterDrop", "multiFileDrop",
     "navigationWindowActive", "navigationFocus", "f2NextFile", "fileRailVisible", "fileNavigationGuard",
     "navigationEscapeKeepsDraft", "f1PreviousFile", "railEndKey", "railHomeKey", "singleFileRailHidden",
     "technicalInspector", "wideMetadataColumns", "filenameAboveMetadata", "inspectorRightRail",
     "metadataFillsHeight"],
    ["audioFooterSeventyFivePercent", "timelineMovedUp", "waveformDecoded", "playerOnlyInAudio",
     "waveformPointerSelection", "timeRailCursor", "timeRailSeekPreservesSelection",
     "timeRailDragPreservesSelection", "trackSelectionCursor", "trackClickOnlySelects",
     "selectionMoveHoverCursor", "selectionInteriorClickPreservesRange", "selectionMoveGrabCursor",
     "selectionMovePreservesLengthAndPlayhead", "selectionMoveReturnsToAnchor", "selectionMoveClampsLeft",
     "selectionMoveClampsRight", "typedDurationLeftAnchor", "typedDurationRightAnchor",
     "typedDurationInteriorAnchor", "typedDurationRefusal", "typedDurationEscape",
     "typedDurationCreatesSelection", "typedDurationFitsNearEnd", "typedDurationCapsToTimeline",
     "selectionMetrics", "calibratedPressure", "visibleZoomSelection", "visibleFitTimeline",
     "selectionStartDrag", "selectionEndDrag", "selectionHandleKeyboard", "selectionHandleCannotCross",
     "selectionEdgeHandles", "wheelZoomAnchored", "shiftWheelPan", "spaceDragPan", "zoomedSelectionMove",
     "zoomedHandleDrag", "zoomOutClamped", "spaceKeepsTextOwnership"],
    ["selectionContextMenu", "keyboardSelectionMenu", "audioCopyShortcut", "audioPasteShortcut",
     "audioUndoShortcut", "audioRedoShortcut", "textCopyOwnership", "textUndoKeepsAudioHistory",
     "trimDoesNotStealTextFocus", "trimShortcut", "audioCutShortcut", "deleteKeepsClipboard", "cutStaged",
     "audioUndo", "audioRedo", "trimStaged", "audioNavigationGuard", "audioEscapeKeepsDraft",
     "processingModalGuard", "processingControls", "peakNormalization", "processedPreview",
     "processedPreviewDecoded", "processedScrubMapping", "processingUndoInvalidatesPreview", "processingRedo",
     "audioExportVerified", "largeClippingWarning"],
    ["compactSelectionMenuReachable", "compactAudioExportReachable", "fullscreenEntered", "fullscreenExited"],
]
# Its screenshots in the order they are taken, each with the window size it
# shows: the start-up size, the compact and wide sizes the phases set, and
# the offscreen screen in full screen.
START, COMPACT, WIDE, SCREEN = (1120, 860), (800, 640), (1440, 900), (800, 800)
SMOKE_IMAGES = {
    "empty": START, "provider-help": START, "invalid-template": START, "dirty": START, "write-confirmation":
    START, "write-path": START, "playing": START, "paused": START, "settings": START, "font-maximum": START,
    "high-contrast": START, "metadata-more-menu": COMPACT, "metadata-actions-menu": COMPACT, "missing-tags":
    COMPACT, "missing-tags-complete": COMPACT, "compact": COMPACT, "multi-file": START, "single-file": START,
    "wide-meta": WIDE, "selection-duration": WIDE, "selection-metrics": WIDE, "selection-zoom": WIDE,
    "audio-handles": WIDE, "selection-menu": WIDE, "pasted-audio": WIDE, "audio-selection": WIDE,
    "audio-processing": WIDE, "processed-preview": WIDE, "audio-edited": WIDE, "large-warning": WIDE,
    "compact-audio": COMPACT, "compact-selection-menu": COMPACT, "compact-audio-footer": COMPACT,
    "fullscreen": SCREEN,
}
# The finisher's keys; "closeShortcutWorks" joins them when the run passed.
SMOKE_FINISHER = ["clipboardRestored", "ok", "error", "phase", "windowVisible", "windowExposed",
                  "decodedAudioBuffers", "screenshot", "screenshotSaved"]
# The run goes through every phase and every check holds.
EXPECTED["smoke"] = {
    "exit": 0, "window": None, "phase": 20,
    "keys": ["schemaVersion", "renderPlatform", "appVersion", *(key for group in SMOKE_GROUPS for key in group),
             *("screenshot_" + name for name in SMOKE_IMAGES), *SMOKE_FINISHER, "closeShortcutWorks"],
    "images": {".png": WIDE, **{f".{name}.png": size for name, size in SMOKE_IMAGES.items()}},
}

# The rich run: its checks and facts in the order of its stages (MP3, ID3
# conversion, trailing ID3v1, legacy ID3v2.2, MP4, WMA, CAF, DSF, DFF), the
# checks of each elementary stream and TAK file under their indexed prefixes,
# and their screenshots; the compact shots at 800 x 640, the others 1440 x 900.
RICH_CHECKS = [
    "allElementaryVariantsVerified", "allTakVariantsVerified", "artworkCloseGuard", "artworkEscapeKeepsDraft",
    "artworkImportAvailable", "artworkInfoControls", "artworkPreviewReady", "artworkRevertRestores",
    "asfCopyReadbackAndOriginal", "asfPictureTypeDescription", "asfRichCapabilities",
    "asfUnicodeCustomControls", "asfValuesControls", "asfWriteReadbackAndBackup", "asfWriteReview",
    "cafAcceptedInputClearsValidation", "cafArtworkLimitVisible", "cafCaseSensitiveCustomControls",
    "cafCommaDraftRefusal", "cafCopyReadbackAndOriginal", "cafReadonlyControls", "cafReadonlyExactCopy",
    "cafRichCapabilities", "cafValuesControls", "cafWriteReadbackAndBackup", "cafWriteReview",
    "compactArtworkControlsReachable", "compactConversionActionsReachable", "compactLegacyActionsReachable",
    "compactMoreAvailable", "compactMp4CustomActionsReachable", "compactSecondaryActionsReachable",
    "conversionClearRestoresDraft", "conversionForcesFinalWriteReview", "conversionIssueIndex",
    "conversionReadbackKeepsCustomValues", "conversionRequiresExplicitChoice",
    "conversionReviewStagesReadonlyDraft", "conversionWrittenWithAudioAndBackupPreserved",
    "customControlsStageDraft", "customSelectionStableDuringEditing", "dffClearRetainsDraft",
    "dffCopyReadbackAndOriginal", "dffForcedWriteReview", "dffLoadedArtworkPreview",
    "dffNativeAndRichCapabilities", "dffReadonlyControls", "dffReadonlyExactCopy",
    "dffRemovalPreservesPrimaryAndBackup", "dffRemovalReview", "dffReviewShowsExactValues",
    "dffReviewedDraftFrozen", "dffSyncReview", "dffUnreviewedSaveBlocked", "dffWriteReadbackAndBackup",
    "dsfArtworkDraft", "dsfArtworkPreview", "dsfCopyReadbackAndOriginal", "dsfCustomControls",
    "dsfNativeInspection", "dsfReadonlyControls", "dsfReadonlyExactCopy", "dsfRichCapabilities",
    "dsfValuesControls", "dsfWriteReadbackAndBackup", "dsfWriteReview", "elementaryNativePlayback",
    "extendedControlsStageDraft", "extractExactAndDraftRetained", "individualValuesStageDraft",
    "legacyCompatibilitySelected", "legacyDraftRetainsSourceReadonly", "legacyForcesWriteReview",
    "legacyIssueIndex", "legacyReadonlyAdmission", "legacyReopenIsOrdinary", "legacySourceArchiveReviewed",
    "legacyStructureNeedsAcknowledgement", "legacyWriteArchiveAudioAndBackup", "localizedMp4ExactCopy",
    "localizedMp4ReadonlyControls", "localizedMp4WarningVisible", "mp4ArtworkTypeContract",
    "mp4CaseAndNamespaceControls", "mp4CopyReadbackAndOriginal", "mp4RichCapabilities", "mp4ValuesControls",
    "mp4WriteReadbackAndBackup", "mp4WriteReview", "multiplePictures", "normalConversionActionsReachable",
    "normalSecondaryActionsReachable", "rawRefreshAfterWrite", "rawShowsOriginal",
    "rawShowsTrailingDifferences", "removeStagesDraft", "replaceKeepsPictureInfo", "richCopyReadback",
    "richWriteReadback", "secondaryClearKeepsEarlierEdits", "secondaryFillKeepsPrimaryArtist",
    "secondaryForcesWriteConfirmation", "secondaryLayout", "secondaryRemovalConfirmed",
    "secondaryRemovalPreservesAudioAndRichMetadata", "secondaryRequiresUnicodeChoice",
    "secondaryStagesReadonlyDraft", "secondaryTargetChoiceReviewed",
    "secondaryWritePreservesAudioBackupAndPrimary", "takNativePlayback", "valueDialogBlocksNavigation",
    "writeAudioAndBackupPreserved", "writeReviewIncludesArtwork"]
RICH_ELEMENTARY_CHECKS = [
    "conversionBackupAndRichReadback", "conversionDraftFrozen", "conversionForcedReview",
    "copyOriginalAndRichReadback", "loadedArtwork", "richCapabilities", "secondaryForcedReview",
    "secondaryRemovalAndOriginal", "secondarySyncReadbackAndBackup"]
RICH_TAK_CHECKS = [
    "copyAndNativeBytes", "removeArtworkBackup", "richCapabilities", "writeBackupAndRich", "writeReview"]
RICH_IMAGES = [
    "artwork", "asf-custom", "asf-raw", "asf-values", "asf-write-complete", "asf-write-review",
    "caf-artwork-limit", "caf-custom", "caf-exact-copy", "caf-readonly", "caf-values", "caf-write-review",
    "compact-artwork", "compact-compatibility", "compact-legacy-review", "compact-more", "compact-mp4-custom",
    "compact-secondary", "compatibility-issue", "compatibility-staged", "compatibility-write-review",
    "compatibility-written", "complete", "custom", "custom-second-field", "dff-artwork", "dff-exact-copy",
    "dff-native-before", "dff-native-staged", "dff-readonly", "dff-write-review", "dsf-artwork", "dsf-custom",
    "dsf-exact-copy", "dsf-readonly", "dsf-values", "dsf-write-review", "final", "legacy-staged",
    "legacy-structure-review", "legacy-write-review", "legacy-written", "more", "mp4-custom",
    "mp4-localized-copy", "mp4-localized-readonly", "mp4-raw", "mp4-values", "mp4-write-review",
    "multiple-pictures", "raw-original", "raw-written", "secondary-issue", "secondary-original",
    "secondary-ready", "secondary-removal-review", "secondary-write-review", "secondary-written", "values",
    "write-review"]
RICH_ELEMENTARY_IMAGES = [
    "elementary-artwork", "elementary-conversion", "elementary-id3v1"]
RICH_TAK_IMAGES = [
    "tak-artwork", "tak-write"]
RICH_ELEMENTARY_FILES, RICH_TAK_FILES = 7, 2
RICH_ALL_IMAGES = (RICH_IMAGES + [f"{name}-{i}" for name in RICH_ELEMENTARY_IMAGES for i in range(RICH_ELEMENTARY_FILES)]
                   + [f"{name}-{i}" for name in RICH_TAK_IMAGES for i in range(RICH_TAK_FILES)])
EXPECTED["rich"] = {
    "exit": 0, "window": None, "phase": 86,
    "keys": ["appVersion", "renderPlatform", "phase", "error", "ok", *RICH_CHECKS,
             *(f"elementary_{i}_{key}" for i in range(RICH_ELEMENTARY_FILES) for key in RICH_ELEMENTARY_CHECKS),
             *(f"tak_{i}_{key}" for i in range(RICH_TAK_FILES) for key in RICH_TAK_CHECKS),
             *("screenshot_" + name for name in RICH_ALL_IMAGES)],
    "images": {f".{name}.png": (800, 640) if name.startswith("compact-") else (1440, 900) for name in RICH_ALL_IMAGES},
}


def check_native_playback(checks, evidence):
    """The rich run's playback records: one per elementary stream (with its
    format) and per TAK file (without), in list order, each decoded."""
    for key, count, members in (("elementaryNativePlayback", RICH_ELEMENTARY_FILES,
                                 {"file", "format", "decodedBuffers", "duration"}),
                                ("takNativePlayback", RICH_TAK_FILES, {"file", "decodedBuffers", "duration"})):
        records = evidence.get(key)
        checks.check(f"rich {key}: {count} records with {sorted(members)}",
                     isinstance(records, list) and len(records) == count
                     and all(set(r) == members and r["decodedBuffers"] > 0 and r["duration"] > 0 for r in records),
                     records)


def main():
    args = sys.argv[1:]
    monospace = None
    if len(args) == 4 and args[2] == "--monospace":
        monospace = args[3]
        args = args[:2]
    if len(args) != 2 or args[0] not in MODES:
        print(__doc__)
        return 2
    mode, executable = args[0], os.path.abspath(args[1])
    expected = EXPECTED[mode]
    kit = kit_folder()
    checks = Checks()
    sandbox = Sandbox(f"scripted-{mode}-")
    try:
        smoke, formats = sandbox.place_inputs(kit)
        report = os.path.join(sandbox.out, mode + ".json")
        watchdog, bound = bound_for(mode, len(os.listdir(formats)))
        environment = sandbox.environment(screen=PLAIN_SCREEN)
        # The format run says how each file went (shown with a failure).
        environment["QT_LOGGING_RULES"] = "sablecrest.scripted.format.info=true"
        if monospace is not None:
            resolved = sandbox.pin_monospace(environment, monospace)
            if not checks.check(f"monospace resolves to {monospace}", resolved == monospace,
                                f"{resolved!r} (is the font installed? see scripts/packages.txt)"):
                return checks.exit_code()
        result = run(executable, mode_options(mode, report, smoke, formats), environment, bound)

        checks.check(f"{mode} ends by itself within {bound} s", not result.timed_out, result)
        checks.check(f"{mode} exits with {expected['exit']}", result.code == expected["exit"], result)
        if checks.check(f"{mode} writes its report", os.path.isfile(report)):
            evidence = read_report(report)
            wanted = set(expected["keys"])
            checks.check(f"{mode} report has exactly its keys", set(evidence) == wanted,
                         f"missing {sorted(wanted - set(evidence))}, extra {sorted(set(evidence) - wanted)}")
            checks.check(f"{mode} report's ok matches the exit code", evidence.get("ok") is (result.code == 0),
                         evidence.get("ok"))
            if expected.get("phase") is not None:
                checks.check(f"{mode} ends in phase {expected['phase']}", evidence.get("phase") == expected["phase"],
                             f"phase {evidence.get('phase')}, error {evidence.get('error')!r}")
            if mode == "format":
                check_format_entries(checks, evidence, formats)
            if mode == "rich":
                check_native_playback(checks, evidence)
        images = screenshots(report)
        if expected.get("images"):
            named = {image[len(report):]: image for image in images}
            checks.check(f"{mode} saves exactly its screenshots", set(named) == set(expected["images"]), sorted(named))
            for suffix, wanted in expected["images"].items():
                size = png_size(named[suffix]) if suffix in named else None
                if wanted:
                    checks.check(f"{os.path.basename(report)}{suffix} shows the {wanted} window", size == wanted, size)
        for image in images:
            size = png_size(image)
            print(f"      {os.path.basename(image)}: {size}")
            checks.check(f"{os.path.basename(image)} is a PNG", size is not None)
            if expected["window"] and size:
                checks.check(f"{os.path.basename(image)} shows the {expected['window']} window",
                             size == tuple(expected["window"]), size)
        checks.check(f"{mode} leaves TMPDIR empty", not sandbox.leftovers(), sandbox.leftovers())
        changed = sandbox.changed_inputs(kit)
        checks.check(f"{mode} leaves every input unchanged", not changed, changed)
        limit = f"{watchdog} s limit" + (" (30 s per file)" if mode == "format" else "")
        print(f"{mode}: {result.seconds:.1f} s wall, {result.seconds / watchdog:.2f} of its {limit}")
    finally:
        sandbox.remove()
    return checks.exit_code()


if __name__ == "__main__":
    sys.exit(main())
