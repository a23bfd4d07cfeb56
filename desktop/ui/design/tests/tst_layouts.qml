import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore

// The items under test are children of this visible root: a TestCase is
// itself invisible, and so would be everything made inside it.
Item {
    id: root
    width: 1200
    height: 600

    TestCase {
        id: testCase
        name: "Layouts"
        when: windowShown

        Component {
            id: box
            Item {}
        }
        Component {
            id: flowComponent
            VeskFlowLayout { spacing: 8 }
        }
        Component {
            id: filterBarComponent
            VeskFilterBarLayout {}
        }
        Component {
            id: headerComponent
            VeskPageHeaderLayout {}
        }
        Component {
            id: pageComponent
            VeskPageContent {}
        }

        function flowWith(sizes, width) {
            const flow = createTemporaryObject(flowComponent, root, width === undefined ? {} : { width: width })
            for (const [w, h] of sizes)
                box.createObject(flow, { implicitWidth: w, implicitHeight: h })
            flow.layoutNow()
            return flow
        }

        function test_flow_wraps_like_words() {
            const flow = flowWith([[40, 20], [40, 20], [40, 20]], 100)
            compare(flow.measure(100), Qt.size(88, 48))
            compare(flow.implicitHeight, 48)
            const items = flow.children
            compare([items[0].x, items[0].y, items[1].x, items[1].y, items[2].x, items[2].y], [0, 0, 48, 0, 0, 28])
            compare(flow.implicitWidth, 136, "the ideal width is the one-row width")
        }

        function test_flow_edges() {
            compare(flowWith([], 100).measure(100), Qt.size(0, 0))
            compare(flowWith([[40, 20], [52, 20]], 100).measure(100), Qt.size(100, 20), "an exact fit stays in one row")
            compare(flowWith([[150, 20], [40, 20]], 100).measure(100), Qt.size(150, 48), "a wide first item overflows its own row")
            const unbounded = flowWith([[40, 20], [40, 20], [40, 20]], 100)
            compare(unbounded.measure(-1), Qt.size(136, 20))
            compare(unbounded.measure(0.5), Qt.size(136, 20))
            const mixed = flowWith([[40, 10], [40, 30]], 100)
            compare(mixed.children[0].y, 10, "a shorter item is centred on its row")
            compare(mixed.implicitHeight, 30)
        }

        function test_filter_bar_shares_the_width() {
            const cases = [[600, 300, 368, 220], [400, 300, 248, 140], [100, 300, 0, 140]]
            for (const [width, lead, leading, trailing] of cases) {
                const bar = createTemporaryObject(filterBarComponent, root, { width: width })
                box.createObject(bar, { implicitWidth: lead, implicitHeight: 22 })
                const field = box.createObject(bar, { implicitWidth: 180, implicitHeight: 28 })
                bar.layoutNow()
                compare([bar.leadingWidth, bar.trailingWidth], [leading, trailing], "width " + width)
                compare(field.x, width - trailing)
                compare(bar.implicitHeight, 28)
            }
            compare(createTemporaryObject(filterBarComponent, root).measure(-1).width, 0)
        }

        function headerWith(titleWidth, accessoryWidth, width) {
            const header = createTemporaryObject(headerComponent, root, { width: width })
            box.createObject(header, { implicitWidth: titleWidth, implicitHeight: 32 })
            box.createObject(header, { implicitWidth: accessoryWidth, implicitHeight: 22 })
            header.layoutNow()
            return header
        }

        function test_page_header_stacks_only_when_it_must() {
            verify(!headerWith(200, 88, 300).stacked, "an exact fit stays side by side")
            verify(headerWith(200, 89, 300).stacked)
            verify(!headerWith(500, 0, 300).stacked, "an empty accessory never stacks")
            const stacked = headerWith(200, 89, 300)
            compare(stacked.children[1].y, 32 + 8)
            compare(stacked.implicitHeight, 32 + 8 + 22)
            const side = headerWith(200, 50, 300)
            compare(side.children[1].x, 250, "the accessory sits at the trailing edge")
            compare(side.measure(-1), Qt.size(0, 32))
        }

        function test_page_columns() {
            const reading = createTemporaryObject(pageComponent, root, { width: 1200, pageWidth: "reading" })
            const column = findChild(reading, "page-content-column")
            compare(column.x, 120 + 20)
            compare(column.width, 720 - 40)
            const full = createTemporaryObject(pageComponent, root, { width: 1200, pageWidth: "full" })
            compare(findChild(full, "page-content-column").width, 1200 - 40)
            const wide = createTemporaryObject(pageComponent, root, { width: 1200, pageWidth: "wide" })
            compare(findChild(wide, "page-content-column").x, 120 + 20)
            const sheet = VeskSheet.frame(560)
            compare([sheet.idealWidth, sheet.idealHeight, sheet.minimumWidth, sheet.maximumWidth], [680, 600, 560, 900])
            compare(VeskSheet.frame(760).idealWidth, 760)
        }
    }
}
