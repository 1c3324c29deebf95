import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The "Batch Metadata" dialog: keep, set, clear or clean each of the seven
// fields across the selected or all loaded files, preview the per-file
// review and apply it. The batch session does all checking and writing.
Popup {
    id: editor

    required property var batch
    required property var document
    property var operations: ({})
    readonly property bool confirming: batchConfirmation.visible

    readonly property var fieldRows: [
        { key: "title", label: "Title" }, { key: "artist", label: "Artist" },
        { key: "album", label: "Album" }, { key: "year", label: "Year" },
        { key: "track", label: "Track" }, { key: "genre", label: "Genre" },
        { key: "comment", label: "Comment" }
    ]
    readonly property var actionNames: ["keep", "set", "clear", "clean"]
    readonly property var placeholders: ["Keep each file’s own value", "New value", "Remove this field",
                                         "Clean each file’s own text"]
    readonly property bool backups: document.settings !== undefined && document.settings.backupBeforeWrite === true

    function changeField(key, action, value) {
        const copy = Object.assign({}, operations)
        if (action === "keep")
            delete copy[key]
        else
            copy[key] = { action: action, value: value }
        operations = copy
        batch.invalidate()
    }

    // The label of a field row, as the review names the field by its key.
    function fieldLabel(key) {
        const row = fieldRows.find(entry => entry.key === key)
        return row !== undefined ? row.label : String(key)
    }

    function joined(values, empty) {
        return values && values.length > 0 ? values.join(" · ") : empty
    }

    // Most files one batch takes, and how many the chosen scope holds.
    readonly property int batchLimit: 128
    readonly property int scopeCount: batchScope.currentIndex === 1 ? document.files.length
                                                                     : batch.selectedPaths.length

    // The field labels' column: 65 px, or the widest label where the text is
    // larger, so that no label runs under its action box.
    readonly property real labelWidth: {
        // Named so that the width follows the font: the measures are calls.
        labelMetrics.font
        let widest = 65
        for (let i = 0; i < fieldRows.length; ++i)
            widest = Math.max(widest, Math.ceil(labelMetrics.advanceWidth(fieldRows[i].label)))
        return widest
    }
    readonly property FontMetrics labelMetrics: FontMetrics { font: editor.font }

    // A greyed Apply gives the keyboard to the review, where the written rows
    // are read (or to Close while it is empty).
    readonly property FocusHandOff applyHandOff: FocusHandOff {
        control: applyButton
        next: batchReviewList
        fallback: closeButton
        question: batchConfirmation
    }

    objectName: "batchEditor"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(980, (parent ? parent.width : 1020) - 40)
    // The window's height: the more of the review is in sight, the fewer
    // rows a user scrolls past.
    height: (parent ? parent.height : 840) - 40
    modal: true
    // Escape reaches a popup only while it holds the focus.
    focus: true
    padding: 20
    closePolicy: batch.busy ? Popup.NoAutoClose : Popup.CloseOnEscape
    onClosed: batch.cancelConfirmation()

    Overlay.modal: Rectangle { color: "#99080B0D" }
    background: Rectangle { color: Theme.card; radius: 18; border.color: Theme.border }

    Connections {
        target: editor.batch
        function onChanged() {
            if (editor.batch.confirmationPending && editor.visible)
                batchConfirmation.open()
            else if (!editor.batch.confirmationPending)
                batchConfirmation.close()
        }
    }

    // The body above and the buttons at the foot, which stay in sight:
    // where the window is too short for the body's parts at their least
    // (larger text, a screen at a large scale), the body scrolls.
    contentItem: ColumnLayout {
        spacing: column.spacing

        Flickable {
            id: batchPage
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: column.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: EdgeScrollBar { id: batchPageBar }

            readonly property FocusFollow keyboard: FocusFollow { flickable: batchPage }
        }

        // The note beside the buttons where it has the room for its text,
        // else above them.
        ActionRow {
            id: bottomRow
            Layout.fillWidth: true
            sign: batchBusy
            note: workNote
            buttons: [closeButton, applyButton]
            room: editor.availableWidth
            BusyIndicator {
                id: batchBusy
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                visible: editor.batch.busy
                running: editor.batch.busy
            }
            // Where a running job stands once it has counted a file; the
            // backups note otherwise.
            Label {
                id: workNote
                objectName: "batchWorkNote"
                text: editor.batch.busy && editor.batch.progressText !== ""
                      ? editor.batch.progressText
                      : editor.backups ? "Complete original backups enabled" : "Original backups disabled in Settings"
                color: Theme.secondary
                wrapMode: Text.Wrap
            }
            ChromeButton {
                id: closeButton
                text: editor.batch.busy ? "Cancel Work" : "Close"
                onClicked: editor.batch.busy ? editor.batch.cancel() : editor.close()
            }
            ChromeButton {
                id: applyButton
                objectName: "applyBatchButton"
                primary: true
                text: "Apply to " + editor.batch.readyCount + " File(s)"
                enabled: editor.batch.reviewed && editor.batch.readyCount > 0 && !editor.batch.busy
                onClicked: editor.batch.requestApply()
            }
        }
    }

    ColumnLayout {
        id: column
        parent: batchPage.contentItem
        width: batchPage.width - batchPageBar.room
        height: Math.max(batchPage.height, Layout.minimumHeight)
        spacing: 14

        Label {
            id: titleLabel
            text: "Batch Metadata"
            color: Theme.text
            font.pixelSize: Theme.fontSize(20)
            font.weight: Font.DemiBold
        }

        RowLayout {
            id: scopeRow
            Layout.fillWidth: true
            Label { text: "Apply to"; color: Theme.text }
            ChoiceBox {
                id: batchScope
                objectName: "batchScope"
                Layout.fillWidth: true
                enabled: !editor.batch.busy
                Accessible.name: "Batch file scope"
                model: ["Selected files (" + editor.batch.selectedPaths.length + ")",
                        "All loaded files (" + editor.document.files.length + ")"]
                onActivated: editor.batch.invalidate()
            }
        }

        // Where more files are loaded than one batch takes, the limit is
        // said under the choice (a warning once chosen).
        Label {
            id: scopeLimit
            objectName: "batchScopeLimit"
            Layout.fillWidth: true
            visible: editor.document.files.length > editor.batchLimit
            text: "Choose between 1 and 128 files for one batch."
            color: editor.scopeCount > editor.batchLimit ? Theme.warning : Theme.secondary
            wrapMode: Text.WordWrap
        }

        Label {
            id: noteLabel
            Layout.fillWidth: true
            text: "Only the fields you choose will change. Keep leaves each file’s value intact."
            color: Theme.secondary
            wrapMode: Text.WordWrap
        }

        // Every row whole where the body has the room for them and for at
        // least 100 px of the review below; else as many whole rows as fit
        // (100 px at least, where the body has that room), the rest
        // scrolling under a scroll bar that stays shown. Where not even two
        // rows fit (larger text in a small window), every row is shown and
        // the body scrolls to them, and so does every row of the review,
        // rather than a box of one row scrolling inside a scrolling body.
        // A row that Tab reaches scrolls into view.
        ScrollBox {
            id: batchFieldsScroll
            objectName: "batchFieldsScroll"

            // The least height of the review where it scrolls in its own box.
            readonly property real reviewLeast: 100
            readonly property real rowsHeight: fieldColumn.implicitHeight
            readonly property real room: batchPage.height - titleLabel.implicitHeight - scopeRow.implicitHeight
                                         - noteLabel.implicitHeight - headingRow.implicitHeight
                                         - statusLabel.implicitHeight - 6 * column.spacing - reviewLeast
                                         - (scopeLimit.visible ? scopeLimit.implicitHeight + column.spacing : 0)
            readonly property real shownHeight: {
                if (rowsHeight <= room)
                    return rowsHeight
                let whole = 0
                let rows = 0
                for (let i = 0; i < fieldRepeater.count; ++i) {
                    const row = fieldRepeater.itemAt(i)
                    if (row && row.y + row.height <= room) {
                        whole = Math.max(whole, row.y + row.height)
                        ++rows
                    }
                }
                return rows >= 2 ? Math.max(whole, Math.min(100, room)) : rowsHeight
            }
            readonly property bool overflows: rowsHeight > shownHeight
            // Every part stands whole on the body, which scrolls to them.
            readonly property bool bodyScrolls: shownHeight > Math.max(0, room) + 0.5
            readonly property FocusFollow keyboard: FocusFollow { flickable: batchFieldsScroll.contentItem }

            Layout.fillWidth: true
            Layout.preferredHeight: shownHeight
            Layout.minimumHeight: shownHeight
            Layout.maximumHeight: shownHeight
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            rightPadding: overflows ? ScrollBar.vertical.width + 6 : 0
            // The wheel over rows that do not scroll here scrolls the body.
            wheelEnabled: overflows
            Component.onCompleted: {
                contentItem.boundsBehavior = Flickable.StopAtBounds
                contentItem.interactive = Qt.binding(() => overflows)
            }

            ColumnLayout {
                id: fieldColumn
                width: batchFieldsScroll.availableWidth
                spacing: 6

                Repeater {
                    id: fieldRepeater
                    model: editor.fieldRows
                    delegate: RowLayout {
                        id: fieldRow
                        required property var modelData
                        // Tab to one of its controls brings the whole row into view.
                        readonly property bool revealWhole: true
                        Layout.fillWidth: true
                        spacing: 10

                        Label {
                            Layout.preferredWidth: editor.labelWidth
                            text: fieldRow.modelData.label
                            color: Theme.text
                        }
                        ChoiceBox {
                            id: actionBox
                            objectName: "batchAction_" + fieldRow.modelData.key
                            Layout.preferredWidth: editor.width < 700 ? 130 : 155
                            enabled: !editor.batch.busy
                            Accessible.name: fieldRow.modelData.label + " batch action"
                            model: ["Keep", "Set", "Clear", "Clean spacing"]
                            onActivated: index => editor.changeField(fieldRow.modelData.key, editor.actionNames[index],
                                                                     valueField.text)
                        }
                        DarkField {
                            id: valueField
                            objectName: "batchValue_" + fieldRow.modelData.key
                            Layout.fillWidth: true
                            enabled: !editor.batch.busy && actionBox.currentIndex === 1
                            Accessible.name: fieldRow.modelData.label + " batch value"
                            placeholderText: editor.placeholders[actionBox.currentIndex]
                            onTextEdited: if (preeditText === "")
                                editor.changeField(fieldRow.modelData.key, editor.actionNames[actionBox.currentIndex], text)
                            onPreeditTextChanged: if (preeditText === "")
                                editor.changeField(fieldRow.modelData.key, editor.actionNames[actionBox.currentIndex], text)
                        }
                    }
                }
            }
        }

        // The heading, the summary, the filter and the preview on one line
        // where they fit; else the filter and the preview below.
        ActionRow {
            id: headingRow
            Layout.fillWidth: true
            note: headingCell
            noteLeast: reviewHeading.implicitWidth + headingCell.spacing
                       + Math.min(summaryMetrics.advanceWidth(reviewSummary.text),
                                  24 * summaryMetrics.averageCharacterWidth) + 1
            buttons: [batchReviewFilter, reviewButton]
            room: editor.availableWidth - batchPageBar.room

            FontMetrics {
                id: summaryMetrics
                font: reviewSummary.font
            }
            RowLayout {
                id: headingCell
                spacing: 10
                Label {
                    id: reviewHeading
                    text: "File review"
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(17)
                    font.weight: Font.DemiBold
                }
                // How many rows have each status, once the job has ended:
                // every count reads whole, on a further line where the filter
                // beside it leaves too little room.
                Label {
                    id: reviewSummary
                    objectName: "batchReviewSummary"
                    Layout.fillWidth: true
                    text: editor.batch.busy ? "" : editor.batch.statusSummary
                    textFormat: Text.PlainText
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
            }
            // The rows to look at without scrolling past every ready one:
            // those that will not be written as reviewed, or were not.
            ReviewFilter {
                id: batchReviewFilter
                objectName: "batchReviewFilter"
                rows: editor.batch.rows
                settled: ["Ready", "Written", "Unchanged"]
            }
            ChromeButton {
                id: reviewButton
                objectName: "reviewBatchButton"
                text: "Preview Changes"
                enabled: !editor.batch.busy && !editor.document.busy && editor.scopeCount <= editor.batchLimit
                onClicked: editor.batch.review(batchScope.currentIndex === 1, editor.operations)
            }
        }

        // Tab reaches the review (a ring shows) once it has rows, and the
        // keys then move it.
        ListView {
            id: batchReviewList
            objectName: "batchReviewList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: standsWhole ? Math.max(batchFieldsScroll.reviewLeast, contentHeight)
                                              : batchFieldsScroll.reviewLeast
            clip: true
            spacing: 6
            model: batchReviewFilter.shownRows
            boundsBehavior: Flickable.StopAtBounds
            // Where the body scrolls, the rows stand on it whole.
            readonly property bool standsWhole: batchFieldsScroll.bodyScrolls
            interactive: !standsWhole
            activeFocusOnTab: count > 0
            Accessible.name: "File review"
            ScrollBar.vertical: EdgeScrollBar { id: reviewBar }
            // Its keys move the body where the rows stand on it.
            readonly property KeyScroll keys: KeyScroll {
                flickable: batchReviewList.standsWhole ? batchPage : batchReviewList
            }
            Keys.onPressed: event => keys.handle(event)

            FocusRing { view: batchReviewList }

            Label {
                anchors.centerIn: parent
                visible: batchReviewList.count === 0
                text: editor.batch.rows.length === 0 ? "Preview to see each file’s changes."
                                                     : batchReviewFilter.emptyText
                color: Theme.secondary
            }

            // A card a row, as compact as its content allows so that several
            // rows are in sight at once: the file's name, its place (the
            // backup's path once there is one, else the folder; either
            // elided in the middle), its status and message on the first
            // line, then one line for each field it changes.
            delegate: Rectangle {
                id: card
                required property var modelData
                readonly property string backupPath: modelData.backupPath !== undefined ? modelData.backupPath : ""
                objectName: "batchReviewRow"
                width: batchReviewList.width - reviewBar.room
                height: cardColumn.implicitHeight + 6
                radius: 8
                color: Theme.entry
                border.color: Theme.border

                ColumnLayout {
                    id: cardColumn
                    x: 10
                    y: 3
                    width: parent.width - 20
                    spacing: 0

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        // The name takes what it needs, up to most of the line;
                        // the place what the status and the message leave.
                        Label {
                            id: nameLabel
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            Layout.minimumWidth: Math.min(Math.ceil(implicitWidth), cardColumn.width / 3)
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            text: card.modelData.name
                            textFormat: Text.PlainText
                            font.weight: Font.DemiBold
                            color: Theme.text
                            elide: Text.ElideMiddle
                        }
                        Label {
                            objectName: card.backupPath !== "" ? "batchBackupPath" : "batchRowFolder"
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            Layout.preferredWidth: Math.min(implicitWidth, cardColumn.width / 4)
                            text: card.backupPath !== "" ? card.backupPath : card.modelData.folder
                            textFormat: Text.PlainText
                            color: Theme.secondary
                            elide: Text.ElideMiddle
                        }
                        Label {
                            Layout.alignment: Qt.AlignTop
                            Layout.minimumWidth: implicitWidth
                            text: card.modelData.status
                            textFormat: Text.PlainText
                            color: card.modelData.status === "Ready" || card.modelData.status === "Written"
                                   ? Theme.accent : Theme.secondary
                        }
                        // A long message wraps rather than lose its end.
                        Label {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: Math.min(Math.ceil(implicitWidth), cardColumn.width * 0.45)
                            visible: text !== ""
                            text: card.modelData.message
                            textFormat: Text.PlainText
                            color: Theme.secondary
                            wrapMode: Text.WordWrap
                        }
                    }
                    Repeater {
                        model: card.modelData.changes
                        delegate: RowLayout {
                            id: changeRow
                            required property var modelData
                            readonly property string before: "Before: " + editor.joined(modelData.before, "(Empty)")
                            readonly property string after: "After: " + editor.joined(modelData.after, "(Clear)")
                            Layout.fillWidth: true
                            spacing: 14
                            Label {
                                Layout.preferredWidth: editor.labelWidth
                                text: editor.fieldLabel(changeRow.modelData.field)
                                textFormat: Text.PlainText
                                color: Theme.accent
                                elide: Text.ElideRight
                            }
                            // Before and after share the line, each eliding
                            // its own end when both do not fit.
                            Label {
                                Layout.fillWidth: true
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                text: changeRow.before
                                textFormat: Text.PlainText
                                color: Theme.accent
                                elide: Text.ElideRight
                            }
                            Label {
                                Layout.fillWidth: true
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                text: changeRow.after
                                textFormat: Text.PlainText
                                color: Theme.accent
                                elide: Text.ElideRight
                            }
                            Item { Layout.fillWidth: true }
                        }
                    }
                    Label {
                        visible: card.modelData.cdg === true && editor.document.settings.warnCdg === true
                        text: "Paired CDG stays unchanged; metadata edits keep audio timing."
                        color: Theme.warning
                    }
                }
            }
        }

        Label {
            id: statusLabel
            objectName: "batchStatus"
            Layout.fillWidth: true
            text: editor.batch.status
            textFormat: Text.PlainText
            color: Theme.secondary
            wrapMode: Text.WordWrap
        }
    }

    Dialog {
        id: batchConfirmation
        objectName: "batchConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, (parent ? parent.width : 600) - 40)
        modal: true
        padding: 20
        closePolicy: Popup.CloseOnEscape
        title: "Write batch metadata?"
        onOpened: cancelBatchConfirmation.forceActiveFocus()
        onRejected: editor.batch.cancelConfirmation()

        Overlay.modal: Rectangle { color: "#99080B0D" }
        background: Rectangle { color: Theme.card; radius: 18; border.color: Theme.border }
        header: Label {
            text: batchConfirmation.title
            leftPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(18)
            font.weight: Font.DemiBold
        }

        contentItem: ColumnLayout {
            spacing: 10
            Label {
                Layout.fillWidth: true
                text: "Write the reviewed changes to " + editor.batch.readyCount + " file(s)?"
                color: Theme.text
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: editor.backups ? "A complete original backup will be kept beside each changed file."
                                     : "Backups are disabled. These writes replace the selected files."
                color: Theme.secondary
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: "Blocked and unchanged files will be skipped. Cancellation stops remaining files; completed writes are retained."
                color: Theme.secondary
                wrapMode: Text.WordWrap
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                ChromeButton {
                    id: cancelBatchConfirmation
                    objectName: "cancelBatchConfirmation"
                    text: "Cancel"
                    onClicked: {
                        editor.batch.cancelConfirmation()
                        batchConfirmation.close()
                    }
                }
                ChromeButton {
                    objectName: "confirmBatchButton"
                    primary: true
                    text: "Write Metadata"
                    onClicked: {
                        batchConfirmation.close()
                        editor.batch.confirmApply()
                    }
                }
            }
        }
    }
}
