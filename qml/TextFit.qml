import QtQuick

// Lays out a message to see how it fits a few lines of a given width; never
// shown. A message too long loses a run from its middle, marked "…": a third
// of what is kept is its start (what failed), the rest its end (the end of a
// path and the reason). The last `keptEnd` characters (a reason after the
// name it is about) stay whole where the lines hold them: the run given up
// then comes from what stands before them. Given a `label`, it keeps the
// label showing `source` fitted to `lines` lines as the message, the label's
// width or its font change. The lines break as `wrapMode` has them.
Text {
    id: measure

    property Item label: null
    property string source: ""
    property int lines: 1
    property int keptEnd: 0

    visible: false
    textFormat: Text.PlainText
    wrapMode: Text.Wrap

    function fitLabel() {
        if (label)
            label.text = fitted(source, lines, label.width - label.leftPadding - label.rightPadding, label.font)
    }

    // Once made, too: a label made together with it (a list's row) sets
    // its own text from its binding after this fitter's first fit.
    Component.onCompleted: fitLabel()
    onSourceChanged: fitLabel()
    onLinesChanged: fitLabel()
    onKeptEndChanged: fitLabel()
    onLabelChanged: fitLabel()
    readonly property Connections labelWatch: Connections {
        target: measure.label
        function onWidthChanged() { measure.fitLabel() }
        function onFontChanged() { measure.fitLabel() }
        function onLeftPaddingChanged() { measure.fitLabel() }
        function onRightPaddingChanged() { measure.fitLabel() }
    }

    // `text` as it fits in `lines` lines of `width` in `font`.
    function fitted(text, lines, width, font) {
        measure.font = font
        measure.width = Math.max(1, width)
        if (holds(text, lines))
            return text
        const start = text.length - keptEnd
        if (keptEnd > 0 && start > 0 && holds("…" + text.slice(start), lines)) {
            const first = text.slice(0, start)
            return shortened(first.length, kept => withoutMiddle(first, kept) + text.slice(start), lines)
        }
        return shortened(text.length, kept => withoutMiddle(text, kept), lines)
    }

    // Within `lines` lines, and no line wider than the width: where the
    // lines break only between words, a word may be wider.
    function holds(text, lines) {
        measure.text = text
        return measure.lineCount <= lines && measure.contentWidth <= measure.width + 0.5
    }

    // `cut(kept)` for the most characters kept, fewer than `length`, that
    // fit in `lines` lines.
    function shortened(length, cut, lines) {
        let fits = 0
        let over = length
        while (over - fits > 1) {
            const kept = Math.floor((fits + over) / 2)
            if (holds(cut(kept), lines))
                fits = kept
            else
                over = kept
        }
        return cut(fits)
    }

    // `text` with `kept` of its characters, the run between them given as
    // "…"; never parts a surrogate pair.
    function withoutMiddle(text, kept) {
        const lowSurrogate = index => index > 0 && index < text.length
                                      && text.charCodeAt(index) >= 0xDC00 && text.charCodeAt(index) <= 0xDFFF
        let head = Math.ceil(kept / 3)
        let tail = text.length - (kept - head)
        if (lowSurrogate(head))
            --head
        if (lowSurrogate(tail))
            ++tail
        return text.slice(0, head) + "…" + text.slice(tail)
    }
}
