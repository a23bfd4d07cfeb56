import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// The hairline between groups of a VeskMenu's entries.
T.MenuSeparator {
    implicitWidth: 200
    implicitHeight: visible ? 9 : 0
    height: visible ? implicitHeight : 0
    topPadding: 4
    bottomPadding: 4
    leftPadding: 10
    rightPadding: 10
    contentItem: Rectangle { implicitHeight: 1; color: VeskPalette.separator }
}
