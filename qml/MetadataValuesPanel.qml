import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Ordered value lists: a standard field stored as several values (values
// mode) or the named custom text fields of the tag (custom mode).
ColumnLayout {
    id: panel

    required property var document
    property bool customMode: false

    readonly property bool modalOpen: addDialog.visible

    readonly property var details: document.metadataDetails || ({})
    readonly property string nameStyle: details.customNameStyle !== undefined ? String(details.customNameStyle) : ""
    readonly property var valueChoices: [
        { key: "artist", label: "Artist" },
        { key: "albumArtist", label: "Album artist" },
        { key: "composer", label: "Composer" },
        { key: "conductor", label: "Conductor" },
        { key: "lyricist", label: "Lyricist" },
        { key: "genre", label: "Genre" },
        { key: "title", label: "Title" },
        { key: "album", label: "Album" },
        { key: "publisher", label: "Publisher" },
        { key: "language", label: "Language" },
        { key: "grouping", label: "Grouping" },
        { key: "subtitle", label: "Subtitle" }
    ]
    readonly property var choices: {
        if (!customMode)
            return valueChoices
        const list = toArray(document.customFields)
        if (typingKey !== "" && !list.some(entry => entry.key === typingKey))
            list.push({ key: typingKey, values: [], readOnly: false })
        return list
    }
    // The custom field the user types in. One this draft made is no field of
    // it while its value is erased to nothing; it stays listed (without
    // values) until another field or file is chosen, so the row typed in stays.
    property string typingKey: ""

    property string chosenKey: customMode ? "" : "artist"

    readonly property var selected: {
        const list = choices
        for (let i = 0; i < list.length; ++i) {
            if (list[i].key === chosenKey)
                return list[i]
        }
        return list.length > 0 ? list[0] : ({})
    }
    readonly property string fieldKey: selected.key !== undefined ? String(selected.key) : ""
    readonly property int selectedIndex: {
        const list = choices
        for (let i = 0; i < list.length; ++i) {
            if (list[i].key === fieldKey)
                return i
        }
        return -1
    }
    readonly property var values: {
        // Reading the draft makes the list follow every staged change.
        const fields = document.fields
        if (customMode)
            return toArray(selected.values)
        return fieldKey !== "" ? toArray(document.fieldValues(fieldKey)) : []
    }
    readonly property bool writable: {
        if (!document.loaded || document.metadataFrozen)
            return false
        if (customMode)
            return details.customWritable === true && selected.readOnly !== true && fieldKey !== ""
        return listContains(details.multiWritableFields, fieldKey)
    }
    readonly property bool modified: selected.modified === true
                                     || (!customMode && listContains(document.modifiedFields, fieldKey))
    readonly property bool canAddValue: writable && !document.busy && rows.length < 64
                                        && (!customMode || details.customMultiple === true || rows.length === 0)

    // The texts the value rows show: the draft's values, and, while the user
    // types, what was typed, a value erased to nothing included. An empty
    // text is no value: the draft holds the others (or the field removed),
    // and the row stays as it is for the next keystroke. The rows follow the
    // draft again once it holds something else than they stage (another
    // field or file, Revert, a refused edit).
    property var rows: []

    function typedValues(list) {
        return list.filter(text => text !== "")
    }

    function sameTexts(a, b) {
        if (a.length !== b.length)
            return false
        for (let i = 0; i < a.length; ++i) {
            if (String(a[i]) !== String(b[i]))
                return false
        }
        return true
    }

    // Whether the rows are another field's or file's, to be replaced.
    property bool rowsElsewhere: false

    // Once the bindings have settled: one change of the draft reaches the
    // values more than once, first through what has not yet followed it.
    function followDraft() {
        const shown = values || []
        if (rowsElsewhere || !sameTexts(typedValues(rows), shown))
            rows = shown.map(value => value === undefined || value === null ? "" : String(value))
        rowsElsewhere = false
    }

    // Stages the rows `next`, which the rows show from now on; false (the
    // rows as they were) when the document refuses them.
    function stageRows(next) {
        const previous = rows
        rows = next
        if (customMode) {
            // The field typed in stays the one shown.
            const key = fieldKey
            chosenKey = key
            typingKey = key
        }
        if (stage(typedValues(next)))
            return true
        rows = previous
        return false
    }

    onValuesChanged: Qt.callLater(followDraft)
    onChosenKeyChanged: {
        if (chosenKey !== typingKey)
            typingKey = ""
    }
    // The field the rows show: another one's rows are its own, even where
    // its values read the same; and so are another file's.
    property string rowsKey: ""
    onFieldKeyChanged: {
        if (fieldKey === rowsKey)
            return
        rowsKey = fieldKey
        rowsElsewhere = true
        Qt.callLater(followDraft)
    }
    Component.onCompleted: {
        rowsKey = fieldKey
        followDraft()
    }

    Connections {
        target: panel.document
        function onDocumentChanged() {
            panel.typingKey = ""
            panel.rowsElsewhere = true
            Qt.callLater(panel.followDraft)
        }
    }

    function toArray(list) {
        const result = []
        if (!list)
            return result
        for (let i = 0; i < list.length; ++i)
            result.push(list[i])
        return result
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

    function customKey(name) {
        const prefix = "----:com.apple.iTunes:"
        if (nameStyle === "mp4" && name.startsWith(prefix) && name.slice(prefix.length).indexOf(":") < 0)
            return name.slice(prefix.length)
        return name
    }

    function stage(next) {
        if (customMode)
            return document.setCustomValues(fieldKey, next)
        return document.setFieldValues(fieldKey, next)
    }

    function refusalText() {
        return document.error !== "" ? document.error : document.status
    }

    spacing: 10

    Label {
        text: panel.customMode ? "Custom text fields" : "Individual values"
        color: Theme.text
        font.pixelSize: Theme.fontSize(16)
        font.weight: Font.DemiBold
    }

    Label {
        objectName: "cafValuesExplanation"
        visible: panel.nameStyle === "caf"
        Layout.fillWidth: true
        text: panel.customMode
              ? "CAF names are case sensitive. Use an uppercase character in custom names; private and reserved keys stay protected. Commas separate values."
              : "CAF separates values with commas. Each entry must not contain a comma."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    Label {
        Layout.fillWidth: true
        text: panel.customMode
              ? "Add named text fields or edit their values. Reserved and opaque items remain protected. Changes join the metadata draft."
                + (panel.nameStyle === "mp4" ? " MP4 names are case sensitive. Plain names use com.apple.iTunes; use ----:namespace:name for other namespaces." : "")
              : "Keep artists, genres and credits as separate values. Order is preserved; the first value is used for filename templates."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        ChoiceBox {
            id: selector
            objectName: panel.customMode ? "customFieldSelector" : "valuesFieldSelector"
            // Custom names are long and often share their start: their
            // selector grows with the page.
            Layout.fillWidth: true
            Layout.maximumWidth: panel.customMode ? Number.POSITIVE_INFINITY : 420
            keepEnds: panel.customMode
            model: panel.choices
            textRole: panel.customMode ? "key" : "label"
            enabled: panel.document.loaded && !panel.document.busy && panel.choices.length > 0
            currentIndex: panel.selectedIndex
            Accessible.name: panel.customMode ? "Custom field" : "Field to edit as individual values"
            onActivated: index => panel.chosenKey = panel.choices[index].key
            // A new model puts the box on its first entry, and that may come
            // after the binding above has followed the new names (another
            // file's): the box shows the field the page edits again.
            onModelChanged: currentIndex = Qt.binding(() => panel.selectedIndex)
        }

        ChromeButton {
            objectName: panel.customMode ? "newCustomFieldButton" : "hiddenNewFieldButton"
            visible: panel.customMode
            text: "New Field…"
            enabled: panel.document.loaded && !panel.document.busy && !panel.document.metadataFrozen
                     && panel.details.customWritable === true
            onClicked: addDialog.openFor(true)
        }

        Item {
            visible: !panel.customMode
            Layout.fillWidth: true
        }
    }

    Label {
        visible: panel.document.loaded && !panel.writable
        Layout.fillWidth: true
        text: {
            if (!panel.customMode)
                return "Value-list editing is unavailable for this tag. Existing values are preserved; ID3v2.3 lists need explicit version conversion."
            if (panel.choices.length > 0)
                return "This item is read only. Its original bytes remain protected."
            if (panel.details.customWritable === true)
                return "Choose New Field to add a named value."
            return "Custom editing is not yet available for this format. Existing items are preserved."
        }
        color: Theme.warning
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    Label {
        visible: panel.modified
        text: "• Modified · review before writing"
        color: Theme.accent
        font.pixelSize: Theme.fontSize(11)
    }

    PageScroll {
        id: scroller
        objectName: panel.customMode ? "customValuesScroll" : "fieldValuesScroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 100

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 8

            // Qt 6.4 layouts keep a freed delegate of a Repeater that is
            // their direct child when its model changes while the page is
            // hidden (another file opened), and crash when the page is next
            // laid out: a Column holds the rows instead.
            Column {
                id: valueRows
                Layout.fillWidth: true
                visible: valueRepeater.count > 0
                spacing: 8

                // The width of the rows' numbers: that of the last, at the
                // text size.
                TextMetrics {
                    id: numberWidth
                    font.pixelSize: Theme.fontSize(14)
                    text: panel.values.length + "."
                }

                Repeater {
                    id: valueRepeater
                    // A count, not the list itself: rows survive while the user
                    // types, so the edited input keeps its focus and cursor.
                    model: panel.rows.length

                    delegate: RowLayout {
                        id: row

                        required property int index
                        readonly property string accepted: {
                            const value = panel.rows[index]
                            return value === undefined || value === null ? "" : String(value)
                        }
                        property bool syncing: false

                        function synchronize() {
                            if (valueInput.inputMethodComposing || valueInput.text === accepted)
                                return
                            // Replacing the text would move the cursor to the
                            // start; keep it as far from the end as it was,
                            // where it stood before a refused keystroke.
                            const fromEnd = valueInput.length - valueInput.cursorPosition
                            syncing = true
                            valueInput.text = accepted
                            syncing = false
                            valueInput.cursorPosition = Math.max(0, accepted.length - fromEnd)
                        }

                        function commit() {
                            // Only user edits stage; the text the input was given
                            // by synchronising (also while it is being created) does not.
                            if (syncing || valueInput.inputMethodComposing || valueInput.text === accepted)
                                return
                            const next = panel.rows.slice()
                            next[index] = valueInput.text
                            if (!panel.stageRows(next))
                                synchronize()
                        }

                        width: valueRows.width
                        spacing: 8

                        onAcceptedChanged: synchronize()
                        Component.onCompleted: synchronize()

                        Label {
                            Layout.preferredWidth: Math.max(22, Math.ceil(numberWidth.advanceWidth))
                            Layout.alignment: Qt.AlignTop
                            topPadding: 10
                            text: (row.index + 1) + "."
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(14)
                        }

                        ScrollView {
                            id: valueScroll
                            Layout.fillWidth: true
                            Layout.preferredHeight: Math.min(100, Math.max(40, valueInput.contentHeight + 20))
                            clip: true
                            contentWidth: availableWidth

                            ValueArea {
                                id: valueInput
                                objectName: (panel.customMode ? "customValue" : "metadataValue") + row.index
                                readOnly: !panel.writable
                                enabled: !panel.document.busy
                                Accessible.name: panel.fieldKey + " value " + (row.index + 1)

                                onTextChanged: row.commit()
                                onInputMethodComposingChanged: {
                                    if (!inputMethodComposing)
                                        row.commit()
                                }
                            }
                        }

                        ChromeButton {
                            Layout.alignment: Qt.AlignTop
                            text: "Remove"
                            description: "Remove only this value from the draft."
                            enabled: panel.writable && !panel.document.busy
                            onClicked: {
                                const next = panel.rows.slice()
                                next.splice(row.index, 1)
                                panel.stageRows(next)
                            }
                        }
                    }
                }
            }

            Label {
                visible: panel.values.length === 0
                text: panel.selected.removed === true ? "Field removed in the draft. Revert restores the original." : "No values."
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }

            ChromeButton {
                objectName: panel.customMode ? "addCustomValueButton" : "addMetadataValueButton"
                text: "Add Value…"
                enabled: panel.canAddValue
                onClicked: addDialog.openFor(false)
            }
        }
    }

    Dialog {
        id: addDialog
        objectName: panel.customMode ? "addCustomValueDialog" : "addMetadataValueDialog"

        property bool newFieldMode: false
        property string validation: ""

        function openFor(newField) {
            newFieldMode = newField
            open()
        }

        function submit() {
            const value = valueField.text
            if (newFieldMode) {
                const name = panel.customKey(nameField.text)
                const caseSensitive = panel.nameStyle === "mp4" || panel.nameStyle === "id3" || panel.nameStyle === "caf"
                const wanted = caseSensitive ? name : name.toLowerCase()
                for (let i = 0; i < panel.choices.length; ++i) {
                    const existing = String(panel.choices[i].key)
                    if ((caseSensitive ? existing : existing.toLowerCase()) === wanted) {
                        validation = "That field exists. Select it to edit its values."
                        return
                    }
                }
                if (!panel.document.setCustomValues(name, [value])) {
                    validation = panel.refusalText()
                    return
                }
                panel.chosenKey = name
                // The added value's row is there as the dialog closes.
                panel.followDraft()
                close()
                return
            }
            const next = panel.values.slice()
            next.push(value)
            if (!panel.stage(next)) {
                validation = panel.refusalText()
                return
            }
            panel.followDraft()
            close()
        }

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(470, parent ? parent.width - 32 : 470)
        modal: true
        closePolicy: Popup.CloseOnEscape
        padding: 20
        title: newFieldMode ? "New custom field" : "Add a value"

        onAboutToShow: {
            validation = ""
            nameField.text = ""
            valueField.text = ""
        }
        onOpened: {
            if (newFieldMode)
                nameField.forceActiveFocus()
            else
                valueField.forceActiveFocus()
        }

        Overlay.modal: Rectangle { color: "#99080B0D" }

        background: Rectangle {
            color: Theme.card
            radius: 14
            border.color: Theme.border
        }

        header: Label {
            text: addDialog.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(17)
            font.weight: Font.DemiBold
        }

        contentItem: ColumnLayout {
            spacing: 6

            Label {
                visible: addDialog.newFieldMode
                text: "Name"
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
            DarkField {
                id: nameField
                objectName: panel.customMode ? "newCustomFieldName" : "hiddenNewFieldName"
                visible: addDialog.newFieldMode
                Layout.fillWidth: true
                maximumLength: 128
                placeholderText: "SESSION-NOTE"
                Accessible.name: "New custom field name"
            }
            Label {
                text: "Value"
                topPadding: addDialog.newFieldMode ? 6 : 0
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
            DarkField {
                id: valueField
                objectName: panel.customMode ? "newCustomFieldValue" : "newMetadataValue"
                Layout.fillWidth: true
                maximumLength: 4096
                Accessible.name: "New metadata value"
                onAccepted: {
                    if (addButton.enabled)
                        addDialog.submit()
                }
            }
            Label {
                visible: addDialog.validation !== ""
                Layout.fillWidth: true
                text: addDialog.validation
                textFormat: Text.PlainText
                color: Theme.error
                font.pixelSize: Theme.fontSize(12)
                wrapMode: Text.WordWrap
            }
        }

        footer: Pane {
            leftPadding: 20
            rightPadding: 20
            bottomPadding: 18
            topPadding: 0
            background: null

            RowLayout {
                anchors.fill: parent
                spacing: 8

                Item { Layout.fillWidth: true }

                ChromeButton {
                    text: "Cancel"
                    onClicked: addDialog.reject()
                }
                ChromeButton {
                    id: addButton
                    objectName: panel.customMode ? "confirmCustomValueButton" : "confirmMetadataValueButton"
                    text: "Add"
                    primary: true
                    enabled: valueField.text !== "" && (!addDialog.newFieldMode || nameField.text !== "")
                    onClicked: addDialog.submit()
                }
            }
        }
    }
}
