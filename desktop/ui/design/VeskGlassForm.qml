import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// A settings-like form: a scrolling column of sections with an optional
// large title. The sheet variant keeps 26 points on every edge; the page
// variant uses the reading column of the pages. Its children are sections
// and rows; consecutive rows outside any section are gathered into one
// section without header or footer, so a form always has a section.
Flickable {
    id: form
    property string title
    property bool isSheet: false
    default property list<Item> content
    readonly property int sectionCount: column.children.length - 1

    contentWidth: width
    contentHeight: frame.height
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    T.ScrollBar.vertical: T.ScrollBar {
        policy: T.ScrollBar.AsNeeded
        contentItem: Rectangle {
            implicitWidth: 6
            radius: 3
            color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.5)
        }
    }

    Item {
        id: frame
        width: form.width
        height: form.isSheet ? column.implicitHeight + 52 : page.implicitHeight

        VeskPageContent {
            id: page
            visible: !form.isSheet
            width: form.width
            pageWidth: "reading"
            sharesGlassContainer: true
        }
        Column {
            id: column
            parent: form.isSheet ? frame : page.contentColumn
            x: form.isSheet ? 26 : 0
            y: form.isSheet ? 26 : 0
            width: form.isSheet ? form.width - 52 : parent.width
            spacing: form.isSheet ? 16 : 20

            Text {
                id: titleText
                objectName: "glass-form-title"
                visible: form.title.length > 0
                width: parent.width
                text: form.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.largeTitle, Font.Bold)
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
            }
        }
    }

    Component {
        id: implicitSection
        VeskGlassFormSection {}
    }

    Component.onCompleted: {
        let rows = []
        const flush = () => {
            if (rows.length > 0)
                implicitSection.createObject(column, { rows: rows })
            rows = []
        }
        for (let i = 0; i < content.length; ++i) {
            const item = content[i]
            if (item.isFormSection === true) {
                flush()
                item.parent = column
            } else {
                rows.push(item)
            }
        }
        flush()
    }
}
