import QtQuick
import QtQuick.Controls
import QtQuick.Window

// The main window's commands: every action with its text, keys, enabling
// rule and target, and the window's keys that are no action. The same action
// objects serve the menu bar, the header's buttons and more menu, the status
// footer (the save action) and the audio and bundle panels (`audioActions`).
// The window makes it once, as its own child, so the actions' keys are the
// window's.
QtObject {
    id: actions

    // The main window: its gates, state and functions.
    required property var window
    // The window's dialogs (WindowDialogs) that commands open.
    required property var dialogs

    // Trim, Deselect and Export keep their keys in Audio while no text field
    // has the focus; elsewhere the keys reach the focused control.
    readonly property bool audioTarget: window.workspaceIndex === 0 && window.textTarget === null
    // Undo means the last rename in Files while no text field has the focus.
    readonly property bool renameUndoTarget: window.textTarget === null && window.workspaceIndex === 2
    // Select All reaches the rail's files only while the rail's list has the
    // focus and no job runs.
    readonly property bool railSelectsAll: window.workspaceIndex !== 0 && window.navigationAllowed
                                           && window.commandFocus !== null
                                           && window.commandFocus.objectName === "fileList"

    // The edit actions the audio panels share with the window's menus.
    readonly property var audioActions: ({
        labels: window.shortcutLabels,
        trim: trimAction,
        cut: cutAction,
        copy: copyAction,
        paste: pasteAction,
        remove: deleteAction,
        undo: undoAction,
        redo: redoAction,
        selectAll: selectAllAction,
        deselect: deselectAction,
        previewSelection: previewSelectionAction,
        exportAudio: exportAudioAction
    })

    readonly property Action openAction: Action {
        text: "Open Audio…"
        shortcut: StandardKey.Open
        enabled: window.navigationAllowed
        onTriggered: dialogs.openDialog.open()
    }

    readonly property Action saveCopyAction: Action {
        text: "Save Copy…"
        shortcut: StandardKey.Save
        enabled: window.navigationAllowed && (window.bundleLoaded || window.document.metadataSaveAllowed === true)
        onTriggered: window.showPreferredSave()
    }

    // Edit commands: the focused text field first, then the rename session in
    // Files, else the active audio editor.
    readonly property Action undoAction: Action {
        text: renameUndoTarget ? "Undo Last Rename…" : "Undo"
        shortcut: StandardKey.Undo
        enabled: window.textTarget !== null ? window.textTarget.canUndo === true
                 : renameUndoTarget ? window.navigationAllowed && window.renamer !== null
                                      && window.renamer.canUndo === true
                 : window.audioCommandsAllowed && window.activeEditor.canUndo === true
        onTriggered: {
            if (window.textTarget !== null)
                window.textTarget.undo()
            else if (renameUndoTarget)
                window.renamer.reviewUndo()
            else
                window.activeEditor.undo()
        }
    }
    readonly property Action redoAction: Action {
        text: "Redo"
        shortcut: StandardKey.Redo
        enabled: window.textTarget !== null ? window.textTarget.canRedo === true
                 : window.audioCommandsAllowed && window.activeEditor.canRedo === true
        onTriggered: window.textTarget !== null ? window.textTarget.redo() : window.activeEditor.redo()
    }
    readonly property Action cutAction: Action {
        objectName: "audioCutAction"
        text: "Cut"
        shortcut: StandardKey.Cut
        enabled: window.textTarget !== null ? !window.textTarget.readOnly && window.textTarget.selectedText !== ""
                 : window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.textTarget !== null ? window.textTarget.cut() : window.activeEditor.cut()
    }
    readonly property Action copyAction: Action {
        objectName: "audioCopyAction"
        text: "Copy"
        shortcut: StandardKey.Copy
        enabled: window.textTarget !== null ? window.textTarget.selectedText !== ""
                 : window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.textTarget !== null ? window.textTarget.copy() : window.activeEditor.copySelection()
    }
    readonly property Action pasteAction: Action {
        objectName: "audioPasteAction"
        text: "Paste"
        shortcut: StandardKey.Paste
        enabled: window.textTarget !== null ? !window.textTarget.readOnly
                 : window.audioCommandsAllowed && window.activeEditor.canPaste === true
        onTriggered: window.textTarget !== null ? window.textTarget.paste() : window.activeEditor.paste()
    }
    readonly property Action selectAllAction: Action {
        text: "Select All"
        shortcut: StandardKey.SelectAll
        enabled: window.textTarget !== null || window.audioCommandsAllowed || railSelectsAll
        onTriggered: {
            if (window.textTarget !== null)
                window.textTarget.selectAll()
            else if (railSelectsAll)
                window.batch.selectAll()
            else if (window.audioCommandsAllowed)
                window.activeEditor.select(0, window.activeEditor.outputDuration)
        }
    }
    readonly property Action trimAction: Action {
        objectName: "audioTrimAction"
        text: "Trim to Selection"
        shortcut: audioTarget ? "Ctrl+T" : ""
        enabled: window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.activeEditor.trim()
    }
    readonly property Action deleteAction: Action {
        text: "Delete Selection"
        enabled: window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.activeEditor.removeSelection()
    }
    readonly property Action deselectAction: Action {
        text: "Deselect"
        shortcut: audioTarget ? "Ctrl+Shift+A" : ""
        enabled: window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.activeEditor.select(window.activeEditor.timelinePosition, window.activeEditor.timelinePosition)
    }
    readonly property Action previewSelectionAction: Action {
        objectName: "previewSelectionAction"
        text: "Preview Selection"
        enabled: window.audioCommandsAllowed && window.activeEditor.canCopy === true
        onTriggered: window.activeEditor.previewSelection()
    }
    readonly property Action exportAudioAction: Action {
        text: "Export Audio…"
        shortcut: audioTarget ? "Ctrl+Shift+E" : ""
        enabled: window.audioCommandsAllowed
        onTriggered: window.showExport()
    }

    readonly property Action settingsAction: Action {
        text: "Settings…"
        shortcut: "Ctrl+,"
        enabled: window.navigationAllowed
        onTriggered: dialogs.settingsPanel.open()
    }
    // Greyed where the inspector cannot stand (a bundle is loaded, or the
    // Meta row is too narrow for it); from another workspace it brings up
    // Meta, where the inspector comes or goes.
    readonly property Action inspectorAction: Action {
        text: "Show Inspector"
        checkable: true
        checked: window.inspectorVisible
        enabled: window.inspectorOffered
        onTriggered: {
            window.inspectorVisible = !window.inspectorVisible
            // A checkable action flips its own state; the window's decides.
            checked = Qt.binding(() => window.inspectorVisible)
            window.workspaceIndex = 1
        }
    }

    // Opening, saving, moving between files, the tools and the view.
    readonly property Action bundleOpenAction: Action {
        text: "Open Hesk Bundle…"
        shortcut: "Ctrl+Alt+O"
        enabled: window.navigationAllowed && window.bundle !== null
        onTriggered: dialogs.bundleFolderDialog.open()
    }
    readonly property Action manualAction: Action {
        objectName: "manualSaveAction"
        text: "Save Copy with Different Name…"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.document.metadataSaveAllowed === true
        onTriggered: window.showManualSave()
    }
    readonly property Action writeAction: Action {
        text: "Write Metadata"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.document.loaded === true
                 && window.document.dirty === true && window.document.metadataSaveAllowed === true
        onTriggered: dialogs.documentCommand(() => window.document.requestWriteMetadata())
    }
    readonly property Action previousFileAction: Action {
        text: "Previous File"
        shortcut: "F1"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.document.listIndex > 0
        onTriggered: window.document.navigateFiles(-1)
    }
    readonly property Action nextFileAction: Action {
        objectName: "nextFileAction"
        text: "Next File"
        shortcut: "F2"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.document.listIndex >= 0
                 && window.document.listIndex < window.document.files.length - 1
        onTriggered: window.document.navigateFiles(1)
    }
    readonly property Action batchAction: Action {
        text: "Batch Metadata…"
        shortcut: "Ctrl+Shift+M"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.workspaceIndex === 1
                 && window.filesOffered && window.document.files.length > 1
        onTriggered: dialogs.openBatchEditor()
    }
    readonly property Action namesAction: Action {
        text: "Smart Filenames…"
        shortcut: "Ctrl+Shift+R"
        enabled: window.navigationAllowed && !window.bundleLoaded && window.filesOffered
        onTriggered: window.workspaceIndex = 2
    }
    readonly property Action previewNamesAction: Action {
        text: "Preview Filename Changes"
        shortcut: window.workspaceIndex === 2 ? "Ctrl+R" : ""
        enabled: window.navigationAllowed && !window.bundleLoaded && window.workspaceIndex === 2
                 && window.document.loaded === true && window.filesPanel !== null
        onTriggered: window.filesPanel.previewNames()
    }
    readonly property Action fullScreenAction: Action {
        objectName: "fullScreenAction"
        text: window.visibility === Window.FullScreen ? "Exit Full Screen" : "Enter Full Screen"
        shortcut: Qt.platform.os === "osx" ? "Meta+Ctrl+F" : "F11"
        enabled: window.navigationAllowed
        onTriggered: window.toggleFullScreen()
    }

    // The window's keys that are no action.
    readonly property list<Shortcut> shortcuts: [
        Shortcut {
            sequences: [StandardKey.Close]
            onActivated: window.close()
        },
        Shortcut {
            sequences: [StandardKey.Quit]
            onActivated: window.close()
        },
        Shortcut {
            sequence: "Escape"
            enabled: window.visibility === Window.FullScreen && window.navigationAllowed
            onActivated: window.toggleFullScreen()
        },
        Shortcut {
            sequences: [StandardKey.ZoomIn]
            context: Qt.ApplicationShortcut
            onActivated: window.adjustFont(2)
        },
        Shortcut {
            sequences: [StandardKey.ZoomOut]
            context: Qt.ApplicationShortcut
            onActivated: window.adjustFont(-2)
        }
    ]
}
