pragma Singleton
import QtQuick

// The palette's entries from the model's state: the actions, the latency
// test and the nodes of the profile's main group (see the model's
// paletteGroup), then the pages; filtered by a query. An entry with
// `enabled` false (a mode that may not change now, a node of a group that
// picks the fastest itself, a test already running) is shown dimmed and
// does nothing; `current` marks the mode, engine or node in use.
QtObject {
    // The whole offer, in its fixed order: the connection switch, reconnect
    // while connected, the three routing modes and the two engines (the one
    // in use marked, each dimmed while it may not change), the latency test
    // and the nodes of the palette group, the pages and Settings.
    function build(model) {
        const items = []
        const state = model && model.state ? model.state : "disconnected"
        const on = state === "connecting" || state === "connected" || state === "recovering"
        items.push({ id: "action.power", kind: "action", action: "toggleConnection",
                     title: model && model.primaryActionTitle ? model.primaryActionTitle : WindowText.get("Connect"),
                     subtitle: model && model.statusBadgeTitle ? model.statusBadgeTitle : "",
                     symbol: "power", colour: on ? "red" : "green", enabled: !!(model && model.canToggleConnection) })
        if (state === "connected") {
            items.push({ id: "action.reconnect", kind: "action", action: "reconnect", title: WindowText.get("Reconnect"),
                         subtitle: "", symbol: "arrow.clockwise", colour: "blue" })
        }
        const routingMode = model && model.routingMode ? model.routingMode : "rule"
        const modes = [["rule", "Rule mode", "arrow.triangle.branch", "orange"],
                       ["global", "Global mode", "globe.americas.fill", "indigo"],
                       ["direct", "Direct mode", "bolt.fill", "teal"]]
        for (const mode of modes) {
            items.push({ id: "action.routing." + mode[0], kind: "action", action: "setRoutingMode", value: mode[0],
                         title: WindowText.get(mode[1]), subtitle: WindowText.get("Routing mode"), symbol: mode[2],
                         colour: mode[3], current: routingMode === mode[0],
                         enabled: !!(model && model.canChangeRoutingMode) })
        }
        const engine = model && model.networkEngineMode ? model.networkEngineMode : "transparent"
        const engines = [["transparent", "Transparent Proxy", "network"], ["tun", "TUN", "bolt.shield"]]
        for (const choice of engines) {
            items.push({ id: "action.engine." + choice[0], kind: "action", action: "setNetworkEngineMode",
                         value: choice[0], title: WindowText.get(choice[1]), subtitle: WindowText.get("Network engine"),
                         symbol: choice[2], colour: "blue", current: engine === choice[0],
                         enabled: !!(model && model.canChangeNetworkEngine) })
        }
        const group = model && model.paletteGroup && model.paletteGroup.name ? model.paletteGroup : null
        if (group) {
            items.push({ id: "action.latency", kind: "action", action: "testPaletteGroupLatency",
                         title: WindowText.get("Test latency"), subtitle: group.name, symbol: "bolt",
                         colour: "orange", enabled: !group.isTestingLatency })
            for (const member of group.members || []) {
                items.push({ id: "node." + group.name + "." + member, kind: "node", action: "choosePaletteNode",
                             value: member, title: member, subtitle: group.name,
                             symbol: "point.3.connected.trianglepath.dotted", colour: "indigo",
                             current: member === group.selected, enabled: group.mode !== "fastest" })
            }
        }
        for (const section of AppSections.order) {
            items.push({ id: "page." + section, kind: "page", section: section, title: AppSections.title(section),
                         subtitle: AppSections.subtitle(section), symbol: AppSections.symbol(section),
                         colour: AppSections.colour(section) })
        }
        items.push({ id: "page.settings", kind: "page", settings: true, title: WindowText.get("Settings"), subtitle: "",
                     symbol: "gearshape.fill", colour: "gray" })
        return items
    }
    // Entries whose title or subtitle holds every word of the query (any
    // case): actions, then nodes, then pages; within a kind those whose
    // title starts with the first word first. Without a query only the
    // group's current node is listed of the nodes.
    function filtered(items, query) {
        const q = query.replace(/^[ \t]+|[ \t]+$/g, "").toLowerCase()
        const words = q.split(" ").filter(word => word.length > 0)
        const kindRank = { action: 0, node: 1, page: 2 }
        const ranked = []
        items.forEach((item, position) => {
            if (words.length === 0) {
                if (item.kind !== "node" || item.current)
                    ranked.push({ item: item, score: 0, position: position })
                return
            }
            const searched = (item.title + " " + (item.subtitle || "")).toLowerCase()
            if (!words.every(word => searched.indexOf(word) >= 0))
                return
            ranked.push({ item: item, score: item.title.toLowerCase().startsWith(words[0]) ? 0 : 1,
                          position: position })
        })
        ranked.sort((a, b) => (kindRank[a.item.kind] - kindRank[b.item.kind]) || (a.score - b.score)
                              || (a.position - b.position))
        return ranked.map(entry => entry.item)
    }
    function perform(model, item) {
        if (!model)
            return
        if (item.action === "toggleConnection") {
            const state = model.state
            if (typeof model.setEnabled === "function")
                model.setEnabled(!(state === "connecting" || state === "connected" || state === "recovering"))
        } else if (typeof model[item.action] === "function") {
            if (item.value !== undefined)
                model[item.action](item.value)
            else
                model[item.action]()
        }
    }
}
