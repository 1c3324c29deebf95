import QtQuick

// Keeps what the keyboard reaches inside a scrolling view in sight. A control
// that Tab or Shift+Tab focuses somewhere in the content of `flickable`
// scrolls just into view, so the user sees what the next key changes; a
// click, or a focus the program gives, leaves the view where it is.
QtObject {
    id: follow

    property Flickable flickable: null
    // The item to bring into view once the content is laid out again.
    property Item pendingReveal: null

    // Scrolls just enough to show `item`, an item of the content, where it
    // stands now: first in each scrolling view between them, the innermost
    // first, then in `flickable`. A dialog's body drawn as a layer on the way
    // (DialogScroll) is drawn again with the view moved.
    function show(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (typeof at.redrawLayer === "function")
                at.redrawLayer()
            if (at instanceof Flickable) {
                const top = item.mapToItem(at.contentItem, 0, 0).y
                let y = at.contentY
                if (top + item.height > y + at.height)
                    y = top + item.height - at.height
                if (top < y)
                    y = top
                at.contentY = Math.max(at.originY, Math.min(y, at.originY + at.contentHeight - at.height))
            }
            if (at === flickable)
                return
        }
    }

    // The same, where the next layout of the content places `item`: a
    // section just shown has no place before that.
    function reveal(item) {
        pendingReveal = item
        if (flickable && flickable.Window.window)
            flickable.Window.window.update()
    }

    // Whether Tab or Shift+Tab put the focus on `item`, an item of the
    // content: the nearest control on its way up tells how the focus came.
    function tabbedTo(item) {
        let control = null
        for (let at = item; at; at = at.parent) {
            if (at === flickable)
                return control !== null && (control.focusReason === Qt.TabFocusReason
                                            || control.focusReason === Qt.BacktabFocusReason)
            if (!control && at.focusReason !== undefined)
                control = at
        }
        return false
    }

    // What comes into view for `item`: the nearest item on its way up that
    // asks to be shown whole (`revealWhole`, a row of controls), else `item`.
    function revealed(item) {
        for (let at = item; at && at !== flickable; at = at.parent) {
            if (at.revealWhole === true)
                return at
        }
        return item
    }

    readonly property Connections focusWatch: Connections {
        target: follow.flickable && follow.flickable.visible ? follow.flickable.Window.window : null
        function onActiveFocusItemChanged() {
            const focused = follow.flickable.Window.activeFocusItem
            if (focused && follow.tabbedTo(focused))
                follow.reveal(follow.revealed(focused))
        }
    }

    readonly property Connections layoutWatch: Connections {
        target: follow.pendingReveal && follow.flickable ? follow.flickable.Window.window : null
        // Emitted once the frame's layouts are done, before it is drawn.
        function onAfterAnimating() {
            const item = follow.pendingReveal
            follow.pendingReveal = null
            if (item && item.visible)
                follow.show(item)
        }
    }
}
