import QtQuick
import Corvane.Design
import Corvane.DesignCore

// How one diagnostics stage stands: a grey dot while it waits, a small
// spinner while it runs, and a tinted mark once it passed, warned or
// failed.
Item {
    id: indicator
    property string status: "pending"

    objectName: "diagnostics-stage-indicator-" + status
    implicitWidth: 16
    implicitHeight: 16

    Rectangle {
        visible: indicator.status === "pending"
        anchors.centerIn: parent
        width: 10
        height: 10
        radius: 5
        antialiasing: true
        color: VeskPalette.mutedText
    }
    VeskSpinner {
        objectName: "diagnostics-stage-spinner"
        visible: indicator.status === "running"
        anchors.centerIn: parent
        size: 12
    }
    VeskSymbol {
        visible: indicator.status === "passed" || indicator.status === "warning" || indicator.status === "failed"
        anchors.centerIn: parent
        width: 16
        height: 16
        size: 16
        name: indicator.status === "passed" ? "checkmark.circle.fill"
            : indicator.status === "warning" ? "exclamationmark.triangle.fill" : "xmark.circle.fill"
        color: VeskPalette.readable(indicator.status === "passed" ? VeskPalette.green
                                  : indicator.status === "warning" ? VeskPalette.orange : VeskPalette.red)
    }
}
