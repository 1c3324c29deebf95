import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The spectrum or spectrogram of the frozen selection analysis.
ColumnLayout {
    id: views

    required property var editor

    readonly property var frequency: editor.metrics && editor.metrics.frequency ? editor.metrics.frequency : ({})
    readonly property int columns: Number(frequency.columns || 0)
    readonly property bool spectrogram: modeBox.currentIndex === 1

    // The analysed output position under plot x `x`.
    function positionAt(x, plotWidth) {
        const start = Number(editor.metrics.start || 0)
        const end = Number(editor.metrics.end || 0)
        const fraction = Math.max(0, Math.min((x - 62) / Math.max(1, plotWidth - 80), 1))
        return Math.round(start + fraction * (end - start))
    }

    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        ChoiceBox {
            id: modeBox
            objectName: "frequencyViewMode"
            Layout.preferredWidth: 250 + 8 * Math.max(0, Theme.fontAdjustment)
            model: ["Selection Spectrum", "Selection Spectrogram"]
            Accessible.name: "Selection frequency view"
            onCurrentIndexChanged: plot.requestPaint()
        }
        Label {
            text: "Dominant bin " + Number(views.frequency.dominantHz || 0).toFixed(1) + " Hz"
            color: Theme.secondary
        }
    }

    Canvas {
        id: plot
        objectName: "selectionFrequencyPlot"
        Layout.fillWidth: true
        Layout.preferredHeight: 240

        Accessible.role: Accessible.Graphic
        Accessible.name: views.spectrogram ? "Selection spectrogram" : "Selection spectrum"
        Accessible.description: "Linear frequency scale to " + views.frequency.nyquist
                                + " Hz. Hann-window amplitude estimate from " + views.columns
                                + " sampled windows; dominant frequency " + views.frequency.dominantHz + " Hz."

        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        Connections {
            target: views.editor
            function onMetricsChanged() { plot.requestPaint() }
        }
        Connections {
            target: Theme
            function onFontAdjustmentChanged() { plot.requestPaint() }
            function onHighContrastChanged() { plot.requestPaint() }
        }

        onPaint: {
            const ctx = getContext("2d")
            const W = width
            const H = height
            const left = 62
            const top = 20
            const w = W - 80
            const h = H - 60
            const f = views.frequency
            ctx.reset()
            ctx.fillStyle = "#0D1215"
            ctx.fillRect(0, 0, W, H)
            if (!(views.columns > 0) || w <= 0 || h <= 0)
                return
            ctx.font = Theme.fontSize(11) + "px sans-serif"
            const nyquist = Number(f.nyquist || 0)
            const levelOf = level => Math.max(0, Math.min((Number(level) + 120) / 120, 1))
            if (!views.spectrogram) {
                for (let i = 0; i <= 4; ++i) {
                    const y = top + h * i / 4
                    ctx.strokeStyle = Theme.border
                    ctx.lineWidth = 1
                    ctx.beginPath()
                    ctx.moveTo(left, y)
                    ctx.lineTo(left + w, y)
                    ctx.stroke()
                    ctx.fillStyle = Theme.secondary
                    ctx.fillText((-30 * i) + " dBFS", 2, y + 4)
                }
                const spectrum = f.spectrum || []
                const n = spectrum.length
                ctx.strokeStyle = Theme.accent
                ctx.lineWidth = 2
                ctx.beginPath()
                for (let i = 0; i < n; ++i) {
                    const x = left + (i + 0.5) * w / n
                    const y = top + h * (1 - levelOf(spectrum[i]))
                    if (i === 0)
                        ctx.moveTo(x, y)
                    else
                        ctx.lineTo(x, y)
                }
                ctx.stroke()
                ctx.fillStyle = Theme.secondary
                for (let i = 0; i <= 4; ++i)
                    ctx.fillText((nyquist * i / 4 / 1000).toFixed(1) + " kHz", Math.min(W - 60, left + w * i / 4), H - 10)
                return
            }
            const grid = f.spectrogram || []
            const columns = views.columns
            const bands = Number(f.bands || 128)
            for (let c = 0; c < grid.length; ++c) {
                const column = grid[c]
                for (let b = 0; b < column.length; ++b) {
                    const L = levelOf(column[b])
                    ctx.fillStyle = Qt.rgba(0.35 * L, 0.9 * L, Math.min(1, 0.65 * L + 0.08), 1)
                    ctx.fillRect(left + c * w / columns, top + h - (b + 1) * h / bands,
                                 Math.ceil(w / columns), Math.ceil(h / bands))
                }
            }
            ctx.fillStyle = Theme.secondary
            for (let i = 0; i <= 4; ++i)
                ctx.fillText((nyquist * (1 - i / 4) / 1000).toFixed(1) + " kHz", 2, top + h * i / 4 + 4)
            const start = Number(views.editor.metrics.start || 0)
            const end = Number(views.editor.metrics.end || 0)
            for (let i = 0; i <= 4; ++i)
                ctx.fillText(((start + (end - start) * i / 4) / 1000).toFixed(2) + " s", Math.min(W - 60, left + w * i / 4), H - 10)
            const fraction = Math.max(0, Math.min((Number(views.editor.timelinePosition) - start) / Math.max(1, end - start), 1))
            ctx.fillStyle = Theme.text
            ctx.fillRect(62 + fraction * (W - 80), 20, 1, H - 60)
        }

        Connections {
            target: views.editor
            enabled: views.spectrogram
            function onPositionChanged() { plot.requestPaint() }
        }

        TapHandler {
            enabled: views.spectrogram
            onTapped: eventPoint => views.editor.scrubOutput(views.positionAt(eventPoint.position.x, plot.width))
        }
    }

    Label {
        Layout.fillWidth: true
        text: "Hann window · " + views.frequency.windowSamples + " samples · FFT spacing "
              + Number(views.frequency.resolution || 0).toFixed(2)
              + " Hz · up to 256 evenly sampled windows · 128 frequency bands. Spectrum averages window/channel power; each band shows its strongest bin. Spectrogram colors: dark ≤ −120 dBFS, bright ≥ 0 dBFS. Short events between sampled windows can be missed. Click the spectrogram to scrub the shared timeline."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(11)
        wrapMode: Text.Wrap
    }
}
