import QtQuick
import QtQuick.Controls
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
    readonly property var timelineCheck: checkReport.chapterTimeline || ({})

    // The reviewed MP4 chapter copies: the last preview of each, and the
    // chapter editor's draft (titles, and starts as seconds text).
    property var mp4TitlePlan: ({})
    property var mp4RepairPlan: ({})
    property var mp4TrackPlan: ({})
    property var mp4TitleDraft: []
    property var mp4StartDraft: []
    property bool mp4TitleEditorOpen: false
    // A copy that was refused: the kind of its job and the reason, shown
    // under the button that asked for it.
    property var copyRefusal: ({})
    // The error the last check or copy left. The document's error is shown
    // here only while it is that one: an earlier failure of something else
    // (an open, a write) belongs to the status footer, not to this dialog.
    property string jobError: ""
    // The copies keep the suffix of the checked file.
    readonly property string sourceSuffix: {
        const path = String(checkReport.path || "")
        const name = path.slice(path.lastIndexOf("/") + 1)
        const dot = name.lastIndexOf(".")
        return dot > 0 ? name.slice(dot + 1) : ""
    }

    // Every new report (a check started or ended, a copy saved) drops the
    // reviews of the previous one.
    onCheckReportChanged: {
        mp4TitlePlan = ({})
        mp4RepairPlan = ({})
        mp4TrackPlan = ({})
        titleAcknowledge.checked = false
        repairAcknowledge.checked = false
        trackAcknowledge.checked = false
        mp4TitleEditorOpen = false
        mp4TitleDraft = []
        mp4StartDraft = []
        copyRefusal = ({})
    }

    Connections {
        target: typeof dialog.document.operationFinished === "function" ? dialog.document : null
        function onOperationFinished(kind, ok) {
            if (kind === "structure-check" || kind.startsWith("mp4-chapter-"))
                dialog.jobError = ok ? "" : (dialog.document.error || "")
            if (!ok && ["mp4-chapter-edit-copy", "mp4-chapter-repair-copy", "mp4-chapter-track-copy"].indexOf(kind) >= 0)
                dialog.refuseCopy(kind)
        }
    }

    // Starts the copy of `plan` through `save` (a document call taking the
    // reviewed request and the destination); a destination the document
    // refuses before any job starts is shown here like a failed job.
    function saveCopy(kind, save, plan, file) {
        copyRefusal = ({})
        save(reviewedRequest(plan), file)
        if (!document.busy)
            refuseCopy(kind)
    }

    function refuseCopy(kind) {
        copyRefusal = { kind: kind, text: document.error || document.status || "" }
        reviewScroll.reveal([titleRefusal, repairRefusal, trackRefusal].find(label => label.kind === kind))
    }

    function discardEditPreview() {
        mp4TitlePlan = ({})
        titleAcknowledge.checked = false
        copyRefusal = ({})
    }

    function openChapterEditor() {
        const samples = samplesCheck.samples || []
        const titles = []
        const starts = []
        for (let i = 0; i < samples.length; ++i) {
            titles.push(samples[i].title === undefined || samples[i].title === null ? "" : String(samples[i].title))
            starts.push(fixed3(samples[i].startTime))
        }
        mp4TitleDraft = titles
        mp4StartDraft = starts
        discardEditPreview()
        mp4TitleEditorOpen = true
    }

    function updateTitle(index, text) {
        if (index < 0 || index >= mp4TitleDraft.length)
            return
        const titles = mp4TitleDraft.slice()
        titles[index] = text
        mp4TitleDraft = titles
        discardEditPreview()
    }

    function updateStart(index, text) {
        if (index < 0 || index >= mp4StartDraft.length)
            return
        const starts = mp4StartDraft.slice()
        starts[index] = text
        mp4StartDraft = starts
        discardEditPreview()
    }

    function insertChapter(afterIndex) {
        if (mp4TitleDraft.length >= 255 || afterIndex < 0 || afterIndex >= mp4TitleDraft.length)
            return
        const from = Number(mp4StartDraft[afterIndex])
        const to = afterIndex + 1 < mp4StartDraft.length ? Number(mp4StartDraft[afterIndex + 1])
                                                         : Number((samplesCheck.sampleTable || {}).durationSeconds || 0)
        const titles = mp4TitleDraft.slice()
        const starts = mp4StartDraft.slice()
        titles.splice(afterIndex + 1, 0, "New chapter")
        starts.splice(afterIndex + 1, 0, fixed3((from + to) / 2))
        mp4TitleDraft = titles
        mp4StartDraft = starts
        discardEditPreview()
    }

    function deleteChapter(index) {
        if (mp4TitleDraft.length <= 1 || index < 0 || index >= mp4TitleDraft.length)
            return
        const titles = mp4TitleDraft.slice()
        const starts = mp4StartDraft.slice()
        titles.splice(index, 1)
        starts.splice(index, 1)
        if (index === 0)
            starts[0] = "0.000"
        mp4TitleDraft = titles
        mp4StartDraft = starts
        discardEditPreview()
    }

    function previewChapterEdit() {
        const entries = []
        for (let i = 0; i < mp4TitleDraft.length; ++i)
            entries.push({ title: mp4TitleDraft[i], startTime: Number(mp4StartDraft[i]) })
        mp4TitlePlan = document.previewMp4ChapterEdit(entries)
        titleAcknowledge.checked = false
        copyRefusal = ({})
        reviewScroll.reveal(mp4TitlePlan.ok === true ? saveTitles : titlePlanError)
    }

    // "1. Title · 2.000 s" per entry; list entries carry 100 ns units.
    function chapterLines(entries, fromList) {
        const lines = []
        const list = entries || []
        for (let i = 0; i < list.length; ++i) {
            const entry = list[i] || ({})
            const start = fromList ? Number(entry.start100ns || 0) / 10000000 : Number(entry.startTime || 0)
            lines.push((i + 1) + ". " + (entry.title || "Untitled") + " · " + start.toFixed(3) + " s")
        }
        return lines.join("\n")
    }

    function sampleLines(entries) {
        const lines = []
        const list = entries || []
        for (let i = 0; i < list.length; ++i) {
            const entry = list[i] || ({})
            lines.push((i + 1) + ". " + (entry.title || "Damaged text") + " · " + fixed3(entry.startTime) + " s · byte "
                       + entry.offset + " + " + entry.size + " · " + (entry.status || "unverified")
                       + (entry.detail ? " · " + entry.detail : ""))
        }
        return lines.join("\n")
    }

    // The plan's own request, marked as reviewed.
    function reviewedRequest(plan) {
        const request = Object.assign({}, plan.request || {})
        request.reviewed = true
        return request
    }

    // A check's detail as a user reads it: a tool's diagnostic line loses the
    // "[decoder @ 0x…]" tag that says where in the tool it came from and reads
    // as a sentence; every other line stays as it is.
    function plainDetail(detail) {
        return String(detail || "").split("\n").map(line => {
            const plain = line.replace(/^(\s*\[[^\]]* @ 0x[0-9a-fA-F]+\])+\s*/, "").trim()
            if (plain === "" || plain === line.trim())
                return plain === "" ? "" : line
            const sentence = plain.charAt(0).toUpperCase() + plain.slice(1)
            return /[.!?]$/.test(sentence) ? sentence : sentence + "."
        }).join("\n").trim()
    }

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

    DialogKeys {
        popup: dialog
        accept: doneButton
        first: checkCurrentButton.enabled ? checkCurrentButton : chooseFileButton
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
        id: reviewScroll
        objectName: "structureReviewScroll"

        // Page Up and Page Down turn the report's pages wherever the focus
        // is that does not take them itself.
        readonly property KeyScroll pageKeys: KeyScroll { flickable: reviewScroll.contentItem }
        Keys.onPressed: event => pageKeys.turnPage(event, null)

        ColumnLayout {
            id: reviewColumn
            width: reviewScroll.availableWidth
            spacing: 10

            Flow {
                Layout.fillWidth: true
                spacing: 8

                ChromeButton {
                    id: checkCurrentButton
                    objectName: "checkCurrentStructureButton"
                    text: "Check Current File"
                    enabled: dialog.document.loaded && !dialog.document.busy
                    onClicked: dialog.document.checkCurrentFileStructure()
                }
                ChromeButton {
                    id: chooseFileButton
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
                // Only a path breaks anywhere; the prose breaks between words.
                wrapMode: dialog.hasReport && !dialog.document.busy ? Text.WrapAnywhere : Text.Wrap
                color: Theme.secondary
            }

            Label {
                objectName: "structureCheckError"
                Layout.fillWidth: true
                visible: !dialog.document.busy && (dialog.document.error || "") !== ""
                         && dialog.document.error === dialog.jobError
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
                        objectName: "structureCheckDetail"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: dialog.plainDetail(checkLine.check.detail)
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        // A passed check's detail says what was proven, no warning.
                        color: checkLine.check.status === "passed" ? Theme.text : Theme.warning
                    }
                }
            }

            // Qt 6.4 layouts keep a freed delegate of a Repeater that is
            // their direct child when its model changes while the dialog is
            // hidden, and crash on the next resize: a Column holds the
            // delegates of the report's lists instead.
            Column {
                id: chapterModelColumn
                Layout.fillWidth: true
                visible: chapterModelRepeater.count > 0
                spacing: reviewColumn.spacing

                Repeater {
                    id: chapterModelRepeater
                    model: dialog.checkReport.containerLayout ? (dialog.checkReport.containerLayout.chapterModels || []) : []

                    delegate: Label {
                        required property var modelData

                        objectName: "structureChapterModel"
                        width: chapterModelColumn.width
                        text: "MP4 chapter representation · " + modelData.kind + " · " + modelData.status + " · "
                              + modelData.path
                              + (modelData.count !== undefined && modelData.count !== null
                                 ? " · " + modelData.count
                                   + (Number(modelData.count) === 1 ? " entry/reference" : " entries/references")
                                 : "")
                        textFormat: Text.PlainText
                        // At words; only a word wider than the line (a long
                        // atom path) breaks inside.
                        wrapMode: Text.Wrap
                        color: modelData.status === "parsed" || modelData.status === "references-only" ? Theme.secondary
                                                                                                       : Theme.warning
                    }
                }
            }

            // Chapter edit: titles and starts of a healthy chapter track,
            // previewed in both representations and saved as a new copy.
            ChromeButton {
                objectName: "reviewMp4ChapterTitlesButton"
                text: "Edit, add or delete chapters in a reviewed copy…"
                visible: dialog.samplesCheck.status === "passed" && dialog.timelineCheck.status === "passed"
                enabled: !dialog.document.busy
                onClicked: dialog.openChapterEditor()
            }

            ColumnLayout {
                objectName: "mp4ChapterEditor"
                Layout.fillWidth: true
                visible: dialog.mp4TitleEditorOpen
                spacing: 6

                Label {
                    text: "Edit chapters in both MP4 representations"
                    font.weight: Font.Bold
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: "Change titles and starts, add chapters, or delete chapters. The first start remains 0 and "
                          + "the existing track end is preserved. No file changes until you review and save a new copy."
                    wrapMode: Text.Wrap
                    color: Theme.secondary
                }

                // The draft rows sit in a Column for the same reason as the
                // representations above: the draft is dropped with the report.
                Column {
                    id: chapterDraftColumn
                    Layout.fillWidth: true
                    spacing: 6

                    // The longest row label, so that every row's fields line up.
                    TextMetrics {
                        id: widestChapter
                        font: dialog.font
                        text: "Chapter " + dialog.mp4TitleDraft.length
                    }

                    Repeater {
                        model: dialog.mp4TitleDraft.length

                        delegate: RowLayout {
                            id: chapterRow

                            required property int index

                            width: chapterDraftColumn.width
                            spacing: 6

                            Label {
                                Layout.preferredWidth: Math.max(85, Math.ceil(widestChapter.advanceWidth) + 4)
                                text: "Chapter " + (chapterRow.index + 1)
                                color: Theme.text
                            }
                            DarkField {
                                objectName: "mp4ChapterStartField" + chapterRow.index
                                Layout.preferredWidth: 110
                                maximumLength: 20
                                readOnly: chapterRow.index === 0
                                text: dialog.mp4StartDraft[chapterRow.index] || ""
                                Accessible.name: "MP4 chapter " + (chapterRow.index + 1) + " start seconds"
                                onTextEdited: dialog.updateStart(chapterRow.index, text)
                            }
                            DarkField {
                                objectName: "mp4ChapterTitleField" + chapterRow.index
                                Layout.fillWidth: true
                                maximumLength: 255
                                text: dialog.mp4TitleDraft[chapterRow.index] || ""
                                Accessible.name: "MP4 chapter " + (chapterRow.index + 1) + " title"
                                onTextEdited: dialog.updateTitle(chapterRow.index, text)
                            }
                            ChromeButton {
                                objectName: "insertMp4ChapterButton" + chapterRow.index
                                text: "+"
                                enabled: dialog.mp4TitleDraft.length < 255
                                Accessible.name: "Add chapter after " + (chapterRow.index + 1)
                                onClicked: dialog.insertChapter(chapterRow.index)
                            }
                            ChromeButton {
                                objectName: "deleteMp4ChapterButton" + chapterRow.index
                                text: "−"
                                enabled: dialog.mp4TitleDraft.length > 1
                                Accessible.name: "Delete chapter " + (chapterRow.index + 1)
                                onClicked: dialog.deleteChapter(chapterRow.index)
                            }
                        }
                    }
                }

                ChromeButton {
                    objectName: "previewMp4ChapterTitlesButton"
                    text: "Preview Complete Chapter Changes"
                    enabled: !dialog.document.busy
                    onClicked: dialog.previewChapterEdit()
                }

                Label {
                    id: titlePlanError
                    Layout.fillWidth: true
                    visible: dialog.mp4TitlePlan.ok === false
                    text: dialog.mp4TitlePlan.error || "These MP4 chapter changes cannot be saved by the bounded copy path."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.warning
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    visible: dialog.mp4TitlePlan.ok === true
                    spacing: 6

                    Label {
                        Layout.fillWidth: true
                        text: dialog.mp4TitlePlan.detail || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.text
                    }
                    Label { text: "Current chapters:"; color: Theme.secondary }
                    ReviewLines {
                        entries: (dialog.mp4TitlePlan.removed || []).length
                        lines: dialog.chapterLines(dialog.mp4TitlePlan.removed, false)
                        limit: 200
                        accessibleName: "Current MP4 chapters"
                    }
                    Label { text: "Chapters in the new copy:"; color: Theme.secondary }
                    ReviewLines {
                        entries: (dialog.mp4TitlePlan.rebuilt || []).length
                        lines: dialog.chapterLines(dialog.mp4TitlePlan.rebuilt, false)
                        limit: 200
                        accessibleName: "Proposed MP4 chapters"
                    }
                    ChromeCheckBox {
                        id: titleAcknowledge
                        objectName: "mp4TitleAcknowledge"
                        Layout.fillWidth: true
                        text: "I reviewed every chapter, title, start time and the new-copy scope"
                    }
                    ChromeButton {
                        id: saveTitles
                        objectName: "saveMp4ChapterTitlesButton"
                        text: "Save Edited Chapter Copy…"
                        enabled: titleAcknowledge.checked && !dialog.document.busy
                        onClicked: mp4TitleCopyDialog.openBeside(String(dialog.checkReport.path || ""))
                    }
                    CopyRefusal {
                        id: titleRefusal
                        objectName: "mp4TitleCopyRefusal"
                        kind: "mp4-chapter-edit-copy"
                    }
                }
            }

            // Chapter-list rebuild from the demuxed timeline.
            ChromeButton {
                objectName: "reviewMp4ChapterListRepairButton"
                text: "Review chapter-list rebuild"
                visible: dialog.timelineCheck.status === "failed"
                enabled: !dialog.document.busy
                onClicked: {
                    dialog.mp4RepairPlan = dialog.document.previewMp4ChapterListRepair()
                    repairAcknowledge.checked = false
                    dialog.copyRefusal = ({})
                    reviewScroll.reveal(dialog.mp4RepairPlan.ok === true ? saveRepair : repairPlanError)
                }
            }
            Label {
                id: repairPlanError
                Layout.fillWidth: true
                visible: dialog.mp4RepairPlan.ok === false
                text: dialog.mp4RepairPlan.error || "This MP4 cannot use the bounded chapter-list rebuild."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.warning
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.mp4RepairPlan.ok === true
                spacing: 6

                Label {
                    text: "Review one chapter-list deletion and rebuild"
                    font.weight: Font.Bold
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.mp4RepairPlan.detail || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.mp4RepairPlan.removedCorrupt === true ? "Remove the entire malformed list:"
                                                                       : "Remove the conflicting list and its entries:"
                    wrapMode: Text.Wrap
                    color: Theme.warning
                }
                Label {
                    Layout.fillWidth: true
                    visible: dialog.mp4RepairPlan.removedCorrupt === true
                    text: dialog.mp4RepairPlan.removedDetail || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.warning
                }
                ReviewLines {
                    entries: (dialog.mp4RepairPlan.removed || []).length
                    lines: dialog.mp4RepairPlan.removedCorrupt === true && (dialog.mp4RepairPlan.removed || []).length === 0
                           ? "No complete entries could be trusted."
                           : dialog.chapterLines(dialog.mp4RepairPlan.removed, true)
                    limit: 120
                    accessibleName: "Chapter-list entries to remove"
                }
                Label { text: "Rebuild the list from the demuxed chapter timeline:"; color: Theme.secondary }
                ReviewLines {
                    entries: (dialog.mp4RepairPlan.rebuilt || []).length
                    lines: dialog.chapterLines(dialog.mp4RepairPlan.rebuilt, false)
                    limit: 120
                    accessibleName: "Rebuilt chapter-list entries"
                }
                ChromeCheckBox {
                    id: repairAcknowledge
                    objectName: "mp4RepairAcknowledge"
                    Layout.fillWidth: true
                    text: "I reviewed the list removal and complete rebuilt chapters"
                }
                ChromeButton {
                    id: saveRepair
                    objectName: "saveMp4ChapterListCopyButton"
                    text: "Save Rebuilt Copy…"
                    enabled: repairAcknowledge.checked && !dialog.document.busy
                    onClicked: mp4RepairCopyDialog.openBeside(String(dialog.checkReport.path || ""))
                }
                CopyRefusal {
                    id: repairRefusal
                    objectName: "mp4RepairCopyRefusal"
                    kind: "mp4-chapter-repair-copy"
                }
            }

            // Text-track rebuild from the intact chapter list.
            ChromeButton {
                objectName: "reviewMp4ChapterTrackRepairButton"
                text: "Review chapter text-track rebuild"
                visible: dialog.samplesCheck.status === "failed"
                enabled: !dialog.document.busy
                onClicked: {
                    dialog.mp4TrackPlan = dialog.document.previewMp4ChapterTrackRepair()
                    trackAcknowledge.checked = false
                    dialog.copyRefusal = ({})
                    reviewScroll.reveal(dialog.mp4TrackPlan.ok === true ? saveTrack : trackPlanError)
                }
            }
            Label {
                id: trackPlanError
                Layout.fillWidth: true
                visible: dialog.mp4TrackPlan.ok === false
                text: dialog.mp4TrackPlan.error || "This chapter text track cannot use the bounded rebuild."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.warning
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.mp4TrackPlan.ok === true
                spacing: 6

                Label {
                    text: "Review chapter text-track sample retirement and rebuild"
                    font.weight: Font.Bold
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: dialog.mp4TrackPlan.detail || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    text: "Retire these sample references; original media bytes remain unchanged:"
                    wrapMode: Text.Wrap
                    color: Theme.warning
                }
                ReviewLines {
                    entries: (dialog.mp4TrackPlan.removed || []).length
                    lines: dialog.sampleLines(dialog.mp4TrackPlan.removed)
                    limit: 140
                    accessibleName: "Chapter text samples to retire"
                }
                Label { text: "Rebuild all chapter text samples from the intact chapter list:"; color: Theme.secondary }
                ReviewLines {
                    entries: (dialog.mp4TrackPlan.rebuilt || []).length
                    lines: dialog.chapterLines(dialog.mp4TrackPlan.rebuilt, false)
                    limit: 140
                    accessibleName: "Rebuilt chapter text samples"
                }
                ChromeCheckBox {
                    id: trackAcknowledge
                    objectName: "mp4TrackAcknowledge"
                    Layout.fillWidth: true
                    text: "I reviewed the sample retirement and complete rebuilt chapters"
                }
                ChromeButton {
                    id: saveTrack
                    objectName: "saveMp4ChapterTrackCopyButton"
                    text: "Save Rebuilt Track Copy…"
                    enabled: trackAcknowledge.checked && !dialog.document.busy
                    onClicked: mp4TrackCopyDialog.openBeside(String(dialog.checkReport.path || ""))
                }
                CopyRefusal {
                    id: trackRefusal
                    objectName: "mp4TrackCopyRefusal"
                    kind: "mp4-chapter-track-copy"
                }
            }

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

                ChromeButton {
                    objectName: "showChapterLocationsButton"
                    text: "Chapter locations"
                    onClicked: checkedGraph.showBranch("Chapter locations")
                }
                ChromeButton {
                    objectName: "showChapterSamplesButton"
                    text: "Text samples"
                    visible: dialog.samplesCheck.status !== "absent"
                    onClicked: checkedGraph.showBranch("Referenced text samples")
                }
                ChromeButton {
                    objectName: "showChapterTimelineButton"
                    text: "Demuxed timeline"
                    onClicked: checkedGraph.showBranch("Demuxed chapter timeline")
                }
                ChromeButton {
                    objectName: "showAtomLayoutButton"
                    text: "File atom tree"
                    onClicked: checkedGraph.showBranch("Atom layout")
                }
                ChromeButton {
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

            // The end of the report (the picked record, what the check covers
            // and what it leaves unchanged) is one stop for Tab, which brings
            // it into sight.
            Control {
                id: reportEnd
                objectName: "structureReportEnd"
                Layout.fillWidth: true
                focusPolicy: Qt.TabFocus
                padding: 6
                Accessible.role: Accessible.StaticText
                Accessible.name: scopeLabel.text

                FocusRing { view: reportEnd }

                contentItem: ColumnLayout {
                    spacing: reviewColumn.spacing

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
                            // Between words; an ID longer than the line breaks where it must.
                            wrapMode: Text.Wrap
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
                            wrapMode: Text.Wrap
                            color: Theme.secondary
                        }
                    }

                    Label {
                        id: scopeLabel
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
        }
    }

    footer: DialogButtonBox {
        background: Rectangle { color: "transparent" }

        ChromeButton {
            objectName: "cancelStructureCheckButton"
            text: "Cancel Check"
            visible: dialog.document.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.document.cancelOperation()
        }
        ChromeButton {
            id: doneButton
            objectName: "closeStructureCheckButton"
            text: "Done"
            enabled: !dialog.document.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.close()
        }
    }

    // Why the copy of `kind` was refused, under the button that asked for it.
    component CopyRefusal: Label {
        property string kind

        Layout.fillWidth: true
        visible: dialog.copyRefusal.kind === kind
        text: dialog.copyRefusal.text || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.error
    }

    // A read-only, scrolling list of review lines: 24 per entry, at least
    // 42 and at most `limit` high.
    component ReviewLines: ReviewText {
        property string lines: ""
        property int entries: 0
        property int limit: 120
        property string accessibleName: ""

        Layout.fillWidth: true
        boxHeight: Math.min(limit, Math.max(42, entries * 24))
        text: lines
        Accessible.name: accessibleName
        // Its list takes the wheel while it can scroll; the control would
        // keep every turn and stop the dialog from scrolling past it.
        wheelEnabled: false
    }

    SaveFileDialog {
        id: mp4TitleCopyDialog
        objectName: "mp4TitleCopyDialog"
        document: dialog.document
        title: "Save reviewed MP4 chapter copy"
        nameFilters: ["MP4 audio (*.m4a *.m4b *.mp4)"]
        defaultSuffix: dialog.sourceSuffix
        onChosen: file => dialog.saveCopy("mp4-chapter-edit-copy", dialog.document.saveReviewedMp4ChapterEditCopy,
                                          dialog.mp4TitlePlan, file)
    }
    SaveFileDialog {
        id: mp4RepairCopyDialog
        objectName: "mp4RepairCopyDialog"
        document: dialog.document
        title: "Save reviewed MP4 chapter-list copy"
        nameFilters: ["MP4 audio (*.m4a *.m4b *.mp4)"]
        defaultSuffix: dialog.sourceSuffix
        onChosen: file => dialog.saveCopy("mp4-chapter-repair-copy", dialog.document.saveReviewedMp4ChapterListCopy,
                                          dialog.mp4RepairPlan, file)
    }
    SaveFileDialog {
        id: mp4TrackCopyDialog
        objectName: "mp4TrackCopyDialog"
        document: dialog.document
        title: "Save reviewed MP4 chapter-track copy"
        nameFilters: ["MP4 audio (*.m4a *.m4b *.mp4)"]
        defaultSuffix: dialog.sourceSuffix
        onChosen: file => dialog.saveCopy("mp4-chapter-track-copy", dialog.document.saveReviewedMp4ChapterTrackCopy,
                                          dialog.mp4TrackPlan, file)
    }

    OpenFileDialog {
        id: structureFileDialog
        objectName: "structureFileDialog"
        besidePath: dialog.document.filePath || ""
        title: "Check an audio file's structure"
        // The check reads any file, including one the editor cannot open.
        nameFilters: [structureFileDialog.audioFilesFilter, "All files (*)"]
        onChosen: file => dialog.document.checkFileStructure(file)
    }
}
