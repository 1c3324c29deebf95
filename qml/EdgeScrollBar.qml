import QtQuick
import QtQuick.Controls

// The vertical scroll bar of a list or page, shown for as long as its view
// continues beyond its edge: one that shows only in use gives no sign of
// the rows below. The rows keep clear of it by its `room`.
ScrollBar {
    readonly property bool overflowing: size < 1
    // The width the view's rows leave to the bar.
    readonly property real room: overflowing ? width : 0

    policy: overflowing ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
}
