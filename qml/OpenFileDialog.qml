import QtQuick
import Qt.labs.platform as Platform

// The one dialog for choosing what exists: a file, several files or a
// folder. It hands on the answer through `chosen`; a dismissal ends it
// without one.
//
// The dialog is the platform's own, or Qt Widgets' file dialog where the
// desktop has none. Each opening makes a new one and its answer ends it, so
// every opening starts as a first one does: nothing selected, no name typed
// before, Open waiting for a pick. It opens where the platform's dialogs
// were last used (Qt Widgets' remembers the folder last visited). A folder
// dialog offers folders only.
QtObject {
    id: opener

    property string title
    property var nameFilters: []
    // "file", "files" or "folder".
    property string mode: "file"
    readonly property bool visible: dialog !== null && dialog.visible

    // The chosen file or folder (the first of several files) and every one
    // chosen.
    signal chosen(url file, var files)

    property QtObject dialog: null

    function open() {
        if (dialog)
            dialog.destroy()
        dialog = (mode === "folder" ? folderForm : fileForm).createObject(opener)
        dialog.open()
    }

    // Ends the dialog `shown`, with the answer when there is one.
    function finish(shown, files) {
        dialog = null
        shown.destroy()
        if (files.length > 0)
            chosen(files[0], files)
    }

    readonly property Component fileForm: Component {
        Platform.FileDialog {
            id: fileDialog
            title: opener.title
            nameFilters: opener.nameFilters
            fileMode: opener.mode === "files" ? Platform.FileDialog.OpenFiles : Platform.FileDialog.OpenFile
            onAccepted: opener.finish(fileDialog, files)
            onRejected: opener.finish(fileDialog, [])
        }
    }

    readonly property Component folderForm: Component {
        Platform.FolderDialog {
            id: folderDialog
            title: opener.title
            options: Platform.FolderDialog.ShowDirsOnly
            onAccepted: opener.finish(folderDialog, [folder])
            onRejected: opener.finish(folderDialog, [])
        }
    }
}
