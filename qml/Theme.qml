pragma Singleton
import QtQuick

// One finish for every view: a quiet dark canvas, sunken media areas and
// raised commands. Only the three settings-driven members are writable; the
// main window binds them to the document's settings.
QtObject {
    property bool highContrast: false
    property bool reducedMotion: false
    property int fontAdjustment: 4

    // A negative adjustment shrinks text but never control heights.
    function fontSize(basePixels) {
        return Math.max(1, basePixels + fontAdjustment)
    }
    function controlHeight(basePixels) {
        return basePixels + Math.max(0, fontAdjustment)
    }

    readonly property color window: "#121619"
    readonly property color card: highContrast ? "#242C31" : "#21282D"
    readonly property color raised: "#303B42"
    readonly property color display: "#0D1215"
    readonly property color entry: "#171E23"
    readonly property color selection: "#233D35"
    readonly property color border: highContrast ? "#A1ADB5" : "#3D4A52"
    readonly property color edgeLight: highContrast ? "#87949C" : "#51616B"
    readonly property color shadow: "#80000000"
    readonly property color text: "#F3F5F7"
    readonly property color secondary: "#B4BEC6"
    // The text of a control that cannot act now: plainly dimmer than the
    // secondary text, so that an unavailable command never looks offered.
    readonly property color disabledText: "#7D8990"
    readonly property color accent: "#6FE7BC"
    readonly property color accentText: "#102119"
    readonly property color warning: "#F2C46E"
    readonly property color error: "#FF8B8B"

    readonly property int padding: 16
    readonly property int gap: 12
    readonly property int radius: 10

    readonly property int contentLayer: 0
    readonly property int chromeLayer: 10
    readonly property int modalLayer: 100
}
