import QtQuick
import QtTest
import Corvane.Settings

// The Privacy & Diagnostics tab starts its diagnostics page afresh each
// time it is shown: when built, when selected again after another tab, and
// when the settings window closes (which rebuilds its tab for the next
// showing).
Item {
    id: root
    width: 960
    height: 640

    QtObject {
        id: fixtureModel
        property string settingsInitialTab: "privacy"
        property bool hasAcceptedPrivacyDisclosure: true
        property var diagnostics: QtObject {
            property int afresh: 0
            property bool isRunning: false
            property bool hasReport: false
            property var stageRows: []
            function startAfresh() { afresh += 1 }
        }
    }
    Component {
        id: viewComponent
        SettingsView { model: fixtureModel }
    }

    TestCase {
        name: "SettingsPrivacyAfresh"
        when: windowShown

        function test_each_showing_starts_afresh() {
            const view = createTemporaryObject(viewComponent, root)
            verify(view)
            const diagnostics = fixtureModel.diagnostics
            tryCompare(diagnostics, "afresh", 1)
            view.selectedTab = "general"
            view.selectedTab = "privacy"
            tryCompare(diagnostics, "afresh", 2)
            view.rebuildSelectedTab()
            tryCompare(diagnostics, "afresh", 3)
            // Another tab rebuilt does not touch the diagnostics page.
            view.selectedTab = "about"
            view.rebuildSelectedTab()
            compare(diagnostics.afresh, 3)
        }
    }
}
