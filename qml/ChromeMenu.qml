import QtQuick
import QtQuick.Controls

// A menu of the window: the menu bar's menus and the header's more menu. It
// is as wide as its widest entry, so shortcuts line up on the right.
Menu {
    id: menu

    // A thin rule between groups of entries.
    component Separator: MenuSeparator {
        topPadding: 4
        bottomPadding: 4
        contentItem: Rectangle {
            implicitHeight: 1
            color: Theme.border
        }
    }

    readonly property real widestEntry: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }

    implicitWidth: Math.max(220, widestEntry + leftPadding + rightPadding)
    topPadding: 6
    bottomPadding: 6
    leftPadding: 0
    rightPadding: 0
    font.pixelSize: Theme.fontSize(13)
    delegate: ChromeMenuItem {}

    background: Rectangle {
        color: Theme.raised
        radius: 8
        border.color: Theme.border
    }
}
