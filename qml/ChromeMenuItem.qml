import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An entry of the window's menus: its text, the keys that trigger it on the
// right, and a check mark when it can be checked. The keys shown are the
// action's shortcut as bound at the moment (an entry whose keys are unbound
// in this workspace shows none), or `sequence` for an entry without an
// action whose keys the window binds itself. A standard key with several
// bindings (Undo, Cut…) is named by the text the window passes as `keys`,
// with `sequence` left empty. A submenu's entry shows an arrow.
MenuItem {
    id: entry

    property var sequence: action ? action.shortcut : ""
    property string keys: keyName.nativeText

    // Names the keys in the platform's own form; it binds nothing.
    Shortcut {
        id: keyName
        sequence: entry.sequence === undefined || entry.sequence === null ? "" : entry.sequence
        enabled: false
    }

    implicitWidth: leftPadding + rightPadding + row.implicitWidth
    implicitHeight: Theme.controlHeight(30)
    leftPadding: 32
    rightPadding: 16
    font.pixelSize: Theme.fontSize(13)

    indicator: Image {
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 14
        height: 14
        sourceSize.width: 28
        sourceSize.height: 28
        source: "qrc:/icons/check.svg"
        visible: entry.checkable && entry.checked
        opacity: entry.enabled ? 1 : 0.5
    }
    arrow: Label {
        x: entry.width - width - 14
        anchors.verticalCenter: parent.verticalCenter
        visible: entry.subMenu !== null
        text: "›"
        font.pixelSize: Theme.fontSize(16)
        color: entry.enabled ? Theme.secondary : "#66737B"
    }

    contentItem: RowLayout {
        id: row
        spacing: 32

        Label {
            Layout.fillWidth: true
            // A submenu's entry reads as its title does in the menu bar,
            // without the ampersand of its Alt key.
            text: entry.subMenu ? entry.text.replace(/&(.)/g, "$1") : entry.text
            textFormat: Text.PlainText
            font: entry.font
            color: entry.enabled ? Theme.text : "#7D8990"
            elide: Text.ElideRight
        }
        Label {
            visible: text !== ""
            text: entry.keys
            textFormat: Text.PlainText
            font.pixelSize: Theme.fontSize(12)
            color: entry.enabled ? Theme.secondary : "#66737B"
        }
    }

    background: Rectangle {
        implicitWidth: 200
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        radius: 5
        color: entry.highlighted && entry.enabled ? Theme.selection : "transparent"
        border.width: entry.highlighted && entry.enabled && entry.visualFocus ? 1 : 0
        border.color: Theme.accent
    }
}
