import QtQuick
import QtQuick.Layouts

// The rows a review list shows: all of them, or only those that need
// attention (every row whose status is not one of `settled`), so that a
// count such as "2 blocked" in the review's summary leads to each row and
// the reason it gives.
ChoiceBox {
    id: filter

    required property var rows
    // The statuses that need nothing more: ready, done, unchanged.
    required property var settled

    readonly property var attentionRows: rows.filter(row => settled.indexOf(row.status) < 0)
    readonly property var shownRows: currentIndex === 1 ? attentionRows : rows
    // What the list says while the filter leaves it empty.
    readonly property string emptyText: currentIndex === 1 && rows.length > 0 ? "No file needs attention." : ""

    // Wide enough for its longest entry, which reads whole.
    Layout.preferredWidth: Math.max(190, wholeWidth)
    Layout.minimumWidth: Layout.preferredWidth
    Accessible.name: "Show review rows"
    model: ["All files", "Needs attention (" + attentionRows.length + ")"]
}
