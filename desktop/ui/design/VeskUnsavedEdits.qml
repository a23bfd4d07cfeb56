pragma Singleton
import QtQuick

// The editors of the application that hold unsaved edits right now. An
// editor marks itself while it is dirty (and unmarks when it is saved,
// closed or destroyed); the main window asks before it leaves a page or
// closes while any is marked. A holder has a `discard()` that drops its
// edits and closes it.
QtObject {
    property var holders: []
    readonly property bool hasUnsavedEdits: holders.length > 0

    function mark(holder, dirty) {
        const index = holders.indexOf(holder)
        if (dirty && index < 0)
            holders = holders.concat([holder])
        else if (!dirty && index >= 0)
            holders = holders.filter(other => other !== holder)
    }
    // The user chose to drop them: every holder discards and closes.
    function discardAll() {
        const dropped = holders
        holders = []
        for (const holder of dropped) {
            if (holder && typeof holder.discard === "function")
                holder.discard()
        }
    }
}
