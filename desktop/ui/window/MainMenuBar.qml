import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The main window's commands: the application menu (about, updates,
// uninstall, settings, quit), Tunnel (connect or disconnect, reconnect,
// the routing mode, the update check), Navigate (the palette, the six
// sections, the previous and next node) and Proxy (the terminal export
// and unset lines). Each command's title, keys, enabled rule and action
// live here once; menu items and key shortcuts both read them, and the
// rules are read again whenever the model publishes.
T.MenuBar {
    id: bar
    objectName: "main-menu-bar"
    // The application's window model, or a fixture of the same shape.
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // The application's shell (quit); absent in fixtures.
    property var appShell: typeof shell !== "undefined" ? shell : null
    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    // A click on a title toggles its menu. The bar's own tracking loses a
    // menu closed with the pointer over its title (by Escape, or by a
    // click on the title itself): it keeps the title lit and takes the
    // next click as a close. A click that finds the menu closed therefore
    // asks again until it is open; moving between titles while a menu is
    // open stays the bar's.
    function clickTitle(item) {
        if (!item || !item.menu || !item.enabled)
            return
        const wasOpen = item.menu.visible
        item.triggered()
        if (!wasOpen && !item.menu.visible)
            item.triggered()
    }

    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight, implicitContentHeight + topPadding + bottomPadding)

    // The keys of each command that has some. The section keys and the
    // palette's are handled by the window's content itself (also when it
    // is shown without this bar); here they are only shown.
    readonly property var shortcuts: ({
        "app.settings": "Ctrl+,",
        "app.quit": "Ctrl+Q",
        "tunnel.toggle": "Ctrl+K",
        "tunnel.reconnect": "Ctrl+Shift+R",
        "tunnel.routing.rule": "Ctrl+Alt+1",
        "tunnel.routing.global": "Ctrl+Alt+2",
        "tunnel.routing.direct": "Ctrl+Alt+3",
        "tunnel.checkForUpdates": "Ctrl+Shift+U",
        "navigate.palette": "Ctrl+Shift+P",
        "navigate.section.overview": "Ctrl+1",
        "navigate.section.proxies": "Ctrl+2",
        "navigate.section.connections": "Ctrl+3",
        "navigate.section.profiles": "Ctrl+4",
        "navigate.section.rules": "Ctrl+5",
        "navigate.section.dns": "Ctrl+6",
        "navigate.previousProxy": "Ctrl+Alt+Left",
        "navigate.nextProxy": "Ctrl+Alt+Right",
        "proxy.copyExport": "Ctrl+Meta+C",
        "proxy.copyUnset": "Ctrl+Meta+U"
    })

    function shortcutOf(command) {
        return shortcuts[command] || ""
    }
    // The keys as this desktop names them.
    function shortcutText(command) {
        return shortcutOf(command).replace("Meta", "Super").replace("Left", "←").replace("Right", "→")
    }
    function titleOf(command) {
        if (command === "tunnel.toggle")
            return model && model.primaryActionTitle ? model.primaryActionTitle : WindowText.get("Connect")
        if (command.startsWith("navigate.section."))
            return AppSections.title(command.substring(17))
        if (command.startsWith("tunnel.routing."))
            return AppSections.routingModeTitle(command.substring(15))
        const titles = {
            "app.about": "About Corvane",
            "app.checkForUpdates": "Check for Updates…",
            "app.uninstall": "Uninstall Corvane…",
            "app.settings": "Settings…",
            "app.quit": "Quit Corvane",
            "tunnel.reconnect": "Reconnect",
            "tunnel.routing": "Routing Mode",
            "tunnel.checkForUpdates": "Check for Updates…",
            "navigate.palette": "Command Palette…",
            "navigate.previousProxy": "Previous proxy node",
            "navigate.nextProxy": "Next proxy node",
            "proxy.copyExport": "Copy Terminal Export Command",
            "proxy.copyUnset": "Copy Terminal Unset Command"
        }
        return titles[command] !== undefined ? WindowText.get(titles[command]) : command
    }
    function isEnabled(command) {
        const m = model
        switch (command) {
        case "app.checkForUpdates":
            return !!(m && m.canCheckForUpdates)
        case "tunnel.toggle":
            return !!(m && m.canToggleConnection)
        case "tunnel.reconnect":
            return connectionState === "connected"
        case "tunnel.routing":
        case "tunnel.routing.rule":
        case "tunnel.routing.global":
        case "tunnel.routing.direct":
            return !!(m && m.canChangeRoutingMode)
        case "navigate.previousProxy":
        case "navigate.nextProxy":
            return !!(m && m.canSelectAdjacentProxy)
        case "proxy.copyExport":
            return !!(m && m.isLocalProxyAvailable)
        }
        return true
    }
    function call(name) {
        if (model && typeof model[name] === "function")
            model[name].apply(model, Array.prototype.slice.call(arguments, 1))
    }
    // What a command does; a command that may not run does nothing.
    function run(command) {
        if (!isEnabled(command))
            return
        if (command.startsWith("navigate.section.")) {
            WindowNavigation.requestSection(command.substring(17))
            return
        }
        if (command.startsWith("tunnel.routing.")) {
            call("setRoutingMode", command.substring(15))
            return
        }
        switch (command) {
        case "app.about":
            WindowNavigation.requestSettings("about")
            break
        case "app.uninstall":
            WindowNavigation.requestSettings("about")
            break
        case "app.settings":
            WindowNavigation.requestSettings("")
            break
        case "app.quit":
            if (appShell && typeof appShell.quit === "function")
                appShell.quit()
            break
        case "app.checkForUpdates":
        case "tunnel.checkForUpdates":
            call("checkForUpdatesNow")
            break
        case "tunnel.toggle":
            call("setEnabled", !(connectionState === "connecting" || connectionState === "connected"
                                 || connectionState === "recovering"))
            break
        case "tunnel.reconnect":
            call("reconnect")
            break
        case "navigate.palette":
            WindowNavigation.toggleCommandPalette()
            break
        case "navigate.previousProxy":
            call("selectAdjacentProxy", false)
            break
        case "navigate.nextProxy":
            call("selectAdjacentProxy", true)
            break
        case "proxy.copyExport":
            if (model && model.terminalExportCommand)
                WindowClipboard.copyText(model.terminalExportCommand)
            break
        case "proxy.copyUnset":
            if (model && model.terminalUnsetCommand)
                WindowClipboard.copyText(model.terminalUnsetCommand)
            break
        }
    }

    // Inline components do not see this file's ids: each is handed the bar
    // as `commands`.
    component CommandShortcut: Shortcut {
        property var commands
        property string command
        sequence: commands ? commands.shortcutOf(command) : ""
        enabled: !!commands && commands.isEnabled(command)
        context: Qt.WindowShortcut
        onActivated: commands.run(command)
    }
    CommandShortcut { commands: bar; command: "app.settings" }
    CommandShortcut { commands: bar; command: "app.quit" }
    CommandShortcut { commands: bar; command: "tunnel.toggle" }
    CommandShortcut { commands: bar; command: "tunnel.reconnect" }
    CommandShortcut { commands: bar; command: "tunnel.routing.rule" }
    CommandShortcut { commands: bar; command: "tunnel.routing.global" }
    CommandShortcut { commands: bar; command: "tunnel.routing.direct" }
    CommandShortcut { commands: bar; command: "tunnel.checkForUpdates" }
    CommandShortcut { commands: bar; command: "navigate.previousProxy" }
    CommandShortcut { commands: bar; command: "navigate.nextProxy" }
    CommandShortcut { commands: bar; command: "proxy.copyExport" }
    CommandShortcut { commands: bar; command: "proxy.copyUnset" }

    component CommandMenu: T.Menu {
        id: menu
        property var commands
        property string key
        // A menu of the bar, not a submenu.
        property bool isTitleMenu: true
        // A press on its own title is the title's to handle (it closes the
        // menu, see clickTitle); any other press outside closes it.
        closePolicy: isTitleMenu ? T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent
                                 : T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        objectName: "main-menu-" + key
        topPadding: 5
        bottomPadding: 5
        // As wide as its widest command with its keys, 290 at least.
        implicitWidth: Math.max(290, contentItem.implicitWidth)
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        overlap: 4
        // A submenu's row: the submenu's command ("tunnel.routing").
        delegate: Component {
            MainMenuItem {
                commands: menu.commands
                command: subMenu && subMenu.key ? menu.key + "." + subMenu.key : ""
            }
        }
        contentItem: ListView {
            implicitHeight: contentHeight
            implicitWidth: {
                let widest = 0
                for (let i = 0; i < count; ++i) {
                    const entry = menu.itemAt(i)
                    if (entry && entry.visible)
                        widest = Math.max(widest, entry.implicitWidth)
                }
                return widest
            }
            model: menu.contentModel
            interactive: false
            clip: true
            currentIndex: menu.currentIndex
        }
        background: Rectangle {
            radius: 8
            color: VeskPalette.controlBackground
            border.color: VeskPalette.separator
        }
    }
    component CommandSeparator: T.MenuSeparator {
        objectName: "main-menu-separator"
        implicitWidth: 200
        implicitHeight: 9
        contentItem: Rectangle { implicitHeight: 1; color: VeskPalette.separator }
        topPadding: 4
        bottomPadding: 4
        leftPadding: 10
        rightPadding: 10
    }

    delegate: T.MenuBarItem {
        id: barItem
        objectName: menu ? "main-menu-title-" + menu.key : ""
        leftPadding: 10
        rightPadding: 10
        topPadding: 4
        bottomPadding: 4
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.name: text
        // Lit while its menu is open, whatever the bar still marks as its
        // current title.
        readonly property bool isLit: !!(barItem.menu && barItem.menu.visible)
        contentItem: Text {
            text: barItem.text
            color: barItem.isLit ? "white" : VeskPalette.primaryText
            font: VeskType.font(VeskType.callout, barItem.menu && barItem.menu.key === "app" ? Font.DemiBold : Font.Normal)
        }
        background: Rectangle {
            radius: 5
            color: barItem.isLit ? VeskPalette.accent : "transparent"
        }
        MouseArea {
            anchors.fill: parent
            onPressed: bar.clickTitle(barItem)
        }
    }
    contentItem: Row {
        leftPadding: 6
        spacing: 0
        Repeater { model: bar.contentModel }
    }
    background: Rectangle {
        implicitHeight: 28
        color: VeskPalette.windowBackground
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: VeskPalette.separator }
    }

    CommandMenu {
        commands: bar
        key: "app"
        title: "Corvane"
        MainMenuItem { commands: bar; command: "app.about" }
        MainMenuItem { commands: bar; command: "app.checkForUpdates" }
        MainMenuItem { commands: bar; command: "app.uninstall" }
        CommandSeparator {}
        MainMenuItem { commands: bar; command: "app.settings" }
        CommandSeparator {}
        MainMenuItem { commands: bar; command: "app.quit" }
    }
    CommandMenu {
        commands: bar
        key: "tunnel"
        title: WindowText.get("Tunnel")
        MainMenuItem { commands: bar; command: "tunnel.toggle" }
        MainMenuItem { commands: bar; command: "tunnel.reconnect" }
        CommandSeparator {}
        CommandMenu {
            commands: bar
            key: "routing"
            isTitleMenu: false
            title: WindowText.get("Routing Mode")
            enabled: bar.isEnabled("tunnel.routing")
            MainMenuItem { commands: bar; command: "tunnel.routing.rule" }
            MainMenuItem { commands: bar; command: "tunnel.routing.global" }
            MainMenuItem { commands: bar; command: "tunnel.routing.direct" }
        }
        CommandSeparator {}
        MainMenuItem { commands: bar; command: "tunnel.checkForUpdates" }
    }
    CommandMenu {
        commands: bar
        key: "navigate"
        title: WindowText.get("Navigate")
        MainMenuItem { commands: bar; command: "navigate.palette" }
        CommandSeparator {}
        MainMenuItem { commands: bar; command: "navigate.section.overview" }
        MainMenuItem { commands: bar; command: "navigate.section.proxies" }
        MainMenuItem { commands: bar; command: "navigate.section.connections" }
        MainMenuItem { commands: bar; command: "navigate.section.profiles" }
        MainMenuItem { commands: bar; command: "navigate.section.rules" }
        MainMenuItem { commands: bar; command: "navigate.section.dns" }
        CommandSeparator {}
        MainMenuItem { commands: bar; command: "navigate.previousProxy" }
        MainMenuItem { commands: bar; command: "navigate.nextProxy" }
    }
    CommandMenu {
        commands: bar
        key: "proxy"
        title: WindowText.get("Proxy")
        MainMenuItem { commands: bar; command: "proxy.copyExport" }
        MainMenuItem { commands: bar; command: "proxy.copyUnset" }
    }
}
