import QtQuick
import Corvane.Design

// Placeholder filled in by the node editor.
ProfileSheet {
    id: sheet
    property var profile
    objectName: "manual-node-editor-sheet"
    symbol: "network"
    title: VeskEnvironment.localized("Add Node")
}
