import QtQuick
import Qt.labs.platform as Platform

// The one file dialog for naming a new file to write: a metadata copy, an
// audio or mix export, a bundle copy. It opens in the folder of the file the
// user works on (or on a proposed name), accepts with "Save", and hands on
// its answer as a local file URL through the document's `chosenFileUrl`,
// which adds `defaultSuffix` to a name typed without one. An answer that
// names no local file still goes to `chosen`, whose receiver refuses it with
// a message, and then counts as a dismissal.
//
// The dialog is the platform's own, or Qt Widgets' file dialog where the
// desktop has none. Each opening makes a new one, so no name typed or
// proposed before shows in the next.
QtObject {
    id: saver

    // Resolves the answers (`chosenFileUrl`, `folderUrlOf`).
    required property var document
    property string title
    property var nameFilters: []
    // The suffix a name typed without one takes.
    property string defaultSuffix
    // The filter chosen in the open dialog (its `name`, `index` and
    // `extensions`); null while the dialog is closed.
    readonly property var selectedNameFilter: dialog ? dialog.selectedNameFilter : null
    // The folder the open dialog shows; empty while it is closed.
    readonly property url folder: dialog ? dialog.folder : ""
    readonly property bool visible: dialog !== null && dialog.visible

    // The chosen file, or the unresolved answer when it names no local file.
    signal chosen(url file)
    // Dismissed, or its answer named no local file.
    signal dropped()

    property Platform.FileDialog dialog: null

    // Opens in the folder that holds `path` (a file or a bundle folder), or,
    // given a `proposal` (a file URL), in the proposal's folder with its name.
    function openBeside(path, proposal) {
        const offered = proposal === undefined ? "" : proposal.toString()
        const shown = offered !== "" ? offered.slice(0, offered.lastIndexOf("/"))
                                     : document.folderUrlOf(path === undefined ? "" : path).toString()
        if (dialog)
            dialog.destroy()
        dialog = form.createObject(saver, { folder: shown })
        if (offered !== "")
            dialog.currentFile = proposal
        dialog.open()
        // A dialog of Qt Widgets comes into being as it opens and takes the
        // name only then.
        if (offered !== "")
            dialog.currentFile = proposal
    }

    readonly property Component form: Component {
        Platform.FileDialog {
            id: platformDialog
            title: saver.title
            nameFilters: saver.nameFilters
            fileMode: Platform.FileDialog.SaveFile
            acceptLabel: "Save"
            // The document refuses an existing name with its own message;
            // a question whether to replace it would ask in vain.
            options: Platform.FileDialog.DontConfirmOverwrite

            onAccepted: {
                const answer = saver.document.chosenFileUrl(file, folder, saver.defaultSuffix)
                saver.dialog = null
                platformDialog.destroy()
                saver.chosen(answer)
                if (!answer.toString().startsWith("file:"))
                    saver.dropped()
            }
            onRejected: {
                saver.dialog = null
                platformDialog.destroy()
                saver.dropped()
            }
        }
    }
}
