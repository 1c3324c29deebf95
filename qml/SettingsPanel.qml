import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Settings dialog: the write guards, the rename guards and the playback
// and appearance options. Every control writes its setting at once; there is
// no Apply step. The document decides: after each change a control shows the
// stored value again, so a change the document refused (while a job runs)
// springs back instead of showing a value that is not in force.
Dialog {
    id: panel
    objectName: "settingsPanel"

    required property var document

    readonly property var settings: document.settings !== undefined && document.settings !== null
                                    ? document.settings : ({})
    readonly property bool idle: !document.busy
    readonly property int fontAdjustment: settings.fontAdjustment !== undefined ? Number(settings.fontAdjustment) : 4
    readonly property int defaultVolume: settings.defaultVolume !== undefined ? Number(settings.defaultVolume) : 25

    function fontAdjustmentText(value) {
        return (value >= 0 ? "+" : "") + value + " px"
    }

    // The metadata write guards, in the order they are shown.
    readonly property var writeGuards: [
        { key: "backupBeforeWrite", label: "Create a complete original backup before writing",
          help: "On by default. A failed backup prevents replacement." },
        { key: "confirmWrite", label: "Confirm changes before writing to the current file",
          help: "On by default. Review the affected fields and backup choice." },
        { key: "confirmBatchWrite", label: "Confirm before applying batch metadata changes",
          help: "On by default. Experienced users can skip the final dialog; preview and file-preservation checks still apply." },
        { key: "verifyAfterWrite", label: "Read back and verify the written file",
          help: "On by default. Large files take longer to verify." },
        { key: "preventEmptyWrite", label: "Block clearing every standard metadata field",
          help: "On by default. Individual fields can still be cleared." },
        { key: "warnCdg", label: "Show a reminder when a paired CDG file is present",
          help: "On by default. Meta does not rename or copy sidecars. Files can rename paired CDG files after preview." },
        { key: "preserveModifiedTime", label: "Preserve the file’s original modification time",
          help: "Off by default. Enable only if your library relies on the original dates." }
    ]

    // The value beside a slider, as wide as its widest value (`widest`) at
    // the text size.
    component SliderValue: Label {
        id: sliderValue
        property string widest
        Layout.preferredWidth: Math.max(52, Math.ceil(widestMetrics.advanceWidth))
        horizontalAlignment: Text.AlignRight
        color: Theme.secondary
        TextMetrics {
            id: widestMetrics
            font: sliderValue.font
            text: sliderValue.widest
        }
    }

    // A check box bound to one setting, with an optional help line under it.
    component SettingCheck: ColumnLayout {
        id: row

        property string key
        property string label
        property string help
        property string name
        property bool lockedWhileBusy: true

        Layout.fillWidth: true
        spacing: 2

        ChromeCheckBox {
            id: box
            objectName: row.name
            Layout.fillWidth: true
            text: row.label
            enabled: !row.lockedWhileBusy || panel.idle
            checked: panel.settings[row.key] === true
            font.pixelSize: Theme.fontSize(13)
            spacing: 10
            onToggled: {
                panel.document.setSetting(row.key, checked)
                checked = Qt.binding(() => panel.settings[row.key] === true)
            }
        }
        Label {
            visible: row.help !== ""
            Layout.fillWidth: true
            Layout.leftMargin: box.leftPadding + box.indicator.width + box.spacing
            text: row.help
            color: Theme.secondary
            opacity: box.enabled ? 1 : 0.7
            font.pixelSize: Theme.fontSize(11)
            wrapMode: Text.WordWrap
        }
    }

    component Heading: Label {
        Layout.fillWidth: true
        color: Theme.text
        font.pixelSize: Theme.fontSize(18)
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
    }

    component Note: Label {
        Layout.fillWidth: true
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(660, (parent ? parent.width : 700) - 40)
    height: Math.min(700, (parent ? parent.height : 740) - 40)
    modal: true
    // Escape reaches a popup only while it holds the focus.
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 20
    title: "Settings"

    palette.window: Theme.card
    palette.button: Theme.card
    palette.windowText: Theme.text
    palette.text: Theme.text
    palette.buttonText: Theme.text
    palette.base: Theme.entry
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.accentText

    onAboutToShow: settingsScroll.flick.contentY = 0
    onOpened: closeButton.forceActiveFocus()

    Overlay.modal: Rectangle { color: "#99080B0D" }

    background: Rectangle {
        color: Theme.card
        radius: 12
        border.color: Theme.border
    }

    header: Label {
        text: panel.title
        leftPadding: 20
        rightPadding: 20
        topPadding: 18
        bottomPadding: 4
        color: Theme.text
        font.pixelSize: Theme.fontSize(20)
        font.weight: Font.DemiBold
    }

    footer: DialogButtonBox {
        padding: 20
        topPadding: 12
        alignment: Qt.AlignRight
        background: Rectangle {
            color: "transparent"
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                height: 1
                color: Theme.border
            }
        }

        ChromeButton {
            id: closeButton
            text: "Close"
            primary: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }

    // Tab and Shift+Tab bring the control they reach into view.
    contentItem: DialogScroll {
        id: settingsScroll
        objectName: "settingsScroll"

        readonly property Flickable flick: contentItem

        ColumnLayout {
            id: settingsColumn
            width: settingsScroll.availableWidth
            spacing: 12

            Heading { text: "Metadata write guards" }
            Label {
                Layout.fillWidth: true
                text: "Write Metadata affects the current audio file. Backups stay beside it as .sablecrest-backup-….bak files and are never deleted automatically."
                color: Theme.secondary
                wrapMode: Text.WordWrap
            }

            Repeater {
                model: panel.writeGuards
                delegate: SettingCheck {
                    required property var modelData
                    key: modelData.key
                    name: "setting_" + modelData.key
                    label: modelData.label
                    help: modelData.help
                }
            }

            Note {
                text: "Always enforced: original fingerprint checks, supported-ID3 validation, audio/unknown-frame preservation, atomic replacement, one writer, and no overwriting copy destinations. Symbolic links are refused; hard links are refused for current-file writes on macOS/Linux."
            }

            Heading {
                Layout.topMargin: 10
                text: "File rename guards"
            }
            SettingCheck {
                key: "confirmRename"
                name: "setting_confirmRename"
                label: "Confirm before renaming files or undoing renames"
                help: "On by default. Disabling the final dialog still requires a fresh preview and collision/source checks."
            }
            SettingCheck {
                key: "renamePairedCdg"
                name: "setting_renamePairedCdg"
                label: "Rename paired CDG files together with audio"
                help: "On by default. Files keeps extensions and file contents unchanged, refuses collisions and links, and offers Undo Last Rename for this app session. Disabling CDG pairing leaves its old name; the preview warns you."
            }

            Heading {
                Layout.topMargin: 10
                text: "Playback and appearance"
            }
            // Their changes are refused while a job runs, like every other
            // setting; the controls then show the stored value again.
            SettingCheck {
                key: "showSpectrum"
                label: "Show the live audio spectrum"
                lockedWhileBusy: false
            }
            SettingCheck {
                key: "reducedMotion"
                label: "Reduce motion (disable animated spectrum)"
                lockedWhileBusy: false
            }
            SettingCheck {
                key: "increasedContrast"
                label: "Increase interface contrast"
                lockedWhileBusy: false
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 12

                Label {
                    text: "Interface font size"
                    color: Theme.text
                }
                ChromeSlider {
                    id: fontSlider
                    objectName: "fontAdjustmentSlider"
                    Layout.fillWidth: true
                    from: -4
                    to: 12
                    stepSize: 1
                    snapMode: Slider.SnapAlways
                    value: panel.fontAdjustment
                    Accessible.name: "Interface font size adjustment"
                    onMoved: {
                        panel.document.setSetting("fontAdjustment", Math.round(value))
                        value = Qt.binding(() => panel.fontAdjustment)
                    }
                }
                SliderValue {
                    objectName: "fontAdjustmentValue"
                    text: panel.fontAdjustmentText(panel.fontAdjustment)
                    widest: panel.fontAdjustmentText(12)
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: -6
                text: "Range −4 px to +12 px. " + (Qt.platform.os === "osx" ? "⌘− and ⌘+" : "Ctrl+− and Ctrl++")
                      + " adjust the entire interface by 2 px."
                color: Theme.secondary
                font.pixelSize: Theme.fontSize(11)
                wrapMode: Text.WordWrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Label {
                    text: "Default preview volume"
                    color: Theme.text
                }
                ChromeSlider {
                    id: volumeSlider
                    Layout.fillWidth: true
                    from: 0
                    to: 100
                    stepSize: 1
                    snapMode: Slider.SnapAlways
                    value: panel.defaultVolume
                    Accessible.name: "Default preview volume"
                    onMoved: {
                        panel.document.setSetting("defaultVolume", Math.round(value))
                        value = Qt.binding(() => panel.defaultVolume)
                    }
                }
                SliderValue {
                    text: panel.defaultVolume + "%"
                    widest: "100%"
                }
            }
            Note {
                text: "No autoplay. Volume changes affect Sablecrest only. Audio device changes pause preview. Metadata edits never resample audio or change CDG timing. ID3v1 trailing fields remain unchanged."
            }

            ChromeButton {
                Layout.topMargin: 4
                text: "Restore Good Defaults"
                enabled: panel.idle
                description: "Reset these guards and appearance options; keep filename templates."
                onClicked: panel.document.restoreSettings()
            }
        }
    }
}
