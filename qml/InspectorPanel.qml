import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The right-hand column of the Meta workspace: where the current file lives,
// what its audio stream is, how large it is and which tags it carries. Read
// only; the folder button hands the file's folder to the desktop.
Frame {
    id: panel
    objectName: "inspectorPanel"

    required property var document

    readonly property var info: document.technical !== undefined && document.technical !== null
                                ? document.technical : ({})
    readonly property string warning: info.warning !== undefined && info.warning !== null ? String(info.warning) : ""
    readonly property var rows: rowsFor(info, document.loaded === true, document.sizeDescription,
                                        document.tagVersionLabel)

    // A number as people write it: shortest form, no grouping, no trailing
    // zeros (44.1, 48, 2.8224).
    function shortNumber(value) {
        return String(Number(value.toPrecision(12)))
    }

    // A positive finite number, or 0 for anything else (missing, zero, text).
    function positive(value) {
        const number = Number(value)
        return isFinite(number) && number > 0 ? number : 0
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    // Milliseconds as seconds with exactly three decimals.
    function secondsText(milliseconds) {
        const whole = Math.round(milliseconds)
        const fraction = String(whole % 1000)
        return Math.floor(whole / 1000) + "." + "000".slice(fraction.length) + fraction + " s"
    }

    // The property rows of a technical map, in their order; a row without a
    // value is left out. Each row: label, value and an optional detail.
    function rowsFor(properties, loaded, sizeDescription, tagLabel) {
        const result = []
        function add(label, value, detail) {
            if (value !== "")
                result.push({ label: label, value: value, detail: detail === undefined ? "" : detail })
        }
        const values = properties || {}

        const codec = text(values.codec)
        const profile = text(values.profile)
        add("Codec", codec === "" ? "" : codec.toUpperCase() + (profile !== "" ? " · " + profile : ""))

        const dsdRate = positive(values.dsdSampleRate)
        const sampleRate = positive(values.sampleRate)
        if (dsdRate > 0)
            add("DSD rate", shortNumber(dsdRate / 1000000) + " MHz")
        else
            add("Sample rate", sampleRate > 0 ? shortNumber(sampleRate / 1000) + " kHz" : "")

        const channels = positive(values.channels)
        const layout = text(values.channelLayout)
        add("Channels", channels > 0 ? shortNumber(channels) + (layout !== "" ? " · " + layout : "") : "")

        const depth = positive(values.bitDepth)
        add("Bit depth", depth > 0 ? shortNumber(depth) + " bit" : "")

        const bitrate = positive(values.bitrate)
        add("Bitrate", bitrate > 0 ? Math.round(bitrate / 1000) + " kbps" : "", text(values.bitrateSource))

        const duration = positive(values.durationMs)
        add("Duration", duration > 0 ? secondsText(duration) : "")

        add("Compression", text(values.compression))
        add("File size", loaded ? text(sizeDescription) : "")
        add("Metadata", text(tagLabel))
        return result
    }

    // The labels' column: 94 pixels, or the widest label at a large font.
    readonly property real labelWidth: {
        // Named so that the width follows the font: the measures are calls.
        labelMetrics.font
        let widest = 94
        for (let i = 0; i < rows.length; ++i)
            widest = Math.max(widest, Math.ceil(labelMetrics.advanceWidth(rows[i].label)) + 2)
        return widest
    }

    FontMetrics {
        id: labelMetrics
        font.pixelSize: Theme.fontSize(12)
    }

    padding: 16

    background: Item {
        Rectangle {
            width: 1
            height: parent.height
            color: Theme.border
        }
    }

    contentItem: ColumnLayout {
        spacing: 14

        Label {
            Layout.fillWidth: true
            text: "File"
            color: Theme.text
            font.pixelSize: Theme.fontSize(16)
            font.weight: Font.DemiBold
        }

        TextArea {
            id: pathText
            objectName: "inspectorPath"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            text: panel.text(panel.document.filePath)
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            padding: 0
            leftPadding: 0
            rightPadding: 0
            topPadding: 0
            bottomPadding: 0
            background: null
            color: Theme.secondary
            selectionColor: Theme.accent
            selectedTextColor: Theme.accentText
            placeholderText: "Open a file to inspect it"
            placeholderTextColor: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            Accessible.name: "Full file path, selectable for copying"

            // Read only, it shows no cursor: Tab's stop here for selecting
            // and copying the path shows the ring, just clear of the text.
            FocusRing {
                objectName: "inspectorPathRing"
                view: pathText
                anchors.margins: -4
                radius: 6
            }
        }

        ToolButton {
            id: folderButton
            text: "Open Folder"
            implicitHeight: Theme.controlHeight(26)
            // The label lines up with the column; the hover fill reaches past it.
            Layout.leftMargin: -8
            leftPadding: 8
            rightPadding: 8
            font.pixelSize: Theme.fontSize(12)
            enabled: panel.document.loaded === true && !panel.document.busy
            Accessible.name: text
            Accessible.description: "Show the file’s folder in the file browser."
            onClicked: panel.document.revealFile()

            contentItem: Label {
                text: folderButton.text
                font: folderButton.font
                color: folderButton.enabled ? Theme.accent : Theme.secondary
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 6
                color: folderButton.hovered ? Theme.entry : "transparent"
                border.width: folderButton.visualFocus ? 1 : 0
                border.color: Theme.accent
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.border
        }

        // A Column, not a layout: Qt 6.4 layouts keep a freed delegate of a
        // Repeater that is their direct child when its model changes while
        // the inspector is out of the window (another file opened), and
        // crash when it is next laid out.
        Column {
            id: propertyRows
            Layout.fillWidth: true
            spacing: 8
            visible: panel.rows.length > 0

            Repeater {
                model: panel.rows
                delegate: RowLayout {
                    id: propertyRow

                    required property var modelData

                    width: propertyRows.width
                    spacing: 8

                    Label {
                        Layout.preferredWidth: panel.labelWidth
                        Layout.alignment: Qt.AlignTop
                        text: propertyRow.modelData.label
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                    }
                    Label {
                        id: valueLabel
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        text: propertyRow.modelData.value
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(12)
                        wrapMode: Text.Wrap

                        HoverHandler {
                            id: valueHover
                            enabled: propertyRow.modelData.detail !== ""
                        }
                        ToolTip {
                            id: detailTip
                            visible: valueHover.hovered && propertyRow.modelData.detail !== ""
                            text: propertyRow.modelData.detail
                            delay: 500
                            contentItem: Label {
                                text: detailTip.text
                                textFormat: Text.PlainText
                                color: Theme.text
                                font: detailTip.font
                            }
                        }
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            visible: panel.document.loaded === true && panel.warning !== ""
            text: panel.warning
            textFormat: Text.PlainText
            color: Theme.warning
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.Wrap
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
