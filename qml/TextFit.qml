import QtQuick

// Lays out a message to see how it fits a few lines of a given width; never
// shown. A message too long loses a run from its middle, marked "…": a third
// of what is kept is its start (what failed), the rest its end (the end of a
// path and the reason). Given a `label`, it keeps the label showing `source`
// fitted to `lines` lines as the message, the label's width or its font
// change.
Text {
    id: measure

    property Item label: null
    property string source: ""
    property int lines: 1

    visible: false
    textFormat: Text.PlainText
    wrapMode: Text.Wrap

    function fitLabel() {
        if (label)
            label.text = fitted(source, lines, label.width - label.leftPadding - label.rightPadding, label.font)
    }

    onSourceChanged: fitLabel()
    onLinesChanged: fitLabel()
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
        measure.text = text
        if (measure.lineCount <= lines)
            return text
        let fits = 0
        let over = text.length
        while (over - fits > 1) {
            const kept = Math.floor((fits + over) / 2)
            measure.text = withoutMiddle(text, kept)
            if (measure.lineCount <= lines)
                fits = kept
            else
                over = kept
        }
        return withoutMiddle(text, fits)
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
