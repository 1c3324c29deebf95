import QtQuick

// A live meter of 24 frequency columns of 12 segments each, painted as one
// picture: lit segments strong, the others faint.
Item {
    id: meter

    required property var document

    readonly property bool live: document.playing === true && document.spectrumAvailable === true

    function level(column) {
        const bands = document.bands
        return levelIn(bands, column)
    }

    function levelIn(bands, column) {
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

    readonly property var bands: document.bands
    readonly property color tint: Theme.accent
    onBandsChanged: picture.requestPaint()
    onLiveChanged: picture.requestPaint()
    onTintChanged: picture.requestPaint()

    Canvas {
        id: picture
        anchors.fill: parent

        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.clearRect(0, 0, width, height)
            context.fillStyle = meter.tint
            // Columns 3 px apart; segments 3 px tall, 2 px apart, from the bottom.
            const columnWidth = (width - 69) / 24
            const top = height - (12 * 3 + 11 * 2)
            const bands = meter.bands
            for (let column = 0; column < 24; ++column) {
                const lit = meter.live ? meter.levelIn(bands, column) * 12 : -1
                const x = column * (columnWidth + 3)
                for (let segment = 0; segment < 12; ++segment) {
                    context.globalAlpha = lit >= 12 - segment ? 0.8 : 0.06
                    context.fillRect(x, top + segment * 5, columnWidth, 3)
                }
            }
        }
    }
}
