import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T

// A window-level question: a title, a line of text and a right-aligned row of
// answers, modal and centred in the window. The answers are the dialog's
// children, in their order. The answer that keeps the user's work
// (`keepButton`) has the focus whenever the question opens, so a stray key
// never throws work away; Enter presses the answer that has the focus, as
// Space does.
Dialog {
    id: dialog

    property string text
    required property Item keepButton
    default property alias answers: answerRow.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 24

    onOpened: keepButton.forceActiveFocus()

    Overlay.modal: Rectangle { color: "#99080B0D" }

    background: Rectangle {
        color: Theme.card
        radius: 18
        border.color: Theme.border
    }

    header: Label {
        text: dialog.title
        leftPadding: 24
        rightPadding: 24
        topPadding: 22
        color: Theme.text
        font.pixelSize: Theme.fontSize(18)
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    // The answers side by side under the text where they fit, else one
    // above the other (larger text in a small window).
    contentItem: ActionRow {
        id: answerRow

        note: questionText
        // The text always stands above the answers.
        noteLeast: Infinity
        buttons: {
            const found = []
            for (let i = 0; i < children.length; ++i) {
                if (children[i] instanceof T.AbstractButton)
                    found.push(children[i])
            }
            return found
        }
        room: dialog.availableWidth
        columnSpacing: 8
        rowSpacing: 8

        Label {
            id: questionText
            Layout.bottomMargin: 12
            text: dialog.text
            color: Theme.secondary
            wrapMode: Text.WordWrap
        }
    }
}
