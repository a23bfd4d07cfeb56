import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// Edits the node list of one native profile on a working copy: nodes are
// added and edited in the node editor, removed (the last removal can be
// undone) and reordered by dragging their handle. The whole list is checked
// against the profile compiler on every change; the result decides whether
// it can be saved. Nothing is stored until Save succeeds.
FocusScope {
    id: sheet
    // The model (see ProfilesPage): nativeProfileNodes(id),
    // nativeNodesProblem(nodes, checksDialers), updateNativeNodes(id,
    // nodes, done), profileModifiability, isUpdatingProfiles,
    // profileMessage, profileMessageIsError.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    // The library entry being edited; not refreshed while the sheet is open.
    property var profile: null
    readonly property var storedNodes: profile && model && typeof model.nativeProfileNodes === "function"
                                       ? model.nativeProfileNodes(profile.id) : []
    property var nodes: copyList(storedNodes)
    property var nodeToEdit: null
    property bool isAddingNode: false
    property bool isSaving: false
    // { index, node } of the last removal, for undo.
    property var removedNode: null
    readonly property bool isDirty: JSON.stringify(nodes) !== JSON.stringify(storedNodes)
    readonly property bool mayChange: {
        if (!model || !profile)
            return false
        const modifiable = model.profileModifiability
        return modifiable ? !!modifiable[profile.id] : true
    }
    readonly property string validationError: model && typeof model.nativeNodesProblem === "function"
                                              ? String(model.nativeNodesProblem(nodes, true) || "") : ""
    readonly property bool showsNodeEditor: isAddingNode || nodeToEdit !== null
    // What the page asks before a click beside the sheet closes it.
    readonly property QtObject guard: QtObject {
        readonly property bool allowsInteractiveDismissal: discardGuard.allowsInteractiveDismissal && !sheet.showsNodeEditor
    }
    signal dismissed()

    objectName: "native-profile-editor-sheet"
    implicitWidth: 680
    implicitHeight: 600
    width: Math.max(560, Math.min(900, parent ? Math.min(implicitWidth, parent.width - 40) : implicitWidth))
    height: Math.max(480, Math.min(760, parent ? Math.min(implicitHeight, parent.height - 40) : implicitHeight))
    focus: true

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function takeFocus() {
        sheet.forceActiveFocus()
    }
    function copyList(list) {
        return JSON.parse(JSON.stringify(list || []))
    }
    function protocolName(node) {
        return NodeProtocols.names[node.protocolID] || ""
    }
    function subtitleOf(node) {
        return protocolName(node) + " \u00b7 " + node.server + ":" + node.port
    }
    function compiles(candidate) {
        return !!model && typeof model.nativeNodesProblem === "function"
            && String(model.nativeNodesProblem(candidate, false) || "").length === 0
    }
    // Save callback of the add sheet.
    function appendNode(node) {
        const candidate = copyList(nodes)
        candidate.push(node)
        if (!compiles(candidate))
            return false
        nodes = candidate
        return true
    }
    // Save callback of the edit sheet.
    function replaceNode(node) {
        const at = nodes.findIndex(n => n.id === node.id)
        if (at < 0)
            return false
        const candidate = copyList(nodes)
        candidate[at] = node
        if (!compiles(candidate))
            return false
        nodes = candidate
        return true
    }
    function removeNode(index) {
        if (index < 0 || index >= nodes.length)
            return
        const candidate = copyList(nodes)
        removedNode = { index: index, node: candidate[index] }
        candidate.splice(index, 1)
        nodes = candidate
    }
    function undoRemoval() {
        if (!removedNode)
            return
        const candidate = copyList(nodes)
        candidate.splice(Math.min(removedNode.index, candidate.length), 0, removedNode.node)
        nodes = candidate
        removedNode = null
    }
    // The positions in `offsets` go before position `destination`, both
    // counted in the list as it was before the move.
    function moveNodes(offsets, destination) {
        const picked = offsets.slice().sort((a, b) => a - b)
        const moving = picked.map(i => nodes[i])
        const rest = []
        let insertAt = 0
        for (let i = 0; i < nodes.length; ++i) {
            if (i === destination)
                insertAt = rest.length
            if (picked.indexOf(i) < 0)
                rest.push(nodes[i])
        }
        if (destination >= nodes.length)
            insertAt = rest.length
        rest.splice(insertAt, 0, ...moving)
        nodes = copyList(rest)
    }
    function save() {
        if (!saveButton.enabled)
            return
        isSaving = true
        model.updateNativeNodes(profile.id, copyList(nodes), ok => {
            sheet.isSaving = false
            if (ok)
                sheet.dismissed()
        })
    }
    function namesExcept(id) {
        return nodes.filter(n => n.id !== id).map(n => n.name)
    }

    Rectangle {
        objectName: "native-profile-editor-background"
        anchors.fill: parent
        radius: 12
        color: VeskPalette.windowBackground
        border.color: VeskPalette.separator
    }
    Column {
        id: layout
        anchors.fill: parent
        enabled: !sheet.isSaving

        Item {
          id: header
          width: parent.width
          height: headerContent.implicitHeight + 52
          VeskSheetHeader {
            id: headerContent
            objectName: "native-profile-editor-header"
            x: 26
            y: 26
            width: parent.width - 52
            symbol: "point.3.connected.trianglepath.dotted"
            title: sheet.tr("Edit Native Profile")
            subtitle: sheet.profile ? sheet.profile.name : ""
            tint: VeskPalette.indigo
            SheetButton {
                objectName: "native-profile-add-node"
                text: sheet.tr("Add Node")
                systemImage: "plus"
                enabled: sheet.mayChange && sheet.nodes.length <= 255
                onClicked: sheet.isAddingNode = true
            }
          }
        }
        Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
        Item {
            id: listArea
            width: parent.width
            height: layout.height - header.height - footer.height - 2

            Column {
                objectName: "native-profile-no-nodes"
                visible: sheet.nodes.length === 0
                anchors.centerIn: parent
                width: parent.width - 80
                spacing: 10
                VeskSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "point.3.connected.trianglepath.dotted"
                    color: VeskPalette.mutedText
                    size: 36
                    width: 40
                    height: 40
                }
                Text {
                    objectName: "native-profile-no-nodes-title"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: sheet.tr("No Nodes")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.DemiBold)
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: sheet.tr("Add a node to route traffic through this profile.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
                SheetButton {
                    objectName: "native-profile-empty-add-node"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: sheet.tr("Add Node")
                    enabled: sheet.mayChange
                    onClicked: sheet.isAddingNode = true
                }
            }
            ListView {
                id: nodeList
                objectName: "native-profile-node-list"
                visible: sheet.nodes.length > 0
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: sheet.nodes
                property int dragFrom: -1
                property int dropAt: -1
                delegate: Item {
                    id: nodeRow
                    required property var modelData
                    required property int index
                    objectName: "native-profile-node-" + modelData.id
                    width: nodeList.width
                    height: 52
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: nodeList.dragFrom === nodeRow.index ? VeskPalette.alpha(VeskPalette.accent, 0.12)
                             : rowHover.hovered ? VeskPalette.hoverFill : "transparent"
                    }
                    Rectangle {
                        // Where a dragged row lands.
                        visible: nodeList.dragFrom >= 0 && nodeList.dropAt === nodeRow.index
                        width: parent.width
                        height: 2
                        color: VeskPalette.accent
                    }
                    HoverHandler { id: rowHover }
                    Row {
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 16
                        VeskSymbol {
                            id: handle
                            objectName: "native-profile-drag-handle"
                            anchors.verticalCenter: parent.verticalCenter
                            name: "line.3.horizontal"
                            color: VeskPalette.textStyle(0.36, 0.72)
                            size: 16
                            width: 18
                            height: 18
                            Accessible.ignored: true
                            MouseArea {
                                anchors.fill: parent
                                anchors.margins: -6
                                hoverEnabled: true
                                cursorShape: Qt.OpenHandCursor
                                T.ToolTip.visible: containsMouse && !pressed
                                T.ToolTip.text: sheet.tr("Drag to reorder")
                                T.ToolTip.delay: 600
                                onPressed: nodeList.dragFrom = nodeRow.index
                                onPositionChanged: mouse => {
                                    if (nodeList.dragFrom < 0)
                                        return
                                    const y = mapToItem(nodeList.contentItem, mouse.x, mouse.y).y
                                    nodeList.dropAt = Math.max(0, Math.min(sheet.nodes.length, Math.round(y / nodeRow.height)))
                                }
                                onReleased: {
                                    const from = nodeList.dragFrom
                                    const to = nodeList.dropAt
                                    nodeList.dragFrom = -1
                                    nodeList.dropAt = -1
                                    if (from >= 0 && to >= 0 && to !== from && to !== from + 1)
                                        sheet.moveNodes([from], to)
                                }
                                onCanceled: {
                                    nodeList.dragFrom = -1
                                    nodeList.dropAt = -1
                                }
                            }
                        }
                        VeskMonogramTile {
                            anchors.verticalCenter: parent.verticalCenter
                            size: 34
                            color: VeskPalette.indigo
                            text: sheet.protocolName(nodeRow.modelData).charAt(0)
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            width: nodeList.width - 8 - 18 - 34 - 3 * 16 - 80
                            spacing: 4
                            Text {
                                objectName: "native-profile-node-name"
                                width: parent.width
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: nodeRow.modelData.name
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.body, Font.Medium)
                            }
                            Text {
                                objectName: "native-profile-node-detail"
                                width: parent.width
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: sheet.subtitleOf(nodeRow.modelData)
                                color: VeskPalette.textStyle(0.28, 0.8)
                                font: VeskType.font(VeskType.caption)
                            }
                        }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        VeskPressableButton {
                            objectName: "native-profile-edit-node"
                            width: 28
                            height: 28
                            Accessible.name: sheet.tr("Edit Node")
                            onClicked: sheet.nodeToEdit = nodeRow.modelData
                            contentItem: Item {
                                VeskSymbol {
                                    anchors.centerIn: parent
                                    name: "pencil"
                                    color: VeskPalette.primaryText
                                    size: 14
                                    width: 14
                                    height: 14
                                }
                            }
                        }
                        VeskPressableButton {
                            id: removeButton
                            objectName: "native-profile-remove-node"
                            width: 28
                            height: 28
                            enabled: sheet.nodes.length !== 1
                            Accessible.name: sheet.tr("Remove Node")
                            T.ToolTip.visible: removeHover.hovered
                            T.ToolTip.text: sheet.tr("A native profile must keep at least one node.")
                            T.ToolTip.delay: 600
                            HoverHandler { id: removeHover }
                            onClicked: sheet.removeNode(nodeRow.index)
                            contentItem: Item {
                                VeskSymbol {
                                    anchors.centerIn: parent
                                    name: "trash"
                                    color: VeskPalette.readable(VeskPalette.red)
                                    opacity: removeButton.enabled ? 1 : 0.4
                                    size: 14
                                    width: 14
                                    height: 14
                                }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
        Column {
            id: footer
            x: 20
            width: parent.width - 40
            topPadding: 20
            bottomPadding: 20
            spacing: 12

            Row {
                visible: sheet.validationError.length === 0
                spacing: 6
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "lock.fill"
                    color: VeskPalette.textStyle(0.28, 0.8)
                    size: 12
                    width: 12
                    height: 12
                }
                Text {
                    objectName: "native-profile-node-count"
                    text: VeskText.format("%lld native nodes · encrypted on this Mac", [sheet.nodes.length])
                    color: VeskPalette.textStyle(0.28, 0.8)
                    font: VeskType.font(VeskType.caption)
                }
            }
            VeskInlineMessage {
                objectName: "native-profile-validation"
                visible: sheet.validationError.length > 0
                width: parent.width
                text: sheet.validationError
                kind: "warning"
            }
            T.AbstractButton {
                objectName: "native-profile-undo-removal"
                visible: sheet.removedNode !== null
                text: sheet.tr("Undo removal")
                implicitWidth: undoText.implicitWidth
                implicitHeight: undoText.implicitHeight
                onClicked: sheet.undoRemoval()
                contentItem: Text {
                    id: undoText
                    text: parent.text
                    color: VeskPalette.readable(VeskPalette.accent)
                    font: VeskType.font(VeskType.callout, Font.Medium)
                }
            }
            VeskInlineMessage {
                objectName: "native-profile-failure"
                visible: !!(sheet.model && sheet.model.profileMessageIsError && sheet.model.profileMessage)
                width: parent.width
                text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
                kind: "failure"
            }
            Item {
                width: parent.width
                height: saveButton.implicitHeight
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    SheetButton {
                        objectName: "native-profile-cancel"
                        text: sheet.tr("Cancel")
                        enabled: !sheet.isSaving
                        onClicked: discardGuard.request()
                    }
                    SheetButton {
                        id: saveButton
                        objectName: "save-native-profile"
                        role: "prominent"
                        text: sheet.tr("Save Profile")
                        isWorking: sheet.isSaving
                        enabled: sheet.validationError.length === 0 && sheet.mayChange
                                 && !(sheet.model && sheet.model.isUpdatingProfiles) && !sheet.isSaving
                        onClicked: sheet.save()
                    }
                }
            }
        }
    }
    DiscardChangesGuard {
        id: discardGuard
        anchors.fill: parent
        isDirty: sheet.isDirty
        isSaving: sheet.isSaving
        onDismiss: sheet.dismissed()
    }
    Keys.onEscapePressed: event => {
        if (discardGuard.isConfirming)
            discardGuard.keepEditing()
        else if (!sheet.isSaving)
            discardGuard.request()
        event.accepted = true
    }
    Keys.onReturnPressed: sheet.save()
    Keys.onEnterPressed: sheet.save()

    // The node editor over this sheet, for a new node or the one to edit.
    Rectangle {
        objectName: "native-profile-node-editor-scrim"
        visible: sheet.showsNodeEditor
        anchors.centerIn: parent
        width: sheet.parent ? sheet.parent.width : sheet.width
        height: sheet.parent ? sheet.parent.height : sheet.height
        color: VeskPalette.alpha("black", 0.3)
        MouseArea { anchors.fill: parent }
        Loader {
            id: nodeEditorLoader
            anchors.centerIn: parent
            active: sheet.showsNodeEditor
            onLoaded: item.takeFocus()
            sourceComponent: ManualNodeEditorSheet {
                model: sheet.model
                initialNode: sheet.isAddingNode ? null : sheet.nodeToEdit
                dialerCandidates: sheet.isAddingNode ? sheet.nodes.map(n => n.name) : sheet.namesExcept(sheet.nodeToEdit.id)
                save: sheet.isAddingNode ? sheet.appendNode : sheet.replaceNode
                onDismissed: {
                    sheet.isAddingNode = false
                    sheet.nodeToEdit = null
                    sheet.forceActiveFocus()
                }
            }
        }
    }
}
