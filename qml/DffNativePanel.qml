import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What a metadata save does with the native title and artist of a DFF file:
// keep them, synchronise them from the ID3 draft or remove them. The choice
// is reviewed on a staged copy of the file, confirmed, and only then joins
// the draft; the page itself changes nothing.
Item {
    id: panel

    required property var document

    readonly property var report: document.dffNativeReport || ({})
    readonly property bool ready: report.ready === true
    readonly property var source: {
        const original = document.originalMetadata || ({})
        return original.nativeDff || ({})
    }
    readonly property var target: {
        const reviewed = report.target || ({})
        return reviewed.nativeDff || ({})
    }
    readonly property bool isDff: document.formatLabel === "DFF"
    readonly property bool sourceReadOnly: (document.originalMetadata || {}).sourceReadOnly === true
    // What made the source read only: the reader's warnings that say so
    // (a native text it could not read, an unmodeled chunk, ...).
    readonly property var readOnlyReasons: {
        const warnings = (document.originalMetadata || {}).warnings || []
        const reasons = []
        for (let i = 0; i < warnings.length; ++i) {
            const text = String(warnings[i])
            if (text.indexOf("read only") >= 0)
                reasons.push(text)
        }
        return reasons
    }
    readonly property bool editable: document.dffNativeAvailable === true
                                     && (!document.metadataFrozen || document.chapterRepairStaged === true)
                                     && !document.dffNativeStaged && !document.busy
    readonly property var policies: [
        { label: "Keep native text unchanged", action: "preserve" },
        { label: "Sync native text from ID3 draft", action: "sync" },
        { label: "Remove native title and artist", action: "remove" }
    ]
    // The confirmation as the document last accepted it: a tick the document
    // refuses shows the box as it was.
    property bool acknowledged: false
    property int changes: 0

    function nativeText(nativeMap, key) {
        const fields = nativeMap && nativeMap.fields ? nativeMap.fields : ({})
        const value = fields[key]
        return value === undefined || value === null ? "(Absent)" : String(value)
    }

    function primaryText(key) {
        const reviewed = report.target || ({})
        const multiple = reviewed.multiple || ({})
        const values = multiple[key]
        if (values === undefined || values === null)
            return ""
        const lines = []
        for (let i = 0; i < values.length; ++i)
            lines.push(String(values[i]))
        return lines.join("\n")
    }

    // The height the page needs to show every part whole, the results with
    // both their sections; the metadata card grows to it.
    readonly property real neededHeight: column.implicitHeight

    readonly property string id3Location: target.hasId3 !== true ? "no ID3 needed"
                                          : target.id3Location === "PROP" ? "existing Sound Property location"
                                          : "root location"

    Connections {
        target: panel.document
        function onDffNativeChanged() {
            ++panel.changes
            if (!panel.document.dffNativeStaged && panel.document.dffNativeReport.ready !== true)
                panel.acknowledged = false
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 8

        Label {
            text: "Native DFF metadata"
            color: Theme.text
            font.pixelSize: Theme.fontSize(18)
            font.weight: Font.DemiBold
        }

        Label {
            Layout.fillWidth: true
            text: !panel.isDff ? "Open a DFF file to review native title and artist."
                  : panel.sourceReadOnly
                    ? "This source is read only. An unchanged Save Copy preserves its exact bytes."
                    : "DFF native title and artist use one ASCII value each. ID3 supports Unicode, multiple values and artwork. Review the native text choice before saving metadata."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        Label {
            objectName: "dffNativeReadOnlyReason"
            visible: panel.isDff && panel.sourceReadOnly && panel.readOnlyReasons.length > 0
            Layout.fillWidth: true
            text: "Read only because: " + panel.readOnlyReasons.join("; ") + "."
            textFormat: Text.PlainText
            color: Theme.warning
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ChoiceBox {
                id: policy
                objectName: "dffNativePolicy"
                Layout.fillWidth: true
                model: panel.policies.map(entry => entry.label)
                enabled: panel.editable
                Accessible.name: "Native text policy"
                onActivated: panel.document.resetDffNativeReview()
            }
            ChromeButton {
                objectName: "dffNativePreview"
                text: "Review"
                enabled: panel.editable
                onClicked: panel.document.previewDffNative(panel.policies[policy.currentIndex].action)
            }
            ChromeButton {
                objectName: "dffNativeClear"
                text: "Clear"
                enabled: panel.document.dffNativeStaged === true && !panel.document.busy
                onClicked: panel.document.clearDffNative()
            }
        }

        Label {
            objectName: "dffNativePolicyNote"
            visible: panel.isDff
            Layout.fillWidth: true
            text: "Keep leaves older native values in place. Sync replaces both native values, including empty fields; it refuses Unicode or lists. Remove deletes only native title/artist and keeps primary values in ID3. Comments, markers, other chunks and audio are preserved."
            color: Theme.warning
            font.pixelSize: Theme.fontSize(11)
            wrapMode: Text.WordWrap
        }

        ScrollView {
            id: results
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 60
            // Every section whole: the Meta page scrolls, not this view.
            Layout.preferredHeight: Math.max(60, resultsColumn.implicitHeight)
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ColumnLayout {
                id: resultsColumn
                width: results.availableWidth
                spacing: 6

                Repeater {
                    id: resultRows
                    model: [{ key: "title", label: "Title" }, { key: "artist", label: "Artist" }]

                    delegate: ColumnLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 4

                        Label {
                            Layout.topMargin: 4
                            text: modelData.label
                            color: Theme.text
                            font.pixelSize: Theme.fontSize(13)
                            font.weight: Font.Bold
                        }
                        Label {
                            text: "Original native value"
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(11)
                        }
                        ReviewText {
                            objectName: "dffNativeBefore" + modelData.key
                            Layout.fillWidth: true
                            text: panel.nativeText(panel.source, modelData.key)
                            Accessible.name: "Original native " + modelData.key
                        }
                        Label {
                            visible: panel.ready
                            text: "Reviewed native result"
                            color: Theme.accent
                            font.pixelSize: Theme.fontSize(11)
                        }
                        ReviewText {
                            objectName: "dffNativeAfter" + modelData.key
                            visible: panel.ready
                            Layout.fillWidth: true
                            text: panel.ready ? panel.nativeText(panel.target, modelData.key) : ""
                            Accessible.name: "Reviewed native " + modelData.key
                        }
                        Label {
                            visible: panel.ready
                            text: "Primary metadata result"
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(11)
                        }
                        ReviewText {
                            visible: panel.ready
                            Layout.fillWidth: true
                            text: panel.ready ? panel.primaryText(modelData.key) : ""
                            boxHeight: text.indexOf("\n") >= 0 || text.length > 120 ? 72 : 36
                            Accessible.name: "Primary " + modelData.key + " result"
                        }
                    }
                }

                Label {
                    objectName: "dffNativeId3Location"
                    visible: panel.ready
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: "ID3 after saving: " + panel.id3Location
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
            }
        }

        ChromeCheckBox {
            id: reviewed
            objectName: "dffNativeReviewed"
            text: "I reviewed the native title and artist result"
            font.pixelSize: Theme.fontSize(13)
            enabled: panel.ready && panel.editable
            checked: panel.acknowledged
            onToggled: {
                const before = panel.changes
                const wanted = checked
                panel.document.acknowledgeDffNativeReview(wanted)
                if (panel.changes !== before)
                    panel.acknowledged = wanted
                checked = Qt.binding(() => panel.acknowledged)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: panel.document.dffNativeStaged === true
                      ? "Review applied. Metadata is frozen until saving or clearing this choice."
                      : "Review stages a temporary copy. Your current file stays unchanged."
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(11)
                wrapMode: Text.WordWrap
            }
            ChromeButton {
                objectName: "dffNativeApply"
                text: "Apply to Draft"
                primary: true
                enabled: panel.document.dffNativeCanStage === true
                onClicked: panel.document.stageDffNative()
            }
        }
    }
}
