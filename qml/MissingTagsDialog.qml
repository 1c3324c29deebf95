import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Which of six common tags are blank in the draft, with a way to jump to one.
// The check itself changes nothing.
Dialog {
    id: dialog

    required property var document

    readonly property var commonTags: [
        { key: "title", label: "Title" }, { key: "artist", label: "Artist" },
        { key: "album", label: "Album" }, { key: "year", label: "Year" },
        { key: "track", label: "Track" }, { key: "genre", label: "Genre" }
    ]
    readonly property var missingTags: {
        if (!document.loaded)
            return []
        const fields = document.fields || ({})
        const missing = []
        for (let i = 0; i < commonTags.length; ++i) {
            const value = fields[commonTags[i].key]
            const text = value === undefined || value === null ? "" : String(value)
            if (text.trim() === "")
                missing.push(commonTags[i])
        }
        return missing
    }
    // The tag chosen with an Edit button; empty otherwise.
    property string editKey: ""

    signal editRequested(string fieldKey)

    objectName: "missingTagsDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 460) - 40)
    // Within the window: the rows scroll where the window is short.
    height: Math.min(implicitHeight, (parent ? parent.height : 500) - 40)
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    title: "Missing tags"

    onAboutToShow: editKey = ""
    onOpened: doneButton.forceActiveFocus(Qt.PopupFocusReason)
    onClosed: {
        if (editKey === "")
            return
        // After the close has finished, so the receiver can take the focus.
        const key = editKey
        Qt.callLater(() => dialog.editRequested(key))
    }

    Overlay.modal: Rectangle { color: "#99080B0D" }

    background: Rectangle {
        color: Theme.card
        radius: 14
        border.color: Theme.border
    }

    header: Label {
        text: dialog.title
        leftPadding: 20
        rightPadding: 20
        topPadding: 18
        color: Theme.text
        font.pixelSize: Theme.fontSize(17)
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    contentItem: DialogScroll {
        id: missingScroll

        ColumnLayout {
            width: missingScroll.availableWidth
            spacing: 10

            Label {
                objectName: "missingTagsSummary"
                Layout.fillWidth: true
                text: dialog.missingTags.length > 0
                      ? dialog.missingTags.length + " of 6 common tags are blank in this draft."
                      : "All 6 common tags are filled."
                color: dialog.missingTags.length > 0 ? Theme.warning : Theme.accent
                font.pixelSize: Theme.fontSize(14)
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: "Title, Artist, Album, Year, Track and Genre. These tags are optional; Comment is not checked."
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
                wrapMode: Text.Wrap
            }

            // One row per common tag, shown while the tag is missing: the rows
            // stay put while the draft changes under them.
            Column {
                Layout.fillWidth: true
                spacing: 6

                Repeater {
                    model: dialog.commonTags
                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        visible: dialog.missingTags.some(tag => tag.key === modelData.key)
                        readonly property bool writable: {
                            // fieldWritable is a call: name what its answer depends on.
                            const depends = [dialog.document.loaded, dialog.document.fields,
                                             dialog.document.metadataFrozen, dialog.document.metadataDetails]
                            return dialog.document.fieldWritable(modelData.key)
                        }
                        width: parent ? parent.width : 0
                        implicitHeight: rowContent.implicitHeight + 12
                        radius: 8
                        color: Theme.entry
                        border.color: Theme.border

                        RowLayout {
                            id: rowContent
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 6
                            spacing: 8

                            Label {
                                Layout.fillWidth: true
                                text: row.modelData.label
                                color: Theme.text
                                font.pixelSize: Theme.fontSize(13)
                                elide: Text.ElideRight
                            }
                            Label {
                                visible: !row.writable
                                text: "Read only"
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(11)
                            }
                            ChromeButton {
                                objectName: "missingTagEdit_" + row.modelData.key
                                text: "Edit"
                                implicitHeight: Theme.controlHeight(30)
                                enabled: row.writable && !dialog.document.busy
                                Accessible.name: "Edit " + row.modelData.label
                                onClicked: {
                                    dialog.editKey = row.modelData.key
                                    dialog.close()
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        leftPadding: 20
        rightPadding: 20
        bottomPadding: 18
        topPadding: 4
        background: null

        ChromeButton {
            id: doneButton
            objectName: "missingTagsDone"
            text: "Done"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
