import QtQuick
import QtQuick.Controls

// The dark selector of the workspace pages: a raised surface showing the
// chosen entry as plain text, and a popup list in the same finish. Models
// are plain lists of text, or of maps read through `textRole`.
ComboBox {
    id: box

    // Shown while nothing is chosen (currentIndex -1).
    property string placeholder: ""

    implicitHeight: Theme.controlHeight(36)
    font.pixelSize: Theme.fontSize(14)
    displayText: currentIndex < 0 ? placeholder : currentText

    delegate: ItemDelegate {
        id: choice
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        highlighted: box.highlightedIndex === index
        font: box.font
        contentItem: Label {
            text: box.textRole !== "" ? String(choice.modelData[box.textRole]) : String(choice.modelData)
            textFormat: Text.PlainText
            font: box.font
            color: choice.highlighted ? Theme.accentText : Theme.text
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }

    contentItem: Label {
        leftPadding: 12
        rightPadding: box.indicator.width + 8
        text: box.displayText
        textFormat: Text.PlainText
        font: box.font
        color: !box.enabled || box.currentIndex < 0 ? Theme.secondary : Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Surface {
        tone: "raised"
        radius: 7
        active: box.activeFocus
        pressed: box.pressed
    }
}
