import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The trailing ID3v1 tag: synchronise it from the leading-tag draft or remove
// it, resolving the limits of ID3v1 field by field, after a review of the
// exact result. Every changed choice discards the review; only a reviewed
// plan can join the draft.
Item {
    id: panel
    objectName: "secondaryPanel"

    required property var document

    property var resolutions: ({})
    property var overrides: ({})
    property var sourceRows: []

    readonly property bool canEdit: document.secondaryAvailable === true && !document.busy
                                    && !document.secondaryStaged
    readonly property var report: document.secondaryReport || ({})
    readonly property bool reviewed: report.ok === true
    readonly property bool ready: reviewed && report.ready === true
    readonly property var actions: [
        { label: "Synchronize ID3v1.1", action: "sync", version: "1.1" },
        { label: "Synchronize ID3v1.0", action: "sync", version: "1.0" },
        { label: "Remove ID3v1", action: "remove" }
    ]
    // The ID3v1 fields under the names the Tags page gives them.
    readonly property var fieldLabels: ({ title: "Title", artist: "Artist", album: "Album", year: "Year",
                                          track: "Track", genre: "Genre", comment: "Comment" })

    implicitHeight: 340
    // The height that leaves the rows room for one whole field card below
    // the heading and above the footer, as both wrap at the panel's width:
    // a card with two values, the reason it needs a choice, its choices and
    // its replacement field.
    readonly property real neededHeight: heading.implicitHeight + footer.implicitHeight + 16 + 280

    function invalidate() {
        document.resetSecondaryReview()
    }

    function preview() {
        const chosen = actions[actionBox.currentIndex]
        if (chosen.action === "remove")
            document.previewSecondary({ action: "remove" })
        else
            document.previewSecondary({ action: "sync", version: chosen.version,
                                        resolutions: resolutions, overrides: overrides })
    }

    function choose(key, choice, on) {
        const copy = Object.assign({}, resolutions)
        const list = (copy[key] || []).filter(entry => entry !== choice)
        if (on)
            list.push(choice)
        if (list.length > 0)
            copy[key] = list
        else
            delete copy[key]
        resolutions = copy
        invalidate()
    }

    function replace(key, value, on) {
        const copy = Object.assign({}, overrides)
        if (on)
            copy[key] = value
        else
            delete copy[key]
        overrides = copy
        invalidate()
    }

    function resetChoices() {
        sourceRows = []
        resolutions = {}
        overrides = {}
    }

    function issueFor(key) {
        const issues = report.issues || []
        for (let i = 0; i < issues.length; ++i) {
            if (issues[i].field === key)
                return issues[i]
        }
        return null
    }

    function resultFor(key) {
        const target = report.target || ({})
        const fields = target.fields || ({})
        const value = fields[key]
        return value === undefined || value === null ? "" : String(value)
    }

    Connections {
        target: panel.document
        function onSecondaryChanged() {
            const current = panel.document.secondaryReport || ({})
            if (current.ok === true)
                panel.sourceRows = current.changes || []
        }
        function onFieldsChanged() {
            if (!panel.document.secondaryStaged)
                panel.resetChoices()
        }
    }

    ColumnLayout {
        id: heading
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        spacing: 8

        Label {
            text: "Trailing ID3v1"
            color: Theme.text
            font.pixelSize: Theme.fontSize(16)
            font.weight: Font.DemiBold
        }

        Label {
            Layout.fillWidth: true
            text: panel.document.secondaryAvailable !== true
                  ? "Secondary-tag review is for MP3, MP2, AC3, EAC3 and TTA. Save or clear a staged ID3v2 conversion first."
                  : panel.document.secondaryStaged === true
                    ? "Secondary change staged. Metadata is read only until Clear; Save Copy or Write Metadata applies it."
                    : "Ordinary writes preserve the trailer. Review synchronization from your leading-tag draft or explicitly remove ID3v1. Latin-1 cannot store every character."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ChoiceBox {
                id: actionBox
                objectName: "secondaryAction"
                Layout.preferredWidth: Math.max(205, implicitWidth)
                implicitWidth: wholeWidth
                model: panel.actions.map(entry => entry.label)
                enabled: panel.canEdit
                Accessible.name: "Trailing tag action"
                onActivated: {
                    panel.resetChoices()
                    panel.invalidate()
                }
            }
            ChromeButton {
                objectName: "reviewSecondaryButton"
                text: "Review"
                enabled: panel.canEdit
                onClicked: panel.preview()
            }
            Item { Layout.fillWidth: true }
            ChromeButton {
                objectName: "clearSecondaryButton"
                text: "Clear"
                visible: panel.document.secondaryStaged === true
                enabled: !panel.document.busy
                onClicked: {
                    panel.document.clearSecondary()
                    panel.resetChoices()
                }
            }
        }

        ChromeButton {
            objectName: "fillSecondaryButton"
            text: "Fill Empty Fields from ID3v1"
            description: "Use the trailer's Latin-1 interpretation only for empty primary fields. Review the metadata draft before saving."
            enabled: panel.document.secondaryAvailable === true && !panel.document.busy
                     && !panel.document.metadataFrozen
                     && ((panel.document.originalMetadata || {}).id3v1 || {}).present === true
            onClicked: panel.document.fillFromSecondary()
        }

        Label {
            objectName: "secondaryStatus"
            Layout.fillWidth: true
            text: !panel.reviewed ? "Choose an action and Review. Changed choices require a new review."
                  : panel.ready ? (panel.report.action === "remove"
                                   ? "Ready · remove " + panel.report.removedBytes + " trailing bytes; the leading tag stays intact."
                                   : "Ready · review the resulting values below, then apply to draft.")
                  : (panel.report.unresolved || 0) + " field(s) need explicit choices. Nothing has been written."
            color: panel.ready ? Theme.accent : Theme.warning
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
    }

    ListView {
        id: rows
        objectName: "secondaryValues"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: heading.bottom
        anchors.topMargin: 8
        anchors.bottom: footer.top
        anchors.bottomMargin: 8
        clip: true
        spacing: 8
        boundsBehavior: Flickable.StopAtBounds
        model: panel.sourceRows
        ScrollBar.vertical: EdgeScrollBar { id: rowsBar }

        function showField(key) {
            for (let i = 0; i < panel.sourceRows.length; ++i) {
                if (panel.sourceRows[i].field === key) {
                    positionViewAtIndex(i, ListView.Center)
                    return
                }
            }
        }

        delegate: SurfaceCard {
            id: row

            required property var modelData
            readonly property string key: String(modelData.field)
            readonly property var values: modelData.source || []
            readonly property var issue: panel.issueFor(key)
            readonly property var ticked: panel.resolutions[key] || []
            readonly property bool overridden: panel.overrides[key] !== undefined

            function has(choice) {
                return ticked.indexOf(choice) >= 0
            }

            width: ListView.view.width - rowsBar.room
            tone: "sunken"
            padding: 10

            ColumnLayout {
                width: parent.width
                spacing: 6

                RowLayout {
                    spacing: 8

                    Label {
                        objectName: "secondaryField" + row.key
                        text: panel.fieldLabels[row.key] !== undefined ? panel.fieldLabels[row.key] : row.key
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(13)
                        font.weight: Font.Bold
                    }
                    // The fields the review cannot fit without the user's word.
                    Label {
                        objectName: "secondaryNeedsChoice" + row.key
                        visible: row.issue !== null
                        text: "Needs a choice"
                        color: Theme.warning
                        font.pixelSize: Theme.fontSize(12)
                        font.weight: Font.DemiBold
                    }
                }
                // The primary values, one a line, numbered when there are several.
                ReviewText {
                    objectName: "secondarySource" + row.key
                    Layout.fillWidth: true
                    text: row.values.length === 0 ? "(Empty)"
                          : row.values.length === 1 ? String(row.values[0])
                          : row.values.map((value, index) => (index + 1) + ". " + String(value)).join("\n")
                    textColor: Theme.secondary
                    boxHeight: row.values.length > 1 || row.values.map(value => String(value)).join("\n").length > 120
                               ? 96 : 36
                    Accessible.name: "Complete primary " + row.key + " values"
                }
                Label {
                    visible: row.issue !== null
                    Layout.fillWidth: true
                    text: row.issue !== null ? (row.issue.reasons || []).join("\n") : ""
                    textFormat: Text.PlainText
                    color: Theme.warning
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8

                    Repeater {
                        model: [
                            { label: "First Value", choice: "first", shown: row.values.length > 1 },
                            { label: "Truncate", choice: "truncate",
                              shown: ["title", "artist", "album", "comment"].indexOf(row.key) >= 0 },
                            { label: "Year Only", choice: "year", shown: row.key === "year" },
                            { label: "Number Only", choice: "track", shown: row.key === "track" }
                        ]
                        delegate: ChromeCheckBox {
                            required property var modelData
                            objectName: "secondaryChoice" + row.key + modelData.choice
                            visible: modelData.shown
                            text: modelData.label
                            font.pixelSize: Theme.fontSize(12)
                            enabled: panel.canEdit
                            checked: row.has(modelData.choice)
                            onToggled: {
                                panel.choose(row.key, modelData.choice, checked)
                                checked = Qt.binding(() => row.has(modelData.choice))
                            }
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    ChromeCheckBox {
                        objectName: "secondaryReplace" + row.key
                        text: "Replace with"
                        font.pixelSize: Theme.fontSize(12)
                        enabled: panel.canEdit
                        checked: row.overridden
                        onToggled: {
                            panel.replace(row.key, override.text, checked)
                            checked = Qt.binding(() => row.overridden)
                        }
                    }
                    DarkField {
                        id: override
                        objectName: "secondaryOverride" + row.key
                        Layout.fillWidth: true
                        enabled: panel.canEdit
                        readOnly: !row.overridden
                        text: row.overridden ? String(panel.overrides[row.key]) : ""
                        placeholderText: row.key === "genre" ? "One genre name or code; blank removes it"
                                                             : "Explicit Latin-1 value; blank removes it"
                        Accessible.name: "Replacement " + row.key + " value"
                        onTextEdited: {
                            if (row.overridden)
                                panel.replace(row.key, text, true)
                        }
                    }
                }
                Label {
                    visible: panel.ready && panel.report.action === "sync"
                    Layout.fillWidth: true
                    text: "ID3v1 result: " + panel.resultFor(row.key)
                    textFormat: Text.PlainText
                    color: Theme.accent
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }
            }
        }
    }

    ColumnLayout {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 8

        Label {
            visible: panel.report.action === "remove"
            Layout.fillWidth: true
            text: "Removal discards only the final 128-byte ID3v1 tag. Other trailers and audio are preserved. Write Metadata always asks final confirmation."
            color: Theme.warning
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: "Primary Unicode and extended fields stay in ID3v2. Existing backup and source guards apply."
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(11)
                wrapMode: Text.WordWrap
            }
            ChromeButton {
                objectName: "stageSecondaryButton"
                text: "Apply to Draft"
                primary: true
                enabled: panel.document.secondaryCanStage === true && !panel.document.busy
                onClicked: panel.document.stageSecondary()
            }
        }
    }
}
