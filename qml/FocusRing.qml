import QtQuick

// The keyboard's ring over the edge of a view that draws none of its own (a
// list that Tab reaches). Declared inside the view, it stands on the view
// itself, not on the content that scrolls. A row that a list's keys move to
// shows it too (`shown`), while the focus stays on the list.
Rectangle {
    required property Item view
    property bool shown: view.activeFocus

    parent: view
    anchors.fill: parent
    z: 2
    visible: shown
    color: "transparent"
    radius: 8
    border.width: 2
    border.color: Theme.accent
}
