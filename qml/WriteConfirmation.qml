import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The last step before metadata is written into the current file in place.
// Only its Write Metadata button starts the write.
Dialog {
    id: dialog
    objectName: "writeConfirmation"

    required property var document
    property var review: ({})
    property bool pathExpanded: false
    readonly property var changes: review && review.changes ? review.changes : []

    function textOf(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 24
    width: Math.min(520, (parent ? parent.width : 568) - 48)
    anchors.centerIn: parent

    onAboutToShow: pathExpanded = false
    onOpened: cancelButton.forceActiveFocus()
    onRejected: {
        document.cancelWriteMetadata()
        document.cancelPending()
    }

    // File names, paths and tag values are shown as they are, never as markup.
    component PlainToolTip: ToolTip {
        id: tip
        delay: 500
        contentItem: Label {
            text: tip.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.text
            font: tip.font
        }
    }

    Overlay.modal: Rectangle { color: "#99080B0D" }

    Shortcut {
        sequence: "Ctrl+."
        enabled: dialog.visible
        onActivated: dialog.reject()
    }

    background: Rectangle {
        color: Theme.card
        radius: 18
        border.color: Theme.border
    }

    contentItem: ColumnLayout {
        spacing: 16

        RowLayout {
            spacing: 14
            Layout.fillWidth: true

            Rectangle {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                Layout.alignment: Qt.AlignTop
                color: Theme.entry
                radius: 10

                Image {
                    anchors.fill: parent
                    source: "qrc:/branding/Sablecrest.png"
                    sourceSize.width: 88
                    sourceSize.height: 88
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                }
            }

            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true

                Label {
                    text: "Write metadata?"
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(18)
                    font.weight: Font.DemiBold
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.changes.length === 1 ? "Update 1 field in the current file."
                                                      : "Update " + dialog.changes.length + " fields in the current file."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(13)
                    wrapMode: Text.WordWrap
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: target.implicitHeight + 24
            color: Theme.entry
            radius: 10

            ColumnLayout {
                id: target
                anchors.fill: parent
                anchors.margins: 12
                spacing: 5

                Label {
                    id: targetName
                    objectName: "writeTargetFilename"

                    readonly property string fullName: dialog.textOf(dialog.review.fileName)

                    Layout.fillWidth: true
                    // Text elides only its last line, so a long name is shortened
                    // in the middle to what two wrapped lines hold: twice the
                    // width, less room for a character that may not fit at the
                    // end of the first line (the line height is wider than any
                    // ordinary glyph, full-width ones included).
                    text: width > 0 ? nameMetrics.elidedText : fullName
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(14)
                    font.weight: Font.Medium
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Accessible.name: "File: " + fullName

                    FontMetrics {
                        id: nameFont
                        font: targetName.font
                    }
                    TextMetrics {
                        id: nameMetrics
                        font: targetName.font
                        text: targetName.fullName
                        elide: Text.ElideMiddle
                        elideWidth: Math.max(0, 2 * targetName.width - nameFont.height)
                    }

                    HoverHandler { id: nameHover }
                    PlainToolTip {
                        visible: nameHover.hovered && targetName.fullName !== ""
                        text: targetName.fullName
                    }
                }

                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true

                    Image {
                        Layout.preferredWidth: 15
                        Layout.preferredHeight: 15
                        source: "qrc:/icons/open.svg"
                        sourceSize.width: 30
                        sourceSize.height: 30
                        opacity: 0.7
                    }

                    Label {
                        id: folderLabel
                        objectName: "writeTargetFolder"
                        Layout.fillWidth: true
                        text: dialog.textOf(dialog.review.folder)
                        textFormat: Text.PlainText
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                        elide: Text.ElideMiddle
                        Accessible.name: "Folder: " + dialog.textOf(dialog.review.path)

                        HoverHandler { id: folderHover }
                        PlainToolTip {
                            visible: folderHover.hovered && dialog.textOf(dialog.review.path) !== ""
                            text: dialog.textOf(dialog.review.path)
                        }
                    }

                    Button {
                        id: disclosure
                        objectName: "writePathDisclosure"
                        flat: true
                        text: dialog.pathExpanded ? "Hide Path" : "Show Path"
                        implicitHeight: Theme.controlHeight(28)
                        font.pixelSize: Theme.fontSize(12)
                        Accessible.name: text
                        onClicked: dialog.pathExpanded = !dialog.pathExpanded

                        contentItem: Label {
                            text: disclosure.text
                            font: disclosure.font
                            color: Theme.accent
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 6
                            color: disclosure.down ? Theme.display : disclosure.hovered ? Theme.card : "transparent"
                            border.width: disclosure.activeFocus ? 1 : 0
                            border.color: Theme.accent
                        }
                    }
                }

                // Tab reaches the path to select and copy it: a ring around it
                // and its caret show where the keyboard is.
                Item {
                    visible: dialog.pathExpanded
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(72, fullPath.implicitHeight)

                    Rectangle {
                        objectName: "writeFullPathRing"
                        anchors.fill: parent
                        anchors.margins: -4
                        visible: fullPath.activeFocus
                        color: "transparent"
                        radius: 6
                        border.width: 1
                        border.color: Theme.accent
                    }

                    ScrollView {
                        anchors.fill: parent
                        clip: true
                        contentWidth: availableWidth

                        TextArea {
                            id: fullPath
                            objectName: "writeFullPath"
                            readOnly: true
                            selectByMouse: true
                            cursorVisible: activeFocus
                            text: dialog.textOf(dialog.review.path)
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.WrapAnywhere
                            padding: 0
                            background: null
                            color: Theme.secondary
                            selectionColor: Theme.accent
                            selectedTextColor: Theme.accentText
                            font.pixelSize: Theme.fontSize(12)
                            Accessible.name: "Full file path"
                        }
                    }
                }
            }
        }

        ScrollBox {
            id: changeScroll
            objectName: "writeChangeList"

            // At most 180 high, cut between two changes: a label is never in
            // view without its value under it. The rest scrolls into view,
            // and the scroll bar stays shown to say there is more.
            readonly property real shownHeight: {
                const limit = 180
                if (changeList.implicitHeight <= limit)
                    return changeList.implicitHeight
                let whole = 0
                for (let i = 0; i < changeRepeater.count; ++i) {
                    const entry = changeRepeater.itemAt(i)
                    if (entry && entry.y + entry.height <= limit)
                        whole = Math.max(whole, entry.y + entry.height)
                }
                return whole > 0 ? whole : limit
            }

            readonly property bool overflows: changeList.implicitHeight > shownHeight

            Layout.fillWidth: true
            Layout.preferredHeight: shownHeight
            clip: true
            contentWidth: availableWidth
            rightPadding: ScrollBar.vertical.room

            // A list longer than its view is read from the keyboard too: Tab
            // reaches it (a ring shows) and the keys move it.
            activeFocusOnTab: overflows
            readonly property KeyScroll keys: KeyScroll { flickable: changeScroll.contentItem }
            Keys.onPressed: event => keys.handle(event)
            background: Rectangle {
                visible: changeScroll.activeFocus
                color: "transparent"
                radius: 6
                border.width: 1
                border.color: Theme.accent
            }

            // A Column, not a layout: Qt 6.4 layouts keep a freed delegate of
            // a Repeater that is their direct child when its model changes
            // while the dialog is closed (the next write's changes), and
            // crash on the next resize.
            Column {
                id: changeList
                width: changeScroll.availableWidth
                spacing: 12

                Repeater {
                    id: changeRepeater
                    model: dialog.changes

                    delegate: ColumnLayout {
                        id: change

                        required property var modelData
                        readonly property string label: dialog.textOf(modelData.label)
                        readonly property string after: dialog.textOf(modelData.after)
                        readonly property string before: dialog.textOf(modelData.before)
                        readonly property string shown: after !== "" ? after : "(Empty)"

                        width: changeList.width
                        spacing: 2

                        // A long name (a custom field's) wraps, whole.
                        Label {
                            Layout.fillWidth: true
                            text: change.label
                            textFormat: Text.PlainText
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(12)
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: change.shown
                            textFormat: Text.PlainText
                            color: Theme.text
                            font.pixelSize: Theme.fontSize(13)
                            wrapMode: Text.Wrap
                            Accessible.name: change.label + ": " + change.shown

                            HoverHandler { id: changeHover }
                            PlainToolTip {
                                visible: changeHover.hovered
                                text: "Previous: " + (change.before !== "" ? change.before : "(Empty)")
                            }
                        }
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: dialog.review.backup === true ? "A complete backup will be kept beside the audio file."
                                                : "Backup is off. This write replaces the current file."
            color: dialog.review.backup === true ? Theme.secondary : Theme.warning
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        Label {
            visible: dialog.review.cdgReminder === true
            Layout.fillWidth: true
            text: "Paired CDG stays unchanged. Save Copy doesn’t copy the sidecar."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8

            Item { Layout.fillWidth: true }

            ChromeButton {
                id: cancelButton
                text: "Cancel"
                implicitHeight: Theme.controlHeight(32)
                font.pixelSize: Theme.fontSize(13)
                onClicked: dialog.reject()
            }
            ChromeButton {
                objectName: "confirmMetaWriteButton"
                text: "Write Metadata"
                primary: true
                implicitHeight: Theme.controlHeight(32)
                font.pixelSize: Theme.fontSize(13)
                onClicked: {
                    dialog.close()
                    dialog.document.confirmWriteMetadata()
                }
            }
        }
    }
}
