import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A read-only report of the metadata as read from the file: the state of a
// legacy ID3 tag, warnings, multi-value fields, a trailing ID3v1 tag, custom
// values and the raw items with their sizes and flags. It shows the file,
// not the draft, and every part of it is bounded so a damaged tag cannot
// flood the view.
ColumnLayout {
    id: panel

    required property var document

    readonly property string report: document.loaded ? buildReport(document.originalMetadata || ({}))
                                                     : "Open a file to inspect its metadata."

    function list(value) {
        const result = []
        if (!value)
            return result
        for (let i = 0; i < value.length; ++i)
            result.push(value[i])
        return result
    }

    function text(value) {
        return value === undefined || value === null ? "" : String(value)
    }

    function buildReport(m) {
        const lines = []
        const converting = m.requiresConversion === true
        if (converting) {
            lines.push("Original ID3v2." + text(m.sourceVersion) + " · header flags " + text(m.sourceFlags))
            lines.push("Values and frame sizes below are decoded projections. Original physical bytes remain preserved until an explicit conversion is saved.")
            for (const note of list(m.normalizationNotes))
                lines.push("Structure: " + text(note))
        }
        for (const warning of list(m.warnings).slice(0, 128))
            lines.push("Warning: " + text(warning))
        const multiple = m.multiple || ({})
        for (const key in multiple) {
            const values = list(multiple[key])
            if (values.length === 0)
                continue
            lines.push(key + ": " + JSON.stringify(values.slice(0, 64).map(value => text(value).slice(0, 4096))))
        }
        const id3v1 = m.id3v1 || ({})
        if (id3v1.present === true) {
            lines.push("\nTrailing ID3v" + text(id3v1.version) + " · Latin-1 interpretation · " + text(id3v1.bytes) + " bytes")
            const fields = id3v1.fields || ({})
            const leading = m.fields || ({})
            for (const key in fields) {
                const value = text(fields[key])
                const differs = leading[key] === undefined || leading[key] === null || text(leading[key]) !== value
                lines.push(key + ": " + JSON.stringify(value) + (differs ? " · differs from leading tag" : ""))
            }
            for (const warning of list(id3v1.warnings))
                lines.push("ID3v1 warning: " + text(warning))
            lines.push("Trailing ID3v1 remains unchanged during ordinary metadata writes.")
        }
        const custom = list(m.custom)
        if (custom.length > 0) {
            lines.push("\nCustom text values")
            for (const item of custom.slice(0, 512))
                lines.push(text(item.key) + ": " + text(item.value).slice(0, 1024))
        }
        lines.push("\nRaw items / frames")
        const sourceIds = list(m.sourceFrameIds)
        const raw = list(m.raw).slice(0, 512)
        for (let i = 0; i < raw.length; ++i) {
            const item = raw[i] || ({})
            let entry = converting ? text(sourceIds[i]) + " → " : ""
            entry += text(item.key)
            if (item.bytes !== undefined)
                entry += " · " + text(item.bytes) + " bytes"
            if (item.flags !== undefined)
                entry += " · flags " + JSON.stringify(item.flags)
            if (item.value !== undefined)
                entry += "\n  " + text(item.value)
            if (item.dataTypes !== undefined)
                entry += " · types " + list(item.dataTypes).join(", ") + " · " + text(item.nativeValueCount) + " values"
            if (item.readOnly === true)
                entry += " · read only"
            lines.push(entry)
        }
        return lines.join("\n")
    }

    spacing: 10

    Label {
        text: "Original metadata"
        color: Theme.text
        font.pixelSize: Theme.fontSize(16)
        font.weight: Font.DemiBold
    }
    Label {
        Layout.fillWidth: true
        text: "Read-only snapshot from the file. Raw items and multiple values refresh after Write Metadata or Save Copy; draft changes remain in their editing pages. Raw/custom previews show up to 512 entries; long previews are bounded."
        color: Theme.secondary
        font.pixelSize: Theme.fontSize(12)
        wrapMode: Text.WordWrap
    }

    PageScroll {
        id: scroller
        Layout.fillWidth: true
        Layout.fillHeight: true

        // Tab reaches the report (a ring shows); Page Up and Page Down turn
        // it by the height shown.
        readonly property KeyScroll keys: KeyScroll { flickable: scroller.contentItem }
        FocusRing {
            view: scroller
            objectName: "rawMetadataRing"
            radius: 7
            shown: rawText.activeFocus
        }

        TextArea {
            id: rawText
            objectName: "rawMetadataText"
            text: panel.report
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            font.family: "monospace"
            font.pixelSize: Theme.fontSize(12)
            padding: 12
            color: Theme.text
            selectionColor: Theme.accent
            selectedTextColor: Theme.accentText
            Accessible.name: "Original raw metadata and warnings"
            Keys.onPressed: event => scroller.keys.turnPage(event, rawText)
            background: Surface {
                tone: "sunken"
                radius: 7
            }
        }
    }
}
