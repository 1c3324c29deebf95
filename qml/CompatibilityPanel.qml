import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Conversion of the leading ID3v2 tag to another version and text encoding,
// with a decision for every frame the target cannot hold as it is, reviewed
// page by page before it joins the draft. Older tag structures that must be
// normalised first add their structural changes and archive choice. Every
// changed choice discards the review; only reviewed pages can be staged.
Item {
    id: panel
    objectName: "compatibilityPanel"

    required property var document

    property var resolutions: ({})
    property int page: 0
    readonly property var report: document.compatibilityReport || ({})
    readonly property bool reviewed: report.ok === true
    readonly property int pages: Math.max(1, Math.ceil(Math.max(0, Number(report.frameCount) || 0) / 512))
    readonly property var encodings: versionBox.currentIndex === 0
                                     ? [{ name: "UTF-16", key: "utf16" }, { name: "Latin-1", key: "latin1" }]
                                     : [{ name: "UTF-8", key: "utf8" }, { name: "UTF-16", key: "utf16" },
                                        { name: "Latin-1", key: "latin1" }]
    readonly property bool legacy: document.legacyConversionRequired === true
    readonly property bool staged: document.compatibilityStaged === true
    // The state that most controls follow.
    readonly property bool controlsEnabled: document.compatibilityAvailable === true && !document.busy && !staged
    readonly property bool needsAttention: flagged(report.structuralUnresolved) || flagged(report.unresolved)
                                           || flagged(report.limitedConversions)

    implicitHeight: legacy ? 500 : 340
    // The height the page needs: the heading and the footer whole and,
    // between them, room for a decision with its original values; the
    // metadata card grows to it.
    readonly property real neededHeight: heading.implicitHeight + footer.implicitHeight + 16 + 220

    function flagged(value) {
        return value === true || Number(value) > 0
    }

    function invalidate() {
        resolutions = {}
        page = 0
        document.resetCompatibilityReview()
    }

    function preview() {
        const plan = {
            version: versionBox.currentIndex === 0 ? 3 : 4,
            encoding: encodings[Math.max(0, encodingBox.currentIndex)].key,
            resolutions: resolutions,
            page: page
        }
        if (legacy) {
            plan.normalize = normalizeBox.checked
            plan.archiveSource = archiveBox.checked
        }
        document.previewCompatibility(plan)
    }

    function issueFor(index) {
        const issues = report.issues || []
        for (let i = 0; i < issues.length; ++i) {
            if (Number(issues[i].index) === index)
                return issues[i]
        }
        return null
    }

    // The decisions offered for a frame, in the order shown.
    function decisionsFor(change, issue) {
        const items = [{ key: "auto", label: "Convert" }, { key: "archive", label: "Archive original" },
                       { key: "drop", label: "Discard frame" }]
        const names = { first: "Keep first value", reduce: "Reduce timestamp", split: "Split at slashes" }
        const offered = key => items.some(item => item.key === key)
        const choices = issue !== null ? (issue.choices || []) : []
        for (let i = 0; i < choices.length; ++i) {
            const key = String(choices[i])
            if (!offered(key))
                items.push({ key: key, label: names[key] !== undefined ? names[key] : "Keep literal text" })
        }
        const current = currentDecision(change)
        if (!offered(current))
            items.push({ key: current, label: current })
        return items
    }

    function currentDecision(change) {
        const action = change.action === undefined || change.action === null ? "auto" : String(change.action)
        return action === "merge" ? "auto" : action
    }

    function decide(index, key) {
        const copy = Object.assign({}, resolutions)
        if (key === "auto")
            delete copy[String(index)]
        else
            copy[String(index)] = key
        resolutions = copy
        preview()
    }

    Connections {
        target: panel.document
        function onFieldsChanged() {
            if (!panel.document.compatibilityStaged) {
                panel.resolutions = {}
                panel.page = 0
            }
        }
        function onDocumentChanged() {
            if (!panel.document.compatibilityStaged) {
                normalizeBox.checked = false
                archiveBox.checked = true
                panel.resolutions = {}
                panel.page = 0
            }
        }
    }

    ColumnLayout {
        id: heading
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        spacing: 8

        Label {
            text: "ID3 compatibility"
            color: Theme.text
            font.pixelSize: Theme.fontSize(16)
            font.weight: Font.DemiBold
        }

        Label {
            Layout.fillWidth: true
            text: panel.document.compatibilityAvailable !== true
                  ? "Version conversion is available for MP3, MP2, AC3, EAC3 and TTA files. Other containers keep their current tag format."
                  : panel.staged
                    ? "Conversion is staged. Metadata is read only until Clear Conversion; earlier edits are retained. Save Copy or Write Metadata applies it."
                    : "Choose a version and encoding, review every decision page, then apply the conversion to your draft."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ChoiceBox {
                id: versionBox
                objectName: "compatibilityVersion"
                Layout.preferredWidth: Math.max(145, implicitWidth)
                implicitWidth: wholeWidth
                model: ["ID3v2.3", "ID3v2.4"]
                currentIndex: 1
                enabled: panel.controlsEnabled
                Accessible.name: "Target ID3 version"
                onActivated: {
                    encodingBox.currentIndex = 0
                    panel.invalidate()
                }
            }
            ChoiceBox {
                id: encodingBox
                objectName: "compatibilityEncoding"
                Layout.preferredWidth: Math.max(125, implicitWidth)
                implicitWidth: wholeWidth
                model: panel.encodings.map(entry => entry.name)
                enabled: panel.controlsEnabled
                Accessible.name: "Target text encoding"
                onActivated: panel.invalidate()
            }
            ChromeButton {
                objectName: "previewCompatibilityButton"
                text: "Review"
                enabled: panel.controlsEnabled
                onClicked: panel.preview()
            }
            Item { Layout.fillWidth: true }
            ChromeButton {
                objectName: "clearCompatibilityButton"
                text: "Clear Conversion"
                visible: panel.staged
                enabled: !panel.document.busy
                onClicked: {
                    panel.document.clearCompatibility()
                    panel.resolutions = {}
                    panel.page = 0
                }
            }
        }

        ColumnLayout {
            visible: panel.legacy
            Layout.fillWidth: true
            spacing: 6

            Label {
                Layout.fillWidth: true
                text: "Original ID3v2." + ((panel.document.originalMetadata || {}).sourceVersion !== undefined
                                           ? panel.document.originalMetadata.sourceVersion : "")
                      + " · read only until conversion is saved"
                textFormat: Text.PlainText
                color: Theme.warning
                font.pixelSize: Theme.fontSize(12)
                wrapMode: Text.WordWrap
            }
            ReviewText {
                objectName: "legacyNormalizationNotes"
                Layout.fillWidth: true
                boxHeight: 64
                text: ((panel.document.originalMetadata || {}).normalizationNotes || []).join("\n")
                Accessible.name: "Original tag structure changes"
            }
            ChromeCheckBox {
                id: normalizeBox
                objectName: "legacyNormalizeAcknowledgement"
                text: "Normalize the reviewed structure to ordinary ID3"
                font.pixelSize: Theme.fontSize(12)
                checked: false
                enabled: panel.controlsEnabled
                onClicked: {
                    panel.invalidate()
                    panel.preview()
                }
            }
            ChromeCheckBox {
                id: archiveBox
                objectName: "legacyArchiveSource"
                text: "Keep the exact original tag in a private archive"
                font.pixelSize: Theme.fontSize(12)
                checked: true
                enabled: panel.controlsEnabled
                onClicked: {
                    panel.invalidate()
                    panel.preview()
                }
            }
        }

        Label {
            objectName: "compatibilityStatus"
            Layout.fillWidth: true
            text: !panel.reviewed ? ""
                  : panel.flagged(panel.report.structuralUnresolved)
                    ? "Review the structure and archive choice above, then acknowledge normalization."
                  : panel.flagged(panel.report.unresolved)
                    ? panel.report.unresolved + " frame(s) need a decision. Originals are preserved until saving."
                  : panel.flagged(panel.report.limitedConversions)
                    ? "Text exceeds the complete review limit. Archive or discard each marked frame as a whole."
                  : "Ready · " + (panel.report.archives || 0) + " archived · " + (panel.report.discarded || 0)
                    + " discarded · " + (panel.report.restored || 0) + " restored"
            color: panel.needsAttention ? Theme.warning : Theme.accent
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
    }

    ListView {
        id: decisions
        objectName: "compatibilityDecisions"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: heading.bottom
        anchors.topMargin: 8
        anchors.bottom: footer.top
        anchors.bottomMargin: 8
        clip: true
        spacing: 8
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        model: panel.report.changes || []
        ScrollBar.vertical: EdgeScrollBar { id: decisionsBar }

        function showFrame(index) {
            const changes = panel.report.changes || []
            for (let i = 0; i < changes.length; ++i) {
                if (Number(changes[i].index) === Number(index)) {
                    positionViewAtIndex(i, ListView.Center)
                    return
                }
            }
        }

        delegate: SurfaceCard {
            id: entry

            required property var modelData
            readonly property int frameIndex: Number(modelData.index) || 0
            readonly property string frame: modelData.frame !== undefined ? String(modelData.frame) : ""
            readonly property string sourceFrame: modelData.sourceFrame !== undefined && modelData.sourceFrame !== null
                                                  ? String(modelData.sourceFrame) : ""
            readonly property var issue: panel.issueFor(frameIndex)
            readonly property var items: panel.decisionsFor(modelData, issue)
            readonly property string original: modelData.text !== undefined && modelData.text !== null
                                               ? String(modelData.text) : ""
            readonly property int currentItem: {
                const current = panel.currentDecision(modelData)
                for (let i = 0; i < items.length; ++i) {
                    if (items[i].key === current)
                        return i
                }
                return 0
            }

            width: ListView.view.width - decisionsBar.room
            tone: "sunken"
            padding: 10

            ColumnLayout {
                width: parent.width
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10

                    Label {
                        text: "#" + (entry.frameIndex + 1) + " · " + (entry.sourceFrame !== "" ? entry.sourceFrame : entry.frame)
                              + (entry.sourceFrame !== "" && entry.sourceFrame !== entry.frame ? " → " + entry.frame : "")
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(13)
                        font.weight: Font.Bold
                    }
                    Label {
                        Layout.fillWidth: true
                        text: (entry.modelData.bytes || 0) + " bytes"
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                        elide: Text.ElideRight
                    }
                    ChoiceBox {
                        id: decision
                        objectName: "compatibilityAction" + entry.frameIndex
                        Layout.preferredWidth: 180
                        implicitHeight: Theme.controlHeight(34)
                        font.pixelSize: Theme.fontSize(13)
                        model: entry.items.map(item => item.label)
                        currentIndex: entry.currentItem
                        enabled: !panel.document.busy && !panel.staged
                        Accessible.name: "Decision for " + entry.frame + " frame " + (entry.frameIndex + 1)
                        onActivated: index => {
                            const key = entry.items[index].key
                            // The shown decision stays the document's until a
                            // new review reports the choice.
                            currentIndex = Qt.binding(() => entry.currentItem)
                            panel.decide(entry.frameIndex, key)
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: entry.issue !== null ? String(entry.issue.reason || "")
                          : (entry.modelData.note ? String(entry.modelData.note)
                                                  : "Converted text uses the selected encoding; other data is retained.")
                    textFormat: Text.PlainText
                    color: entry.issue !== null ? Theme.warning : Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
                Label {
                    visible: (entry.modelData.normalization || []).length > 0
                    Layout.fillWidth: true
                    text: (entry.modelData.normalization || []).join("\n")
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
                ReviewText {
                    visible: entry.original !== ""
                    Layout.fillWidth: true
                    text: entry.original
                    boxHeight: entry.original.length > 120 ? 100 : 36
                    Accessible.name: "Original frame values"
                }
                Label {
                    visible: entry.modelData.reviewLimited === true
                    Layout.fillWidth: true
                    text: "Text is larger than this review can display. Archive retains every original byte; Discard removes the entire frame."
                    color: Theme.warning
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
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
            Layout.fillWidth: true
            text: panel.legacy
                  ? "The complete archive keeps original leading tag bytes only, including headers and escapes. Other players cannot use it; automatic restoration is not available. Per-frame archives contain normalized frames."
                  : "Archived fields are retained privately and unavailable to other players. Converting back can restore their original bytes and encoding."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(11)
            wrapMode: Text.WordWrap
        }
        GridLayout {
            Layout.fillWidth: true
            columns: panel.width >= 650 ? 5 : 3
            columnSpacing: 8
            rowSpacing: 8

            ChromeButton {
                objectName: "previousCompatibilityPage"
                text: "Previous"
                enabled: panel.controlsEnabled && panel.page > 0 && panel.reviewed
                onClicked: {
                    panel.page = panel.page - 1
                    panel.preview()
                }
            }
            Label {
                objectName: "compatibilityPageLabel"
                Layout.fillWidth: true
                text: panel.reviewed ? "Page " + (panel.page + 1) + " / " + panel.pages + " · "
                                       + panel.document.compatibilityReviewedCount + " reviewed" : ""
                color: Theme.text
                font.pixelSize: Theme.fontSize(12)
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
            }
            ChromeButton {
                objectName: "nextCompatibilityPage"
                text: "Next"
                enabled: panel.controlsEnabled && panel.page + 1 < panel.pages && panel.reviewed
                onClicked: {
                    panel.page = panel.page + 1
                    panel.preview()
                }
            }
            ChromeButton {
                objectName: "reviewCompatibilityPageButton"
                text: panel.document.compatibilityPageReviewed === true ? "Page Reviewed" : "Reviewed This Page"
                enabled: !panel.document.busy && !panel.staged && panel.report.ready === true
                         && panel.document.compatibilityPageReviewed !== true
                onClicked: panel.document.acknowledgeCompatibilityPage()
            }
            ChromeButton {
                objectName: "stageCompatibilityButton"
                text: "Apply to Draft"
                primary: true
                enabled: panel.document.compatibilityCanStage === true
                onClicked: panel.document.stageCompatibility()
            }
        }
    }
}
