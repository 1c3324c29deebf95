import QtQuick
import QtQuick.Controls

TextField {
    id: field

    // Tall enough for the line of the field's font within the paddings. The
    // text keeps the baseline of that font even when a fallback font with a
    // taller line (CJK, for one) joins in; the extra height lies below the
    // baseline and takes the place of bottom padding, so the field keeps its
    // height and its text stays put while the whole line stays in view.
    implicitHeight: Math.max(Theme.controlHeight(36),
                             topPadding + lineMetrics.fontLine + lineMetrics.fallbackExtra + bottomPadding)
    padding: 10
    bottomPadding: Math.max(0, padding - lineMetrics.fallbackExtra)
    font.pixelSize: Theme.fontSize(14)
    color: Theme.text
    selectionColor: Theme.accent
    selectedTextColor: Theme.accentText
    placeholderTextColor: Theme.secondary
    selectByMouse: true

    FontMetrics {
        id: lineMetrics
        readonly property real fontLine: Math.ceil(height)
        readonly property real fallbackExtra: Math.max(0, Math.ceil(field.contentHeight) - fontLine)
        font: field.font
    }

    background: Rectangle {
        color: Theme.entry
        radius: 7
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.accent : Theme.border
    }
}
