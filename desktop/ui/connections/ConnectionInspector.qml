import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One connection as it was when the sheet opened (it never refreshes):
// its app, route and traffic, a copy of its endpoint and "Done".
Rectangle {
    id: inspector
    objectName: "connection-inspector"
    // The row's details, taken once (ConnectionTableModel.rowDetails).
    property var details: ({})
    signal copyRequested(string text)
    signal done()

    width: 520
    height: column.implicitHeight
    radius: 14
    antialiasing: true
    color: VeskPalette.controlBackground
    border.color: VeskPalette.separator

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }

    component Section: Column {
        property string title
        default property alias rows: sectionRows.data
        width: parent.width
        spacing: 6
        Text {
            text: parent.title
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline, Font.DemiBold)
        }
        VeskPanel {
            width: parent.width
            contentItem: Column {
                id: sectionRows
                padding: 10
                spacing: 6
            }
        }
    }
    component Field: Row {
        property string label
        property string value
        spacing: 12
        Text {
            width: 140
            text: parent.label
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
        }
        Text {
            width: 300
            text: parent.value
            wrapMode: Text.WrapAnywhere
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.callout)
        }
    }

    Column {
        id: column
        x: 26
        width: parent.width - 52
        topPadding: 26
        bottomPadding: 26
        spacing: 14
        VeskSheetHeader {
            width: parent.width
            symbol: inspector.details.transport === "TCP" ? "arrow.left.arrow.right" : "antenna.radiowaves.left.and.right"
            tint: VeskPalette.green
            title: inspector.details.endpoint || ""
            subtitle: inspector.tr("Snapshot captured when opened. Values do not refresh here.")
        }
        Section {
            title: inspector.tr("App")
            Field { label: inspector.tr("Name"); value: inspector.details.appName || "" }
            Field {
                visible: (inspector.details.sourceSigningIdentifier || "").length > 0
                label: inspector.tr("Signing identifier")
                value: inspector.details.sourceSigningIdentifier || ""
            }
            Field {
                visible: (inspector.details.sourceExecutablePath || "").length > 0
                label: inspector.tr("Executable")
                value: inspector.details.sourceExecutablePath || ""
            }
        }
        Section {
            title: inspector.tr("Route")
            Field { label: inspector.tr("Transport"); value: inspector.details.transport || "" }
            Field { label: inspector.tr("Matched rule"); value: inspector.details.ruleText || "" }
            Field { label: inspector.tr("Outlet chain"); value: inspector.details.chain || "" }
        }
        Section {
            title: inspector.tr("Traffic")
            Field { label: inspector.tr("Download"); value: inspector.details.downloadText || "" }
            Field { label: inspector.tr("Upload"); value: inspector.details.uploadText || "" }
        }
        Item {
            width: parent.width
            height: done.implicitHeight
            VeskCopyButton {
                objectName: "connection-inspector-copy"
                title: inspector.tr("Copy destination")
                systemImage: "doc.on.doc"
                copy: function () {
                    inspector.copyRequested(inspector.details.endpoint || "")
                    return true
                }
            }
            VeskBorderedButton {
                id: done
                objectName: "connection-inspector-done"
                anchors.right: parent.right
                text: inspector.tr("Done")
                prominent: true
                onClicked: inspector.done()
            }
        }
    }
}
