import QtQuick
import QtQuick.Controls

// The dark selector of the workspace pages: a raised surface showing the
// chosen entry as plain text, and a popup list in the same finish. Models
// are plain lists of text, or of maps read through `textRole`.
ComboBox {
    id: box

    // Shown while nothing is chosen (currentIndex -1).
    property string placeholder: ""
    // Entries that differ only at their end (names sharing a long prefix)
    // stay apart: an entry too long for its line loses a run from its
    // middle, and pointing at it shows it whole.
    property bool keepEnds: false

    function entryText(entry) {
        return textRole !== "" ? String(entry[textRole]) : String(entry)
    }

    // The width at which the longest entry reads whole when chosen.
    readonly property real wholeWidth: {
        // Named so that the width follows the font and the entries: the
        // measures are calls.
        entryMetrics.font
        const entries = Array.isArray(model) ? model : []
        let widest = 0
        for (let i = 0; i < entries.length; ++i)
            widest = Math.max(widest, entryMetrics.advanceWidth(entryText(entries[i])))
        return Math.ceil(widest) + 1 + shownLabel.leftPadding + shownLabel.rightPadding + leftPadding + rightPadding
    }
    readonly property FontMetrics entryMetrics: FontMetrics { font: box.font }

    implicitHeight: Theme.controlHeight(36)
    font.pixelSize: Theme.fontSize(14)
    displayText: currentIndex < 0 ? placeholder : currentText

    delegate: ItemDelegate {
        id: choice
        required property var modelData
        required property int index
        readonly property string fullText: box.entryText(modelData)
        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: box.highlightedIndex === index
        font: box.font
        ToolTip.visible: box.keepEnds && hovered && entryLabel.text !== fullText
        ToolTip.text: fullText
        ToolTip.delay: 600
        contentItem: Label {
            id: entryLabel
            text: choice.fullText
            textFormat: Text.PlainText
            font: box.font
            color: choice.highlighted ? Theme.accentText : Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: choice.down ? Qt.darker(Theme.accent, 1.1) : choice.highlighted ? Theme.accent : Theme.entry
        }
        TextFit {
            label: box.keepEnds ? entryLabel : null
            source: choice.fullText
        }
    }

    indicator: Label {
        x: box.mirrored ? box.padding : box.width - width - box.padding - 4
        y: box.topPadding + (box.availableHeight - height) / 2
        width: 20
        horizontalAlignment: Text.AlignHCenter
        text: "▾"
        font.pixelSize: box.font.pixelSize
        Accessible.ignored: true
        color: !box.enabled ? Theme.disabledText : box.activeFocus ? Theme.accent : Theme.secondary
    }

    contentItem: Label {
        id: shownLabel
        leftPadding: 12
        rightPadding: box.indicator.width + 8
        text: box.displayText
        textFormat: Text.PlainText
        font: box.font
        color: !box.enabled || box.currentIndex < 0 ? Theme.secondary : Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    TextFit {
        label: box.keepEnds ? shownLabel : null
        source: box.displayText
    }
    ToolTip.visible: keepEnds && hovered && !popup.visible && shownLabel.text !== displayText
    ToolTip.text: displayText
    ToolTip.delay: 600

    background: Surface {
        tone: "raised"
        radius: 7
        active: box.activeFocus
        pressed: box.pressed
    }
}
