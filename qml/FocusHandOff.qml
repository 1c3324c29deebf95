import QtQuick
import QtQuick.Templates as T

// Keeps the keyboard off a control that greys while it holds the focus (an
// Apply whose work has begun): the focus goes on to `next` (the review that
// shows the result), or to `fallback` while `next` takes none, once the
// `question` that the control may have opened has closed.
QtObject {
    id: handOff

    required property Item control
    required property Item next
    property Item fallback: null
    property T.Popup question: null

    function apply() {
        if (control.enabled || !control.focus || (question && question.visible) || !control.visible)
            return
        const target = next.activeFocusOnTab || !fallback ? next : fallback
        target.forceActiveFocus(Qt.OtherFocusReason)
    }

    readonly property bool greyed: !control.enabled
    onGreyedChanged: apply()
    readonly property Connections answered: Connections {
        target: handOff.question
        function onClosed() { handOff.apply() }
    }
}
