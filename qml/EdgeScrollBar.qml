import QtQuick
import QtQuick.Controls

// The scroll bar of a list, page or box, shown for as long as its view
// continues beyond its edge: one that shows only in use gives no sign of
// the rows below. It draws its track, so that it reads as a bar on any
// surface, and a thumb never shorter than `leastThumb` however long the
// view runs, so that the pointer can take it. The rows keep clear of it by
// its `room`.
ScrollBar {
    id: bar

    readonly property bool overflowing: size < 1
    // The width the view's rows leave to the bar.
    readonly property real room: overflowing ? width : 0
    // The shortest the thumb is, in pixels along the bar.
    readonly property real leastThumb: 32
    readonly property bool shown: policy === ScrollBar.AlwaysOn

    policy: overflowing ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    padding: 2
    minimumSize: {
        const length = orientation === Qt.Vertical ? height : width
        return length > 0 ? Math.min(1, leastThumb / length) : 0
    }

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        visible: bar.shown
        color: bar.pressed ? Theme.accent : bar.hovered ? Theme.text : Theme.secondary
    }

    background: Rectangle {
        implicitWidth: 10
        implicitHeight: 10
        radius: 5
        visible: bar.shown
        color: Theme.raised
        border.width: 1
        border.color: Theme.border
    }
}
