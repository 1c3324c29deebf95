import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The lyric records of the current file: plain texts and timed cue lists,
// each identified by kind, language and description. Records are edited in
// a dialog that applies only over the draft it was opened on; LRC files are
// imported after a review of their headers and offset, and timed records are
// exported as new LRC files. Every change goes through the document.
ColumnLayout {
    id: panel

    required property var document

    property int chosen: 0
    property string chosenIdentity: ""

    readonly property var records: document.lyrics || []
    readonly property var selected: chosen >= 0 && chosen < records.length ? records[chosen] : ({})
    readonly property bool editable: document.lyricsWritable === true && selected.readOnly !== true
                                     && records.length > 0
    readonly property bool canAdd: document.lyricsWritable === true && !document.busy && records.length < 64
    readonly property bool modalOpen: editDialog.visible || importReview.visible || importDialog.visible
                                      || exportDialog.visible
    readonly property var contentNames: ["Other", "Lyrics", "Transcription", "Movement", "Events", "Chords",
                                         "Trivia", "Web links", "Image links"]
    readonly property real maxMilliseconds: 4294967295

    function namedIdentity(record) {
        return JSON.stringify([record.kind, record.language, record.description])
    }

    function label(record) {
        const language = record.language ? String(record.language) : ""
        const description = record.description ? String(record.description) : ""
        return (record.kind === "plain" ? "Plain" : "Timed") + " · " + (language !== "" ? language : "Protected")
               + (description !== "" ? " · " + description : "")
    }

    // The mark at the start of a timed cue's text that starts a new line: a
    // line feed, or a carriage return with or without a line feed after it,
    // as other programs store it; "" for a cue that goes on the line before.
    function newLineMark(text) {
        const match = /^(?:\r\n?|\n)/.exec(text)
        return match ? match[0] : ""
    }

    // Milliseconds as seconds with three decimals, in integers throughout.
    function secondsText(milliseconds) {
        const ms = Math.max(0, Math.floor(Number(milliseconds)))
        const fraction = String(ms % 1000)
        return Math.floor(ms / 1000) + "." + "000".slice(fraction.length) + fraction
    }

    // Seconds written with at most three decimals, as integer milliseconds;
    // -1 when the text is no such number or lies beyond the 32-bit timeline.
    // Read as decimal text so that no binary fraction rounds a cue.
    function parseSeconds(text) {
        const match = /^(\d+)(?:\.(\d{1,3}))?$|^\.(\d{1,3})$/.exec(text)
        if (!match)
            return -1
        const whole = (match[1] !== undefined ? match[1] : "").replace(/^0+/, "")
        const fraction = match[2] !== undefined ? match[2] : match[3] !== undefined ? match[3] : ""
        if (whole.length > 7)
            return -1
        const ms = Number(whole === "" ? "0" : whole) * 1000 + Number((fraction + "000").slice(0, 3))
        return Number.isFinite(ms) && ms <= maxMilliseconds ? ms : -1
    }

    function refusalText() {
        return document.error !== "" ? document.error : document.status
    }

    function reselect() {
        const list = records
        for (let i = 0; i < list.length; ++i) {
            if (chosenIdentity !== "" && namedIdentity(list[i]) === chosenIdentity) {
                chosen = i
                return
            }
        }
        chosen = Math.max(0, Math.min(chosen, list.length - 1))
        chosenIdentity = list.length > 0 ? namedIdentity(list[chosen]) : ""
    }

    function editRecord(index, timed) {
        let record
        if (index >= 0)
            record = JSON.parse(JSON.stringify(records[index]))
        else if (timed)
            record = { kind: "synchronized", language: "XXX", description: "", timestampFormat: 2, contentType: 1, cues: [] }
        else
            record = { kind: "plain", language: "XXX", description: "", text: "" }
        editDialog.index = index
        editDialog.base = JSON.stringify(document.lyrics)
        editDialog.record = record
        cueRows.clear()
        const cues = record.cues || []
        // Each row remembers the new-line mark its cue was stored with.
        for (let i = 0; i < cues.length; ++i) {
            const text = cues[i].text ? String(cues[i].text) : ""
            const mark = newLineMark(text)
            cueRows.append({ seconds: secondsText(cues[i].time), words: text.slice(mark.length),
                             lineBreak: mark !== "", mark: mark })
        }
        languageField.text = record.language ? String(record.language) : ""
        descriptionField.text = record.description ? String(record.description) : ""
        plainText.text = record.text ? String(record.text) : ""
        contentType.currentIndex = record.contentType !== undefined ? Number(record.contentType) : 0
        editDialog.validation = ""
        editDialog.open()
    }

    function applyEdit() {
        if (JSON.stringify(document.lyrics) !== editDialog.base) {
            editDialog.validation = "The lyric draft changed. Close this dialog and review it again."
            return
        }
        const record = JSON.parse(JSON.stringify(editDialog.record))
        record.language = languageField.text
        record.description = descriptionField.text
        if (record.kind === "plain") {
            record.text = plainText.text
        } else {
            record.contentType = contentType.currentIndex
            const cues = []
            for (let i = 0; i < cueRows.count; ++i) {
                const row = cueRows.get(i)
                const time = parseSeconds(row.seconds)
                if (time < 0) {
                    editDialog.validation = "Cue " + (i + 1) + ": use nonnegative seconds with up to three decimal places."
                    return
                }
                // A new line keeps the mark its cue was stored with, also
                // when it was turned off and on again; one without such a
                // mark starts with a line feed.
                const mark = row.lineBreak ? (row.mark !== "" ? row.mark : "\n") : ""
                cues.push({ time: time, text: mark + row.words })
            }
            record.cues = cues
        }
        const next = JSON.parse(JSON.stringify(document.lyrics))
        if (editDialog.index < 0)
            next.push(record)
        else
            next[editDialog.index] = record
        if (!document.setLyrics(next)) {
            editDialog.validation = refusalText()
            return
        }
        chosen = editDialog.index < 0 ? next.length - 1 : editDialog.index
        chosenIdentity = namedIdentity(record)
        editDialog.close()
    }

    function addCue() {
        let seconds = "0.000"
        if (cueRows.count > 0) {
            const last = Math.max(0, parseSeconds(cueRows.get(cueRows.count - 1).seconds))
            seconds = secondsText(Math.min(maxMilliseconds, last + 1000))
        }
        cueRows.append({ seconds: seconds, words: "", lineBreak: cueRows.count > 0, mark: "" })
    }

    Component.onCompleted: reselect()

    Connections {
        target: panel.document
        function onFieldsChanged() { panel.reselect() }
        function onLyricImportChanged() {
            const review = panel.document.lyricImport || ({})
            if (review.ok === true && !importReview.visible)
                importReview.open()
            else if (review.ok !== true && importReview.visible)
                importReview.close()
        }
    }

    spacing: 10

    Label {
        text: "Lyrics"
        color: Theme.text
        font.pixelSize: Theme.fontSize(16)
        font.weight: Font.DemiBold
    }
    Label {
        Layout.fillWidth: true
        text: "Keep plain text or timed cues, with separate languages and descriptions. Changes join the metadata draft."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        ChromeButton {
            objectName: "addPlainLyricsButton"
            text: "Add Plain…"
            enabled: panel.canAdd
            onClicked: panel.editRecord(-1, false)
        }
        ChromeButton {
            objectName: "addTimedLyricsButton"
            text: "Add Timed…"
            enabled: panel.canAdd
            onClicked: panel.editRecord(-1, true)
        }
        ChromeButton {
            objectName: "importLrcButton"
            text: "Import LRC…"
            enabled: panel.canAdd
            onClicked: importDialog.open()
        }
        ChromeButton {
            objectName: "exportLrcButton"
            text: "Export LRC…"
            enabled: panel.editable && !panel.document.busy && panel.selected.kind === "synchronized"
                     && Number(panel.selected.timestampFormat) === 2 && Number(panel.selected.contentType) === 1
            onClicked: exportDialog.openBeside("", panel.document.suggestedLrcUrl())
        }
    }

    Label {
        visible: panel.document.loaded && panel.document.lyricsWritable !== true
        Layout.fillWidth: true
        text: {
            const details = panel.document.metadataDetails || ({})
            if (details.lyricsLimited === true)
                return "More than 64 lyric records. This preview is read only; all records stay preserved."
            if (details.sourceReadOnly === true)
                return "This source metadata is read only. Existing lyrics are preserved."
            if (panel.document.metadataFrozen)
                return "Finish the current metadata review before editing lyrics."
            return "Lyric editing is not yet available for this container. Existing lyrics are preserved."
        }
        color: Theme.warning
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        ChoiceBox {
            id: recordSelector
            objectName: "lyricsRecordSelector"
            Layout.fillWidth: true
            Layout.maximumWidth: 460
            model: panel.records.map(record => panel.label(record))
            currentIndex: panel.records.length > 0 ? panel.chosen : -1
            enabled: !panel.document.busy && panel.records.length > 0
            Accessible.name: "Lyric record"
            onActivated: index => {
                panel.chosen = index
                panel.chosenIdentity = panel.namedIdentity(panel.records[index])
            }
        }
        ChromeButton {
            objectName: "editLyricsButton"
            text: "Edit…"
            enabled: panel.editable && !panel.document.busy
            onClicked: panel.editRecord(panel.chosen, panel.selected.kind !== "plain")
        }
        ChromeButton {
            objectName: "removeLyricsButton"
            text: "Remove"
            description: "Remove this lyric record from the draft. Revert restores the original."
            enabled: panel.editable && !panel.document.busy
            onClicked: {
                const next = JSON.parse(JSON.stringify(panel.document.lyrics))
                next.splice(panel.chosen, 1)
                if (!panel.document.setLyrics(next))
                    return
            }
        }
        Item { Layout.fillWidth: true }
    }

    Label {
        visible: panel.selected.readOnly === true
        Layout.fillWidth: true
        text: "Protected · " + (panel.selected.reason ? String(panel.selected.reason) : "Original bytes remain unchanged.")
        textFormat: Text.PlainText
        color: Theme.warning
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }
    Label {
        visible: (panel.document.modifiedFields || []).indexOf("__lyrics") >= 0
        text: "• Modified · review before writing"
        color: Theme.accent
        font.pixelSize: Theme.fontSize(11)
    }

    PageScroll {
        id: previewScroll
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 100

        // Tab reaches the preview (a ring shows); Page Up and Page Down turn
        // it by the height shown.
        readonly property KeyScroll keys: KeyScroll { flickable: previewScroll.contentItem }
        FocusRing {
            view: previewScroll
            objectName: "lyricsPreviewRing"
            radius: 7
            shown: lyricsPreview.activeFocus
        }

        TextArea {
            id: lyricsPreview
            objectName: "lyricsPreview"
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            padding: 12
            font.pixelSize: Theme.fontSize(14)
            color: Theme.text
            selectionColor: Theme.accent
            selectedTextColor: Theme.accentText
            Accessible.name: "Lyric record preview"
            Keys.onPressed: event => previewScroll.keys.turnPage(event, lyricsPreview)
            text: {
                const record = panel.selected
                if (panel.records.length === 0)
                    return "No lyric records."
                if (record.kind === "plain")
                    return record.text ? String(record.text) : "No editable preview."
                // One line per cue: the line break that starts a cue's new
                // line is the break between the lines here.
                const cues = record.cues || []
                const lines = []
                for (let i = 0; i < cues.length; ++i) {
                    const time = Number(record.timestampFormat) === 1 ? cues[i].time + " frames   "
                                                                        : panel.secondsText(cues[i].time) + " s   "
                    const text = cues[i].text ? String(cues[i].text) : ""
                    lines.push(time + text.slice(panel.newLineMark(text).length))
                }
                return lines.join("\n")
            }
            background: Surface {
                tone: "sunken"
                radius: 7
            }
        }
    }

    OpenFileDialog {
        id: importDialog
        objectName: "importLrcDialog"
        besidePath: panel.document.filePath || ""
        title: "Import timed lyrics"
        nameFilters: ["LRC lyrics (*.lrc)"]
        onChosen: file => panel.document.importLrc(file)
    }

    SaveFileDialog {
        id: exportDialog
        objectName: "exportLrcDialog"
        document: panel.document
        title: "Export lyric lines"
        nameFilters: ["LRC lyrics (*.lrc)"]
        defaultSuffix: "lrc"
        onChosen: file => panel.document.exportLrc(panel.chosen, file)
    }

    ListModel {
        id: cueRows
    }

    component DialogFrame: Dialog {
        id: frame
        property string validation: ""

        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        padding: 20
        Overlay.modal: Rectangle { color: "#99080B0D" }
        background: Rectangle {
            color: Theme.card
            radius: 14
            border.color: Theme.border
        }
        header: Label {
            text: frame.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(17)
            font.weight: Font.DemiBold
        }
    }

    component FieldLabel: Label {
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
    }

    component Hint: Label {
        Layout.fillWidth: true
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    DialogFrame {
        id: editDialog
        objectName: "lyricsEditDialog"

        property int index: -1
        property string base: ""
        property var record: ({})
        readonly property bool timed: record.kind === "synchronized"

        width: Math.min(760, parent ? parent.width - 32 : 760)
        height: Math.min(620, parent ? parent.height - 48 : 620)
        title: (index < 0 ? "Add " : "Edit ") + (timed ? "timed lyrics" : "plain lyrics")

        DialogKeys {
            popup: editDialog
            accept: applyLyricsButton
            first: languageField
        }

        contentItem: ColumnLayout {
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                FieldLabel { text: "Language" }
                DarkField {
                    id: languageField
                    objectName: "lyricsLanguage"
                    Layout.preferredWidth: 110
                    maximumLength: 3
                    placeholderText: "XXX"
                    Accessible.name: "Three-letter lyric language"
                }
                FieldLabel { text: "Description" }
                DarkField {
                    id: descriptionField
                    objectName: "lyricsDescription"
                    Layout.fillWidth: true
                    maximumLength: 1024
                    Accessible.name: "Lyric record description"
                }
            }
            Hint {
                text: "Use a three-letter language code, or XXX for unknown. Each language and description identifies a separate record."
            }
            RowLayout {
                visible: editDialog.timed
                Layout.fillWidth: true
                spacing: 10
                FieldLabel { text: "Content" }
                ChoiceBox {
                    id: contentType
                    objectName: "lyricsContentType"
                    Layout.preferredWidth: 220
                    model: panel.contentNames
                    Accessible.name: "Timed text content type"
                }
                Item { Layout.fillWidth: true }
                ChromeButton {
                    objectName: "addLyricCueButton"
                    text: "Add Cue"
                    enabled: cueRows.count < 4096
                    onClicked: panel.addCue()
                }
            }
            ScrollView {
                visible: !editDialog.timed
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: availableWidth
                ValueArea {
                    id: plainText
                    objectName: "lyricsPlainText"
                    Accessible.name: "Plain lyric text"
                    // Space and Ctrl+T are typing here, not window commands.
                    Keys.onShortcutOverride: event => {
                        event.accepted = event.key === Qt.Key_Space
                                         || (event.key === Qt.Key_T && event.modifiers === Qt.ControlModifier)
                    }
                }
            }
            ListView {
                id: cueList
                objectName: "lyricsCueList"
                visible: editDialog.timed
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 8
                model: cueRows
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: EdgeScrollBar { id: cueBar }

                delegate: RowLayout {
                    id: cueRow
                    required property int index
                    required property string seconds
                    required property string words
                    required property bool lineBreak

                    width: cueList.width - cueBar.room
                    spacing: 8

                    ColumnLayout {
                        Layout.alignment: Qt.AlignTop
                        spacing: 4
                        DarkField {
                            objectName: "lyricCueTime" + cueRow.index
                            Layout.preferredWidth: 100
                            text: cueRow.seconds
                            Accessible.name: "Cue " + (cueRow.index + 1) + " seconds"
                            onTextEdited: cueRows.setProperty(cueRow.index, "seconds", text)
                        }
                        ChromeCheckBox {
                            id: newLine
                            text: "New line"
                            checked: cueRow.lineBreak
                            font.pixelSize: Theme.fontSize(12)
                            Accessible.name: "Start a new line at cue " + (cueRow.index + 1)
                            textColor: Theme.secondary
                            onToggled: cueRows.setProperty(cueRow.index, "lineBreak", checked)
                        }
                    }
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredHeight: Math.min(110, Math.max(60, cueText.contentHeight + 20))
                        clip: true
                        contentWidth: availableWidth
                        ValueArea {
                            id: cueText
                            objectName: "lyricCueText" + cueRow.index
                            text: cueRow.words
                            Accessible.name: "Cue " + (cueRow.index + 1) + " text"
                            function store() {
                                if (!inputMethodComposing && text !== cueRow.words)
                                    cueRows.setProperty(cueRow.index, "words", text)
                            }
                            onTextChanged: {
                                if (activeFocus)
                                    store()
                            }
                            onInputMethodComposingChanged: store()
                        }
                    }
                    ChromeButton {
                        Layout.alignment: Qt.AlignTop
                        text: "Remove"
                        description: "Remove this cue from the dialog draft."
                        onClicked: cueRows.remove(cueRow.index)
                    }
                }
            }
            Hint {
                text: editDialog.timed
                      ? "Times are seconds with up to three decimal places, in chronological order. New line preserves a line break before that cue."
                      : "Whitespace and line breaks are kept. Cancel leaves the metadata draft unchanged."
            }
            Label {
                visible: editDialog.validation !== ""
                Layout.fillWidth: true
                text: editDialog.validation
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
                    onClicked: editDialog.close()
                }
                ChromeButton {
                    id: applyLyricsButton
                    objectName: "applyLyricsButton"
                    text: "Apply to Draft"
                    primary: true
                    enabled: !panel.document.busy
                    onClicked: panel.applyEdit()
                }
            }
        }
    }

    DialogFrame {
        id: importReview
        objectName: "lyricsImportReview"

        readonly property var review: panel.document.lyricImport || ({})
        readonly property var cues: review.cues || []
        readonly property var headers: review.metadata || []
        readonly property real offset: review.offsetMs ? Number(review.offsetMs) : 0

        width: Math.min(620, parent ? parent.width - 32 : 620)
        height: Math.min(570, parent ? parent.height - 48 : 570)
        title: "Review LRC import"

        DialogKeys {
            popup: importReview
            accept: applyLrcImport
            first: importLanguage
        }

        onAboutToShow: {
            validation = ""
            importLanguage.text = "XXX"
            importDescription.text = "LRC"
            offsetChoice.currentIndex = offset !== 0 ? -1 : 0
            headersReviewed.checked = headers.length === 0
        }
        onClosed: panel.document.clearLyricImport()

        // The review scrolls where the window is too short for its parts
        // at their least; else its cue list takes the room left.
        contentItem: DialogScroll {
            id: importScroll
            contentHeight: importColumn.height

            ColumnLayout {
                id: importColumn
                width: importScroll.availableWidth
                height: Math.max(importScroll.availableHeight, Layout.minimumHeight)
                spacing: 8

                Label {
                    Layout.fillWidth: true
                    text: importReview.cues.length + " timed lines · original LRC file preserved"
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(14)
                    font.bold: true
                    wrapMode: Text.WordWrap
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    FieldLabel { text: "Language" }
                    DarkField {
                        id: importLanguage
                        objectName: "importLyricLanguage"
                        Layout.preferredWidth: 90
                        maximumLength: 3
                        Accessible.name: "Imported lyric language"
                    }
                    FieldLabel { text: "Description" }
                    DarkField {
                        id: importDescription
                        objectName: "importLyricDescription"
                        Layout.fillWidth: true
                        maximumLength: 1024
                        Accessible.name: "Imported lyric description"
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "Timestamp offset: " + importReview.offset + " ms"
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(13)
                    wrapMode: Text.WordWrap
                }
                ChoiceBox {
                    id: offsetChoice
                    objectName: "lyricOffsetChoice"
                    Layout.fillWidth: true
                    model: ["Keep written timestamps", "Apply offset · positive moves lyrics earlier"]
                    placeholder: "Choose how to handle the offset"
                    Accessible.name: "LRC offset decision"
                }
                Label {
                    visible: importReview.review.reordered === true
                    Layout.fillWidth: true
                    text: "Cue lines will be ordered by time. Equal-time lines keep their original order."
                    color: Theme.warning
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
                PageScroll {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 80
                    TextArea {
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        padding: 10
                        font.pixelSize: Theme.fontSize(13)
                        color: Theme.text
                        selectionColor: Theme.accent
                        selectedTextColor: Theme.accentText
                        Accessible.name: "LRC header and cue review"
                        text: {
                            const lines = []
                            for (const header of importReview.headers)
                                lines.push(String(header.key) + ": " + String(header.value))
                            lines.push("")
                            for (const cue of importReview.cues)
                                lines.push(panel.secondsText(cue.time) + " s · " + String(cue.text))
                            return lines.join("\n")
                        }
                        background: Surface {
                            tone: "sunken"
                            radius: 7
                        }
                    }
                }
                ChromeCheckBox {
                    id: headersReviewed
                    objectName: "lyricHeadersReviewed"
                    Layout.fillWidth: true
                    text: "Embed timed lines only; header tags stay in the original LRC file."
                    font.pixelSize: Theme.fontSize(12)
                }
                Label {
                    visible: importReview.validation !== ""
                    Layout.fillWidth: true
                    text: importReview.validation
                    textFormat: Text.PlainText
                    color: Theme.error
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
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
                // What "Add to Draft" still waits for.
                Label {
                    objectName: "lrcImportRequirement"
                    Layout.fillWidth: true
                    text: {
                        const chooseOffset = offsetChoice.currentIndex < 0
                        const tick = !headersReviewed.checked
                        if (panel.document.busy || (!chooseOffset && !tick))
                            return ""
                        return (chooseOffset ? "Choose how to handle the offset" : "")
                               + (chooseOffset && tick ? " and tick " : tick ? "Tick " : "")
                               + (tick ? "“Embed timed lines only…”" : "") + " to add these lines."
                    }
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    horizontalAlignment: Text.AlignRight
                    wrapMode: Text.WordWrap
                }
                ChromeButton {
                    text: "Cancel"
                    onClicked: importReview.close()
                }
                ChromeButton {
                    id: applyLrcImport
                    objectName: "applyLrcImportButton"
                    text: "Add to Draft"
                    primary: true
                    enabled: headersReviewed.checked && offsetChoice.currentIndex >= 0 && !panel.document.busy
                    onClicked: {
                        if (panel.document.stageLrc(importLanguage.text, importDescription.text,
                                                    offsetChoice.currentIndex === 1, headersReviewed.checked))
                            importReview.close()
                        else
                            importReview.validation = panel.refusalText()
                    }
                }
            }
        }
    }
}
