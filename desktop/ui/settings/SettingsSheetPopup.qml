import QtQuick
import QtQuick.Templates as T
import Corvane.DesignCore

// A sheet of the settings pages: modal, centred in the window whenever it
// is placed or resized, over the window dimmed behind it. Its width and
// height, whether it may be dismissed and its content are the caller's.
T.Popup {
    parent: T.Overlay.overlay
    modal: true
    anchors.centerIn: T.Overlay.overlay
    T.Overlay.modal: Rectangle { color: VeskPalette.alpha("black", 0.3) }
    padding: 0
    background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
}
