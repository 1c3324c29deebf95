import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The central card of the Meta workspace: section tabs, the field pages and
// the whole-draft tools. Every edit goes into the document's draft; writing
// and saving live in the status footer and the main window.
SurfaceCard {
    id: panel

    required property var document

    readonly property bool compact: width < 650
    property int currentSection: 0
    readonly property var sectionLabels: ["Tags", "Credits", "Values", "Custom", "Artwork", "Raw",
                                          "Compatibility", "ID3v1", "DFF", "Lyrics", "Chapters"]
    // Custom fields and the karaoke provider are offered only by a document
    // that has their members; a control that could not act is not shown.
    readonly property bool customOffered: typeof document.setCustomValues === "function"
                                          && document.customFields !== undefined
    readonly property bool providerOffered: typeof document.setKaraokeProvider === "function"
                                            && document.karaokeProvider !== undefined
                                            && document.karaokeProviderWritable !== undefined
                                            && document.karaokeProviderWarning !== undefined
                                            && document.karaokeProviderSuggestion !== undefined
    // The conversion reviews, offered by a document that runs them.
    readonly property bool compatibilityOffered: typeof document.previewCompatibility === "function"
                                                 && document.compatibilityReport !== undefined
    readonly property bool secondaryOffered: typeof document.previewSecondary === "function"
                                             && document.secondaryReport !== undefined
    readonly property bool dffNativeOffered: typeof document.previewDffNative === "function"
                                             && document.dffNativeReport !== undefined
    readonly property bool artworkOffered: typeof document.importArtwork === "function"
                                           && document.artwork !== undefined
    readonly property bool rawOffered: document.originalMetadata !== undefined
    readonly property bool lyricsOffered: typeof document.setLyrics === "function"
                                          && document.lyrics !== undefined
    readonly property bool chaptersOffered: typeof document.setChapters === "function"
    // Sections whose page is part of this build; the stack keeps a slot for
    // every page, and its tab or menu entry is offered once it exists.
    readonly property var sectionAvailable: [true, true, true, customOffered, artworkOffered, rawOffered,
                                             compatibilityOffered, secondaryOffered, dffNativeOffered, lyricsOffered,
                                             chaptersOffered]
    readonly property bool modalOpen: valuesPage.modalOpen
                                      || (customPage.item !== null && customPage.item.modalOpen === true)
                                      || providerField.modalOpen
                                      || missingTagsDialog.visible
                                      || (artworkPage.item !== null && artworkPage.item.modalOpen === true)
                                      || (lyricsPage.item !== null && lyricsPage.item.modalOpen === true)
                                      || (chaptersPage.item !== null && chaptersPage.item.modalOpen === true)
    // The height the card may grow to when its view has room to spare.
    property real roomHeight: 0

    signal fieldFocusRequested(var field)

    function listContains(list, value) {
        if (!list)
            return false
        for (let i = 0; i < list.length; ++i) {
            if (list[i] === value)
                return true
        }
        return false
    }

    function showSection(section) {
        currentSection = sectionAvailable[section] ? section : 0
    }

    // The karaoke provider guide, for reading rather than choosing a code.
    function openProviderHelp() {
        providerField.openHelp(false)
    }

    function focusField(key) {
        const fieldsByKey = { title: titleField, artist: artistField, album: albumField,
                              year: yearField, track: trackField, genre: genreField }
        const field = fieldsByKey[key]
        if (!field || !document.fieldWritable(key) || document.busy)
            return
        currentSection = 0
        Qt.callLater(function() {
            field.focusEditor()
            panel.fieldFocusRequested(field)
        })
    }

    // A member the document does not have counts as false.
    function chooseSectionForDocument() {
        if (document.legacyConversionRequired === true && document.compatibilityStaged !== true)
            showSection(6)
        else if (document.formatLabel === "DFF")
            showSection(8)
        else if ((currentSection === 6 && document.compatibilityAvailable !== true)
                 || (currentSection === 7 && document.secondaryAvailable !== true)
                 || currentSection === 8)
            currentSection = 0
    }

    implicitHeight: content.implicitHeight + topPadding + bottomPadding
    Layout.minimumHeight: implicitHeight

    Connections {
        target: panel.document
        function onDocumentChanged() { panel.chooseSectionForDocument() }
    }
    // The panel is made when its workspace is first shown, perhaps after a
    // file was opened.
    Component.onCompleted: if (document.loaded === true) chooseSectionForDocument()

    ColumnLayout {
        id: content
        anchors.fill: parent
        spacing: 14

        // The tabs, the section menu, the file's name and the actions on one
        // line; where the card is too narrow for the read-only state beside
        // them, the state takes a line of its own below, and so does the
        // file's name where the line has no room for all of it. The card's
        // width decides: the row itself is never narrower than what it holds.
        GridLayout {
            id: header
            objectName: "metadataTabs"
            property alias currentIndex: panel.currentSection
            // The width the line takes beside the file's name and the state.
            readonly property real besideName: primaryTabs.implicitWidth + moreButton.implicitWidth
                                               + fileLabel.Layout.leftMargin + toolsButton.implicitWidth
                                               + 3 * columnSpacing
            readonly property bool oneLine: besideName + stateLabel.implicitWidth + columnSpacing <= content.width
            readonly property bool nameBeside: besideName + fileLabel.Layout.preferredWidth
                                               + (oneLine && stateLabel.visible ? stateLabel.implicitWidth + columnSpacing : 0)
                                               <= content.width
            Layout.fillWidth: true
            columnSpacing: 8
            rowSpacing: 4

            Row {
                id: primaryTabs
                Layout.row: 0
                Layout.column: 0
                objectName: "metadataPrimaryTabs"
                readonly property int count: 3
                spacing: 4

                Repeater {
                    id: tabRepeater
                    model: [
                        { section: 0, label: "Tags", name: "metadataFieldsTab" },
                        { section: 4, label: "Artwork", name: "metadataArtworkTab" },
                        { section: 9, label: "Lyrics", name: "metadataLyricsTab" }
                    ]

                    delegate: TabButton {
                        id: tab

                        required property var modelData
                        required property int index

                        objectName: modelData.name
                        visible: panel.sectionAvailable[modelData.section]
                        // Wider than 84 only where larger text needs it.
                        width: Math.max(84, implicitWidth)
                        height: Theme.controlHeight(36)
                        text: modelData.label
                        checkable: false
                        checked: panel.currentSection === modelData.section
                        font.pixelSize: Theme.fontSize(14)
                        Accessible.role: Accessible.PageTab
                        onClicked: panel.currentSection = modelData.section

                        Keys.onPressed: event => {
                            // Enter shows the focused tab's page, as Space does.
                            if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                    && (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier) {
                                panel.currentSection = modelData.section
                                event.accepted = true
                                return
                            }
                            if ((event.key !== Qt.Key_Left && event.key !== Qt.Key_Right)
                                    || event.modifiers !== Qt.NoModifier) {
                                event.accepted = false
                                return
                            }
                            let forward = event.key === Qt.Key_Right
                            if (Qt.application.layoutDirection === Qt.RightToLeft)
                                forward = !forward
                            const target = Math.max(0, Math.min(2, tab.index + (forward ? 1 : -1)))
                            const targetTab = tabRepeater.itemAt(target)
                            if (targetTab && targetTab.visible) {
                                panel.currentSection = targetTab.modelData.section
                                targetTab.forceActiveFocus(Qt.TabFocusReason)
                            }
                            event.accepted = true
                        }

                        contentItem: Label {
                            text: tab.text
                            font.pixelSize: tab.font.pixelSize
                            font.weight: tab.checked ? Font.DemiBold : Font.Normal
                            color: tab.checked ? Theme.accent : Theme.secondary
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 8
                            color: tab.checked ? Theme.selection : tab.hovered ? Theme.entry : "transparent"
                            border.width: tab.activeFocus ? 1 : 0
                            border.color: Theme.accent
                        }
                    }
                }
            }

            ToolButton {
                id: moreButton
                objectName: "metadataMoreButton"
                Layout.row: 0
                Layout.column: 1
                readonly property bool onPrimary: panel.currentSection === 0 || panel.currentSection === 4
                                                  || panel.currentSection === 9
                enabled: !panel.document.busy
                implicitHeight: Theme.controlHeight(36)
                text: onPrimary ? "More ▾" : panel.sectionLabels[panel.currentSection] + " ▾"
                font.pixelSize: Theme.fontSize(14)
                Accessible.name: "More metadata pages"
                onClicked: sectionsMenu.popup(moreButton, 0, moreButton.height + 4)
                // Enter opens the menu, as Space does (and as it brings up a
                // focused tab's page).
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()

                contentItem: Label {
                    text: moreButton.text
                    font: moreButton.font
                    color: !moreButton.enabled ? Theme.border : moreButton.onPrimary ? Theme.secondary : Theme.accent
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: moreButton.down ? Theme.display : moreButton.hovered ? Theme.entry : "transparent"
                    border.width: moreButton.activeFocus ? 1 : 0
                    border.color: Theme.accent
                }
            }

            // The file these fields belong to: a file that failed to open
            // leaves the form, and every write from it, with this one.
            Label {
                id: fileLabel
                objectName: "metadataFileLabel"
                Layout.row: header.nameBeside ? 0 : 1
                Layout.column: header.nameBeside ? 2 : 0
                Layout.columnSpan: header.nameBeside ? 1 : 5
                Layout.fillWidth: true
                Layout.leftMargin: 8
                // It asks for its whole text; where it gets less, "Editing:"
                // stays and the name loses a run from its middle.
                Layout.preferredWidth: Math.ceil(wholeText.advanceWidth)
                text: panel.document.loaded ? editingPrefix.text + nameFit.elidedText : ""
                textFormat: Text.PlainText
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(12)
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideMiddle
                Accessible.name: wholeText.text

                TextMetrics {
                    id: editingPrefix
                    font: fileLabel.font
                    text: "Editing: "
                }
                TextMetrics {
                    id: wholeText
                    font: fileLabel.font
                    text: panel.document.loaded ? editingPrefix.text + panel.document.fileName : ""
                }
                TextMetrics {
                    id: nameFit
                    font: fileLabel.font
                    text: panel.document.fileName
                    elide: Text.ElideMiddle
                    elideWidth: fileLabel.width - Math.ceil(editingPrefix.advanceWidth)
                }
            }

            // Holds the line's spare width while the name stands below it.
            Item {
                visible: !header.nameBeside
                Layout.row: 0
                Layout.column: 2
                Layout.fillWidth: true
            }

            Label {
                id: stateLabel
                objectName: "metadataStateLabel"
                Layout.row: header.oneLine ? 0 : header.nameBeside ? 1 : 2
                Layout.column: header.oneLine ? 3 : 0
                Layout.columnSpan: header.oneLine ? 1 : 5
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                visible: panel.document.loaded && panel.document.metadataFrozen
                text: panel.document.chapterRepairStaged === true ? "Repair staged" : "Read only"
                color: Theme.warning
                font.pixelSize: Theme.fontSize(11)
            }

            ToolButton {
                id: toolsButton
                objectName: "metadataToolsButton"
                Layout.row: 0
                Layout.column: 4
                // The sign is centred: the button is 36 wide, or as wide as
                // a larger sign.
                leftPadding: 0
                rightPadding: 0
                implicitWidth: Math.max(36, contentItem.implicitWidth)
                implicitHeight: Theme.controlHeight(36)
                enabled: panel.document.loaded && !panel.document.busy
                text: "⋯"
                font.pixelSize: Theme.fontSize(22)
                Accessible.name: "Metadata actions"
                ToolTip.visible: hovered
                ToolTip.text: "Metadata actions"
                ToolTip.delay: 600
                onClicked: toolsMenu.popup(toolsButton, toolsButton.width - toolsMenu.width, toolsButton.height + 4)

                contentItem: Label {
                    text: toolsButton.text
                    font: toolsButton.font
                    color: toolsButton.enabled ? Theme.text : Theme.border
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 8
                    color: toolsButton.down ? Theme.display : toolsButton.hovered ? Theme.entry : "transparent"
                    border.width: toolsButton.activeFocus ? 1 : 0
                    border.color: Theme.accent
                }
            }
        }

        Menu {
            id: sectionsMenu
            objectName: "metadataSectionsMenu"
            topPadding: 6
            bottomPadding: 6
            background: Rectangle {
                implicitWidth: 280
                color: Theme.raised
                radius: 8
                border.color: Theme.border
            }

            PanelMenuItem {
                objectName: "metadataMoreTab"
                text: "Credits && Identifiers"
                onTriggered: panel.currentSection = 1
            }
            PanelMenuItem {
                objectName: "metadataValuesTab"
                text: "Individual Values"
                onTriggered: panel.currentSection = 2
            }
            PanelMenuItem {
                objectName: "metadataCustomTab"
                text: "Custom Fields"
                offered: panel.sectionAvailable[3]
                enabled: offered
                onTriggered: panel.showSection(3)
            }
            PanelMenuItem {
                objectName: "metadataRawTab"
                text: "Raw Metadata"
                offered: panel.sectionAvailable[5]
                enabled: offered
                onTriggered: panel.showSection(5)
            }
            PanelMenuItem {
                objectName: "metadataChaptersTab"
                text: "Chapters"
                offered: panel.sectionAvailable[10]
                enabled: offered
                onTriggered: panel.showSection(10)
            }
            MenuSeparator {
                readonly property bool offered: panel.sectionAvailable[6] || panel.sectionAvailable[7]
                                                || panel.sectionAvailable[8]
                visible: offered
                height: offered ? implicitHeight : 0
                contentItem: Rectangle {
                    implicitHeight: 1
                    color: Theme.border
                }
            }
            PanelMenuItem {
                objectName: "metadataCompatibilityTab"
                text: "ID3 Compatibility"
                offered: panel.sectionAvailable[6]
                enabled: offered && panel.document.compatibilityAvailable === true
                onTriggered: panel.showSection(6)
            }
            PanelMenuItem {
                objectName: "metadataID3v1Tab"
                text: "ID3v1 Trailer"
                offered: panel.sectionAvailable[7]
                enabled: offered && panel.document.secondaryAvailable === true
                onTriggered: panel.showSection(7)
            }
            PanelMenuItem {
                objectName: "metadataDFFTab"
                text: "DFF Native Text"
                offered: panel.sectionAvailable[8]
                enabled: offered && panel.document.formatLabel === "DFF"
                onTriggered: panel.showSection(8)
            }
        }

        Menu {
            id: toolsMenu
            objectName: "metadataToolsMenu"
            topPadding: 6
            bottomPadding: 6
            background: Rectangle {
                implicitWidth: 280
                color: Theme.raised
                radius: 8
                border.color: Theme.border
            }

            PanelMenuItem {
                objectName: "metadataCheckMissingTags"
                text: "Check Missing Tags…"
                onTriggered: missingTagsDialog.open()
            }
            PanelMenuItem {
                objectName: "providerFromFilename"
                text: "Use Provider from Filename"
                offered: panel.providerOffered
                enabled: offered
                         && panel.document.karaokeProviderWritable === true
                         && (panel.document.karaokeProvider || "") === ""
                         && (panel.document.karaokeProviderWarning || "") === ""
                         && (panel.document.karaokeProviderSuggestion || "") !== ""
                onTriggered: panel.document.setKaraokeProvider(panel.document.karaokeProviderSuggestion)
            }
            MenuSeparator {
                contentItem: Rectangle {
                    implicitHeight: 1
                    color: Theme.border
                }
            }
            PanelMenuItem {
                objectName: "metadataFromFilename"
                text: "From Filename"
                enabled: !panel.document.metadataFrozen
                onTriggered: panel.document.useFilename()
            }
            PanelMenuItem {
                objectName: "metadataCleanSpacing"
                text: "Clean Spacing"
                enabled: !panel.document.metadataFrozen
                onTriggered: panel.document.cleanSpacing()
            }
            MenuSeparator {
                contentItem: Rectangle {
                    implicitHeight: 1
                    color: Theme.border
                }
            }
            PanelMenuItem {
                objectName: "metadataRevert"
                text: "Revert Changes"
                enabled: panel.document.dirty
                onTriggered: panel.document.revert()
            }
        }

        MissingTagsDialog {
            id: missingTagsDialog
            document: panel.document
            onEditRequested: key => panel.focusField(key)
        }

        StackLayout {
            id: stack
            objectName: "metadataStack"
            Layout.fillWidth: true
            currentIndex: panel.currentSection

            readonly property int sizeClass: {
                const section = panel.currentSection
                if (section === 10)
                    return 3
                if (section === 6 && panel.document.legacyConversionRequired)
                    return 2
                if (section >= 6)
                    return 1
                return 0
            }
            // The Tags page never gets less than its fields need, so larger
            // text settings push the card taller instead of spilling out of
            // it, nor a review page (compatibility, ID3v1, DFF) less than the
            // height it needs to show its parts whole; spare height of the
            // view goes to the page as well.
            readonly property Item reviewPage: panel.currentSection === 6 ? compatibilityPage.item
                                               : panel.currentSection === 7 ? secondaryPage.item
                                               : panel.currentSection === 8 ? dffPage.item : null
            // A page laid out by a layout of its own (values, lyrics,
            // chapters) gets at least the least height its parts take at
            // their least, its lists at theirs: larger text in a short
            // window makes the card taller, and the view scrolls to them.
            readonly property Item shownPage: [null, null, valuesPage, customPage.item, null, rawPage.item, null,
                                               null, null, lyricsPage.item, chaptersPage.item][panel.currentSection]
                                              || null
            readonly property real pageNeed: panel.currentSection === 0 ? tagsPage.implicitHeight
                                             : reviewPage !== null ? reviewPage.neededHeight
                                             : shownPage !== null ? shownPage.Layout.minimumHeight : 0
            readonly property real room: panel.roomHeight - header.implicitHeight - content.spacing
                                         - panel.topPadding - panel.bottomPadding
            readonly property real preferred: Math.max(pageNeed, room,
                                                       sizeClass === 3 ? 560 : sizeClass === 2 ? 500 : sizeClass === 1 ? 340
                                                       : panel.currentSection === 0 && panel.compact ? 420 : 300)
            Layout.preferredHeight: preferred
            Layout.minimumHeight: Math.max(pageNeed, sizeClass === 3 ? 560 : sizeClass === 2 ? 500 : sizeClass === 1 ? 340 : 260)
            implicitHeight: Math.max(pageNeed, sizeClass === 3 ? 560 : sizeClass === 2 ? 500 : sizeClass === 1 ? 340 : 300)

            // 0: Tags
            ColumnLayout {
                id: tagsPage
                spacing: 6

                MetadataField {
                    id: titleField
                    document: panel.document
                    fieldKey: "title"
                    label: "Title"
                }

                GridLayout {
                    Layout.fillWidth: true
                    columns: panel.compact ? 1 : 2
                    columnSpacing: 20
                    rowSpacing: 10

                    MetadataField {
                        id: artistField
                        document: panel.document
                        fieldKey: "artist"
                        label: "Artist"
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                    }
                    MetadataField {
                        id: albumField
                        document: panel.document
                        fieldKey: "album"
                        label: "Album"
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                    }
                }

                KaraokeProviderField {
                    id: providerField
                    visible: panel.providerOffered
                    document: panel.document
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16

                    MetadataField {
                        id: yearField
                        document: panel.document
                        fieldKey: "year"
                        label: "Year"
                        Layout.fillWidth: false
                        Layout.preferredWidth: 100
                        Layout.maximumWidth: 120
                    }
                    MetadataField {
                        id: trackField
                        document: panel.document
                        fieldKey: "track"
                        label: "Track"
                        Layout.fillWidth: false
                        Layout.preferredWidth: 100
                        Layout.maximumWidth: 120
                    }
                    MetadataField {
                        id: genreField
                        document: panel.document
                        fieldKey: "genre"
                        label: "Genre"
                        Layout.preferredWidth: 460
                    }
                }

                RowLayout {
                    spacing: 6
                    Layout.topMargin: 4

                    Label {
                        text: "Comment"
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                    }
                    Label {
                        visible: panel.listContains(panel.document.modifiedFields, "comment")
                        text: "•"
                        color: Theme.accent
                        font.pixelSize: Theme.fontSize(11)
                        Accessible.name: "Comment modified"
                    }
                }

                ScrollView {
                    id: commentScroll
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 52
                    Layout.preferredHeight: 80
                    clip: true
                    contentWidth: availableWidth

                    ValueArea {
                        id: commentField
                        objectName: "commentField"

                        property bool rejected: false
                        property bool syncing: false
                        readonly property bool modified: panel.listContains(panel.document.modifiedFields, "comment")

                        function acceptedValue() {
                            const fields = panel.document.fields
                            const value = fields ? fields.comment : undefined
                            return value === undefined || value === null ? "" : String(value)
                        }
                        function synchronize() {
                            const value = acceptedValue()
                            if (text === value || inputMethodComposing)
                                return
                            // Replacing the text would move the cursor to the
                            // start; keep it as far from the end as it was,
                            // where it stood before a refused keystroke.
                            const fromEnd = length - cursorPosition
                            syncing = true
                            text = value
                            syncing = false
                            cursorPosition = Math.max(0, value.length - fromEnd)
                        }
                        function commit() {
                            // Only user edits stage, never the synchronised text.
                            if (syncing || inputMethodComposing || text === acceptedValue())
                                return
                            rejected = !panel.document.setField("comment", text)
                            if (rejected)
                                synchronize()
                        }

                        readOnly: {
                            // fieldWritable is a call: name what its answer depends on.
                            const depends = [panel.document.loaded, panel.document.fields,
                                             panel.document.metadataFrozen, panel.document.metadataDetails]
                            return !panel.document.fieldWritable("comment")
                        }
                        enabled: panel.document.loaded && !panel.document.busy
                        Accessible.name: "Comment"
                        Accessible.description: modified ? "Modified" : ""

                        // A TextArea has no user-edit signal of its own: the
                        // one the single-line fields have, for input that
                        // sets the text and then announces the edit.
                        signal textEdited()

                        onTextChanged: commit()
                        onTextEdited: commit()
                        onInputMethodComposingChanged: {
                            if (!inputMethodComposing)
                                commit()
                        }
                        Component.onCompleted: synchronize()

                        Connections {
                            target: panel.document
                            function onFieldsChanged() { commentField.synchronize() }
                            function onDocumentChanged() { commentField.synchronize() }
                        }
                    }
                }

                Label {
                    visible: commentField.rejected
                    Layout.fillWidth: true
                    text: "Comment rejected: maximum 4,096 characters. Previous value preserved."
                    color: Theme.error
                    font.pixelSize: Theme.fontSize(11)
                    wrapMode: Text.WordWrap
                }
            }

            // 1: Credits
            PageScroll {
                id: creditsScroll

                ColumnLayout {
                    width: creditsScroll.availableWidth
                    spacing: 14

                    Label {
                        text: "Credits & identifiers"
                        color: Theme.text
                        font.pixelSize: Theme.fontSize(16)
                        font.weight: Font.DemiBold
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Available fields depend on the file's metadata format. Edits are staged until Write Metadata or Save Copy."
                        color: Theme.secondary
                        font.pixelSize: Theme.fontSize(12)
                        wrapMode: Text.WordWrap
                    }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: panel.compact ? 1 : 2
                        columnSpacing: 20
                        rowSpacing: 14

                        Repeater {
                            model: [
                                { key: "albumArtist", label: "Album artist" },
                                { key: "composer", label: "Composer" },
                                { key: "conductor", label: "Conductor" },
                                { key: "lyricist", label: "Lyricist" },
                                { key: "publisher", label: "Publisher" },
                                { key: "copyright", label: "Copyright" },
                                { key: "language", label: "Language" },
                                { key: "disc", label: "Disc / total" },
                                { key: "isrc", label: "ISRC" },
                                { key: "key", label: "Musical key" },
                                { key: "bpm", label: "BPM" },
                                { key: "grouping", label: "Grouping" },
                                { key: "subtitle", label: "Subtitle" },
                                { key: "catalog", label: "Catalog number" },
                                { key: "barcode", label: "Barcode" }
                            ]
                            delegate: MetadataField {
                                required property var modelData
                                document: panel.document
                                fieldKey: modelData.key
                                label: modelData.label
                                Layout.preferredWidth: 1
                                Layout.alignment: Qt.AlignTop
                            }
                        }
                    }
                }
            }

            // 2: Values
            MetadataValuesPanel {
                id: valuesPage
                document: panel.document
            }

            // 3: Custom, built only for a document that has custom fields.
            Loader {
                id: customPage
                active: panel.customOffered
                sourceComponent: MetadataValuesPanel {
                    document: panel.document
                    customMode: true
                }
            }

            // 4: Artwork
            Loader {
                id: artworkPage
                active: panel.artworkOffered
                sourceComponent: ArtworkPanel {
                    objectName: "artworkPanel"
                    document: panel.document
                }
            }

            // 5: Raw
            Loader {
                id: rawPage
                active: panel.rawOffered
                sourceComponent: RawMetadataPanel {
                    objectName: "rawMetadataPanel"
                    document: panel.document
                }
            }

            // 6: ID3 compatibility
            Loader {
                id: compatibilityPage
                active: panel.compatibilityOffered
                sourceComponent: CompatibilityPanel {
                    document: panel.document
                }
            }
            // 7: trailing ID3v1
            Loader {
                id: secondaryPage
                active: panel.secondaryOffered
                sourceComponent: SecondaryPanel {
                    document: panel.document
                }
            }
            // 8: DFF native text
            Loader {
                id: dffPage
                active: panel.dffNativeOffered
                sourceComponent: DffNativePanel {
                    document: panel.document
                }
            }

            // 9: Lyrics
            Loader {
                id: lyricsPage
                active: panel.lyricsOffered
                sourceComponent: LyricsPanel {
                    document: panel.document
                }
            }

            // 10: Chapters, built only for a document with chapter records.
            Loader {
                id: chaptersPage
                active: panel.chaptersOffered
                sourceComponent: ChaptersPanel {
                    document: panel.document
                }
            }
        }
    }
}
