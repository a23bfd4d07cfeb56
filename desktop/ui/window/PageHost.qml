import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The detail column: the page of `section`, made anew whenever the
// section changes (its own state starts over), faded in; the old page
// goes at once.
Item {
    id: host
    objectName: "page-host"
    property string section: "overview"
    readonly property alias page: loader.item

    Accessible.name: AppSections.subtitle(section)

    function show() {
        loader.source = ""
        if (AppSections.hasPage(section))
            loader.setSource(AppSections.pageUrl(section))
        else
            loader.setSource(AppSections.placeholderPage, { "section": section })
    }
    onSectionChanged: show()
    Component.onCompleted: show()

    // A page's request for another window (the settings at a destination).
    Connections {
        target: loader.item
        ignoreUnknownSignals: true
        function onNavigationRequested(name, object) {
            WindowNavigation.post(name, object)
        }
    }

    Loader {
        id: loader
        objectName: "page-loader"
        anchors.fill: parent
        onLoaded: {
            if (VeskEnvironment.reduceMotion)
                return
            item.opacity = 0
            pageFade.restart()
        }
        NumberAnimation {
            id: pageFade
            target: loader.item
            property: "opacity"
            to: 1
            duration: 160
            easing.type: Easing.OutCubic
        }
    }
}
