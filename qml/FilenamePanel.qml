import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "Copy filename": the name the current format gives the open file and, when
// expanded, the format itself with its presets and placeholders. The document
// owns the format, the list of formats and the preview.
ColumnLayout {
    id: panel

    required property var document

    property bool expanded: false
    readonly property var labels: ["Artist – Title", "Title – Artist", "Track – Artist – Title",
                                   "Artist – Album – Track – Title", "Artist – Title (Year)",
                                   "Artist – Title · Winamp fields", "Artist – Title [Provider]",
                                   "[Provider] Artist – Title"]
    readonly property var formats: document.filenameFormats || []
    readonly property string format: document.filenameFormat || ""
    readonly property int formatIndex: formats.indexOf(format)

    signal providerHelpRequested()

    // The picker's name of the entry at `index` of the format list.
    function entryLabel(index) {
        if (index < 0)
            return "Custom"
        if (index < labels.length)
            return labels[index]
        return "Custom: " + formats[index]
    }

    function setExpanded(value) {
        // The editor is about to go: the keyboard stays on the panel.
        const editorHadFocus = editor.activeFocus
        expanded = value
        if (!value && editorHadFocus)
            optionsButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    // Puts `token` over the editor's last selection (or at its last cursor
    // position) and stores the template.
    function insertField(token) {
        const text = String(token)
        let start = editor.savedStart
        let end = editor.savedEnd
        // Losing the focus clears the selection, so a selection on an
        // unfocused editor was made from outside (a script): it counts.
        if (!editor.activeFocus && editor.selectionStart !== editor.selectionEnd) {
            start = editor.selectionStart
            end = editor.selectionEnd
        }
        const from = Math.max(0, Math.min(start, end, editor.length))
        const to = Math.min(Math.max(start, end), editor.length)
        editor.remove(from, to)
        editor.insert(from, text)
        editor.cursorPosition = from + text.length
        editor.savedStart = editor.cursorPosition
        editor.savedEnd = editor.cursorPosition
        editor.forceActiveFocus(Qt.OtherFocusReason)
        editor.commit()
    }

    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            text: "Copy filename"
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
        }
        Item { Layout.fillWidth: true }
        ToolButton {
            id: optionsButton
            objectName: "filenameOptionsButton"
            implicitHeight: Theme.controlHeight(30)
            text: panel.expanded ? "Format ▴" : "Format ▾"
            font.pixelSize: Theme.fontSize(13)
            Accessible.name: panel.expanded ? "Hide filename format options" : "Show filename format options"
            onClicked: panel.setExpanded(!panel.expanded)

            contentItem: Label {
                text: optionsButton.text
                font: optionsButton.font
                color: optionsButton.activeFocus ? Theme.accent : Theme.secondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 7
                color: optionsButton.down ? Theme.display : optionsButton.hovered ? Theme.entry : "transparent"
                border.width: optionsButton.activeFocus ? 1 : 0
                border.color: Theme.accent
            }
        }
    }

    DarkField {
        id: preview
        objectName: "filenamePreview"
        Layout.fillWidth: true
        readOnly: true
        text: panel.document.filenamePreview || ""
        placeholderText: panel.document.loaded ? "Choose a name when saving a copy" : "Open an audio file"
        Accessible.name: "Generated filename preview"
        background: Rectangle {
            color: Theme.display
            radius: 7
            border.width: preview.activeFocus ? 2 : 1
            border.color: preview.activeFocus ? Theme.accent : Theme.border
        }

        ToolTip.visible: hovered && text !== ""
        ToolTip.text: preview.text
        ToolTip.delay: 600
    }

    GridLayout {
        id: controls
        visible: panel.expanded
        Layout.fillWidth: true
        columns: panel.width < 700 ? 1 : 3
        columnSpacing: 8
        rowSpacing: 8

        ComboBox {
            id: picker
            objectName: "formatPresetPicker"
            Layout.preferredWidth: 240
            Layout.fillWidth: controls.columns === 1
            implicitHeight: Theme.controlHeight(36)
            enabled: !panel.document.busy
            model: panel.formats
            currentIndex: panel.formatIndex
            displayText: panel.entryLabel(panel.formatIndex)
            font.pixelSize: Theme.fontSize(13)
            Accessible.name: "Filename preset"

            delegate: ItemDelegate {
                required property int index
                width: ListView.view ? ListView.view.width : picker.width
                implicitHeight: Theme.controlHeight(30)
                highlighted: picker.highlightedIndex === index
                contentItem: Label {
                    text: panel.entryLabel(index)
                    textFormat: Text.PlainText
                    font: picker.font
                    color: highlighted ? Theme.accentText : Theme.text
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: highlighted ? Theme.accent : "transparent"
                    radius: 5
                }
            }

            contentItem: Label {
                leftPadding: 10
                rightPadding: 26
                text: picker.displayText
                textFormat: Text.PlainText
                font: picker.font
                color: picker.enabled ? Theme.text : Theme.secondary
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            indicator: Label {
                x: picker.width - width - 10
                y: (picker.height - height) / 2
                text: "▾"
                color: picker.activeFocus ? Theme.accent : Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
            background: Rectangle {
                color: picker.hovered && picker.enabled ? Theme.card : Theme.entry
                radius: 7
                border.width: picker.activeFocus ? 2 : 1
                border.color: picker.activeFocus ? Theme.accent : Theme.border
            }
            popup: Popup {
                y: picker.height + 4
                width: Math.max(picker.width, 280)
                implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, 380)
                padding: 6
                contentItem: ListView {
                    clip: true
                    implicitHeight: contentHeight
                    model: picker.popup.visible ? picker.delegateModel : null
                    currentIndex: picker.highlightedIndex
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollIndicator.vertical: ScrollIndicator {}
                }
                background: Rectangle {
                    color: Theme.raised
                    radius: 8
                    border.color: Theme.border
                }
            }

            onActivated: index => {
                panel.document.filenameFormat = panel.formats[index]
                // The document decides; show what it holds.
                currentIndex = Qt.binding(() => panel.formatIndex)
            }
        }

        DarkField {
            id: editor
            objectName: "filenameFormat"

            // The last selection seen while the editor had the focus; the
            // insert menu takes the focus away before a field is inserted.
            property int savedStart: 0
            property int savedEnd: 0

            function remember() {
                if (activeFocus) {
                    savedStart = selectionStart
                    savedEnd = selectionEnd
                }
            }
            function synchronize() {
                const value = panel.format
                if (inputMethodComposing || text === value)
                    return
                const cursor = cursorPosition
                text = value
                cursorPosition = Math.min(cursor, value.length)
            }
            function commit() {
                if (inputMethodComposing)
                    return
                panel.document.filenameFormat = text
            }

            Layout.preferredWidth: 300
            Layout.fillWidth: true
            maximumLength: 65536
            enabled: !panel.document.busy
            font.pixelSize: Theme.fontSize(14)
            Accessible.name: "Filename template"

            ToolTip.visible: hovered
            ToolTip.text: "%a Artist · %t Title · %l Album · %n Track · %y Year · %g Genre · %c Comment · %p Provider · %% Percent. Use [%p] for a bracketed provider code. Brackets are literal."
            ToolTip.delay: 600

            onSelectionStartChanged: remember()
            onSelectionEndChanged: remember()
            onCursorPositionChanged: remember()
            onTextEdited: commit()
            onInputMethodComposingChanged: {
                if (!inputMethodComposing)
                    commit()
            }
            Component.onCompleted: synchronize()

            Connections {
                target: panel.document
                function onFilenameChanged() { editor.synchronize() }
            }
        }

        ChromeButton {
            id: insertButton
            objectName: "filenameInsertButton"
            text: "Insert Field ▾"
            enabled: !panel.document.busy
            focusPolicy: Qt.NoFocus
            onClicked: insertMenu.popup(insertButton, 0, insertButton.height + 4)
        }
    }

    Label {
        objectName: "filenameErrorLine"
        Layout.fillWidth: true
        visible: panel.expanded && text !== ""
        text: panel.document.filenameError || ""
        textFormat: Text.PlainText
        color: Theme.error
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.Wrap
    }

    Menu {
        id: insertMenu
        objectName: "filenameInsertMenu"
        topPadding: 6
        bottomPadding: 6
        background: Rectangle {
            implicitWidth: 280
            color: Theme.raised
            radius: 8
            border.color: Theme.border
        }

        PanelMenuItem { text: "Artist  %a"; onTriggered: panel.insertField("%a") }
        PanelMenuItem { text: "Title  %t"; onTriggered: panel.insertField("%t") }
        PanelMenuItem { text: "Album  %l"; onTriggered: panel.insertField("%l") }
        PanelMenuItem { text: "Track  %n"; onTriggered: panel.insertField("%n") }
        PanelMenuItem { text: "Year  %y"; onTriggered: panel.insertField("%y") }
        PanelMenuItem { text: "Genre  %g"; onTriggered: panel.insertField("%g") }
        PanelMenuItem { text: "Comment  %c"; onTriggered: panel.insertField("%c") }
        PanelMenuItem { text: "Karaoke Provider  [%p]"; onTriggered: panel.insertField("[%p]") }
        PanelMenuItem { text: "Provider and filename help…"; onTriggered: panel.providerHelpRequested() }
        PanelMenuItem { text: "Literal percent  %%"; onTriggered: panel.insertField("%%") }
    }

    onExpandedChanged: {
        if (!expanded && editor.activeFocus)
            optionsButton.forceActiveFocus(Qt.OtherFocusReason)
    }
}
