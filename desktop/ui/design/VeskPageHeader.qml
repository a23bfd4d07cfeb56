import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A page's title with its controls: side by side while they fit, the
// controls under the title (wrapping) when they do not.
VeskPageHeaderLayout {
    id: header
    // The section's raw value ("overview", "proxies" ...), its title and
    // one-line summary, already in the user's language.
    property string section
    property string title
    property string summary
    default property alias accessory: flow.data

    Accessible.role: Accessible.Grouping

    Text {
        id: titleText
        objectName: "page-header-title-" + header.section
        text: header.title
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.largeTitle, Font.Bold)
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.role: Accessible.Heading
        Accessible.name: header.title
        Accessible.description: header.summary
    }
    VeskFlowLayout {
        id: flow
        objectName: "page-header-accessory"
        spacing: 8
    }
}
