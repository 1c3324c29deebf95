import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// The vault window: sign-in by e-mailed code, enrolment of this installation,
// venue choice, uploads to a chosen recipient and the sessions to download.
// Everything goes through `vault`; the process mode checks what is entered.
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
                  + ". This Mac keeps the decryption key."
        }

        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: emailField
                objectName: "vaultEmail"
                Layout.fillWidth: true
                placeholderText: "Hesk account email"
                Accessible.name: "Hesk account email"
                enabled: root.idle
            }
            Button {
                objectName: "vaultSendCode"
                text: "Send Code"
                enabled: root.idle && emailField.text.length > 3
                onClicked: root.vault.requestCode(emailField.text)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: codeField
                objectName: "vaultCode"
                Layout.fillWidth: true
                placeholderText: "Email code"
                Accessible.name: "Email sign-in code"
                maximumLength: 6
                enabled: root.idle
            }
            Button {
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
            Button {
                objectName: "vaultEnroll"
                text: "Enroll This Mac"
                enabled: root.idle
                onClicked: root.vault.enroll()
            }
            Button {
                objectName: "vaultRevealRecipient"
                text: "Public Recipient File"
                enabled: root.idle
                onClicked: root.vault.revealRecipient()
            }
            Button {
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
            color: root.textColor
            text: "Keep this Mac’s Keychain key. Losing it means losing access to its encrypted sessions. "
                  + "Transfer the public recipient file to Hesk through a trusted channel."
        }

        RowLayout {
            Layout.fillWidth: true
            ComboBox {
                id: venueBox
                objectName: "vaultVenue"
                Layout.fillWidth: true
                model: root.vault.venues
                textRole: "name"
                valueRole: "id"
                Accessible.name: "Assigned venue"
                enabled: root.idle
                delegate: ItemDelegate {
                    required property var modelData
                    width: venueBox.width
                    contentItem: Label {
                        text: modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                }
                contentItem: Label {
                    leftPadding: 8
                    verticalAlignment: Text.AlignVCenter
                    text: venueBox.displayText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
            }
            Button {
                objectName: "vaultRefreshVenues"
                text: "Refresh Venues"
                enabled: root.idle
                onClicked: root.vault.refreshVenues()
            }
            TextField {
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
            Button {
                objectName: "vaultChooseRecipient"
                text: "Choose Recipient…"
                enabled: root.idle
                onClicked: recipientDialog.open()
            }
            Button {
                objectName: "vaultUploadHistory"
                text: "Upload History…"
                enabled: uploadRow.uploadAllowed
                onClicked: historyDialog.open()
            }
            Button {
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
                Button {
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

        Label {
            objectName: "vaultStatus"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.textColor
            text: root.vault.status
            Accessible.role: Accessible.StaticText
        }
    }

    FileDialog {
        id: recipientDialog
        objectName: "vaultRecipientDialog"
        title: "Choose Sablecrest Public Recipient File"
        nameFilters: ["Recipient (*.json)"]
        onAccepted: root.recipient = selectedFile
    }

    FileDialog {
        id: historyDialog
        objectName: "vaultHistoryDialog"
        title: "Choose Exported Session History"
        nameFilters: ["Session history (*.json *.csv *.txt *.pdf)"]
        onAccepted: root.vault.upload(selectedFile, root.recipient, "history", venueBox.currentValue, dateField.text)
    }

    FolderDialog {
        id: recordingDialog
        objectName: "vaultRecordingDialog"
        title: "Choose Finalized .hesk Recording Folder"
        onAccepted: root.vault.upload(selectedFolder, root.recipient, "recording", venueBox.currentValue,
                                      dateField.text)
    }

    FolderDialog {
        id: downloadDialog
        objectName: "vaultDownloadDialog"
        title: "Choose Download Destination Folder"
        onAccepted: root.vault.download(root.downloadId, selectedFolder)
    }
}
