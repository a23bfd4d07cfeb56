import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// A settings-like form: a scrolling column of sections with an optional
// large title. The sheet variant keeps 26 points on every edge; the page
// variant uses the reading column of the pages.
Flickable {
    id: form
    property string title
    property bool isSheet: false
    default property alias sections: column.data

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
}
