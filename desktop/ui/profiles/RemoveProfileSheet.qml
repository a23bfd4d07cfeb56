import QtQuick
import Corvane.Design

// Asks before a profile is removed from the library.
ProfileSheet {
    id: sheet
    property var profile: model && model.profiles && model.profiles.length > 0 ? model.profiles[0] : ({})

    objectName: "profile-remove-sheet"
    symbol: "xmark.circle"
    tint: VeskPalette.red
    title: VeskText.format("Remove “%@”?", [profile && profile.name ? profile.name : ""])
    subtitle: VeskText.get("The profile and its encrypted nodes are deleted from this computer. This cannot be undone.")
    primaryObjectName: "confirm-remove-profile"
    primaryDestructive: true
    primaryTitle: VeskText.get("Remove")
    onPrimaryClicked: {
        if (model && typeof model.removeProfile === "function")
            model.removeProfile(profile.id)
        dismissed()
    }
}
