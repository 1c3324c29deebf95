import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The bundle editor of the Audio workspace: the multitrack timeline, the mix
// of the selected track, its EQ automation with the graphic EQ dialog, and
// the edit, preview, save and export buttons.
ColumnLayout {
    id: panel

    required property var session
    required property var editActions
    readonly property bool modalOpen: eqDialog.visible
    readonly property bool contextOpen: timeline.contextOpen === true
    readonly property bool idle: session.busy !== true
    readonly property var selectedRow: session.tracks && session.selectedTrack >= 0
                                       && session.selectedTrack < session.tracks.length
                                       ? session.tracks[session.selectedTrack] : null
    readonly property bool trackEditable: session.loaded === true && idle && selectedRow !== null
                                          && selectedRow.available === true

    signal saveRequested()
    signal exportRequested()

    spacing: 12

    function seconds(ms, decimals) {
        return (Number(ms) / 1000).toFixed(decimals)
    }

    Connections {
        target: panel.session
        function onOpened() { metrics.clearCalibration() }
        function onChanged() { eqPlot.requestPaint() }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.gap
        Label {
            text: "Bundle Timeline"
            color: Theme.text
            font.pixelSize: Theme.fontSize(20)
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            text: panel.seconds(panel.session.outputDuration, 3) + " s output · "
                  + panel.seconds(panel.session.sourceDuration, 3) + " s source"
            color: Theme.secondary
            elide: Text.ElideRight
        }
        ChromeSlider {
            id: zoomSlider
            objectName: "bundleZoom"
            from: 1
            to: 16
            value: 1
            Layout.preferredWidth: 130
            Accessible.name: "Bundle timeline zoom"
        }
    }

    WaveformTimeline {
        id: timeline
        objectName: "bundleTimeline"
        Layout.fillWidth: true
        Layout.minimumHeight: Math.max(200, 32 + 70 * panel.session.tracks.length)
        Layout.preferredHeight: Layout.minimumHeight
        editor: panel.session
        document: panel.session
        editActions: panel.editActions
        trackRows: panel.session.tracks
        zoom: zoomSlider.value
        onZoomRequested: value => zoomSlider.value = value
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8
        ChromeButton {
            objectName: "fitTimelineButton"
            text: "Fit Timeline"
            description: "Show the whole output timeline without changing your selection."
            enabled: panel.session.ready === true && panel.idle
            onClicked: timeline.fitTimeline()
        }
        ChromeButton {
            objectName: "zoomSelectionButton"
            text: "Zoom to Selection"
            description: "Center the selected range, up to 16× zoom."
            enabled: panel.session.ready === true && panel.idle
                     && panel.session.selectionStart < panel.session.selectionEnd
            onClicked: timeline.fitSelection()
        }
    }

    AudioMetrics {
        id: metrics
        Layout.fillWidth: true
        editor: panel.session
        busy: panel.session.busy === true
        sourceKey: panel.session.filePath + ":" + panel.session.selectedTrack
        processedLabel: "Analyze rendered mix"
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label { text: "Track"; color: Theme.text }
        ChoiceBox {
            id: trackSelector
            objectName: "bundleTrackSelector"
            Layout.preferredWidth: 220
            model: panel.session.tracks.map(row => row.name)
            currentIndex: panel.session.selectedTrack
            enabled: panel.idle
            Accessible.name: "Selected audio track"
            onActivated: index => panel.session.selectedTrack = index
        }
        ChromeCheckBox {
            objectName: "bundleTrackMute"
            text: "Mute"
            enabled: panel.trackEditable
            checked: panel.selectedRow !== null && panel.selectedRow.mute === true
            onToggled: panel.session.setTrackMix(panel.session.selectedTrack, checked,
                                                 panel.selectedRow.solo, panel.selectedRow.gainDb)
        }
        ChromeCheckBox {
            objectName: "bundleTrackSolo"
            text: "Solo"
            enabled: panel.trackEditable
            checked: panel.selectedRow !== null && panel.selectedRow.solo === true
            onToggled: panel.session.setTrackMix(panel.session.selectedTrack, panel.selectedRow.mute,
                                                 checked, panel.selectedRow.gainDb)
        }
        ChromeSpinBox {
            objectName: "bundleTrackGain"
            from: -60
            to: 12
            editable: true
            enabled: panel.trackEditable
            value: panel.selectedRow !== null ? Math.round(panel.selectedRow.gainDb) : 0
            Accessible.name: "Track gain in decibels"
            onValueModified: panel.session.setTrackMix(panel.session.selectedTrack, panel.selectedRow.mute,
                                                       panel.selectedRow.solo, value)
        }
        Label { text: "dB"; color: Theme.secondary }
        Item { Layout.fillWidth: true }
    }

    SurfaceCard {
        Layout.fillWidth: true
        implicitHeight: eqColumn.implicitHeight + 2 * Theme.padding

        ColumnLayout {
            id: eqColumn
            anchors.fill: parent
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Label {
                    text: "EQ Automation"
                    color: Theme.text
                    font.pixelSize: Theme.fontSize(14)
                    font.weight: Font.DemiBold
                }
                Label {
                    Layout.fillWidth: true
                    readonly property int points: panel.session.eqPoints.length
                    text: "15 bands · " + points + (points === 1 ? " point" : " points")
                          + " · follows source time through edits"
                    color: Theme.secondary
                    elide: Text.ElideRight
                }
                ChromeButton {
                    objectName: "bundleAddEq"
                    text: "EQ at Playhead…"
                    enabled: panel.session.eqWritable === true && panel.idle
                    onClicked: eqDialog.open()
                }
            }
            Canvas {
                id: eqPlot
                objectName: "bundleEqPlot"
                Layout.fillWidth: true
                Layout.preferredHeight: 58
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const span = Math.max(1, panel.session.outputDuration)
                    const middle = height / 2
                    ctx.strokeStyle = Theme.border
                    ctx.lineWidth = 1
                    ctx.beginPath()
                    ctx.moveTo(0, middle)
                    ctx.lineTo(width, middle)
                    ctx.stroke()
                    ctx.fillStyle = Theme.accent
                    const points = panel.session.eqPoints
                    for (let i = 0; i < points.length; ++i) {
                        const x = points[i].outputTime / span * width
                        ctx.beginPath()
                        ctx.moveTo(x, middle - 8)
                        ctx.lineTo(x + 6, middle)
                        ctx.lineTo(x, middle + 8)
                        ctx.lineTo(x - 6, middle)
                        ctx.closePath()
                        ctx.fill()
                    }
                    ctx.fillStyle = Theme.text
                    ctx.fillRect(panel.session.timelinePosition / span * width, 0, 1, height)
                }
                Connections {
                    target: panel.session
                    function onPositionChanged() { eqPlot.requestPaint() }
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: panel.session.eqPoints
                    ChromeButton {
                        required property var modelData
                        readonly property string secondsText: panel.seconds(modelData.sourceTime, 3)
                        text: secondsText + " s · Remove"
                        description: "Remove EQ point at source time " + secondsText + " seconds"
                        enabled: panel.idle && panel.session.eqWritable === true
                        onClicked: panel.session.removeEqPoint(modelData.sourceTime)
                    }
                }
            }
        }
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8
        ChromeButton { objectName: "bundleTrimButton"; action: panel.editActions.trim }
        ChromeButton { action: panel.editActions.cut }
        ChromeButton { action: panel.editActions.copy }
        ChromeButton { action: panel.editActions.paste }
        ChromeButton { action: panel.editActions.undo }
        ChromeButton { action: panel.editActions.redo }
        ChromeButton {
            text: "Reset"
            enabled: panel.session.loaded === true && panel.session.canUndo === true && panel.idle
            onClicked: panel.session.reset()
        }
        ChromeButton {
            objectName: "bundlePreviewButton"
            text: "Preview Mix"
            enabled: panel.session.loaded === true && panel.idle
            onClicked: panel.session.preview()
        }
        ChromeButton {
            objectName: "bundleSaveButton"
            primary: true
            text: "Save Bundle Copy…"
            enabled: panel.session.loaded === true && panel.idle
            onClicked: panel.saveRequested()
        }
        ChromeButton {
            objectName: "bundleExportButton"
            text: "Export Mix…"
            enabled: panel.session.loaded === true && panel.idle
            onClicked: panel.exportRequested()
        }
    }

    // The session's status, with a running job's Cancel, stands in the
    // window's bundle status bar, in sight however this panel is scrolled.

    Label {
        Layout.fillWidth: true
        text: "Trim, cut and paste move every track and CDG together. Bundle copies preserve original media and dry capture. Mix exports are audio only."
        color: Theme.secondary
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        Layout.fillWidth: true
        visible: panel.session.warnings.length > 0
        Label {
            Layout.fillWidth: true
            text: panel.session.warnings.join("\n")
            color: Theme.warning
            wrapMode: Text.Wrap
        }
        ChromeCheckBox {
            objectName: "bundleAllowUnsupported"
            text: "Preview without the unapplied effects listed above"
            enabled: panel.idle
            checked: panel.session.allowUnsupported === true
            onToggled: panel.session.allowUnsupported = checked
        }
    }

    Dialog {
        id: eqDialog
        objectName: "bundleEqDialog"
        parent: Overlay.overlay
        title: "Track EQ at Playhead"
        modal: true
        anchors.centerIn: parent
        width: Math.min(780, (parent ? parent.width : 820) - 40)
        // At most 610 px and the window's height less 40, and no taller than
        // what it shows, so no empty band stands above its buttons; its
        // body scrolls where it is taller.
        height: Math.min(610, implicitHeight, (parent ? parent.height : 650) - 40)
        padding: 20
        closePolicy: Popup.CloseOnEscape

        // Drawn as the window's other dialogs are: the window dimmed behind
        // it, and the title and the body on the dialog's own rounded card.
        Overlay.modal: Rectangle { color: "#99080B0D" }
        background: Rectangle {
            color: Theme.card
            radius: 14
            border.color: Theme.border
        }
        header: Label {
            text: eqDialog.title
            leftPadding: 20
            rightPadding: 20
            topPadding: 18
            color: Theme.text
            font.pixelSize: Theme.fontSize(18)
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        property var gains: []
        property var compareGains: []
        property bool locked: false

        function quantize(value) {
            const stepped = Math.floor(Number(value) * 2 + 0.5) / 2
            return Math.max(panel.session.eqMinimum, Math.min(panel.session.eqMaximum, stepped))
        }
        function bandGain(index, value) {
            const next = gains.slice()
            const q = quantize(value)
            for (let i = 0; i < next.length; ++i)
                if (locked || i === index)
                    next[i] = q
            gains = next
        }
        function mapped(fn) {
            const before = gains.slice()
            const next = []
            for (let i = 0; i < before.length; ++i)
                next.push(quantize(fn(before, i)))
            gains = next
        }
        function smooth() {
            mapped((g, i) => ((i > 0 ? g[i - 1] : g[i]) + 2 * g[i] + (i < g.length - 1 ? g[i + 1] : g[i])) / 4)
        }
        function normalize() {
            const mean = gains.reduce((a, b) => a + b, 0) / Math.max(1, gains.length)
            mapped((g, i) => g[i] - mean)
        }
        function tilt(amount) {
            mapped((g, i) => g[i] + (i / 14 - 0.5) * amount)
        }
        function shiftGroup(first, delta) {
            mapped((g, i) => i >= first && i < first + 5 ? (delta === null ? 0 : g[i] + delta) : g[i])
        }
        function swap() {
            if (compareGains.length !== 15) {
                compareGains = gains.slice()
                return
            }
            const current = gains.slice()
            gains = compareGains.slice()
            compareGains = current
        }
        function frequencyLabel(hz) {
            return hz < 1000 ? String(hz) : String(hz / 1000) + "k"
        }

        onAboutToShow: {
            gains = panel.session.eqBands.slice()
            compareGains = []
            locked = false
        }

        // The controls scroll, with the bar shown while they overflow; the
        // answers below them stay in sight.
        contentItem: DialogScroll {
            id: eqScroll
            objectName: "bundleEqScroll"

            ColumnLayout {
                id: eqColumnContent
                width: eqScroll.availableWidth
                spacing: 10
                Label {
                    Layout.fillWidth: true
                    text: "Hesk 15-band graphic EQ · ±12 dB · 0.5 dB steps\nSource "
                          + panel.seconds(panel.session.sourcePosition, 3) + " s. This point holds until the next one."
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    spacing: 8
                    Label { text: "Factory"; color: Theme.text }
                    ChoiceBox {
                        id: factory
                        objectName: "bundleEqFactory"
                        model: panel.session.eqPresets.map(preset => preset.name)
                        Accessible.name: "Hesk factory EQ preset"
                    }
                    ChromeButton {
                        objectName: "bundleEqLoadFactory"
                        text: "Load"
                        onClicked: eqDialog.gains = panel.session.eqPresets[factory.currentIndex].gains.slice()
                    }
                    ChromeCheckBox {
                        objectName: "bundleEqLock"
                        text: "Lock"
                        checked: eqDialog.locked
                        ToolTip.visible: hovered
                        ToolTip.text: "Moving one band sets all bands to the same gain."
                        onToggled: eqDialog.locked = checked
                    }
                    ChromeButton {
                        text: "Reset"
                        onClicked: eqDialog.mapped(() => 0)
                    }
                }
                // The bands share the dialog's width evenly, so their gain
                // and frequency labels stand apart; where fifteen columns
                // cannot hold the widest of them apart (large text in a
                // narrow window), the bands stand in three rows of five: Low,
                // Mid and High.
                GridLayout {
                    objectName: "bundleEqBands"
                    Layout.fillWidth: true
                    readonly property real widest: Math.max(widestGain.advanceWidth, widestFrequency.advanceWidth)
                    // Each band's share, with the spacing after it, holds
                    // the widest label and 6 px clear of the next one's.
                    // Counted on the body's width, which the dialog has as
                    // it opens, not on the grid's own, which comes with the
                    // body's layout: the first frame shows the rows that
                    // stay.
                    columns: (eqColumnContent.width + columnSpacing) / 15 >= widest + 6 ? 15 : 5
                    columnSpacing: 2
                    rowSpacing: 10
                    TextMetrics {
                        id: widestGain
                        font.pixelSize: Theme.fontSize(10)
                        text: "-12.0"
                    }
                    TextMetrics {
                        id: widestFrequency
                        font.pixelSize: Theme.fontSize(10)
                        text: "12.5k"
                    }
                    Repeater {
                        model: panel.session.eqFrequencies
                        ColumnLayout {
                            id: band
                            required property int index
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Layout.maximumWidth: Number.POSITIVE_INFINITY
                            spacing: 2
                            Label {
                                objectName: "bundleEqGain" + band.index
                                Layout.alignment: Qt.AlignHCenter
                                text: eqDialog.gains.length === 15 ? Number(eqDialog.gains[band.index]).toFixed(1) : "0"
                                color: Theme.text
                                font.pixelSize: Theme.fontSize(10)
                            }
                            ChromeSlider {
                                objectName: "bundleEqBand" + band.index
                                Layout.alignment: Qt.AlignHCenter
                                Layout.preferredHeight: 160
                                orientation: Qt.Vertical
                                from: panel.session.eqMinimum
                                to: panel.session.eqMaximum
                                stepSize: 0.5
                                value: eqDialog.gains.length === 15 ? eqDialog.gains[band.index] : 0
                                Accessible.name: band.modelData + " Hz EQ gain"
                                onMoved: eqDialog.bandGain(band.index, value)
                                TapHandler {
                                    acceptedButtons: Qt.LeftButton
                                    onDoubleTapped: eqDialog.bandGain(band.index, 0)
                                }
                            }
                            Label {
                                objectName: "bundleEqFrequency" + band.index
                                Layout.alignment: Qt.AlignHCenter
                                text: eqDialog.frequencyLabel(band.modelData)
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(10)
                            }
                        }
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    ChromeButton { objectName: "bundleEqStoreA"; text: "Store A"; onClicked: eqDialog.compareGains = eqDialog.gains.slice() }
                    ChromeButton { objectName: "bundleEqSwap"; text: "Swap A/B"; onClicked: eqDialog.swap() }
                    ChromeButton { objectName: "bundleEqSmooth"; text: "Smooth"; onClicked: eqDialog.smooth() }
                    ChromeButton { objectName: "bundleEqNormalize"; text: "Normalize"; onClicked: eqDialog.normalize() }
                    ChromeButton { objectName: "bundleEqDarker"; text: "Darker"; onClicked: eqDialog.tilt(-3) }
                    ChromeButton { objectName: "bundleEqBrighter"; text: "Brighter"; onClicked: eqDialog.tilt(3) }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: [{ label: "Low", first: 0 }, { label: "Mid", first: 5 }, { label: "High", first: 10 }]
                        Row {
                            required property var modelData
                            spacing: 4
                            ChromeButton { objectName: "bundleEq" + modelData.label + "Down"; text: modelData.label + " −"; onClicked: eqDialog.shiftGroup(modelData.first, -1) }
                            ChromeButton { objectName: "bundleEq" + modelData.label + "Up"; text: modelData.label + " +"; onClicked: eqDialog.shiftGroup(modelData.first, 1) }
                            ChromeButton { text: "Reset " + modelData.label; onClicked: eqDialog.shiftGroup(modelData.first, null) }
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "Double-click a band to reset. Store A keeps a comparison curve for this edit. Apply adds one undoable point; Preview Mix auditions the saved track curves."
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                }
            }
        }

        footer: Pane {
            padding: 20
            topPadding: 12
            background: null
            RowLayout {
                anchors.fill: parent
                spacing: 8
                Item { Layout.fillWidth: true }
                ChromeButton { objectName: "bundleEqCancel"; text: "Cancel"; onClicked: eqDialog.close() }
                ChromeButton {
                    objectName: "bundleApplyEq"
                    primary: true
                    text: "Apply EQ Point"
                    onClicked: {
                        panel.session.setEqPoint(eqDialog.gains)
                        eqDialog.close()
                    }
                }
            }
        }
    }
}
