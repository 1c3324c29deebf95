import QtQuick
import QtQuick.Controls

// The scrolling body of a dialog, as wide as the dialog, on the dialog's
// card colour. Its bar shows while the body continues below the dialog's
// edge, and only then, the body clear of it. Lists and text boxes that scroll inside it are
// clipped views within a clipped view; the window's scene mend
// (SceneClipMend) keeps the software renderer from drawing one that lies
// wholly outside the body over the dialog's footer and the window, so the
// body is drawn as it is: a layer would show its picture a frame late, and a
// job that ended right after it began left the body showing it running.
PageScroll {
    id: scroll

    rightPadding: overflows ? ScrollBar.vertical.width + 8 : 0
    // A body that fits shows no bar at all, not even the one that fades
    // out as the dialog opens.
    ScrollBar.vertical.policy: overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    background: Rectangle { color: Theme.card }
    Component.onCompleted: contentItem.boundsBehavior = Flickable.StopAtBounds

    // Scrolls just enough to show `item` (somewhere in the content), where
    // the next layout of the content places it. A control reached with the
    // keyboard comes into view by itself.
    function reveal(item) {
        keyboard.reveal(item)
    }

    readonly property FocusFollow keyboard: FocusFollow { flickable: scroll.contentItem }
}
