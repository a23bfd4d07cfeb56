import QtQuick
import Corvane.Design
import Corvane.DesignCore

// "Export Diagnostic Report": disabled, with its spinner, while a report
// is being made.
VeskBorderedButton {
    id: button
    property bool isWorking: false
    property string systemImage

    objectName: "export-diagnostics"
    enabled: !isWorking
    text: VeskText.get("Export Diagnostic Report")
    contentItem: VeskProgressButtonLabel {
        title: button.text
        systemImage: button.systemImage
        isWorking: button.isWorking
        color: button.prominent ? "white" : VeskPalette.primaryText
        pixelSize: VeskType.callout
    }
}
