import QtQuick
import QtQuick.Layouts

// A note and the buttons that act beside it, a sign (a busy indicator, a
// heading) before the note where there is one, all declared inside the row. They
// stand on one line where the note has the room there for `noteLeast`;
// else the note takes a line of its own above the buttons, and the buttons
// go one above the other where even they do not fit side by side (larger
// text in a small window). The buttons keep their order, Tab's too.
GridLayout {
    id: row

    required property Item note
    property Item sign: null
    property list<Item> buttons
    // The least width the note asks beside the buttons: its text on one
    // line, or 24 average characters of a longer one.
    property real noteLeast: {
        noteMetrics.font
        return Math.min(noteMetrics.advanceWidth(note.text || ""), 24 * noteMetrics.averageCharacterWidth) + 1
    }

    // The width an item of the row asks: its preferred width, else its own.
    function widthOf(item) {
        return item.Layout.preferredWidth >= 0 ? item.Layout.preferredWidth : item.implicitWidth
    }
    readonly property real buttonsWidth: {
        let width = 0
        let shown = 0
        for (let i = 0; i < buttons.length; ++i) {
            if (!buttons[i].visible)
                continue
            width += widthOf(buttons[i])
            ++shown
        }
        return width + columnSpacing * Math.max(0, shown - 1)
    }
    // The width the row is given. Measured against that of what holds the
    // row: the grid's own follows what its cells need, and would keep a line
    // too wide.
    property real room: width
    readonly property bool oneLine: (sign && sign.visible ? widthOf(sign) + columnSpacing : 0)
                                    + Math.ceil(noteLeast) + columnSpacing + buttonsWidth <= room
    readonly property bool sideBySide: buttonsWidth <= room

    columns: buttons.length + 2
    columnSpacing: 10
    rowSpacing: 8

    // The columns: the sign, the note, then one for each button.
    function place() {
        if (sign) {
            sign.Layout.row = 0
            sign.Layout.column = 0
        }
        note.Layout.row = 0
        note.Layout.column = 1
        note.Layout.columnSpan = oneLine ? 1 : columns - 1
        note.Layout.fillWidth = true
        for (let i = 0; i < buttons.length; ++i) {
            const button = buttons[i]
            button.Layout.row = oneLine ? 0 : sideBySide ? 1 : 1 + i
            button.Layout.column = oneLine || sideBySide ? 2 + i : 0
            button.Layout.columnSpan = oneLine || sideBySide ? 1 : columns
            button.Layout.alignment = Qt.AlignRight | Qt.AlignVCenter
        }
    }
    onOneLineChanged: place()
    onSideBySideChanged: place()
    onButtonsChanged: place()
    onNoteChanged: place()
    onSignChanged: place()
    Component.onCompleted: place()

    FontMetrics {
        id: noteMetrics
        font: row.note.font !== undefined ? row.note.font : Qt.application.font
    }

    // Left of the buttons in the line below the note.
    Item {
        visible: !row.oneLine && row.sideBySide
        Layout.row: 1
        Layout.column: 1
        Layout.fillWidth: true
    }
}
