import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The main window. The application's objects arrive as initial properties;
// an object that is absent (null) leaves its workspace and commands out. This
// file is the window's layout and its wiring: the commands are WindowActions,
// the menus WindowMenuBar and WindowMoreMenu, the dialogs WindowDialogs.
ApplicationWindow {
    id: window

    required property var document
    property var audioEditor: null
    property var renamer: null
    property var batch: null
    property var bundle: null
    property var vaultAccess: null
    property var shortcutLabels: ({})
    property bool smokeMode: false
    property string fixedFont: "Monospace"

    readonly property bool bundleLoaded: bundle !== null && bundle !== undefined && bundle.loaded === true
    // A bundle opens while none is loaded: its answers show meanwhile.
    readonly property bool bundleOpening: bundle !== null && bundle !== undefined && bundle.busy === true
                                          && !bundleLoaded
    readonly property var activeEditor: bundleLoaded ? bundle : audioEditor
    readonly property bool audioOffered: audioEditor !== null && audioEditor !== undefined
    readonly property bool filesOffered: renamer !== null && renamer !== undefined
                                         && batch !== null && batch !== undefined

    property int workspaceIndex: 0
    property bool inspectorVisible: true
    property bool restoreMaximized: true
    property bool allowClose: false
    property var bundlePending: null
    property url requestedBundle
    property url manualSaveSuggestion
    property bool timelinePanHeld: false
    // The document's answers so far: a command that changes the count
    // without starting a job was answered at once.
    property int statusAnswers: 0
    // The document's status answers what was done last, no edit having come
    // after it: the footer shows it before the reminder of unsaved changes.
    property bool statusIsAnswer: false
    // The document's status answers a command given in the Files workspace
    // that it refused at once: the Files panel shows it until the next
    // status replaces it.
    property bool filesAnswerShown: false

    readonly property bool narrow: width < 1000
    // The inspector stands in Meta beside the metadata editors, while no
    // bundle is loaded and the Meta row is wide: the window less its margins
    // and, where Meta shows it (several files), the rail.
    readonly property bool inspectorOffered: !bundleLoaded
                                             && width - 2 * Theme.padding
                                                - (fileRail.active && document.files.length > 1
                                                   ? fileRail.openWidth + Theme.gap : 0) >= 1000
    readonly property alias saveAction: actions.saveCopyAction
    // The Files panel once it is made, else null.
    readonly property Item filesPanel: filesPanelLoader.item

    // Nothing starts while a dialog or modal panel is open or a job runs.
    readonly property bool baseCommandsAllowed: !document.busy
                                                && !(filesPanel && filesPanel.modalOpen)
                                                && !(bundle && bundle.busy === true)
                                                && !metaWorkspace.modalOpen
                                                && !audioWorkspace.modalOpen
                                                && !(bundleView.panel && bundleView.panel.modalOpen)
                                                && !dialogs.showing
    readonly property bool navigationAllowed: baseCommandsAllowed && !audioWorkspace.contextOpen
                                              && !(bundleView.panel && bundleView.panel.contextOpen)
    readonly property bool audioCommandsAllowed: baseCommandsAllowed && workspaceIndex === 0
                                                 && activeEditor !== null && activeEditor !== undefined
                                                 && activeEditor.ready === true
    // An item, not a plain value: a focus that moves between items that are
    // no text field leaves it as it is, without a signal. A focused button
    // of an edit action passes its focus on when the action greys it, while
    // the action is still taking its new state; a signal then would run the
    // action's rule again inside itself (a binding loop).
    readonly property Item textTarget: {
        const item = commandFocus
        if (item && typeof item.selectAll === "function" && item.text !== undefined)
            return item
        return null
    }

    // The edit actions the audio panels share with the window's menus.
    readonly property var audioActions: actions.audioActions
    // An open menu of the window takes the keyboard; the commands it offers
    // still mean the control that had the focus before it opened.
    readonly property bool windowMenuOpen: windowMenuBar.menuOpen || moreMenu.visible
    property Item focusBeforeMenu: null
    readonly property Item commandFocus: windowMenuOpen ? focusBeforeMenu : activeFocusItem
    onActiveFocusItemChanged: if (!windowMenuOpen) focusBeforeMenu = activeFocusItem
    onWindowMenuOpenChanged: if (!windowMenuOpen) focusBeforeMenu = activeFocusItem

    function urlNamesBundle(url) {
        let text = url.toString()
        if (text.endsWith("/"))
            text = text.slice(0, -1)
        return text.toLowerCase().endsWith(".hesk")
    }

    // Opens what the user chose or dropped: one bundle folder, or audio files.
    function requestPaths(urls, append) {
        const list = []
        for (let i = 0; i < urls.length; ++i)
            list.push(urls[i])
        let bundles = 0
        for (let i = 0; i < list.length; ++i) {
            if (urlNamesBundle(list[i]))
                ++bundles
        }
        if (list.length === 1 && bundles === 1) {
            requestBundle(list[0])
            return
        }
        if (bundles > 0) {
            const refusal = "Open one Hesk bundle at a time."
            if (bundle)
                bundle.report(refusal)
            // The bundle's status is on screen only while a bundle is
            // loaded; otherwise the document's footer answers.
            if (!bundleLoaded)
                dialogs.documentCommand(() => window.document.report(refusal))
            return
        }
        const appendFiles = append === true
        leaveBundle(function() { dialogs.documentCommand(() => window.document.requestFiles(list, appendFiles)) })
    }

    // Runs `next` once the loaded bundle may be left, closing the bundle
    // first. A step that only replaces the bundle once another one has
    // opened (`replacing`) leaves it loaded, so an open that fails keeps it
    // as it was.
    function leaveBundle(next, replacing) {
        if (!bundle) {
            next()
            return
        }
        if (bundle.busy)
            return
        const step = replacing === true ? next : function() {
            window.bundle.close()
            next()
        }
        if (bundle.loaded && bundle.edited) {
            // The bundle question runs, drops or keeps this step.
            bundlePending = step
            dialogs.bundleUnsavedDialog.open()
            return
        }
        step()
    }

    function requestBundle(url) {
        if (!bundle)
            return
        leaveBundle(function() {
            window.requestedBundle = url
            window.document.requestExternalNavigation()
        }, true)
    }

    // Opens the bundle save dialog; the scripted modes call the session directly.
    function saveBundle() {
        if (smokeMode)
            return
        dialogs.bundleSaveDialog.openBeside(bundle.filePath)
    }

    // Opens the export dialog beside the bundle or the current file.
    function showExport() {
        dialogs.exportDialog.openBeside(bundleLoaded ? bundle.filePath : document.filePath)
    }

    function showManualSave() {
        manualSaveSuggestion = document.suggestedCopyUrl()
        if (smokeMode)
            return
        dialogs.saveDialog.openBeside(document.filePath, manualSaveSuggestion)
    }

    function showPreferredSave() {
        if (bundleLoaded) {
            saveBundle()
            return
        }
        if (document.filenamePreview !== undefined && document.filenamePreview !== "") {
            // Refused when the document cannot name the copy.
            dialogs.documentCommand(() => document.requestSaveFilenameAs())
        } else {
            showManualSave()
        }
    }

    // Full screen and back to the state the window had before.
    function toggleFullScreen() {
        if (visibility === Window.FullScreen) {
            if (restoreMaximized)
                showMaximized()
            else
                showNormal()
        } else {
            restoreMaximized = visibility === Window.Maximized
            showFullScreen()
        }
    }

    // Grows or shrinks every text by `delta` pixels, within the setting's range.
    function adjustFont(delta) {
        const settings = document.settings
        const current = settings !== undefined && settings !== null && settings.fontAdjustment !== undefined
                        ? Number(settings.fontAdjustment) : Theme.fontAdjustment
        document.setSetting("fontAdjustment", Math.max(-4, Math.min(12, current + delta)))
    }

    function updateVisualizer() {
        const files = document.files
        const many = files !== undefined && files !== null && files.length > 1
        const room = width - (many ? 220 : 0)
        document.setVisualizerVisible(visible && visibility !== Window.Minimized && room >= 932)
    }

    width: Math.min(1120, Screen.desktopAvailableWidth - 40)
    height: Math.min(860, Screen.desktopAvailableHeight - 80)
    minimumWidth: 800
    minimumHeight: 640
    visible: true
    color: Theme.window
    font.pixelSize: Theme.fontSize(13)

    title: {
        let text = "Hesk Sablecrest"
        if (bundleLoaded) {
            text += " — " + bundle.fileName
            if (bundle.edited)
                text += " •"
        } else if (document.loaded) {
            text += " — " + document.fileName
            if (document.dirty)
                text += " •"
        }
        return text
    }

    palette.window: Theme.card
    // The text roles name the enabled states only: a role set for every
    // state would also be the text of a control that cannot act, which
    // must draw it dimmed (below).
    palette.active.windowText: Theme.text
    palette.inactive.windowText: Theme.text
    palette.active.text: Theme.text
    palette.inactive.text: Theme.text
    palette.base: Theme.entry
    palette.alternateBase: Theme.card
    palette.button: Theme.card
    palette.active.buttonText: Theme.text
    palette.inactive.buttonText: Theme.text
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.accentText
    palette.placeholderText: Theme.secondary
    palette.toolTipBase: Theme.raised
    palette.toolTipText: Theme.text
    palette.light: Theme.raised
    palette.midlight: Theme.raised
    palette.mid: Theme.border
    palette.dark: Theme.display
    palette.shadow: "#000000"
    palette.brightText: Theme.text
    palette.disabled.text: Theme.disabledText
    palette.disabled.windowText: Theme.disabledText
    palette.disabled.buttonText: Theme.disabledText

    Binding {
        target: Theme
        property: "highContrast"
        value: window.document.settings !== undefined && window.document.settings.increasedContrast === true
    }
    Binding {
        target: Theme
        property: "reducedMotion"
        value: window.document.settings !== undefined && window.document.settings.reducedMotion === true
    }
    Binding {
        target: Theme
        property: "fontAdjustment"
        when: window.document.settings !== undefined && window.document.settings.fontAdjustment !== undefined
        value: window.document.settings !== undefined ? Number(window.document.settings.fontAdjustment) : 4
    }

    Component.onCompleted: {
        // Without an audio editor the metadata workspace is where work starts.
        if (!audioOffered)
            workspaceIndex = 1
        makeCurrentWorkspace()
        updateVisualizer()
        // The keyboard starts where work starts, so Tab moves on from there.
        openButton.forceActiveFocus(Qt.ActiveWindowFocusReason)
    }
    // A workspace's views are made the first time it is shown, and kept.
    function makeCurrentWorkspace() {
        if (workspaceIndex === 1)
            metaWorkspace.wanted = true
        else if (workspaceIndex === 2)
            filesPanelLoader.wanted = true
    }
    onWorkspaceIndexChanged: makeCurrentWorkspace()
    onVisibleChanged: updateVisualizer()
    onVisibilityChanged: updateVisualizer()
    onWidthChanged: updateVisualizer()

    // Closing is two-phase: the first close asks the document, and the window
    // closes once the document approves.
    onClosing: close => {
        if (allowClose)
            return
        close.accepted = false
        leaveBundle(function() { window.document.requestClose() })
    }

    Connections {
        target: window.document
        function onCloseApproved() {
            window.allowClose = true
            Qt.callLater(window.close)
        }
        function onExternalNavigationApproved() {
            if (!window.bundle || window.requestedBundle.toString() === "")
                return
            window.document.stopPlayback()
            // A loaded bundle stays until the new one has opened; its
            // preview pauses meanwhile.
            if (window.bundle.playing === true)
                window.bundle.togglePlayback()
            window.workspaceIndex = 0
            window.bundle.open(window.requestedBundle)
        }
        function onFilesChanged() { window.updateVisualizer() }
        function onStatusChanged() {
            ++window.statusAnswers
            window.statusIsAnswer = true
            window.filesAnswerShown = false
        }
        function onFieldsChanged() { window.statusIsAnswer = false }
    }

    Connections {
        target: window.bundle
        ignoreUnknownSignals: true
        function onOpened() { window.workspaceIndex = 0 }
    }

    WindowActions {
        id: actions
        window: window
        dialogs: dialogs
    }

    // Files dropped anywhere on the window are taken, the header's menus
    // included: the area lies over the window's whole root item, not only its
    // content.
    DropArea {
        id: fileDropArea
        objectName: "fileDropArea"
        parent: window.contentItem.parent
        anchors.fill: parent
        z: Theme.chromeLayer
        enabled: window.navigationAllowed
        keys: ["text/uri-list"]

        onEntered: drag => { drag.accepted = drag.hasUrls }
        onDropped: drop => {
            if (!drop.hasUrls)
                return
            window.requestPaths(drop.urls, true)
            drop.acceptProposedAction()
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: Theme.padding
            visible: fileDropArea.containsDrag && window.workspaceIndex === 2
            color: "#D91C2925"
            radius: Theme.radius
            border.width: 2
            border.color: Theme.accent

            Label {
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, 520)
                text: "Drop audio files to add them to Files"
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.text
                font.pixelSize: Theme.fontSize(20)
                font.weight: Font.DemiBold
            }
        }
    }

    // The window's content, laid out at the window's size, or at the least
    // size its controls need where the window is smaller (a small screen at
    // a large scale, the largest text): the content then scrolls, either
    // way, with its bar shown at the window's edge and the content clear of
    // it, and what the keyboard reaches comes into view. The pages inside
    // scroll by themselves.
    Flickable {
        id: windowScroll
        objectName: "windowScroll"
        anchors.fill: parent
        z: Theme.contentLayer

        // The rail at its narrowest beside the header's controls, at least.
        readonly property real leastWidth: Math.max(windowRow.Layout.minimumWidth,
                                                    (fileRail.shown ? fileRail.leastWidth + windowRow.spacing : 0)
                                                    + headerRow.leastWidth)
                                           + 2 * Theme.padding
        readonly property real leastHeight: windowRow.Layout.minimumHeight + 2 * Theme.padding
        readonly property bool wide: leastWidth > width + 0.5
        readonly property bool tall: leastHeight > height + 0.5
        // One bar takes room the other way too.
        readonly property bool overflowsX: wide || (tall && leastWidth > width - verticalBar.implicitWidth + 0.5)
        readonly property bool overflowsY: tall || (wide && leastHeight > height - horizontalBar.implicitHeight + 0.5)

        contentWidth: Math.max(width - (overflowsY ? verticalBar.implicitWidth : 0), leastWidth)
        contentHeight: Math.max(height - (overflowsX ? horizontalBar.implicitHeight : 0), leastHeight)
        clip: overflowsX || overflowsY
        // Dragging stays with the views inside (a timeline, a slider, a
        // list): the bars and the wheel scroll the window.
        interactive: false
        boundsBehavior: Flickable.StopAtBounds

        // Shown for as long as the content runs on beyond the edge, and
        // never else.
        ScrollBar.horizontal: EdgeScrollBar {
            id: horizontalBar
            objectName: "windowHorizontalBar"
            policy: windowScroll.overflowsX ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        ScrollBar.vertical: EdgeScrollBar {
            id: verticalBar
            objectName: "windowVerticalBar"
            policy: windowScroll.overflowsY ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        // A wheel turn that no view inside takes.
        WheelHandler {
            enabled: windowScroll.overflowsX || windowScroll.overflowsY
            target: null
            onWheel: event => {
                const flick = windowScroll
                const along = event.angleDelta.x !== 0 ? event.angleDelta.x : event.angleDelta.y
                // A notch moves the platform's wheel lines of 24 px, as in
                // the views inside.
                const step = -along / 120 * Qt.styleHints.wheelScrollLines * 24
                if (flick.overflowsX && (event.angleDelta.x !== 0 || !flick.overflowsY))
                    flick.contentX = Math.max(0, Math.min(flick.contentX + step, flick.contentWidth - flick.width))
                else if (flick.overflowsY)
                    flick.contentY = Math.max(0, Math.min(flick.contentY + step, flick.contentHeight - flick.height))
            }
        }

        readonly property FocusFollow keyboard: FocusFollow {
            flickable: windowScroll
            nested: false
        }
    }

    RowLayout {
        id: windowRow
        // In the window's scrolling view.
        parent: windowScroll.contentItem
        x: Theme.padding
        y: Theme.padding
        width: windowScroll.contentWidth - 2 * Theme.padding
        height: windowScroll.contentHeight - 2 * Theme.padding
        spacing: Theme.gap

        FileRail {
            id: fileRail
            widthLimit: windowRow.width - windowRow.spacing - headerRow.leastWidth
            document: window.document
            batch: window.batch
            active: window.filesOffered && !window.bundleLoaded
            alwaysVisible: window.workspaceIndex === 2
            selectionMode: window.workspaceIndex === 1 || window.workspaceIndex === 2
            selectionLabel: window.workspaceIndex === 2 ? "Files" : "Meta"
            navigationAllowed: window.navigationAllowed
            onBatchRequested: {
                if (window.workspaceIndex === 2)
                    window.filesPanel.selectScope(1)
                else
                    dialogs.openBatchEditor()
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            RowLayout {
                id: headerRow

                // The width a shown control takes in the row: what it asks
                // (`asked`, else its preferred or implicit width), at least
                // its minimum, and its margins.
                function widthOf(child, asked) {
                    const wanted = asked !== undefined ? asked
                                 : child.Layout.preferredWidth >= 0 ? child.Layout.preferredWidth : child.implicitWidth
                    return Math.max(wanted, child.Layout.minimumWidth) + child.Layout.leftMargin + child.Layout.rightMargin
                }
                // The width the row leaves `item`: its own width less every
                // other shown control at the width it asks for, and the
                // spacing between them all.
                function roomFor(item) {
                    let taken = 0
                    let shown = 0
                    for (let i = 0; i < children.length; ++i) {
                        const child = children[i]
                        if (!child.visible)
                            continue
                        ++shown
                        if (child === item)
                            continue
                        taken += widthOf(child)
                    }
                    return width - taken - spacing * Math.max(0, shown - 1)
                }
                // The width of every shown control but the name at the width
                // it asks (in whole pixels, as the row lays them out), the
                // menus folded under one title, and the spacing between
                // them: the least the row takes.
                readonly property real leastWidth: {
                    let taken = 0
                    let shown = 0
                    for (let i = 0; i < children.length; ++i) {
                        const child = children[i]
                        if (child === brand || !child.visible)
                            continue
                        ++shown
                        taken += Math.ceil(widthOf(child, child === windowMenuBar ? windowMenuBar.foldedWidth : undefined))
                    }
                    return taken + spacing * Math.max(0, shown - 1)
                }
                // Whether the row holds the name beside those controls;
                // where it does not (larger text in a small window) the name
                // gives way to the controls.
                readonly property bool brandFits: brand.implicitWidth + spacing + leastWidth <= width
                // Follows `brandFits` a turn later (from the start too): an
                // item shown or hidden while the row lays itself out keeps
                // its old place until something else moves it.
                property bool brandShown: true
                function followBrandFits() {
                    Qt.callLater(() => { brandShown = brandFits })
                }
                onBrandFitsChanged: followBrandFits()
                Component.onCompleted: followBrandFits()

                Layout.fillWidth: true
                Layout.preferredHeight: 40
                spacing: window.narrow ? 8 : 16

                Label {
                    id: brand
                    visible: headerRow.brandShown
                    text: "Sablecrest"
                    color: Theme.text
                    font.pixelSize: window.narrow ? Theme.fontSize(18) : Theme.fontSize(24)
                    font.weight: Font.DemiBold
                }
                Rectangle {
                    visible: !window.narrow
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 24
                    color: Theme.border
                }
                Label {
                    visible: !window.narrow
                    text: "Hesk"
                    color: Theme.secondary
                    font.pixelSize: Theme.fontSize(15)
                }

                TabBar {
                    id: workspaceTabs
                    objectName: "workspaceTabs"
                    // A single workspace needs no switcher.
                    visible: window.audioOffered || window.filesOffered
                    // Beside the Files rail in the smallest window the bar
                    // gives up its spare room, down to what its tabs need;
                    // larger text widens it to what they need.
                    Layout.preferredWidth: Math.max(implicitWidth, window.narrow ? 240 : 330)
                    Layout.maximumWidth: Layout.preferredWidth
                    Layout.minimumWidth: implicitWidth
                    Layout.fillWidth: true
                    Layout.leftMargin: window.narrow ? 0 : 8
                    spacing: 3
                    padding: 3
                    currentIndex: window.workspaceIndex
                    onCurrentIndexChanged: window.workspaceIndex = currentIndex

                    background: Surface {
                        tone: "sunken"
                        radius: 9
                    }

                    Repeater {
                        model: [
                            { name: "audioTab", label: "Audio" },
                            { name: "metaTab", label: "Meta" },
                            { name: "filesTab", label: "Files" }
                        ]

                        delegate: TabButton {
                            id: tab

                            required property var modelData
                            required property int index
                            readonly property bool offered: index === 0 ? window.audioOffered
                                                          : index === 2 ? window.filesOffered : true

                            objectName: modelData.name
                            text: modelData.label
                            visible: offered
                            width: offered ? implicitWidth : 0
                            enabled: !(index === 2 && window.bundleLoaded)
                            implicitHeight: Theme.controlHeight(36)
                            font.pixelSize: Theme.fontSize(14)
                            // Enter brings up the focused tab's workspace, as
                            // Space does.
                            Keys.onReturnPressed: window.workspaceIndex = tab.index
                            Keys.onEnterPressed: window.workspaceIndex = tab.index

                            contentItem: Label {
                                text: tab.text
                                font.pixelSize: tab.font.pixelSize
                                font.weight: tab.checked ? Font.DemiBold : Font.Normal
                                color: tab.checked ? Theme.accent : Theme.secondary
                                opacity: tab.enabled ? 1 : 0.5
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            background: Surface {
                                radius: 8
                                tone: tab.checked ? "raised" : "sunken"
                                color: tab.checked ? Theme.selection : Theme.display
                                active: tab.activeFocus
                            }
                        }
                    }
                }

                // Every command of the window with its keys, after the tabs
                // where the row has room for the titles, else folded under
                // one title. The entries share the actions with the header,
                // the footer and the audio panels. The bar is the row's
                // filler too: beside the rail in the smallest window the row
                // has no room for a spacing more.
                WindowMenuBar {
                    id: windowMenuBar
                    objectName: "windowMenuBar"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.fillWidth: true
                    room: headerRow.roomFor(windowMenuBar)
                    window: window
                    actions: actions
                    dialogs: dialogs
                }

                ChromeButton {
                    visible: window.bundleLoaded && !window.narrow
                    action: actions.bundleOpenAction
                }
                ChromeButton {
                    id: openButton
                    objectName: "openButton"
                    action: actions.openAction
                    iconSource: "qrc:/icons/open.svg"
                    text: window.narrow ? "Open…" : actions.openAction.text
                }
                ChromeButton {
                    id: moreButton
                    text: "•••"
                    description: "More options and Settings"
                    onClicked: moreMenu.popup(moreButton, moreButton.width - moreMenu.width, moreButton.height + 4)

                    WindowMoreMenu {
                        id: moreMenu
                        actions: actions
                        dialogs: dialogs
                    }
                }
            }

            StackLayout {
                id: workspaces
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: window.workspaceIndex

                // 0: Audio. Its playback and editor views come with the audio editor.
                Item {
                    Loader {
                        id: audioWorkspace
                        anchors.fill: parent
                        active: window.audioOffered
                        readonly property bool modalOpen: item !== null && item.panel.modalOpen
                        readonly property bool contextOpen: item !== null && item.panel.contextOpen

                        sourceComponent: ColumnLayout {
                            id: audioColumn
                            readonly property alias panel: audioPanel
                            // The transport stands above the page while that
                            // leaves the page the room for its heading and the
                            // timeline at their least; in a shorter window
                            // (larger text, a screen at a large scale) it
                            // scrolls with the page, which then shows the
                            // timeline whole.
                            readonly property bool transportFits: height - playbackPanel.implicitHeight - spacing
                                                                  >= audioPanel.timelineReach
                            // Follows `transportFits` a turn later: the move
                            // changes the transport's width, which its height
                            // follows.
                            property bool transportPinned: true
                            function placeTransport() {
                                Qt.callLater(() => { transportPinned = transportFits })
                            }
                            onTransportFitsChanged: placeTransport()
                            Component.onCompleted: placeTransport()
                            visible: !window.bundleLoaded
                            spacing: Theme.gap

                            Item {
                                id: pinnedTransport
                                visible: audioColumn.transportPinned
                                Layout.fillWidth: true
                                Layout.preferredHeight: playbackPanel.implicitHeight
                            }

                            PlaybackPanel {
                                id: playbackPanel
                                parent: audioColumn.transportPinned ? pinnedTransport : scrolledTransport
                                width: parent.width
                                height: implicitHeight
                                document: window.document
                                editor: window.audioEditor
                                fixedFont: window.fixedFont
                                openingText: window.bundleOpening ? String(window.bundle.status)
                                             : window.document.busy === true && window.document.loaded !== true
                                             ? String(window.document.status) : ""
                                onRevealRequested: dialogs.documentCommand(() => window.document.revealFile())
                            }

                            ScrollBox {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                                // While the page is taller than the view its bar
                                // stays shown (one that appears only in use gives
                                // no sign of the rows below the edge), and the
                                // rows keep clear of it.
                                readonly property bool overflows: audioScroll.pageTop + audioPanel.implicitHeight
                                                                  > availableHeight
                                rightPadding: overflows ? ScrollBar.vertical.width : 0

                                // The named scroll area is the Flickable itself:
                                // writing its contentY scrolls the page.
                                Flickable {
                                    id: audioScroll
                                    objectName: "audioScroll"
                                    // Where the page starts: below the transport
                                    // where that scrolls with it.
                                    readonly property real pageTop: audioColumn.transportPinned
                                                                    ? 0 : playbackPanel.implicitHeight + audioColumn.spacing
                                    clip: true
                                    boundsBehavior: Flickable.StopAtBounds
                                    contentWidth: width
                                    contentHeight: pageTop + audioPanel.height

                                    readonly property FocusFollow keyboard: FocusFollow { flickable: audioScroll }

                                    Item {
                                        id: scrolledTransport
                                        width: audioScroll.width
                                        height: audioScroll.pageTop
                                    }

                                    AudioPanel {
                                        id: audioPanel
                                        objectName: "audioPanel"
                                        y: audioScroll.pageTop
                                        width: audioScroll.width
                                        height: Math.max(implicitHeight, audioScroll.height - y)
                                        visible: window.workspaceIndex === 0 && !window.bundleLoaded
                                        editor: window.audioEditor
                                        document: window.document
                                        editActions: window.audioActions
                                        autoPrepare: !window.smokeMode
                                        // A loaded bundle's timeline takes the
                                        // strip's name while this one is hidden.
                                        timelineNamed: !window.bundleLoaded
                                    }
                                }
                            }
                        }
                    }

                    // A loaded bundle replaces the file's views: its header row
                    // with the transport and the CD+G picture, then its panel;
                    // made while a bundle is loaded.
                    Loader {
                        id: bundleView
                        anchors.fill: parent
                        active: window.bundleLoaded
                        readonly property var panel: item !== null ? item.panel : null

                        sourceComponent: ColumnLayout {
                            readonly property alias panel: bundlePanelLoader.item
                            spacing: Theme.gap

                            RowLayout {
                                // Larger text than the row's usual height holds
                                // makes it as tall as the card's text needs.
                                readonly property real needed: bundleHeaderCard.implicitHeight
                                Layout.fillWidth: true
                                Layout.minimumHeight: Math.max(220, needed)
                                Layout.preferredHeight: Math.max(240, needed)
                                Layout.maximumHeight: Math.max(256, needed)
                                spacing: Theme.gap

                                SurfaceCard {
                                    id: bundleHeaderCard
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true

                                    ColumnLayout {
                                        anchors.fill: parent
                                        spacing: 6
                                        Label {
                                            Layout.fillWidth: true
                                            text: window.bundle ? window.bundle.fileName : ""
                                            color: Theme.text
                                            font.pixelSize: Theme.fontSize(21)
                                            font.weight: Font.DemiBold
                                            elide: Text.ElideMiddle
                                        }
                                        Label {
                                            id: bundlePathLabel
                                            Layout.fillWidth: true
                                            text: window.bundle ? window.bundle.filePath : ""
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(12)
                                            elide: Text.ElideMiddle
                                            // A menu or dialog opened over the label leaves it
                                            // hovered until the pointer moves again.
                                            ToolTip.visible: bundlePathHover.hovered && !window.windowMenuOpen
                                                             && !dialogs.showing
                                            ToolTip.text: text
                                            HoverHandler { id: bundlePathHover }
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            text: window.bundle ? window.bundle.tracks.length + " audio tracks · "
                                                                  + (window.bundle.previewReady ? "Mix preview" : "Original assets preserved") : ""
                                            color: Theme.text
                                            wrapMode: Text.Wrap
                                        }
                                        RowLayout {
                                            Layout.fillWidth: true
                                            spacing: 8
                                            ChromeButton {
                                                objectName: "bundleTransportButton"
                                                readonly property bool playing: window.bundle !== null && window.bundle.playing === true
                                                text: playing ? "Pause" : "Play"
                                                iconSource: playing ? "qrc:/icons/pause.svg" : "qrc:/icons/play.svg"
                                                enabled: window.bundle !== null && window.bundle.busy !== true
                                                onClicked: window.bundle.togglePlayback()
                                            }
                                            ChromeButton {
                                                text: "Stop"
                                                iconSource: "qrc:/icons/stop.svg"
                                                enabled: window.bundle !== null && window.bundle.busy !== true
                                                onClicked: window.bundle.stop()
                                            }
                                            Label {
                                                text: window.bundle ? (Number(window.bundle.timelinePosition) / 1000).toFixed(2) + " s" : ""
                                                color: Theme.accent
                                                font.family: window.fixedFont
                                            }
                                            ChromeSlider {
                                                objectName: "bundlePositionSlider"
                                                Layout.fillWidth: true
                                                from: 0
                                                to: window.bundle ? Math.max(1, window.bundle.outputDuration) : 1
                                                value: window.bundle ? window.bundle.timelinePosition : 0
                                                enabled: window.bundle !== null && window.bundle.busy !== true
                                                Accessible.name: "Bundle playback position"
                                                onMoved: window.bundle.scrubOutput(Math.round(value))
                                            }
                                            ChromeSlider {
                                                objectName: "bundleVolumeSlider"
                                                Layout.preferredWidth: 96
                                                from: 0
                                                to: 1
                                                value: window.bundle ? window.bundle.volume : 0
                                                Accessible.name: "Mix preview volume"
                                                onMoved: window.bundle.volume = value
                                            }
                                        }
                                        Label {
                                            Layout.fillWidth: true
                                            text: "EQ and mix edits are reversible. Originals and dry capture remain intact."
                                            color: Theme.secondary
                                            font.pixelSize: Theme.fontSize(12)
                                            wrapMode: Text.Wrap
                                        }
                                    }
                                }

                                Loader {
                                    active: window.bundleLoaded
                                    Layout.fillHeight: true
                                    Layout.preferredWidth: Math.min(340, window.width * 0.32)
                                    sourceComponent: CdgPreview {
                                        objectName: "bundleCdgPreview"
                                        session: window.bundle
                                    }
                                }
                            }

                            ScrollBox {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                                // As the audio page's: shown while the panel is
                                // taller than the view, the rows clear of it.
                                readonly property bool overflows: bundlePanelLoader.height > availableHeight
                                rightPadding: overflows ? ScrollBar.vertical.width : 0

                                // Named like the audio one: the Flickable.
                                Flickable {
                                    id: bundleScroll
                                    objectName: "bundleScroll"
                                    clip: true
                                    boundsBehavior: Flickable.StopAtBounds
                                    contentWidth: width
                                    contentHeight: bundlePanelLoader.height

                                    // What Tab reaches on the panel comes into
                                    // view, as on the audio page.
                                    readonly property FocusFollow keyboard: FocusFollow { flickable: bundleScroll }

                                    Loader {
                                        id: bundlePanelLoader
                                        width: bundleScroll.width
                                        active: window.bundleLoaded
                                        sourceComponent: BundlePanel {
                                            objectName: "bundlePanel"
                                            session: window.bundle
                                            editActions: window.audioActions
                                            onSaveRequested: window.saveBundle()
                                            onExportRequested: window.showExport()
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // 1: Meta, made the first time it is shown.
                Loader {
                    id: metaWorkspace
                    property bool wanted: false
                    readonly property bool modalOpen: item !== null && item.panel.modalOpen
                    active: wanted

                    sourceComponent: Item {
                        readonly property alias panel: metadataPanel

                        ColumnLayout {
                            anchors.fill: parent
                            visible: !window.bundleLoaded
                            spacing: Theme.gap

                            RowLayout {
                                id: metaRow
                                objectName: "workspace"
                                readonly property bool wide: width >= 1000
                                // Follows `wide` a turn later: an item shown or
                                // hidden while the row lays itself out keeps its
                                // old place until something else moves it.
                                property bool inspectorRoom: false
                                onWideChanged: Qt.callLater(() => { inspectorRoom = wide })
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                spacing: Theme.gap

                                ScrollBox {
                                    id: metaScroll
                                    objectName: "metaScroll"
                                    Layout.fillWidth: true
                                    Layout.fillHeight: true
                                    clip: true
                                    contentWidth: availableWidth
                                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                                    // As the audio page's: shown while the page is
                                    // taller than the view, the page clear of it.
                                    readonly property bool overflows: metaColumn.implicitHeight > availableHeight
                                    rightPadding: overflows ? ScrollBar.vertical.width : 0

                                    readonly property Flickable flick: contentItem

                                    function scrollToTop() {
                                        flick.contentY = 0
                                    }

                                    function reveal(field) {
                                        keyboard.show(field)
                                    }

                                    // What Tab reaches on the page (and in the
                                    // scrolling sections inside it) comes into view.
                                    readonly property FocusFollow keyboard: FocusFollow { flickable: metaScroll.flick }

                                    ColumnLayout {
                                        id: metaColumn
                                        width: metaScroll.availableWidth
                                        spacing: Theme.gap

                                        FilenamePanel {
                                            id: filenamePanel
                                            objectName: "filenamePanel"
                                            Layout.fillWidth: true
                                            document: window.document
                                            onProviderHelpRequested: metadataPanel.openProviderHelp()
                                        }

                                        MetadataPanel {
                                            id: metadataPanel
                                            objectName: "metadataPanel"
                                            Layout.fillWidth: true
                                            document: window.document
                                            // Grow into the height the view has left below the
                                            // filename panel; scroll below it.
                                            roomHeight: metaScroll.height - filenamePanel.height - metaColumn.spacing

                                            onCurrentSectionChanged: metaScroll.scrollToTop()
                                            onFieldFocusRequested: field => metaScroll.reveal(field)
                                        }
                                    }
                                }

                                ScrollBox {
                                    id: inspectorRail
                                    objectName: "inspectorRail"
                                    // Made when it is first shown.
                                    property bool shown: false
                                    visible: window.inspectorVisible && metaRow.inspectorRoom
                                    onVisibleChanged: if (visible) shown = true
                                    Component.onCompleted: if (visible) shown = true
                                    Layout.preferredWidth: 310
                                    Layout.minimumWidth: 280
                                    Layout.maximumWidth: 350
                                    Layout.fillHeight: true
                                    clip: true
                                    contentWidth: availableWidth
                                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                                    rightPadding: ScrollBar.vertical.room

                                    Loader {
                                        width: inspectorRail.availableWidth
                                        height: Math.max(implicitHeight, inspectorRail.availableHeight)
                                        active: inspectorRail.shown
                                        sourceComponent: InspectorPanel {
                                            document: window.document
                                        }
                                    }
                                }
                            }

                            StatusFooter {
                                Layout.fillWidth: true
                                document: window.document
                                saveAction: window.saveAction
                                statusIsAnswer: window.statusIsAnswer
                            }
                        }

                        SurfaceCard {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            visible: window.bundleLoaded

                            ColumnLayout {
                                anchors.fill: parent
                                spacing: 10

                                Label {
                                    text: "Bundle originals"
                                    color: Theme.text
                                    font.pixelSize: Theme.fontSize(24)
                                    font.weight: Font.DemiBold
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: "Original metadata stays with each preserved source asset. Bundle mix, EQ and timeline edits are saved from Audio with Save Bundle Copy. Open an individual audio file to edit its tags."
                                    color: Theme.secondary
                                    wrapMode: Text.WordWrap
                                }
                            }
                        }
                    }
                }

                // 2: Files, with the rename and batch sessions, made the
                // first time it is shown. The stack shows and hides the
                // workspace's own item; the panel inside it is hidden while a
                // bundle is loaded, so it is never drawn over another one.
                Item {
                    Loader {
                        id: filesPanelLoader
                        property bool wanted: false
                        anchors.fill: parent
                        active: window.filesOffered && wanted
                        visible: !window.bundleLoaded
                        sourceComponent: FilesPanel {
                            document: window.document
                            batch: window.batch
                            renamer: window.renamer
                            answerShown: window.filesAnswerShown
                        }
                    }
                }
            }

            // A loaded bundle's answers, under its views in Audio and Meta,
            // and the progress of one opening, with its Cancel.
            BundleStatusBar {
                objectName: "bundleStatusBar"
                Layout.fillWidth: true
                visible: window.bundleLoaded || window.bundleOpening
                session: window.bundle
            }
        }
    }

    WindowDialogs {
        id: dialogs
        window: window
    }
}
