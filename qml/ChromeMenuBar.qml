import QtQuick
import QtQuick.Controls

// The window's menu bar in the dark finish: flat titles on the window
// colour, the open menu's title raised, a rule under the bar. An ampersand in
// a title marks its Alt key.
MenuBar {
    id: bar

    leftPadding: Theme.padding - 6
    rightPadding: Theme.padding
    topPadding: 3
    bottomPadding: 3
    spacing: 2
    font.pixelSize: Theme.fontSize(13)

    delegate: MenuBarItem {
        id: title

        implicitHeight: Theme.controlHeight(26)
        leftPadding: 10
        rightPadding: 10
        font: bar.font

        contentItem: Label {
            text: title.text.replace(/&(.)/g, "$1")
            textFormat: Text.PlainText
            font: title.font
            color: title.highlighted ? Theme.text : Theme.secondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 5
            color: title.highlighted ? Theme.raised : "transparent"
            border.width: title.visualFocus ? 1 : 0
            border.color: Theme.accent
        }
    }

    background: Rectangle {
        color: Theme.window
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.border
        }
    }
}
