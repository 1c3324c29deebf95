import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The bundle session's answers, under the bundle's views of the Audio and
// Meta workspaces, as the document's are in Meta's footer: a running job
// with its progress and Cancel, then the answer to the last command (an
// edit, a refusal, a saved copy, an export), in sight however the panel
// above it is scrolled. A message too long for its lines loses a run from
// its middle; its tooltip holds all of it.
Control {
    id: bar

    required property var session

    readonly property string fullText: session ? String(session.status) : ""
    readonly property bool busy: session !== null && session.busy === true
    // The label's lines at most.
    readonly property int shownLines: 2

    // The label follows the status, its width and its font.
    TextFit {
        label: statusLabel
        source: bar.fullText
        lines: bar.shownLines
    }

    leftPadding: 0
    rightPadding: 0
    bottomPadding: 0
    topPadding: 10

    background: Item {
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: Theme.border
        }
    }

    contentItem: RowLayout {
        spacing: 12

        BusyIndicator {
            visible: bar.busy
            running: bar.busy
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }

        Label {
            id: statusLabel
            objectName: "bundleStatus"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: bar.shownLines
            elide: Text.ElideRight
            color: Theme.secondary
            // The size of the Meta footer's status: two lines of it leave
            // the views above their room at the largest text.
            font.pixelSize: Theme.fontSize(12)

            HoverHandler { id: statusHover }
            ToolTip.visible: statusHover.hovered && text !== bar.fullText
            ToolTip.text: bar.fullText
            ToolTip.delay: 500
        }

        ChromeButton {
            objectName: "bundleCancelButton"
            visible: bar.busy
            text: "Cancel"
            onClicked: bar.session.cancel()
        }
    }
}
