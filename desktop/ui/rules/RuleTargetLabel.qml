import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// Where a rule sends matching traffic: Direct in green, Reject (also a
// silent drop) in red, any other target, a group or a node, by its own
// name in indigo. `maximumWidth` caps the label; a long name is cut in
// the middle.
Item {
    id: label
    property string target
    property real maximumWidth: 190

    readonly property string upper: String(target).toUpperCase()
    readonly property string kind: upper === "DIRECT" ? "direct" : upper === "REJECT" || upper === "REJECT-DROP" ? "reject" : "proxy"
    readonly property string title: kind === "direct" ? VeskText.get("Direct")
                                  : kind === "reject" ? VeskText.get("Reject") : target
    readonly property string symbol: kind === "direct" ? "arrow.right" : kind === "reject" ? "hand.raised.fill" : "arrow.triangle.branch"
    readonly property color tint: VeskPalette.readable(kind === "direct" ? VeskPalette.green
                                                     : kind === "reject" ? VeskPalette.red : VeskPalette.indigo)

    implicitWidth: Math.min(maximumWidth, icon.width + 4 + titleText.implicitWidth)
    implicitHeight: Math.max(icon.height, titleText.implicitHeight)
    width: implicitWidth
    height: implicitHeight
    T.ToolTip.text: target

    VeskSymbol {
        id: icon
        anchors.verticalCenter: parent.verticalCenter
        name: label.symbol
        color: label.tint
        size: VeskType.symbolBox(VeskType.callout)
        width: size
        height: size
    }
    Text {
        id: titleText
        objectName: label.objectName.length > 0 ? label.objectName + "-title" : ""
        x: icon.width + 4
        width: label.width - x
        anchors.verticalCenter: parent.verticalCenter
        text: label.title
        color: label.tint
        font: VeskType.font(VeskType.callout, Font.DemiBold)
        elide: Text.ElideMiddle
        maximumLineCount: 1
    }
}
