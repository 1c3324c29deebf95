import QtQuick
import QtQuick.Controls

// A multi-line editor of a tag value, on the entry colour of the text
// fields. Return starts a new line of the value; Tab and Shift+Tab, with or
// without Ctrl, move the focus on or back along the window's focus chain as
// in every other field, so moving on never types a tab into the value.
TextArea {
    id: area

    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    padding: 10
    font.pixelSize: Theme.fontSize(14)
    color: Theme.text
    selectionColor: Theme.accent
    selectedTextColor: Theme.accentText
    selectByMouse: true
    background: Rectangle {
        color: Theme.entry
        radius: 7
        border.width: area.activeFocus ? 2 : 1
        border.color: area.activeFocus ? Theme.accent : Theme.border
    }

    function moveFocus(forward) {
        const next = nextItemInFocusChain(forward)
        if (next && next !== area)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.onTabPressed: event => moveFocus(!(event.modifiers & Qt.ShiftModifier))
    Keys.onBacktabPressed: moveFocus(false)
}
