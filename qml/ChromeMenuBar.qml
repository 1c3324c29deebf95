import QtQuick
import QtQuick.Controls
import QtQml.Models

// The window's menus as a row of flat titles on the window colour, the open
// menu's title raised. An ampersand in a title marks its Alt key.
//
// The bar sits in a row beside other controls. While `room`, the width the
// row leaves it, holds every title, the menus stand side by side; when it
// does not, they fold into one "Menu" title whose menu holds them as
// submenus, and unfold once the room exceeds the titles' width by a margin,
// so a width near the edge never flips the bar back and forth. The same Menu
// objects move between the two places, so their entries, actions and
// shortcuts are the same in both; their Alt keys open them in both.
MenuBar {
    id: bar

    // The width the bar may take.
    property real room: Number.POSITIVE_INFINITY
    // The menus in their order, wherever they stand.
    property list<Menu> windowMenus
    readonly property bool folded: foldMenu.count > 0
    // What the titles need side by side, whatever the bar shows now.
    readonly property real spreadWidth: measure.implicitWidth + leftPadding + rightPadding
    readonly property real unfoldMargin: 24
    // The folded title's room each side of its icon, and so its width.
    readonly property real foldPadding: 14
    readonly property real foldedWidth: 2 * foldPadding + leftPadding + rightPadding
    // One of the bar's menus is open.
    readonly property bool menuOpen: {
        if (foldMenu.visible)
            return true
        for (let i = 0; i < windowMenus.length; ++i) {
            if (windowMenus[i].visible)
                return true
        }
        return false
    }

    // The size follows the titles it shows now; the bar's own content size
    // lags behind titles that come and go.
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: Theme.controlHeight(26) + topPadding + bottomPadding
    leftPadding: 0
    rightPadding: 0
    topPadding: 3
    bottomPadding: 3
    spacing: 2
    font.pixelSize: Theme.fontSize(13)

    function fit() {
        const fold = folded ? room < spreadWidth + unfoldMargin : room < spreadWidth
        if (fold === folded)
            return
        for (let i = 0; i < windowMenus.length; ++i)
            windowMenus[i].dismiss()
        foldMenu.dismiss()
        if (fold) {
            while (count > 0)
                foldMenu.addMenu(takeMenu(0))
            addMenu(foldMenu)
        } else {
            takeMenu(0)
            while (foldMenu.count > 0) {
                const menu = foldMenu.takeMenu(0)
                // A menu keeps the place it last opened at beside the
                // folded menu; under its own title it opens at its left end.
                menu.x = 0
                addMenu(menu)
            }
        }
    }

    // Alt and a title's letter, as it opens the title in the bar, opens the
    // folded menu at that submenu.
    function openFolded(menu) {
        const title = itemAt(0)
        if (!title || !folded)
            return
        if (!foldMenu.visible)
            title.triggered()
        for (let i = 0; i < foldMenu.count; ++i) {
            const entry = foldMenu.itemAt(i)
            if (entry && entry.subMenu === menu)
                entry.triggered()
        }
    }

    onRoomChanged: Qt.callLater(fit)
    onSpreadWidthChanged: Qt.callLater(fit)
    Component.onCompleted: {
        const menus = []
        for (let i = 0; i < count; ++i)
            menus.push(menuAt(i))
        windowMenus = menus
        Qt.callLater(fit)
    }

    // Kept out of the bar's content: the bar holds it only while folded.
    readonly property Menu foldMenu: ChromeMenu {
        id: foldMenu
        title: "Menu"
    }

    readonly property Instantiator foldKeys: Instantiator {
        model: bar.windowMenus
        delegate: Shortcut {
            required property Menu modelData
            readonly property Menu menu: modelData
            readonly property var letter: menu ? menu.title.match(/&(.)/) : null
            sequence: letter ? "Alt+" + letter[1] : ""
            // While the folded menu is open its entries take their own keys.
            enabled: bar.folded && letter !== null && !foldMenu.visible
            context: Qt.WindowShortcut
            onActivated: bar.openFolded(menu)
        }
    }

    delegate: MenuBarItem {
        id: title

        readonly property bool foldTitle: menu === foldMenu

        // Lit while current (its menu open, or reached by the keys) or under
        // the pointer.
        readonly property bool lit: highlighted || pointer.hovered

        implicitHeight: Theme.controlHeight(26)
        // The bar's own tracking of the pointer over its titles keeps a
        // title current, and then opens menus on mere hover, when a menu
        // closes under a resting pointer (its title clicked, an entry chosen
        // by keys): the titles follow the pointer here instead, lit while
        // it rests on them, and the open menu moves to the title it reaches.
        hoverEnabled: false
        HoverHandler {
            id: pointer
            onHoveredChanged: {
                if (hovered && title.menu && !title.menu.visible && bar.menuOpen)
                    title.triggered()
            }
        }
        // The folded title is an icon as wide as the bar is high.
        leftPadding: foldTitle ? bar.foldPadding : 10
        rightPadding: foldTitle ? bar.foldPadding : 10
        font: bar.font
        Accessible.name: menu ? menu.title.replace(/&(.)/g, "$1") : ""

        contentItem: Label {
            text: title.foldTitle ? "" : title.text.replace(/&(.)/g, "$1")
            textFormat: Text.PlainText
            font: title.font
            color: title.lit ? Theme.text : Theme.secondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter

            Image {
                anchors.centerIn: parent
                visible: title.foldTitle
                width: 20
                height: 20
                sourceSize.width: 40
                sourceSize.height: 40
                source: "qrc:/icons/menu.svg"
            }
        }
        background: Rectangle {
            radius: 5
            color: title.lit ? Theme.raised : "transparent"
            border.width: title.visualFocus ? 1 : 0
            border.color: Theme.accent
        }
    }

    background: Rectangle {
        color: Theme.window

        // The titles as they read side by side, measured apart from the bar.
        Row {
            id: measure
            visible: false
            spacing: bar.spacing
            Repeater {
                model: bar.windowMenus
                Label {
                    required property Menu modelData
                    leftPadding: 10
                    rightPadding: 10
                    text: modelData.title.replace(/&(.)/g, "$1")
                    font: bar.font
                }
            }
        }
    }
}
