import QtQuick
import QtTest
import Corvane.Connections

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
    }
}
