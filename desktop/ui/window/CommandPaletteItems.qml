pragma Singleton
import QtQuick

// The palette's entries from the model's state: the actions that apply
// now, the latency test and the nodes of the profile's main group (see
// the model's paletteGroup), then the pages; filtered by a query. An
// entry with `enabled` false (a node of a group that picks the fastest
// itself, a test already running) is shown dimmed and does nothing.
QtObject {
    function build(model) {
        const items = []
        const state = model && model.state ? model.state : "disconnected"
        if (model && model.canToggleConnection) {
            const on = state === "connecting" || state === "connected" || state === "recovering"
            items.push({ id: on ? "disconnect" : "connect", kind: "action", action: "toggleConnection",
                         title: model.primaryActionTitle || WindowText.get(on ? "Disconnect" : "Connect"),
                         subtitle: "", symbol: "power", colour: on ? "red" : "green" })
        }
        if (model && model.canChangeRoutingMode) {
            for (const mode of ["rule", "global", "direct"]) {
                if (mode === model.routingMode)
                    continue
                items.push({ id: "routing-" + mode, kind: "action", action: "setRoutingMode", value: mode,
                             title: WindowText.format("Routing Mode: %@", [AppSections.routingModeTitle(mode)]),
                             subtitle: "", symbol: "network", colour: "blue" })
            }
        }
        const group = model && model.paletteGroup && model.paletteGroup.name ? model.paletteGroup : null
        if (group) {
            items.push({ id: "action.latency", kind: "action", action: "testPaletteGroupLatency",
                         title: WindowText.get("Test latency"), subtitle: group.name, symbol: "bolt.fill",
                         colour: "orange", enabled: !group.isTestingLatency })
            for (const member of group.members || []) {
                items.push({ id: "node." + group.name + "." + member, kind: "node", action: "choosePaletteNode",
                             value: member, title: member, subtitle: group.name,
                             symbol: "point.3.connected.trianglepath.dotted", colour: "indigo",
                             current: member === group.selected, enabled: group.mode !== "fastest" })
            }
        }
        for (const section of AppSections.order) {
            items.push({ id: "page-" + section, kind: "page", section: section, title: AppSections.title(section),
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
