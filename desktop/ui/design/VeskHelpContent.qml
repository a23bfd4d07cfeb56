import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One help topic laid out: its title, its blocks (a bullet before each
// line only in blocks of two or more lines), a divider and the link to
// the product website. 380 points wide.
Column {
    id: content
    property string topic
    signal openLink(url link)

    width: 380
    padding: 16
    spacing: 12

    Text {
        objectName: "help-title"
        width: content.width - 32
        text: HelpTopics.title(content.topic)
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.headline, Font.DemiBold)
        wrapMode: Text.Wrap
    }
    Repeater {
        model: HelpTopics.sections(content.topic)
        Column {
            id: block
            required property var modelData
            width: content.width - 32
            spacing: 4
            Text {
                visible: block.modelData.heading.length > 0
                width: parent.width
                text: block.modelData.heading
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                wrapMode: Text.Wrap
            }
            Repeater {
                model: block.modelData.lines
                Row {
                    id: line
                    required property string modelData
                    spacing: 8
                    Text {
                        objectName: "help-bullet"
                        visible: block.modelData.lines.length >= 2
                        text: "\u2022"
                        color: VeskPalette.mutedText
                        font: VeskType.font(VeskType.callout)
                    }
                    Text {
                        objectName: "help-line"
                        width: block.width - (block.modelData.lines.length >= 2 ? 16 : 0)
                        text: line.modelData
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.callout)
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
    Rectangle {
        width: content.width - 32
        height: 1
        color: VeskPalette.separator
    }
    VeskPressableButton {
        objectName: "help-website-link"
        Accessible.name: linkText.text
        onClicked: content.openLink(VeskLinks.website)
        contentItem: Row {
            spacing: 6
            Text {
                id: linkText
                text: VeskText.get("Learn more on the Corvane website")
                color: VeskPalette.accent
                font: VeskType.font(VeskType.callout)
            }
            VeskSymbol {
                name: "arrow.up.right.square"
                color: VeskPalette.accent
                size: VeskType.symbolBox(VeskType.callout)
                width: size
                height: size
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
