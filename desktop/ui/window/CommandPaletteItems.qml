pragma Singleton
import QtQuick

// The palette's entries from the model's state: the actions that apply
// now, then the pages; filtered by a query.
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
        for (const section of AppSections.order) {
            items.push({ id: "page-" + section, kind: "page", section: section, title: AppSections.title(section),
                         subtitle: AppSections.subtitle(section), symbol: AppSections.symbol(section),
                         colour: AppSections.colour(section) })
        }
        return items
    }
    // Entries whose title holds every word of the query (any case), those
    // whose title starts with the query first.
    function filtered(items, query) {
        const q = query.trim().toLowerCase()
        if (q.length === 0)
            return items
        const words = q.split(/\s+/)
        const matches = items.filter(item => words.every(word => item.title.toLowerCase().indexOf(word) >= 0))
        const leading = matches.filter(item => item.title.toLowerCase().startsWith(q))
        return leading.concat(matches.filter(item => !item.title.toLowerCase().startsWith(q)))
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
