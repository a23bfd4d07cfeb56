import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A single-choice picker of equal segments. Every segment is as wide as
// the widest title's one-segment control, measured with each digit
// counted as an 8, so titles that differ only in their digits keep the
// picker's width. With `fillsWidth` the segments share the width given
// instead (never less than the measured width).
//
// The choice: `selection`, or `bindingTarget[bindingProperty]` when a
// target is given; a click writes the picked option's value there and
// emits `picked`. With `holdsChoice` false the picker shows the model's
// state: `selection` stays bound to it, a click only emits `picked`, and
// the answer (the change, or a refusal or rollback) comes back through
// that binding.
Item {
    id: picker
    // [{ value: ..., title: "..." }, ...], left to right. Two options may
    // share a value: the first of them shows as selected.
    property var options: []
    property var selection
    property bool holdsChoice: true
    property QtObject bindingTarget
    property string bindingProperty
    property string accessibilityLabel
    property bool fillsWidth: false
    // 0 regular, 1 small, 2 mini, 3 large.
    property int controlSize: 0

    signal picked(var value)

    readonly property var current: bindingTarget ? bindingTarget[bindingProperty] : selection
    readonly property int selectedIndex: {
        for (let i = 0; i < options.length; ++i) {
            if (options[i].value === current)
                return i
        }
        return -1
    }
    readonly property real measuredSegmentWidth: widths.segmentWidth
    readonly property real segmentWidth: fillsWidth && options.length > 0
        ? Math.max(width, implicitWidth) / options.length : measuredSegmentWidth

    implicitWidth: measuredSegmentWidth * options.length
    implicitHeight: [22, 18, 15, 26][controlSize] || 22
    opacity: enabled ? 1 : 0.5
    Accessible.role: Accessible.PageTabList
    Accessible.name: accessibilityLabel

    // How many titles the process has measured afresh so far.
    function measurements() {
        return widths.measurements()
    }

    function pick(index) {
        if (index < 0 || index >= options.length)
            return
        const value = options[index].value
        if (bindingTarget)
            bindingTarget[bindingProperty] = value
        else if (holdsChoice)
            selection = value
        picked(value)
    }

    VeskSegmentWidths {
        id: widths
        titles: picker.options.map(option => String(option.title))
        controlSize: picker.controlSize
    }

    Rectangle {
        objectName: "segmented-track"
        anchors.fill: parent
        radius: 6
        antialiasing: true
        color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.1)
    }
    Rectangle {
        objectName: "segmented-thumb"
        visible: picker.selectedIndex >= 0
        x: picker.selectedIndex * picker.segmentWidth + 1
        y: 1
        width: picker.segmentWidth - 2
        height: picker.height - 2
        radius: 5
        antialiasing: true
        color: VeskPalette.dark ? Qt.rgba(1, 1, 1, 0.22) : "#ffffff"
        border.width: 1
        border.color: VeskPalette.separator
    }
    Repeater {
        model: picker.options.length
        T.AbstractButton {
            id: segment
            required property int index
            objectName: (picker.objectName.length > 0 ? picker.objectName : "segmented-picker") + "-segment-" + index
            x: index * picker.segmentWidth
            width: picker.segmentWidth
            height: picker.height
            text: String(picker.options[index].title)
            checkable: false
            checked: picker.selectedIndex === index
            enabled: picker.enabled
            focusPolicy: Qt.NoFocus
            Accessible.role: Accessible.PageTab
            onClicked: picker.pick(index)
            contentItem: Text {
                text: segment.text
                color: VeskPalette.primaryText
                font.family: widths.fontFamily
                font.pixelSize: widths.fontPixelSize
                font.weight: segment.checked ? Font.Medium : Font.Normal
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            Rectangle {
                visible: index > 0 && picker.selectedIndex !== index && picker.selectedIndex !== index - 1
                width: 1
                height: parent.height - 8
                y: 4
                color: VeskPalette.separator
            }
        }
    }
}
