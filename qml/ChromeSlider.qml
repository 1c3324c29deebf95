import QtQuick
import QtQuick.Controls

// The window's slider, along or across: a sunken groove filled with the
// accent from its start (the bottom, across) up to a round light handle,
// which the keyboard's focus rings in the accent.
Slider {
    id: slider

    implicitWidth: horizontal ? Math.max(200, implicitHandleWidth + leftPadding + rightPadding)
                              : Theme.controlHeight(28)
    implicitHeight: horizontal ? Theme.controlHeight(28) : Math.max(200, implicitHandleHeight + topPadding + bottomPadding)

    background: Rectangle {
        x: slider.leftPadding + (slider.horizontal ? 0 : (slider.availableWidth - width) / 2)
        y: slider.topPadding + (slider.horizontal ? (slider.availableHeight - height) / 2 : 0)
        implicitWidth: slider.horizontal ? 200 : 6
        implicitHeight: slider.horizontal ? 6 : 200
        width: slider.horizontal ? slider.availableWidth : implicitWidth
        height: slider.horizontal ? implicitHeight : slider.availableHeight
        radius: 3
        color: Theme.display
        border.color: Theme.border

        Rectangle {
            readonly property real reach: slider.horizontal
                                          ? slider.handle.x - slider.leftPadding + slider.handle.width / 2
                                          : parent.height - (slider.handle.y - slider.topPadding + slider.handle.height / 2)
            y: slider.horizontal ? 0 : parent.height - reach
            width: slider.horizontal ? reach : parent.width
            height: slider.horizontal ? parent.height : reach
            radius: 3
            color: slider.enabled ? Theme.accent : Theme.border
        }
    }
    handle: Rectangle {
        x: slider.leftPadding + (slider.horizontal ? slider.visualPosition * (slider.availableWidth - width)
                                                   : (slider.availableWidth - width) / 2)
        y: slider.topPadding + (slider.horizontal ? (slider.availableHeight - height) / 2
                                                  : slider.visualPosition * (slider.availableHeight - height))
        implicitWidth: 18
        implicitHeight: 18
        radius: 9
        color: slider.pressed ? "#DDE5E9" : Theme.text
        border.width: slider.visualFocus ? 3 : 1
        border.color: slider.visualFocus ? Theme.accent : Theme.edgeLight
    }
}
