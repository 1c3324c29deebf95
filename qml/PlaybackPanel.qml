import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The transport card of the Audio workspace: what is loaded, the clock, the
// live meter, Play/Pause and Stop through the editor, the jog and the volume.
SurfaceCard {
    id: panel

    required property var document
    required property var editor
    required property string fixedFont

    property bool dragging: false
    property real dragPosition: 0
    // What is opening while nothing is loaded (the progress of the files or
    // the bundle being opened), shown in place of the invitation to open a
    // track; empty while nothing opens.
    property string openingText: ""

    // Open Folder was clicked; the window asks the document, and brings its
    // answer into sight when the folder cannot be shown.
    signal revealRequested()

    readonly property bool transportEnabled: document.loaded === true && document.busy !== true

    function timeLabel(ms) {
        if (ms < 0)
            return "--:--"
        const s = Math.floor(ms / 1000)
        const hours = Math.floor(s / 3600)
        const minutes = Math.floor((s % 3600) / 60)
        const seconds = s % 60
        const two = n => (n < 10 ? "0" : "") + n
        if (hours > 0)
            return hours + ":" + two(minutes) + ":" + two(seconds)
        return Math.floor(s / 60) + ":" + two(seconds)
    }

    function commitSeek() {
        document.seek(jog.value)
        dragging = false
    }

    objectName: "playbackPanel"
    padding: 12

    Connections {
        target: panel.document
        function onDocumentChanged() { panel.dragging = false }
        function onBusyChanged() { panel.dragging = false }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(96, displayRow.implicitHeight + 16)
            color: Theme.display
            radius: 9
            border.color: Theme.border

            RowLayout {
                id: displayRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 18

                Rectangle {
                    Layout.preferredWidth: 76
                    Layout.preferredHeight: 76
                    radius: 12
                    color: "#2E363C"
                    border.color: Theme.border

                    Image {
                        anchors.centerIn: parent
                        width: 46
                        height: 46
                        sourceSize.width: 92
                        sourceSize.height: 92
                        opacity: 0.8
                        source: "qrc:/icons/music.svg"
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 7

                    Label {
                        id: titleLabel
                        readonly property string shown: {
                            const fields = panel.document.fields
                            if (fields && fields.title)
                                return String(fields.title)
                            if (panel.document.fileName)
                                return panel.document.fileName
                            if (panel.openingText !== "")
                                return panel.openingText
                            return "Open a track to begin"
                        }
                        objectName: "playbackTitle"
                        Layout.fillWidth: true
                        text: shown
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(19)
                        font.weight: Font.DemiBold
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        Accessible.description: shown
                        ToolTip.visible: titleHover.hovered
                        ToolTip.text: shown
                        HoverHandler { id: titleHover }
                    }
                    Label {
                        objectName: "playbackArtist"
                        Layout.fillWidth: true
                        text: {
                            const fields = panel.document.fields
                            if (fields && fields.artist)
                                return String(fields.artist)
                            return panel.document.loaded ? "Unknown artist" : "Audio metadata and audio preparation"
                        }
                        textFormat: Text.PlainText
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(15)
                        elide: Text.ElideRight
                    }
                    ChromeButton {
                        objectName: "playbackFolderButton"
                        text: "Open Folder"
                        iconSource: "qrc:/icons/open.svg"
                        enabled: panel.document.loaded === true
                        implicitHeight: Theme.controlHeight(26)
                        font.pixelSize: Theme.fontSize(11)
                        description: panel.document.tagDescription
                        onClicked: panel.revealRequested()
                    }
                }

                // A Column, not a layout: its lines are remade for each file,
                // and Qt 6.4 layouts keep a freed delegate of a Repeater that
                // is their direct child when its model changes while they are
                // hidden, and crash when they are next laid out.
                Column {
                    id: playbackDetails
                    objectName: "playbackDetailsMiniPanel"
                    visible: panel.document.loaded === true
                    // Its own width, not a share of the room: the title
                    // beside it wraps by the width it is given, and widths
                    // that followed each other's sizes kept that title
                    // wrapping and unwrapping at the edge of a line.
                    Layout.preferredWidth: Math.min(280, Math.max(150, panel.width * 0.24))
                    Layout.maximumWidth: 280
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                    spacing: 6

                    Repeater {
                        model: [
                            { name: "playbackFormatDetails",
                              text: panel.document.formatLabel + " · " + panel.document.tagVersionLabel },
                            { name: "playbackSourceDetails",
                              text: panel.document.sizeDescription + " · "
                                    + (panel.document.processedPreview ? "Processed preview" : "Original audio") }
                        ]
                        Label {
                            required property var modelData
                            objectName: modelData.name
                            width: playbackDetails.width
                            horizontalAlignment: Text.AlignRight
                            text: modelData.text
                            textFormat: Text.PlainText
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(11)
                            // Whole on as many lines as its width takes.
                            wrapMode: Text.Wrap
                            ToolTip.visible: detailHover.hovered
                            ToolTip.text: modelData.text
                            HoverHandler { id: detailHover }
                        }
                    }
                }

                ColumnLayout {
                    visible: panel.width >= 850
                    spacing: 2

                    Label {
                        objectName: "playbackClock"
                        text: panel.timeLabel(panel.document.position)
                        color: Theme.accent
                        font.family: panel.fixedFont
                        font.pixelSize: Theme.fontSize(32)
                    }
                    Label {
                        objectName: "playbackState"
                        readonly property bool failed: panel.document.loaded === true
                                                       && panel.document.playbackError !== ""
                        text: !panel.document.loaded ? "No track"
                              : failed ? "Playback error"
                              : panel.document.playbackLoading ? "Loading…"
                              : panel.document.playing ? "● Playing"
                              : panel.document.paused ? "● Paused" : "● Stopped"
                        color: failed ? Theme.error : Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                    }
                }

                SpectrumMeter {
                    document: panel.document
                    visible: panel.width >= 900 && panel.document.settings !== undefined
                             && panel.document.settings.showSpectrum === true
                             && panel.document.settings.reducedMotion !== true
                    Layout.preferredWidth: 168
                    Layout.preferredHeight: 60
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            ChromeButton {
                objectName: "transportButton"
                iconSource: panel.document.playing ? "qrc:/icons/pause.svg" : "qrc:/icons/play.svg"
                description: panel.document.playing ? "Pause" : "Play"
                Layout.preferredWidth: 64
                implicitHeight: Theme.controlHeight(36)
                enabled: panel.transportEnabled
                onClicked: panel.editor.togglePlayback()
            }
            ChromeButton {
                objectName: "stopButton"
                iconSource: "qrc:/icons/stop.svg"
                description: "Stop and reset"
                enabled: panel.transportEnabled
                onClicked: panel.editor.stop()
            }
            Label {
                objectName: "playbackPosition"
                text: panel.timeLabel(panel.dragging ? jog.value : panel.document.position)
                color: Theme.text
                font.pixelSize: Theme.fontSize(12)
            }
            ChromeSlider {
                id: jog
                objectName: "jogSlider"
                Layout.fillWidth: true
                from: 0
                to: Math.max(1, panel.document.duration)
                stepSize: 1000
                value: panel.dragging ? panel.dragPosition : panel.document.position
                enabled: panel.transportEnabled && panel.document.seekable === true && panel.document.duration > 0
                Accessible.name: "Playback position"
                Accessible.description: panel.timeLabel(value)

                onPressedChanged: {
                    if (pressed) {
                        panel.dragPosition = value
                        panel.dragging = true
                    } else if (panel.dragging) {
                        panel.commitSeek()
                    }
                }
                onMoved: {
                    if (pressed)
                        panel.dragPosition = value
                    else
                        panel.commitSeek()
                }
            }
            Label {
                objectName: "audioLength"
                text: panel.document.duration > 0 ? panel.timeLabel(panel.document.duration) : "--:--"
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
            }
            Image {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                sourceSize.width: 44
                sourceSize.height: 44
                source: "qrc:/icons/speaker.svg"
            }
            ChromeSlider {
                id: volume
                objectName: "volumeSlider"
                Layout.preferredWidth: panel.width < 850 ? 86 : 145
                from: 0
                to: 1
                value: panel.document.volume
                Accessible.name: "Preview volume"
                Accessible.description: Math.round(value * 100) + "%"
                ToolTip.visible: hovered || pressed
                ToolTip.text: Math.round(value * 100) + "%"
                onMoved: panel.document.volume = value
            }
        }

        Label {
            Layout.fillWidth: true
            visible: text !== ""
            text: panel.document.playbackError
            textFormat: Text.PlainText
            color: Theme.error
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.Wrap
        }
    }
}
