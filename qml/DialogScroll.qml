import QtQuick
import QtQuick.Controls

// The scrolling body of a dialog, as wide as the dialog. It is drawn as one
// layer, on the dialog's card colour: lists and text boxes that scroll inside
// it are clipped views too, and the software renderer draws a clipped view
// that lies wholly outside this one over the dialog's footer and the window.
// The layer holds everything inside the dialog's frame. The software
// renderer draws a layer's picture only at a device pixel ratio of 1 (at any
// other scale the body came out black), so at other scales the body is drawn
// as it is. Its bar shows while the body continues below the dialog's
// edge, the body clear of it.
PageScroll {
    id: scroll

    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software || Screen.devicePixelRatio === 1
    rightPadding: overflows ? ScrollBar.vertical.width + 8 : 0
    background: Rectangle { color: Theme.card }
    Component.onCompleted: contentItem.boundsBehavior = Flickable.StopAtBounds

    // Scrolls just enough to show `item` (somewhere in the content), where
    // the next layout of the content places it. A control reached with the
    // keyboard comes into view by itself.
    function reveal(item) {
        keyboard.reveal(item)
    }

    readonly property FocusFollow keyboard: FocusFollow { flickable: scroll.contentItem }

    // With the software renderer the layer is drawn anew in the frame that
    // changes what it holds, but shown as it was before until a later frame
    // touches the layer's own item: a view inside that the program moves in
    // one step (a tree's End or Page Up) would stay on screen as it was.
    // Once the frame that drew the change is out, the layer is touched (its
    // smoothing set and set back), so that the next frame shows it.
    function redrawLayer() {
        layerRedraw.pending = true
        if (scroll.Window.window)
            scroll.Window.window.update()
    }

    readonly property Connections layerRedraw: Connections {
        property bool pending: false

        target: pending ? scroll.Window.window : null
        function onFrameSwapped() {
            layerRedraw.pending = false
            scroll.layer.smooth = !scroll.layer.smooth
            scroll.layer.smooth = !scroll.layer.smooth
        }
    }
}
