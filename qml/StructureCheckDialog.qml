import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The read-only file structure check of the current file or any chosen audio
// file: the verdict, one line per check, the MP4 chapter representations and
// the whole hierarchy of findings with jumps to its branches. For MP4 files
// with chapters it also offers the reviewed chapter copies. The document runs
// the check and every copy; this dialog only shows and asks.
Dialog {
    id: dialog

    required property var document

    readonly property var checkReport: document.structureCheck || ({})
    readonly property bool hasReport: checkReport.path !== undefined
    property int selectedRecord: -1
    readonly property var selected: hasReport && selectedRecord >= 0 && checkReport.chapters
                                    && selectedRecord < checkReport.chapters.length
                                    ? checkReport.chapters[selectedRecord] : ({})
    readonly property bool filePickerOpen: structureFileDialog.visible
    readonly property bool mp4Report: {
        const path = String(checkReport.path || "").toLowerCase()
        return path.endsWith(".mp4") || path.endsWith(".m4a") || path.endsWith(".m4b")
    }
    readonly property var checkRows: [
        { label: "Metadata parser", key: "metadata", mp4: false },
        { label: "Container and streams", key: "container", mp4: false },
        { label: "MP4 atom layout", key: "containerLayout", mp4: true },
        { label: "Referenced text samples", key: "chapterSamples", mp4: true },
        { label: "Demuxed chapter timeline", key: "chapterTimeline", mp4: true },
        { label: "Complete audio decode", key: "audioDecode", mp4: false }
    ]
    readonly property var timelineEntries: checkReport.chapterTimeline ? checkReport.chapterTimeline.entries : undefined
    readonly property var samplesCheck: checkReport.chapterSamples || ({})

    function fixed3(value) {
        return Number(value || 0).toFixed(3)
    }

    objectName: "structureCheckDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(900, (parent ? parent.width : 932) - 32)
    height: Math.min(760, (parent ? parent.height : 808) - 48)
    modal: true
    closePolicy: document.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
    padding: 20
    title: "File structure check"

    onAboutToShow: selectedRecord = -1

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

    contentItem: ScrollView {
        id: reviewScroll
        objectName: "structureReviewScroll"
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            id: reviewColumn
            width: reviewScroll.availableWidth
            spacing: 10

            Flow {
                Layout.fillWidth: true
                spacing: 8

                Button {
                    objectName: "checkCurrentStructureButton"
                    text: "Check Current File"
                    enabled: dialog.document.loaded && !dialog.document.busy
                    onClicked: dialog.document.checkCurrentFileStructure()
                }
                Button {
                    objectName: "chooseStructureFileButton"
                    text: "Choose File…"
                    enabled: !dialog.document.busy
                    onClicked: structureFileDialog.open()
                }
            }

            Label {
                objectName: "structurePathLabel"
                Layout.fillWidth: true
                text: dialog.document.busy ? "Checking file identity, metadata, streams and complete audio decode…"
                      : dialog.hasReport ? String(dialog.checkReport.path)
                      : "Choose a file to inspect, including files that cannot open in the editor."
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                color: Theme.secondary
            }

            Label {
                Layout.fillWidth: true
                visible: !dialog.document.busy && (dialog.document.error || "") !== ""
                text: dialog.document.error || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }

            Label {
                objectName: "structureVerdict"
                Layout.fillWidth: true
                visible: dialog.hasReport
                text: dialog.checkReport.status === "checks-passed" ? "Checks passed within the stated scope."
                      : "Review findings. Failed or unverified checks need attention."
                color: dialog.checkReport.status === "checks-passed" ? Theme.accent : Theme.warning
                wrapMode: Text.Wrap
                font.weight: Font.DemiBold
            }

            Repeater {
                model: dialog.checkRows

                delegate: ColumnLayout {
                    id: checkLine

                    required property var modelData

                    readonly property var check: dialog.checkReport[modelData.key] || ({})

                    objectName: "structureCheckLine_" + modelData.key
                    Layout.fillWidth: true
                    visible: !checkLine.modelData.mp4 || dialog.mp4Report
                    spacing: 2

                    Label {
                        Layout.fillWidth: true
                        text: checkLine.modelData.label + " · " + (checkLine.check.status || "Not checked")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.text
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: String(checkLine.check.detail || "")
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        color: Theme.warning
                    }
                }
            }

            Repeater {
                model: dialog.checkReport.containerLayout ? (dialog.checkReport.containerLayout.chapterModels || []) : []

                delegate: Label {
                    required property var modelData

                    Layout.fillWidth: true
                    text: "MP4 chapter representation · " + modelData.kind + " · " + modelData.status + " · "
                          + modelData.path
                          + (modelData.count !== undefined && modelData.count !== null
                             ? " · " + modelData.count + " entries/references" : "")
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    color: modelData.status === "parsed" || modelData.status === "references-only" ? Theme.secondary
                                                                                                   : Theme.warning
                }
            }

            // The reviewed MP4 chapter copies.
            // @mp4-sections

            Label {
                Layout.fillWidth: true
                visible: (dialog.checkReport.chapterWarning || "") !== ""
                text: "Chapter structure · " + (dialog.checkReport.chapterWarning || "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.warning
            }

            Flow {
                Layout.fillWidth: true
                visible: dialog.timelineEntries !== undefined && dialog.timelineEntries !== null
                spacing: 8

                Button {
                    objectName: "showChapterLocationsButton"
                    text: "Chapter locations"
                    onClicked: checkedGraph.showBranch("Chapter locations")
                }
                Button {
                    objectName: "showChapterSamplesButton"
                    text: "Text samples"
                    visible: dialog.samplesCheck.status !== "absent"
                    onClicked: checkedGraph.showBranch("Referenced text samples")
                }
                Button {
                    objectName: "showChapterTimelineButton"
                    text: "Demuxed timeline"
                    onClicked: checkedGraph.showBranch("Demuxed chapter timeline")
                }
                Button {
                    objectName: "showAtomLayoutButton"
                    text: "File atom tree"
                    onClicked: checkedGraph.showBranch("Atom layout")
                }
                Button {
                    objectName: "showSampleMapButton"
                    text: "Samples in atom tree"
                    visible: dialog.samplesCheck.sampleTable !== undefined && dialog.samplesCheck.sampleTable !== null
                    onClicked: checkedGraph.showBranch("Chapter sample map")
                }
            }

            ChapterHierarchy {
                id: checkedGraph
                objectName: "checkedChapterStructureGraph"
                Layout.fillWidth: true
                visible: dialog.hasReport
                graphHeight: 400
                document: ({ chapters: dialog.checkReport.chapters || [], filePath: String(dialog.checkReport.path || ""),
                             tagVersionLabel: "Inspected metadata" })
                structureReport: dialog.checkReport
                selectedRecord: dialog.selectedRecord
                onRecordSelected: index => dialog.selectedRecord = index
            }

            ColumnLayout {
                objectName: "structureSelectedRecord"
                Layout.fillWidth: true
                visible: dialog.selectedRecord >= 0 && dialog.selected.kind !== undefined
                spacing: 2

                Label {
                    Layout.fillWidth: true
                    text: dialog.selected.readOnly === true ? "Protected record · " + (dialog.selected.reason || "")
                          : (dialog.selected.title || "Untitled") + " · " + (dialog.selected.elementId || "Unknown ID")
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    visible: dialog.selected.readOnly !== true
                    text: dialog.selected.kind === "toc"
                          ? "Children: " + (dialog.selected.children || []).join(", ")
                          : dialog.fixed3(Number(dialog.selected.startTime || 0) / 1000) + "–"
                            + dialog.fixed3(Number(dialog.selected.endTime || 0) / 1000) + " seconds"
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    color: Theme.secondary
                }
            }

            Label {
                Layout.fillWidth: true
                text: dialog.checkReport.scope
                      || "This check does not modify files. Unsupported tools, decoders and structures stay unverified."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondary
            }

            Label {
                Layout.fillWidth: true
                visible: dialog.hasReport
                text: "The structure check is read only. Reviewed strict-ID3 repair is available from the Chapters page. "
                      + "Supported MP4 chapter damage can be rebuilt, or healthy chapters added, deleted and edited, "
                      + "into a new copy after review; other container/audio failures remain unchanged."
                wrapMode: Text.Wrap
                color: Theme.secondary
            }
        }
    }

    footer: DialogButtonBox {
        background: Rectangle { color: "transparent" }

        Button {
            objectName: "cancelStructureCheckButton"
            text: "Cancel Check"
            visible: dialog.document.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.document.cancelOperation()
        }
        Button {
            objectName: "closeStructureCheckButton"
            text: "Done"
            enabled: !dialog.document.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.close()
        }
    }

    FileDialog {
        id: structureFileDialog
        objectName: "structureFileDialog"
        title: "Check an audio file's structure"
        fileMode: FileDialog.OpenFile
        onAccepted: dialog.document.checkFileStructure(selectedFile)
    }
}
