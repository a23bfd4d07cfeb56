import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One cell of the connections table or the app table, drawn by column
// from the row's roles; 36 points of content in a 44-point row.
Item {
    id: cell
    required property int row
    required property int column
    required property var appName
    required property var appUnknown
    required property var appDetail
    required property var appIcon
    required property var host
    required property var portText
    required property var transportText
    required property var rejected
    required property var outletKind
    required property var outletText
    required property var ruleKind
    required property var rulePayload
    required property var ruleText
    required property var downloadText
    required property var uploadText
    required property var durationText
    required property var connectionCount
    // Whether the rows are applications.
    property bool appRows: false

    signal contextMenuRequested(int row, int column, real x, real y)
    signal doubleClicked(int row, int column)
    // A left click anywhere in the row.
    signal activated(int row, int column)

    implicitWidth: 80
    implicitHeight: 44
    clip: true

    readonly property color outletTint: outletKind === "rejected" ? VeskPalette.red
                                      : outletKind === "direct" ? VeskPalette.green : VeskPalette.indigo
    readonly property string outletSymbol: outletKind === "rejected" ? "hand.raised.fill"
                                         : outletKind === "direct" ? "arrow.forward" : "arrow.triangle.branch"

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        visible: !cell.appRows && cell.column === 1 && cell.rejected === true
        color: VeskPalette.alpha(VeskPalette.red, 0.08)
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: VeskPalette.separator
    }

    Loader {
        // Unsized, so each column's content keeps its own frame.
        sourceComponent: cell.appRows ? [appCell, countCell, outletCell, trafficCell][cell.column]
                                      : [appCell, destinationCell, ruleCell, outletCell, trafficCell, durationCell][cell.column]
    }

    // App (both tables).
    Component {
        id: appCell
        Row {
            spacing: 8
            x: 8
            width: cell.width - 16
            y: Math.round((cell.height - height) / 2)
            // The desktop entry's icon; the generic application symbol
            // without one.
            Item {
                width: 20
                height: 20
                opacity: cell.appUnknown === true ? 0.45 : 1
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
                ApplicationIcon {
                    id: appIcon
                    objectName: "connection-app-icon"
                    anchors.fill: parent
                    iconName: cell.appIcon || ""
                }
                VeskSymbol {
                    objectName: "connection-app-symbol"
                    visible: !appIcon.found
                    anchors.fill: parent
                    name: "app"
                    color: VeskPalette.secondaryText
                    size: 20
                }
            }
            Text {
                objectName: "connection-app"
                text: cell.appName || ""
                width: parent.width - 28
                elide: Text.ElideRight
                color: cell.appUnknown === true ? VeskPalette.secondaryText : VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.Medium)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    // Destination: the host gives way, the port stays whole.
    Component {
        id: destinationCell
        Column {
            x: 8
            width: cell.width - 16
            spacing: 4
            y: Math.round((cell.height - height) / 2)
            Row {
                width: parent.width
                Text {
                    objectName: "connection-host"
                    text: cell.host || ""
                    width: Math.min(implicitWidth, parent.width - port.implicitWidth)
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideLeft
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.Medium)
                }
                Text {
                    id: port
                    objectName: "connection-port"
                    text: cell.portText || ""
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.Medium)
                }
            }
            Row {
                spacing: 4
                Rectangle {
                    width: 6
                    height: 6
                    radius: 3
                    color: cell.rejected === true ? VeskPalette.red : VeskPalette.green
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: cell.transportText || ""
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                }
            }
        }
    }

    // Matched rule: the kind's badge, then the payload; in a column too
    // narrow for both on one line the payload goes under the badge, as the
    // transport goes under the destination.
    Component {
        id: ruleCell
        Item {
            id: rule
            x: 8
            width: cell.width - 16
            readonly property bool hasKind: (cell.ruleKind || "").length > 0
            readonly property bool hasPayload: (cell.rulePayload || "").length > 0
            readonly property real badgeWidth: hasKind ? badgeBox.width + 4 : 0
            readonly property bool stacked: hasKind && hasPayload && badgeWidth + payload.implicitWidth > width
            height: stacked ? badgeBox.height + 2 + payload.height
                            : Math.max(hasKind ? badgeBox.height : 0, hasPayload ? payload.height : 0)
            y: Math.round((cell.height - height) / 2)
            // A connection no rule matched has no kind, and no badge.
            Rectangle {
                id: badgeBox
                visible: rule.hasKind
                y: rule.stacked ? 0 : Math.round((rule.height - height) / 2)
                width: badge.implicitWidth + 8
                height: badge.implicitHeight + 4
                radius: 4
                color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.2)
                Text {
                    id: badge
                    objectName: "connection-rule-kind"
                    anchors.centerIn: parent
                    text: cell.ruleKind || ""
                    color: VeskPalette.strongText
                    font: VeskType.font(VeskType.caption2, Font.DemiBold, true)
                }
            }
            Text {
                id: payload
                objectName: "connection-rule-payload"
                visible: rule.hasPayload
                x: rule.stacked ? 0 : rule.badgeWidth
                y: rule.stacked ? badgeBox.height + 2 : Math.round((rule.height - height) / 2)
                text: cell.rulePayload || ""
                width: Math.max(0, rule.width - x)
                elide: Text.ElideMiddle
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
            }
        }
    }

    // Outlet: a tile by class and the outlet's name; on app rows the
    // summary of the app's outlets.
    Component {
        id: outletCell
        Row {
            x: 8
            width: cell.width - 16
            spacing: 8
            y: Math.round((cell.height - height) / 2)
            VeskIconTile {
                visible: !cell.appRows
                symbol: cell.outletSymbol
                color: cell.outletTint
                size: 22
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "connection-outlet"
                text: cell.outletText || ""
                width: parent.width - (cell.appRows ? 0 : 30)
                elide: cell.appRows ? Text.ElideRight : Text.ElideMiddle
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, cell.appRows ? Font.Normal : Font.Medium)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    // App rows: the number of connections.
    Component {
        id: countCell
        Text {
            x: cell.width - width - 8
            y: Math.round((cell.height - height) / 2)
            text: cell.connectionCount !== undefined ? String(cell.connectionCount) : ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body, Font.Normal, true)
        }
    }

    // Traffic: down over up, at the trailing edge.
    Component {
        id: trafficCell
        Column {
            x: cell.width - width - 8
            y: Math.round((cell.height - height) / 2)
            spacing: 4
            Text {
                anchors.right: parent.right
                text: cell.downloadText || ""
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.Normal, true)
            }
            Text {
                anchors.right: parent.right
                text: cell.uploadText || ""
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.Normal, true)
            }
        }
    }

    // Duration.
    Component {
        id: durationCell
        Text {
            readonly property bool isKnown: !!cell.durationText
            objectName: "connection-duration"
            x: cell.width - width - 8
            y: Math.round((cell.height - height) / 2)
            text: isKnown ? cell.durationText : VeskText.get("Unknown")
            color: isKnown ? VeskPalette.primaryText : VeskPalette.secondaryText
            font: VeskType.font(VeskType.body, Font.Normal, isKnown)
            Accessible.role: Accessible.StaticText
            Accessible.name: VeskText.get("Connection duration")
            Accessible.description: isKnown ? "" : VeskText.get("The connection start time is unavailable.")
        }
    }

    MouseArea {
        id: pointer
        objectName: "connection-cell-pointer"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        // The app cell's tooltip: what the system reported of the app.
        hoverEnabled: cell.column === 0
        T.ToolTip.visible: cell.column === 0 && containsMouse && String(cell.appDetail || "").length > 0
        T.ToolTip.text: cell.column === 0 ? String(cell.appDetail || "") : ""
        T.ToolTip.delay: 600
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton)
                cell.contextMenuRequested(cell.row, cell.column, mouse.x, mouse.y)
            else
                cell.activated(cell.row, cell.column)
        }
        onDoubleClicked: cell.doubleClicked(cell.row, cell.column)
    }
}
