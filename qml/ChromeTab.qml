import QtQuick
import QtQuick.Controls

// A tab of the window's tab bars (ChromeTabBar): sunken, raised and named
// in the accent when chosen; the keyboard's focus lights its edge.
TabButton {
    id: tab

    implicitHeight: Theme.controlHeight(34)
    horizontalPadding: 2
    font.pixelSize: Theme.fontSize(13)

    contentItem: Label {
        text: tab.text
        font.pixelSize: tab.font.pixelSize
        font.weight: tab.checked ? Font.DemiBold : Font.Normal
        color: tab.checked ? Theme.accent : Theme.secondary
        // A name longer than its tab in a narrow bar shrinks to fit it.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 8
        opacity: tab.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Surface {
        radius: 8
        tone: tab.checked ? "raised" : "sunken"
        color: tab.checked ? Theme.selection : tab.hovered ? Theme.entry : Theme.display
        active: tab.activeFocus
    }
}
