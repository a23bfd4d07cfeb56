import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

Item {
    id: root
    width: 900
    height: 900

    QtObject {
        id: fakeModel
        property var activeProfile: ({ name: "Harbour", yaml: "proxies:\n  - {name: \"🇯🇵 Tokyo 01\", type: ss, server: 192.0.2.11, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"🇯🇵 Osaka 02\", type: ss, server: 192.0.2.12, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"🇭🇰 Hong Kong 01\", type: ss, server: 192.0.2.13, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"🇭🇰 Hong Kong 02 Game\", type: ss, server: 192.0.2.14, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"🇺🇸 Los Angeles\", type: ss, server: 192.0.2.15, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"🇺🇸 Seattle\", type: ss, server: 192.0.2.16, port: 8388, cipher: aes-128-gcm, password: a}\n  - {name: \"Expire 2027-03-01\", type: ss, server: 192.0.2.17, port: 8388, cipher: aes-128-gcm, password: a}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [\"🇯🇵 Tokyo 01\", \"🇯🇵 Osaka 02\", \"🇭🇰 Hong Kong 01\", \"🇭🇰 Hong Kong 02 Game\", \"🇺🇸 Los Angeles\", \"🇺🇸 Seattle\"]}\n  - {name: Streaming, type: select, proxies: [Proxy]}\nrules:\n  - MATCH,Proxy\n" })
        property var activeProfileSummary: ({ proxyGroups: [{ name: "Proxy", type: "select" }, { name: "Auto", type: "url-test" }] })
        property var activeProfileOverrides: ({ formatVersion: 1, customGroups: [], hiddenKeywords: [] })
        property string profileMessage: ""
        property var saved: null
        property var pending
        function saveProfileOverrides(record, done) { saved = record; pending = done }
    }
    Component { id: groupComponent; CustomGroupSheet { model: fakeModel } }
    Component { id: regionComponent; RegionGroupsSheet { model: fakeModel } }
    Component { id: hiddenComponent; HiddenNodesSheet { model: fakeModel } }

    TestCase {
        name: "OverrideSheets"
        when: windowShown

        function test_custom_group_previews_its_members() {
            const sheet = createTemporaryObject(groupComponent, root)
            verify(!sheet.canSave)
            verify(findChild(sheet, "custom-group-preview-hint").visible)
            compare(sheet.parentCandidates, ["Proxy"])
            sheet.name = "Asia"
            sheet.toggleRegion("JP")
            sheet.toggleRegion("HK")
            compare(sheet.preview.members, ["🇯🇵 Tokyo 01", "🇯🇵 Osaka 02",
                                            "🇭🇰 Hong Kong 01", "🇭🇰 Hong Kong 02 Game"])
            sheet.excludeText = "game ;"
            compare(sheet.preview.members.length, 3)
            verify(findChild(sheet, "custom-group-members").visible)
            compare(findChild(sheet, "override-preview-count").text, "3 nodes match")
            verify(sheet.canSave)
            // A name the profile already uses is refused.
            sheet.name = "Proxy"
            verify(findChild(sheet, "custom-group-name-conflict").visible)
            verify(!sheet.canSave)
            sheet.name = "Asia"
            sheet.submit()
            compare(fakeModel.saved.customGroups.length, 1)
            compare(fakeModel.saved.customGroups[0].excludeKeywords, ["game"])
            verify(sheet.isSaving)
        }

        function test_custom_group_guards_unsaved_edits() {
            const sheet = createTemporaryObject(groupComponent, root)
            sheet.includeText = " "
            verify(sheet.isDirty)
            sheet.requestCancel()
            verify(findChild(sheet, "discard-changes-dialog").visible)
        }

        function test_region_groups_start_with_every_free_region() {
            const sheet = createTemporaryObject(regionComponent, root)
            compare(sheet.regionsToCreate.length, 3)
            compare(findChild(sheet, "region-groups-create").text, "Create 3 groups")
            sheet.toggle(sheet.regionsToCreate[0].code)
            compare(sheet.regionsToCreate.length, 2)
        }

        function test_hidden_nodes_preview_and_keyword_edits() {
            const sheet = createTemporaryObject(hiddenComponent, root)
            compare(findChild(sheet, "hidden-nodes-none").text, "No node is hidden.")
            sheet.draft = "expire, Expire；Game"
            sheet.addDraftKeywords()
            compare(sheet.keywords, ["expire", "Expire", "Game"])
            compare(sheet.hiddenNodeNames, ["🇭🇰 Hong Kong 02 Game", "Expire 2027-03-01"])
            compare(findChild(sheet, "override-preview-count").text, "2 nodes hidden")
            sheet.removeKeyword("expire")
            compare(sheet.keywords, ["Expire", "Game"])
            verify(sheet.isDirty)
        }
    }
}
