import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Audio workspace body for the current file: the timeline, edit and
// selection rows, the selection analysis, the status area and the
// processing dialog. The file is never changed; export renders a new one.
ColumnLayout {
    id: panel

    required property var editor
    required property var document
    required property var editActions
    property bool autoPrepare: true
    // Whether the timeline's strip carries its object name (see WaveformTimeline).
    property bool timelineNamed: true

    readonly property bool modalOpen: processingDialog.visible
    readonly property bool contextOpen: timeline.contextOpen
    readonly property bool idle: document.busy !== true
    readonly property bool mac: Qt.platform.os === "osx"

    function timeLabel(ms) {
        return (Number(ms) / 1000).toFixed(3) + " s"
    }
    function prepareIfVisible() {
        if (visible && autoPrepare && document.loaded === true && document.busy !== true && editor.ready !== true)
            editor.prepare()
    }
    function openProcessing() {
        processingDialog.open()
    }

    // The height from the panel's top to the foot of its timeline, where
    // the panel is no taller than it asks.
    readonly property real timelineReach: headingRow.implicitHeight + spacing + timeline.implicitHeight

    spacing: Theme.gap

    onVisibleChanged: prepareIfVisible()
    Component.onCompleted: prepareIfVisible()

    // The editor drops the previous file's timeline in its own receiver of
    // the document change, which runs after this panel's handler: a change
    // that still finds a timeline prepares once the editor has dropped it.
    property bool prepareAfterDrop: false
    Connections {
        target: panel.document
        function onDocumentChanged() {
            metrics.clearCalibration()
            panel.prepareAfterDrop = panel.editor.ready === true
            panel.prepareIfVisible()
        }
    }
    Connections {
        target: panel.editor
        function onChanged() {
            if (!panel.prepareAfterDrop || panel.editor.ready === true)
                return
            panel.prepareAfterDrop = false
            panel.prepareIfVisible()
        }
    }

    RowLayout {
        id: headingRow
        Layout.fillWidth: true
        spacing: 12

        Label {
            objectName: "previewModeLabel"
            text: panel.document.processedPreview ? "Timeline · Processed preview" : "Timeline · Original preview"
            color: panel.document.processedPreview ? Theme.accent : Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            // In a narrow window this label and the lengths share the room
            // left beside the zoom control, each wrapping at its words,
            // rather than running under it.
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "audioLengths"
            Layout.fillWidth: true
            text: panel.editor.ready ? panel.timeLabel(panel.editor.sourceDuration) + " original · "
                                       + panel.timeLabel(panel.editor.outputDuration) + " output" : ""
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
        Label {
            text: "Zoom"
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
        }
        ChromeSlider {
            id: zoomSlider
            objectName: "timelineZoom"
            Layout.preferredWidth: 140
            from: 1
            to: 16
            value: 1
            Accessible.name: "Timeline zoom"
        }
    }

    WaveformTimeline {
        id: timeline
        objectName: "waveformTimeline"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 160
        editor: panel.editor
        document: panel.document
        editActions: panel.editActions
        zoom: zoomSlider.value
        stripNamed: panel.timelineNamed
        onZoomRequested: value => zoomSlider.value = value
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        ChromeButton {
            objectName: "fitTimelineButton"
            text: "Fit Timeline"
            description: "Show the whole output timeline without changing your selection."
            onClicked: timeline.fitTimeline()
        }
        ChromeButton {
            objectName: "zoomSelectionButton"
            text: "Zoom to Selection"
            description: "Center the selected range, up to 16× zoom."
            onClicked: timeline.fitSelection()
        }
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        Label {
            text: "Edit"
            // The column of 64 before the buttons, wider where larger text
            // needs it.
            width: Math.max(64, implicitWidth)
            height: Theme.controlHeight(36)
            verticalAlignment: Text.AlignVCenter
            color: Theme.text
            font.pixelSize: Theme.fontSize(20)
            font.weight: Font.DemiBold
        }
        ChromeButton {
            objectName: "buildWaveformButton"
            text: "Build Waveform"
            visible: panel.document.loaded === true && panel.editor.ready !== true && panel.idle
            onClicked: panel.editor.prepare()
        }
        ChromeButton {
            objectName: "trimAudioButton"
            action: panel.editActions.trim
            description: panel.mac ? "Trim to Selection (⌘T)" : "Trim to Selection (Ctrl+T)"
        }
        ChromeButton {
            objectName: "cutAudioButton"
            text: "Cut"
            enabled: panel.editor.canCopy && panel.idle
            description: panel.mac ? "Cut audio (⌘X)" : "Cut audio (Ctrl+X)"
            onClicked: panel.editor.cut()
        }
        ChromeButton {
            objectName: "copyAudioButton"
            text: "Copy"
            enabled: panel.editor.canCopy && panel.idle
            description: panel.mac ? "Copy audio (⌘C)" : "Copy audio (Ctrl+C)"
            onClicked: panel.editor.copySelection()
        }
        ChromeButton {
            objectName: "pasteAudioButton"
            text: "Paste"
            enabled: panel.editor.canPaste && panel.idle
            description: panel.mac ? "Paste audio (⌘V)" : "Paste audio (Ctrl+V)"
            onClicked: panel.editor.paste()
        }
        ChromeButton {
            objectName: "undoAudioButton"
            text: "Undo"
            enabled: panel.editor.canUndo && panel.idle
            onClicked: panel.editor.undo()
        }
        ChromeButton {
            objectName: "redoAudioButton"
            text: "Redo"
            enabled: panel.editor.canRedo && panel.idle
            onClicked: panel.editor.redo()
        }
        ChromeButton {
            objectName: "resetAudioButton"
            text: "Reset"
            enabled: panel.editor.ready && panel.idle && panel.editor.canUndo
            onClicked: panel.editor.reset()
        }
        ChromeButton {
            objectName: "audioProcessingButton"
            text: "Processing…"
            enabled: panel.editor.ready && panel.idle
            onClicked: panel.openProcessing()
        }
        ChromeButton {
            objectName: "previewEditsButton"
            text: "Preview Edits"
            enabled: panel.editor.ready && panel.idle
            onClicked: panel.editor.preview()
        }
        ChromeButton {
            objectName: "originalPreviewButton"
            text: "Original"
            visible: panel.document.processedPreview === true
            enabled: panel.idle
            onClicked: panel.editor.originalPreview()
        }
    }

    Label {
        objectName: "audioEffectsSummary"
        Layout.fillWidth: true
        visible: Number(panel.editor.gainDb) !== 0 || Number(panel.editor.fadeIn) > 0 || Number(panel.editor.fadeOut) > 0
        text: "Gain " + Number(panel.editor.gainDb).toFixed(2) + " dB · Fade in " + panel.timeLabel(panel.editor.fadeIn)
              + " · Fade out " + panel.timeLabel(panel.editor.fadeOut)
              + " · Applied to output; waveform shows source amplitudes in output order."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.Wrap
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        // One edge of the selection in seconds. A typed time is handed to the
        // editor when editing ends, also when the validator would not finish
        // it (beyond the output, empty), so a refusal shows its reason.
        component SecondsField: DarkField {
            id: field
            required property bool isStart
            readonly property real edge: Number(isStart ? panel.editor.selectionStart : panel.editor.selectionEnd)
            property bool typed: false

            // Hands a typed time to the editor; false when it refused it.
            function commit() {
                const taken = !typed || panel.editor.setSelectionEdge(isStart, text)
                typed = false
                text = Qt.binding(() => (field.edge / 1000).toFixed(3))
                return taken
            }
            // Return or Enter over a text the validator does not finish.
            function finishRefused(event) {
                event.accepted = !acceptableInput
                if (event.accepted)
                    commit()
            }

            width: 118
            enabled: panel.editor.ready === true && panel.idle
            text: (edge / 1000).toFixed(3)
            validator: DoubleValidator {
                bottom: 0
                top: Number(panel.editor.outputDuration) / 1000
                decimals: 3
                notation: DoubleValidator.StandardNotation
                locale: "C"
            }
            onTextEdited: typed = true
            // Enter over a time the editor takes leaves the keys to the
            // timeline, so that Trim and its other keys act on the new
            // selection; a refused time keeps the field.
            onAccepted: if (commit()) timeline.focusStrip()
            onEditingFinished: commit()
            onActiveFocusChanged: if (!activeFocus && !acceptableInput) commit()
            Keys.onReturnPressed: event => finishRefused(event)
            Keys.onEnterPressed: event => finishRefused(event)
        }

        Label {
            text: "Selection"
            height: Theme.controlHeight(36)
            verticalAlignment: Text.AlignVCenter
            color: Theme.text
        }
        SecondsField {
            objectName: "selectionStart"
            isStart: true
            Accessible.name: "Selection start in seconds"
        }
        Label {
            text: "to"
            height: Theme.controlHeight(36)
            verticalAlignment: Text.AlignVCenter
            color: Theme.secondary
        }
        SecondsField {
            objectName: "selectionEnd"
            isStart: false
            Accessible.name: "Selection end in seconds"
        }
        ChromeButton {
            text: "Mark In"
            enabled: panel.editor.ready && panel.idle
            onClicked: {
                const position = Number(panel.editor.timelinePosition)
                panel.editor.select(position, Math.max(position, Number(panel.editor.selectionEnd)))
            }
        }
        ChromeButton {
            text: "Mark Out"
            enabled: panel.editor.ready && panel.idle
            onClicked: panel.editor.select(panel.editor.selectionStart, panel.editor.timelinePosition)
        }
        ChromeButton {
            text: "Select All"
            enabled: panel.editor.ready && panel.idle
            onClicked: panel.editor.select(0, panel.editor.outputDuration)
        }
        ChromeButton {
            action: panel.editActions.previewSelection
        }
    }

    AudioMetrics {
        id: metrics
        Layout.fillWidth: true
        editor: panel.editor
        busy: panel.document.busy === true
        sourceKey: panel.document.filePath
        channelCount: panel.document.technical && panel.document.technical.channels
                      ? Number(panel.document.technical.channels) : 0
    }

    Label {
        Layout.fillWidth: true
        text: (panel.mac ? "⌘T Trim · ⌘X / ⌘C / ⌘V Cut / Copy / Paste · ⌘Z Undo"
                         : "Ctrl+T Trim · Ctrl+X / Ctrl+C / Ctrl+V Cut / Copy / Paste · Ctrl+Z Undo")
              + " · Type seconds + Enter for length · I / O Mark In / Out · Enter Play / Pause · right-click for more"
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        objectName: "audioStatusArea"
        Layout.fillWidth: true
        Layout.minimumHeight: 180
        spacing: 24

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            BusyIndicator {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                running: panel.document.busy === true
                visible: running
            }
            Label {
                objectName: "audioStatusText"
                Layout.fillWidth: true
                text: panel.editor.status
                textFormat: Text.PlainText
                color: Theme.secondary
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(Theme.fontSize(36) * 0.75)
            }
            ChromeButton {
                objectName: "cancelAudioJobButton"
                text: "Cancel"
                visible: panel.editor.busy === true
                onClicked: panel.editor.cancel()
            }
            ChromeButton {
                objectName: "exportAudioButton"
                action: panel.editActions.exportAudio
                primary: true
            }
        }
        Label {
            objectName: "audioPreservationText"
            Layout.fillWidth: true
            text: "Edits preserve your original. Export re-encodes audio with the standard metadata fields; artwork and CDG sidecars are not exported."
            color: Theme.secondary
            font.pixelSize: Math.round(Theme.fontSize(33) * 0.75)
            wrapMode: Text.Wrap
        }
    }

    Dialog {
        id: processingDialog
        objectName: "audioProcessingDialog"
        parent: Overlay.overlay
        modal: true
        title: "Audio Processing"
        anchors.centerIn: parent
        width: Math.min(510, (parent ? parent.width : 550) - 40)
        // Within the window: its body scrolls where the window is short.
        height: Math.min(implicitHeight, (parent ? parent.height : 600) - 40)
        padding: 20
        closePolicy: Popup.CloseOnEscape
        background: Surface { tone: "raised" }

        // Drawn as the window's other dialogs are: the window dimmed behind
        // it and the title on the dialog's own surface.
        Overlay.modal: Rectangle { color: "#99080B0D" }

        header: Label {
            text: processingDialog.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(18)
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        readonly property bool valid: gainField.acceptableInput && fadeInField.acceptableInput
                                      && fadeOutField.acceptableInput

        DialogKeys {
            popup: processingDialog
            accept: applyProcessing
            first: gainField
        }

        function applyDraft() {
            panel.editor.setEffects(Number(gainField.text), Math.round(Number(fadeInField.text) * 1000),
                                    Math.round(Number(fadeOutField.text) * 1000))
        }

        onAboutToShow: {
            gainField.text = Number(panel.editor.gainDb).toFixed(2)
            fadeInField.text = (Number(panel.editor.fadeIn) / 1000).toFixed(3)
            fadeOutField.text = (Number(panel.editor.fadeOut) / 1000).toFixed(3)
        }

        contentItem: DialogScroll {
            id: processingScroll
            background: null

            ColumnLayout {
                width: processingScroll.availableWidth
                spacing: 12

                Label {
                    Layout.fillWidth: true
                    text: "Reversible changes to the retained audio. Fades use output time, after cuts."
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
                GridLayout {
                    columns: 2
                    columnSpacing: 16
                    rowSpacing: 10

                    Label { text: "Gain (dB)"; color: Theme.text }
                    DarkField {
                        id: gainField
                        objectName: "audioGain"
                        Accessible.name: "Gain in decibels"
                        validator: DoubleValidator { bottom: -60; top: 24; decimals: 2; locale: "C"
                                                     notation: DoubleValidator.StandardNotation }
                    }
                    Label { text: "Fade in (seconds)"; color: Theme.text }
                    DarkField {
                        id: fadeInField
                        objectName: "audioFadeIn"
                        Accessible.name: "Fade in seconds"
                        validator: DoubleValidator { bottom: 0; top: Number(panel.editor.outputDuration) / 1000
                                                     decimals: 3; locale: "C"; notation: DoubleValidator.StandardNotation }
                    }
                    Label { text: "Fade out (seconds)"; color: Theme.text }
                    DarkField {
                        id: fadeOutField
                        objectName: "audioFadeOut"
                        Accessible.name: "Fade out seconds"
                        validator: DoubleValidator { bottom: 0; top: Number(panel.editor.outputDuration) / 1000
                                                     decimals: 3; locale: "C"; notation: DoubleValidator.StandardNotation }
                    }
                }
                // Says why Apply and Peak Normalize wait while a field is out of range.
                Label {
                    objectName: "audioProcessingRange"
                    Layout.fillWidth: true
                    visible: !processingDialog.valid
                    text: "Gain must be −60 to +24 dB; each fade must fit within output length."
                    color: Theme.warning
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Peak normalization measures every channel at the original sample rate, including fades, and replaces Gain. Exports that would clip are blocked."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.Wrap
                }
                // On one line where it fits, else the button below the choice.
                Flow {
                    Layout.fillWidth: true
                    spacing: 10
                    Label {
                        height: targetBox.height
                        verticalAlignment: Text.AlignVCenter
                        text: "Peak target"
                        color: Theme.text
                    }
                    ChoiceBox {
                        id: targetBox
                        objectName: "normalizeTarget"
                        model: ["−1 dBFS", "−3 dBFS", "−6 dBFS", "−12 dBFS"]
                        Accessible.name: "Peak normalization target"
                    }
                    ChromeButton {
                        objectName: "normalizeAudioButton"
                        text: "Peak Normalize"
                        enabled: processingDialog.valid && panel.idle
                        onClicked: {
                            processingDialog.applyDraft()
                            processingDialog.close()
                            panel.editor.normalize([-1, -3, -6, -12][targetBox.currentIndex])
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "This measures sample peaks; loudness matching and true-peak limiting are separate future tools. Preview Edits renders a temporary file without saving your draft."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(11)
                    wrapMode: Text.Wrap
                }
            }
        }

        footer: DialogButtonBox {
            padding: 20
            topPadding: 12
            alignment: Qt.AlignRight
            background: null
            ChromeButton {
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: processingDialog.close()
            }
            ChromeButton {
                id: applyProcessing
                objectName: "applyAudioProcessingButton"
                text: "Apply"
                primary: true
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                enabled: processingDialog.valid && panel.idle
                onClicked: {
                    processingDialog.applyDraft()
                    processingDialog.close()
                }
            }
        }
    }
}
