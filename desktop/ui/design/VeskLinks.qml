pragma Singleton
import QtQuick

// The product's fixed web pages.
QtObject {
    readonly property url website: "https://corvane.app/"
    readonly property url releases: "https://corvane.app/releases/"
    readonly property url privacy: "https://corvane.app/privacy/"
    readonly property url support: "https://corvane.app/support/"

    // The releases page followed by the version and "/", or the releases
    // page itself when that is no valid address (a version with a space).
    function releaseNotes(version) {
        const text = releases.toString() + version + "/"
        if (!/^[A-Za-z0-9._~!$&'()*+,;=:@\/-]+$/.test(String(version)) || String(version).length === 0)
            return releases
        return text
    }
}
