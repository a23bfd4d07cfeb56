pragma Singleton
import QtQuick

// The type scale: the platform's dynamic text styles as pixel sizes of the
// bundled face, and the fonts the components combine from them.
QtObject {
    readonly property string family: "DejaVu Sans"
    readonly property string monoFamily: "DejaVu Sans Mono"

    readonly property int largeTitle: 26
    readonly property int title3: 17
    readonly property int headline: 14
    readonly property int body: 14
    readonly property int callout: 13
    readonly property int subheadline: 12
    readonly property int caption: 11
    readonly property int caption2: 10

    // A symbol of point size p fills a square a little larger than p.
    function symbolBox(pointSize) {
        return Math.round(pointSize * 1.15)
    }
    function font(size, weight, mono) {
        return Qt.font({ family: mono ? monoFamily : family, pixelSize: size, weight: weight === undefined ? Font.Normal : weight,
                        hintingPreference: Font.PreferNoHinting })
    }
}
