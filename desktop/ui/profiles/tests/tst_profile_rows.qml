import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

// The rows' Rename…/Remove follow the library: what the model publishes
// as a property, not a call the page made once.
Item {
    id: root
    width: 900
    height: 720

    QtObject {
        id: library
        property string state: "disconnected"
        property bool hasAcceptedPrivacyDisclosure: true
        property bool canStartProfileOperation: true
        property bool canModifyProfiles: true
        property bool canChangeWhileIdle: true
        property string profileMessage: ""
        property bool profileMessageIsError: false
        property string activeProfileID: "p1"
        property var profiles: [{ id: "p1", name: "Home", importedAt: "2026-01-02T10:00:00Z", nodeCount: 2 }]
        property var profileModifiability: ({ p1: true })
        property bool isUpdatingProfiles: false
        // What the application answered when the page was built: a call
        // QML never asks again.
        function canModifyProfile(id) { return id === "p1" }
    }

    Component {
        id: pageComponent
        ProfilesPage { model: library }
    }

    TestCase {
        name: "ProfileRows"
        when: windowShown

        function row(page, id) {
            return findChild(page, "activate-profile-" + id.toUpperCase())
        }

        function test_rowsFollowThePublishedModifiability() {
            const page = createTemporaryObject(pageComponent, root)
            verify(page)
            tryVerify(() => row(page, "p1") !== null)
            verify(row(page, "p1").canModify)

            // An import adds a profile; the model publishes both anew.
            library.profiles = library.profiles.concat([{ id: "p2", name: "Work", importedAt: "2026-01-03T10:00:00Z",
                                                          nodeCount: 1 }])
            library.profileModifiability = { p1: true, p2: true }
            tryVerify(() => row(page, "p2") !== null)
            verify(row(page, "p2").canModify)

            // A gate closes (an operation runs): every row follows.
            library.profileModifiability = { p1: false, p2: false }
            verify(!row(page, "p1").canModify)
            verify(!row(page, "p2").canModify)
        }

        // "Switching profile…" is no success yet: no green check mark.
        function test_aRunningSwitchShowsNoCheckMark() {
            library.isUpdatingProfiles = true
            library.profileMessage = "Switching profile\u2026"
            const page = createTemporaryObject(pageComponent, root)
            const symbol = findChild(page, "profile-result-symbol")
            verify(symbol)
            verify(symbol.name !== "checkmark.circle.fill")
            library.isUpdatingProfiles = false
            library.profileMessage = "Profile switched without manual disconnection."
            compare(symbol.name, "checkmark.circle.fill")
            library.profileMessage = ""
        }

        // A failure shows in the sheet where it happened, once: the page's
        // banner waits until the sheet is gone.
        function test_aSheetsErrorShowsOnce_data() {
            return [{ tag: "subscription" }, { tag: "shareLinks" }, { tag: "nativeProfile" },
                    { tag: "archiveExport" }, { tag: "archiveImport" }]
        }
        function test_aSheetsErrorShowsOnce(data) {
            const page = createTemporaryObject(pageComponent, root)
            page.present(data.tag)
            library.profileMessage = "The subscription could not be downloaded."
            library.profileMessageIsError = true
            const banner = findChild(page, "profile-result-banner")
            verify(banner)
            verify(!banner.visible)
            page.dismissSheet()
            verify(banner.visible)
            library.profileMessage = ""
            library.profileMessageIsError = false
        }
    }
}
