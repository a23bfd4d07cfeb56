import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// One entry of the profile's ordered rules: its number, the custom mark,
// the kind, the criterion (or the fallback's words), a copy button while
// hovered, and the target. A right click asks the page for the row's menu
// (`RuleRowMenu`, one for the whole list: a profile can hold thousands of
// rules).
Item {
    id: row
    // { id, number, kind, payload (absent on the fallback), target, isCustom,
    // title (an application rule's app, shown instead of its payload) }
    property var rule: ({})
    property bool isHighlighted: false
    property bool isHovered: false
    readonly property bool hasPayload: rule.payload !== undefined && rule.payload !== null
    readonly property bool hasTitle: typeof rule.title === "string" && rule.title.length > 0
    signal menuRequested(real x, real y)

    implicitHeight: 40
    height: implicitHeight


    Rectangle {
        anchors.fill: parent
        color: row.isHighlighted ? VeskPalette.alpha(VeskPalette.accent, 0.16)
             : row.isHovered ? VeskPalette.subtleFill : "transparent"
    }
    HoverHandler {
        onHoveredChanged: row.isHovered = hovered
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => row.menuRequested(point.position.x, point.position.y)
    }

    Row {
        id: lead
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        Text {
            objectName: "rule-row-number"
            width: 28
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            text: String(row.rule.number)
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption, Font.Normal, true)
        }
        CustomRuleBadge {
            visible: row.rule.isCustom === true
            anchors.verticalCenter: parent.verticalCenter
        }
        Item {
            width: Math.max(110, kindTag.width)
            height: kindTag.height
            anchors.verticalCenter: parent.verticalCenter
            // An application rule is named by its app: the engine's
            // keyword for it is no word of the user's.
            RuleKindTag {
                id: kindTag
                objectName: "rule-row-kind"
                kind: row.rule.kind === "VESK-APP" ? VeskText.get("App") : row.rule.kind
            }
        }
    }
    Text {
        id: criterion
        objectName: "rule-row-criterion"
        x: lead.x + lead.width + 12
        width: Math.max(0, Math.min(implicitWidth, trail.x - 12 - x))
        anchors.verticalCenter: parent.verticalCenter
        text: row.hasTitle ? row.rule.title
              : row.hasPayload ? row.rule.payload : VeskText.get("Any remaining traffic (Fallback)")
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.callout, Font.Normal, row.hasPayload && !row.hasTitle)
        elide: Text.ElideMiddle
        maximumLineCount: 1
        T.ToolTip.text: row.hasPayload ? row.rule.payload : ""
    }
    Row {
        id: trail
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        VeskCopyButton {
            objectName: "rule-row-copy"
            width: 24
            height: 24
            anchors.verticalCenter: parent.verticalCenter
            visible: opacity > 0
            opacity: row.isHovered ? 1 : 0
            title: VeskText.get("Copy Criteria")
            T.ToolTip.text: title
            systemImage: "doc.on.doc"
            copy: function () { return ProfileClipboard.setText(row.hasPayload ? row.rule.payload : String(row.rule.kind)) }
            showsTitle: false
            symbolSize: VeskType.symbolBox(VeskType.caption)
            symbolColor: VeskPalette.secondaryText
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
        }
        RuleTargetLabel {
            objectName: "rule-row-target"
            anchors.verticalCenter: parent.verticalCenter
            target: row.rule.target
            maximumWidth: 190
        }
    }
}
