import QtQuick
import QtQuick.Controls

// Text read from a file (tag values, frame contents, native text) shown for
// review: plain text only, selectable, never editable, and held in a box of
// fixed height that scrolls, so that a long or damaged value cannot push the
// controls of the review out of reach.
ScrollBox {
    id: box

    property alias text: area.text
    property color textColor: Theme.text
    property int boxHeight: 36

    implicitHeight: boxHeight
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    background: Rectangle {
        color: Theme.entry
        radius: 7
        border.width: 1
        border.color: area.activeFocus ? Theme.accent : Theme.border
    }

    // The text area clips its text to what this view shows itself, so
    // neither the box nor its view clips as well: with the software
    // renderer, a clip nested in another clip that lies wholly out of sight
    // forgets every clip around it when its own content changes, and the
    // text of a box scrolled out of a page is drawn outside the page.
    Binding {
        target: box.contentItem
        property: "clip"
        value: false
    }

    TextArea {
        id: area
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        padding: 8
        // Clear of the bar whether or not it shows: a width that followed
        // the bar would follow the text's own height.
        rightPadding: box.ScrollBar.vertical.width + 2
        font.pixelSize: Theme.fontSize(12)
        color: box.textColor
        selectionColor: Theme.accent
        selectedTextColor: Theme.accentText
        Accessible.name: box.Accessible.name
        Accessible.readOnly: true
        background: null
    }
}
