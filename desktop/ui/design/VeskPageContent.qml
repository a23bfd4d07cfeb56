import QtQuick
import Corvane.Design

// The page scaffold's margins and column: 20 points at the sides and top,
// 24 at the bottom, inside a column capped at 720 ("reading") or 960
// ("wide") points, or the whole width ("full"); a reading column sits at
// the leading edge of a centred 960-point column. Children go into
// `content` (a column of the page's parts).
Item {
    id: page
    // "reading", "wide" or "full".
    property string pageWidth: "wide"
    // One glass container for the page's glass surfaces where the system
    // offers one; this platform has none, so the flag changes nothing.
    property bool sharesGlassContainer: false
    property real spacing: 16
    default property alias content: column.data
    readonly property alias contentColumn: column

    readonly property real columnCap: pageWidth === "reading" ? 720 : pageWidth === "wide" ? 960 : Infinity
    readonly property real outerCap: pageWidth === "full" ? Infinity : 960
    readonly property real outerWidth: Math.min(width, outerCap)
    readonly property real columnX: (width - outerWidth) / 2
    readonly property real columnWidth: Math.min(outerWidth, columnCap)

    implicitHeight: column.implicitHeight + 20 + 24

    Column {
        id: column
        objectName: "page-content-column"
        x: page.columnX + 20
        y: 20
        width: Math.max(0, page.columnWidth - 40)
        spacing: page.spacing
    }
}
