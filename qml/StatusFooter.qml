import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The bottom bar of the Meta workspace: job activity, the document's status
// or error, and the commands that end an editing pass.
Control {
    id: footer
    objectName: "statusFooter"

    required property var document
    required property var saveAction

    readonly property string fullText: document.error !== "" ? document.error : document.status
    readonly property string shownText: {
        if (document.error !== "")
            return document.error
        // A running job's progress outranks the reminder of unsaved changes.
        if (document.busy)
            return document.status
        if (document.dirty) {
            if (document.formatLabel === "DFF" && !document.metadataSaveAllowed)
                return "Review DFF native text before saving"
            return "Unsaved changes"
        }
        if (document.status.startsWith("Metadata written. Original backup:"))
            return "Metadata written · backup saved"
        return document.status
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

    contentItem: RowLayout {
        id: row
        spacing: 12

        BusyIndicator {
            visible: footer.document.busy
            running: footer.document.busy
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }

        Label {
            id: statusLabel
            objectName: "footerStatusLabel"
            Layout.fillWidth: true
            text: footer.shownText
            textFormat: Text.PlainText
            // At words; a word wider than the label (a long path in an
            // error) breaks inside instead of running under the buttons.
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: Theme.fontSize(12)
            color: footer.document.error !== "" ? Theme.error : Theme.secondary

            HoverHandler { id: statusHover }
            ToolTip {
                id: statusTip
                visible: statusHover.hovered && footer.fullText !== ""
                text: footer.fullText
                delay: 500
                contentItem: Label {
                    text: statusTip.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font: statusTip.font
                }
            }
        }

        ChromeButton {
            visible: footer.document.busy
            text: "Cancel"
            onClicked: footer.document.cancelOperation()
        }

        ChromeButton {
            objectName: "metaWriteButton"
            text: "Write Metadata"
            iconSource: "qrc:/icons/write.svg"
            description: "Update the current file using the backup and confirmation guards in Settings."
            enabled: footer.document.loaded && footer.document.dirty && footer.document.metadataSaveAllowed
                     && !footer.document.busy
            onClicked: footer.document.requestWriteMetadata()
        }

        ChromeButton {
            objectName: "saveCopyButton"
            primary: true
            action: footer.saveAction
            description: "Save a new copy and preserve the original. Choose its name and folder in the save dialog."
        }
    }
}
