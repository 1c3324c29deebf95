import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The list of opened files at the left edge. It marks the current file,
// moves between files, and in the Meta and Files workspaces selects files for
// batch work (check boxes, Ctrl-click, Shift-click, Ctrl+A).
Item {
    id: rail

    required property var document
    required property var batch
    property bool selectionMode: false
    property bool alwaysVisible: false
    property string selectionLabel: "Meta"
    property bool navigationAllowed: true
    property bool active: true

    signal batchRequested()

    readonly property var files: document.files !== undefined && document.files !== null ? document.files : []
    readonly property var selected: batch && batch.selectedPaths ? batch.selectedPaths : []

    // The file a plain click asked to open. Its row becomes the batch
    // selection once the document stands on it, so a file that fails to open
    // (or an open called off at the unsaved-changes question) is never marked
    // beside the file the form still belongs to.
    property string openingPath: ""

    Connections {
        target: rail.document
        ignoreUnknownSignals: true
        function onOperationFinished(kind, succeeded) {
            if (kind !== "open")
                return
            const path = rail.openingPath
            rail.openingPath = ""
            const index = rail.document.currentFileIndex
            if (succeeded && path !== "" && index >= 0 && rail.document.files[index].path === path)
                rail.batch.select(index, false, false)
        }
    }

    // The widest the rail may be: what the window leaves beside the
    // controls of its header.
    property real widthLimit: Infinity
    // Whether the rail is shown: in Files, and elsewhere with several files.
    readonly property bool shown: active && (alwaysVisible || files.length > 1)
    // The narrowest the rail is while it is shown.
    readonly property int leastWidth: 208
    // The width of the rail while it is shown: 208, or wider where larger
    // text needs it for its button on one line beside the column's 12 px
    // margins, as far as `widthLimit` allows; the button's label wraps
    // beyond.
    readonly property int openWidth: Math.max(leastWidth, Math.floor(Math.min(Math.ceil(batchButton.oneLineWidth) + 24,
                                                                              widthLimit)))

    objectName: "fileRail"
    implicitWidth: shown ? openWidth : 0
    Layout.preferredWidth: implicitWidth
    Layout.minimumWidth: 0
    Layout.fillHeight: true
    visible: shown || width > 0
    clip: true

    Behavior on implicitWidth {
        NumberAnimation { duration: Theme.reducedMotion ? 0 : 180; easing.type: Easing.OutCubic }
    }

    Surface {
        anchors.fill: parent
        tone: "sunken"
    }

    // The hint at the foot of the rail while that leaves the list the room
    // for its rows, or three of them where it has more; else (larger text,
    // a short window) after the rows, inside the list, so that the rows
    // come first.
    readonly property bool hintWanted: {
        const rows = fileList.count
        const rowsHeight = fileList.contentHeight - (fileList.footerItem ? fileList.footerItem.height : 0)
        // The list's height with the hint in it.
        const room = fileList.height + (hintBelow.visible ? hintBelow.height + railColumn.spacing : 0)
        return rows > 0 && room - hintBelow.implicitHeight - railColumn.spacing
                           < Math.min(rowsHeight, 3 * rowsHeight / rows)
    }
    // Follows `hintWanted` a turn later: the move changes the list's height
    // and content, which the wish is measured on.
    property bool hintInList: false
    function placeHint() {
        Qt.callLater(() => { hintInList = hintWanted })
    }
    onHintWantedChanged: placeHint()
    Component.onCompleted: placeHint()

    // `name` with the places marked where a line may break between its
    // parts (a zero-width space): before a dot, so the extension stays
    // whole, and after an underscore or a hyphen. A name breaks nowhere
    // else but between words.
    function breakable(name) {
        return String(name).replace(/(?!^)(?=\.)/g, "\u200B").replace(/([_-])(?=.)/g, "$1\u200B")
    }

    // What the keys do and what a drop does, under the rows.
    component Hint: Label {
        // Off macOS the key is only Ctrl.
        text: "F1 Previous · F2 Next\nDrop audio files to add"
              + (!rail.selectionMode ? ""
                 : Qt.platform.os === "osx" ? "\nCmd/Ctrl-click · Shift-click" : "\nCtrl-click · Shift-click")
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(11)
        lineHeight: 1.4
        wrapMode: Text.WordWrap
    }

    ColumnLayout {
        id: railColumn
        x: 12
        y: 12
        width: rail.openWidth - 24
        height: parent.height - 24
        spacing: 12

        // The title and the count at its right end. Anchored rather than
        // laid out in a row: a row kept the count at the size of the text
        // before the text size changed.
        Item {
            Layout.fillWidth: true
            implicitHeight: Math.max(railTitle.implicitHeight, railCount.implicitHeight)
            Label {
                id: railTitle
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: "Files"
                color: Theme.text
                font.pixelSize: Theme.fontSize(17)
                font.weight: Font.DemiBold
            }
            Label {
                id: railCount
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: rail.files.length
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
        }

        ListView {
            id: fileList
            objectName: "fileList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            model: rail.files
            currentIndex: rail.document.currentFileIndex
            keyNavigationEnabled: false
            activeFocusOnTab: true
            Accessible.name: "audio files"
            Accessible.role: Accessible.List
            ScrollBar.vertical: EdgeScrollBar { id: fileListBar }
            footer: rail.hintInList ? hintFooter : null

            Component {
                id: hintFooter
                Item {
                    objectName: "railHintInList"
                    // Clear of the bar whether or not it shows: a width that
                    // followed the bar would follow this hint's own height.
                    width: fileList.width - fileListBar.width
                    implicitHeight: hintText.implicitHeight + railColumn.spacing
                    Hint {
                        id: hintText
                        y: railColumn.spacing
                        width: parent.width
                    }
                }
            }

            // The row kept whole in view: the current file's, or that of a
            // file a step failed to open. The list places a row it has not
            // made yet by an estimate of the rows' heights, so the row is
            // shown again as it is made and as its height and place settle
            // (a name fitted to its lines, the rows above it made), until
            // the user scrolls the list.
            readonly property int stepIndex: rail.document.listIndex !== undefined ? rail.document.listIndex : currentIndex
            property bool followsStep: true
            onStepIndexChanged: followStep()
            onCurrentIndexChanged: followStep()
            onCountChanged: showStep()
            onHeightChanged: showStep()
            onMovementStarted: followsStep = false
            Connections {
                target: fileListBar
                function onPressedChanged() {
                    if (fileListBar.pressed)
                        fileList.followsStep = false
                }
            }
            function followStep() {
                followsStep = true
                showStep()
            }
            function showStep() {
                if (followsStep)
                    Qt.callLater(placeStep)
            }
            // Scrolls just enough to show the step's row whole, as it is
            // laid out now.
            function placeStep() {
                const index = stepIndex
                if (!followsStep || index < 0 || index >= count)
                    return
                let row = itemAtIndex(index)
                if (!row) {
                    positionViewAtIndex(index, ListView.Contain)
                    row = itemAtIndex(index)
                }
                if (!row)
                    return
                if (row.y + row.height > contentY + height)
                    contentY = row.y + row.height - height
                if (row.y < contentY)
                    contentY = row.y
            }

            Keys.onShortcutOverride: event => {
                if (rail.selectionMode && rail.navigationAllowed && event.matches(StandardKey.SelectAll))
                    event.accepted = true
            }
            Keys.onPressed: event => {
                if (!rail.navigationAllowed)
                    return
                if (event.key === Qt.Key_Up) {
                    rail.document.navigateFiles(-1)
                } else if (event.key === Qt.Key_Down) {
                    rail.document.navigateFiles(1)
                } else if (event.key === Qt.Key_Home) {
                    rail.document.selectFile(0)
                } else if (event.key === Qt.Key_End) {
                    rail.document.selectFile(count - 1)
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    rail.document.selectFile(currentIndex)
                } else if (rail.selectionMode && event.matches(StandardKey.SelectAll)) {
                    rail.batch.selectAll()
                } else {
                    return
                }
                event.accepted = true
            }

            delegate: ItemDelegate {
                id: row

                required property var modelData
                required property int index
                readonly property bool current: index === rail.document.currentFileIndex
                readonly property bool batchSelected: rail.selected.indexOf(modelData.path) >= 0
                // Why the file failed to open, when it did.
                readonly property string failure: rail.document.openFailures
                                                  && rail.document.openFailures[modelData.path] !== undefined
                                                  ? rail.document.openFailures[modelData.path] : ""

                // The current file, and in selection mode the batch selection.
                highlighted: current || (rail.selectionMode && batchSelected)
                // The bar passes over the row's right padding, which widens
                // to keep the name clear of it.
                width: fileList.width
                rightPadding: Math.max(padding, fileListBar.room + 3)
                // Taller only where larger text needs it for a two-line name
                // and its state word.
                height: Math.max(62, implicitHeight)
                onHeightChanged: if (index === fileList.stepIndex) fileList.showStep()
                onYChanged: if (index === fileList.stepIndex) fileList.showStep()
                padding: 9
                enabled: rail.navigationAllowed
                focusPolicy: Qt.NoFocus
                hoverEnabled: true
                Accessible.name: modelData.name + (current ? ", current file" : "")
                Accessible.description: failure !== "" ? modelData.path + "\n" + failure : modelData.path
                ToolTip.visible: hovered && fileList.activeFocus
                ToolTip.delay: 700
                ToolTip.text: Accessible.description

                background: Rectangle {
                    radius: 7
                    color: row.highlighted ? Theme.selection : row.hovered ? Theme.card : "transparent"
                    border.width: row.current && fileList.activeFocus ? 2 : 0
                    border.color: Theme.accent
                }

                contentItem: RowLayout {
                    spacing: 6
                    ChromeCheckBox {
                        objectName: "batchSelect_" + row.index
                        visible: rail.selectionMode
                        checked: row.batchSelected
                        focusPolicy: Qt.NoFocus
                        Accessible.name: "Select " + row.modelData.name + " for batch metadata"
                        // The session decides; the box shows its answer.
                        onClicked: {
                            rail.batch.select(row.index, true, false)
                            checked = Qt.binding(() => row.batchSelected)
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            id: nameLabel
                            objectName: "fileName_" + row.index
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.fontSize(12)
                            font.weight: row.current ? Font.Medium : Font.Normal
                            color: row.current ? Theme.accent : Theme.text
                            // Up to two lines, broken only between words and
                            // the parts of a name; a longer name loses a run
                            // from its middle, so its start and its end (the
                            // extension) stay.
                            wrapMode: Text.WordWrap
                            maximumLineCount: 2
                        }
                        TextFit {
                            label: nameLabel
                            source: rail.breakable(row.modelData.name)
                            lines: 2
                            wrapMode: Text.WordWrap
                        }
                        Label {
                            objectName: "fileState_" + row.index
                            text: row.current ? (rail.document.dirty ? "Modified" : "Current file")
                                              : row.failure !== "" ? "Could not open" : "Audio"
                            color: !row.current && row.failure !== "" ? Theme.error : Theme.secondary
                            font.pixelSize: Theme.fontSize(10)
                        }
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    anchors.leftMargin: rail.selectionMode ? 40 : 0
                    enabled: rail.navigationAllowed
                    onClicked: mouse => {
                        fileList.forceActiveFocus()
                        const ctrl = (mouse.modifiers & Qt.ControlModifier) !== 0
                        const shift = (mouse.modifiers & Qt.ShiftModifier) !== 0
                        if (rail.selectionMode && (ctrl || shift || row.current))
                            rail.batch.select(row.index, ctrl, shift)
                        else if (rail.selectionMode)
                            rail.openingPath = row.modelData.path
                        if (!(rail.selectionMode && (ctrl || shift)))
                            rail.document.selectFile(row.index)
                    }
                }
            }
        }

        Label {
            visible: rail.selectionMode
            Layout.fillWidth: true
            text: rail.selected.length + " selected for " + rail.selectionLabel
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        ChromeButton {
            id: batchButton
            objectName: "railBatchButton"
            // Its label and the padding: the longer label fits the rail's
            // 208 at the default text size.
            implicitWidth: Math.max(36, contentItem.implicitWidth + leftPadding + rightPadding)
            wrapText: true
            visible: rail.selectionMode
            Layout.fillWidth: true
            text: rail.selectionLabel === "Files" ? "Use Selected Files" : "Batch Edit…"
            enabled: rail.navigationAllowed
            onClicked: rail.batchRequested()
        }

        Hint {
            id: hintBelow
            objectName: "railHint"
            visible: !rail.hintInList
            Layout.fillWidth: true
        }
    }
}
