import QtQuick
import QtTest
import Corvane.Design
import Corvane.Window

// The hero's "Connected for …" comes from the model's one duration text,
// the tray panel's, read afresh when the connection comes up.
Item {
    id: root
    width: 780
    height: 400

    QtObject {
        id: fakeModel
        property string state: "disconnected"
        property real connectedSince: 0
        property bool hasActiveProfile: true
        // Pushed to, not reassigned: a binding that calls this must not
        // see its own record change.
        property var asked: []
        function connectedElapsedText(since, now) {
            asked.push(now - since)
            return Math.floor(Math.max(0, now - since) / 60000) < 1 ? "1m" : "2m"
        }
    }
    Component {
        id: heroComponent
        ConnectionHero { model: fakeModel; width: 760 }
    }

    TestCase {
        name: "ConnectedDuration"
        when: windowShown

        function test_theHeroSaysWhatTheTraySays() {
            const hero = createTemporaryObject(heroComponent, root)
            verify(hero)
            // Built before the connection came up: its clock is read again.
            wait(20)
            fakeModel.connectedSince = Date.now() - 70000
            fakeModel.state = "connected"
            compare(hero.subtitle, "Connected for 2m")
            const last = fakeModel.asked[fakeModel.asked.length - 1]
            verify(last >= 70000, "the clock was not read at the connect: " + last)
            fakeModel.state = "disconnected"
            fakeModel.connectedSince = 0
        }
    }
}
