import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The selection analysis block: per-channel levels in dBFS (and kPa with a
// calibration) and the frequency views of the frozen analysis.
ColumnLayout {
    id: block

    required property var editor
    required property bool busy
    required property string sourceKey
    property string processedLabel: "Include gain and fades"
    property int channelCount: 0
    property bool expanded: false
    property real paPerFullScale: 0

    readonly property var metrics: editor.metrics || ({})
    readonly property bool stale: editor.metricsStale === true

    function db(value) {
        const v = Number(value)
        return v > 0 ? (20 * Math.log(v) / Math.LN10).toFixed(2) + " dBFS" : "−∞ dBFS"
    }
    function pressure(value) {
        if (!(paPerFullScale > 0))
            return "kPa unavailable · set calibration"
        return significant(Number(value) * paPerFullScale / 1000, 6) + " kPa"
    }
    // `value` with `digits` significant digits, as toPrecision writes it.
    function significant(value, digits) {
        if (value === 0 || !isFinite(value))
            return value === 0 ? value.toFixed(digits - 1) : String(value)
        let exponent = Math.floor(Math.log(Math.abs(value)) / Math.LN10)
        if (Math.abs(value) >= Math.pow(10, exponent + 1))
            ++exponent
        if (exponent < -6 || exponent >= digits)
            return value.toExponential(digits - 1)
        return value.toFixed(Math.max(0, digits - 1 - exponent))
    }
    function seconds(ms) {
        return (Number(ms) / 1000).toFixed(3)
    }
    function channelLine(entry) {
        return "Channel " + entry.channel + " · Peak " + db(entry.peak) + " · RMS " + db(entry.rms)
               + " · DC " + (Number(entry.dc) * 100).toFixed(4) + "% FS\nPeak " + pressure(entry.peak)
               + " · RMS " + pressure(entry.rms)
    }
    function clearCalibration() {
        paPerFullScale = 0
        calibrationField.text = ""
    }

    objectName: "selectionMetricsPanel"
    spacing: 8

    onSourceKeyChanged: {
        clearCalibration()
        channelBox.currentIndex = 0
    }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        ChromeButton {
            objectName: "metricsToggle"
            text: block.expanded ? "Hide Metrics" : "Show Metrics"
            checkable: true
            checked: block.expanded
            description: "Show or hide selection analysis and unit legends."
            onClicked: block.expanded = !block.expanded
        }
        ChromeButton {
            objectName: "analyzeSelectionButton"
            visible: block.expanded
            text: "Analyze Selection"
            enabled: block.editor.ready === true && Number(block.editor.selectionStart) < Number(block.editor.selectionEnd)
                     && !block.busy
            onClicked: block.editor.analyzeSelection(scopeBox.checked, channelBox.currentIndex - 1)
        }
        ChoiceBox {
            id: channelBox
            implicitWidth: wholeWidth
            visible: block.expanded && block.channelCount > 1
            enabled: !block.busy
            model: {
                const entries = ["All channels"]
                for (let i = 1; i <= block.channelCount; ++i)
                    entries.push("Channel " + i)
                return entries
            }
            Accessible.name: "Analysis channel scope"
            onActivated: block.editor.invalidateAnalysis()
        }
        ChromeCheckBox {
            id: scopeBox
            objectName: "metricsProcessingScope"
            visible: block.expanded
            text: block.processedLabel
            enabled: !block.busy
            Accessible.description: "Analyze the processed output instead of source amplitudes in output order."
            onToggled: block.editor.invalidateAnalysis()
        }
    }

    ColumnLayout {
        visible: block.expanded
        Layout.fillWidth: true
        spacing: 8

        Label {
            Layout.fillWidth: true
            readonly property real start: Number(block.editor.selectionStart)
            readonly property real end: Number(block.editor.selectionEnd)
            text: "Selection " + block.seconds(start) + "–" + block.seconds(end) + " s · "
                  + block.seconds(end - start) + " s duration"
            color: Theme.text
        }
        Label {
            objectName: "metricsState"
            Layout.fillWidth: true
            text: block.stale ? "Analysis stale or unavailable · analyze this selection"
                  : block.metrics.channels !== undefined
                    ? "Frozen analysis · " + block.metrics.file + " · " + block.metrics.sampleRate + " Hz · "
                      + (block.metrics.processed ? "processed output" : "source amplitudes in output order")
                    : "Select a range and analyze it."
            textFormat: Text.PlainText
            color: block.stale ? Theme.warning : Theme.secondary
            wrapMode: Text.Wrap
            ToolTip.visible: stateHover.hovered && block.metrics.sourceSha256 !== undefined
            ToolTip.text: "Source SHA-256: " + block.metrics.sourceSha256
            HoverHandler { id: stateHover }
        }
        // Qt 6.4 layouts keep a freed delegate of a Repeater that is their
        // direct child when its model changes while the metrics are
        // collapsed (an analysis dropped), and crash when they are next laid
        // out: a Column holds the channel lines instead.
        Column {
            id: channelLines
            Layout.fillWidth: true
            visible: channelRepeater.count > 0
            spacing: 8

            Repeater {
                id: channelRepeater
                model: block.stale ? [] : (block.metrics.channels || [])
                Label {
                    required property var modelData
                    objectName: "channelMetrics"
                    width: channelLines.width
                    text: block.channelLine(modelData)
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.family: Window.window && Window.window.fixedFont !== undefined ? Window.window.fixedFont : "Monospace"
                }
            }
        }
        FrequencyViews {
            Layout.fillWidth: true
            editor: block.editor
            visible: !block.stale && Number((block.metrics.frequency || {}).columns || 0) > 0
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8

            Label {
                text: "Calibration · Pa per full-scale amplitude"
                color: Theme.text
                height: calibrationField.height
                verticalAlignment: Text.AlignVCenter
            }
            DarkField {
                id: calibrationField
                objectName: "pressureCalibration"
                width: 170
                maximumLength: 32
                placeholderText: "Not calibrated"
                Accessible.name: "Pressure calibration in pascals per full-scale audio amplitude"
                validator: DoubleValidator {
                    bottom: 0.000000001
                    top: 1000000000
                    decimals: 9
                    notation: DoubleValidator.StandardNotation
                    locale: "C"
                }
                onTextChanged: {
                    const value = Number(text)
                    block.paPerFullScale = acceptableInput && value > 0 ? value : 0
                }
            }
            ChromeButton {
                text: "Clear Calibration"
                enabled: block.paPerFullScale > 0 || calibrationField.text !== ""
                onClicked: block.clearCalibration()
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Peak = largest absolute sample. RMS = root mean square, including DC. DC = signed mean; FS = digital full scale. dBFS = 20 log₁₀(amplitude / full scale). kPa = amplitude × calibration / 1,000. Calibration is user supplied for this source; no acoustic pressure is inferred from playback volume."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(11)
            wrapMode: Text.Wrap
        }
    }
}
