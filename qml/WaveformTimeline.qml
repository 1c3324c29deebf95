import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The output timeline of an edit: rail, waveform, clip joins, selection with
// grips and the playhead. Every change goes through the editor; every value
// shown is read back from it.
Item {
    id: timeline

    required property var editor
    required property var document
    required property var editActions
    property var trackRows: []
    property real zoom: 1
    // Controls are found by object name, so two strips of the same name (a
    // hidden file timeline behind a bundle's) would be ambiguous: a hidden
    // timeline's owner takes the name away while another one is in use.
    property bool stripNamed: true

    readonly property bool contextOpen: contextMenu.visible || lengthPopup.visible
    // Space held with the keyboard focus here pans the timeline (the
    // window's hand tool reads this mark on the focused item's way up).
    readonly property bool handToolArea: true
    readonly property bool panHeld: Window.window !== null && Window.window.timelinePanHeld === true
    readonly property bool interactive: editor.ready === true && document.busy !== true
    readonly property bool multitrack: trackRows !== undefined && trackRows !== null && trackRows.length > 0
    readonly property int rowCount: multitrack ? trackRows.length : 1
    readonly property real duration: Math.max(0, Number(editor.outputDuration))
    readonly property real stripWidth: strip.width

    signal zoomRequested(real value)

    // An entry of the context menu with its key hint.
    component Entry: MenuItem {
        id: entry
        property string hint: ""
        implicitHeight: Theme.controlHeight(32)
        leftPadding: 10
        rightPadding: 10
        contentItem: RowLayout {
            spacing: 20
            Label {
                Layout.fillWidth: true
                text: entry.text
                font.pixelSize: Theme.fontSize(13)
                color: entry.enabled ? Theme.text : Theme.secondary
                opacity: entry.enabled ? 1 : 0.45
            }
            Label {
                text: entry.hint
                visible: entry.hint !== ""
                font.pixelSize: Theme.fontSize(12)
                color: Theme.secondary
                opacity: entry.enabled ? 1 : 0.45
            }
        }
        background: Rectangle {
            radius: 4
            color: entry.highlighted ? Theme.selection : "transparent"
        }
    }

    function xAt(t) {
        return t / Math.max(1, duration) * stripWidth
    }
    function timeAt(x) {
        return Math.round(Math.max(0, Math.min(x, stripWidth)) / Math.max(1, stripWidth) * duration)
    }
    // The rail's marks over a strip `width` wide: evenly spaced output times
    // in seconds with as few decimals (one to three) as keep neighbouring
    // labels apart, and never more marks than milliseconds to name. None
    // until the duration is known: every label would read 0.0s.
    function railTicks(width) {
        const total = timeline.duration
        if (!(total > 0) || !(width > 0))
            return []
        const ticks = Math.max(1, Math.min(Math.max(2, Math.floor(width / 110)), Math.floor(total)))
        let labels = []
        for (let decimals = 1; decimals <= 3; ++decimals) {
            labels = []
            for (let i = 0; i <= ticks; ++i)
                labels.push((total * i / ticks / 1000).toFixed(decimals) + "s")
            if (labels.every((label, i) => i === 0 || label !== labels[i - 1]))
                break
        }
        return labels.map((label, i) => ({ x: width * i / ticks, text: label }))
    }
    function panTo(value) {
        viewport.contentX = Math.max(0, Math.min(value, Math.max(0, viewport.contentWidth - viewport.width)))
    }
    function wheelNavigate(event, localX) {
        if (!interactive) {
            event.accepted = false
            return
        }
        if (event.modifiers & Qt.ShiftModifier) {
            let delta = 0
            if (event.pixelDelta.x !== 0)
                delta = event.pixelDelta.x
            else if (event.pixelDelta.y !== 0)
                delta = event.pixelDelta.y
            else if (event.angleDelta.x !== 0)
                delta = event.angleDelta.x / 120 * 80
            else if (event.angleDelta.y !== 0)
                delta = event.angleDelta.y / 120 * 80
            panTo(viewport.contentX - delta)
        } else {
            const steps = event.pixelDelta.y !== 0 ? event.pixelDelta.y / 100 : event.angleDelta.y / 120
            const fraction = (viewport.contentX + localX) / Math.max(1, viewport.contentWidth)
            zoomRequested(Math.max(1, Math.min(16, zoom * Math.pow(1.25, steps))))
            panTo(fraction * viewport.contentWidth - localX)
        }
        event.accepted = true
    }
    function openContext(point) {
        if (!interactive)
            return
        contextMenu.x = Math.max(0, Math.min(point.x, width - contextMenu.width))
        contextMenu.y = Math.max(0, Math.min(point.y, height - contextMenu.implicitHeight))
        contextMenu.open()
    }
    function setLength(initialText) {
        if (!interactive)
            return
        lengthPopup.initialText = initialText
        lengthPopup.open()
    }
    // Gives the keyboard to the strip, whose keys and the window's audio
    // shortcuts then act on the timeline.
    function focusStrip() {
        strip.forceActiveFocus(Qt.OtherFocusReason)
    }
    function fitTimeline() {
        zoomRequested(1)
        panTo(0)
    }
    function fitSelection() {
        const start = Number(editor.selectionStart)
        const end = Number(editor.selectionEnd)
        if (end <= start)
            return
        zoomRequested(Math.max(1, Math.min(16, duration / (end - start) * 0.85)))
        panTo(start / Math.max(1, duration) * viewport.contentWidth - viewport.width * 0.075)
    }
    // A handle's edge moved to `value`, never leaving less than 1 ms.
    function moveEdge(isStart, value) {
        const start = Number(editor.selectionStart)
        const end = Number(editor.selectionEnd)
        if (isStart)
            editor.select(Math.max(0, Math.min(value, end - 1)), end)
        else
            editor.select(start, Math.max(start + 1, Math.min(value, duration)))
    }

    implicitHeight: 220

    Surface {
        anchors.fill: parent
        tone: "sunken"
        // The strip's keyboard focus shows as a ring around the timeline.
        active: strip.activeFocus
        border.width: strip.activeFocus ? 2 : 1
    }

    Flickable {
        id: viewport
        objectName: "timelineViewport"
        anchors.fill: parent
        anchors.margins: 12
        clip: true
        interactive: false
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width * timeline.zoom
        contentHeight: height
        onWidthChanged: timeline.panTo(contentX)
        onContentWidthChanged: timeline.panTo(contentX)
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

        Item {
            id: strip
            objectName: timeline.stripNamed ? "timelineContent" : ""
            width: viewport.contentWidth
            height: viewport.height
            activeFocusOnTab: true

            Accessible.role: Accessible.Slider
            Accessible.name: "Audio waveform timeline"
            Accessible.description: "Click or drag the time rail to scrub without changing the selection. Click outside the selection to place a selection point; drag outside to select. Drag inside the selection to slide the range; drag end handles to resize. Hold Space and drag to pan. Wheel zooms; Shift-wheel pans. Arrow keys scrub; I/O mark in/out. Enter plays/pauses. Delete removes selection without changing the clipboard. Type a duration in seconds and press Enter to set selection length. Secondary-click opens edit commands."

            Keys.onPressed: event => {
                const editor = timeline.editor
                const position = Number(editor.timelinePosition)
                if (event.key === Qt.Key_Left || event.key === Qt.Key_Right) {
                    editor.scrubOutput(position + (event.key === Qt.Key_Left ? -100 : 100))
                    event.accepted = true
                    return
                }
                if (event.key === Qt.Key_Delete) {
                    editor.removeSelection()
                    event.accepted = true
                    return
                }
                if (timeline.document.busy === true)
                    return
                if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && event.modifiers === Qt.ShiftModifier)) {
                    timeline.openContext(Qt.point(timeline.width / 2, timeline.height / 2))
                    event.accepted = true
                    return
                }
                if (event.modifiers & (Qt.ShiftModifier | Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                    return
                const typed = event.text
                if (typed.length === 1 && "0123456789.,".indexOf(typed) >= 0) {
                    timeline.setLength(typed)
                } else if (event.key === Qt.Key_Backspace) {
                    editor.removeSelection()
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    editor.togglePlayback()
                } else if (event.key === Qt.Key_I) {
                    editor.select(position, Math.max(position, Number(editor.selectionEnd)))
                } else if (event.key === Qt.Key_O) {
                    editor.select(Number(editor.selectionStart), position)
                } else if (event.key === Qt.Key_Home) {
                    editor.scrubOutput(0)
                } else if (event.key === Qt.Key_End) {
                    editor.scrubOutput(timeline.duration)
                } else if (event.key === Qt.Key_Escape) {
                    editor.select(position, position)
                } else {
                    return
                }
                event.accepted = true
            }

            Canvas {
                id: canvas
                anchors.fill: parent
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()

                Connections {
                    target: timeline.editor
                    function onChanged() { canvas.requestPaint() }
                }
                Connections {
                    target: Theme
                    function onHighContrastChanged() { canvas.requestPaint() }
                }

                onPaint: {
                    const ctx = getContext("2d")
                    const w = width
                    const h = height
                    ctx.reset()
                    ctx.clearRect(0, 0, w, h)
                    if (w <= 0 || h <= 0)
                        return
                    const duration = timeline.duration
                    ctx.strokeStyle = Theme.border
                    ctx.lineWidth = 1
                    ctx.beginPath()
                    ctx.moveTo(0, (h + 32) / 2)
                    ctx.lineTo(w, (h + 32) / 2)
                    ctx.stroke()

                    ctx.font = Theme.fontSize(11) + "px sans-serif"
                    for (const mark of timeline.railTicks(w)) {
                        const x = mark.x
                        ctx.fillStyle = Theme.secondary
                        ctx.fillText(mark.text, Math.min(w - 42, Math.max(0, x + 4)), 15)
                        ctx.strokeStyle = Theme.border
                        ctx.beginPath()
                        ctx.moveTo(x, 24)
                        ctx.lineTo(x, h)
                        ctx.stroke()
                    }

                    const rows = timeline.multitrack ? timeline.trackRows
                                                     : [{ peaks: timeline.editor.peaks, available: true, mute: false }]
                    const n = rows.length
                    for (let r = 0; r < n; ++r) {
                        const row = rows[r]
                        let middle, amplitude
                        if (timeline.multitrack) {
                            const step = (h - 24) / n
                            middle = 24 + (r + 0.5) * step
                            amplitude = Math.max(1, step * 0.34)
                            ctx.fillStyle = r === timeline.editor.selectedTrack ? "#233D35" : "#0D1215"
                            ctx.fillRect(0, 24 + r * step, w, step - 1)
                            ctx.fillStyle = Theme.secondary
                            ctx.fillText(String(row.name) + (row.available === false ? " · not captured" : ""), 8, 39 + r * step)
                        } else {
                            middle = (h + 32) / 2
                            amplitude = Math.max(1, (h - 64) / 2)
                        }
                        const peaks = row.peaks || []
                        const bins = peaks.length
                        if (bins === 0)
                            continue
                        ctx.strokeStyle = row.mute === true ? Theme.secondary : Theme.accent
                        ctx.lineWidth = Math.max(1, w / Math.max(1, bins) * 0.8)
                        ctx.beginPath()
                        for (let i = 0; i < bins; ++i) {
                            const x = (i + 0.5) * w / bins
                            const v = Number(peaks[i])
                            ctx.moveTo(x, middle - v * amplitude)
                            ctx.lineTo(x, middle + v * amplitude)
                        }
                        ctx.stroke()
                    }

                    if (duration > 0) {
                        const regions = timeline.editor.regions || []
                        ctx.strokeStyle = Theme.secondary
                        ctx.lineWidth = 1
                        ctx.setLineDash([3, 4])
                        for (let i = 0; i < regions.length; ++i) {
                            const start = Number(regions[i].start)
                            if (start <= 0)
                                continue
                            const x = start / duration * w
                            ctx.beginPath()
                            ctx.moveTo(x, 24)
                            ctx.lineTo(x, h)
                            ctx.stroke()
                        }
                        ctx.setLineDash([])
                    }
                }
            }

            Rectangle {
                objectName: "selectionBand"
                x: timeline.xAt(Number(timeline.editor.selectionStart))
                y: 24
                width: timeline.xAt(Number(timeline.editor.selectionEnd)) - x
                height: strip.height - 24
                visible: width > 0
                color: "#296FE7BC"
                border.color: Theme.accent
            }

            Item {
                objectName: "timelinePlayhead"
                visible: timeline.editor.ready === true
                x: Math.min(strip.width - 1, timeline.xAt(Number(timeline.editor.timelinePosition)))
                width: 1
                height: strip.height
                Rectangle { width: 1; height: parent.height; color: Theme.text }
                Rectangle { x: -3; width: 7; height: 5; radius: 1; color: Theme.text }
            }

            MouseArea {
                id: pointer
                objectName: "timelinePointerArea"
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                hoverEnabled: true
                preventStealing: true
                enabled: timeline.interactive

                // idle, pan, scrub, slidePending, sliding, selectPending, selecting
                property string gesture: "idle"
                property real anchorX: 0
                property real moveStart: 0
                property real moveEnd: 0
                property real pressViewportX: 0
                property real pressScroll: 0

                function insideSelection(x, y) {
                    const t = timeline.timeAt(x)
                    return y >= 24 && Number(timeline.editor.selectionStart) < Number(timeline.editor.selectionEnd)
                           && t > Number(timeline.editor.selectionStart) && t < Number(timeline.editor.selectionEnd)
                }
                function pickLane(y) {
                    if (!timeline.multitrack)
                        return
                    const lane = Math.floor((y - 24) / Math.max(1, strip.height - 24) * timeline.rowCount)
                    timeline.editor.selectedTrack = Math.max(0, Math.min(lane, timeline.rowCount - 1))
                }

                // A press inside the selection already holds it.
                cursorShape: gesture === "pan" || gesture === "slidePending" || gesture === "sliding"
                             ? Qt.ClosedHandCursor
                             : timeline.panHeld ? Qt.OpenHandCursor
                             : mouseY < 24 ? Qt.PointingHandCursor
                             : insideSelection(mouseX, mouseY) ? Qt.OpenHandCursor : Qt.CrossCursor

                onPressed: mouse => {
                    strip.forceActiveFocus()
                    if (mouse.button === Qt.RightButton) {
                        if (mouse.y >= 24)
                            timeline.openContext(mapToItem(timeline, mouse.x, mouse.y))
                        return
                    }
                    anchorX = mouse.x
                    moveStart = Number(timeline.editor.selectionStart)
                    moveEnd = Number(timeline.editor.selectionEnd)
                    pressViewportX = mouse.x - viewport.contentX
                    pressScroll = viewport.contentX
                    if (timeline.panHeld) {
                        gesture = "pan"
                        return
                    }
                    if (mouse.y < 24) {
                        gesture = "scrub"
                        timeline.editor.scrubOutput(timeline.timeAt(mouse.x))
                        return
                    }
                    pickLane(mouse.y)
                    gesture = insideSelection(mouse.x, mouse.y) ? "slidePending" : "selectPending"
                }
                onPositionChanged: mouse => {
                    if (!(mouse.buttons & Qt.LeftButton))
                        return
                    if (gesture === "pan") {
                        timeline.panTo(pressScroll + pressViewportX - (mouse.x - viewport.contentX))
                    } else if (gesture === "scrub") {
                        timeline.editor.scrubOutput(timeline.timeAt(mouse.x))
                    } else if (gesture === "slidePending" || gesture === "selectPending") {
                        if (Math.abs(mouse.x - anchorX) > 4)
                            gesture = gesture === "slidePending" ? "sliding" : "selecting"
                    }
                    if (gesture === "sliding") {
                        const delta = Math.max(-moveStart, Math.min(timeline.timeAt(mouse.x) - timeline.timeAt(anchorX),
                                                                    timeline.duration - moveEnd))
                        timeline.editor.select(moveStart + delta, moveEnd + delta)
                    } else if (gesture === "selecting") {
                        timeline.editor.select(timeline.timeAt(anchorX), timeline.timeAt(mouse.x))
                    }
                }
                onReleased: mouse => {
                    if (mouse.button !== Qt.LeftButton)
                        return
                    if (gesture === "scrub") {
                        timeline.editor.scrubOutput(timeline.timeAt(mouse.x))
                    } else if (gesture === "selectPending") {
                        const t = timeline.timeAt(mouse.x)
                        timeline.editor.select(t, t)
                    }
                    gesture = "idle"
                }
                onCanceled: gesture = "idle"
                onWheel: wheel => timeline.wheelNavigate(wheel, wheel.x - viewport.contentX)
            }

            Repeater {
                model: [true, false]

                Item {
                    id: handle
                    required property bool modelData
                    readonly property bool isStart: modelData
                    readonly property real boundary: timeline.xAt(Number(isStart ? timeline.editor.selectionStart
                                                                                 : timeline.editor.selectionEnd))

                    objectName: isStart ? "selectionStartHandle" : "selectionEndHandle"
                    visible: timeline.editor.ready === true
                             && Number(timeline.editor.selectionStart) < Number(timeline.editor.selectionEnd)
                    enabled: timeline.document.busy !== true && !timeline.panHeld
                    activeFocusOnTab: visible && enabled
                    x: Math.max(0, Math.min(boundary - 16, strip.width - 32))
                    y: 24
                    width: 32
                    height: Math.max(0, strip.height - 32)
                    z: 2

                    Accessible.role: Accessible.Slider
                    Accessible.name: isStart ? "Selection start" : "Selection end"
                    Accessible.description: "Drag to resize. Arrow keys adjust by 10 milliseconds; Shift adjusts by 100 milliseconds."

                    Keys.onPressed: event => {
                        const start = Number(timeline.editor.selectionStart)
                        const end = Number(timeline.editor.selectionEnd)
                        const edge = isStart ? start : end
                        const step = (event.modifiers & Qt.ShiftModifier) ? 100 : 10
                        if (event.key === Qt.Key_Left)
                            timeline.moveEdge(isStart, edge - step)
                        else if (event.key === Qt.Key_Right)
                            timeline.moveEdge(isStart, edge + step)
                        else if (event.key === Qt.Key_Home)
                            timeline.moveEdge(isStart, isStart ? 0 : start + 1)
                        else if (event.key === Qt.Key_End)
                            timeline.moveEdge(isStart, isStart ? end - 1 : timeline.duration)
                        else
                            return
                        event.accepted = true
                    }

                    Rectangle {
                        x: handle.boundary - handle.x - 1
                        width: 2
                        height: parent.height
                        color: Theme.accent
                    }
                    Rectangle {
                        objectName: handle.isStart ? "selectionStartGrip" : "selectionEndGrip"
                        width: 18
                        height: 32
                        radius: 5
                        x: Math.max(0, Math.min(handle.boundary - handle.x - 9, handle.width - 18))
                        y: handle.isStart ? 0 : handle.height - 32
                        color: Theme.accent
                        border.width: handle.activeFocus ? 2 : 1
                        border.color: handle.activeFocus ? Theme.text : Theme.accentText
                        Row {
                            anchors.centerIn: parent
                            spacing: 3
                            Rectangle { width: 1; height: 12; color: Theme.accentText }
                            Rectangle { width: 1; height: 12; color: Theme.accentText }
                        }
                    }

                    MouseArea {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        y: handle.isStart ? 0 : parent.height / 2
                        height: parent.height / 2
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        preventStealing: true
                        cursorShape: Qt.SizeHorCursor

                        property real grabOffset: 0
                        property real opposite: 0

                        onPressed: mouse => {
                            handle.forceActiveFocus()
                            const point = mapToItem(strip, mouse.x, mouse.y)
                            if (mouse.button === Qt.RightButton) {
                                timeline.openContext(mapToItem(timeline, mouse.x, mouse.y))
                                return
                            }
                            grabOffset = point.x - handle.boundary
                            opposite = Number(handle.isStart ? timeline.editor.selectionEnd : timeline.editor.selectionStart)
                        }
                        onPositionChanged: mouse => {
                            if (!(mouse.buttons & Qt.LeftButton))
                                return
                            const point = mapToItem(strip, mouse.x, mouse.y)
                            const value = Math.round((point.x - grabOffset) / Math.max(1, strip.width) * timeline.duration)
                            if (handle.isStart)
                                timeline.editor.select(Math.max(0, Math.min(value, opposite - 1)), opposite)
                            else
                                timeline.editor.select(opposite, Math.max(opposite + 1, Math.min(value, timeline.duration)))
                        }
                        onWheel: wheel => {
                            const point = mapToItem(viewport, wheel.x, wheel.y)
                            timeline.wheelNavigate(wheel, point.x)
                        }
                    }
                }
            }
        }
    }

    Label {
        anchors.centerIn: parent
        visible: timeline.editor.ready !== true
        text: timeline.editor.busy === true ? "Preparing waveform…"
              : timeline.document.loaded === true ? "Waveform unavailable" : "Open or drop audio files to begin"
        color: Theme.secondary
    }

    Menu {
        id: contextMenu
        objectName: "selectionContextMenu"
        width: 285
        padding: 6
        background: Surface { tone: "raised"; radius: 8 }

        Entry { action: timeline.editActions.undo; hint: timeline.editActions.labels.undo || "" }
        Entry { action: timeline.editActions.redo; hint: timeline.editActions.labels.redo || "" }
        MenuSeparator {}
        Entry { action: timeline.editActions.cut; hint: timeline.editActions.labels.cut || "" }
        Entry { action: timeline.editActions.copy; hint: timeline.editActions.labels.copy || "" }
        Entry { action: timeline.editActions.paste; hint: timeline.editActions.labels.paste || "" }
        Entry { action: timeline.editActions.remove }
        Entry { action: timeline.editActions.trim; hint: timeline.editActions.labels.trim || "" }
        MenuSeparator {}
        Entry { action: timeline.editActions.selectAll; hint: timeline.editActions.labels.selectAll || "" }
        Entry { action: timeline.editActions.deselect; hint: timeline.editActions.labels.deselect || "" }
        Entry {
            text: "Set Selection Length…"
            enabled: timeline.editor.ready === true
            onTriggered: timeline.setLength("")
        }
        Entry {
            text: "Zoom to Selection"
            enabled: timeline.editor.canCopy === true
            onTriggered: timeline.fitSelection()
        }
        Entry {
            text: "Fit Timeline"
            onTriggered: timeline.fitTimeline()
        }
        MenuSeparator {}
        Entry { action: timeline.editActions.previewSelection }
        Entry { action: timeline.editActions.exportAudio; hint: timeline.editActions.labels.exportAudio || "" }
    }

    Popup {
        id: lengthPopup
        objectName: "selectionDurationPopup"

        property string initialText: ""
        property bool invalid: false

        function apply() {
            if (timeline.editor.setSelectionDuration(lengthInput.text))
                close()
            else
                invalid = true
        }

        width: Math.min(320, timeline.width - 24)
        x: Math.max(12, timeline.width - width - 12)
        y: 36
        padding: 14
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Surface { tone: "raised"; radius: 8 }

        onOpened: {
            invalid = false
            const given = initialText !== ""
            lengthInput.text = given ? initialText
                                     : ((Number(timeline.editor.selectionEnd) - Number(timeline.editor.selectionStart)) / 1000).toFixed(3)
            invalid = false
            lengthInput.forceActiveFocus()
            if (given)
                lengthInput.cursorPosition = lengthInput.text.length
            else
                lengthInput.selectAll()
        }
        onClosed: strip.forceActiveFocus()

        ColumnLayout {
            anchors.fill: parent
            spacing: 8

            Label {
                text: "Selection length · seconds"
                color: Theme.text
                font.weight: Font.DemiBold
            }
            RowLayout {
                Layout.fillWidth: true
                DarkField {
                    id: lengthInput
                    objectName: "selectionDurationInput"
                    Layout.fillWidth: true
                    maximumLength: 32
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                    Accessible.name: "Selection length in seconds"
                    onTextEdited: lengthPopup.invalid = false
                    onAccepted: lengthPopup.apply()
                }
                ChromeButton {
                    text: "Set"
                    primary: true
                    onClicked: lengthPopup.apply()
                }
            }
            Label {
                Layout.fillWidth: true
                readonly property real start: Number(timeline.editor.selectionStart)
                readonly property real end: Number(timeline.editor.selectionEnd)
                text: end <= start ? "From playhead · Enter to apply"
                      : end === timeline.duration && start > 0 ? "Keep the right edge · Enter to apply"
                      : "Keep the left edge · Enter to apply"
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
            Label {
                objectName: "selectionDurationStatus"
                Layout.fillWidth: true
                visible: lengthPopup.invalid
                text: timeline.editor.status
                textFormat: Text.PlainText
                color: Theme.warning
                font.pixelSize: Theme.fontSize(12)
                wrapMode: Text.Wrap
            }
        }
    }
}
