import QtQuick
import QtQuick.Controls

// A page or box that scrolls up and down: its bar shows for as long as it
// continues beyond its edge (one that shows only in use gives no sign of
// what lies below), and what it holds keeps clear of the bar.
ScrollBox {
    readonly property bool overflows: contentHeight > availableHeight

    clip: true
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    rightPadding: overflows ? ScrollBar.vertical.width : 0
}
