import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The CD+G karaoke graphics of the opened bundle at the playhead's source time.
Pane {
    id: preview

    required property var session

    padding: 12
    implicitWidth: 320
    implicitHeight: 256
    background: Rectangle {
        color: Theme.card
        radius: Theme.radius
        border.color: Theme.border
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        // The title and the time on one line where they fit side by side,
        // else the time under the title: never the one over the other.
        GridLayout {
            id: heading
            readonly property bool sideBySide: title.implicitWidth + columnSpacing + time.implicitWidth <= width
            Layout.fillWidth: true
            columns: sideBySide ? 2 : 1
            columnSpacing: 8
            rowSpacing: 2
            Label {
                id: title
                Layout.fillWidth: true
                text: "CDG Preview"
                color: Theme.text
                font.pixelSize: Theme.fontSize(13)
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Label {
                id: time
                objectName: "cdgPreviewTime"
                Layout.fillWidth: !heading.sideBySide
                text: preview.session.cdgLoaded === true
                      ? (Number(preview.session.sourcePosition) / 1000).toFixed(2) + " s source" : "No CDG"
                color: Theme.secondary
                elide: Text.ElideRight
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 144
            color: "black"
            radius: 6

            Image {
                id: picture
                objectName: "cdgPreviewImage"
                anchors.fill: parent
                anchors.margins: 4
                source: preview.session.cdgSource
                cache: false
                asynchronous: false
                smooth: false
                fillMode: Image.PreserveAspectFit
                Accessible.name: "Karaoke graphics at the timeline position"
            }

            Label {
                objectName: "cdgPlaceholder"
                anchors.centerIn: parent
                // Wraps inside the black area, however narrow the preview.
                width: parent.width - 16
                visible: preview.session.cdgLoaded !== true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "CDG graphics appear here\nwhen included in a Hesk bundle."
                color: Theme.secondary
            }
        }
    }
}
