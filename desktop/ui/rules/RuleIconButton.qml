import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// An icon-only button of a rule row: a symbol on its light circle, the
// text as tooltip and accessibility label. Dimmed while disabled.
VeskPressableButton {
    id: button
    property string symbol
    property var tint

    Accessible.name: text
    T.ToolTip.text: text
    opacity: enabled ? (showsPress ? 0.82 : 1) : 0.35
    contentItem: VeskRowIconLabel {
        symbol: button.symbol
        tint: button.tint
    }
}
