import QtQuick
import Qt.labs.platform as Platform

// The one dialog for choosing what exists: a file, several files or a
// folder. It hands on the answer through `chosen`; a dismissal ends it
// without one.
//
// The dialog is the platform's own, or Qt Widgets' file dialog where the
// desktop has none. Each opening makes a new one and its answer ends it, so
// every opening starts as a first one does: nothing selected, no name typed
// before, Open waiting for a pick. It opens in the folder of its last answer,
// else in the folder that holds `besidePath`, else where the platform's
// dialog chooses (a desktop's own dialog may start at its recent files). A
// folder dialog offers folders only.
QtObject {
    id: opener

    property string title
    property var nameFilters: []
    // The audio files the program opens, as one entry of `nameFilters`.
    readonly property string audioFilesFilter: "Audio files (*.mp3 *.flac *.m4a *.m4b *.mp4 *.aac *.wav *.wave *.aif *.aiff *.aifc *.ogg *.oga *.opus *.spx *.ape *.mpc *.mp+ *.wv *.wma *.asf *.caf *.dsf *.dff *.mp2 *.ac3 *.eac3 *.ec3 *.tta *.tak)"
    // "file", "files" or "folder".
    property string mode: "file"
    readonly property bool visible: dialog !== null && dialog.visible
    // A local path whose folder an opening starts in before anything was
    // chosen here, such as the file the user works on (empty: the platform's
    // choice).
    property string besidePath
    // The folder that held the last answer; the next opening starts there.
    property url lastFolder

    // The chosen file or folder (the first of several files) and every one
    // chosen.
    signal chosen(url file, var files)

    property QtObject dialog: null

    function open() {
        if (dialog)
            dialog.destroy()
        const start = lastFolder.toString() !== "" ? lastFolder.toString()
                    : besidePath !== "" ? folderOf("file://" + besidePath.split("/").map(encodeURIComponent).join("/"))
                    : ""
        const at = start === "" ? {} : mode === "folder" ? { currentFolder: start } : { folder: start }
        dialog = (mode === "folder" ? folderForm : fileForm).createObject(opener, at)
        dialog.open()
        // A folder dialog of Qt Widgets comes into being as it opens and
        // takes its folder only then.
        if (mode === "folder" && start !== "")
            dialog.currentFolder = start
    }

    // The folder that holds `url` (a file or a folder).
    function folderOf(url) {
        const text = url.toString().replace(/\/+$/, "")
        const cut = text.lastIndexOf("/")
        return cut > "file://".length ? text.slice(0, cut) : "file:///"
    }

    // Ends the dialog `shown`, with the answer when there is one.
    function finish(shown, files) {
        dialog = null
        shown.destroy()
        if (files.length > 0) {
            lastFolder = folderOf(files[0])
            chosen(files[0], files)
        }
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
