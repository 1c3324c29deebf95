import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The bottom bar of the Meta workspace: job activity, the document's status
// or error, and the commands that end an editing pass. A message too long
// for the bar loses its middle there, most often the middle of a long path,
// so what failed and why stay in sight; its tooltip holds all of it, within
// the window, and the label's context menu copies it whole.
Control {
    id: footer
    objectName: "statusFooter"

    required property var document
    required property var saveAction
    // The status answers what was done last, no edit having come after it.
    property bool statusIsAnswer: false

    readonly property string fullText: document.error !== "" ? document.error : document.status
    readonly property string shownText: {
        if (document.error !== "")
            return document.error
        // A running job's progress outranks the reminder of unsaved changes,
        // and so does the answer to the last command until the next edit.
        if (document.busy)
            return document.status
        if (document.dirty && !(statusIsAnswer && document.status !== "")) {
            if (document.formatLabel === "DFF" && !document.metadataSaveAllowed)
                return "Review DFF native text before saving"
            return "Unsaved changes"
        }
        if (document.status.startsWith("Metadata written. Original backup:"))
            return "Metadata written · backup saved"
        return document.status
    }

    // The file an error refuses, named before its reason: the reason stays
    // whole and the name gives way in its middle, on a line or two more.
    readonly property string refusedFile: document.error !== "" && document.refusedFileName
                                          && shownText.startsWith(document.refusedFileName + ": ")
                                          ? document.refusedFileName : ""
    // A list (the files a selection left out, by reason) has the bar's whole
    // width above its buttons, so that it reads whole in the smallest window.
    readonly property bool listed: document.error.indexOf("\n") >= 0
    // The label's lines at most: a refusal takes a line or two more where it
    // needs them, so that its reason reads whole beside the rail; a list
    // takes a line for each of its lines and the wrapping of a long one.
    readonly property int shownLines: listed ? 8 : document.error !== "" ? 5 : 3
    // Between the tooltip and the label below it.
    readonly property int tipGap: 3

    // The tooltip takes the whole message where the window has room for it
    // above the label, else as much of its start and end as fits there; it
    // never covers the label, whose menu copies the whole message.
    function fitTip() {
        const window = statusLabel.Window.window
        if (!window)
            return
        const margin = Math.max(0, statusTip.margins)
        const roomWidth = window.width - 2 * margin - statusTip.leftPadding - statusTip.rightPadding
        const roomHeight = statusLabel.mapToItem(null, 0, 0).y - margin - tipGap - statusTip.topPadding
                           - statusTip.bottomPadding
        measure.font = statusTip.font
        measure.width = 100000
        measure.text = fullText
        const width = Math.max(1, Math.min(Math.ceil(measure.contentWidth), roomWidth))
        const lines = Math.max(1, Math.floor(roomHeight / Math.max(1, measure.contentHeight / Math.max(1, measure.lineCount))))
        statusTip.width = width + statusTip.leftPadding + statusTip.rightPadding
        tipLabel.text = measure.fitted(fullText, lines, width, statusTip.font)
    }

    onFullTextChanged: if (statusTip.visible) fitTip()

    // Lays out the texts that are fitted; the label follows its text, its
    // width and its font.
    TextFit {
        id: measure
        label: statusLabel
        source: footer.shownText
        lines: footer.shownLines
        keptEnd: footer.refusedFile !== "" ? footer.shownText.length - footer.refusedFile.length : 0
    }
    // Carries a message to the clipboard; never shown.
    TextEdit {
        id: clipboardText
        visible: false
        textFormat: TextEdit.PlainText
    }

    leftPadding: 0
    rightPadding: 0
    bottomPadding: 0
    topPadding: 12
    implicitHeight: row.implicitHeight + 12

    background: Item {
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.border
        }
    }

    // The message and the commands on one line where the message has the
    // room for its text there, or for 24 average characters of a longer
    // one; else the message takes a line of its own above them. The label
    // shows the message fitted to its width: the message itself is measured.
    contentItem: ActionRow {
        id: row

        note: statusLabel
        sign: busy
        buttons: [cancelButton, writeButton, saveButton]
        // A list stands on its own lines above the buttons.
        noteLeast: {
            messageMetrics.font
            if (footer.listed)
                return footer.availableWidth + 1
            return Math.min(messageMetrics.advanceWidth(footer.shownText),
                            24 * messageMetrics.averageCharacterWidth) + 1
        }
        room: footer.availableWidth
        columnSpacing: 12

        FontMetrics {
            id: messageMetrics
            font: statusLabel.font
        }

        BusyIndicator {
            id: busy
            visible: footer.document.busy
            running: footer.document.busy
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }

        Label {
            id: statusLabel
            objectName: "footerStatusLabel"
            textFormat: Text.PlainText
            // At words; a word wider than the label (a long path in an
            // error) breaks inside instead of running under the buttons.
            wrapMode: Text.Wrap
            maximumLineCount: footer.shownLines
            elide: Text.ElideRight
            font.pixelSize: Theme.fontSize(12)
            color: footer.document.error !== "" ? Theme.error : Theme.secondary

            HoverHandler { id: statusHover }
            TapHandler {
                acceptedButtons: Qt.RightButton
                enabled: footer.fullText !== ""
                onTapped: eventPoint => messageMenu.popup(statusLabel, eventPoint.position)
            }
            ToolTip {
                id: statusTip
                objectName: "footerStatusTip"
                visible: statusHover.hovered && footer.fullText !== "" && !messageMenu.visible
                delay: 500
                y: -height - footer.tipGap
                onAboutToShow: footer.fitTip()
                contentItem: Label {
                    id: tipLabel
                    objectName: "footerStatusTipLabel"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font: statusTip.font
                }
            }
            ChromeMenu {
                id: messageMenu
                objectName: "footerMessageMenu"
                ChromeMenuItem {
                    objectName: "copyFooterMessage"
                    text: "Copy Message"
                    onTriggered: {
                        clipboardText.text = footer.fullText
                        clipboardText.selectAll()
                        clipboardText.copy()
                        clipboardText.text = ""
                    }
                }
            }
        }

        ChromeButton {
            id: cancelButton
            visible: footer.document.busy
            text: "Cancel"
            onClicked: footer.document.cancelOperation()
        }

        ChromeButton {
            id: writeButton
            objectName: "metaWriteButton"
            text: "Write Metadata"
            iconSource: "qrc:/icons/write.svg"
            description: "Update the current file using the backup and confirmation guards in Settings."
            enabled: footer.document.loaded && footer.document.dirty && footer.document.metadataSaveAllowed
                     && !footer.document.busy
            onClicked: footer.document.requestWriteMetadata()
        }

        ChromeButton {
            id: saveButton
            objectName: "saveCopyButton"
            primary: true
            action: footer.saveAction
            description: "Save a new copy and preserve the original. Choose its name and folder in the save dialog."
        }
    }
}
