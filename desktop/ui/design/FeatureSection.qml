import QtQuick
import Corvane.Design

// A titled section of a feature page: the section header (title, optional
// count, the accessory at its trailing end) over the section's content.
// Texts come localised from the host.
Column {
    id: section
    property string title
    // An absent count (undefined) shows no count.
    property var count
    // The header's trailing content.
    property alias accessory: header.accessory
    default property alias content: body.data
    spacing: 8

    VeskSectionHeader {
        id: header
        objectName: "feature-section-header"
        width: section.width
        title: section.title
        count: section.count
    }
    Column {
        id: body
        objectName: "feature-section-content"
        width: section.width
    }
}
