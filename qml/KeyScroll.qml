import QtQuick

// Moves a list or page that the user reads from the keyboard, once Tab has
// given it the focus: Up and Down by a line, Page Up and Page Down by a view,
// Home and End to its ends. The view declares it and hands it its keys; a
// key it takes also brings the view into sight in the views around it.
QtObject {
    required property Flickable flickable
    property real lineStep: 40

    // Scrolls for the key of `event` and accepts it; other keys pass on.
    function handle(event) {
        const view = flickable
        const last = view.originY + Math.max(0, view.contentHeight - view.height)
        let y = view.contentY
        switch (event.key) {
        case Qt.Key_Up: y -= lineStep; break
        case Qt.Key_Down: y += lineStep; break
        case Qt.Key_PageUp: y -= view.height; break
        case Qt.Key_PageDown: y += view.height; break
        case Qt.Key_Home: y = view.originY; break
        case Qt.Key_End: y = last; break
        default: return
        }
        view.contentY = Math.max(view.originY, Math.min(y, last))
        event.accepted = true
        around.show(view)
    }

    readonly property FocusFollow around: FocusFollow {}

    // Page Up and Page Down only, for a read-only text box that keeps the
    // other keys (`text`, the content of `flickable`): it turns by the height
    // shown, and the box's cursor goes along onto the page shown, so that the
    // box does not scroll back to it and the next key starts there.
    function turnPage(event, text) {
        if (event.key !== Qt.Key_PageUp && event.key !== Qt.Key_PageDown)
            return
        const before = flickable.contentY
        handle(event)
        if (!text)
            return
        const at = text.cursorRectangle
        const top = flickable.contentY
        const y = Math.max(top, Math.min(at.y + top - before, top + flickable.height - at.height))
        // On a line wholly shown: one cut at an edge gives way to its neighbour.
        let position = text.positionAt(at.x, y + at.height / 2)
        const line = text.positionToRectangle(position)
        if (line.y < top)
            position = text.positionAt(at.x, line.y + line.height * 1.5)
        else if (line.y + line.height > top + flickable.height)
            position = text.positionAt(at.x, line.y - line.height / 2)
        text.cursorPosition = position
        // The box follows its cursor with a margin; the page stays as turned.
        flickable.contentY = top
    }
}
