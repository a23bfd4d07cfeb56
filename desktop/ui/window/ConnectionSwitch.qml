import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The main connect and disconnect control: drawn as a switch, but a
// button whose knob follows the model's state, never the press.
VeskPressableButton {
    id: control
    property var model
    property bool isCompact: false

    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool isOn: connectionState === "connecting" || connectionState === "connected"
                                 || connectionState === "recovering"
    readonly property bool isBusy: !!(model && model.isSwitchingNetworkEngine) || connectionState === "connecting"
                                   || connectionState === "recovering" || connectionState === "disconnecting"
    readonly property string hint: model && model.systemExtensionApprovalRequired
        ? WindowText.get("Approve the Corvane network extension to continue.")
        : connectionState === "failed" ? WindowText.get("Retries the secure connection")
        : (connectionState === "connected" || connectionState === "recovering")
          ? WindowText.get("Disconnects the secure connection")
        : connectionState === "connecting" ? WindowText.get("Cancels the connection attempt")
        : WindowText.get("Starts the secure connection")

    implicitWidth: isCompact ? 52 : 62
    implicitHeight: isCompact ? 30 : 34
    enabled: !!(model && model.canToggleConnection)
    opacity: enabled ? (showsPress ? 0.82 : 1) : 0.45
    text: model && model.primaryActionTitle ? model.primaryActionTitle : ""
    Accessible.name: text
    Accessible.description: hint

    // Connecting, cancelling or disconnecting is decided from the state
    // at the moment of the press.
    onClicked: {
        if (model && typeof model.setEnabled === "function")
            model.setEnabled(!isOn)
    }

    background: Rectangle {
        radius: height / 2
        color: control.isOn ? VeskPalette.green : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.32)
        Behavior on color {
            enabled: !VeskEnvironment.reduceMotion
            ColorAnimation { duration: VeskMotion.toggle.duration; easing: VeskMotion.toggle.easing }
        }
    }
    contentItem: Item {
        Rectangle {
            id: knob
            objectName: "connection-switch-knob"
            width: parent.height - 6
            height: width
            radius: width / 2
            y: 3
            x: control.isOn ? parent.width - width - 3 : 3
            color: "white"
            border.width: 0.5
            border.color: Qt.rgba(0, 0, 0, 0.12)
            Behavior on x {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.toggle.duration; easing: VeskMotion.toggle.easing }
            }
            VeskSpinner {
                objectName: "connection-switch-spinner"
                anchors.centerIn: parent
                visible: control.isBusy
                size: parent.width * 0.6
            }
        }
    }
}
