import QtQuick
import Corvane.Design
import Corvane.DesignCore

// What a section without its page shows: the section's header and a
// short note.
Item {
    id: placeholder
    objectName: "page-placeholder"
    property string section: "proxies"

    VeskPageContent {
        width: parent.width
        pageWidth: "wide"
        VeskPageHeader {
            width: parent.width
            section: placeholder.section
            title: AppSections.title(placeholder.section)
            summary: AppSections.subtitle(placeholder.section)
        }
        VeskPanel {
            width: parent.width
            contentItem: Row {
                padding: 20
                spacing: 14
                VeskIconTile {
                    symbol: AppSections.symbol(placeholder.section)
                    color: VeskPalette.signal(AppSections.colour(placeholder.section))
                    size: 36
                }
                Column {
                    spacing: 4
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        objectName: "page-placeholder-title"
                        text: AppSections.subtitle(placeholder.section)
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.headline, Font.DemiBold)
                    }
                    Text {
                        text: WindowText.get("This page is not available in this build yet.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.callout)
                    }
                }
            }
        }
    }
}
