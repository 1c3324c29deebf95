import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import HeskSablecrest

// The vault window: sign-in by e-mailed code, enrolment of this installation,
// venue choice, uploads to a chosen recipient and the sessions to download.
// Everything goes through `vault`; the process mode checks what is entered.
// Controls are the application's themed ones, and the palette is the main
// window's, so menus, popups and dialogs are dark as well.
ApplicationWindow {
    id: root

    required property var vault
    property string serviceHost: ""
    property url recipient
    property string downloadId: ""

    readonly property bool idle: !vault.busy
    readonly property color textColor: "#f4f6f5"

    visible: true
    width: 760
    height: 780
    minimumWidth: 700
    minimumHeight: 720
    title: "Sablecrest — Encrypted Sessions"
    color: "#202428"
    font.pixelSize: Theme.fontSize(13)

    palette.window: Theme.card
    palette.windowText: root.textColor
    palette.text: Theme.text
    palette.base: Theme.entry
    palette.alternateBase: Theme.card
    palette.button: Theme.card
    palette.buttonText: Theme.text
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
    palette.disabled.text: "#7D8990"
    palette.disabled.windowText: "#7D8990"
    palette.disabled.buttonText: "#7D8990"

    // Escape closes the window; an open venue list or dialog takes it first,
    // and a file dialog keeps it for its own dismissal.
    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: !recipientDialog.visible && !historyDialog.visible && !recordingDialog.visible
                 && !downloadDialog.visible
        onActivated: root.close()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        Label {
            text: "Encrypted Sessions"
            font.pixelSize: 24
            font.bold: true
            color: root.textColor
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.textColor
            text: "Download session history and recordings from " + root.serviceHost
                  + ". This computer keeps the decryption key."
        }

        RowLayout {
            Layout.fillWidth: true
            DarkField {
                id: emailField
                objectName: "vaultEmail"
                Layout.fillWidth: true
                placeholderText: "Hesk account email"
                Accessible.name: "Hesk account email"
                enabled: root.idle
            }
            ChromeButton {
                objectName: "vaultSendCode"
                text: "Send Code"
                enabled: root.idle && emailField.text.length > 3
                onClicked: root.vault.requestCode(emailField.text)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            DarkField {
                id: codeField
                objectName: "vaultCode"
                Layout.fillWidth: true
                placeholderText: "Email code"
                Accessible.name: "Email sign-in code"
                maximumLength: 6
                enabled: root.idle
            }
            ChromeButton {
                objectName: "vaultSignIn"
                text: "Sign In"
                enabled: root.idle && codeField.text.length === 6
                onClicked: {
                    root.vault.signIn(emailField.text, codeField.text)
                    codeField.clear()
                }
            }
        }

        RowLayout {
            visible: root.vault.sableCrest
            ChromeButton {
                objectName: "vaultEnroll"
                text: "Enroll This Computer"
                enabled: root.idle
                onClicked: root.vault.enroll()
            }
            ChromeButton {
                objectName: "vaultRevealRecipient"
                text: "Public Recipient File"
                enabled: root.idle
                onClicked: root.vault.revealRecipient()
            }
            ChromeButton {
                objectName: "vaultRefreshSessions"
                text: "Refresh Sessions"
                enabled: root.idle
                onClicked: root.vault.refresh()
            }
        }

        Label {
            visible: root.vault.sableCrest
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.textColor
            text: "Keep this computer’s key file (" + root.vault.deviceKeyFile + "). Losing it means losing access "
                  + "to its encrypted sessions. Transfer the public recipient file to Hesk through a trusted channel."
        }

        RowLayout {
            Layout.fillWidth: true
            ChoiceBox {
                id: venueBox
                objectName: "vaultVenue"
                Layout.fillWidth: true
                model: root.vault.venues
                textRole: "name"
                valueRole: "id"
                Accessible.name: "Assigned venue"
                enabled: root.idle
                // The same sunken entry as the text fields beside it.
                background: Rectangle {
                    implicitWidth: 140
                    color: Theme.entry
                    radius: 7
                    border.width: venueBox.activeFocus ? 2 : 1
                    border.color: venueBox.activeFocus ? Theme.accent : Theme.border
                }
            }
            ChromeButton {
                objectName: "vaultRefreshVenues"
                text: "Refresh Venues"
                enabled: root.idle
                onClicked: root.vault.refreshVenues()
            }
            DarkField {
                id: dateField
                objectName: "vaultSessionDate"
                Layout.preferredWidth: 130
                placeholderText: "YYYY-MM-DD"
                text: Qt.formatDate(new Date(), "yyyy-MM-dd")
                Accessible.name: "Session date"
                enabled: root.idle
            }
        }

        RowLayout {
            readonly property bool uploadAllowed: root.idle && root.recipient.toString() !== ""
                                                  && venueBox.currentIndex >= 0
            id: uploadRow
            ChromeButton {
                objectName: "vaultChooseRecipient"
                text: "Choose Recipient…"
                enabled: root.idle
                onClicked: recipientDialog.open()
            }
            ChromeButton {
                objectName: "vaultUploadHistory"
                text: "Upload History…"
                enabled: uploadRow.uploadAllowed
                onClicked: historyDialog.open()
            }
            ChromeButton {
                objectName: "vaultUploadRecording"
                text: "Upload Recording…"
                enabled: uploadRow.uploadAllowed
                onClicked: recordingDialog.open()
            }
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: root.textColor
            text: "Uploads are limited to 512 MiB per session. History files and finalized .hesk recording folders are supported."
        }

        ListView {
            objectName: "vaultSessions"
            visible: root.vault.sableCrest
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
            model: root.vault.sessions
            delegate: RowLayout {
                required property var modelData
                width: ListView.view.width
                Label {
                    objectName: "vaultSessionLabel"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: root.textColor
                    text: (modelData.mock === true ? "Mock " : "") + modelData.kind + " · " + modelData.session_date
                }
                ChromeButton {
                    objectName: "vaultDownload"
                    text: "Download…"
                    enabled: root.idle
                    onClicked: {
                        root.downloadId = modelData.id
                        downloadDialog.open()
                    }
                }
            }
        }

        BusyIndicator {
            objectName: "vaultBusy"
            Layout.alignment: Qt.AlignHCenter
            running: root.vault.busy
            visible: root.vault.busy
        }

        // Selectable, so that a path it names can be copied.
        TextArea {
            objectName: "vaultStatus"
            Layout.fillWidth: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            padding: 0
            leftPadding: 0
            rightPadding: 0
            topPadding: 0
            bottomPadding: 0
            background: null
            color: root.textColor
            selectionColor: Theme.accent
            selectedTextColor: Theme.accentText
            text: root.vault.status
            Accessible.role: Accessible.StaticText
        }
    }

    OpenFileDialog {
        id: recipientDialog
        objectName: "vaultRecipientDialog"
        title: "Choose Sablecrest Public Recipient File"
        nameFilters: ["Recipient (*.json)"]
        onChosen: file => root.recipient = file
    }

    OpenFileDialog {
        id: historyDialog
        objectName: "vaultHistoryDialog"
        title: "Choose Exported Session History"
        nameFilters: ["Session history (*.json *.csv *.txt *.pdf)"]
        onChosen: file => root.vault.upload(file, root.recipient, "history", venueBox.currentValue, dateField.text)
    }

    OpenFileDialog {
        id: recordingDialog
        objectName: "vaultRecordingDialog"
        title: "Choose Finalized .hesk Recording Folder"
        mode: "folder"
        onChosen: folder => root.vault.upload(folder, root.recipient, "recording", venueBox.currentValue,
                                              dateField.text)
    }

    OpenFileDialog {
        id: downloadDialog
        objectName: "vaultDownloadDialog"
        title: "Choose Download Destination Folder"
        mode: "folder"
        onChosen: folder => root.vault.download(root.downloadId, folder)
    }
}
