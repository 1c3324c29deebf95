import QtQuick

// A live meter of 24 frequency columns of 12 segments each.
Item {
    id: meter

    required property var document

    readonly property bool live: document.playing === true && document.spectrumAvailable === true

    function level(column) {
        const bands = document.bands
        if (!bands || column >= bands.length)
            return 0
        const value = Number(bands[column])
        return isFinite(value) ? value : 0
    }

    // Segment `segment` (0 at the top, 11 at the bottom) of column `column`.
    function segmentLit(column, segment) {
        return live && level(column) * 12 >= 12 - segment
    }

    objectName: "spectrumMeter"
    Accessible.role: Accessible.Indicator
    Accessible.name: "Audio frequency spectrum"
    Accessible.description: document.spectrumAvailable === true ? "Live decoded audio, 24 bands" : "Idle"

    Row {
        anchors.fill: parent
        spacing: 3

        Repeater {
            model: 24

            Item {
                id: column
                required property int index
                width: (meter.width - 69) / 24
                height: meter.height

                Column {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    spacing: 2

                    Repeater {
                        model: 12

                        Rectangle {
                            required property int index
                            width: column.width
                            height: 3
                            color: Theme.accent
                            opacity: meter.segmentLit(column.index, index) ? 0.8 : 0.06
                        }
                    }
                }
            }
        }
    }
}
