import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.DesignCore

// A first-run page: the illustration, the title and lead, the content
// (cards), a footnote, the page dots and the action bar at the bottom.
Item {
    id: page
    property int pageIndex: -1      // -1: no dots
    property int pageCount: 3
    property string title
    property string lead
    property string footnote
    property alias illustration: illustrationSlot.data
    default property alias content: contentColumn.data
    property alias actions: actionBar.data

    Rectangle { anchors.fill: parent; color: VeskPalette.windowBackground }

    Flickable {
        id: scroller
        anchors.top: parent.top
        anchors.bottom: bottomBar.top
        width: parent.width
        contentWidth: width
        contentHeight: column.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { objectName: "onboarding-scroll-bar"; policy: ScrollBar.AsNeeded }

        Column {
            id: column
            y: 24
            width: Math.min(560, parent.width - 48)
            x: (parent.width - width) / 2
            spacing: 14
            Item {
                id: illustrationSlot
                width: parent.width
                height: childrenRect.height
            }
            Text {
                objectName: "onboarding-title"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: page.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.largeTitle, Font.Bold)
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "onboarding-lead"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: page.lead
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.body)
                wrapMode: Text.Wrap
            }
            Column {
                id: contentColumn
                width: parent.width
                spacing: 12
            }
            Text {
                objectName: "onboarding-footnote"
                visible: text.length > 0
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: page.footnote
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
    }

    Item {
        id: bottomBar
        anchors.bottom: parent.bottom
        width: parent.width
        height: barColumn.implicitHeight + 28
        Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
        Column {
            id: barColumn
            anchors.centerIn: parent
            spacing: 12
            Row {
                id: actionBar
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
            }
            Row {
                objectName: "onboarding-page-dots"
                visible: page.pageIndex >= 0
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                // Read as one text; the dots themselves are not exposed.
                Accessible.role: Accessible.StaticText
                Accessible.name: WindowText.format("Page %lld of %lld", [page.pageIndex + 1, page.pageCount])
                Repeater {
                    model: page.pageCount
                    Rectangle {
                        required property int index
                        Accessible.ignored: true
                        width: index === page.pageIndex ? 16 : 6
                        height: 6
                        radius: 3
                        color: index === page.pageIndex ? VeskPalette.accent : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.4)
                    }
                }
            }
        }
    }
}
