import QtQuick
import QtQuick.Controls

Button {
    id: control

    property bool primary: false
    property url iconSource: ""
    property string description: ""

    readonly property bool accentFill: primary && enabled

    // A label longer than the button's width goes on as many lines as it
    // takes, the button growing to hold them, instead of widening it.
    property bool wrapText: false
    // The width that holds the label on one line.
    readonly property real oneLineWidth: (icon.visible ? icon.width + row.spacing : 0) + label.implicitWidth
                                         + leftPadding + rightPadding

    implicitHeight: wrapText ? Math.max(Theme.controlHeight(36), contentItem.implicitHeight + topPadding + bottomPadding)
                             : Theme.controlHeight(36)
    implicitWidth: Math.max(36, contentItem.implicitWidth + 26)
    padding: 10
    font.pixelSize: Theme.fontSize(14)

    Accessible.name: text !== "" ? text : description
    Accessible.description: description

    // Enter presses a focused button, as Space does.
    function press() {
        if (action)
            action.trigger(control)
        else
            clicked()
    }
    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()

    // A press puts the tip away until the pointer comes again, so that it
    // never covers what the button opens (the "•••" menu below it).
    property bool tipDismissed: false
    onPressedChanged: if (pressed) tipDismissed = true
    onHoveredChanged: if (!hovered) tipDismissed = false

    ToolTip.visible: hovered && description !== "" && !tipDismissed
    ToolTip.text: description
    ToolTip.delay: 600

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 7

            Image {
                id: icon
                visible: control.iconSource.toString() !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                sourceSize.width: 36
                sourceSize.height: 36
                source: control.iconSource
                opacity: control.enabled ? 1 : 0.5
            }

            Label {
                id: label
                visible: control.text !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: control.wrapText ? Math.min(implicitWidth, control.availableWidth
                                                   - (icon.visible ? icon.width + row.spacing : 0))
                                        : implicitWidth
                wrapMode: control.wrapText ? Text.WordWrap : Text.NoWrap
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: control.accentFill ? Theme.accentText : control.enabled ? Theme.text : Theme.disabledText
            }
        }
    }

    background: Surface {
        tone: "raised"
        radius: 7
        active: control.activeFocus
        pressed: control.down
        // The focus ring: accent, or on the accent fill the text colour,
        // which stands out from it.
        border.width: control.activeFocus ? 2 : 1
        border.color: !control.activeFocus ? Theme.border : control.accentFill ? Theme.text : Theme.accent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: control.accentFill ? (control.down ? "#40C896" : Theme.accent)
                                          : control.down ? "#24292D" : control.hovered ? "#454D53" : "#353C42"
            }
            GradientStop {
                position: 1
                color: control.accentFill ? "#46D4A2" : "#282E33"
            }
        }
    }
}
