import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

Item {
    id: root
    width: 800
    height: 700

    QtObject {
        id: fakeClipboard
        property string value
        function text() { return value }
        function setText(text) { value = text; return true }
        property var image: null
        function imageData() { return image }
    }
    QtObject {
        id: fakeCloud
        property bool isEnabled: false
        property bool isSyncing: false
        property string folder: "/home/alex/Cloud"
        property string lastSyncedAt: ""
        property var status: ({})
        property string syncKey: ""
        property bool isChangingSyncKey: false
        property string syncKeyMessage: ""
        property bool syncKeyMessageIsError: false
        property var calls: []
        function loadSyncKey() { calls = calls.concat(["load"]); syncKey = "ab".repeat(32) }
        function setSyncKey(text) { calls = calls.concat(["set " + text]); isChangingSyncKey = true }
        function forgetSyncKey() { calls = calls.concat(["forget"]); syncKey = "" }
    }
    QtObject {
        id: cloudModel
        property var profiles: [{ id: "p1", name: "Home" }]
        property var cloudSync: fakeCloud
    }
    QtObject {
        id: fakeModel
        property string state: "disconnected"
        property bool hasAcceptedPrivacyDisclosure: true
        property bool canStartProfileOperation: true
        property bool isRefreshingSubscription: false
        property string profileMessage: ""
        property bool profileMessageIsError: false
        property var pendingExternalSubscription: ({ id: "r1", url: "https://sub.example/x", host: "sub.example" })
        property var profiles: [{ id: "p1", name: "Home" }]
        property var lastCall: []
        property var pending
        function downloadSubscription(url, done) { lastCall = ["download", url]; pending = done }
        function renameProfile(id, name, done) { lastCall = ["rename", id, name]; pending = done }
        function removeProfile(id) { lastCall = ["remove", id] }
        function acceptExternalSubscription(request, done) { lastCall = ["accept", request.id]; pending = done }
        // The image read answers with what `qrAnswer` holds.
        property var qrAnswer: ["", 0]
        function chooseQRImage(read) { read(qrAnswer[0], qrAnswer[1]) }
        function readQRImageFile(file, read) { lastCall = ["file", String(file)]; read(qrAnswer[0], qrAnswer[1]) }
        function readQRImageData(data, read) { lastCall = ["data", data.byteLength]; read(qrAnswer[0], qrAnswer[1]) }
        // A scan answers later, through `pendingScan`: null reads as a
        // session that allows no capture.
        property bool canScanScreen: true
        property var pendingScan
        function scanScreenForQRCodes(read, failed) { pendingScan = [read, failed] }
    }

    Component {
        id: subscriptionComponent
        SubscriptionEditorSheet { model: fakeModel; clipboard: fakeClipboard }
    }
    Component {
        id: renameComponent
        ProfileRenameSheet { model: fakeModel; profile: fakeModel.profiles[0] }
    }
    Component {
        id: removeComponent
        RemoveProfileSheet { model: fakeModel }
    }
    Component {
        id: shareLinkComponent
        ShareLinkImportSheet { model: fakeModel; clipboard: fakeClipboard }
    }
    Component {
        id: cloudComponent
        CloudSyncSheet { model: cloudModel; clipboard: fakeClipboard }
    }
    Component {
        id: externalComponent
        ExternalSubscriptionSheet { model: fakeModel }
    }

    TestCase {
        name: "ProfileSheets"
        when: windowShown

        function init() {
            fakeClipboard.value = ""
            fakeClipboard.image = null
            fakeModel.state = "disconnected"
            fakeModel.hasAcceptedPrivacyDisclosure = true
            fakeModel.canStartProfileOperation = true
            fakeModel.isRefreshingSubscription = false
            fakeModel.lastCall = []
            fakeModel.pending = undefined
        }

        function makeSheet(component, properties) {
            const sheet = createTemporaryObject(component, root, properties || {})
            verify(sheet)
            return sheet
        }
        function child(sheet, name) {
            const found = findChild(sheet, name)
            verify(found, "no child " + name)
            return found
        }

        // Paste and each QR read add their lines after the text, unchanged.
        function test_share_links_collect_pasted_text_and_qr_codes() {
            const sheet = makeSheet(shareLinkComponent)
            verify(child(sheet, "share-link-cancel").visible)  // the sheet's own identifier for Cancel
            const editor = child(sheet, "share-link-text")
            fakeClipboard.value = "  \n"
            sheet.pasteFromClipboard()
            compare(editor.text, "")
            fakeClipboard.value = "ss://a@h:1#x"
            mouseClick(child(sheet, "share-link-paste"))
            compare(editor.text, "ss://a@h:1#x")

            fakeModel.qrAnswer = ["vless://b@h:2#y\nhy2://c@h:3#z", 2]
            mouseClick(child(sheet, "share-link-choose-image"))
            compare(editor.text, "ss://a@h:1#x\nvless://b@h:2#y\nhy2://c@h:3#z")
            compare(sheet.text, editor.text)
            compare(child(sheet, "share-link-qr-message").text, "Read 2 QR codes.")

            fakeModel.qrAnswer = ["", 0]
            sheet.chooseImage()
            compare(child(sheet, "share-link-qr-message").text, "No QR code was found in the image.")
            compare(editor.text, "ss://a@h:1#x\nvless://b@h:2#y\nhy2://c@h:3#z")
        }

        // Without text on the clipboard its image is read; a drop reads the
        // first file, else the dropped image, and refuses anything else.
        function test_share_links_read_pasted_and_dropped_images() {
            const sheet = makeSheet(shareLinkComponent)
            const editor = child(sheet, "share-link-text")
            sheet.pasteFromClipboard()
            compare(fakeModel.lastCall, [])
            fakeModel.qrAnswer = ["ss://a@h:1#x", 1]
            fakeClipboard.value = " "
            fakeClipboard.image = new ArrayBuffer(16)
            mouseClick(child(sheet, "share-link-paste"))
            compare(fakeModel.lastCall, ["data", 16])
            compare(editor.text, "ss://a@h:1#x")
            compare(child(sheet, "share-link-qr-message").text, "Read 1 QR codes.")

            fakeModel.qrAnswer = ["vless://b@h:2#y", 1]
            verify(sheet.handleDrop({ hasUrls: true, urls: ["file:///tmp/one.png", "file:///tmp/two.png"], formats: ["text/uri-list"] }))
            compare(fakeModel.lastCall, ["file", "file:///tmp/one.png"])
            compare(editor.text, "ss://a@h:1#x\nvless://b@h:2#y")
            fakeModel.qrAnswer = ["", 0]
            verify(sheet.handleDrop({ hasUrls: false, urls: [], formats: ["text/html", "image/jpeg"],
                                      getDataAsArrayBuffer: format => new ArrayBuffer(format === "image/jpeg" ? 8 : 1) }))
            compare(fakeModel.lastCall, ["data", 8])
            compare(child(sheet, "share-link-qr-message").text, "No QR code was found in the image.")
            const text = { hasUrls: false, urls: [], formats: ["text/plain"] }
            verify(!sheet.canTakeDrop(text))
            verify(!sheet.handleDrop(text))
            compare(editor.text, "ss://a@h:1#x\nvless://b@h:2#y")
        }

        function test_screen_scan_reads_the_screens_codes_or_says_why_it_cannot() {
            const sheet = makeSheet(shareLinkComponent)
            const scan = child(sheet, "share-link-scan-screen")
            mouseClick(scan)
            verify(sheet.isScanningScreen)
            verify(!scan.enabled)
            fakeModel.pendingScan[0]("trojan://p@h:443#t", 1)
            verify(scan.enabled)
            compare(child(sheet, "share-link-text").text, "trojan://p@h:443#t")
            compare(child(sheet, "share-link-qr-message").text, "Read 1 QR codes.")
            mouseClick(scan)
            fakeModel.pendingScan[0]("", 0)
            compare(child(sheet, "share-link-qr-message").text, "No QR code was found in the image.")
            mouseClick(scan)
            fakeModel.pendingScan[1]()
            verify(scan.enabled)
            verify(child(sheet, "share-link-qr-message").text.indexOf("capture the screen") > 0)
            compare(child(sheet, "share-link-text").text, "trojan://p@h:443#t")
        }

        function test_opening_takes_only_an_https_clipboard_address() {
            fakeClipboard.value = "  HTTPS://Sub.Example/Path?Token=1 \n"
            let sheet = makeSheet(subscriptionComponent)
            compare(sheet.urlText, "HTTPS://Sub.Example/Path?Token=1")
            compare(child(sheet, "subscription-url-field").text, "HTTPS://Sub.Example/Path?Token=1")

            fakeClipboard.value = "http://plain.example/sub"
            sheet = makeSheet(subscriptionComponent)
            compare(sheet.urlText, "")
            // The Paste button takes any text, trimmed.
            mouseClick(child(sheet, "subscription-paste-button"))
            compare(sheet.urlText, "http://plain.example/sub")

            // An address given by the presenter is never replaced.
            fakeClipboard.value = "https://other.example"
            sheet = makeSheet(subscriptionComponent, { urlText: "https://given.example" })
            compare(sheet.urlText, "https://given.example")
        }

        function test_paste_and_typing_trim_and_blank_text_empties() {
            const sheet = makeSheet(subscriptionComponent)
            fakeClipboard.value = "   "
            mouseClick(child(sheet, "subscription-paste-button"))
            compare(sheet.urlText, "")
            fakeClipboard.value = "\n https://a.example/s \t"
            mouseClick(child(sheet, "subscription-paste-button"))
            compare(sheet.urlText, "https://a.example/s")

            const field = child(sheet, "subscription-url-field")
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Space)
            compare(sheet.urlText, "")
            compare(field.text, "")
            verify(!child(sheet, "activate-subscription-button").enabled)
        }

        // The hint stands in the empty field and goes with the first key.
        function test_text_field_hint_shows_only_while_empty() {
            const sheet = makeSheet(subscriptionComponent)
            const field = child(sheet, "subscription-url-field")
            const hint = child(sheet, "subscription-url-field-placeholder")
            compare(hint.text, "HTTPS subscription URL")
            verify(hint.visible)
            field.forceActiveFocus()
            keyClick(Qt.Key_H)
            verify(!hint.visible)
            keyClick(Qt.Key_Backspace)
            verify(hint.visible)
            sheet.urlText = "https://a.example"
            verify(!hint.visible)
        }

        function test_remove_confirmation_removes_the_profile_and_closes() {
            const sheet = makeSheet(removeComponent)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            const confirm = child(sheet, "confirm-remove-profile")
            compare(confirm.text, "Remove")
            mouseClick(confirm)
            compare(fakeModel.lastCall, ["remove", "p1"])
            compare(closed.count, 1)
        }

        function test_primary_button_follows_the_model() {
            const sheet = makeSheet(subscriptionComponent, { urlText: "https://a.example" })
            const button = child(sheet, "activate-subscription-button")
            verify(button.enabled)
            compare(button.text, "Download and Activate")
            fakeModel.state = "connected"
            compare(button.text, "Download and Save")
            fakeModel.hasAcceptedPrivacyDisclosure = false
            verify(!button.enabled)
            fakeModel.hasAcceptedPrivacyDisclosure = true
            fakeModel.canStartProfileOperation = false
            verify(!button.enabled)
            fakeModel.canStartProfileOperation = true
            mouseClick(button)
            compare(fakeModel.lastCall, ["download", "https://a.example"])
        }

        function test_download_success_closes_and_failure_keeps_the_address() {
            const sheet = makeSheet(subscriptionComponent, { urlText: "https://a.example" })
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            sheet.submit()
            fakeModel.pending(false)
            compare(closed.count, 0)
            compare(sheet.urlText, "https://a.example")
            sheet.submit()
            fakeModel.pending(true)
            compare(closed.count, 1)
        }

        function test_discard_guard_asks_only_with_unsaved_text() {
            let sheet = makeSheet(subscriptionComponent)
            let closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            mouseClick(child(sheet, "sheet-cancel-button"))
            compare(closed.count, 1)

            sheet = makeSheet(subscriptionComponent, { urlText: "https://a.example" })
            closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            mouseClick(child(sheet, "sheet-cancel-button"))
            compare(closed.count, 0)
            verify(child(sheet, "discard-changes-dialog").visible)
            mouseClick(child(sheet, "discard-changes-keep"))
            verify(!child(sheet, "discard-changes-dialog").visible)
            compare(sheet.urlText, "https://a.example")
            sheet.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            verify(child(sheet, "discard-changes-dialog").visible)
            mouseClick(child(sheet, "discard-changes-discard"))
            compare(closed.count, 1)
        }

        function test_discard_guard_waits_for_a_running_save() {
            const sheet = makeSheet(renameComponent)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            const field = child(sheet, "profile-name-field")
            compare(field.text, "Home")
            compare(sheet.symbol, "pencil")  // the header shows what the sheet does
            verify(!sheet.isDirty)
            sheet.name = "Home 2"
            verify(sheet.guard.isDirty && !sheet.guard.allowsInteractiveDismissal)
            sheet.submit()
            compare(fakeModel.lastCall, ["rename", "p1", "Home 2"])
            verify(sheet.isSaving)
            verify(!child(sheet, "sheet-cancel-button").enabled)
            fakeModel.pending(false)
            verify(child(sheet, "profile-rename-failure").visible)
            compare(closed.count, 0)
            sheet.name = "Home"
            sheet.requestCancel()
            compare(closed.count, 1)
        }

        // The key is read only while sync is on, hidden until shown, copied
        // as it is, and a key typed in goes to the model, which decides.
        function test_cloud_sync_key_is_hidden_until_shown_and_taken_from_another_computer() {
            fakeCloud.isEnabled = false
            fakeCloud.calls = []
            fakeCloud.syncKey = ""
            let sheet = makeSheet(cloudComponent)
            compare(fakeCloud.calls, [])
            fakeCloud.isEnabled = true
            compare(fakeCloud.calls, ["load"])
            const field = child(sheet, "cloud-sync-key-field")
            compare(field.text, "ab".repeat(32))
            compare(field.echoMode, TextInput.Password)
            mouseClick(child(sheet, "cloud-sync-key-show"))
            compare(field.echoMode, TextInput.Normal)
            mouseClick(child(sheet, "cloud-sync-key-copy"))
            compare(fakeClipboard.value, "ab".repeat(32))
            mouseClick(child(sheet, "cloud-sync-key-show"))
            compare(field.echoMode, TextInput.Password)

            const use = child(sheet, "cloud-sync-key-use")
            verify(!use.enabled)
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_C)
            keyClick(Qt.Key_D)
            compare(field.text, "cd")
            verify(use.enabled)
            mouseClick(use)
            compare(fakeCloud.calls, ["load", "set cd"])
            verify(!use.enabled)
            fakeCloud.isChangingSyncKey = false
            fakeCloud.syncKeyMessage = "The sync key must be 64 hexadecimal digits (0-9 and a-f)."
            fakeCloud.syncKeyMessageIsError = true
            verify(child(sheet, "cloud-sync-key-message").visible)
            verify(field.invalid)
            compare(field.text, "cd")
            // A stored key replaces what was typed.
            fakeCloud.syncKeyMessage = ""
            fakeCloud.syncKeyMessageIsError = false
            fakeCloud.syncKey = "cd".repeat(32)
            compare(field.text, "cd".repeat(32))
            verify(!use.enabled)

            // Closing the sheet drops the key it read.
            sheet.destroy()
            wait(0)
            compare(fakeCloud.calls[fakeCloud.calls.length - 1], "forget")
        }

        function test_external_link_cancel_drops_the_request_and_confirm_waits() {
            let sheet = makeSheet(externalComponent)
            const confirm = child(sheet, "confirm-external-subscription")
            compare(confirm.text, "Download and Enable")
            verify(!child(sheet, "external-subscription-privacy-note").visible)
            fakeModel.hasAcceptedPrivacyDisclosure = false
            verify(child(sheet, "external-subscription-privacy-note").visible)
            mouseClick(confirm)
            compare(fakeModel.lastCall, ["accept", "r1"])
            verify(!confirm.enabled)
            verify(child(sheet, "sheet-cancel-button").enabled)
            fakeModel.pending(false)
            verify(confirm.enabled)

            fakeModel.canStartProfileOperation = false
            verify(child(sheet, "external-subscription-wait").visible)
            verify(!confirm.enabled)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            mouseClick(child(sheet, "sheet-cancel-button"))
            compare(closed.count, 1)
            compare(fakeModel.pendingExternalSubscription, null)
        }
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }
}
