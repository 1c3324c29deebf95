import QtQuick
import QtQuick.Controls

// A multi-line editor of a tag value. Return starts a new line of the value;
// Tab and Shift+Tab, with or without Ctrl, move the focus on or back along
// the window's focus chain as in every other field, so moving on never types
// a tab into the value.
TextArea {
    id: area

    function moveFocus(forward) {
        const next = nextItemInFocusChain(forward)
        if (next && next !== area)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.onTabPressed: event => moveFocus(!(event.modifiers & Qt.ShiftModifier))
    Keys.onBacktabPressed: moveFocus(false)
}
