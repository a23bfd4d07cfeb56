import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The status line of the last custom-rule operation, in the section whose
// rules it concerns: `forApplications` picks the application rules' line
// or the other custom rules'. A success confirms and goes; an error stays
// until the next operation (the model decides both).
Row {
    id: line
    property var model
    property bool forApplications: false
    readonly property string message: model && model.customRuleMessage ? model.customRuleMessage : ""
    readonly property bool isError: !!(model && model.customRuleMessageIsError)
    readonly property bool concernsApplication: !!(model && model.customRuleMessageConcernsApplication)
    readonly property bool shows: message.length > 0 && concernsApplication === forApplications
    // Once shown, the line keeps its place for this visit of the page: the
    // rows under it do not move up when a success ends on its time, so a
    // click aimed at one of them lands on it.
    property bool hasShown: false
    // A line of the other section's taking over releases the place.
    onShowsChanged: hasShown = shows || (hasShown && message.length === 0)
    Component.onCompleted: if (shows) hasShown = true
    visible: shows || hasShown
    opacity: shows ? 1 : 0
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    spacing: 6
    VeskSymbol {
        anchors.verticalCenter: parent.verticalCenter
        name: line.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
        color: line.isError ? VeskPalette.readable(VeskPalette.red) : VeskPalette.secondaryText
        size: VeskType.symbolBox(VeskType.caption)
        width: size
        height: size
    }
    Text {
        objectName: line.objectName + "-text"
        anchors.verticalCenter: parent.verticalCenter
        text: line.message
        color: line.isError ? VeskPalette.readable(VeskPalette.red) : VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption)
    }
    VeskPressableButton {
        id: undo
        objectName: line.objectName + "-undo"
        visible: !!(line.model && line.model.canUndoCustomRuleDelete)
        anchors.verticalCenter: parent.verticalCenter
        text: VeskText.get("Undo")
        Accessible.name: text
        onClicked: line.model.undoCustomRuleDelete()
        contentItem: Text {
            text: undo.text
            color: VeskPalette.readable(VeskPalette.accent)
            font: VeskType.font(VeskType.caption, Font.DemiBold)
        }
    }
}
