import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A sheet over the whole window, whoever opens it: the content (a
// component, or a QML file of another module given by `source`) in a
// card sized by the sheet rule for `minimumWidth`, centred over a dimmed
// window. Escape and a click beside it close it; `closed` tells the
// opener.
T.Popup {
    id: sheet
    property Component content
    property url source
    property var sourceProperties: ({})
    property real minimumWidth: 560
    // The content draws its own card at its own size (the profile sheets).
    property bool fitsContent: false
    readonly property var frame: VeskSheet.frame(minimumWidth)
    readonly property alias item: loader.item

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: fitsContent ? (loader.item ? loader.item.implicitWidth : 0)
         : parent ? Math.max(Math.min(frame.idealWidth, parent.width - 40), Math.min(frame.minimumWidth, parent.width)) : frame.idealWidth
    height: fitsContent ? (loader.item ? loader.item.implicitHeight : 0)
          : parent ? Math.max(Math.min(frame.idealHeight, parent.height - 40), Math.min(frame.minimumHeight, parent.height))
                   : frame.idealHeight
    padding: 0

    T.Overlay.modal: Rectangle {
        objectName: "window-sheet-scrim"
        color: VeskPalette.alpha("black", 0.3)
    }
    background: Rectangle {
        visible: !sheet.fitsContent
        radius: 12
        color: VeskPalette.windowBackground
        border.color: VeskPalette.separator
    }
    // The content is made at each opening and goes at each closing, so
    // every presentation starts afresh.
    onAboutToShow: {
        if (content)
            loader.sourceComponent = content
        else if (source.toString().length > 0)
            loader.setSource(source, sourceProperties)
    }
    onClosed: {
        loader.sourceComponent = null
        loader.source = ""
    }
    contentItem: Loader {
        id: loader
        focus: true
        onLoaded: if (typeof item.takeFocus === "function") item.takeFocus()
    }
    // A sheet of another module that closes itself says so.
    Connections {
        target: loader.item
        ignoreUnknownSignals: true
        function onDismissed() { sheet.close() }
    }
}
