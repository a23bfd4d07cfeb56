import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The outcome of the last profile operation under the page header: a
// green check mark or an orange triangle, the model's message and a close
// button. While the operation still runs ("Switching profile…") the mark
// is a neutral one: nothing has succeeded yet.
Rectangle {
    id: banner
    objectName: "profile-result-banner"
    property string message
    property bool isError: false
    property bool isWorking: false
    readonly property color tint: isError ? VeskPalette.orange : isWorking ? VeskPalette.secondaryText : VeskPalette.green
    signal closed()

    implicitHeight: Math.max(messageText.implicitHeight, 22) + 24
    radius: 10
    color: VeskPalette.alpha(tint, 0.08)
    border.color: VeskPalette.alpha(tint, 0.2)
    border.width: 0.5

    VeskSymbol {
        id: glyph
        objectName: "profile-result-symbol"
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        name: banner.isError ? "exclamationmark.triangle.fill" : banner.isWorking ? "arrow.triangle.2.circlepath" : "checkmark.circle.fill"
        color: banner.tint
        size: 18
        width: 18
        height: 18
    }
    Text {
        id: messageText
        objectName: "profile-result-message"
        x: glyph.x + glyph.width + 12
        width: closeButton.x - x - 12
        anchors.verticalCenter: parent.verticalCenter
        text: banner.message
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.subheadline)
        wrapMode: Text.Wrap
    }
    T.AbstractButton {
        id: closeButton
        objectName: "profile-result-close"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        Accessible.name: VeskText.get("Close")
        onClicked: banner.closed()
        contentItem: VeskSymbol {
            name: "xmark.circle"
            color: VeskPalette.secondaryText
            size: 14
        }
    }
}
