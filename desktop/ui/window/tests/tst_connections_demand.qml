import QtQuick
import QtTest
import Corvane.Connections
import Corvane.Design

// The Connections page asks for telemetry at up to the real-time cadence
// while it is shown, under its own source, and withdraws when it goes.
Item {
    id: root
    width: 1000
    height: 700

    QtObject {
        id: fakeModel
        property string state: "connected"
        property var connections: []
        property var proxyGroups: []
        property double nowUnixMs: 0
        property var demands: []
        function setTelemetryDemand(level, source) { demands = demands.concat([source + ":" + level]) }
    }
    Component {
        id: pageComponent
        ConnectionsView { model: fakeModel }
    }

    Component {
        id: durationCellComponent
        ConnectionTableCell {
            width: 120
            row: 0; column: 5
            appName: "curl"; appUnknown: false; appDetail: ""; appIcon: ""
            host: "example.com"; portText: "443"; transportText: "TCP"
            rejected: false; outletKind: "direct"; outletText: "Direct"
            ruleKind: "MATCH"; rulePayload: ""; ruleText: "Match"
            downloadText: ""; uploadText: ""; connectionCount: 1
        }
    }

    TestCase {
        name: "ConnectionsDemand"
        when: windowShown

        function test_theShownPageRegistersItsDemandAndWithdrawsIt() {
            fakeModel.demands = []
            const page = pageComponent.createObject(root)
            verify(page)
            tryVerify(() => fakeModel.demands.indexOf("connections:realtime") >= 0
                           || fakeModel.demands.indexOf("connections:background") >= 0)
            page.destroy()
            tryVerify(() => fakeModel.demands[fakeModel.demands.length - 1] === "connections:none")
        }

        function findNamed(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findNamed(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        // The duration column says Unknown, in the quieter colour, when a
        // connection carries no start time; otherwise it shows the figure.
        function test_theDurationCellNamesAnUnknownStart_data() {
            return [
                { tag: "known", duration: "3m 12s", shown: "3m 12s", quiet: false },
                { tag: "unknown", duration: "", shown: "Unknown", quiet: true },
            ]
        }
        function test_theDurationCellNamesAnUnknownStart(data) {
            const cell = createTemporaryObject(durationCellComponent, root, { durationText: data.duration })
            verify(cell)
            let label = null
            tryVerify(() => (label = findNamed(cell, "connection-duration")) !== null)
            compare(label.text, data.shown)
            compare(String(label.color) === String(VeskPalette.secondaryText), data.quiet)
            compare(label.isKnown, !data.quiet)
            verify(label.x + label.width <= cell.width, "the figure runs past its column")
        }
    }
}
