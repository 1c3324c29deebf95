import QtQuick

// Keeps what the keyboard reaches inside a scrolling view in sight. A control
// or a list that Tab or Shift+Tab focuses somewhere in the content of
// `flickable` scrolls just into view, and so does the row a focused list's
// keys move to, so the user sees what the next key changes; a click, or a
// focus the program gives, leaves the view where it is.
QtObject {
    id: follow

    property Flickable flickable: null
    // Whether the scrolling views between `flickable` and the item scroll
    // too; where they follow the keyboard themselves, `flickable` alone
    // does (the window around its pages).
    property bool nested: true
    // The item to bring into view once the content is laid out again.
    property Item pendingReveal: null

    // Scrolls just enough to show `item`, an item of the content, where it
    // stands now: first in each scrolling view between them, the innermost
    // first, then in `flickable`. A view wider than it shows moves sideways
    // as well, where it has the room for the item.
    function show(item) {
        for (let at = item.parent; at; at = at.parent) {
            if (at instanceof Flickable && (nested || at === flickable)) {
                const place = item.mapToItem(at.contentItem, 0, 0)
                let y = at.contentY
                if (place.y + item.height > y + at.height)
                    y = place.y + item.height - at.height
                if (place.y < y)
                    y = place.y
                at.contentY = Math.max(at.originY, Math.min(y, at.originY + at.contentHeight - at.height))
                if (at.contentWidth > at.width && item.width <= at.width) {
                    let x = at.contentX
                    if (place.x + item.width > x + at.width)
                        x = place.x + item.width - at.width
                    if (place.x < x)
                        x = place.x
                    at.contentX = Math.max(at.originX, Math.min(x, at.originX + at.contentWidth - at.width))
                }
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

    // The item that had the keyboard before the one that has it now.
    property Item lastFocus: null
    // The list inside the content that has the keyboard, whose keys move
    // its current row; null while none has it.
    property Item keyedList: null

    // Whether `item` is in the content.
    function holds(item) {
        for (let at = item; at; at = at.parent) {
            if (at === flickable)
                return true
        }
        return false
    }

    // The stop that Tab or a click gave the keyboard for `item`, the item
    // with the focus: the nearest control on its way up, or the nearest
    // item that Tab stops at and that is no control (a list that takes the
    // keys itself, whose current row holds the focus).
    function stopOf(item) {
        for (let at = item; at && at !== flickable; at = at.parent) {
            if (at.focusReason !== undefined || at.activeFocusOnTab)
                return at
        }
        return null
    }

    // Whether Tab or Shift+Tab put the focus on `item`, an item of the
    // content. A control tells how the focus came. A list keeps no such
    // record: it came by the keys when it is next to the item that had the
    // focus before in the order Tab follows (a click never gives it the
    // keyboard, only its rows or Tab do).
    function tabbedTo(item) {
        if (!holds(item))
            return false
        const stop = stopOf(item)
        if (!stop)
            return false
        if (stop.focusReason !== undefined)
            return stop.focusReason === Qt.TabFocusReason || stop.focusReason === Qt.BacktabFocusReason
        const before = lastFocus
        return before !== null && before !== stop
               && (before.nextItemInFocusChain(true) === stop || before.nextItemInFocusChain(false) === stop)
    }

    // What comes into view for `item`: the nearest item on its way up that
    // asks to be shown whole (`revealWhole`, a row of controls) or that is a
    // stop of Tab drawing its own ring (a list, whose ring stands on its
    // edge), else `item`.
    function revealed(item) {
        for (let at = item; at && at !== flickable; at = at.parent) {
            if (at.revealWhole === true || (at.activeFocusOnTab && at.focusReason === undefined))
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
            const stop = focused && follow.holds(focused) ? follow.stopOf(focused) : null
            follow.keyedList = stop && stop.currentItem !== undefined ? stop : null
            follow.lastFocus = focused
        }
    }

    // The row the keys of a list move to comes into view, in the list and
    // in every scrolling view around it.
    readonly property Connections rowWatch: Connections {
        target: follow.keyedList
        function onCurrentItemChanged() {
            const list = follow.keyedList
            if (list.activeFocus && list.currentItem)
                follow.reveal(list.currentItem)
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
