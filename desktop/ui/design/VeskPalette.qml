pragma Singleton
import QtQuick
import Corvane.DesignCore

// The colours of every view, resolved against the current appearance.
// Signal colours are the system's; the text levels are the three fixed
// greys; `readable(c)` is the legible form of a signal colour for text and
// symbols on the window or panel background.
QtObject {
    readonly property bool dark: VeskEnvironment.dark

    // System colours.
    readonly property color green: dark ? "#30d158" : "#34c759"
    readonly property color red: dark ? "#ff453a" : "#ff3b30"
    readonly property color orange: VeskColorMath.base("orange", dark)
    readonly property color yellow: dark ? "#ffd60a" : "#ffcc00"
    readonly property color blue: VeskColorMath.base("blue", dark)
    readonly property color teal: VeskColorMath.base("teal", dark)
    readonly property color indigo: VeskColorMath.base("indigo", dark)
    readonly property color cyan: dark ? "#64d2ff" : "#32ade6"
    readonly property color purple: dark ? "#bf5af2" : "#af52de"
    readonly property color accent: VeskColorMath.base("accent", dark)

    readonly property color primaryText: dark ? Qt.rgba(1, 1, 1, 0.85) : Qt.rgba(0, 0, 0, 0.85)
    // The secondary label colour: the shared secondary base at 60 %.
    readonly property color secondaryLabel: alpha(VeskColorMath.base("secondary", dark), 0.6)
    readonly property color windowBackground: dark ? "#262628" : "#ececec"
    readonly property color controlBackground: dark ? "#1e1e1e" : "#ffffff"
    readonly property color textBackground: dark ? "#1e1e1e" : "#ffffff"
    readonly property color separator: dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.12)
    readonly property color quaternaryFill: VeskColorMath.base("quaternaryFill", dark)
    // The regular material of glass fallbacks: translucent, no blur.
    readonly property color material: dark ? Qt.rgba(0.17, 0.17, 0.18, 0.82) : Qt.rgba(0.97, 0.97, 0.97, 0.8)

    // Text levels: light and dark white levels of opaque greys.
    readonly property color secondaryText: textStyle(0.28, 0.8)
    readonly property color mutedText: textStyle(0.36, 0.72)
    readonly property color strongText: textStyle(0.18, 0.86)

    // Recurring fills.
    readonly property color panelFill: quaternaryFill
    readonly property color chipFill: neutralFill
    readonly property color faintFill: subtleFill
    readonly property color selectedRowSecondaryText: Qt.rgba(1, 1, 1, 0.82)
    readonly property real hairline: 0.5

    // The shell's shared colours, from its one table.
    readonly property color subtleFill: VeskColorMath.token("subtleFill", dark)
    readonly property color hoverFill: VeskColorMath.token("hoverFill", dark)
    readonly property color neutralFill: VeskColorMath.token("neutralFill", dark)
    readonly property color selectionFill: VeskColorMath.token("selectionFill", dark)
    readonly property color tileFill: VeskColorMath.token("tileFill", dark)
    readonly property color secondaryTint32: VeskColorMath.token("secondaryTint32", dark)
    readonly property color blackTint12: VeskColorMath.token("blackTint12", dark)
    readonly property color blackTint12Alt: VeskColorMath.token("blackTint12Alt", dark)
    readonly property color whiteTint82: VeskColorMath.token("whiteTint82", dark)
    readonly property color accentTeal: VeskColorMath.token("accentTeal", dark)
    readonly property color accentIndigo: VeskColorMath.token("accentIndigo", dark)
    readonly property color accentOrange: VeskColorMath.token("accentOrange", dark)
    readonly property color accentBlue: VeskColorMath.token("accentBlue", dark)

    function textStyle(light, darkLevel) {
        return VeskColorMath.grey(dark ? darkLevel : light)
    }
    function readable(c) {
        return VeskColorMath.readable(c, dark)
    }
    function alpha(c, opacity) {
        // A colour text ("black", "#336699") is made a colour first.
        if (typeof c === "string")
            c = Qt.darker(c, 1.0)
        return Qt.rgba(c.r, c.g, c.b, c.a * opacity)
    }
    // A named signal colour ("green", "red" ...) or any colour text.
    function signal(name) {
        const named = {
            green: green, red: red, orange: orange, yellow: yellow, blue: blue, teal: teal,
            indigo: indigo, cyan: cyan, purple: purple, accent: accent, secondary: secondaryLabel
        }
        return named[name] !== undefined ? named[name] : name
    }
    // The subtle vertical gradient a tile draws from one colour.
    function gradientTop(c) {
        return Qt.lighter(c, 1.18)
    }
}
