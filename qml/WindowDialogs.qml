import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main window's dialogs: the file and folder dialogs through which files
// are opened, copies saved and audio exported; the questions about unsaved
// metadata, audio and bundle edits that stand before leaving a file, a bundle
// or the program; the bundle error and the About box; and the hosts of the
// batch editor, the settings and the write confirmation. It answers the
// document's requests to save, to confirm a write and to resolve a pending
// action, and the bundle session's end of an open or a save. Every dialog is
// modal and centred in the window; `showing` tells the window's gates that
// one is open.
Item {
    id: dialogs

    // The main window: its objects, state and functions.
    required property var window

    // The dialogs the window's commands open.
    readonly property alias openDialog: openDialog
    readonly property alias saveDialog: saveDialog
    readonly property alias bundleSaveDialog: bundleSaveDialog
    readonly property alias exportDialog: exportDialog
    readonly property alias bundleFolderDialog: bundleFolderDialog
    readonly property alias bundleUnsavedDialog: bundleUnsavedDialog
    readonly property alias settingsPanel: settingsPanel
    readonly property alias aboutDialog: aboutDialog

    // A dialog is shown, or the batch editor asks its confirmation: nothing
    // else may start meanwhile.
    readonly property bool showing: !!(batchEditorLoader.item && (batchEditorLoader.item.visible
                                                                  || batchEditorLoader.item.confirming))
                                    || bundleUnsavedDialog.visible
                                    || bundleErrorDialog.visible
                                    || audioUnsavedDialog.visible
                                    || exportDialog.visible
                                    || bundleSaveDialog.visible
                                    || writeConfirmation.visible
                                    || unsavedDialog.visible
                                    || openDialog.visible
                                    || saveDialog.visible
                                    || settingsPanel.visible
                                    || bundleFolderDialog.visible
                                    || aboutDialog.visible

    // The document answers in the Meta workspace's footer, the bundle
    // session in the bundle panel of the Audio workspace. A command given in
    // another workspace whose answer is a refusal or a failure brings the
    // workspace of that answer up, so the answer is in sight; a command the
    // document refuses at once in the Files workspace (`refused`) is
    // answered at the foot of the Files panel instead, where it was given.
    function showDocumentAnswer(refused) {
        if (window.bundleLoaded)
            return
        if (refused === true && window.workspaceIndex === 2 && window.filesPanel)
            window.filesAnswerShown = true
        else if (window.workspaceIndex !== 1)
            window.workspaceIndex = 1
    }
    function showBundleAnswer() {
        if (window.bundleLoaded && window.workspaceIndex !== 0)
            window.workspaceIndex = 0
    }

    // Runs a command of the document. One that answers at once, without
    // starting a job or asking a question, has been refused: the refusal is
    // brought into sight.
    function documentCommand(command) {
        const before = window.statusAnswers
        command()
        if (!window.document.busy && window.statusAnswers !== before)
            showDocumentAnswer(true)
    }

    // The batch editor is made the first time it is asked for.
    function openBatchEditor() {
        batchEditorLoader.wanted = true
        if (batchEditorLoader.item)
            batchEditorLoader.item.open()
    }

    Connections {
        target: window.document
        function onUnsavedChanges() {
            if (window.audioEditor && window.audioEditor.edited === true)
                audioUnsavedDialog.open()
            else
                unsavedDialog.open()
        }
        function onSaveCopyRequested() { window.showPreferredSave() }
        function onSaveFilenameAsRequested(suggested) {
            if (window.smokeMode)
                return
            saveDialog.openBeside(window.document.filePath, suggested)
        }
        function onWriteConfirmationRequested(review) {
            writeConfirmation.review = review
            writeConfirmation.open()
        }
    }

    // A job that fails on its way: a copy, a write, an open; and an open
    // that names files of its selection it could not open.
    Connections {
        target: window.document
        ignoreUnknownSignals: true
        function onOperationFinished(kind, ok) {
            if (!ok || (kind === "open" && window.document.error !== ""))
                dialogs.showDocumentAnswer()
        }
    }

    Connections {
        target: window.bundle
        ignoreUnknownSignals: true
        function onOperationFinished(kind, ok) {
            if (kind === "open" && !ok) {
                bundleErrorDialog.open()
            } else if (!ok && (kind === "save" || kind === "export")) {
                dialogs.showBundleAnswer()
            } else if (kind === "save" && ok && window.bundlePending) {
                // The step closes the bundle itself where it leaves it.
                const next = window.bundlePending
                window.bundlePending = null
                next()
            }
        }
    }

    OpenFileDialog {
        id: openDialog
        objectName: "openDialog"
        title: "Open Audio files"
        besidePath: window.document.filePath || ""
        mode: "files"
        nameFilters: [openDialog.audioFilesFilter]
        onChosen: (file, files) => window.requestPaths(files)
    }

    SaveFileDialog {
        id: saveDialog
        objectName: "saveDialog"
        document: window.document
        title: "Save an edited copy"
        nameFilters: [window.document.formatLabel + " audio (*." + window.document.fileExtension + ")"]
        defaultSuffix: window.document.fileExtension
        onChosen: file => dialogs.documentCommand(() => window.document.saveCopy(file))
        onDropped: window.document.cancelPending()
    }

    SaveFileDialog {
        id: bundleSaveDialog
        objectName: "bundleSaveDialog"
        document: window.document
        title: "Save a New Hesk Bundle Copy"
        nameFilters: ["Hesk bundle (*.hesk)"]
        defaultSuffix: "hesk"
        onChosen: file => {
            window.bundle.saveCopy(file)
            // Refused at once, or the copy runs.
            if (!window.bundle.busy)
                dialogs.showBundleAnswer()
        }
        onDropped: window.bundlePending = null
    }

    SaveFileDialog {
        id: exportDialog
        objectName: "exportDialog"
        document: window.document
        title: "Export Audio as a New File"
        nameFilters: ["WAV audio (*.wav)", "FLAC audio (*.flac)", "MP3 audio (*.mp3)"]
        // A name typed without a suffix takes the chosen format's.
        defaultSuffix: selectedNameFilter && selectedNameFilter.extensions.length > 0
                       ? selectedNameFilter.extensions[0] : "wav"
        onChosen: file => window.activeEditor.exportTo(file)
        onDropped: window.document.cancelPending()
    }

    // Made the first time it is asked for.
    Loader {
        id: batchEditorLoader
        property bool wanted: false
        active: window.filesOffered && wanted
        sourceComponent: BatchEditor {
            batch: window.batch
            document: window.document
        }
    }

    SettingsPanel {
        id: settingsPanel
        document: window.document
    }

    WriteConfirmation {
        id: writeConfirmation
        parent: Overlay.overlay
        document: window.document
    }

    QuestionDialog {
        id: unsavedDialog
        objectName: "unsavedDialog"
        width: Math.min(580, window.width - 40)
        title: "Keep your metadata changes?"
        text: "Write to the current file, save a copy, discard the edits, or continue editing."
        keepButton: keepEditingButton

        onRejected: window.document.cancelPending()

        ChromeButton {
            id: keepEditingButton
            text: "Cancel"
            onClicked: {
                unsavedDialog.close()
                window.document.resolvePending("cancel")
            }
        }
        ChromeButton {
            objectName: "discardChangesButton"
            text: "Discard"
            onClicked: {
                unsavedDialog.close()
                window.document.resolvePending("discard")
            }
        }
        ChromeButton {
            text: "Write Metadata"
            onClicked: {
                unsavedDialog.close()
                window.document.requestWriteMetadata()
            }
        }
        ChromeButton {
            text: "Save Copy…"
            primary: true
            onClicked: {
                unsavedDialog.close()
                window.document.resolvePending("save")
            }
        }
    }

    QuestionDialog {
        id: audioUnsavedDialog
        objectName: "audioUnsavedDialog"
        width: Math.min(540, window.width - 40)
        title: "Keep your audio edits?"
        text: "Export the edited audio before leaving this file, discard the audio edits, or continue editing. Your original file is preserved."
        keepButton: keepAudioButton

        onRejected: window.document.cancelPending()

        ChromeButton {
            id: keepAudioButton
            text: "Cancel"
            onClicked: {
                audioUnsavedDialog.close()
                window.document.cancelPending()
            }
        }
        ChromeButton {
            objectName: "discardAudioButton"
            text: "Discard Audio Edits"
            onClicked: {
                audioUnsavedDialog.close()
                window.audioEditor.reset()
                window.document.continuePending()
            }
        }
        ChromeButton {
            text: "Export Audio…"
            primary: true
            onClicked: {
                audioUnsavedDialog.close()
                window.showExport()
            }
        }
    }

    QuestionDialog {
        id: bundleUnsavedDialog
        objectName: "bundleUnsavedDialog"
        width: Math.min(540, window.width - 40)
        title: "Keep your bundle edits?"
        text: "Save a new bundle copy to keep the mix, EQ and synchronized timeline edits before leaving."
        keepButton: keepBundleButton
        background: Surface { tone: "raised" }

        onRejected: window.bundlePending = null

        ChromeButton {
            id: keepBundleButton
            text: "Cancel"
            onClicked: {
                window.bundlePending = null
                bundleUnsavedDialog.close()
            }
        }
        ChromeButton {
            objectName: "discardBundleButton"
            text: "Discard"
            onClicked: {
                bundleUnsavedDialog.close()
                const next = window.bundlePending
                window.bundlePending = null
                if (next)
                    next()
            }
        }
        ChromeButton {
            text: "Save Bundle Copy…"
            primary: true
            onClicked: {
                bundleUnsavedDialog.close()
                window.saveBundle()
            }
        }
    }

    Dialog {
        id: bundleErrorDialog
        objectName: "bundleOpenError"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Unable to Open Bundle"
        width: Math.min(520, window.width - 40)
        padding: 20
        background: Surface { tone: "raised" }

        onOpened: bundleErrorOk.forceActiveFocus()

        Overlay.modal: Rectangle { color: "#99080B0D" }

        header: Label {
            text: bundleErrorDialog.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(18)
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        Label {
            width: parent ? parent.width : 0
            text: window.bundle ? window.bundle.status : ""
            color: Theme.text
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            background: null
            ChromeButton {
                id: bundleErrorOk
                text: "OK"
                primary: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    OpenFileDialog {
        id: bundleFolderDialog
        objectName: "bundleFolderDialog"
        title: "Open a Hesk .hesk Bundle"
        // Beside the open bundle, where its siblings are, or the open file.
        besidePath: (window.bundleLoaded ? window.bundle.filePath : window.document.filePath) || ""
        mode: "folder"
        onChosen: folder => window.requestBundle(folder)
    }

    Dialog {
        id: aboutDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        title: "Hesk Sablecrest"
        width: Math.min(460, window.width - 40)
        padding: 24
        topPadding: 12

        onOpened: aboutOk.forceActiveFocus()

        Overlay.modal: Rectangle { color: "#99080B0D" }

        background: Rectangle {
            color: Theme.card
            radius: 18
            border.color: Theme.border
        }

        header: RowLayout {
            spacing: 14
            Image {
                Layout.leftMargin: 24
                Layout.topMargin: 22
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                sourceSize.width: 88
                sourceSize.height: 88
                source: "qrc:/branding/Sablecrest.png"
                fillMode: Image.PreserveAspectFit
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 22
                Layout.rightMargin: 24
                text: aboutDialog.title
                color: Theme.text
                font.pixelSize: Theme.fontSize(18)
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
        }

        Label {
            width: parent ? parent.width : 0
            text: "Version " + Qt.application.version + "\n"
                  + "Qt Quick interface · Hesk Fernlock tag engine\n"
                  + "Audio metadata preparation and preview"
            textFormat: Text.PlainText
            color: Theme.text
            wrapMode: Text.Wrap
            lineHeight: 1.25
        }

        footer: DialogButtonBox {
            background: null
            padding: 24
            topPadding: 0
            ChromeButton {
                id: aboutOk
                text: "OK"
                primary: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
