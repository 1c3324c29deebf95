import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The karaoke provider code of the open file: a short field whose every
// keystroke is offered to the document, which keeps the code upper-case and
// refuses what is not one to three letters or digits.
ColumnLayout {
    id: root

    required property var document

    readonly property bool modalOpen: help.visible
    readonly property var entry: {
        const code = document.karaokeProvider || ""
        const providers = document.karaokeProviders || []
        for (let i = 0; i < providers.length; ++i) {
            if (providers[i].code === code)
                return providers[i]
        }
        return ({})
    }
    readonly property bool modified: {
        const keys = document.modifiedFields || []
        for (let i = 0; i < keys.length; ++i) {
            if (String(keys[i]).toUpperCase().endsWith("KARAOKE_PROVIDER"))
                return true
        }
        return false
    }

    function openHelp(choose) {
        help.choosing = choose === true
        help.open()
    }

    function synchronize() {
        const value = document.karaokeProvider || ""
        if (codeField.inputMethodComposing || codeField.text === value)
            return
        // As far from the end as it was: where it stood before a refused
        // keystroke, after one the document upper-cased.
        const fromEnd = codeField.length - codeField.cursorPosition
        codeField.text = value
        codeField.cursorPosition = Math.max(0, value.length - fromEnd)
    }

    function commit() {
        if (codeField.inputMethodComposing)
            return
        document.setKaraokeProvider(codeField.text)
        // A refused code leaves the draft alone: show what it holds.
        synchronize()
    }

    spacing: 4
    Layout.fillWidth: true

    RowLayout {
        spacing: 6

        Label {
            text: "Karaoke Provider"
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
        }
        Label {
            visible: root.modified
            text: "•"
            color: Theme.accent
            font.pixelSize: Theme.fontSize(11)
            Accessible.name: "Karaoke Provider modified"
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        DarkField {
            id: codeField
            objectName: "karaokeProviderField"
            Layout.preferredWidth: 74
            Layout.maximumWidth: 90
            maximumLength: 3
            placeholderText: "SC"
            horizontalAlignment: TextInput.AlignHCenter
            enabled: root.document.loaded && !root.document.busy
            readOnly: root.document.karaokeProviderWritable !== true
            Accessible.name: "Karaoke Provider code"
            Accessible.description: "Optional. One to three letters or digits. Brackets are added by the filename template."

            onTextEdited: root.commit()
            onInputMethodComposingChanged: {
                if (!inputMethodComposing)
                    root.commit()
            }
        }
        ChromeButton {
            objectName: "chooseKaraokeProvider"
            text: "Choose…"
            enabled: root.document.karaokeProviderWritable === true && !root.document.busy
            onClicked: root.openHelp(true)
        }
        Label {
            objectName: "karaokeProviderName"
            Layout.fillWidth: true
            text: root.entry.name !== undefined ? root.entry.name
                  : (root.document.karaokeProvider || "") !== "" ? "Custom code" : "Optional"
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            elide: Text.ElideRight
        }
        ToolButton {
            id: helpButton
            objectName: "karaokeProviderHelpButton"
            implicitWidth: Theme.controlHeight(32)
            implicitHeight: Theme.controlHeight(32)
            text: "?"
            font.pixelSize: Theme.fontSize(14)
            font.weight: Font.DemiBold
            Accessible.name: "Karaoke Provider help and code reference"
            ToolTip.visible: hovered
            ToolTip.text: "Provider codes, filename examples and metadata help"
            ToolTip.delay: 600
            onClicked: root.openHelp(false)

            contentItem: Label {
                text: helpButton.text
                font: helpButton.font
                color: helpButton.activeFocus || helpButton.hovered ? Theme.accent : Theme.secondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: width / 2
                color: helpButton.down ? Theme.display : helpButton.hovered ? Theme.entry : "transparent"
                border.width: helpButton.activeFocus ? 2 : 1
                border.color: helpButton.activeFocus ? Theme.accent : Theme.border
            }
        }
    }

    Label {
        Layout.fillWidth: true
        visible: text !== ""
        text: root.document.karaokeProviderWarning || ""
        textFormat: Text.PlainText
        color: Theme.warning
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.Wrap
    }

    KaraokeProviderHelp {
        id: help
        document: root.document
        onPicked: code => root.document.setKaraokeProvider(code)
    }

    Connections {
        target: root.document
        function onFieldsChanged() { root.synchronize() }
        function onDocumentChanged() { root.synchronize() }
    }

    Component.onCompleted: synchronize()
}
