import QtQuick
import QtQuick.Controls

// A row of ChromeTab pages in a sunken groove.
TabBar {
    padding: 2
    spacing: 2

    background: Surface {
        tone: "sunken"
        radius: 9
    }
}
