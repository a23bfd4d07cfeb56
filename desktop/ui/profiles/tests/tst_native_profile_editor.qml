import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

Item {
    id: root
    width: 900
    height: 800

    // The compiler's rules as far as the editor meets them: a list needs a
    // node, names are unique, and (with the dialer check) every dialer
    // names another node.
    QtObject {
        id: fakeModel
        property bool isUpdatingProfiles: false
        property string profileMessage: ""
        property bool profileMessageIsError: false
        property var profileModifiability: ({ "p1": true })
        property var stored: []
        property var saved: null
        property bool answer: true
        function nativeProfileNodes(id) { return id === "p1" ? stored : [] }
        function nativeNodesProblem(nodes, checksDialers) {
            if (nodes.length === 0)
                return "Add at least one node."
            const names = nodes.map(n => n.name)
            if (new Set(names).size !== names.length)
                return "Node names must be unique."
            if (checksDialers) {
                for (const n of nodes) {
                    if (n.dialerProxy && (n.dialerProxy === n.name || names.indexOf(n.dialerProxy) < 0))
                        return n.name + " dials through " + n.dialerProxy + ", which is not another node of this profile."
                }
            }
            return ""
        }
        function updateNativeNodes(id, nodes, done) { saved = { id: id, nodes: nodes }; done(answer) }
    }
    function node(id, name, dialer) {
        const n = NodeProtocols.newNode(id)
        n.name = name
        n.protocolID = 1
        n.server = name.toLowerCase() + ".example"
        n.port = 1080
        n.dialerProxy = dialer === undefined ? null : dialer
        return n
    }
    Component {
        id: editorComponent
        NativeProfileEditorSheet { model: fakeModel; profile: ({ id: "p1", name: "Home · Manual" }) }
    }
    SignalSpy { id: dismissedSpy; signalName: "dismissed" }

    TestCase {
        name: "NativeProfileEditor"
        when: windowShown

        function makeEditor(nodes) {
            fakeModel.stored = nodes
            fakeModel.saved = null
            fakeModel.answer = true
            fakeModel.profileModifiability = { "p1": true }
            fakeModel.profileMessage = ""
            fakeModel.profileMessageIsError = false
            const sheet = createTemporaryObject(editorComponent, root)
            verify(sheet)
            dismissedSpy.clear()
            dismissedSpy.target = sheet
            return sheet
        }
        function names(sheet) {
            return sheet.nodes.map(n => n.name)
        }

        function test_anAbsentListShowsNoNodesAndCannotBeSaved() {
            const sheet = makeEditor([])
            verify(findChild(sheet, "native-profile-no-nodes").visible)
            verify(!findChild(sheet, "native-profile-node-list").visible)
            compare(findChild(sheet, "native-profile-validation").text, "Add at least one node.")
            verify(!findChild(sheet, "native-profile-node-count").parent.visible)
            verify(!findChild(sheet, "save-native-profile").enabled)
            verify(findChild(sheet, "native-profile-empty-add-node").enabled)
        }

        function test_removalUndoKeepsOnlyTheLastRemoval() {
            const sheet = makeEditor([node("1", "A"), node("2", "B"), node("3", "C"), node("4", "D")])
            sheet.removeNode(2)
            compare(names(sheet), ["A", "B", "D"])
            verify(sheet.isDirty)
            sheet.removeNode(0)
            compare(names(sheet), ["B", "D"])
            verify(findChild(sheet, "native-profile-undo-removal").visible)
            sheet.undoRemoval()
            compare(names(sheet), ["A", "B", "D"])
            verify(!findChild(sheet, "native-profile-undo-removal").visible)
            // A remembered position past the end lands at the end.
            sheet.removeNode(2)
            sheet.removeNode(1)
            sheet.removeNode(0)
            compare(names(sheet), [])
            sheet.undoRemoval()
            compare(names(sheet), ["A"])
        }

        function test_theLastNodeCannotBeRemoved() {
            const sheet = makeEditor([node("1", "A"), node("2", "B")])
            waitForRendering(sheet)
            sheet.removeNode(1)
            waitForRendering(sheet)
            const remove = findChild(sheet, "native-profile-remove-node")
            verify(remove)
            verify(!remove.enabled)
            sheet.undoRemoval()
            compare(names(sheet), ["A", "B"])
            verify(!sheet.isDirty)
        }

        function test_movesUseThePositionsBeforeTheMove() {
            const sheet = makeEditor([node("1", "A"), node("2", "B"), node("3", "C")])
            sheet.moveNodes([0], 2)
            compare(names(sheet), ["B", "A", "C"])
            sheet.moveNodes([2], 0)
            compare(names(sheet), ["C", "B", "A"])
            sheet.moveNodes([0], 3)
            compare(names(sheet), ["B", "A", "C"])
            verify(sheet.isDirty)
        }

        function test_addAndEditCallbacksRefuseAListThatDoesNotCompile() {
            const sheet = makeEditor([node("1", "A"), node("2", "B")])
            verify(!sheet.appendNode(node("3", "A")))
            compare(names(sheet), ["A", "B"])
            verify(sheet.appendNode(node("3", "C")))
            compare(names(sheet), ["A", "B", "C"])
            verify(!sheet.replaceNode(node("2", "C")))
            verify(!sheet.replaceNode(node("9", "Z")))
            verify(sheet.replaceNode(node("2", "Bee")))
            compare(names(sheet), ["A", "Bee", "C"])
        }

        function test_aDialerWhoseNodeWasRemovedBlocksSaving() {
            const sheet = makeEditor([node("1", "A", "B"), node("2", "B")])
            verify(findChild(sheet, "save-native-profile").enabled)
            sheet.removeNode(1)
            compare(sheet.validationError, "A dials through B, which is not another node of this profile.")
            verify(findChild(sheet, "native-profile-validation").visible)
            verify(!findChild(sheet, "save-native-profile").enabled)
        }

        function test_theNodeEditorOffersTheOtherNamesAsDialers() {
            const sheet = makeEditor([node("1", "A"), node("2", "B"), node("3", "C")])
            sheet.isAddingNode = true
            const adding = findChild(sheet, "manual-node-editor-sheet")
            verify(adding)
            compare(adding.dialerCandidates, ["A", "B", "C"])
            verify(!adding.isEditing)
            // The node joins this profile: no profile of its own is made.
            compare(adding.subtitle, "Add this node to Corvane's encrypted native profile.")
            compare(adding.primaryTitle, "Add Node")
            adding.dismissed()
            verify(!sheet.isAddingNode)
            sheet.nodeToEdit = sheet.nodes[1]
            const editing = findChild(sheet, "manual-node-editor-sheet")
            verify(editing)
            compare(editing.dialerCandidates, ["A", "C"])
            verify(editing.isEditing)
            editing.dismissed()
            compare(sheet.nodeToEdit, null)
        }

        function test_savesTheWorkingCopyAndClosesOnlyOnSuccess() {
            const sheet = makeEditor([node("1", "A"), node("2", "B")])
            sheet.moveNodes([1], 0)
            fakeModel.answer = false
            fakeModel.profileMessage = "The profile operation could not be completed."
            fakeModel.profileMessageIsError = true
            sheet.save()
            compare(fakeModel.saved.id, "p1")
            compare(fakeModel.saved.nodes.map(n => n.name), ["B", "A"])
            compare(dismissedSpy.count, 0)
            verify(!sheet.isSaving)
            verify(findChild(sheet, "native-profile-failure").visible)
            fakeModel.answer = true
            sheet.save()
            compare(dismissedSpy.count, 1)
        }

        function test_aProfileThatMayNotChangeKeepsLocalEditsButNotSave() {
            const sheet = makeEditor([node("1", "A"), node("2", "B")])
            fakeModel.profileModifiability = { "p1": false }
            verify(!findChild(sheet, "save-native-profile").enabled)
            verify(!findChild(sheet, "native-profile-add-node").enabled)
            sheet.removeNode(0)
            compare(names(sheet), ["B"])
        }

        function test_cancelClosesAtOnceOrAsksAfterAChange() {
            let sheet = makeEditor([node("1", "A"), node("2", "B")])
            mouseClick(findChild(sheet, "native-profile-cancel"))
            compare(dismissedSpy.count, 1)
            sheet = makeEditor([node("1", "A"), node("2", "B")])
            sheet.removeNode(0)
            mouseClick(findChild(sheet, "native-profile-cancel"))
            compare(dismissedSpy.count, 0)
            verify(!sheet.guard.allowsInteractiveDismissal)
        }
    }
}
