import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Files workspace: "Smart Filenames". The panel builds the rename rules
// and the scope; the rename session checks, previews, renames and undoes.
Item {
    id: panel

    required property var document
    required property var batch
    required property var renamer
    property var rules: ({})
    property int ruleTab: 0
    // The document's status or error answers a command given here that it
    // refused at once (a selection of files it does not take): it is shown
    // at the foot of the panel, in sight at every window size.
    property bool answerShown: false
    readonly property bool modalOpen: renameConfirmation.visible

    // A greyed Apply gives the keyboard to the review, where the renamed
    // rows are read (or to Undo while it is empty).
    readonly property FocusHandOff applyHandOff: FocusHandOff {
        control: applyNamesButton
        next: renameReviewList
        fallback: undoNamesButton
        question: renameConfirmation
    }
    readonly property bool narrowLayout: width < 820

    function previewNames() {
        renamer.review(renameScope.currentIndex, rules)
    }
    function selectScope(index) {
        renameScope.currentIndex = index
        renamer.invalidate()
    }
    function setRule(key, value) {
        const copy = Object.assign({}, rules)
        copy[key] = value
        rules = copy
        renamer.invalidate()
    }
    function presetIndex() {
        const template = rules.template
        if (template === undefined || template === "")
            return 0
        if (template === "%a - %t")
            return 1
        if (template === "%n - %a - %t")
            return 2
        return 3
    }

    objectName: "filesPanel"

    Connections {
        target: panel.renamer
        function onChanged() {
            if (panel.renamer.confirmationPending)
                renameConfirmation.open()
            else
                renameConfirmation.close()
        }
    }

    component TextRule: ColumnLayout {
        id: textRule
        required property string key
        required property string label
        property string hint: ""
        Layout.fillWidth: true
        spacing: 4
        Label {
            Layout.fillWidth: true
            text: textRule.label
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
        DarkField {
            objectName: "nameRule_" + textRule.key
            Layout.fillWidth: true
            enabled: !panel.document.busy
            placeholderText: textRule.hint
            Accessible.name: textRule.label
            text: panel.rules[textRule.key] !== undefined ? panel.rules[textRule.key] : ""
            onTextEdited: if (preeditText === "") panel.setRule(textRule.key, text)
            onPreeditTextChanged: if (preeditText === "" && text !== (panel.rules[textRule.key] || ""))
                panel.setRule(textRule.key, text)
        }
    }

    component NumberRule: RowLayout {
        id: numberRule
        required property string key
        required property string label
        property int initial: 0
        property int maximum: 1024
        Layout.fillWidth: true
        Label { Layout.fillWidth: true; text: numberRule.label; color: Theme.text; wrapMode: Text.WordWrap }
        ChromeSpinBox {
            objectName: "nameRule_" + numberRule.key
            Layout.preferredWidth: 120
            editable: true
            from: 0
            to: numberRule.maximum
            enabled: !panel.document.busy
            Accessible.name: numberRule.label
            value: panel.rules[numberRule.key] !== undefined ? panel.rules[numberRule.key] : numberRule.initial
            onValueModified: panel.setRule(numberRule.key, value)
        }
    }

    // As wide as its text where the page has the room, else as wide as the
    // page, its text wrapping.
    component CheckRule: ChromeCheckBox {
        required property string key
        Layout.fillWidth: true
        Layout.maximumWidth: implicitWidth
        enabled: !panel.document.busy
        checked: panel.rules[key] === true
        onToggled: panel.setRule(key, checked)
    }

    component ChoiceRule: ChoiceBox {
        id: choiceRule
        required property string key
        required property var values
        property string fallback: values[0]
        enabled: !panel.document.busy
        currentIndex: Math.max(0, values.indexOf(panel.rules[key] !== undefined ? panel.rules[key] : fallback))
        onActivated: index => panel.setRule(key, values[index])
    }

    // The status and the actions stay at the foot of the panel, in reach in
    // the smallest window; the rules and the review above them scroll.
    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        // Below the height that the cards need at their smallest, the page
        // scrolls instead of letting the cards run into the buttons.
        Flickable {
            id: pageScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: Math.max(height, page.implicitHeight)
            boundsBehavior: Flickable.StopAtBounds
            clip: contentHeight > height
            interactive: contentHeight > height
            ScrollBar.vertical: EdgeScrollBar { id: pageBar }

            // What Tab reaches on the page (and in the rules inside it) comes into view.
            readonly property FocusFollow keyboard: FocusFollow { flickable: pageScroll }

            ColumnLayout {
                id: page
                width: pageScroll.width - pageBar.room
                height: pageScroll.contentHeight
                spacing: 12

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: "Smart Filenames"
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(22)
                        font.weight: Font.DemiBold
                    }
                    Item { Layout.fillWidth: true }
                    ChromeButton {
                        text: "Reset Rules"
                        enabled: !panel.document.busy
                        onClicked: {
                            panel.rules = ({})
                            panel.renamer.invalidate()
                        }
                    }
                }

                SurfaceCard {
                    objectName: "filesCurrentFileCard"
                    Layout.fillWidth: true
                    padding: 12
                    RowLayout {
                        anchors.fill: parent
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { text: "Current file"; color: Theme.secondary; font.pixelSize: Theme.fontSize(11) }
                            Label {
                                objectName: "filesCurrentFileName"
                                Layout.fillWidth: true
                                text: panel.document.loaded ? panel.document.fileName : "No audio file open"
                                textFormat: Text.PlainText
                                color: Theme.text
                                font.pixelSize: Theme.fontSize(16)
                                font.weight: Font.DemiBold
                                elide: Text.ElideMiddle
                            }
                            Label {
                                id: currentPath
                                objectName: "filesCurrentFilePath"
                                Layout.fillWidth: true
                                visible: panel.document.loaded
                                text: panel.document.filePath
                                textFormat: Text.PlainText
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(11)
                                elide: Text.ElideMiddle
                                HoverHandler { id: pathHover }
                                ToolTip.visible: pathHover.hovered
                                ToolTip.text: panel.document.filePath
                            }
                        }
                        Label {
                            visible: panel.document.loaded
                            text: panel.document.dirty ? "Modified" : "Editing"
                            color: panel.document.dirty ? Theme.warning : Theme.accent
                            font.pixelSize: Theme.fontSize(12)
                        }
                    }
                }

                Label {
                    Layout.fillWidth: true
                    text: "Open Audio… or drop audio files anywhere in this window to add them to the left rail."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    Label { text: "Apply to"; color: Theme.text }
                    ChoiceBox {
                        id: renameScope
                        objectName: "renameScope"
                        Layout.fillWidth: true
                        enabled: !panel.document.busy
                        Accessible.name: "Rename file scope"
                        model: ["Current file", "Selected files (" + panel.batch.selectedPaths.length + ")",
                                "All loaded files (" + panel.document.files.length + ")"]
                        onActivated: panel.renamer.invalidate()
                    }
                    ChromeButton {
                        objectName: "previewNamesButton"
                        text: "Preview"
                        enabled: !panel.document.busy && panel.document.files.length > 0
                        onClicked: panel.previewNames()
                    }
                }

                Label {
                    Layout.fillWidth: true
                    text: "Change names in their current folders. Extensions, metadata and audio stay intact."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }

                SplitView {
                    id: split
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // The smallest the two cards may be, side by side or stacked.
                    Layout.minimumHeight: panel.narrowLayout
                                          ? rulesCard.SplitView.preferredHeight + 10 + reviewCard.SplitView.minimumHeight
                                          : Math.max(rulesCard.least, reviewCard.SplitView.minimumHeight)
                    Layout.preferredHeight: Layout.minimumHeight
                    orientation: panel.narrowLayout ? Qt.Vertical : Qt.Horizontal
                    handle: Item { implicitWidth: 10; implicitHeight: 10 }

                    SurfaceCard {
                        id: rulesCard
                        // The least height that shows the tabs and a rule
                        // (its label and its field) at the text size.
                        readonly property real least: topPadding + bottomPadding + filenameRuleTabs.implicitHeight
                                                      + 8 + startingName.implicitHeight + 8 + startingChoice.implicitHeight
                                                      + 8 + templateRule.implicitHeight
                        SplitView.preferredWidth: 360
                        SplitView.minimumWidth: panel.narrowLayout ? 0 : 290
                        SplitView.preferredHeight: Math.max(least, panel.height < 700 ? 145 : 350)
                        SplitView.minimumHeight: panel.narrowLayout ? least : 0
                        padding: 12

                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 8

                            ChromeTabBar {
                                id: filenameRuleTabs
                                objectName: "filenameRuleTabs"
                                Layout.fillWidth: true
                                currentIndex: panel.ruleTab
                                onCurrentIndexChanged: panel.ruleTab = currentIndex
                                ChromeTab { objectName: "nameRulesTab"; text: "Name" }
                                ChromeTab { objectName: "removeRulesTab"; text: "Remove" }
                                ChromeTab { objectName: "addRulesTab"; text: "Add" }
                            }

                            // Its bar shown while the rules continue below the card.
                            PageScroll {
                                id: filenameRulesScroll
                                objectName: "filenameRulesScroll"
                                Layout.fillWidth: true
                                Layout.fillHeight: true

                                StackLayout {
                                    width: filenameRulesScroll.availableWidth
                                    currentIndex: panel.ruleTab

                                    ColumnLayout {
                                        spacing: 8
                                        Label {
                                            id: startingName
                                            Layout.fillWidth: true
                                            text: "Starting name"
                                            color: Theme.text
                                            font.weight: Font.DemiBold
                                            wrapMode: Text.WordWrap
                                        }
                                        ChoiceBox {
                                            id: startingChoice
                                            objectName: "renameTemplatePreset"
                                            Layout.fillWidth: true
                                            enabled: !panel.document.busy
                                            Accessible.name: "Starting filename format"
                                            model: ["Original filename", "Artist – Title", "Track – Artist – Title",
                                                    "Custom metadata format"]
                                            currentIndex: panel.presetIndex()
                                            onActivated: index => {
                                                const current = panel.rules.template
                                                const custom = current !== undefined && current !== "" ? current : "%a - %t"
                                                panel.setRule("template", ["", "%a - %t", "%n - %a - %t", custom][index])
                                            }
                                        }
                                        TextRule { id: templateRule; key: "template"; label: "Metadata format (optional)"; hint: "%a - %t [%p] adds the saved Provider; %artist% - %title% also works" }
                                        TextRule { key: "find"; label: "Find"; hint: "Text or regular expression" }
                                        TextRule { key: "replace"; label: "Replace with"; hint: "Leave blank to remove matches" }
                                        CheckRule { objectName: "renameRegex"; key: "regex"; text: "Regex" }
                                        CheckRule { key: "matchCase"; text: "Match case" }
                                        CheckRule { key: "firstOnly"; text: "First match only" }
                                        Label {
                                            Layout.fillWidth: true
                                            visible: panel.rules.regex === true
                                            text: "Regex captures: $1 or ${name}. Use $$ for a literal $. Lookaround and pattern backreferences are unsupported."
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(11)
                                            wrapMode: Text.WordWrap
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            text: "Letter case"
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(12)
                                            wrapMode: Text.WordWrap
                                        }
                                        ChoiceRule {
                                            objectName: "renameCase"
                                            Layout.fillWidth: true
                                            Accessible.name: "Filename letter case"
                                            key: "case"
                                            values: ["keep", "lower", "upper", "title"]
                                            model: ["Keep case", "lowercase", "UPPERCASE", "Title Case"]
                                        }
                                        CheckRule { objectName: "renameCleanSpacing"; key: "cleanSpacing"; text: "Trim and collapse whitespace" }
                                    }

                                    ColumnLayout {
                                        spacing: 8
                                        Label {
                                            Layout.fillWidth: true
                                            text: "Remove characters"
                                            color: Theme.text
                                            font.weight: Font.DemiBold
                                            wrapMode: Text.WordWrap
                                        }
                                        NumberRule { key: "removeFirst"; label: "From beginning" }
                                        NumberRule { key: "removeLast"; label: "From end" }
                                        NumberRule { key: "removeAt"; label: "Starting position"; initial: 1 }
                                        NumberRule { key: "removeCount"; label: "Characters at position" }
                                        TextRule { key: "removeChars"; label: "Remove these characters everywhere"; hint: "For example: _[]" }
                                        TextRule { key: "trimChars"; label: "Strip these characters from the edges"; hint: "For example: _- " }
                                        ChoiceRule {
                                            objectName: "renameTrimSide"
                                            Layout.fillWidth: true
                                            Accessible.name: "Character trimming edge"
                                            key: "trimSide"
                                            values: ["both", "start", "end"]
                                            model: ["Both edges", "Beginning only", "End only"]
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            text: "Positions start at 1 and count Unicode code points. Removal follows search and replace."
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(11)
                                            wrapMode: Text.WordWrap
                                        }
                                    }

                                    ColumnLayout {
                                        spacing: 8
                                        TextRule { key: "prefix"; label: "Prefix" }
                                        TextRule { key: "suffix"; label: "Suffix (before extension)" }
                                        TextRule { key: "insert"; label: "Insert text" }
                                        NumberRule { key: "insertAt"; label: "Insert before position"; initial: 1; maximum: 1025 }
                                        Label {
                                            Layout.fillWidth: true
                                            text: "Numbering · loaded-file order"
                                            color: Theme.text
                                            font.weight: Font.DemiBold
                                            wrapMode: Text.WordWrap
                                        }
                                        ChoiceRule {
                                            objectName: "renameNumberSide"
                                            Layout.fillWidth: true
                                            Accessible.name: "Numbering position"
                                            key: "numberSide"
                                            values: ["none", "prefix", "suffix"]
                                            model: ["No numbering", "Number prefix", "Number suffix"]
                                        }
                                        NumberRule { key: "numberStart"; label: "Start at"; initial: 1; maximum: 999999 }
                                        NumberRule { key: "numberStep"; label: "Increment"; initial: 1; maximum: 999999 }
                                        NumberRule { key: "numberWidth"; label: "Minimum digits"; initial: 2; maximum: 8 }
                                        TextRule { key: "numberSeparator"; label: "Number separator"; hint: "For example: - " }
                                    }
                                }
                            }
                        }
                    }

                    SurfaceCard {
                        id: reviewCard
                        SplitView.fillWidth: true
                        SplitView.fillHeight: true
                        // Its heading, the summary and at least one whole row
                        // of the review at the text size.
                        SplitView.minimumHeight: Math.max(180, topPadding + bottomPadding + reviewHeading.implicitHeight + 8
                                                               + reviewSummary.implicitHeight + 8
                                                               + renameReviewList.Layout.minimumHeight)
                        // Wide enough for the review's filter, which reads whole.
                        SplitView.minimumWidth: Math.max(220, renameReviewFilter.Layout.minimumWidth + leftPadding + rightPadding)
                        padding: 12

                        // The window's text.
                        FontMetrics {
                            id: reviewMetrics
                            font.pixelSize: Theme.fontSize(13)
                        }

                        ColumnLayout {
                            anchors.fill: parent
                            spacing: 8
                            // The filter beside the title where both fit, else under it.
                            GridLayout {
                                id: reviewHeading
                                Layout.fillWidth: true
                                columns: previewTitle.implicitWidth + columnSpacing
                                         + renameReviewFilter.Layout.preferredWidth <= width ? 2 : 1
                                columnSpacing: 8
                                rowSpacing: 6
                                Label {
                                    id: previewTitle
                                    Layout.fillWidth: true
                                    text: panel.renamer.undoing ? "Undo review" : "Rename preview"
                                    color: Theme.text
                                    font.pixelSize: Theme.fontSize(17)
                                    font.weight: Font.DemiBold
                                }
                                // The lines that are blocked or were not renamed,
                                // each with its reason, without scrolling past the
                                // ready ones.
                                ReviewFilter {
                                    id: renameReviewFilter
                                    objectName: "renameReviewFilter"
                                    rows: panel.renamer.rows
                                    settled: ["Ready", "Renamed", "Unchanged"]
                                    // The lines it keeps come into view on the page.
                                    onActivated: pageScroll.keyboard.reveal(renameReviewList)
                                }
                            }
                            // How many lines have each status once a job has
                            // ended; the ready count before and meanwhile.
                            Label {
                                id: reviewSummary
                                objectName: "renameReviewSummary"
                                Layout.fillWidth: true
                                text: !panel.renamer.busy && panel.renamer.statusSummary !== ""
                                      ? panel.renamer.statusSummary : panel.renamer.readyCount + " ready"
                                textFormat: Text.PlainText
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(12)
                                wrapMode: Text.Wrap
                            }
                            // Tab reaches the review (a ring shows) once it has
                            // rows, and the keys then move it.
                            ListView {
                                id: renameReviewList
                                objectName: "renameReviewList"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                // A row of three lines, or the tallest row made
                                // at the list's width where that is taller.
                                Layout.minimumHeight: Math.max(3 * reviewMetrics.height + 26, tallestRow)
                                clip: true
                                spacing: 8
                                model: renameReviewFilter.shownRows

                                readonly property real tallestRow: {
                                    const rows = contentItem.children
                                    let tallest = 0
                                    for (let i = 0; i < rows.length; ++i) {
                                        if (rows[i].reviewLine === true && rows[i].visible)
                                            tallest = Math.max(tallest, rows[i].height)
                                    }
                                    return tallest
                                }
                                boundsBehavior: Flickable.StopAtBounds
                                activeFocusOnTab: count > 0
                                Accessible.name: "Rename review"
                                ScrollBar.vertical: EdgeScrollBar { id: reviewBar }
                                readonly property KeyScroll keys: KeyScroll { flickable: renameReviewList }
                                Keys.onPressed: event => keys.handle(event)

                                FocusRing { view: renameReviewList }

                                Label {
                                    anchors.centerIn: parent
                                    visible: renameReviewList.count === 0
                                    horizontalAlignment: Text.AlignHCenter
                                    text: renameReviewFilter.emptyText !== "" ? renameReviewFilter.emptyText
                                                                              : "Choose rules, then Preview.\nNo files change until you apply."
                                    color: Theme.secondary
                                }

                                delegate: Rectangle {
                                    id: line
                                    required property var modelData
                                    readonly property bool reviewLine: true
                                    width: renameReviewList.width - reviewBar.room
                                    height: lineColumn.implicitHeight + 20
                                    radius: 8
                                    color: Theme.entry
                                    border.color: Theme.border

                                    ColumnLayout {
                                        id: lineColumn
                                        x: 10
                                        y: 10
                                        width: parent.width - 20
                                        spacing: 3
                                        RowLayout {
                                            Layout.fillWidth: true
                                            Label {
                                                Layout.fillWidth: true
                                                text: line.modelData.before
                                                textFormat: Text.PlainText
                                                color: Theme.text
                                                wrapMode: Text.WrapAnywhere
                                            }
                                            Label {
                                                text: line.modelData.status
                                                textFormat: Text.PlainText
                                                color: line.modelData.status === "Ready" || line.modelData.status === "Renamed"
                                                       ? Theme.accent : Theme.secondary
                                            }
                                        }
                                        // A line refused before a new name was made has no
                                        // target to show: its message says why.
                                        Label {
                                            objectName: "renameReviewTarget"
                                            Layout.fillWidth: true
                                            visible: line.modelData.status !== "Blocked"
                                                     || line.modelData.target !== line.modelData.source
                                            text: "→ " + line.modelData.after
                                            textFormat: Text.PlainText
                                            color: Theme.accent
                                            wrapMode: Text.WrapAnywhere
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            text: line.modelData.folder
                                            textFormat: Text.PlainText
                                            color: Theme.secondary
                                            elide: Text.ElideMiddle
                                            HoverHandler { id: folderHover }
                                            ToolTip.visible: folderHover.hovered
                                            ToolTip.text: line.modelData.folder
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            visible: text !== ""
                                            text: line.modelData.message
                                            textFormat: Text.PlainText
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(12)
                                            wrapMode: Text.WordWrap
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            visible: text !== ""
                                            text: line.modelData.sidecar
                                            textFormat: Text.PlainText
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(12)
                                            wrapMode: Text.WrapAnywhere
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            visible: text !== ""
                                            text: line.modelData.actualPaths !== undefined ? line.modelData.actualPaths : ""
                                            textFormat: Text.PlainText
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(11)
                                            wrapMode: Text.WrapAnywhere
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        Label {
            objectName: "filesDocumentAnswer"
            Layout.fillWidth: true
            visible: panel.answerShown && text !== ""
            text: panel.document.error !== "" ? panel.document.error : panel.document.status
            textFormat: Text.PlainText
            color: panel.document.error !== "" ? Theme.error : Theme.secondary
            wrapMode: Text.WordWrap
        }

        Label {
            objectName: "renameStatus"
            Layout.fillWidth: true
            // No empty line while there is nothing to say.
            visible: text !== ""
            text: panel.renamer.status
            textFormat: Text.PlainText
            color: Theme.secondary
            wrapMode: Text.WordWrap
        }

        // The note and the buttons on one line where they fit, the note at
        // least as wide as its longest word; else the note above the
        // buttons, and the buttons one above the other where even the two
        // of them do not fit side by side (larger text in a small window).
        ActionRow {
            id: actionRow
            Layout.fillWidth: true
            Layout.preferredHeight: oneLine ? 40 : -1
            sign: busy
            note: workNote
            buttons: [undoNamesButton, applyNamesButton]
            noteLeast: {
                noteMetrics.font
                let widest = 0
                for (const word of workNote.text.split(/\s+/))
                    widest = Math.max(widest, noteMetrics.advanceWidth(word))
                return Math.ceil(widest) + 1
            }
            room: panel.width

            BusyIndicator {
                id: busy
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
                visible: panel.renamer.busy
                running: panel.renamer.busy
            }
            // Where a running job stands once it has counted a file; the
            // pairing note otherwise.
            Label {
                id: workNote
                objectName: "renameWorkNote"
                text: panel.renamer.busy && panel.renamer.progressText !== ""
                      ? panel.renamer.progressText
                      : panel.document.settings.renamePairedCdg === true ? "Paired CDG names stay together"
                                                                          : "Paired CDG renaming disabled in Settings"
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(11)
                wrapMode: Text.WordWrap
                FontMetrics {
                    id: noteMetrics
                    font: workNote.font
                }
            }
            ChromeButton {
                id: undoNamesButton
                objectName: "undoNamesButton"
                text: panel.renamer.busy ? "Cancel Work" : "Undo Last Rename…"
                description: "Review the latest rename in this app session before reversing it."
                enabled: panel.renamer.busy || (panel.renamer.canUndo && !panel.document.busy)
                onClicked: panel.renamer.busy ? panel.renamer.cancel() : panel.renamer.reviewUndo()
            }
            ChromeButton {
                id: applyNamesButton
                objectName: "applyNamesButton"
                primary: true
                text: (panel.renamer.undoing ? "Undo " : "Rename ") + panel.renamer.readyCount + " File(s)…"
                enabled: panel.renamer.reviewed && panel.renamer.readyCount > 0 && !panel.document.busy
                onClicked: panel.renamer.requestApply()
            }
        }
    }

    Dialog {
        id: renameConfirmation
        objectName: "renameConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, (parent ? parent.width : 600) - 40)
        modal: true
        padding: 20
        closePolicy: Popup.CloseOnEscape
        title: panel.renamer.undoing ? "Undo the reviewed renames?" : "Rename the reviewed files?"
        onRejected: panel.renamer.cancelConfirmation()

        // As every question before files change, it opens on Cancel: the
        // Enter that opened it, pressed again, changes nothing. Enter presses
        // the focused button.
        DialogKeys {
            popup: renameConfirmation
            first: cancelNames
        }

        Overlay.modal: Rectangle { color: "#99080B0D" }
        background: Rectangle { color: Theme.card; radius: 18; border.color: Theme.border }
        header: Label {
            text: renameConfirmation.title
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
                text: (panel.renamer.undoing ? "Restore the reviewed names of " : "Rename ")
                      + panel.renamer.readyCount + " audio file(s) in their current folders?"
                color: Theme.text
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: "File contents stay unchanged. Existing destinations are never overwritten. Check CDG pair changes in the preview. Cancellation stops remaining files; completed renames are retained."
                color: Theme.secondary
                wrapMode: Text.WordWrap
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                ChromeButton {
                    id: cancelNames
                    objectName: "cancelNamesConfirmation"
                    text: "Cancel"
                    onClicked: {
                        panel.renamer.cancelConfirmation()
                        renameConfirmation.close()
                    }
                }
                ChromeButton {
                    id: confirmNames
                    objectName: "confirmNamesButton"
                    primary: true
                    text: panel.renamer.undoing ? "Undo Renames" : "Rename Files"
                    onClicked: {
                        renameConfirmation.close()
                        panel.renamer.confirmApply()
                    }
                }
            }
        }
    }
}
