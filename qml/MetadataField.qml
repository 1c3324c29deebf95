import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One standard field as a single line. Every accepted keystroke is staged in
// the document's draft; a refused edit puts the last accepted value back.
ColumnLayout {
    id: root

    required property var document
    required property string fieldKey
    required property string label

    property bool rejected: false

    readonly property var details: document.metadataDetails || ({})
    readonly property bool writable: document.loaded && !document.metadataFrozen
                                     && listContains(details.writableFields, fieldKey)
    readonly property bool modified: listContains(document.modifiedFields, fieldKey)
    readonly property int originalValueCount: {
        const multiple = details.multiple
        const list = multiple ? multiple[fieldKey] : undefined
        return list ? list.length : 0
    }

    function listContains(list, value) {
        if (!list)
            return false
        for (let i = 0; i < list.length; ++i) {
            if (list[i] === value)
                return true
        }
        return false
    }

    function acceptedValue() {
        const fields = document.fields
        const value = fields ? fields[fieldKey] : undefined
        return value === undefined || value === null ? "" : String(value)
    }

    function synchronize() {
        const value = acceptedValue()
        if (input.text === value || input.inputMethodComposing)
            return
        // Replacing the text would move the cursor; keep it as far from the
        // end as it was, where it stood before a refused keystroke.
        const fromEnd = input.length - input.cursorPosition
        input.text = value
        input.cursorPosition = Math.max(0, value.length - fromEnd)
    }

    function commit() {
        if (input.inputMethodComposing)
            return
        rejected = !document.setField(fieldKey, input.text)
        if (rejected)
            synchronize()
    }

    function focusEditor() {
        input.forceActiveFocus(Qt.OtherFocusReason)
    }

    spacing: 4
    Layout.fillWidth: true
    Layout.minimumWidth: 0

    RowLayout {
        spacing: 6
        Layout.fillWidth: true

        Label {
            text: root.label
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
        }
        Label {
            visible: root.modified
            text: "•"
            color: Theme.accent
            font.pixelSize: Theme.fontSize(11)
            Accessible.name: root.label + " modified"
        }
        Item { Layout.fillWidth: true }
        Label {
            visible: root.document.loaded && !root.writable && !root.document.metadataFrozen
            text: "Read only"
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(11)
        }
    }

    DarkField {
        id: input
        objectName: root.fieldKey + "Field"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        enabled: root.document.loaded && !root.document.busy
        readOnly: !root.writable
        // Longer input reaches the document, which refuses it with a message
        // instead of the field silently cutting it at the tag limit.
        maximumLength: 65536
        font.pixelSize: root.fieldKey === "title" ? Theme.fontSize(16) : Theme.fontSize(14)
        Accessible.name: root.label
        Accessible.description: root.modified ? "Modified" : ""

        onTextEdited: root.commit()
        onInputMethodComposingChanged: {
            if (!inputMethodComposing)
                root.commit()
        }
    }

    Label {
        visible: root.document.loaded && root.originalValueCount > 1
        Layout.fillWidth: true
        text: "Multiple original values · changing this field replaces them. Use Values to edit individual entries. Raw shows the original."
        color: Theme.warning
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.WordWrap
    }

    Label {
        visible: root.rejected
        Layout.fillWidth: true
        text: "Edit rejected: maximum 4,096 characters. Previous value preserved."
        color: Theme.error
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.WordWrap
    }

    Connections {
        target: root.document
        function onFieldsChanged() { root.synchronize() }
        function onDocumentChanged() { root.synchronize() }
    }

    Component.onCompleted: synchronize()
}
