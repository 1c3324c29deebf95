import QtQuick
import QtQuick.Controls

// The window's number field: a sunken entry like the text fields, with a
// step down (−) at its start and a step up (+) at its end, each dimmed at
// its limit. The keyboard's focus lights the edge, as a text field's.
SpinBox {
    id: spin

    // One of the two steps at the field's ends.
    component Step: Rectangle {
        id: step

        required property SpinBox field
        required property QtObject button
        required property bool available
        required property string sign

        y: 1
        height: field.height - 2
        implicitWidth: Theme.controlHeight(30)
        radius: 6
        color: !available ? "transparent" : button.pressed ? Theme.display : button.hovered ? Theme.card : "transparent"

        Label {
            anchors.centerIn: parent
            text: step.sign
            Accessible.ignored: true
            font.pixelSize: step.field.font.pixelSize + 2
            color: step.field.enabled && step.available ? Theme.text : Theme.disabledText
        }
    }

    implicitWidth: Math.max(110, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Theme.controlHeight(36)
    padding: 4
    leftPadding: padding + (down.indicator ? down.indicator.width : 0)
    rightPadding: padding + (up.indicator ? up.indicator.width : 0)
    font.pixelSize: Theme.fontSize(14)

    contentItem: TextInput {
        z: 2
        text: spin.displayText
        font: spin.font
        color: spin.enabled ? Theme.text : Theme.secondary
        selectionColor: Theme.accent
        selectedTextColor: Theme.accentText
        selectByMouse: true
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !spin.editable
        validator: spin.validator
        inputMethodHints: spin.inputMethodHints
        clip: true
    }

    down.indicator: Step {
        x: spin.mirrored ? spin.width - width - 1 : 1
        field: spin
        button: spin.down
        sign: "−"
        available: spin.value > Math.min(spin.from, spin.to)
    }
    up.indicator: Step {
        x: spin.mirrored ? 1 : spin.width - width - 1
        field: spin
        button: spin.up
        sign: "+"
        available: spin.value < Math.max(spin.from, spin.to)
    }

    background: Rectangle {
        implicitWidth: 110
        color: Theme.entry
        radius: 7
        border.width: spin.activeFocus ? 2 : 1
        border.color: spin.activeFocus ? Theme.accent : Theme.border
    }
}
