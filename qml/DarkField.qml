import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

TextField {
    id: field

    // The style's text of the hint (the placeholder), or null.
    readonly property Item hint: {
        for (let i = 0; i < children.length; ++i) {
            if (children[i] instanceof PlaceholderText)
                return children[i]
        }
        return null
    }

    // Tall enough for the line of the field's font within the paddings. The
    // text keeps the baseline of that font even when a fallback font with a
    // taller line (CJK, for one) joins in; the extra height lies below the
    // baseline and takes the place of bottom padding, so the field keeps its
    // height and its text stays put while the whole line stays in view. A
    // hint wider than the field goes on as many lines as it takes, the field
    // as tall as they are, instead of losing its end.
    implicitHeight: Math.max(Theme.controlHeight(36),
                             topPadding + lineMetrics.fontLine + lineMetrics.fallbackExtra + bottomPadding,
                             hint && placeholderText !== "" ? topPadding + hint.implicitHeight + bottomPadding : 0)
    padding: 10
    bottomPadding: Math.max(0, padding - lineMetrics.fallbackExtra)
    font.pixelSize: Theme.fontSize(14)
    color: Theme.text
    selectionColor: Theme.accent
    selectedTextColor: Theme.accentText
    placeholderTextColor: Theme.secondary
    selectByMouse: true

    Binding {
        target: field.hint
        when: field.hint !== null
        property: "wrapMode"
        value: Text.Wrap
    }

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
