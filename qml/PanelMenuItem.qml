import QtQuick
import QtQuick.Controls

// A menu entry of the workspace panels' drop-down menus.
MenuItem {
    id: entry

    // An entry whose page or document members are missing takes no room.
    property bool offered: true

    visible: offered
    height: offered ? implicitHeight : 0
    implicitHeight: Theme.controlHeight(32)
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: Theme.fontSize(13)

    contentItem: Label {
        // "&&" stands for one ampersand; a lone "&" marks a mnemonic.
        text: entry.text.replace(/&(.)/g, "$1")
        textFormat: Text.PlainText
        font: entry.font
        color: !entry.enabled ? "#7D8990" : entry.highlighted ? Theme.accentText : Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        radius: 5
        color: entry.highlighted && entry.enabled ? Theme.accent : "transparent"
    }
}
