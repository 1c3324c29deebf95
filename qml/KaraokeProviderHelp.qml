import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The karaoke provider guide and the searchable reference of known codes,
// from which a code can be chosen.
Dialog {
    id: help

    required property var document
    // Opened to pick a code: the cards offer their Use button.
    property bool choosing: false

    readonly property var providers: document.karaokeProviders || []
    readonly property var matches: {
        const needle = searchField.text.trim().toLowerCase()
        const found = []
        for (let i = 0; i < providers.length; ++i) {
            const entry = providers[i]
            if ((String(entry.name) + " " + String(entry.code)).toLowerCase().indexOf(needle) >= 0)
                found.push(entry)
        }
        return found
    }
    readonly property var sections: [
        { title: "Identify the recording",
          body: "Choose the company or label that made this karaoke version. Sound Choice is SC, Sunfly is SF and SBI is SBI. A shop or streaming service may carry several labels; use the actual recording label when you know it. Leave this field empty if uncertain." },
        { title: "Codes stay short",
          body: "Use 1–3 ASCII letters or digits. Sablecrest stores uppercase codes without brackets. Unknown custom codes are allowed. Catalog code, Community code and Brand entries have supporting sources. Sablecrest aliases are local naming choices, not claims of an industry standard. The reference includes major English-language labels, legacy catalogs and selected regional systems/services, not every producer worldwide." },
        { title: "Put [SC] in a filename",
          body: "Expand Format above Meta. Choose Artist – Title [Provider], or type %a - %t [%p]. %p, %provider% and %karaokeprovider% all insert the short code. For example: Example Artist - Example Title [SC].mp3. [%p] %a - %t puts it first. Brackets are literal characters; they are not Winamp optional groups. A missing provider causes a preview error instead of empty brackets." },
        { title: "Write tags and rename separately",
          body: "Editing Provider changes only the draft. Write Metadata updates the current file through confirmation, backup and verification guards. Save Copy writes the draft to a new file and uses the chosen filename template. Files → Smart Filenames can use the same template on current, selected or all loaded files after provider tags have been saved. Review the per-file preview and confirmation. Existing collision/source guards remain mandatory." },
        { title: "Preserve karaoke pairs",
          body: "Renaming an audio filename does not update CDG lyrics. In Files, leave paired-CDG renaming on so an existing audio/CDG pair keeps the same base name. Meta Save Copy does not copy standalone CDG sidecars. Save Hesk Bundle copies through the bundle workflow." },
        { title: "Import a filename suggestion",
          body: "Meta → ⋯ → Use Provider from Filename is available only for an empty writable Provider and one recognized bracketed code. It stages a suggestion for review; opening a file never writes a provider automatically. Multiple brackets, unknown codes and full disc IDs such as SC8125-01 are not inferred. Disc/track identifiers belong in Catalog number and Track, not the three-character Provider field." },
        { title: "How the metadata is stored",
          body: "Sablecrest uses custom text named KARAOKE_PROVIDER. This is an Sablecrest convention, not a universal tag standard: ID3 uses TXXX, Vorbis/APE use a named text item, MP4 uses com.apple.iTunes freeform text, and supported ASF/CAF adapters use their native custom text. Formats without safe custom editing stay read only. Invalid or multiple existing provider values stay preserved and need review in More → Custom Fields. Clearing the field removes only this custom item." },
        { title: "A source label is not a license",
          body: "A provider code identifies your chosen source/version. It does not prove ownership, authenticate a file, grant playback rights or download tracks. Catalogs and services change over time; follow the linked sources for current details. The researched reference is dated 2026-10-04." }
    ]

    signal picked(string code)

    component LinkButton: ToolButton {
        id: link
        property string address
        visible: address !== ""
        implicitHeight: Theme.controlHeight(26)
        font.pixelSize: Theme.fontSize(11)
        Accessible.description: address
        onClicked: Qt.openUrlExternally(address)
        contentItem: Label {
            text: link.text
            font: link.font
            color: link.activeFocus || link.hovered ? Theme.accent : Theme.secondary
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: link.down ? Theme.display : link.hovered ? Theme.raised : "transparent"
            border.width: link.activeFocus ? 1 : 0
            border.color: Theme.accent
        }
    }

    objectName: "karaokeProviderHelp"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(650, (parent ? parent.width : 690) - 40)
    height: Math.min(590, (parent ? parent.height : 650) - 60)
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    topPadding: 12
    title: choosing ? "Choose a Karaoke Provider" : "Karaoke Provider help"

    onAboutToShow: {
        pages.currentIndex = choosing ? 1 : 0
        searchField.clear()
        codeList.positionViewAtBeginning()
        guideScroll.contentItem.contentY = 0
    }
    onOpened: {
        if (choosing)
            searchField.forceActiveFocus(Qt.PopupFocusReason)
        else
            doneButton.forceActiveFocus(Qt.PopupFocusReason)
    }

    Overlay.modal: Rectangle { color: "#99080B0D" }

    background: Rectangle {
        color: Theme.card
        radius: 14
        border.color: Theme.border
    }

    header: Label {
        text: help.title
        leftPadding: 20
        rightPadding: 20
        topPadding: 18
        color: Theme.text
        font.pixelSize: Theme.fontSize(17)
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    contentItem: ColumnLayout {
        spacing: 12

        ChromeTabBar {
            id: pages
            objectName: "karaokeProviderHelpTabs"
            Layout.preferredWidth: Math.min(340, parent.width)

            ChromeTab { text: "Guide" }
            ChromeTab { text: "Provider codes" }

            // Whichever way the codes page is chosen, typing searches at once.
            onCurrentIndexChanged: {
                if (currentIndex === 1 && help.visible)
                    searchField.forceActiveFocus(Qt.OtherFocusReason)
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: pages.currentIndex

            PageScroll {
                id: guideScroll

                ColumnLayout {
                    width: guideScroll.availableWidth
                    spacing: 16

                    Repeater {
                        model: help.sections
                        delegate: ColumnLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 4

                            Label {
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                color: Theme.text
                                font.pixelSize: Theme.fontSize(14)
                                font.weight: Font.DemiBold
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.body
                                textFormat: Text.PlainText
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(12)
                                wrapMode: Text.Wrap
                                lineHeight: 1.15
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                spacing: 8

                DarkField {
                    id: searchField
                    objectName: "providerCodeSearch"
                    Layout.fillWidth: true
                    maximumLength: 128
                    placeholderText: "Search a provider or code"
                    Accessible.name: "Search provider reference"
                }
                Label {
                    Layout.fillWidth: true
                    text: "Research: 2026-10-04 · 37 entries · Codes are not a universal standard"
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(11)
                    wrapMode: Text.Wrap
                }

                ListView {
                    id: codeList
                    objectName: "providerCodeList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 8
                    boundsBehavior: Flickable.StopAtBounds
                    // Every card exists, so each Use button can be found by name.
                    cacheBuffer: 100000
                    model: help.matches
                    // In the room the cards leave at their right.
                    ScrollBar.vertical: EdgeScrollBar {}

                    Label {
                        anchors.centerIn: parent
                        width: parent.width - 40
                        visible: codeList.count === 0
                        text: "No matching provider. You can enter your own 1–3 character code."
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                    }

                    delegate: Rectangle {
                        id: card
                        required property var modelData
                        width: codeList.width - 12
                        height: cardColumn.implicitHeight + 20
                        radius: 8
                        color: Theme.entry
                        border.color: Theme.border

                        ColumnLayout {
                            id: cardColumn
                            x: 12
                            y: 10
                            width: parent.width - 24
                            spacing: 3

                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8

                                Label {
                                    Layout.fillWidth: true
                                    text: "[" + card.modelData.code + "]  " + card.modelData.name
                                    textFormat: Text.PlainText
                                    color: Theme.text
                                    font.pixelSize: Theme.fontSize(13)
                                    font.weight: Font.DemiBold
                                    wrapMode: Text.Wrap
                                }
                                ChromeButton {
                                    objectName: "useProvider_" + card.modelData.code
                                    visible: help.choosing
                                    text: "Use"
                                    implicitHeight: Theme.controlHeight(30)
                                    enabled: help.document.karaokeProviderWritable === true && !help.document.busy
                                    Accessible.name: "Use " + card.modelData.name
                                    onClicked: {
                                        help.picked(card.modelData.code)
                                        help.close()
                                    }
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.kind + " · " + card.modelData.basis
                                textFormat: Text.PlainText
                                color: Theme.accent
                                font.pixelSize: Theme.fontSize(11)
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: card.modelData.note || ""
                                textFormat: Text.PlainText
                                color: Theme.secondary
                                font.pixelSize: Theme.fontSize(11)
                                wrapMode: Text.Wrap
                            }
                            Row {
                                spacing: 6
                                // From the addresses: a child's visible already
                                // follows this row's.
                                visible: sourceLink.address !== "" || evidenceLink.address !== ""
                                LinkButton {
                                    id: sourceLink
                                    text: "Source ↗"
                                    address: card.modelData.source || ""
                                }
                                LinkButton {
                                    id: evidenceLink
                                    text: "Code evidence ↗"
                                    address: card.modelData.evidence !== card.modelData.source
                                             ? card.modelData.evidence || "" : ""
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        leftPadding: 20
        rightPadding: 20
        bottomPadding: 18
        topPadding: 0
        background: null

        ChromeButton {
            id: doneButton
            objectName: "providerHelpDone"
            text: "Done"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
