import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Says that a list shows only part of its items ("Showing 50 of 120
// items"); nothing, and no room, while every item is shown.
Row {
    id: notice
    property real visibleCount: 0
    property real totalCount: 0
    readonly property bool isTruncated: visibleCount < totalCount

    visible: isTruncated
    height: isTruncated ? implicitHeight : 0
    spacing: 4
    VeskSymbol {
        anchors.verticalCenter: parent.verticalCenter
        name: "info.circle"
        color: VeskPalette.textStyle(0.28, 0.8)
        size: VeskType.symbolBox(VeskType.caption)
        width: size
        height: size
    }
    Text {
        objectName: "truncation-notice-text"
        anchors.verticalCenter: parent.verticalCenter
        text: { void VeskEnvironment.languageRevision
                return VeskText.count("Showing %lld of %lld items", notice.totalCount, [notice.visibleCount, notice.totalCount]) }
        color: VeskPalette.textStyle(0.28, 0.8)
        font: VeskType.font(VeskType.caption)
    }
}
