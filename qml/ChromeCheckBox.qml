import QtQuick
import QtQuick.Controls

// The window's check box: a small square on the entry colour, filled with
// the accent and ticked when checked, beside its label, which wraps at words
// where the room is short. The keyboard's ring stands round the whole box
// and label.
CheckBox {
    id: box

    // The label's colour while the box can act; dimmed when it cannot.
    property color textColor: Theme.text

    // Room between the ring and the box.
    leftPadding: mirrored ? padding : 10
    rightPadding: mirrored ? 10 : padding

    indicator: Rectangle {
        x: box.text !== "" ? (box.mirrored ? box.width - width - box.rightPadding : box.leftPadding)
                           : box.leftPadding + (box.availableWidth - width) / 2
        y: box.topPadding + (box.availableHeight - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 4
        color: box.checked ? (box.enabled ? Theme.accent : Theme.border) : box.down ? Theme.display : Theme.entry
        border.width: 1
        border.color: box.checked ? "transparent" : box.hovered ? Theme.accent : Theme.edgeLight

        Image {
            anchors.centerIn: parent
            visible: box.checked
            width: 14
            height: 14
            sourceSize.width: 28
            sourceSize.height: 28
            source: "qrc:/icons/check.svg"
        }
    }

    contentItem: Label {
        leftPadding: box.indicator && !box.mirrored ? box.indicator.width + box.spacing : 0
        rightPadding: box.indicator && box.mirrored ? box.indicator.width + box.spacing : 0
        text: box.text
        textFormat: Text.PlainText
        font: box.font
        color: box.enabled ? box.textColor : Theme.secondary
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }

    FocusRing {
        view: box
        radius: 6
        shown: box.visualFocus
    }
}
