import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// A view that scrolls what it holds, with the window's own bars along its
// right and bottom edges (EdgeScrollBar): each shows for as long as the
// content runs on beyond that edge.
T.ScrollView {
    id: box

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    ScrollBar.vertical: EdgeScrollBar {
        parent: box
        x: box.mirrored ? 0 : box.width - width
        y: box.topPadding
        height: box.availableHeight
    }

    ScrollBar.horizontal: EdgeScrollBar {
        parent: box
        x: box.leftPadding
        y: box.height - height
        width: box.availableWidth
    }
}
