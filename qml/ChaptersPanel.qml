import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The ID3 chapter and contents records of the current file: the graph, one
// record's details, and dialogs to edit records, check the file's structure
// and review a chapter repair. Every change goes into the metadata draft
// through the document, which validates the whole graph.
ColumnLayout {
    id: chaptersPanel

    required property var document

    property int chosen: 0
    property string chosenIdentity: ""
    readonly property var records: document.chapters || []
    readonly property var selected: chosen >= 0 && chosen < records.length ? records[chosen] : ({})
    readonly property bool editable: document.chaptersWritable === true && !document.busy
    readonly property bool modalOpen: editDialog.visible || structureDialog.visible || structureDialog.filePickerOpen
                                      || repairDialog.visible

    spacing: 10

    function fixed3(milliseconds) {
        return (Number(milliseconds || 0) / 1000).toFixed(3)
    }

    function recordText(record) {
        if (record.readOnly === true)
            return "Protected record"
        return (record.kind === "toc" ? "Contents · " : "Chapter · ") + (record.title || "Untitled") + " · "
               + (record.elementId || "")
    }

    function previewText(record) {
        // Adding is offered only where the source's chapters can change.
        if (records.length === 0)
            return document.chaptersWritable === true ? "No chapters. Add a chapter to begin." : "No chapters."
        if (record.kind === undefined)
            return ""
        if (record.readOnly === true)
            return "Protected · " + (record.reason || "")
        const lines = [record.title || "Untitled", "ID: " + (record.elementId || "")]
        if (record.kind === "toc") {
            lines.push((record.topLevel === true ? "Top level" : "Nested") + " · "
                       + (record.ordered === true ? "Ordered" : "Unordered"))
            lines.push("Children:")
            const children = record.children || []
            for (let i = 0; i < children.length; ++i)
                lines.push(String(children[i]))
        } else {
            lines.push(fixed3(record.startTime) + "–" + fixed3(record.endTime) + " seconds")
            lines.push("Start byte: " + (record.startOffset === null || record.startOffset === undefined
                                         ? "Unspecified" : record.startOffset))
            lines.push("End byte: " + (record.endOffset === null || record.endOffset === undefined
                                       ? "Unspecified" : record.endOffset))
        }
        return lines.join("\n")
    }

    function choose(index) {
        chosen = index
        const record = records[index]
        chosenIdentity = record && record.elementId ? String(record.elementId) : ""
    }

    function openEditor(record, index) {
        editDialog.record = record
        editDialog.editIndex = index
        editDialog.open()
    }

    // Parses "12", "1.5" or "4294967.295" into milliseconds; -1 when the
    // text is no such number or the value is beyond 32 bits.
    function parseMilliseconds(text) {
        const match = /^([0-9]+)(?:\.([0-9]{1,3}))?$/.exec(text)
        if (!match)
            return -1
        const whole = match[1].replace(/^0+(?=[0-9])/, "")
        if (whole.length > 7)
            return -1
        const value = Number(whole) * 1000 + Number(((match[2] || "") + "000").slice(0, 3))
        return value > 4294967295 ? -1 : value
    }

    Connections {
        target: chaptersPanel.document
        function onFieldsChanged() {
            const list = chaptersPanel.records
            for (let i = 0; i < list.length; ++i) {
                if (chaptersPanel.chosenIdentity !== "" && list[i].elementId === chaptersPanel.chosenIdentity) {
                    chaptersPanel.chosen = i
                    return
                }
            }
            chaptersPanel.chosen = Math.max(0, Math.min(chaptersPanel.chosen, list.length - 1))
        }
    }

    Label {
        text: "Chapters"
        color: Theme.text
        font.pixelSize: Theme.fontSize(16)
        font.weight: Font.DemiBold
    }
    Label {
        Layout.fillWidth: true
        text: "Chapter times refer to the original audio. Table of contents links use chapter IDs. Changes join the metadata draft."
        wrapMode: Text.Wrap
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        ChromeButton {
            objectName: "chapterCheckStructureButton"
            text: "Check Structure…"
            enabled: !chaptersPanel.document.busy
            onClicked: structureDialog.open()
        }
        ChromeButton {
            objectName: "chapterRepairButton"
            text: "Review Repair…"
            enabled: chaptersPanel.document.loaded && !chaptersPanel.document.busy
                     && chaptersPanel.document.chapterRepairStaged !== true
                     && chaptersPanel.document.metadataFrozen !== true
            onClicked: repairDialog.open()
        }
        ChromeButton {
            objectName: "clearChapterRepairButton"
            text: "Clear Repair"
            visible: chaptersPanel.document.chapterRepairStaged === true
            enabled: !chaptersPanel.document.busy && chaptersPanel.document.dffNativeStaged !== true
            onClicked: chaptersPanel.document.clearChapterRepair()
        }
        ChromeButton {
            objectName: "addChapterButton"
            text: "Add Chapter…"
            enabled: chaptersPanel.editable && chaptersPanel.records.length < 512
            onClicked: chaptersPanel.openEditor({ kind: "chapter", elementId: "", title: "", titlePresent: false,
                                                  extraFrames: "", startTime: 0, endTime: 1000,
                                                  startOffset: null, endOffset: null }, -1)
        }
        ChromeButton {
            objectName: "addChapterTocButton"
            text: "Add Contents…"
            enabled: chaptersPanel.editable && chaptersPanel.records.length >= 1 && chaptersPanel.records.length <= 511
            onClicked: chaptersPanel.openEditor({ kind: "toc", elementId: "", title: "", titlePresent: false,
                                                  extraFrames: "", topLevel: true, ordered: true, children: [] }, -1)
        }
        ChromeButton {
            objectName: "editChapterButton"
            text: "Edit…"
            enabled: chaptersPanel.editable && chaptersPanel.records.length > 0
                     && chaptersPanel.selected.readOnly !== true
            onClicked: chaptersPanel.openEditor(chaptersPanel.selected, chaptersPanel.chosen)
        }
        ChromeButton {
            objectName: "removeChapterButton"
            text: "Remove"
            enabled: chaptersPanel.editable && chaptersPanel.records.length > 0
                     && chaptersPanel.selected.readOnly !== true
            onClicked: {
                const kept = chaptersPanel.records.slice()
                kept.splice(chaptersPanel.chosen, 1)
                chaptersPanel.document.setChapters(kept)
            }
        }
    }

    Label {
        objectName: "chapterWritableWarning"
        Layout.fillWidth: true
        visible: chaptersPanel.document.loaded && chaptersPanel.document.chaptersWritable !== true
        text: chaptersPanel.document.chapterRepairStaged === true
              ? "Chapter repair staged. Review the target graph and complete write review before saving. Clear DFF native review first if it is staged."
              : chaptersPanel.document.metadataFrozen === true
                ? "Finish the current metadata review before editing chapters."
                : chaptersPanel.records.length > 0
                  ? "Chapter editing is unavailable for this source. Existing records remain preserved."
                  : "Chapter editing is unavailable for this source."
        wrapMode: Text.Wrap
        color: Theme.warning
    }

    ChapterHierarchy {
        Layout.fillWidth: true
        document: chaptersPanel.document
        graphHeight: 170
        selectedRecord: chaptersPanel.chosen
        onRecordSelected: index => chaptersPanel.choose(index)
    }

    ChoiceBox {
        objectName: "chapterRecordSelector"
        Layout.fillWidth: true
        model: chaptersPanel.records.map(record => chaptersPanel.recordText(record))
        currentIndex: chaptersPanel.records.length > 0 ? chaptersPanel.chosen : -1
        enabled: !chaptersPanel.document.busy && chaptersPanel.records.length > 0
        Accessible.name: "Chapter or contents record"
        onActivated: index => chaptersPanel.choose(index)
    }

    Label {
        visible: (chaptersPanel.document.modifiedFields || []).indexOf("__chapters") >= 0
        text: "• Modified · review before writing"
        color: Theme.accent
    }

    // The details wrap to the page's width, which they do not decide.
    PageScroll {
        id: previewScroll
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 100

        // Tab reaches the details (a ring shows); Page Up and Page Down turn
        // them by the height shown.
        readonly property KeyScroll keys: KeyScroll { flickable: previewScroll.contentItem }
        FocusRing {
            view: previewScroll
            objectName: "chapterPreviewRing"
            shown: chapterPreview.activeFocus
        }

        TextArea {
            id: chapterPreview
            objectName: "chapterPreview"
            readOnly: true
            text: chaptersPanel.previewText(chaptersPanel.selected)
            textFormat: TextEdit.PlainText
            // At words; only a word wider than the line breaks inside.
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            color: Theme.text
            font.pixelSize: Theme.fontSize(14)
            Accessible.name: "Chapter details"
            Keys.onPressed: event => previewScroll.keys.turnPage(event, chapterPreview)
            background: Rectangle { color: Theme.entry; radius: 8 }
        }
    }

    Dialog {
        id: editDialog

        property var record: ({})
        property int editIndex: -1
        property string recordsJson: ""
        property string validation: ""
        readonly property bool isToc: record.kind === "toc"
        readonly property bool hasPointer: !isToc && ((record.startOffset !== null && record.startOffset !== undefined)
                                                      || (record.endOffset !== null && record.endOffset !== undefined))

        objectName: "chapterEditDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(680, (parent ? parent.width : 712) - 32)
        height: Math.min(620, (parent ? parent.height : 668) - 48)
        modal: true
        closePolicy: Popup.CloseOnEscape
        padding: 20
        title: isToc ? "Edit table of contents" : "Edit chapter"

        onAboutToShow: {
            recordsJson = JSON.stringify(chaptersPanel.records)
            validation = ""
            idField.text = record.elementId || ""
            titleField.text = record.title || ""
            startField.text = chaptersPanel.fixed3(record.startTime)
            endField.text = chaptersPanel.fixed3(record.endTime)
            clearStart.checked = false
            clearEnd.checked = false
            topLevelBox.checked = record.topLevel === true
            orderedBox.checked = record.ordered === true
            childrenField.text = (record.children || []).join("\n")
        }
        onOpened: idField.forceActiveFocus(Qt.PopupFocusReason)

        DialogKeys {
            popup: editDialog
            accept: applyButton
        }

        function apply() {
            if (JSON.stringify(chaptersPanel.records) !== recordsJson) {
                validation = "The chapter draft changed. Cancel and reopen this editor."
                return
            }
            const edited = Object.assign({}, record)
            edited.elementId = idField.text
            edited.title = titleField.text
            edited.titlePresent = titleField.text !== "" || record.titlePresent === true
            if (!isToc) {
                const start = chaptersPanel.parseMilliseconds(startField.text)
                const end = chaptersPanel.parseMilliseconds(endField.text)
                if (start < 0 || end < 0) {
                    validation = "Use nonnegative seconds with up to three decimal places, within 4,294,967.295 seconds."
                    return
                }
                edited.startTime = start
                edited.endTime = end
                if (clearStart.checked)
                    edited.startOffset = null
                if (clearEnd.checked)
                    edited.endOffset = null
            } else {
                edited.topLevel = topLevelBox.checked
                edited.ordered = orderedBox.checked
                edited.children = childrenField.text.split("\n").filter(line => line !== "")
            }
            const list = chaptersPanel.records.slice()
            const index = editIndex < 0 ? list.length : editIndex
            if (editIndex < 0)
                list.push(edited)
            else
                list[editIndex] = edited
            if (chaptersPanel.document.setChapters(list)) {
                chaptersPanel.chosen = index
                chaptersPanel.chosenIdentity = edited.elementId
                close()
            } else {
                validation = chaptersPanel.document.error
                             || "Review chapter IDs, times and contents links. The draft was preserved."
            }
        }

        Overlay.modal: Rectangle { color: "#99080B0D" }
        background: Rectangle {
            color: Theme.card
            radius: 14
            border.color: Theme.border
        }
        header: Label {
            text: editDialog.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(17)
            font.weight: Font.DemiBold
        }

        contentItem: DialogScroll {
            id: editScroll

            ColumnLayout {
                width: editScroll.availableWidth
                spacing: 8

                Label { text: "Record ID"; color: Theme.secondary }
                DarkField {
                    id: idField
                    objectName: "chapterIdField"
                    Layout.fillWidth: true
                    maximumLength: 255
                    Accessible.name: "Chapter record ID"
                }
                Label { text: "Title"; color: Theme.secondary }
                DarkField {
                    id: titleField
                    objectName: "chapterTitleField"
                    Layout.fillWidth: true
                    maximumLength: 4096
                    Accessible.name: "Chapter title"
                }
                Label {
                    Layout.fillWidth: true
                    text: "IDs identify links; titles are displayed to listeners. Removing or renaming a referenced ID requires updating its contents links first."
                    wrapMode: Text.Wrap
                    color: Theme.secondary
                }

                GridLayout {
                    visible: !editDialog.isToc
                    columns: 2
                    columnSpacing: 10

                    Label { text: "Start (seconds)"; color: Theme.secondary }
                    Label { text: "End (seconds)"; color: Theme.secondary }
                    DarkField {
                        id: startField
                        objectName: "chapterStartField"
                        maximumLength: 20
                        Accessible.name: "Chapter start seconds"
                    }
                    DarkField {
                        id: endField
                        objectName: "chapterEndField"
                        maximumLength: 20
                        Accessible.name: "Chapter end seconds"
                    }
                }

                Label {
                    Layout.fillWidth: true
                    visible: editDialog.hasPointer
                    text: "Changing an indexed time requires explicitly clearing its corresponding byte pointer. Unchanged pointers and opaque content stay preserved."
                    wrapMode: Text.Wrap
                    color: Theme.warning
                }
                ChromeCheckBox {
                    id: clearStart
                    objectName: "chapterClearStartPointer"
                    visible: !editDialog.isToc && editDialog.record.startOffset !== null
                             && editDialog.record.startOffset !== undefined
                    text: "Clear start byte pointer"
                }
                ChromeCheckBox {
                    id: clearEnd
                    objectName: "chapterClearEndPointer"
                    visible: !editDialog.isToc && editDialog.record.endOffset !== null
                             && editDialog.record.endOffset !== undefined
                    text: "Clear end byte pointer"
                }

                ChromeCheckBox {
                    id: topLevelBox
                    objectName: "chapterTopLevelBox"
                    visible: editDialog.isToc
                    text: "Top-level contents"
                }
                ChromeCheckBox {
                    id: orderedBox
                    objectName: "chapterOrderedBox"
                    visible: editDialog.isToc
                    text: "Ordered children"
                }
                Label {
                    visible: editDialog.isToc
                    text: "Child IDs — one per line, in playback order"
                    color: Theme.secondary
                }
                ScrollView {
                    visible: editDialog.isToc
                    Layout.fillWidth: true
                    Layout.preferredHeight: 120
                    clip: true
                    contentWidth: availableWidth

                    ValueArea {
                        id: childrenField
                        objectName: "chapterChildrenField"
                        Accessible.name: "Contents child IDs"
                    }
                }

                Label {
                    objectName: "chapterEditValidation"
                    Layout.fillWidth: true
                    visible: editDialog.validation !== ""
                    text: editDialog.validation
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.error
                }
            }
        }

        footer: DialogButtonBox {
            background: Rectangle { color: "transparent" }

            ChromeButton {
                objectName: "chapterCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: editDialog.close()
            }
            ChromeButton {
                id: applyButton
                objectName: "chapterApplyButton"
                text: "Apply to Draft"
                enabled: chaptersPanel.editable
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: editDialog.apply()
            }
        }
    }

    StructureCheckDialog {
        id: structureDialog
        document: chaptersPanel.document
    }

    ChapterRepairDialog {
        id: repairDialog
        document: chaptersPanel.document
    }
}
