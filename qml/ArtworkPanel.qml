import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The pictures of the metadata draft: a list with a preview, add, replace,
// extract and remove, and the selected picture's type and description.
// Every change is a call on the document; extracting writes a new image file
// and never touches the audio file.
PageScroll {
    id: panel

    required property var document

    property int selectedIndex: 0
    // -1 while the import dialog adds a picture, else the picture it replaces.
    property int importIndex: -1

    readonly property bool modalOpen: importDialog.visible || extractDialog.visible
    readonly property var pictures: document.artwork || []
    readonly property var selected: selectedIndex >= 0 && selectedIndex < pictures.length
                                    ? pictures[selectedIndex] : ({})
    readonly property bool canEdit: {
        // artworkWritable is a call: name what its answer depends on.
        const depends = [document.fields, document.metadataDetails]
        return document.loaded && !document.busy && !document.metadataFrozen && document.artworkWritable()
    }
    readonly property bool hasPicture: pictures.length > 0
    readonly property bool selectedEditable: canEdit && hasPicture && selected.readOnly !== true
    readonly property bool mp4: document.formatLabel === "MP4"
    readonly property var details: document.metadataDetails || ({})
    readonly property string artworkWarning: details.artworkWarning ? String(details.artworkWarning) : ""
    readonly property var types: ["Other", "PNG icon", "Icon", "Front cover", "Back cover", "Leaflet", "Media",
                                  "Lead artist", "Artist", "Conductor", "Band", "Composer", "Lyricist",
                                  "Recording location", "During recording", "During performance",
                                  "Video capture", "Fish", "Illustration", "Band logo", "Publisher logo"]

    function typeLabel(picture) {
        const type = picture.type === undefined ? -1 : Number(picture.type)
        return type >= 0 && type < types.length ? types[type] : types[0]
    }

    function sizeKiB(picture) {
        return Math.ceil(Number(picture.size || 0) / 1024)
    }

    function kindText(index, picture) {
        return (index + 1) + " · " + typeLabel(picture)
    }

    function sizeText(picture) {
        return sizeKiB(picture) + " KiB" + (picture.readOnly === true ? " · Preserved" : "")
    }

    function requestImport(index) {
        importIndex = index
        importDialog.open()
    }

    function selectPicture(index) {
        selectedIndex = index
        syncInfo()
    }

    function syncInfo() {
        const picture = selected || ({})
        const type = picture.type === undefined || picture.type === null ? 3 : Number(picture.type)
        if (typeSelector.currentIndex !== type)
            typeSelector.currentIndex = type
        const description = picture.description === undefined || picture.description === null
                            ? "" : String(picture.description)
        if (descriptionField.text !== description && !descriptionField.inputMethodComposing)
            descriptionField.text = description
    }

    onSelectedChanged: syncInfo()
    onPicturesChanged: {
        if (selectedIndex >= pictures.length) {
            selectedIndex = Math.max(0, pictures.length - 1)
            syncInfo()
        }
    }
    Component.onCompleted: syncInfo()

    Connections {
        target: panel.document
        function onDocumentChanged() {
            panel.selectedIndex = 0
            panel.syncInfo()
        }
    }

    ColumnLayout {
        width: panel.availableWidth
        spacing: 12

        Label {
            text: "Artwork" + (panel.document.modifiedFields.indexOf("__artwork") >= 0 ? " · Modified" : "")
            color: Theme.text
            font.pixelSize: Theme.fontSize(16)
            font.weight: Font.DemiBold
        }
        Label {
            visible: panel.artworkWarning === ""
            Layout.fillWidth: true
            text: "Pictures are staged with your metadata draft. Write Metadata or Save Copy applies them to audio; Extract saves a separate image."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "artworkFormatWarning"
            visible: panel.artworkWarning !== ""
            Layout.fillWidth: true
            text: panel.artworkWarning
            textFormat: Text.PlainText
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(12)
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 190
            spacing: 12

            ListView {
                id: list
                objectName: "artworkList"
                // 160 wide at the default text size (a kind at 16 px), wider
                // as the text is larger, up to half the row; a longer line
                // wraps.
                Layout.preferredWidth: Math.max(160, Math.min(Math.round(160 * Theme.fontSize(12) / 16),
                                                              Math.floor((parent.width - parent.spacing) / 2)))
                Layout.fillHeight: true
                clip: true
                model: panel.pictures
                currentIndex: panel.hasPicture ? panel.selectedIndex : -1
                // A new model resets the current index; the selection stays.
                onCountChanged: Qt.callLater(syncCurrent)
                function syncCurrent() {
                    currentIndex = Qt.binding(function() { return panel.hasPicture ? panel.selectedIndex : -1 })
                }
                activeFocusOnTab: true
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                Accessible.name: "Embedded pictures"
                ScrollBar.vertical: EdgeScrollBar { id: listBar }

                // An empty list that Tab reaches shows the ring on its edge:
                // there is no row to show it.
                FocusRing {
                    objectName: "artworkEmptyRing"
                    view: list
                    shown: list.activeFocus && list.count === 0
                }

                // The keyboard moves the selection along the list.
                onCurrentIndexChanged: {
                    if (activeFocus && currentIndex >= 0 && currentIndex < panel.pictures.length
                            && currentIndex !== panel.selectedIndex)
                        panel.selectPicture(currentIndex)
                }

                delegate: ItemDelegate {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool chosen: index === panel.selectedIndex

                    width: ListView.view.width - listBar.room
                    // Taller where larger text or a wrapped line needs it.
                    height: Math.max(62, implicitHeight)
                    Accessible.name: (index + 1) + ": " + panel.typeLabel(modelData) + ", "
                                     + panel.sizeKiB(modelData) + " KiB"
                    onClicked: panel.selectPicture(index)

                    background: Rectangle {
                        radius: 7
                        color: entry.chosen ? Theme.selection : entry.hovered ? Theme.entry : "transparent"
                    }
                    // The row the keys move, while the list has the keyboard.
                    FocusRing {
                        objectName: "artworkListRing"
                        view: entry
                        radius: 7
                        shown: entry.ListView.isCurrentItem && list.activeFocus
                    }
                    contentItem: Column {
                        spacing: 4
                        Label {
                            width: parent.width
                            text: panel.kindText(entry.index, entry.modelData)
                            color: entry.chosen ? Theme.accent : Theme.text
                            font.pixelSize: Theme.fontSize(12)
                            wrapMode: Text.Wrap
                        }
                        Label {
                            width: parent.width
                            text: panel.sizeText(entry.modelData)
                            color: Theme.secondary
                            font.pixelSize: Theme.fontSize(11)
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }

            Surface {
                tone: "sunken"
                Layout.fillWidth: true
                Layout.fillHeight: true

                Image {
                    id: preview
                    objectName: "artworkPreview"
                    anchors.fill: parent
                    anchors.margins: 12
                    source: panel.selected.preview ? panel.selected.preview : ""
                    fillMode: Image.PreserveAspectFit
                    sourceSize.width: 512
                    sourceSize.height: 512
                    asynchronous: true
                    cache: false
                    smooth: true
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Selected artwork preview"
                }
                Label {
                    visible: preview.status !== Image.Ready
                    anchors.centerIn: parent
                    width: parent.width - 24
                    horizontalAlignment: Text.AlignHCenter
                    text: !panel.hasPicture ? "No embedded artwork"
                          : preview.status === Image.Loading ? "Loading preview…" : "Preview unavailable."
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                    wrapMode: Text.WordWrap
                }
            }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8

            ChromeButton {
                objectName: "addArtworkButton"
                text: "Add…"
                enabled: panel.canEdit
                onClicked: panel.requestImport(-1)
            }
            ChromeButton {
                objectName: "replaceArtworkButton"
                text: "Replace…"
                enabled: panel.selectedEditable
                onClicked: panel.requestImport(panel.selectedIndex)
            }
            ChromeButton {
                objectName: "extractArtworkButton"
                text: "Extract…"
                enabled: !panel.document.busy && panel.hasPicture && !!panel.selected.data
                onClicked: extractDialog.openBeside(panel.document.filePath)
            }
            ChromeButton {
                objectName: "removeArtworkButton"
                text: "Remove"
                enabled: panel.selectedEditable
                onClicked: panel.document.removeArtwork(panel.selectedIndex)
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: panel.width < 650 ? 1 : 2
            columnSpacing: 16
            rowSpacing: 6

            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                spacing: 6
                Label {
                    text: "Picture type"
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                }
                ChoiceBox {
                    id: typeSelector
                    objectName: "artworkType"
                    Layout.fillWidth: true
                    model: panel.types
                    enabled: panel.selectedEditable && !panel.mp4
                    Accessible.name: "Artwork picture type"
                    onActivated: index => {
                        if (!panel.document.setArtworkInfo(panel.selectedIndex, index, descriptionField.text))
                            panel.syncInfo()
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                spacing: 6
                Label {
                    text: "Description"
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(12)
                }
                DarkField {
                    id: descriptionField
                    objectName: "artworkDescription"
                    Layout.fillWidth: true
                    maximumLength: 1024
                    enabled: panel.selectedEditable
                    readOnly: panel.mp4
                    Accessible.name: "Artwork description"
                    onTextEdited: {
                        if (!panel.document.setArtworkInfo(panel.selectedIndex, typeSelector.currentIndex, text))
                            panel.syncInfo()
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: panel.mp4 ? "MP4 artwork stores image bytes without ID3 picture types or descriptions."
                  : panel.details.tagType === "Ape"
                    ? "APE allows one image per picture type. PNG/JPEG import: up to 8 MiB and 4,096 pixels per side."
                    : "PNG/JPEG import: up to 8 MiB, 4,096 pixels per side and 16 megapixels. Unsupported pictures stay preserved."
            color: Theme.secondary
            font.pixelSize: Theme.fontSize(11)
            wrapMode: Text.WordWrap
        }
    }

    OpenFileDialog {
        id: importDialog
        objectName: "importArtworkDialog"
        besidePath: panel.document.filePath || ""
        title: panel.importIndex === -1 ? "Add Artwork" : "Replace Artwork"
        nameFilters: ["Images (*.png *.jpg *.jpeg)"]
        onChosen: file => {
            if (panel.importIndex === -1)
                panel.document.importArtwork(file)
            else
                panel.document.replaceArtwork(panel.importIndex, file)
        }
    }

    SaveFileDialog {
        id: extractDialog
        objectName: "extractArtworkDialog"
        document: panel.document
        title: "Extract Artwork as a New File"
        nameFilters: ["Artwork files (*.png *.jpg *.jpeg *.bin)"]
        defaultSuffix: panel.selected.mime === "image/png" ? "png" : panel.selected.mime === "image/jpeg" ? "jpg" : "bin"
        onChosen: file => panel.document.extractArtwork(panel.selectedIndex, file)
    }
}
