import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The reviewed removal of damaged or unwanted ID3 chapter records, with the
// contents rebuilt from the chapters that stay. It runs a complete check of
// the current file on opening; records may be ticked only once that check
// passed for this very file. The document builds the exact target and
// stages it; this dialog shows it and hands back the acknowledged review.
Dialog {
    id: dialog

    required property var document

    property var selectedOrdinals: []
    property var plan: ({})
    // Why the document refused to stage the reviewed repair.
    property string stageRefusal: ""
    readonly property var sourceRecords: document.originalMetadata && document.originalMetadata.chapters
                                         ? document.originalMetadata.chapters : []
    readonly property var check: document.structureCheck || ({})
    readonly property bool checkedSource: check.path !== undefined && check.path === document.filePath
                                          && (check.metadata || {}).status === "admitted"
                                          && (check.container || {}).status === "passed"
                                          && (check.audioDecode || {}).status === "passed"

    objectName: "chapterRepairDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(920, (parent ? parent.width : 952) - 32)
    height: Math.min(790, (parent ? parent.height : 830) - 40)
    modal: true
    closePolicy: document.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
    padding: 20
    title: "Review chapter repair"

    // Any change of the ticks, the rebuild choice or the check itself drops
    // the shown target and its acknowledgement.
    function discardPlan() {
        plan = ({})
        acknowledge.checked = false
        stageRefusal = ""
    }

    function toggle(ordinal) {
        const ticked = selectedOrdinals.slice()
        const at = ticked.indexOf(ordinal)
        if (at >= 0)
            ticked.splice(at, 1)
        else
            ticked.push(ordinal)
        selectedOrdinals = ticked
        discardPlan()
    }

    // Gives the keyboard to the record the key of `event` reaches from
    // record `from`, and takes the key; other keys pass on.
    function moveInRecords(event, from) {
        const count = sourceRecordRows.count
        const row = sourceRecordRows.itemAt(from)
        const page = Math.max(1, Math.floor(sourceList.height / Math.max(1, row ? row.height : 1)))
        let to
        switch (event.key) {
        case Qt.Key_Up: to = from - 1; break
        case Qt.Key_Down: to = from + 1; break
        case Qt.Key_PageUp: to = from - page; break
        case Qt.Key_PageDown: to = from + page; break
        case Qt.Key_Home: to = 0; break
        case Qt.Key_End: to = count - 1; break
        default: return
        }
        if (event.modifiers !== Qt.NoModifier && event.modifiers !== Qt.KeypadModifier)
            return
        event.accepted = true
        const target = sourceRecordRows.itemAt(Math.max(0, Math.min(count - 1, to)))
        // As Tab gives it: its focus shows, and the views scroll to it.
        if (target)
            target.forceActiveFocus(Qt.TabFocusReason)
    }

    function sourceText(record) {
        return "#" + record.sourceIndex + " · " + (record.readOnly === true ? "Protected · " : "")
               + (record.kind === "toc" ? "Contents" : "Chapter") + " · "
               + (record.title || record.elementId || record.reason || "Unreadable")
    }

    onAboutToShow: {
        selectedOrdinals = []
        discardPlan()
        rebuildContents.checked = true
        document.checkCurrentFileStructure()
    }
    onCheckedSourceChanged: discardPlan()

    DialogKeys {
        popup: dialog
        accept: stageButton
        first: closeButton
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
        id: repairScroll
        objectName: "chapterRepairScroll"
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        ColumnLayout {
            width: repairScroll.availableWidth - 16
            spacing: 10

            Label {
                Layout.fillWidth: true
                text: dialog.document.filePath || ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                color: Theme.secondary
            }
            Label {
                objectName: "chapterRepairState"
                Layout.fillWidth: true
                text: dialog.document.busy ? "Checking complete file identity, metadata, container, streams and audio…"
                      : dialog.checkedSource ? "File checks passed for repair review. Select damaged or unwanted chapter records."
                      : "Repair review requires a current complete file check with admitted metadata, valid container layout and a full audio decode."
                wrapMode: Text.Wrap
                color: dialog.document.busy ? Theme.secondary : dialog.checkedSource ? Theme.accent : Theme.warning
            }
            Label {
                Layout.fillWidth: true
                visible: (dialog.document.error || "") !== ""
                text: dialog.document.error || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }

            Label {
                text: "Inspected file and chapter hierarchy"
                font.weight: Font.Bold
                color: Theme.text
            }
            ChapterHierarchy {
                objectName: "chapterRepairSourceGraph"
                Layout.fillWidth: true
                graphHeight: 160
                document: ({ chapters: dialog.sourceRecords, filePath: dialog.document.filePath || "",
                             tagVersionLabel: dialog.document.tagVersionLabel || "" })
                structureReport: dialog.check
            }

            Label {
                text: "Remove these inspected records"
                font.weight: Font.Bold
                color: Theme.text
            }
            Label {
                Layout.fillWidth: true
                text: "Protected records and nested contents metadata are deleted only when listed in the target review. Other chapter records retain their raw frames."
                wrapMode: Text.Wrap
                color: Theme.secondary
            }

            PageScroll {
                id: sourceList
                objectName: "chapterRepairSourceList"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(190, sourceColumn.implicitHeight)

                Column {
                    id: sourceColumn
                    width: parent ? parent.width : 0

                    Repeater {
                        id: sourceRecordRows
                        model: dialog.sourceRecords

                        delegate: ChromeCheckBox {
                            id: sourceBox

                            required property var modelData
                            required property int index

                            objectName: "chapterRepairSource" + modelData.sourceIndex
                            // Up and Down step from record to record, Page Up
                            // and Page Down by the records the box shows, Home
                            // and End to the first and the last; the box and
                            // the dialog follow.
                            Keys.onPressed: event => dialog.moveInRecords(event, index)
                            width: sourceColumn.width
                            text: dialog.sourceText(modelData)
                            Accessible.name: "Remove inspected record " + modelData.sourceIndex + ": " + text
                            enabled: !dialog.document.busy && dialog.checkedSource
                            checked: dialog.selectedOrdinals.indexOf(modelData.sourceIndex) >= 0
                            onClicked: dialog.toggle(modelData.sourceIndex)
                            contentItem: Label {
                                leftPadding: sourceBox.indicator.width + sourceBox.spacing
                                text: sourceBox.text
                                textFormat: Text.PlainText
                                font: sourceBox.font
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                                color: sourceBox.enabled ? Theme.text : Theme.secondary
                            }
                        }
                    }
                }
            }

            ChromeCheckBox {
                id: rebuildContents
                objectName: "chapterRepairRebuildContents"
                Layout.fillWidth: true
                text: "Delete old contents records and rebuild ordered contents from retained chapters"
                checked: true
                enabled: dialog.checkedSource && !dialog.document.busy
                onClicked: dialog.discardPlan()
                // Wraps within the dialog.
                contentItem: Label {
                    leftPadding: rebuildContents.indicator.width + rebuildContents.spacing
                    text: rebuildContents.text
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                    color: rebuildContents.enabled ? Theme.text : Theme.secondary
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10

                ChromeButton {
                    objectName: "chapterRepairPreviewButton"
                    text: "Preview Exact Target"
                    enabled: dialog.checkedSource && !dialog.document.busy
                             && (dialog.selectedOrdinals.length > 0 || rebuildContents.checked)
                    onClicked: {
                        dialog.plan = dialog.document.reviewChapterRepair(dialog.selectedOrdinals, rebuildContents.checked)
                        acknowledge.checked = false
                        dialog.stageRefusal = ""
                        repairScroll.reveal(dialog.plan.ok === true ? acknowledge : planError)
                    }
                }
                // Wraps beside the button rather than widening the body.
                Label {
                    objectName: "chapterRepairSummary"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    visible: dialog.plan.ok === true
                    text: (dialog.plan.removed || []).length + " records removed; " + (dialog.plan.records || []).length
                          + " target records"
                    color: Theme.accent
                }
            }

            Label {
                id: planError
                Layout.fillWidth: true
                visible: dialog.plan.ok === false
                text: dialog.plan.error || "Repair cannot be reviewed."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: dialog.plan.ok === true
                spacing: 6

                Label {
                    text: "Records and nested metadata to delete"
                    font.weight: Font.Bold
                    color: Theme.warning
                }
                Label {
                    visible: (dialog.plan.removed || []).length === 0
                    text: "No original records removed. A new contents record will be created."
                    color: Theme.secondary
                }
                // Qt 6.4 layouts keep a freed delegate of a Repeater that is
                // their direct child when its model changes while the dialog
                // is hidden, and crash on the next resize: the Column holds
                // the delegates instead.
                Column {
                    id: removedColumn
                    Layout.fillWidth: true
                    spacing: 6

                    Repeater {
                        model: dialog.plan.removed || []

                        // Its lines are prose and IDs: they break between
                        // words, an overlong ID only where it must.
                        delegate: Label {
                            required property var modelData

                            readonly property var record: modelData.record || ({})

                            objectName: "chapterRepairRemoved" + modelData.sourceIndex
                            width: removedColumn.width
                            text: {
                                const lines = ["#" + modelData.sourceIndex + " · " + (record.kind || "Protected") + " · "
                                               + (record.elementId || record.reason || "Unknown ID"),
                                               String(modelData.cause || "")]
                                if ((record.extraFrames || "").length > 0)
                                    lines.push("Embedded metadata: " + record.extraFrames.length + " encoded characters")
                                if ((record.children || []).length > 0)
                                    lines.push("Contents links: " + record.children.join(", "))
                                return lines.join("\n")
                            }
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.warning
                        }
                    }
                }

                Label {
                    text: "Target chapter hierarchy"
                    font.weight: Font.Bold
                    color: Theme.text
                }
                ChapterHierarchy {
                    objectName: "chapterRepairTargetGraph"
                    Layout.fillWidth: true
                    graphHeight: 160
                    document: ({ chapters: dialog.plan.records || [], filePath: dialog.document.filePath || "",
                                 tagVersionLabel: "Rebuilt draft" })
                }
                ChromeCheckBox {
                    id: acknowledge
                    objectName: "chapterRepairAcknowledge"
                    Layout.fillWidth: true
                    text: "I reviewed every listed removal and the complete rebuilt contents target"
                    enabled: dialog.plan.ok === true
                    // Wraps within the dialog.
                    contentItem: Label {
                        leftPadding: acknowledge.indicator.width + acknowledge.spacing
                        text: acknowledge.text
                        wrapMode: Text.Wrap
                        verticalAlignment: Text.AlignVCenter
                        color: acknowledge.enabled ? Theme.text : Theme.secondary
                    }
                }
                Label {
                    id: refusal
                    objectName: "chapterRepairRefusal"
                    Layout.fillWidth: true
                    visible: dialog.stageRefusal !== ""
                    text: dialog.stageRefusal
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.error
                }
            }
        }
    }

    footer: DialogButtonBox {
        background: Rectangle { color: "transparent" }

        ChromeButton {
            id: closeButton
            objectName: "chapterRepairCancelButton"
            text: dialog.document.busy ? "Cancel Check" : "Close"
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: {
                if (dialog.document.busy)
                    dialog.document.cancelOperation()
                else
                    dialog.close()
            }
        }
        ChromeButton {
            id: stageButton
            objectName: "chapterRepairStageButton"
            text: "Stage Reviewed Repair"
            primary: true
            enabled: dialog.plan.ok === true && acknowledge.checked && !dialog.document.busy
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: {
                const review = Object.assign({}, dialog.plan)
                review.acknowledged = true
                if (dialog.document.stageChapterRepair(review)) {
                    dialog.close()
                } else {
                    dialog.stageRefusal = dialog.document.error || dialog.document.status
                    repairScroll.reveal(refusal)
                }
            }
        }
    }
}
